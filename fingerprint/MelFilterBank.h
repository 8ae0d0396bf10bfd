// TMelFilterBank: 16 triangular filters over the bins of a 2048-point
// spectrum of 6300 Hz audio, evenly spaced in mel from 50 Hz to 2000 Hz.
// Each filter rises from 0 to 1 and falls back to 0 whatever its width;
// the weights are not normalised. Apply leaves ln(1 + energy) per filter.
#pragma once

#include "fingerprint/Dft1d.h"

#include <vector>

struct TMelFilter {
    int lo; // first bin
    int hi; // last bin, included
    int length;
    int half;
    bool even;
    std::vector<float> weights;
};

class TMelFilterBank {
public:
    TMelFilterBank();
    // energies[f] = ln(1 + sum of the filter's weighted powers).
    void Apply(const TComplexVector& spectrum);

    int count;
    std::vector<TMelFilter> filters;
    std::vector<float> energies;
};
