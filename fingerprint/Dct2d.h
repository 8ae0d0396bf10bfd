// The image hash: a 2-D DCT of a 16 x 16 grid of pixel sums turned into bits.
//
// TDCT2DEngine is the orthonormal 2-D DCT-II of an N x N integer grid, with a
// fast form for N = 8 and 16 that folds sums and differences before two
// half-size products; the video frame hash uses it too. TDCT2D adds the bit
// matrix: every coefficient is compared with the mean of its 4 x 4 block, and
// 128 of the bits are packed into each of the seven variants of a TImageHash.
// The image worker owns one TDCT2D(16, 16), writes the grid into X and calls
// ImageHash; it compares hashes by Hamming distance, the variants catching
// mirrored, turned and negative copies.
//
// Grid cells and the column sums of the fast form are 64-bit: large pictures
// give sums past 32 bits.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

using TFloatMatrix = std::vector<std::vector<float>>;
using TGridMatrix = std::vector<std::vector<std::int64_t>>;

class TDCT2DEngine {
public:
    // Builds the tables; T and D keep whatever they held.
    void Init(int N);
    void Release();
    // D = C X C^T by two plain matrix passes (any N).
    void Transform(const TGridMatrix& X);
    // The same for N = 8 or 16 by folded half-size products.
    void FastTransform(const TGridMatrix& X);
    void FastColumn(const TGridMatrix& X, int c);
    void FastRow(int r);

    int N = 0;
    TFloatMatrix C; // orthonormal DCT-II matrix
    TFloatMatrix T; // column pass
    TFloatMatrix D; // result: D[u][v], u along the rows of X, v along its columns
    TFloatMatrix F; // N rows of N/2 coefficients of the fast form (N = 8, 16)
    std::vector<std::int64_t> intWork;
    std::vector<float> floatWork;
};

// Seven 16-byte variants, see TDCT2D::ImageHash.
using TImageHash = std::array<std::uint8_t, 112>;

class TDCT2D : public TDCT2DEngine {
public:
    // B: side of the bit matrix, a multiple of 4 from 12 to N.
    TDCT2D(int N, int B);
    ~TDCT2D();

    // Bytes 0-15 the invariant folding of D, 16-31 D itself, then D mirrored
    // or turned: 32-47 a quarter turn clockwise, 48-63 a half turn, 64-79 a
    // quarter turn counter-clockwise, 80-95 top to bottom, 96-111 left to right.
    TImageHash ImageHash();
    // Bits of M by blocks of n x n: 1 where a cell is at most its block's mean.
    void BlockBits(TFloatMatrix& M, int n, bool invariant);
    void PackBits(std::uint8_t* out) const;

    int B;
    std::vector<std::vector<std::uint8_t>> bits;
    TGridMatrix X; // the input grid, X[row][column]
    TFloatMatrix W;

private:
    void FoldInvariant();
};
