// TScanParams and TScanCriteria: what one scan knows of the user's choices.
//
// The main window fills both when Start is pressed (the options of the
// parameters page and the criteria of the configuration page, with a few
// derived values) and they are copied by value into the identification dialog
// and then into the scan. Nothing writes the scan's copies afterwards, so the
// identification threads, the workers and the grid read them without a lock.
// Both are plain records, copied byte for byte.
#pragma once

#include <cstdint>
#include <type_traits>

class QObject;

// Order of the any-file pool's sorted list; copied into every scan item.
enum TAnyFileSortKey : std::int32_t {
    skNone = 0,
    skFileSize = 1,
    skFileDate = 2,
    skBaseName = 3,
    skNameWithExt = 4,
    skExtension = 5,
};

// 0 the loosest level, 6 strictly identical files.
using TSensibilityLevel = std::int32_t;
constexpr TSensibilityLevel kSensibilityIdentical = 6;

// Master-file rule: the index of the chosen entry of a media type's list,
// negated when its Reverse box is ticked (0 stays 0).
using TReferentCriterion = std::int8_t;

struct TScanParams {
    QObject* ResultPageControl = nullptr; // receives the scan's result tab; not owned
    std::int32_t ScanId = 0;              // 1 for the first Start, one more for each later one
    TReferentCriterion ReferentFileX = 0;
    TReferentCriterion ReferentFileImage = 0;
    TReferentCriterion ReferentFileVideo = 0;
    TReferentCriterion ReferentFileAudio = 0;
    std::uint8_t IdentifySubGroupsImage = 0;
    std::uint8_t IdentifySubGroupsVideo = 0;
    std::uint8_t IdentifySubGroupsAudio = 0;
    std::uint8_t IdentifySubGroupsAutoRegroup = 0; // a member joining a sub-group goes right after it
    std::uint8_t ItinerantFileSystem = 0;          // key files by identity instead of by path
    std::uint8_t ScanHiddenFolders = 0;
    std::uint8_t ScanHiddenFiles = 0;
    std::uint8_t ScanEmptyFiles = 0;
    std::uint8_t FollowJunctionPoints = 0;      // enter folders that are symbolic links
    std::uint8_t DoNotProcessExcludedItems = 0; // media pools keep stored statuses at start
    std::int32_t ImageSizeMin = 0;              // pixels, for width and for height
    std::uint8_t SpeedVsRam = 0;                // keep video frame maps after matching
    std::int32_t NbThreads = 0;                 // workers per analyser pool; 0 as many as processors
};

// The settings' defaults of a scan's parameters: those of a fresh settings file
// and of a full reset, and those of a scan run without the program.
constexpr TScanParams DefaultScanParams() {
    TScanParams p;
    p.IdentifySubGroupsImage = 1;
    p.IdentifySubGroupsVideo = 0;
    p.IdentifySubGroupsAudio = 1;
    p.IdentifySubGroupsAutoRegroup = 0;
    p.ItinerantFileSystem = 0;
    p.ScanHiddenFolders = 1;
    p.ScanHiddenFiles = 1;
    p.ScanEmptyFiles = 0;
    p.FollowJunctionPoints = 1;
    p.DoNotProcessExcludedItems = 1;
    p.ImageSizeMin = 8;
    p.SpeedVsRam = 1;
    p.NbThreads = 0;
    return p;
}

// Zero-filled before it is filled; the first nine fields are derived.
struct TScanCriteria {
    std::uint8_t IdenticalFiles = 0;  // always ModeIdentical
    std::uint8_t ExactContent = 0;    // groups hold bit-for-bit identical files
    std::uint8_t SimilarFiles = 0;    // not ModeIdentical
    std::uint8_t ContentCompared = 0; // members share their contents: the duplicate volume means something
    std::int32_t CellIconsOnly = 0;   // 1: file cells show the system icon
    std::int32_t RowHeaderMode = 0;   // 0 to 3
    std::uint8_t AnyProperty = 0;     // FileName, FileExt, FileSize or FileDate
    std::uint8_t NameOrExt = 0;       // FileName or FileExt: items keep their name parts
    TAnyFileSortKey SortKey = skNone;
    TSensibilityLevel Sensibility = 0;
    std::uint8_t ModeIdentical = 0;
    std::uint8_t AllFilesCRC = 0;
    std::uint8_t Images = 0;
    std::uint8_t ImageSameDimension = 0;
    std::uint8_t ImageSameProportion = 0;
    std::uint8_t ImageRotSym = 0;
    std::uint8_t Negative = 0;
    std::uint8_t Videos = 0;
    std::uint8_t VideoSameDimension = 0;
    std::uint8_t Audios = 0;
    std::uint8_t FileName = 0; // same base name
    std::uint8_t FileExt = 0;  // same extension
    std::uint8_t FileSize = 0; // same size in bytes
    std::uint8_t FileDate = 0; // same local last-write day
};

static_assert(std::is_trivially_copyable_v<TScanParams>);
static_assert(std::is_trivially_copyable_v<TScanCriteria>);

// Fills the derived fields (IdenticalFiles to SortKey) from the chosen ones.
void CompleteScanCriteria(TScanCriteria& criteria);
// The sort key that the chosen criteria call for (the any-file pool's runs).
TAnyFileSortKey SortKeyOfCriteria(const TScanCriteria& criteria);
