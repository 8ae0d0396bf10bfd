// The video pool's range matching: candidates through TVSH, tests, groups.
#include "scan/analysers/VideoRangeMatch.h"

#include "database/Dblitedesc.h"

#include <algorithm>
#include <cstring>

namespace nsScan {

namespace {

// Builds the matcher's view of an item from its frame maps and row copy, copying the 32 bytes of
// the row key; the frame maps must already be loaded, which MatchItem and Test do before each
// call.
TVideoSequence SequenceOf(const TScanItem& item) {
    TVideoSequence seq{item.FrameMaps(), item.Row.DurationMs, {}};
    std::memcpy(seq.Key.data(), item.Row.Key, seq.Key.size());
    return seq;
}

} // namespace

// A level outside 0 to 6 makes the matcher's constructor throw std::out_of_range, so no range
// matcher is made.
TVideoRangeMatch::TVideoRangeMatch(TGroupPool& pool, int level) : Matcher(level), Pool(pool) {}

// Items are gathered before ReadyLock is taken; items with RowId 0 are never entered, so
// CollectFileIds drops any FileId of theirs.
void TVideoRangeMatch::MapFileIds() {
    std::vector<TScanItem*> items;
    Pool.CollectItems(items);
    std::lock_guard<std::mutex> guard(ReadyLock);
    for (TScanItem* item : items) {
        if (!item || item->RowId == 0) continue;
        FileIdMap[item->Row.FileId] = item;
        if (item->Row.HashSet != 0) Ready.insert(item);
    }
}

void TVideoRangeMatch::SetReady(const TScanItem* item) {
    std::lock_guard<std::mutex> guard(ReadyLock);
    Ready.insert(item);
}

bool TVideoRangeMatch::IsReady(const TScanItem* item) {
    std::lock_guard<std::mutex> guard(ReadyLock);
    return Ready.count(item) != 0;
}

// A range with no list leaves update null; one whose tests joined or formed nothing leaves an
// empty update, which is also returned as null.
std::unique_ptr<TGroupsUpdate> TVideoRangeMatch::MatchRange(const TWorkRange& range) {
    std::unique_ptr<TGroupsUpdate> update;
    MatchRange(range, update);
    if (update && update->IsEmpty()) return nullptr;
    return update;
}

void TVideoRangeMatch::MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {
    if (!range.List) return;
    if (!update) {
        update = std::make_unique<TGroupsUpdate>();
        update->Init(static_cast<std::int8_t>(Pool.PoolType));
    }
    std::lock_guard<std::mutex> guard(Pool.Lock);
    // First and Last are both inclusive: First 4, Last 6 visits three items; null entries and
    // items that are not workable are skipped.
    for (std::int32_t i = range.First; i <= range.Last; ++i) {
        TScanItem* x = (*range.List)[static_cast<std::size_t>(i)].get();
        if (x && x->IsWorkable()) MatchItem(x, *update);
    }
}

void TVideoRangeMatch::MatchItem(TScanItem* x, TGroupsUpdate& update) {
    // X's frame maps are loaded first, because CollectCandidates walks X's hashes and every Test
    // reads them.
    x->LoadFrameMap(false);
    CollectCandidates(*x);
    TGroupItems* group = x->Group;
    if (!group) group = JoinGroupOfCandidate(x, update);
    if (group)
        PullCandidates(group, update, x);
    else
        FormGroup(x, update);
    // X is released only after all its tests, so its frame maps serve every candidate.
    Release(*x);
}

void TVideoRangeMatch::CollectCandidates(const TScanItem& x) {
    // The scratch lists still hold the previous item's candidates.
    CandidateIds.clear();
    Candidates.clear();
    {
        // The TVSH read lock covers only the index lookups; it is released before the sort and the
        // readiness checks.
        TDBReadGuard guard(x.Env().TVSH().Lock);
        bool usedAny = false;
        CollectFileIds(x, true, usedAny);
        // The second pass runs only when the first skipped every hash of X, that is when each one
        // is held by more than kCommonHashRows rows; it then uses them all.
        if (!usedAny) CollectFileIds(x, false, usedAny);
    }
    // One file shared through several hashes is listed once per row: ids 9, 3, 9 become 3, 9,
    // which gives the ascending FileId order.
    std::sort(CandidateIds.begin(), CandidateIds.end());
    CandidateIds.erase(std::unique(CandidateIds.begin(), CandidateIds.end()), CandidateIds.end());
    for (const std::uint32_t id : CandidateIds) {
        // Every id here passed the FileIdMap check in CollectFileIds, so at() finds it.
        TScanItem* c = FileIdMap.at(id);
        if (IsReady(c) && c->Row.Status != isExcludedThisScan) Candidates.push_back(c);
    }
}

// Each distinct hash is looked up once: the rows found are the same for each of its entries.
void TVideoRangeMatch::CollectFileIds(const TScanItem& x, bool skipCommon, bool& usedAny) {
    TDBLiteTable& tvsh = x.Env().TVSH();
    const auto& byHash = x.FrameMaps()->TimesByHash;
    // upper_bound moves past every entry with the same hash, so each hash is looked up once
    // whatever its number of frames.
    for (auto it = byHash.begin(); it != byHash.end(); it = byHash.upper_bound(it->first)) {
        std::uint64_t count = 0;
        // This first call only learns the number of rows with the hash: with kCommonHashRows 256,
        // a hash in 300 rows is skipped on the first pass.
        tvsh.FindRowNth(TVSHColumn::FrameHash, it->first, 0, &count);
        if (skipCommon && count > kCommonHashRows) continue;
        // Set for every hash not skipped, even one whose rows bring no candidate.
        usedAny = true;
        for (std::uint32_t n = 0; n < count; ++n) {
            const std::uint8_t* row = tvsh.FindRowNth(TVSHColumn::FrameHash, it->first, n, nullptr);
            if (!row) break;
            const auto fileId = static_cast<std::uint32_t>(tvsh.GetFieldValue(row, TVSHColumn::FileId));
            // X's own rows and files not in FileIdMap are dropped; duplicates stay until
            // CollectCandidates sorts them.
            if (fileId != x.Row.FileId && FileIdMap.count(fileId) != 0) CandidateIds.push_back(fileId);
        }
    }
}

bool TVideoRangeMatch::Test(TScanItem& x, TScanItem& c) {
    // The cheap checks come first, so a candidate's frame maps are loaded only when they pass.
    if (!TScanItem::MatchesCriteria(x, c)) return false;
    if (Pool.Scan->Criteria.VideoSameDimension &&
        (x.Row.Height != c.Row.Height || x.Row.Width != c.Row.Width))
        return false;
    c.LoadFrameMap(false);
    return CompareVideoSequences(Matcher, SequenceOf(x), SequenceOf(c));
}

void TVideoRangeMatch::Release(TScanItem& item) const {
    // With SpeedVsRam set, frame maps stay loaded for later tests at the cost of memory.
    if (!Pool.Scan->Params.SpeedVsRam) item.FreeFrameMap();
}

// X in no group joins the group of the first grouped candidate that matches.
TGroupItems* TVideoRangeMatch::JoinGroupOfCandidate(TScanItem* x, TGroupsUpdate& update) {
    for (TScanItem* c : Candidates) {
        if (!c->Group) continue;
        const bool match = Test(*x, *c);
        if (match) {
            c->Group->AddToGroup(x, true);
            // The join is recorded only when this update does not already add the group as new.
            if (!update.HasNewGroup(c->Group)) update.AddJoinedItem(x);
        }
        // The candidate is released whether or not it matched, before returning.
        Release(*c);
        if (match) return x->Group;
    }
    return nullptr;
}

void TVideoRangeMatch::PullCandidates(TGroupItems* group, TGroupsUpdate& update, TScanItem* x) {
    for (TScanItem* c : Candidates) {
        // Grouped candidates are skipped: a group only takes ungrouped videos and groups are never
        // merged.
        if (c->Group) continue;
        if (Test(*x, *c)) {
            group->AddToGroup(c, true);
            if (!update.HasNewGroup(group)) update.AddJoinedItem(c);
        }
        Release(*c);
    }
}

// The first matching ungrouped candidate makes the new group with X and only that group is
// recorded; later matches join it; when none matches, X stays ungrouped.
void TVideoRangeMatch::FormGroup(TScanItem* x, TGroupsUpdate& update) {
    TGroupItems* made = nullptr;
    for (TScanItem* c : Candidates) {
        if (c->Group) continue;
        if (Test(*x, *c)) {
            if (!made) {
                made = Pool.NewGroup(x, c);
                update.AddNewGroup(made);
            } else {
                made->AddToGroup(c, true);
            }
        }
        Release(*c);
    }
}

} // namespace nsScan
