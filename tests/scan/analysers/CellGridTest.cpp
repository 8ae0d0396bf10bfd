// The 16 x 16 cell grid: fixed cases worked out by hand, and random pictures
// against a plain floating-point model of the same rules.
#include "scan/analysers/CellGrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// A fixed pseudo-random sequence.
class TRandom {
public:
    explicit TRandom(std::uint32_t seed) : State(seed) {}
    std::uint32_t Next() {
        // A linear congruential step, taken modulo 2^32 through unsigned wraparound. Next drops
        // the low 8 bits and returns the upper 24.
        State = State * 1664525u + 1013904223u;
        return State >> 8;
    }
    int Range(int lo, int hi) {
        // Gives lo to hi inclusive by remainder, so hi must not be below lo.
        return lo + static_cast<int>(Next() % static_cast<std::uint32_t>(hi - lo + 1));
    }

private:
    std::uint32_t State;
};

// A decoded picture in memory, top-down or bottom-up, rows padded.
struct TPicture {
    // P is bytes per pixel, and each row holds w*P bytes plus padding. A bottom-up picture stores
    // row y at line H-1-y, so logical coordinates read the same picture either way.
    TPicture(int w, int h, int p, bool bottomUp = false, int padding = 0)
        : W(w), H(h), P(p), Stride(static_cast<std::ptrdiff_t>(w) * p + padding), BottomUp(bottomUp),
          Bytes(static_cast<std::size_t>(Stride) * h, 0) {}
    std::uint8_t* Pixel(int x, int y) {
        const int line = BottomUp ? H - 1 - y : y;
        return Bytes.data() + line * Stride + static_cast<std::ptrdiff_t>(x) * P;
    }
    void Set(int x, int y, std::uint8_t b0, std::uint8_t b1 = 0, std::uint8_t b2 = 0, std::uint8_t b3 = 0) {
        std::uint8_t* p = Pixel(x, y);
        const std::uint8_t v[4] = {b0, b1, b2, b3};
        for (int i = 0; i < P; i++)
            p[i] = v[i];
    }
    void Fill(TRandom& rnd) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int i = 0; i < P; i++)
                    Pixel(x, y)[i] = static_cast<std::uint8_t>(rnd.Next());
    }
    void FillValue(std::uint8_t v) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int i = 0; i < P; i++)
                    Pixel(x, y)[i] = v;
    }
    std::uint32_t Value(int x, int y) {
        const std::uint8_t* p = Pixel(x, y);
        // Reads one byte when P is 1. Otherwise it sums the first three bytes, up to 765, and
        // never reads a fourth byte.
        return P == 1 ? p[0] : static_cast<std::uint32_t>(p[0]) + p[1] + p[2];
    }
    TGridMatrix Grid(TCellGrid* out = nullptr) {
        TCellGrid grid;
        grid.Width = W;
        grid.Height = H;
        // RowStart is logical row 0, which is the last line in memory when bottom-up. The stride
        // is then negated so rows step backward. out receives the built grid so StepX and StepY
        // can be read.
        grid.RowStart = Pixel(0, 0);
        grid.RowStride = BottomUp ? -Stride : Stride;
        TGridMatrix X;
        grid.BuildCellGrid(P, X);
        if (out) *out = grid;
        return X;
    }

    int W, H, P;
    std::ptrdiff_t Stride;
    bool BottomUp;
    std::vector<std::uint8_t> Bytes;
};

// The rules written plainly: single-precision edges, extended-precision
// weights truncated toward zero.
TGridMatrix ReferenceGrid(TPicture& pic) {
    const int W = pic.W, H = pic.H;
    // The step is 1 below 736, else side / 720. When both sides are at least 1000, cells are whole
    // pixels from H*r/16 up to H*(r+1)/16, read every step.
    const int stepX = W < 736 ? 1 : W / 720, stepY = H < 736 ? 1 : H / 720;
    TGridMatrix X(16, std::vector<std::int64_t>(16, 0));
    if (W >= 1000 && H >= 1000) {
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++) {
                std::uint32_t sum = 0;
                for (int y = H * r / 16; y < H * (r + 1) / 16; y += stepY)
                    for (int x = W * c / 16; x < W * (c + 1) / 16; x += stepX)
                        sum += pic.Value(x, y);
                X[r][c] = sum;
            }
        return X;
    }
    // Otherwise a cell spans float edges c*W/16 to (c+1)*W/16, and the last cell ends at W-1. The
    // first column keeps (16 - fL)/16 of each value and the last keeps fR/16, truncated; row sums
    // are weighted the same way. The last cell's far column and row stay whole.
    const float cw = W / 16.0f, ch = H / 16.0f;
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
            const float L = c * cw, R = c == 15 ? static_cast<float>(W - 1) : (c + 1) * cw;
            const float T = r * ch, B = r == 15 ? static_cast<float>(H - 1) : (r + 1) * ch;
            const int xa = static_cast<int>(std::floor(L)), xb = static_cast<int>(std::floor(R));
            const int ya = static_cast<int>(std::floor(T)), yb = static_cast<int>(std::floor(B));
            const long double fL = 16.0L * (L - xa), fR = 16.0L * (R - xb);
            const long double fT = 16.0L * (T - ya), fB = 16.0L * (B - yb);
            std::uint32_t cell = 0;
            // The loops step from ya and xa, so yb and xb get their weight only when a step lands
            // on them.
            for (int y = ya; y <= yb; y += stepY) {
                std::uint32_t rowSum = 0;
                for (int x = xa; x <= xb; x += stepX) {
                    std::uint32_t v = pic.Value(x, y);
                    if (x == xa) v = static_cast<std::uint32_t>(std::trunc((16 - fL) * v / 16));
                    if (x == xb && c != 15) v = static_cast<std::uint32_t>(std::trunc(fR * v / 16));
                    rowSum += v;
                }
                if (y == ya) rowSum = static_cast<std::uint32_t>(std::trunc((16 - fT) * rowSum / 16));
                if (y == yb && r != 15) rowSum = static_cast<std::uint32_t>(std::trunc(fB * rowSum / 16));
                cell += rowSum;
            }
            X[r][c] = cell;
        }
    return X;
}

} // namespace

// With cw = 1, each cell's far column has weight 0, leaving exactly one pixel per cell.
TEST(CellGrid, SixteenSquareGivesEachCellItsOwnPixel) {
    for (int P : {1, 3, 4}) {
        TPicture pic(16, 16, P);
        TRandom rnd(7);
        pic.Fill(rnd);
        const TGridMatrix X = pic.Grid();
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++)
                ASSERT_EQ(X[r][c], pic.Value(c, r)) << "P=" << P << " cell " << r << "," << c;
    }
}

TEST(CellGrid, SeventeenWideSharesTheBorderPixelTruncatingEachShare) {
    // With cw = 1.0625, column 0 ends at 1.0625 and takes 1/16 of pixel 1: trunc(255/16) = 15.
    // Column 1 starts there and takes 15/16: trunc(239.06) = 239.
    TPicture pic(17, 16, 1);
    for (int y = 0; y < 16; y++)
        pic.Set(1, y, 255);
    const TGridMatrix X = pic.Grid();
    for (int r = 0; r < 16; r++) {
        EXPECT_EQ(X[r][0], 15) << r;  // 1/16 of 255
        EXPECT_EQ(X[r][1], 239) << r; // 15/16 of 255
        EXPECT_EQ(X[r][2], 0) << r;
    }
    // Pixel 0 whole in column 0, 1/8 of pixel 2 in column 1.
    TPicture two(17, 16, 1);
    // Column 1 spans 1.0625 to 2.125, so pixel 2 weighs 2/16: 200*2/16 = 25. Column 2 takes the
    // other 14/16: 175.
    for (int y = 0; y < 16; y++) {
        two.Set(0, y, 200);
        two.Set(2, y, 200);
    }
    const TGridMatrix Y = two.Grid();
    EXPECT_EQ(Y[0][0], 200);
    EXPECT_EQ(Y[0][1], 25);
    EXPECT_EQ(Y[0][2], 175);
}

TEST(CellGrid, ThousandSquareUsesWholePixelCells) {
    TPicture pic(1000, 1000, 1);
    pic.FillValue(1);
    const TGridMatrix X = pic.Grid();
    // Bounds are 1000*c/16 truncated, so 62.5 gives 62 and 187.5 gives 187. Each cell holds its
    // own pixel count.
    const int bounds[17] = {0,   62,  125, 187, 250, 312, 375, 437, 500,
                            562, 625, 687, 750, 812, 875, 937, 1000};
    for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++)
            ASSERT_EQ(X[r][c], (bounds[c + 1] - bounds[c]) * (bounds[r + 1] - bounds[r])) << r << "," << c;
    // A pixel on a boundary belongs to the cell on its right only.
    TPicture dot(1000, 1000, 1);
    dot.Set(62, 0, 9);
    const TGridMatrix D = dot.Grid();
    EXPECT_EQ(D[0][0], 0);
    EXPECT_EQ(D[0][1], 9);
}

TEST(CellGrid, ThousandBy999UsesWeightedCells) {
    // Height 999 is below 1000, so weights apply. cw = 62.5 makes pixel 62 weigh 8/16: 15810 + 127
    // = 15937. ch = 62.4375 makes row 62 weigh 7/16.
    TPicture pic(1000, 999, 1);
    pic.FillValue(255);
    const TGridMatrix X = pic.Grid();
    // 62 columns whole and half of column 62 make a row of 15937; 62 rows
    // whole and 7/16 of row 62.
    EXPECT_EQ(X[0][0], 62 * 15937 + 7 * 15937 / 16);
    EXPECT_EQ(X, ReferenceGrid(pic));
    TPicture tall(999, 5000, 3);
    TRandom rnd(3);
    tall.Fill(rnd);
    TCellGrid grid;
    EXPECT_EQ(tall.Grid(&grid), ReferenceGrid(tall));
    // The steps are 999/720 = 1 and 5000/720 = 6.
    EXPECT_EQ(grid.StepX, 1);
    EXPECT_EQ(grid.StepY, 6);
}

TEST(CellGrid, StepWidths) {
    const struct {
        int side, step;
    } cases[] = {{16, 1}, {735, 1}, {736, 1}, {1439, 1}, {1440, 2}, {2159, 2}, {2160, 3}, {7200, 10}};
    for (const auto& c : cases)
        EXPECT_EQ(CellGridStep(c.side), c.step) << c.side;

    // 2000 x 800: weighted cells, every second column read; the right-edge
    // weight counts only where the cell's last column is read.
    TPicture pic(2000, 800, 3);
    TRandom rnd(11);
    pic.Fill(rnd);
    TCellGrid grid;
    const TGridMatrix X = pic.Grid(&grid);
    EXPECT_EQ(grid.StepX, 2);
    EXPECT_EQ(grid.StepY, 1);
    EXPECT_EQ(X, ReferenceGrid(pic));
}

TEST(CellGrid, BottomUpRowsGiveTheTopDownGrid) {
    for (auto [w, h] : {std::pair{1200, 1100}, std::pair{333, 47}, std::pair{1500, 90}}) {
        // Both pictures are filled in logical order from equal seeds, so they hold the same
        // values. The different paddings exercise the stride as well.
        TPicture down(w, h, 3, false, 1), up(w, h, 3, true, 3);
        TRandom a(w), b(w);
        down.Fill(a);
        up.Fill(b);
        ASSERT_EQ(down.Value(5, 7), up.Value(5, 7));
        EXPECT_EQ(down.Grid(), up.Grid()) << w << "x" << h;
    }
}

TEST(CellGrid, FourthByteIsIgnored) {
    for (auto [w, h] : {std::pair{1000, 1000}, std::pair{100, 70}}) {
        TPicture plain(w, h, 4), noisy(w, h, 4), packed(w, h, 3);
        TRandom rnd(5), extra(6);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                // b, g and r take the low byte of each Next value, so the three pictures differ
                // only in the fourth byte or its absence.
                const std::uint8_t b = rnd.Next(), g = rnd.Next(), r = rnd.Next();
                plain.Set(x, y, b, g, r, 0);
                noisy.Set(x, y, b, g, r, extra.Next());
                packed.Set(x, y, b, g, r);
            }
        const TGridMatrix X = plain.Grid();
        EXPECT_EQ(X, noisy.Grid());
        EXPECT_EQ(X, packed.Grid());
    }
}

TEST(CellGrid, RandomPicturesMatchThePlainModel) {
    TRandom rnd(2024);
    // Shapes cycle every 4 pictures and P cycles through 1, 3 and 4 every 4 more. Odd pictures are
    // bottom-up, and padding runs from 0 to 4 bytes.
    for (int i = 0; i < 60; i++) {
        int w, h;
        switch (i % 4) {
        case 0: // small, weighted
            w = rnd.Range(16, 300), h = rnd.Range(16, 300);
            break;
        case 1: // one side long, sampled
            w = rnd.Range(1400, 3000), h = rnd.Range(16, 120);
            break;
        case 2: // the other side long, sampled
            w = rnd.Range(16, 120), h = rnd.Range(1400, 3000);
            break;
        default: // whole cells
            w = rnd.Range(1000, 1500), h = rnd.Range(1000, 1200);
            break;
        }
        const int P = (i / 4) % 3 == 0 ? 1 : (i / 4) % 3 == 1 ? 3 : 4;
        TPicture pic(w, h, P, i % 2 == 1, i % 5);
        pic.Fill(rnd);
        ASSERT_EQ(pic.Grid(), ReferenceGrid(pic)) << w << "x" << h << " P=" << P;
    }
}
