// Small helpers shared by the fingerprint tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A fixed pseudo-random sequence, the same on every platform and run.
class TLcg {
public:
    explicit TLcg(std::uint32_t seed) : state_(seed) {}
    std::uint32_t Next() {
        state_ = state_ * 1664525u + 1013904223u;
        return state_;
    }
    // A value in [lo, hi].
    int Range(int lo, int hi) {
        return lo + static_cast<int>((Next() >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
    }

private:
    std::uint32_t state_;
};

inline std::uint32_t FloatBits(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

inline std::string Hex(const void* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; i++) {
        const std::uint8_t b = static_cast<const std::uint8_t*>(bytes)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
