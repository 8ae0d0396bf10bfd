// TDCT1D: unnormalised DCT-II of N floats,
//   output[k] = sum over n of input[n] x cos(pi k (2n + 1) / (2N)),
// so output[0] is the plain sum. For a power of two FastDCT folds the input
// into sums and differences stage by stage (each stage yields the odd
// coefficients of its half); other sizes use MatrixDCT. The audio fingerprint
// owns one of 16 points and turns its 16 mel energies into coefficients with it.
//
// The work vectors make one object single-threaded; no call allocates.
#pragma once

#include <vector>

class TDCT1D {
public:
    explicit TDCT1D(int N);
    ~TDCT1D();

    // input: N floats; fills output. Raises ExceptionEx when N is not a power of two.
    void FastDCT(const float* input);
    void MatrixDCT(const float* input);
    void RunStages(int first);

    bool isPowerOfTwo;
    int N;
    int half;
    int log2N;
    std::vector<std::vector<float>> M; // M[k][n] = cos(pi k (2n + 1) / (2N))

    struct TStage {
        std::vector<std::vector<float>> rows; // d rows of d/2
        std::vector<int> index;               // output index of each row
    };
    std::vector<TStage> stages;
    std::vector<std::vector<float>> fold; // fold[s]: the d inputs of stage s
    std::vector<std::vector<float>> odd;  // odd[s]: the products of stage s
    std::vector<float> output;
};
