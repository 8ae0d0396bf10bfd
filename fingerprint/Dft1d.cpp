/*
 * Builds the tables of a power spectrum of N real samples and runs it as a radix-2 FFT or as a
 * product with the N x N kernel table. Both paths load the samples into a vector, optionally
 * weight them by the window, transform, and then call Power.
 */
#include "fingerprint/Dft1d.h"

#include "fingerprint/FastTrigo.h"

#include <cmath>
#include <memory>
#include <utility>

// Tries each 1 << k in turn: 2048 gives 11, while 0, negatives and 2049 give -1.
int PowerOfTwoLog(int n) {
    for (int k = 0; k <= 30; k++)
        if (n == (1 << k)) return k;
    return -1;
}

TDFT1D::TDFT1D(int N, bool buildMatrix)
    : spectrum(N), input(N), window(N), N(N), half(N / 2), isPowerOfTwo(PowerOfTwoLog(N) >= 0),
      log2N(PowerOfTwoLog(N)), buildMatrix(buildMatrix) {
    std::unique_ptr<TFastTrigo> trigo;
    if (isPowerOfTwo) trigo = std::make_unique<TFastTrigo>(N);

    if (!isPowerOfTwo || buildMatrix) {
        matrix.assign(N, TComplexVector(N));
        for (int c = 0; c < N; c++)
            matrix[0][c] = {1.0f, 0.0f, 0.0f};
        // The kernel depends on r c only, so the upper triangle is computed and copied below. r c
        // is 64-bit since (N - 1)^2 passes 32 bits for large N.
        for (int r = 1; r < N; r++)
            for (int c = r; c < N; c++) {
                const std::int64_t m = static_cast<std::int64_t>(r) * c;
                TComplexCell& cell = matrix[r][c];
                if (isPowerOfTwo) {
                    cell.re = trigo->Cos[m % N];
                    cell.im = -trigo->Sin[m % N];
                } else {
                    const double t = static_cast<double>((static_cast<long double>(m) * twoPi) / N);
                    cell.re = static_cast<float>(std::cos(static_cast<long double>(t)));
                    cell.im = -static_cast<float>(std::sin(static_cast<long double>(t)));
                }
            }
        for (int r = 1; r < N; r++)
            for (int c = 0; c < r; c++)
                matrix[r][c] = matrix[c][r];
    }

    // Hann window, with its two middle weights forced to 1.
    for (int i = 0; i <= half - 2; i++) {
        float C;
        if (isPowerOfTwo) {
            C = trigo->Cos[i % N];
        } else {
            const double t = static_cast<double>((static_cast<long double>(i) * twoPi) / N);
            C = static_cast<float>(std::cos(static_cast<long double>(t)));
        }
        window[i].re = static_cast<float>((1.0L - C) * 0.5L);
    }
    // For N = 2048, weights 0 .. 1022 come from the formula and weight 1023 is 1. The mirror then
    // copies weight 1023 - k to 1024 + k, so weight 2047 equals weight 0.
    if (half >= 1) window[half - 1].re = 1.0f;
    // Mirror; for an odd N the last weight has no partner and stays 0.
    for (int k = 0; k <= N - half - 1 && half - 1 - k >= 0; k++)
        window[half + k].re = window[half - 1 - k].re;

    if (isPowerOfTwo) {
        bitReverse.resize(N);
        // r is i with its log2N low bits reversed: for N = 8, 1 maps to 4 and 3 to 6.
        for (int i = 0; i < N; i++) {
            int r = 0;
            for (int b = 0; b < log2N; b++)
                if (i & (1 << b)) r |= 1 << (log2N - 1 - b);
            bitReverse[i] = r;
        }
        twiddles = TComplexVector(N / 2);
        for (int k = 0; k < N / 2; k++)
            twiddles[k] = {trigo->Cos[k], -trigo->Sin[k], 0.0f};
    }
}

TDFT1D::~TDFT1D() = default;

void TDFT1D::ApplyWindow(TComplexVector& vector) const {
    for (int i = 0; i < vector.count && i < window.count; i++)
        vector[i].re = static_cast<float>(static_cast<long double>(window[i].re) * vector[i].re);
}

void TDFT1D::PowerSpectrumFFT(const std::int16_t* samples, bool applyWindow) {
    for (int i = 0; i < N; i++)
        spectrum[i] = {static_cast<float>(samples[i]), 0.0f, 0.0f};
    if (applyWindow) ApplyWindow(spectrum);
    // Imaginary parts are still 0, so only re is swapped. The i < j test swaps each pair once, and
    // 0 and N - 1 are their own reverse.
    for (int i = 1; i <= N - 2; i++) {
        const int j = bitReverse[i];
        if (i < j) std::swap(spectrum[i].re, spectrum[j].re);
    }
    TComplexCell* cell = spectrum.cells.data();
    // Stage m joins cells h = m/2 apart with twiddle t N/m, which is always below N/2: for N = 8
    // and m = 4 it uses twiddles 0 and 2.
    for (int m = 2; m <= N; m *= 2) {
        const int stride = N / m, h = m / 2;
        for (int b = 0; b < N; b += m)
            for (int t = 0; t < h; t++) {
                TComplexCell& p = cell[b + t];
                TComplexCell& q = cell[b + t + h];
                const TComplexCell& w = twiddles[t * stride];
                const long double tr =
                    static_cast<long double>(q.re) * w.re - static_cast<long double>(q.im) * w.im;
                const long double ti =
                    static_cast<long double>(q.im) * w.re + static_cast<long double>(w.im) * q.re;
                // q is written first because both new values need the old p.
                q.re = static_cast<float>(p.re - tr);
                q.im = static_cast<float>(p.im - ti);
                p.re = static_cast<float>(tr + p.re);
                p.im = static_cast<float>(ti + p.im);
            }
    }
    Power();
}

void TDFT1D::PowerSpectrumDFT(const std::int16_t* samples, bool applyWindow) {
    for (int i = 0; i < N; i++)
        input[i].re = static_cast<float>(samples[i]);
    if (applyWindow) ApplyWindow(input);
    DirectDFT(spectrum, matrix, input);
    Power();
}

void TDFT1D::DirectDFT(TComplexVector& out, const std::vector<TComplexVector>& matrix,
                       const TComplexVector& in) const {
    for (TComplexCell& c : out.cells)
        c = {};
    const int n = in.count;
    // Only bins 0 .. half are summed, from the real inputs alone. The upper bins are conjugates of
    // the lower, as for any real input: with N = 6, bins 4 and 5 come from 2 and 1 with im
    // negated.
    for (int k = 0; k <= out.half && k < out.count; k++) {
        long double re = 0.0L, im = 0.0L;
        for (int j = 0; j < n; j++) {
            re += static_cast<long double>(matrix[k][j].re) * in[j].re;
            im += static_cast<long double>(matrix[k][j].im) * in[j].re;
        }
        out[k].re = static_cast<float>(re);
        out[k].im = static_cast<float>(im);
    }
    for (int k = out.half + 1; k < out.count; k++) {
        out[k].re = out[out.count - k].re;
        out[k].im = -out[out.count - k].im;
    }
}

void TDFT1D::Power() {
    // Power is computed up to N/2 and copied to N - k above, by the same symmetry.
    for (int k = 0; k <= N / 2 && k < N; k++) {
        const TComplexCell& c = spectrum[k];
        spectrum[k].power =
            static_cast<float>(static_cast<long double>(c.im) * c.im + static_cast<long double>(c.re) * c.re);
    }
    for (int k = N / 2 + 1; k < N; k++)
        spectrum[k].power = spectrum[N - k].power;
}
