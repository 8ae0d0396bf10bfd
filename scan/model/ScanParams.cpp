/*
 * Derives a criteria record's computed fields from the chosen ones: CompleteScanCriteria sets the
 * flags, header mode and, through SortKeyOfCriteria, the sort key, so it runs after the chosen
 * fields are filled.
 */
#include "scan/model/ScanParams.h"

namespace {

constexpr std::int32_t kRowHeaderContents = 0;
constexpr std::int32_t kRowHeaderPlain = 1;
constexpr std::int32_t kRowHeaderSimilar = 2;
constexpr std::int32_t kRowHeaderProperties = 3;

} // namespace

// In identical mode the first match wins; for example FileName and FileExt without CRC or size
// give skNameWithExt.
TAnyFileSortKey SortKeyOfCriteria(const TScanCriteria& c) {
    // Similar mode sorts by size only at kSensibilityIdentical.
    if (!c.ModeIdentical) return c.Sensibility == kSensibilityIdentical ? skFileSize : skNone;
    if (c.AllFilesCRC || c.FileSize) return skFileSize;
    if (c.FileName && c.FileExt) return skNameWithExt;
    if (c.FileName) return skBaseName;
    if (c.FileExt) return skExtension;
    if (c.FileDate) return skFileDate;
    return skNone;
}

void CompleteScanCriteria(TScanCriteria& c) {
    const bool identical = c.ModeIdentical != 0;
    c.IdenticalFiles = c.ModeIdentical;
    c.AnyProperty = (c.FileName || c.FileExt || c.FileSize || c.FileDate) ? 1 : 0;
    c.NameOrExt = (c.FileName || c.FileExt) ? 1 : 0;
    // With nothing to compare in identical mode the zero-filled key stays.
    if (!identical || c.AllFilesCRC || c.AnyProperty) c.SortKey = SortKeyOfCriteria(c);
    if (identical && c.AllFilesCRC) {
        c.CellIconsOnly = 1;
        c.RowHeaderMode = kRowHeaderContents;
    } else if (identical) {
        c.CellIconsOnly = 0;
        // Without CRC, comparing the extension gives plain headers; otherwise property headers.
        c.RowHeaderMode = c.FileExt ? kRowHeaderPlain : kRowHeaderProperties;
    } else {
        c.CellIconsOnly = 0;
        c.RowHeaderMode = kRowHeaderSimilar;
    }
    // In similar mode only the strictest sensibility counts as exact content.
    c.ExactContent = identical ? c.AllFilesCRC : (c.Sensibility == kSensibilityIdentical ? 1 : 0);
    c.SimilarFiles = identical ? 0 : 1;
    c.ContentCompared = (!identical || c.AllFilesCRC) ? 1 : 0;
}
