#include "fingerprint/MelFilterBank.h"

#include <cmath>

namespace {

const int kFilters = 16;
// Single-precision values of mel(2000) - mel(50) and mel(50), mel(f) = 1125 ln(1 + f / 700).
const long double kMelSpan = 1441.0506591796875;
const long double kMelLow = 77.616943359375;

int MelToBin(long double mel) {
    const float e = static_cast<float>(std::exp(static_cast<long double>(static_cast<double>(mel / 1125))));
    return static_cast<int>(((e - 1.0L) * 700) * 2048 / 6300);
}

std::vector<float> Weights(int L) {
    if (L <= 0) return {};
    if (L == 1) return {1.0f};
    if (L == 2) return {1.0f, 1.0f};
    std::vector<float> w(L, 0.0f);
    const int h = L >> 1;
    int rising; // weights 1 .. rising follow the ascending ramp
    float step;
    if (L % 2 == 0) {
        w[h - 1] = w[h] = 1.0f;
        step = static_cast<float>(1.0L / (h - 1));
        rising = h - 2;
    } else {
        w[h] = 1.0f;
        step = static_cast<float>(1.0L / h);
        rising = h - 1;
    }
    long double sum = 0.0L;
    for (int j = 1; j <= rising; j++) {
        sum += step;
        w[j] = static_cast<float>(sum);
    }
    sum = 0.0L;
    for (int k = 1; k <= L - 2 - h; k++) {
        sum += step;
        w[h + k] = static_cast<float>(1.0L - sum);
    }
    return w;
}

} // namespace

TMelFilterBank::TMelFilterBank() : count(kFilters), filters(kFilters), energies(kFilters, 0.0f) {
    const float W = static_cast<float>(kMelSpan / ((kFilters + 1) * 0.5L));
    const float s = W * 0.5f;
    for (int i = 0; i < kFilters; i++) {
        const long double a = static_cast<long double>(s) * i + kMelLow;
        TMelFilter& f = filters[i];
        f.lo = MelToBin(a);
        f.hi = MelToBin(a + W);
        f.length = f.hi - f.lo + 1;
        f.half = f.length >> 1;
        f.even = f.length % 2 == 0;
        f.weights = Weights(f.length);
    }
}

void TMelFilterBank::Apply(const TComplexVector& spectrum) {
    for (int i = 0; i < count; i++) {
        const TMelFilter& f = filters[i];
        long double e = 0.0L;
        for (int t = 0; t < static_cast<int>(f.weights.size()); t++)
            e += static_cast<long double>(spectrum[f.lo + t].power) * f.weights[t];
        energies[i] = static_cast<float>(std::log(static_cast<long double>(static_cast<double>(e + 1))));
    }
}
