// Synthetic image hashes for the matching tests: random hashes and copies of
// them with bits flipped, turned (variants exchanged) or made negative.
#pragma once

#include "fingerprint/Dct2d.h"
#include "scan/analysers/ImageCompare.h"

#include <cstring>
#include <random>
#include <vector>

namespace imagetest {

inline THashVariant Variant(const TImageHash& h, int k) {
    return HashVariant(h.data(), k);
}

inline void SetVariant(TImageHash& h, int k, THashVariant v) {
    std::memcpy(h.data() + 16 * k, &v.Lo, 8);
    std::memcpy(h.data() + 16 * k + 8, &v.Hi, 8);
}

// Flips `bits` distinct bits of a 64-bit half.
inline std::uint64_t FlipBits(std::uint64_t half, int bits, std::mt19937_64& rng) {
    std::uint64_t mask = 0;
    while (std::popcount(mask) < bits)
        mask |= std::uint64_t{1} << (rng() % 64);
    return half ^ mask;
}

inline TImageHash RandomHash(std::mt19937_64& rng) {
    TImageHash h{};
    for (int k = 0; k < kImageHashVariants; k++)
        SetVariant(h, k, {rng(), rng()});
    return h;
}

// Every variant's halves with up to maxBits bits flipped each.
inline TImageHash Near(const TImageHash& h, int maxBits, std::mt19937_64& rng) {
    TImageHash out = h;
    for (int k = 0; k < kImageHashVariants; k++) {
        const THashVariant v = Variant(h, k);
        const int a = static_cast<int>(rng() % (maxBits + 1)), b = static_cast<int>(rng() % (maxBits + 1));
        SetVariant(out, k, {FlipBits(v.Lo, a, rng), FlipBits(v.Hi, b, rng)});
    }
    return out;
}

inline TImageHash Negative(const TImageHash& h) {
    TImageHash out = h;
    for (auto& b : out)
        b = static_cast<std::uint8_t>(~b);
    return out;
}

// As a turned picture: its plain variant is the original's variant k and the
// original's plain variant becomes its variant k; the invariant one stays.
inline TImageHash Turned(const TImageHash& h, int k) {
    TImageHash out = h;
    SetVariant(out, kPlainVariant, Variant(h, k));
    SetVariant(out, k, Variant(h, kPlainVariant));
    return out;
}

// Random hashes and, for about two in three, a copy of an earlier one: near
// it (up to nearBits per half), or a negative, turned or half-negative copy
// near it (up to copyBits).
inline std::vector<TImageHash> ClusteredHashes(int count, int nearBits, int copyBits, std::mt19937_64& rng) {
    std::vector<TImageHash> hashes;
    while (static_cast<int>(hashes.size()) < count) {
        if (hashes.empty() || rng() % 3 == 0) {
            hashes.push_back(RandomHash(rng));
            continue;
        }
        const TImageHash& base = hashes[rng() % hashes.size()];
        switch (rng() % 4) {
        case 0:
            hashes.push_back(Near(base, nearBits, rng));
            break;
        case 1:
            hashes.push_back(Near(Negative(base), copyBits, rng));
            break;
        case 2:
            hashes.push_back(Near(Turned(base, 2 + static_cast<int>(rng() % 5)), copyBits, rng));
            break;
        default: {
            TImageHash h = Near(base, copyBits, rng);
            const THashVariant v = Variant(h, kPlainVariant);
            SetVariant(h, kPlainVariant, {v.Lo, ~v.Hi});
            hashes.push_back(h);
        }
        }
    }
    return hashes;
}

} // namespace imagetest
