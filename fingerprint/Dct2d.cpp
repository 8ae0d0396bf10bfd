/*
 * Computes D from the integer grid X and turns it into the bit matrices of a TImageHash. Init
 * builds the orthonormal matrix C and, for N = 8 or 16, the half-size table F; Transform uses only
 * C and FastTransform only F. ImageHash runs one of them and builds five sign-flipped or
 * transposed copies of D in W, packing each. It then packs D itself, and last D after
 * FoldInvariant, which overwrites it. T, D, W and bits are work state shared by these calls.
 */
#include "fingerprint/Dct2d.h"

#include <cmath>

namespace {

const long double kPi = 3.141592653589793;

// Rows of the fast form: entry m stands for sqrt(2/N) cos(m pi / (2N)), -m for its negation.
const int kFastIndex16[16][8] = {
    {8, 8, 8, 8, 8, 8, 8, 8},         {2, 6, 10, 14, -14, -10, -6, -2}, {4, 12, -12, -4, -4, -12, 12, 4},
    {6, -14, -2, -10, 10, 2, 14, -6}, {8, -8, -8, 8, 8, -8, -8, 8},     {10, -2, 14, 6, -6, -14, 2, -10},
    {12, -4, 4, -12, -12, 4, -4, 12}, {14, -10, 6, -2, 2, -6, 10, -14}, {1, 3, 5, 7, 9, 11, 13, 15},
    {3, 9, 15, -11, -5, -1, -7, -13}, {5, 15, -7, -3, -13, 9, 1, 11},   {7, -11, -3, 15, 1, 13, -5, -9},
    {9, -5, -13, 1, -15, -3, 11, 7},  {11, -1, 9, 13, -3, 7, 15, -5},   {13, -7, 1, -5, 11, 15, -9, 3},
    {15, -13, 11, -9, 7, -5, 3, -1}};
// Rows 0 .. N/2 - 1 serve the even outputs and the rest the odd ones in FastColumn and FastRow.
const int kFastIndex8[8][4] = {{4, 4, 4, 4}, {2, 6, -6, -2},  {4, -4, -4, 4}, {6, -2, 2, -6},
                               {1, 3, 5, 7}, {3, -7, -1, -5}, {5, -1, 7, 3},  {7, -5, 3, -1}};

TFloatMatrix Square(int n) {
    return TFloatMatrix(n, std::vector<float>(n, 0.0f));
}

} // namespace

void TDCT2DEngine::Init(int n) {
    N = n;
    C = Square(N);
    T.resize(N, std::vector<float>(N, 0.0f));
    D.resize(N, std::vector<float>(N, 0.0f));
    // Row 0 is 1/sqrt(N) and the other rows scale cos by sqrt(2/N), which makes them orthonormal:
    // for N = 16, C[0][l] = 0.25 and the scale is about 0.354.
    const long double scale = std::sqrt(2.0L / N);
    for (int l = 0; l < N; l++)
        C[0][l] = static_cast<float>(1.0L / std::sqrt(static_cast<long double>(N)));
    for (int k = 1; k < N; k++)
        for (int l = 0; l < N; l++)
            C[k][l] = static_cast<float>(scale * std::cos((k * (2 * l + 1) * kPi) / (2 * N)));

    F.clear();
    if (N == 8 || N == 16) {
        std::vector<float> a(N, 0.0f);
        for (int m = 1; m < N; m++)
            a[m] = static_cast<float>(scale * std::cos((m * kPi) / (2 * N)));
        F.assign(N, std::vector<float>(N / 2, 0.0f));
        for (int k = 0; k < N; k++)
            for (int l = 0; l < N / 2; l++) {
                const int t = N == 16 ? kFastIndex16[k][l] : kFastIndex8[k][l];
                F[k][l] = t >= 1 ? a[t] : -a[-t];
            }
    }
    intWork.assign(N, 0);
    floatWork.assign(N, 0.0f);
}

void TDCT2DEngine::Release() {
    C.clear();
    T.clear();
    D.clear();
    F.clear();
    intWork.clear();
    floatWork.clear();
}

void TDCT2DEngine::Transform(const TGridMatrix& X) {
    for (int u = 0; u < N; u++)
        for (int c = 0; c < N; c++) {
            long double sum = 0.0L;
            for (int k = 0; k < N; k++)
                sum += static_cast<long double>(X[k][c]) * C[u][k];
            T[u][c] = static_cast<float>(sum);
        }
    for (int u = 0; u < N; u++)
        for (int v = 0; v < N; v++) {
            long double sum = 0.0L;
            for (int k = 0; k < N; k++)
                sum += static_cast<long double>(T[u][k]) * C[v][k];
            D[u][v] = static_cast<float>(sum);
        }
}

void TDCT2DEngine::FastTransform(const TGridMatrix& X) {
    // FastColumn and FastRow add into T and D, so both are cleared first; otherwise a call would
    // add to the previous grid's values.
    for (int r = 0; r < N; r++)
        for (int c = 0; c < N; c++)
            T[r][c] = D[r][c] = 0.0f;
    for (int c = 0; c < N; c++)
        FastColumn(X, c);
    for (int r = 0; r < N; r++)
        FastRow(r);
}

void TDCT2DEngine::FastColumn(const TGridMatrix& X, int c) {
    const int h = N / 2;
    std::int64_t* S = intWork.data();
    // Sums and differences of mirrored cells stay 64-bit integers. Even outputs T[2k] use the sums
    // with row k of F, and odd outputs T[2k+1] use the differences with row h + k.
    for (int i = 0; i < h; i++) {
        S[i] = X[N - 1 - i][c] + X[i][c];
        S[h + i] = X[i][c] - X[N - 1 - i][c];
    }
    for (int k = 0; k < h; k++) {
        long double even = T[2 * k][c], oddSum = T[2 * k + 1][c];
        for (int l = 0; l < h; l++) {
            even += static_cast<long double>(S[l]) * F[k][l];
            oddSum += static_cast<long double>(S[h + l]) * F[h + k][l];
        }
        T[2 * k][c] = static_cast<float>(even);
        T[2 * k + 1][c] = static_cast<float>(oddSum);
    }
}

void TDCT2DEngine::FastRow(int r) {
    const int h = N / 2;
    float* V = floatWork.data();
    const std::vector<float>& row = T[r];
    for (int i = 0; i < h; i++) {
        V[i] = static_cast<float>(static_cast<long double>(row[i]) + row[N - 1 - i]);
        V[h + i] = static_cast<float>(static_cast<long double>(row[i]) - row[N - 1 - i]);
    }
    for (int k = 0; k < h; k++) {
        long double even = D[r][2 * k], oddSum = D[r][2 * k + 1];
        for (int l = 0; l < h; l++) {
            even += static_cast<long double>(F[k][l]) * V[l];
            oddSum += static_cast<long double>(F[h + k][l]) * V[h + l];
        }
        D[r][2 * k] = static_cast<float>(even);
        D[r][2 * k + 1] = static_cast<float>(oddSum);
    }
}

TDCT2D::TDCT2D(int n, int b) : B(b) {
    Init(n);
    X.assign(N, std::vector<std::int64_t>(N, 0));
    bits.assign(B, std::vector<std::uint8_t>(B, 0));
    W = Square(N);
}

TDCT2D::~TDCT2D() {
    Release();
}

TImageHash TDCT2D::ImageHash() {
    TImageHash result{};
    if (N == 8 || N == 16)
        FastTransform(X);
    else
        Transform(X);

    // Each variant reads the unfolded D, so all five must run before BlockBits on D, which zeroes
    // D[0][0], and before the invariant pass, which folds D in place.
    auto variant = [&](int offset, auto cell) {
        for (int r = 0; r < N; r++)
            for (int c = 0; c < N; c++)
                W[r][c] = cell(r, c);
        BlockBits(W, 4, false);
        PackBits(result.data() + offset);
    };
    variant(96, [&](int r, int c) { return c % 2 ? -D[r][c] : D[r][c]; });
    variant(80, [&](int r, int c) { return r % 2 ? -D[r][c] : D[r][c]; });
    variant(64, [&](int r, int c) { return r % 2 ? -D[c][r] : D[c][r]; });
    variant(48, [&](int r, int c) { return (r + c) % 2 ? -D[r][c] : D[r][c]; });
    variant(32, [&](int r, int c) { return c % 2 ? -D[c][r] : D[c][r]; });
    BlockBits(D, 4, false);
    PackBits(result.data() + 16);
    BlockBits(D, 4, true);
    PackBits(result.data());
    return result;
}

void TDCT2D::FoldInvariant() {
    // Each pair i < j becomes |a| + |b| and ||a| - |b||, unchanged when the two swap or change
    // sign: 3 and -5 give 8 and 2 either way. The odd-row and odd-column flips negate odd diagonal
    // cells, so those cells take their absolute value; even diagonal cells are never flipped.
    for (int i = 0; i < N - 1; i++)
        for (int j = i + 1; j < N; j++) {
            const float a = std::fabs(D[i][j]);
            const float b = std::fabs(D[j][i]);
            D[i][j] = static_cast<float>(static_cast<long double>(a) + b);
            D[j][i] = static_cast<float>(std::fabs(static_cast<long double>(a) - b));
        }
    for (int i = 1; i < N; i += 2)
        D[i][i] = std::fabs(D[i][i]);
}

void TDCT2D::BlockBits(TFloatMatrix& M, int n, bool invariant) {
    if (invariant) FoldInvariant();
    M[0][0] = 0.0f;
    // Blocks tile the top-left B x B corner. With B = 16 and n = 4 there are 16 blocks, and a cell
    // is 1 when it is NaN or at most its block's sum over 16. D[0][0] counts as 0 there.
    for (int a = 0; a + n <= B; a += n)
        for (int b = 0; b + n <= B; b += n) {
            long double sum = 0.0L;
            for (int i = a; i < a + n; i++)
                for (int j = b; j < b + n; j++)
                    sum += M[i][j];
            const long double mean = sum / (n * n);
            for (int i = a; i < a + n; i++)
                for (int j = b; j < b + n; j++)
                    bits[i][j] = (M[i][j] <= mean || std::isnan(M[i][j])) ? 1 : 0;
        }
}

void TDCT2D::PackBits(std::uint8_t* out) const {
    // Bit k of byte i is bits[i][k]. Bytes 0-11 hold columns 0-7 of rows 0-11 and bytes 12-15 hold
    // rows 0-7 of columns 8-11, so the 128 bits are the top-left 12 x 12 corner less its lower
    // right 4 x 4.
    for (int i = 0; i < 12; i++) {
        std::uint8_t byte = 0;
        for (int k = 0; k < 8; k++)
            byte |= bits[i][k] << k;
        out[i] = byte;
    }
    for (int m = 0; m < 4; m++) {
        std::uint8_t byte = 0;
        for (int k = 0; k < 8; k++)
            byte |= bits[k][8 + m] << k;
        out[12 + m] = byte;
    }
}
