// TAudioMatcher: the grouping of similar audio files of one audio pool.
//
// The audio pool makes one matcher for the scan's sensitivity level and keeps
// it for its life. After a worker has analysed a work range, the pool calls
// MatchRange with that range while it holds its Lock; the matcher places each
// analysed item of the range in the first group (in the order of creation)
// that holds a similar member, else in a new group with the similar items that
// are in no group yet, else files it among the ungrouped items, where a later
// item can find it. What changed comes back as a TGroupsUpdate.
//
// Two items are similar when their trimmed durations lie within the level's
// tolerance of each other, they agree on the scan's file-property criteria,
// and their fingerprints pass AudioFingerprintsMatch. The duration window
// takes a group member at exactly the tolerance, but not an ungrouped item
// that is exactly the tolerance longer; so grouping can depend on the order
// of the files.
//
// Candidates come from an index of the fingerprints' words rather than from
// every item in the duration window: a block that counts holds a pair of
// words within MaxBitDiff bits, so one of their 16-bit halves is within
// MaxBitDiff / 2 bits, and a match needs one of the first 9 - MinBlocks
// blocks to count. The index finds every such pair, so the groups are exactly
// those of a pairwise search; only levels outside the table's range search
// every item in the window.
//
// The matcher points to the pool's items and groups and owns neither.
#pragma once

#include "fingerprint/AudioFingerprint.h"
#include "scan/model/GroupPool.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace nsScan {

// The comparison parameters of one sensitivity level.
struct TAudioLevel {
    std::int32_t MaxBitDiff;     // most differing bits of two close words (0: equal words)
    std::int32_t MinBlocks;      // blocks of eight that must hold a close pair
    std::uint32_t DurationTolMs; // most difference of two trimmed durations
};

// One row per sensitivity level, 0 (loosest) to 6. Row 6 is never used for
// matching: at that level files are compared bit for bit instead.
inline constexpr int kAudioLevelCount = 7;
extern const std::array<TAudioLevel, kAudioLevelCount> AudioLevels;

// The block test: blocks of four words, in order, stopping as soon as the
// outcome is certain. BlocksRead says where it stopped.
struct TAudioBlockTest {
    bool Match;
    int BlocksRead;
};
TAudioBlockTest AudioBlockTest(const TAudioFingerprint& item, const TAudioFingerprint& other,
                               const TAudioLevel& level);
inline bool AudioFingerprintsMatch(const TAudioFingerprint& item, const TAudioFingerprint& other,
                                   const TAudioLevel& level) {
    return AudioBlockTest(item, other, level).Match;
}

// The trimmed durations that lie near one: Low and High in 64 bits.
struct TDurationWindow {
    std::uint64_t Low;
    std::uint64_t High;
};
TDurationWindow AudioDurationWindow(std::uint32_t durationMs, std::uint64_t toleranceMs);

// The fingerprint kept in an item's row copy.
TAudioFingerprint StoredFingerprint(const TScanItem& item);

class TAudioMatcher {
public:
    explicit TAudioMatcher(const TAudioLevel& level);
    ~TAudioMatcher();
    TAudioMatcher(const TAudioMatcher&) = delete;
    TAudioMatcher& operator=(const TAudioMatcher&) = delete;

    // Under the pool's Lock. Null when the range changed nothing.
    std::unique_ptr<TGroupsUpdate> MatchRange(TGroupPool& pool, const TWorkRange& range);
    // The same into update (made when first needed), which keeps what was matched when a read of the
    // sub-group comparison throws.
    void MatchRange(TGroupPool& pool, const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update);

    const TAudioLevel Level;
    const std::uint64_t DurationTolMs;
    // The analysed items that matched nothing yet, by trimmed duration, equal
    // durations in filing order. Each record keeps whether it is grouped and
    // its filing number, which is all a search needs of that order.
    std::vector<TScanItem*> UngroupedByDuration() const;

private:
    struct TRecord;
    struct TPosting;
    class TSlotIndex;
    struct TProbe {
        std::uint32_t Key;
        std::uint32_t Word;
    };
    struct TFound;

    std::uint32_t AddRecord(TScanItem* item, const TAudioFingerprint& print);
    void CollectCandidates(const TRecord& item, const TDurationWindow& window,
                           std::vector<std::uint32_t>& out);
    void IndexRecord(std::uint32_t id);
    static std::uint32_t KeyOf(int block, int half, std::uint32_t value);

    std::vector<TRecord> Records;
    std::vector<std::uint32_t> Stamps;       // per record: the last candidate search that met it
    std::vector<TGroupItems*> GroupsInOrder; // the groups this matcher made, in order
    // The index by duration slot of SlotWidthMs.
    std::map<std::uint64_t, std::unique_ptr<TSlotIndex>> Slots;
    std::uint64_t SlotWidthMs = 1;
    std::vector<std::uint16_t> HalfMasks; // the 16-bit changes to probe
    std::vector<TProbe> Probes;           // of one candidate search
    std::vector<TProbe> Present;          // the probes a slot may answer
    std::vector<TFound> Found;
    int IndexedBlocks = 0; // 0: every item of the window is a candidate
    std::uint32_t Stamp = 0;
    std::uint32_t NextFiling = 0;
};

} // namespace nsScan
