/*
 * Tests the image hash that TDCT2D builds from a grid of summed samples, and the TDCT2DEngine
 * transforms beneath it. HashOf loads a grid into a TDCT2D and returns ImageHash. Distance counts
 * differing bits between one 16-byte section of each of two hashes. Apply maps every cell through
 * a function to build mirrored, turned or inverted grids. The cases check flat grids, how hash
 * sections follow mirrors and turns, the block-mean bits, the packing layout, fast against matrix
 * transforms, exact scaling, and fixed golden hashes.
 */
#include "FingerprintTestSupport.h"

#include "fingerprint/Dct2d.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>

namespace {

// Rows rise by 9000 and columns fall by 4000 per step, with a small repeating term and seeded
// noise of up to 20000 on top.
TGridMatrix RandomGrid(std::uint32_t seed, int n = 16) {
    TLcg rng(seed);
    TGridMatrix g(n, std::vector<std::int64_t>(n));
    // A smooth picture with noise, as a sum grid of 8-bit samples would be.
    for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++)
            g[r][c] = 40000 + 9000 * r - 4000 * c + 300 * ((r * c) % 7) + rng.Range(0, 20000);
    return g;
}

TImageHash HashOf(const TGridMatrix& grid) {
    TDCT2D dct(static_cast<int>(grid.size()), 16);
    // The grid is copied into X before ImageHash is called.
    dct.X = grid;
    return dct.ImageHash();
}

// Each of the 16 bytes at offsetA in a is XORed with the byte at offsetB in b, and the set bits
// are counted. 0 means the two sections are equal.
int Distance(const TImageHash& a, int offsetA, const TImageHash& b, int offsetB) {
    int bits = 0;
    for (int i = 0; i < 16; i++)
        bits += std::popcount(static_cast<unsigned>(a[offsetA + i] ^ b[offsetB + i]));
    return bits;
}

using TGridMap = std::function<std::int64_t(const TGridMatrix&, int, int)>;

TGridMatrix Apply(const TGridMatrix& g, const TGridMap& cell) {
    const int n = static_cast<int>(g.size());
    TGridMatrix out(n, std::vector<std::int64_t>(n));
    for (int r = 0; r < n; r++)
        for (int c = 0; c < n; c++)
            out[r][c] = cell(g, r, c);
    return out;
}

} // namespace

// With every cell equal, no cell lies above its block mean, so each bit is 1 and all 112 checked
// bytes are 0xFF. The values reach 3000000000 and 2^40, both past 32 bits.
TEST(ImageHash, FlatGridGivesAllOnes) {
    // Sums past 32 bits included: the column pass adds two cells before converting.
    for (const std::int64_t value : {0LL, 1LL, 255LL * 1024, 3000000000LL, 1LL << 40}) {
        TGridMatrix grid(16, std::vector<std::int64_t>(16, value));
        const TImageHash h = HashOf(grid);
        for (int i = 0; i < 112; i++)
            ASSERT_EQ(h[i], 0xFF) << value << " byte " << i;
    }
}

// Mirrors and turns only permute and negate coefficients, so the variants match exactly;
// the negative changes the rounding and may move a coefficient across its block mean.
TEST(ImageHash, VariantsMatchTransformedGrids) {
    const int n = 16;
    struct Case {
        const char* name;
        TGridMap cell;
        int variant; // bytes of the original that the transformed grid's plain bytes 16-31 equal
    };
    // variant is the offset in the original hash that the transformed grid's bytes 16..31 must
    // equal. A transpose has no such offset, so only its first 16 bytes are checked.
    const Case cases[] = {
        {"mirror left-right", [](const TGridMatrix& g, int r, int c) { return g[r][n - 1 - c]; }, 96},
        {"mirror top-bottom", [](const TGridMatrix& g, int r, int c) { return g[n - 1 - r][c]; }, 80},
        {"half turn", [](const TGridMatrix& g, int r, int c) { return g[n - 1 - r][n - 1 - c]; }, 48},
        {"quarter turn counter-clockwise", [](const TGridMatrix& g, int r, int c) { return g[c][n - 1 - r]; },
         64},
        {"quarter turn clockwise", [](const TGridMatrix& g, int r, int c) { return g[n - 1 - c][r]; }, 32},
        {"transpose", [](const TGridMatrix& g, int r, int c) { return g[c][r]; }, -1},
    };
    // Subtracting each cell from 255 × 1024 negates every coefficient except the DC one.
    const TGridMap negative = [](const TGridMatrix& g, int r, int c) { return 255 * 1024 - g[r][c]; };
    for (std::uint32_t seed = 1; seed <= 6; seed++) {
        const TGridMatrix grid = RandomGrid(seed);
        const TImageHash original = HashOf(grid);
        for (const Case& k : cases) {
            const TImageHash turned = HashOf(Apply(grid, k.cell));
            EXPECT_EQ(Distance(turned, 0, original, 0), 0) << k.name << " seed " << seed;
            if (k.variant >= 0) {
                EXPECT_EQ(Distance(turned, 16, original, k.variant), 0) << k.name << " seed " << seed;
            }
        }
        TImageHash inverted = HashOf(Apply(grid, negative));
        // The negative's first 16 bytes may differ from the original's in up to 4 bits.
        EXPECT_LE(Distance(inverted, 0, original, 0), 4) << "seed " << seed;
        // For the negative, bytes 16..31 come out complemented, so they are flipped back before
        // comparing, allowing 2 differing bits.
        for (int i = 16; i < 32; i++)
            inverted[i] = static_cast<std::uint8_t>(~inverted[i]);
        EXPECT_LE(Distance(inverted, 16, original, 16), 2) << "seed " << seed;
    }
}

TEST(ImageHash, BlockBitsCompareEachCellWithItsBlockMean) {
    // Block size 4 splits the 16 × 16 matrix into 4 × 4 blocks. A cell at or below its block mean
    // gives 1, and a cell above it gives 0.
    TDCT2D dct(16, 16);
    TFloatMatrix M(16, std::vector<float>(16, 0.0f));
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            // Once M[0][0] is 0, the mean of block (0, 0) is 1500 / 16 = 93.75. The 0 cell gives 1
            // and the 100 cells give 0.
            M[i][j] = 100.0f;                               // block (0, 0): the DC cell is cleared first
            M[i][4 + j] = 5.0f;                             // all at the mean: all 1
            // The mean of 0..15 is 7.5, so values 0..7 give 1 and 8..15 give 0.
            M[4 + i][j] = static_cast<float>(4 * i + j);    // mean 7.5
            // Only the NaN cell itself gives 1; the other cells of its block give 0.
            M[4 + i][4 + j] = (i == 1 && j == 2) ? NAN : 1; // a NaN poisons its block's mean
        }
    dct.BlockBits(M, 4, false);
    EXPECT_EQ(M[0][0], 0.0f);
    EXPECT_EQ(dct.bits[0][0], 1);
    EXPECT_EQ(dct.bits[0][1], 0);
    for (int i = 0; i < 4; i++)
        for (int j = 0; j < 4; j++) {
            EXPECT_EQ(dct.bits[i][4 + j], 1);
            EXPECT_EQ(dct.bits[4 + i][j], 4 * i + j <= 7 ? 1 : 0);
            EXPECT_EQ(dct.bits[4 + i][4 + j], (i == 1 && j == 2) ? 1 : 0);
        }
}

TEST(ImageHash, PackBitsLayout) {
    struct Case {
        int row, column;
        int byte, bit; // -1: not packed
    };
    // Rows 0..11 of columns 0..7 go to byte row, bit column. Rows 0..7 of columns 8..11 go to byte
    // 12 + column − 8, bit row, so (3, 11) lands in byte 15, bit 3. Every other cell is left out.
    const Case cases[] = {{0, 0, 0, 0},     {0, 7, 0, 7},    {11, 7, 11, 7},  {5, 3, 5, 3},
                          {0, 8, 12, 0},    {7, 8, 12, 7},   {3, 11, 15, 3},  {8, 8, -1, -1},
                          {11, 11, -1, -1}, {12, 0, -1, -1}, {0, 12, -1, -1}, {15, 15, -1, -1}};
    TDCT2D dct(16, 16);
    for (const Case& k : cases) {
        for (auto& row : dct.bits)
            row.assign(16, 0);
        dct.bits[k.row][k.column] = 1;
        std::uint8_t out[16];
        dct.PackBits(out);
        for (int b = 0; b < 16; b++)
            EXPECT_EQ(out[b], b == k.byte ? 1 << k.bit : 0) << k.row << "," << k.column << " byte " << b;
    }
}

TEST(ImageHash, FastFormAgreesWithMatrixForm) {
    // For sizes 8 and 16, the fast transform must match the matrix form to within a millionth of
    // the DC magnitude.
    for (const int n : {8, 16}) {
        TDCT2DEngine fast, plain;
        fast.Init(n);
        plain.Init(n);
        const TGridMatrix grid = RandomGrid(40 + n, n);
        fast.FastTransform(grid);
        plain.Transform(grid);
        for (int u = 0; u < n; u++)
            for (int v = 0; v < n; v++)
                EXPECT_NEAR(fast.D[u][v], plain.D[u][v], std::fabs(plain.D[0][0]) * 1e-6)
                    << n << ": " << u << "," << v;
    }
    // Other sizes have the matrix form only; it is the orthonormal DCT.
    TDCT2DEngine twelve;
    twelve.Init(12);
    EXPECT_TRUE(twelve.F.empty());
    const TGridMatrix grid = RandomGrid(12, 12);
    twelve.Transform(grid);
    for (int u = 0; u < 12; u++)
        for (int v = 0; v < 12; v++) {
            // The expected value is the separable orthonormal DCT-II sum. Index 0 scales by
            // √(1/12), every other index by √(2/12).
            double expected = 0;
            for (int k = 0; k < 12; k++)
                for (int c = 0; c < 12; c++)
                    expected += (u ? std::sqrt(2.0 / 12) : std::sqrt(1.0 / 12)) *
                                std::cos((2 * k + 1) * u * M_PI / 24) * grid[k][c] *
                                (v ? std::sqrt(2.0 / 12) : std::sqrt(1.0 / 12)) *
                                std::cos((2 * c + 1) * v * M_PI / 24);
            EXPECT_NEAR(twelve.D[u][v], expected, std::fabs(expected) * 1e-5 + 1.0) << u << "," << v;
        }
}

// Sums of large pictures pass 32 bits; scaling the grid by a power of two scales every coefficient exactly.
TEST(ImageHash, LargeGridSumsScaleExactly) {
    const TGridMatrix grid = RandomGrid(9);
    // A shift by 20 multiplies by 2^20 = 1048576. Float multiplication by a power of two is exact,
    // so each coefficient must scale bit for bit and the hash stays the same.
    const TGridMatrix scaled = Apply(grid, [](const TGridMatrix& g, int r, int c) { return g[r][c] << 20; });
    TDCT2DEngine a, b;
    a.Init(16);
    b.Init(16);
    a.FastTransform(grid);
    b.FastTransform(scaled);
    for (int u = 0; u < 16; u++)
        for (int v = 0; v < 16; v++)
            ASSERT_EQ(b.D[u][v], a.D[u][v] * 1048576.0f) << u << "," << v;
    EXPECT_EQ(HashOf(grid), HashOf(scaled));
}

// Fixed grids and their hashes: any change to the arithmetic shows here.
TEST(ImageHash, GoldenHashes) {
    // Each string is the whole hash in hex for a grid drawn from that seed with values 0..255 ×
    // 900.
    const std::pair<std::uint32_t, const char*> golden[] = {
        {101, "e12f76cb1a375308976cf67d8766ac9b6802ec77345b59a7b83c5700c3a47d3a752436cf5257472e690ed79018c353"
              "74c35f472a9e2ed3a2"
              "1469f55f6111576e8f519e9278026d7b43197dc41496fd2269fcef883587790818c35374690ed790c3ad45d59ed0d2"
              "0d1496fd2243197dc4"},
        {202, "59d395694faa5ff075f7971cb1f78b1d49066bf22df9a2a6b13e5d5a3571317b8624389f8256874297db93d031c51c"
              "a7e353c1a587ec0af7"
              "9b60f60d97249326247992ca68037db735aeb1841b9036f248f96b0c2c06a05931c51ca797db93d0e2acc15ac6d35a"
              "8c1b9036f235aeb184"},
        {303, "b743c56b1d3fd2e1dcd0bd5fca081ef377b821690bf9c44d528b41b2cd2dded107bb2b189995c3c86587707a527441"
              "4dd8ed8a34a1ac6e1d"
              "785eeb476f783485bcee814523d0e91dc5d29a2ef821eb187747219e3a06c0f25274414d6587707adc128bc3a1536a"
              "67f821eb18c5d29a2e"},
    };
    for (const auto& [seed, hex] : golden) {
        TLcg rng(seed);
        TGridMatrix grid(16, std::vector<std::int64_t>(16));
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++)
                grid[r][c] = rng.Range(0, 255 * 900);
        const TImageHash h = HashOf(grid);
        EXPECT_EQ(Hex(h.data(), h.size()), hex) << seed;
    }
}
