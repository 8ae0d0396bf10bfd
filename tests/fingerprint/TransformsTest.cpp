/*
 * Tests TFastTrigo's trigonometric tables, TDFT1D's windowed power spectrum and the
 * one-dimensional TDCT1D against direct sums and exact identities. FloatBits compares floats by
 * bit pattern, so signed zeros and mirrored table entries must match exactly and not just in
 * value. Each transform runs in its fast form for powers of two and in its kernel-table or matrix
 * form. The errors raised for unsupported sizes are checked field by field.
 */
#include "FingerprintTestSupport.h"

#include "core/ExceptionEx.h"
#include "fingerprint/DCT1D.h"
#include "fingerprint/Dft1d.h"
#include "fingerprint/FastTrigo.h"

#include <gtest/gtest.h>

#include <cmath>

// Entry i holds the cosine and sine of 2πi/4. Sin at index 2 is −0, which a value comparison could
// not tell from +0.
TEST(FastTrigo, FourPointsAreExactIncludingNegativeZero) {
    const TFastTrigo t(4);
    const float cosines[4] = {1.0f, 0.0f, -1.0f, 0.0f};
    const float sines[4] = {0.0f, 1.0f, -0.0f, -1.0f};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(FloatBits(t.Cos[i]), FloatBits(cosines[i])) << "cos " << i;
        EXPECT_EQ(FloatBits(t.Sin[i]), FloatBits(sines[i])) << "sin " << i;
    }
}

// Bit for bit, Cos[n − i] equals Cos[i]. Sin's second quarter copies Cos's first quarter, its
// first quarter copies Cos's last quarter, and its second half is its first half negated.
TEST(FastTrigo, TablesAreExactCopiesOfTheFirstQuarter) {
    for (const int n : {8, 12, 64, 2048}) {
        const TFastTrigo t(n);
        const int q = n / 4;
        for (int i = 1; i < n; i++) {
            ASSERT_EQ(FloatBits(t.Cos[n - i]), FloatBits(t.Cos[i])) << n << " cos mirror " << i;
            EXPECT_NEAR(t.Cos[i], std::cos(2 * M_PI * i / n), 1e-7) << n << " " << i;
        }
        for (int k = 0; k < q; k++) {
            ASSERT_EQ(FloatBits(t.Sin[q + k]), FloatBits(t.Cos[k]));
            ASSERT_EQ(FloatBits(t.Sin[k]), FloatBits(t.Cos[3 * q + k]));
        }
        for (int k = 0; k < n / 2; k++)
            ASSERT_EQ(FloatBits(t.Sin[n / 2 + k]), FloatBits(-t.Sin[k]));
        EXPECT_EQ(t.Cos[n / 2], -1.0f);
    }
}

TEST(FastTrigo, RefusesSizesNotDividedByFour) {
    // 2050 is even but not divisible by 4, so it is refused like the odd sizes.
    for (const int n : {6, 2, 1, 10, 2050}) {
        try {
            TFastTrigo t(n);
            ADD_FAILURE() << n << " was accepted";
        } catch (const ExceptionEx& e) {
            EXPECT_EQ(e.SourceFile, "LibGen");
            EXPECT_EQ(e.Line, 853);
            EXPECT_EQ(e.FunctionName, "TFastTrigo");
            EXPECT_EQ(e.Message, "FastTrigo conceptual error!!!");
            EXPECT_EQ(e.Detail, QString::number(n) + " is not devided by 4");
            EXPECT_EQ(e.Level, 4);
            EXPECT_EQ(e.ErrorCode, -1);
        }
    }
}

// 2 and 1 are powers of two below 4, and both raise on construction.
TEST(DFT1D, PowersOfTwoBelowFourCannotBeBuilt) {
    EXPECT_THROW(TDFT1D(2, false), ExceptionEx);
    EXPECT_THROW(TDFT1D(1, false), ExceptionEx);
}

// An odd window has no partner for its last weight; it stays 0 instead of copying from before the vector.
TEST(DFT1D, OddSizesKeepTheirWindowInside) {
    for (const int n : {3, 5, 7}) {
        const TDFT1D dft(n, false);
        EXPECT_EQ(dft.window[n - 1].re, 0.0f) << n;
        // The two middle weights, at n/2 − 1 and n/2, are both exactly 1.
        EXPECT_EQ(dft.window[n / 2 - 1].re, 1.0f) << n;
        EXPECT_EQ(dft.window[n / 2].re, 1.0f) << n;
    }
}

TEST(DFT1D, AudioSizeWindowAndBitReversal) {
    // 2048 = 2^11 takes the FFT path, so no kernel matrix is built.
    const TDFT1D dft(2048, false);
    EXPECT_TRUE(dft.isPowerOfTwo);
    EXPECT_EQ(dft.log2N, 11);
    EXPECT_TRUE(dft.matrix.empty());
    EXPECT_EQ(dft.window[0].re, 0.0f);
    EXPECT_EQ(dft.window[2047].re, 0.0f);
    EXPECT_EQ(dft.window[1023].re, 1.0f);
    EXPECT_EQ(dft.window[1024].re, 1.0f);
    // The Hann formula would give slightly less than 1 at 1023.
    EXPECT_LT(dft.window[1022].re, 1.0f);
    for (int i = 0; i < 2048; i++) {
        ASSERT_EQ(FloatBits(dft.window[i].re), FloatBits(dft.window[2047 - i].re)) << i;
        // Reversing 11 bits is its own inverse. For example, 1 = 00000000001 becomes 10000000000 =
        // 1024, and 3 becomes 1536.
        ASSERT_EQ(dft.bitReverse[dft.bitReverse[i]], i);
    }
    const std::pair<int, int> reversed[] = {{0, 0}, {1, 1024}, {2, 512}, {3, 1536}, {1024, 1}, {2047, 2047}};
    for (const auto& [i, r] : reversed)
        EXPECT_EQ(dft.bitReverse[i], r) << i;
}

TEST(DFT1D, ConstantInputHasOnlyADirectComponent) {
    TDFT1D dft(2048, false);
    const std::vector<std::int16_t> samples(2048, 1000);
    // 2048 samples of 1000 sum to 2048000 in bin 0, whose power is that value squared. Every other
    // bin must be exactly 0.
    dft.PowerSpectrumFFT(samples.data(), false);
    EXPECT_EQ(dft.spectrum[0].power, 2048000.0f * 2048000.0f);
    for (int k = 1; k < 2048; k++)
        ASSERT_EQ(dft.spectrum[k].power, 0.0f) << k;
}

// The kernel table and the FFT compute the same spectrum; the upper half mirrors the lower in power.
TEST(DFT1D, MatrixAndFFTAgreeAndPowersMirror) {
    // Both paths are compared with and without the window.
    for (const bool window : {false, true}) {
        TDFT1D dft(64, true);
        ASSERT_FALSE(dft.matrix.empty());
        TLcg rng(7);
        std::vector<std::int16_t> samples(64);
        for (auto& s : samples)
            s = static_cast<std::int16_t>(rng.Range(-32768, 32767));
        dft.PowerSpectrumDFT(samples.data(), window);
        const std::vector<TComplexCell> direct = dft.spectrum.cells;
        dft.PowerSpectrumFFT(samples.data(), window);
        float largest = 0;
        for (const auto& c : direct)
            largest = std::max(largest, c.power);
        for (int k = 0; k < 64; k++) {
            EXPECT_NEAR(dft.spectrum[k].power, direct[k].power, largest * 1e-5) << k;
            if (k > 32) {
                // Real input gives bins k and 64 − k equal power and opposite imaginary parts.
                EXPECT_EQ(dft.spectrum[k].power, dft.spectrum[64 - k].power);
                EXPECT_EQ(direct[k].power, direct[64 - k].power);
                EXPECT_EQ(direct[k].im, -direct[64 - k].im);
            }
        }
    }
}

TEST(DFT1D, SizesNotPowersOfTwoUseTheKernelTable) {
    // A size of 12 gets log2N −1 and a 12-row kernel. The result is checked against the plain DFT
    // sum with the exponent's negative sign.
    TDFT1D dft(12, false);
    EXPECT_FALSE(dft.isPowerOfTwo);
    EXPECT_EQ(dft.log2N, -1);
    ASSERT_EQ(dft.matrix.size(), 12u);
    const std::int16_t samples[12] = {5, -3, 100, 7, 0, -250, 32767, -32768, 12, 9, -1, 40};
    dft.PowerSpectrumDFT(samples, false);
    for (int k = 0; k < 12; k++) {
        long double re = 0, im = 0;
        for (int j = 0; j < 12; j++) {
            re += samples[j] * std::cos(2 * M_PIl * k * j / 12);
            im -= samples[j] * std::sin(2 * M_PIl * k * j / 12);
        }
        EXPECT_NEAR(dft.spectrum[k].re, static_cast<double>(re), 0.05) << k;
        EXPECT_NEAR(dft.spectrum[k].im, static_cast<double>(im), 0.05) << k;
    }
}

namespace {

// An unscaled DCT-II: out[k] is the sum over n of x[n] · cos(πk(2n + 1) / 2N).
std::vector<double> ReferenceDct(const std::vector<float>& x) {
    const int N = static_cast<int>(x.size());
    std::vector<double> out(N);
    for (int k = 0; k < N; k++)
        for (int n = 0; n < N; n++)
            out[k] += x[n] * std::cos(M_PI * k * (2 * n + 1) / (2.0 * N));
    return out;
}

} // namespace

TEST(DCT1D, FastMatrixAndReferenceAgree) {
    // For sizes 12 and 5, only the matrix form runs, and its result is compared twice.
    for (const int N : {1, 2, 4, 8, 16, 32, 12, 5}) {
        TDCT1D dct(N);
        TLcg rng(N);
        std::vector<float> x(N);
        for (auto& v : x)
            v = static_cast<float>(rng.Range(-100000, 100000)) / 37.0f;
        const std::vector<double> expected = ReferenceDct(x);
        dct.MatrixDCT(x.data());
        const std::vector<float> matrix = dct.output;
        if (dct.isPowerOfTwo) dct.FastDCT(x.data());
        for (int k = 0; k < N; k++) {
            EXPECT_NEAR(matrix[k], expected[k], 0.05) << N << " " << k;
            EXPECT_NEAR(dct.output[k], expected[k], 0.05) << N << " " << k;
        }
    }
}

// A symmetric input zeroes every odd coefficient and an antisymmetric input every even one,
// exactly.
TEST(DCT1D, SymmetryZeroesHalfTheCoefficientsExactly) {
    TDCT1D dct(16);
    TLcg rng(3);
    std::vector<float> symmetric(16), antisymmetric(16);
    for (int i = 0; i < 8; i++) {
        symmetric[i] = symmetric[15 - i] = static_cast<float>(rng.Range(0, 20000)) / 7.0f;
        antisymmetric[i] = static_cast<float>(rng.Range(-20000, 20000)) / 3.0f;
        antisymmetric[15 - i] = -antisymmetric[i];
    }
    dct.FastDCT(symmetric.data());
    for (int k = 1; k < 16; k += 2)
        EXPECT_EQ(dct.output[k], 0.0f) << k;
    dct.FastDCT(antisymmetric.data());
    for (int k = 0; k < 16; k += 2)
        EXPECT_EQ(dct.output[k], 0.0f) << k;
    const std::vector<float> ints = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16000};
    dct.FastDCT(ints.data());
    // Output 0 is the plain sum: 1 + … + 15 = 120, plus 16000, gives 16120.
    EXPECT_EQ(dct.output[0], 16120.0f);
}

TEST(DCT1D, FastFormRefusesOtherSizes) {
    // FastDCT on size 12 raises instead of computing.
    TDCT1D dct(12);
    const std::vector<float> x(12, 1.0f);
    try {
        dct.FastDCT(x.data());
        ADD_FAILURE() << "no exception";
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.SourceFile, "DCT1D");
        EXPECT_EQ(e.Line, 275);
        EXPECT_EQ(e.FunctionName, "FastDCT");
        EXPECT_EQ(e.Message, "Dimension is not power of two!");
        EXPECT_EQ(e.Detail, "Dimension is 12!!!");
        EXPECT_EQ(e.Level, 4);
    }
}
