// TDFT1D: power spectrum of N real 16-bit samples.
//
// A radix-2 FFT when N is a power of two, a precomputed N x N kernel table
// otherwise (or on request, to check the FFT against it). The audio
// fingerprint owns one of 2048 points and calls PowerSpectrumFFT for every
// analysed frame. Every product and sum follows one fixed order in extended
// precision and is rounded to float where a cell stores it: the fingerprint
// bits depend on that, not only on the mathematical result.
//
// The work vectors make one object single-threaded; no call allocates.
#pragma once

#include <cstdint>
#include <vector>

struct TComplexCell {
    float re = 0.0f;
    float im = 0.0f;
    float power = 0.0f; // re^2 + im^2, filled by the power-spectrum operations
};

struct TComplexVector {
    explicit TComplexVector(int count = 0) : count(count), half(count / 2), cells(count > 0 ? count : 0) {}
    int count;
    int half;
    std::vector<TComplexCell> cells;
    TComplexCell& operator[](int i) { return cells[i]; }
    const TComplexCell& operator[](int i) const { return cells[i]; }
};

// log2 of n when n = 2^k for k in 0..30, else -1.
int PowerOfTwoLog(int n);

class TDFT1D {
public:
    TDFT1D(int N, bool buildMatrix);
    ~TDFT1D();

    // samples: N values. Fills re, im and power of every spectrum cell.
    void PowerSpectrumFFT(const std::int16_t* samples, bool applyWindow); // isPowerOfTwo only
    void PowerSpectrumDFT(const std::int16_t* samples, bool applyWindow); // needs the matrix
    void ApplyWindow(TComplexVector& vector) const;
    void DirectDFT(TComplexVector& out, const std::vector<TComplexVector>& matrix,
                   const TComplexVector& in) const;

    TComplexVector spectrum;
    TComplexVector input;
    TComplexVector window; // re: the weights; im: 0
    int N;
    int half;
    bool isPowerOfTwo;
    int log2N;
    bool buildMatrix;
    std::vector<std::int32_t> bitReverse; // isPowerOfTwo only
    TComplexVector twiddles;              // N/2 cells, isPowerOfTwo only
    const float twoPi = 6.2831855f;
    std::vector<TComplexVector> matrix; // N rows; empty when not built

private:
    void Power();
};
