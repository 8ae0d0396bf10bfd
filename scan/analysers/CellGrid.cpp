#include "scan/analysers/CellGrid.h"

namespace {

constexpr int kStepFreeSide = 736;   // sides below this are read whole
constexpr int kStepDivisor = 720;    // a larger side reads every (side div 720)-th pixel
constexpr int kWholeCellSide = 1000; // both sides at least this: whole-pixel cells
constexpr std::int64_t kSixteenths = 16;
constexpr std::uint32_t kWholeWeight = 16; // weights are in sixteenths

} // namespace

int CellGridStep(int side) {
    return side < kStepFreeSide ? 1 : side / kStepDivisor;
}

template <int P> std::uint32_t TCellGrid::PixelValue(int x, int y) const {
    const std::uint8_t* p =
        RowStart + static_cast<std::ptrdiff_t>(y) * RowStride + static_cast<std::ptrdiff_t>(x) * P;
    if constexpr (P == 1)
        return p[0];
    else
        return static_cast<std::uint32_t>(p[0]) + p[1] + p[2];
}

void TCellGrid::BuildCellGrid(int bytesPerPixel, TGridMatrix& X) {
    StepX = CellGridStep(Width);
    StepY = CellGridStep(Height);
    X.assign(kGridSize, std::vector<std::int64_t>(kGridSize, 0));
    const bool whole = Width >= kWholeCellSide && Height >= kWholeCellSide;
    switch (bytesPerPixel) {
    case 1:
        whole ? BuildWhole<1>(X) : BuildWeighted<1>(X);
        break;
    case 3:
        whole ? BuildWhole<3>(X) : BuildWeighted<3>(X);
        break;
    default:
        whole ? BuildWhole<4>(X) : BuildWeighted<4>(X);
        break;
    }
}

template <int P> void TCellGrid::BuildWhole(TGridMatrix& X) const {
    int bx[kGridSize + 1], by[kGridSize + 1];
    for (int i = 0; i <= kGridSize; i++) {
        bx[i] = static_cast<int>(static_cast<std::int64_t>(Width) * i / kGridSize);
        by[i] = static_cast<int>(static_cast<std::int64_t>(Height) * i / kGridSize);
    }
    for (int r = 0; r < kGridSize; r++)
        for (int c = 0; c < kGridSize; c++)
            X[r][c] = SumCellWhole<P>(bx[c], by[r], bx[c + 1], by[r + 1]);
}

template <int P> std::uint32_t TCellGrid::SumCellWhole(int left, int top, int right, int bottom) const {
    std::uint32_t sum = 0;
    for (int y = top; y < bottom; y += StepY)
        for (int x = left; x < right; x += StepX)
            sum += PixelValue<P>(x, y);
    return sum;
}

// Edges are kept in sixteenths: cell c spans [c W / 16, (c + 1) W / 16], the
// last one ending on the last pixel.
template <int P> void TCellGrid::BuildWeighted(TGridMatrix& X) const {
    const int last = kGridSize - 1;
    for (int r = 0; r < kGridSize; r++)
        for (int c = 0; c < kGridSize; c++) {
            TCell cell;
            cell.Row = r;
            cell.Column = c;
            cell.Left16 = static_cast<std::int64_t>(c) * Width;
            cell.Right16 = c == last ? (Width - 1) * kSixteenths : static_cast<std::int64_t>(c + 1) * Width;
            cell.Top16 = static_cast<std::int64_t>(r) * Height;
            cell.Bottom16 =
                r == last ? (Height - 1) * kSixteenths : static_cast<std::int64_t>(r + 1) * Height;
            X[r][c] = SumCellWeighted<P>(cell);
        }
}

template <int P> std::uint32_t TCellGrid::SumCellWeighted(const TCell& cell) const {
    const int xa = static_cast<int>(cell.Left16 / kSixteenths),
              xb = static_cast<int>(cell.Right16 / kSixteenths);
    const int ya = static_cast<int>(cell.Top16 / kSixteenths),
              yb = static_cast<int>(cell.Bottom16 / kSixteenths);
    const std::uint32_t fL = static_cast<std::uint32_t>(cell.Left16 % kSixteenths);
    const std::uint32_t fR = static_cast<std::uint32_t>(cell.Right16 % kSixteenths);
    const std::uint32_t fT = static_cast<std::uint32_t>(cell.Top16 % kSixteenths);
    const std::uint32_t fB = static_cast<std::uint32_t>(cell.Bottom16 % kSixteenths);
    const bool lastColumn = cell.Column == kGridSize - 1, lastRow = cell.Row == kGridSize - 1;
    std::uint32_t sum = 0;
    if (yb < ya) return 0;
    for (int y = ya; y <= yb; y += StepY) {
        std::uint32_t rowSum = 0;
        for (int x = xa; x <= xb; x += StepX) {
            std::uint32_t v = PixelValue<P>(x, y);
            if (x == xa) v = (kWholeWeight - fL) * v / kWholeWeight;
            if (x == xb && !lastColumn) v = fR * v / kWholeWeight;
            rowSum += v;
        }
        if (y == ya) rowSum = (kWholeWeight - fT) * rowSum / kWholeWeight;
        if (y == yb && !lastRow) rowSum = fB * rowSum / kWholeWeight;
        sum += rowSum;
    }
    return sum;
}
