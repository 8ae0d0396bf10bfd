// TVideoRangeMatch: the grouping of the video pool's work ranges.
//
// After a video worker has analysed a range, MatchRange matches each workable
// video X of it against the pool's other videos: the candidates are the
// videos that share at least one exact frame hash with X, found through the
// FrameHash index of table "TVSH"; each is tested on the file criteria,
// optionally on equal dimensions, then on the frame sequences (TVideoMatcher).
// X joins the group of the first grouped candidate that matches, or forms a new
// group with the first ungrouped one; a grouped X only pulls ungrouped
// candidates in. Groups only grow and are never merged. The changes go into a
// TGroupsUpdate for the worker to hand on.
//
// The pool owns one, made for the scan's sensitivity level. MapFileIds runs
// at the pool's start, after the rows are loaded and before any worker;
// MatchRange holds the pool's Lock for the whole range, so ranges are matched
// one at a time, and every read of FileIdMap, the matcher and the frame maps
// happens under it.
//
// A video is a candidate only once it is ready: its row copy held the hashes
// at the start, or its own worker has since stored or re-read them and called
// SetReady when its range's turn to match came. So a candidate's duration and dimensions are never read while
// another worker fills them. Candidates are tried in ascending FileId order,
// which is the same on every run.
//
// Frame hashes that many videos share (black frames, title cards) say little:
// a hash held by more than kCommonHashRows frame rows is not used to find
// candidates, unless all of X's hashes are that common, so the candidate
// lists do not grow with the size of the collection.
#pragma once

#include "scan/analysers/VideoMatcher.h"
#include "scan/model/GroupPool.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace nsScan {

class TVideoRangeMatch {
public:
    static constexpr std::uint64_t kCommonHashRows = 256;

    // level: the scan's sensitivity level, 0 to 6.
    TVideoRangeMatch(TGroupPool& pool, int level);

    // Enters every item under its FileId (a later item replaces an earlier
    // one); items whose row copy holds hashes become ready.
    void MapFileIds();
    // The item's row copy now holds its hashes and stream details; any thread.
    void SetReady(const TScanItem* item);
    // The update of the range, or null when nothing changed.
    std::unique_ptr<TGroupsUpdate> MatchRange(const TWorkRange& range);
    // The same into update (made when missing; it may stay empty), which keeps what was matched when a
    // read of the sub-group comparison throws.
    void MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update);

    std::map<std::uint32_t, TScanItem*> FileIdMap;
    TVideoMatcher Matcher;

private:
    void MatchItem(TScanItem* x, TGroupsUpdate& update);
    // The ready candidates of x in ascending FileId order, into Candidates.
    void CollectCandidates(const TScanItem& x);
    void CollectFileIds(const TScanItem& x, bool skipCommon, bool& usedAny);
    bool IsReady(const TScanItem* item);
    // The test of x against c: file criteria, dimensions, frame sequences.
    bool Test(TScanItem& x, TScanItem& c);
    void Release(TScanItem& item) const;
    TGroupItems* JoinGroupOfCandidate(TScanItem* x, TGroupsUpdate& update);
    void PullCandidates(TGroupItems* group, TGroupsUpdate& update, TScanItem* x);
    void FormGroup(TScanItem* x, TGroupsUpdate& update);

    TGroupPool& Pool;
    std::mutex ReadyLock;
    std::unordered_set<const TScanItem*> Ready;
    std::vector<std::uint32_t> CandidateIds; // scratch of CollectCandidates
    std::vector<TScanItem*> Candidates;
};

} // namespace nsScan
