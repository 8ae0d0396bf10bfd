#include "scan/analysers/ImageCompare.h"

#include "scan/model/ScanItem.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kHalfBits = 64;
constexpr std::int64_t kProportionTolerance = 2; // pixels

bool HalfWithin(std::uint64_t a, std::uint64_t b, std::int32_t limit, bool complement) {
    const int d = std::popcount(a ^ b);
    return d <= limit || (complement && kHalfBits - d <= limit);
}

// Variant k of a against variant m of b.
bool VariantsWithin(const std::uint8_t* a, int k, const std::uint8_t* b, int m, std::int32_t limit,
                    bool complement) {
    return HashHalvesWithin(HashVariant(a, k), HashVariant(b, m), limit, complement);
}

} // namespace

std::int32_t ImageThresholdOf(TSensibilityLevel level) {
    if (level < 0 || level >= static_cast<int>(ImageThreshold.size())) return ImageThreshold.back();
    return ImageThreshold[static_cast<std::size_t>(level)];
}

THashVariant HashVariant(const std::uint8_t* hash, int variant) {
    THashVariant v;
    std::memcpy(&v.Lo, hash + 16 * variant, sizeof v.Lo);
    std::memcpy(&v.Hi, hash + 16 * variant + 8, sizeof v.Hi);
    return v;
}

int HashVariantBits(THashVariant v) {
    return std::popcount(v.Lo) + std::popcount(v.Hi);
}

bool HashHalvesWithin(THashVariant a, THashVariant b, std::int32_t limit, bool complement) {
    return HalfWithin(a.Lo, b.Lo, limit, complement) && HalfWithin(a.Hi, b.Hi, limit, complement);
}

bool CompareImageHashes(const std::uint8_t* a, const std::uint8_t* b, std::int32_t threshold, bool rotation,
                        bool negative) {
    const std::int32_t limit = threshold >> 1;
    if (!rotation) return VariantsWithin(a, kPlainVariant, b, kPlainVariant, limit, negative);
    if (!VariantsWithin(a, kInvariantVariant, b, kInvariantVariant, kRotationGateLimit, negative))
        return false;
    if (VariantsWithin(a, kPlainVariant, b, kPlainVariant, limit, negative)) return true;
    for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
        if (VariantsWithin(a, kPlainVariant, b, k, limit, negative)) return true;
    for (int k = kFirstTurnedVariant; k < kImageHashVariants; k++)
        if (VariantsWithin(b, kPlainVariant, a, k, limit, negative)) return true;
    return false;
}

bool SameProportion(std::uint16_t otherWidth, std::uint16_t otherHeight, std::uint16_t itemWidth,
                    std::uint16_t itemHeight) {
    if (otherHeight == 0) return false;
    const long double scaled =
        static_cast<long double>(otherWidth) / static_cast<long double>(otherHeight) * itemHeight;
    const auto x = static_cast<std::int64_t>(std::trunc(scaled));
    return std::llabs(static_cast<std::int64_t>(itemWidth) - x) <= kProportionTolerance;
}

bool ImagePairPasses(const nsScan::TScanItem& other, const nsScan::TScanItem& item,
                     const TScanCriteria& criteria) {
    if (!nsScan::TScanItem::MatchesCriteria(other, item)) return false;
    const std::uint16_t ow = StoredSide(other.Row.Width), oh = StoredSide(other.Row.Height);
    const std::uint16_t iw = StoredSide(item.Row.Width), ih = StoredSide(item.Row.Height);
    if (criteria.ImageSameDimension && (oh != ih || ow != iw)) return false;
    if (criteria.ImageSameProportion && !SameProportion(ow, oh, iw, ih)) return false;
    return true;
}
