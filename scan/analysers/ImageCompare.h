// The comparison of two image hashes and the criteria of a pair of images.
//
// A TImageHash holds seven 128-bit variants (Dct2d.h); two images match when
// the two 64-bit halves of a pair of variants each differ in at most L bits,
// L being half the threshold of the scan's sensitivity level. The negative
// option also accepts a half within L of the other's complement; the rotation
// option tries the turned and mirrored variants after a gate on the
// transposition-invariant variant. The criteria of a pair (same properties,
// same resolution, same proportions) narrow a hash match. Nothing here has
// state; every function may run on any thread.
#pragma once

#include "fingerprint/Dct2d.h"
#include "scan/model/ScanParams.h"

#include <array>
#include <cstdint>

namespace nsScan {
class TScanItem;
}

// One 128-bit variant as its two 64-bit halves: bytes 0 to 7 and 8 to 15.
struct THashVariant {
    std::uint64_t Lo = 0;
    std::uint64_t Hi = 0;
};

inline constexpr int kImageHashVariants = 7;
inline constexpr int kInvariantVariant = 0; // the same for a picture and its transposition
inline constexpr int kPlainVariant = 1;
inline constexpr int kFirstTurnedVariant = 2; // 2 to 6: turned and mirrored pictures
inline constexpr int kRotationGateLimit = 22; // bits per half of the invariant variants, at every level

// Threshold T by sensitivity level 0 (loosest) to 6; the limit per half is T >> 1.
// Level 6 never matches: identical images are compared bit for bit elsewhere.
inline constexpr std::array<std::int32_t, 7> ImageThreshold = {32, 26, 20, 14, 6, 0, -1};

// The threshold of a level; levels outside 0 .. 6 count as 6 (nothing matches).
std::int32_t ImageThresholdOf(TSensibilityLevel level);

THashVariant HashVariant(const std::uint8_t* hash, int variant);
// Set bits of the variant: 0 .. 128.
int HashVariantBits(THashVariant v);

// Both halves within limit bits; with complement, a half may instead be within
// limit bits of the complement of b's half. Each half is judged on its own.
bool HashHalvesWithin(THashVariant a, THashVariant b, std::int32_t limit, bool complement);

// Whether two hashes (112 bytes each) match at threshold T; symmetric in a and b.
bool CompareImageHashes(const std::uint8_t* a, const std::uint8_t* b, std::int32_t threshold, bool rotation,
                        bool negative);

// The proportion test: other's proportion scaled to the item's height, within
// 2 pixels of the item's width. A height of 0 fails.
bool SameProportion(std::uint16_t otherWidth, std::uint16_t otherHeight, std::uint16_t itemWidth,
                    std::uint16_t itemHeight);

// The criteria of a pair after the hash match: the scan's property criteria,
// then same resolution and same proportions when the scan asks for them.
bool ImagePairPasses(const nsScan::TScanItem& other, const nsScan::TScanItem& item,
                     const TScanCriteria& criteria);

// A row's 16-bit side as stored (the row keeps sides up to 65535).
inline std::uint16_t StoredSide(std::int16_t side) {
    return static_cast<std::uint16_t>(side);
}
