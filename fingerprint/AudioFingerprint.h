// TAudioFingerprint: 32 little-endian words of 32 bits, 128 bytes, stored as
// they are. Word 4g + j holds the sign bits of frame j of group g.
#pragma once

#include <array>
#include <cstdint>

using TAudioFingerprint = std::array<std::uint32_t, 32>;
static_assert(sizeof(TAudioFingerprint) == 128);
