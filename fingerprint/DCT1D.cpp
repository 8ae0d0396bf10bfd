/*
 * Precomputes everything a transform needs, so the transform calls only read tables and write the
 * work vectors. Sizes that are not a power of two get the full cosine matrix for MatrixDCT. Powers
 * of two also get a chain of stages. FastDCT folds the input into sums and differences. RunStages
 * multiplies the differences by each level's odd rows, writes those coefficients, and folds the
 * sums again for the next level.
 */
#include "fingerprint/DCT1D.h"

#include "core/ExceptionEx.h"
#include "fingerprint/Dft1d.h"
#include "fingerprint/FastTrigo.h"

#include <cmath>

TDCT1D::TDCT1D(int N) : isPowerOfTwo(PowerOfTwoLog(N) >= 0), N(N), half(N / 2), log2N(PowerOfTwoLog(N)) {
    const int n = N > 0 ? N : 0;
    M.assign(n, std::vector<float>(n, 0.0f));
    output.assign(n, 0.0f);
    if (!isPowerOfTwo) {
        for (int k = 0; k < n; k++)
            for (int t = 0; t < n; t++)
                M[k][t] = static_cast<float>(
                    std::cos(((static_cast<long double>(3.141592653589793) / N) * (t + 0.5L)) * k));
        return;
    }

    const TFastTrigo trigo(4 * N);
    for (int k = 0; k < N; k++)
        for (int t = 0; t < N / 2; t++)
            M[k][t] = trigo.Cos[(k * (2 * t + 1)) % (4 * N)];
    // Column N/2 + t copies column N/2 - 1 - t, negated for odd k. Even rows are symmetric about
    // the middle and odd rows antisymmetric, which lets the stages multiply half rows by sums or
    // by differences.
    for (int k = 0; k < N; k++)
        for (int t = 0; t < N / 2; t++)
            M[k][N / 2 + t] = (k % 2 == 0) ? M[k][N / 2 - 1 - t] : -M[k][N / 2 - 1 - t];
    if (N == 1) M[0][0] = 1.0f; // a single point has no halves to mirror

    const int L = log2N;
    stages.resize(L);
    fold.resize(L);
    odd.resize(L);
    for (int s = 0; s < L; s++) {
        const int d = N >> s, g = d / 2;
        TStage& stage = stages[s];
        stage.rows.assign(d, std::vector<float>(g));
        for (int j = 0; j < g; j++) {
            const std::vector<float>& even = s == 0 ? M[2 * j] : stages[s - 1].rows[2 * j];
            const std::vector<float>& oddRow = s == 0 ? M[2 * j + 1] : stages[s - 1].rows[2 * j + 1];
            for (int t = 0; t < g; t++) {
                stage.rows[j][t] = even[t];
                stage.rows[g + j][t] = oddRow[t];
            }
        }
        stage.index.assign(d, 0);
        // Output index of each row: for N = 8, stage 0 gives 0, 2, 4, 6 and 1, 3, 5, 7; stage 1
        // gives 0, 4 and 2, 6; stage 2 gives 0 and 4.
        for (int j = 0; j < g; j++) {
            stage.index[j] = (2 << s) * j;
            stage.index[g + j] = (1 << s) + (2 << s) * j;
        }
        fold[s].assign(d, 0.0f);
        odd[s].assign(d, 0.0f);
    }
}

TDCT1D::~TDCT1D() = default;

void TDCT1D::FastDCT(const float* input) {
    if (!isPowerOfTwo)
        throw ExceptionEx("DCT1D", 275, "FastDCT", "Dimension is not power of two!", 4,
                          "Dimension is " + QString::number(N) + "!!!", -1);
    // N = 1 has no stages (log2N is 0), so RunStages must not be reached.
    if (N == 1) {
        output[0] = input[0];
        return;
    }
    std::vector<float>& F0 = fold[0];
    for (int i = 0; i < N / 2; i++) {
        F0[i] = static_cast<float>(static_cast<long double>(input[i]) + input[N - 1 - i]);
        F0[N / 2 + i] = static_cast<float>(static_cast<long double>(input[i]) - input[N - 1 - i]);
    }
    RunStages(0);
}

void TDCT1D::RunStages(int first) {
    const int L = log2N;
    // Each level but the last gives the coefficients of its odd rows; for N = 8, s = 0 writes
    // outputs 1, 3, 5, 7 and s = 1 writes 2 and 6.
    for (int s = first; s <= L - 2; s++) {
        const int d = N >> s, g = d / 2;
        const std::vector<float>& F = fold[s];
        std::vector<float>& B = odd[s];
        for (int j = g; j < d; j++) {
            long double sum = 0.0L;
            for (int t = 0; t < g; t++)
                sum += static_cast<long double>(stages[s].rows[j][t]) * F[g + t];
            B[j] = static_cast<float>(sum);
        }
        for (int j = g; j < d; j++)
            output[stages[s].index[j]] = B[j];
        std::vector<float>& next = fold[s + 1];
        for (int k = 0; k < g / 2; k++) {
            next[k] = static_cast<float>(static_cast<long double>(F[k]) + F[g - 1 - k]);
            next[g / 2 + k] = static_cast<float>(static_cast<long double>(F[k]) - F[g - 1 - k]);
        }
    }
    // The last level has two rows of one cell: output[0] comes from the final sum and output[N/2]
    // from the final difference.
    const int s = L - 1;
    const std::vector<float>& F = fold[s];
    odd[s][0] = static_cast<float>(static_cast<long double>(stages[s].rows[0][0]) * F[0]);
    odd[s][1] = static_cast<float>(static_cast<long double>(stages[s].rows[1][0]) * F[1]);
    output[0] = odd[s][0];
    output[N / 2] = odd[s][1];
}

void TDCT1D::MatrixDCT(const float* input) {
    for (float& o : output)
        o = 0.0f;
    for (int k = 0; k < N; k++) {
        long double sum = 0.0L;
        for (int t = 0; t < N; t++)
            sum += static_cast<long double>(input[t]) * M[k][t];
        output[k] = static_cast<float>(sum);
    }
}
