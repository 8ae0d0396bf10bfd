// TFastTrigo: cosine and sine of one period sampled at n points.
//
// Only the first quarter of the cosines is evaluated; every other entry is an
// exact copy or negation of one of them, so the tables are symmetric bit for
// bit. The transforms of the fingerprints build their kernels from these
// tables, which is why the copying rule matters as much as the cosines.
#pragma once

#include <vector>

class TFastTrigo {
public:
    // n must be a positive multiple of 4; otherwise ExceptionEx.
    explicit TFastTrigo(int n);

    int n;
    std::vector<float> Cos;
    std::vector<float> Sin;
};
