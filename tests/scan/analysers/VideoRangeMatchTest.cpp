/*
 * Exercises range matching across a scan through the TVideoScan harness. Videos are added with
 * fake frame data, Start is called, and each video is analysed so its hashes reach the shared
 * TVideoDB. Match(x) then returns an update that lists new groups and joined items, or null when
 * nothing matched. The cases pin down which candidates are taken: ungrouped ones, the first
 * matching group by file id, ready ones, ones stored by an earlier scan, no file-id twins and none
 * through a very common hash. Other cases cover how the scan criteria and memory setting act, and
 * check that a miss leaves groups untouched.
 */
#include "VideoAnalyserTestSupport.h"

#include "scan/model/ScanGroup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace {

using namespace videotest;

// Fixed seeds make both scene sets the same on every run. The 60000 ms videos built from them are
// the related and unrelated copies that the tests combine.
const std::vector<std::uint32_t> kScenes = RandomScenes(120, 7);
const std::vector<std::uint32_t> kOther = RandomScenes(120, 8);

TFakeVideo Same() {
    return SceneVideo(kScenes, 60000);
}
TFakeVideo Unrelated() {
    return SceneVideo(kOther, 60000);
}

// Every video analysed (its hashes stored) in the order given.
void AnalyseAll(TVideoScan& s, const std::vector<TScanItem*>& items) {
    for (TScanItem* item : items)
        s.Analyse(item);
}

std::vector<TScanItem*> Members(const TGroupItems* group) {
    std::vector<TScanItem*> out;
    for (int i = 0; group && i < group->Count(); ++i)
        out.push_back(group->Item(i));
    return out;
}

TEST(VideoRangeMatch, NewGroupCarriesLaterMatchesWithoutJoinedItems) {
    TVideoDB db;
    TVideoScan s(db);
    TScanItem* x = s.Add("x.mp4", Same());
    TScanItem* b = s.Add("b.mp4", Same());
    TScanItem* other = s.Add("o.mp4", Unrelated());
    TScanItem* c = s.Add("c.mp4", Same());
    s.Start();
    AnalyseAll(s, {x, b, other, c});
    // x is the first of three identical videos and none is grouped. So one new group is made with
    // all three in add order, and nothing is joined.
    const auto update = s.Match(x);
    ASSERT_NE(update, nullptr);
    ASSERT_EQ(update->NewGroups.size(), 1u);
    EXPECT_TRUE(update->JoinedItems.empty());
    EXPECT_EQ(Members(update->NewGroups[0]), (std::vector<TScanItem*>{x, b, c}));
    EXPECT_EQ(other->Group, nullptr);
}

// Candidates go in file-id order, whichever item was found (and made) first.
TEST(VideoRangeMatch, OfTwoMatchingGroupsTheFirstCandidatesIsJoined) {
    for (const bool bRowFirst : {true, false}) {
        SCOPED_TRACE(bRowFirst);
        TVideoDB db;
        TVideoScan s(db);
        TScanItem* a = s.Add("a.mp4", Same());
        TScanItem* a2 = s.Add("a2.mp4", Unrelated());
        TScanItem* b = s.Add("b.mp4", Same());
        TScanItem* b2 = s.Add("b2.mp4", Unrelated());
        TScanItem* x = s.Add("x.mp4", Same());
        // Rows are created in rowOrder before Start, so each pass flips which of a and b gets its
        // row made first, while add and analysis order stay fixed.
        const auto rowOrder =
            bRowFirst ? std::vector<TScanItem*>{b, b2, a, a2, x} : std::vector<TScanItem*>{a, a2, b, b2, x};
        for (TScanItem* item : rowOrder)
            ASSERT_TRUE(item->CreateRow(false));
        s.Start();
        AnalyseAll(s, {a, a2, b, b2, x});
        // Each group pairs a copy of x with an unrelated video, so x matches both groups through
        // one member.
        TGroupItems* groupA = s.pool.NewGroup(a, a2);
        TGroupItems* groupB = s.pool.NewGroup(b, b2);
        TGroupItems* first = bRowFirst ? groupB : groupA;

        const auto update = s.Match(x);
        ASSERT_NE(update, nullptr);
        EXPECT_EQ(x->Group, first);
        EXPECT_EQ(update->JoinedItems, std::vector<TScanItem*>{x});
        EXPECT_TRUE(update->NewGroups.empty());
        // A total of five means x went into exactly one of the two groups.
        EXPECT_EQ(groupA->Count() + groupB->Count(), 5);
    }
}

TEST(VideoRangeMatch, GroupedVideoPullsOnlyUngroupedCandidates) {
    TVideoDB db;
    TVideoScan s(db);
    TScanItem* x = s.Add("x.mp4", Same());
    TScanItem* mate = s.Add("m.mp4", Unrelated());
    TScanItem* free = s.Add("f.mp4", Same());
    TScanItem* held = s.Add("h.mp4", Same());
    TScanItem* held2 = s.Add("h2.mp4", Unrelated());
    s.Start();
    AnalyseAll(s, {x, mate, free, held, held2});
    // x already has a group, so Match may only pull ungrouped copies into it. held sits in another
    // group and must stay there.
    TGroupItems* own = s.pool.NewGroup(x, mate);
    TGroupItems* other = s.pool.NewGroup(held, held2);

    const auto update = s.Match(x);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(free->Group, own);
    EXPECT_EQ(held->Group, other);
    EXPECT_EQ(update->JoinedItems, std::vector<TScanItem*>{free});
    EXPECT_EQ(own->Count(), 3);
}

// Each case builds its scan and answers the video to match: no match, no group.
TEST(VideoRangeMatch, NoMatchGivesNullAndNoGroup) {
    const struct {
        const char* name;
        std::function<TScanItem*(TVideoScan&)> arrange;
    } cases[] = {
        {"a range without workable video",
         [](TVideoScan& s) {
             TScanItem* x = s.Add("x.mp4", Same());
             TScanItem* c = s.Add("c.mp4", Same());
             s.Start();
             AnalyseAll(s, {x, c});
             // Marking x as a died worker after analysis leaves its range without a workable
             // video.
             x->SetStatus(isWorkerDied);
             return x;
         }},
        {"the only copy is a file outside the scan",
         [](TVideoScan& s) {
             TScanItem* x = s.Add("x.mp4", Same());
             s.Start();
             s.Analyse(x);
             // The same frames stored for a file id that no item of this pool has.
             for (const auto& [t, h] : Same().Frames)
                 s.db.InsertFrameRow(x->Row.FileId + 100, static_cast<std::uint32_t>(t), h);
             return x;
         }},
        {"the candidates are all grouped and none matches",
         [](TVideoScan& s) {
             TScanItem* x = s.Add("x.mp4", Same());
             // Shares its first 10 s with x, then goes its own way.
             TFakeVideo partly = Unrelated();
             for (auto& [t, h] : partly.Frames)
                 if (t < 10000) h = kScenes[static_cast<std::size_t>(t / 1000)];
             TScanItem* c = s.Add("c.mp4", partly);
             TScanItem* c2 = s.Add("c2.mp4", Unrelated());
             s.Start();
             AnalyseAll(s, {x, c, c2});
             s.pool.NewGroup(c, c2);
             return x;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TVideoDB db;
        TVideoScan s(db);
        TScanItem* x = c.arrange(s);
        // The count is taken after arranging because the last case makes a group of its own.
        const int groupsArranged = s.pool.Groups->Count();
        EXPECT_EQ(s.Match(x), nullptr);
        EXPECT_EQ(x->Group, nullptr);
        EXPECT_EQ(s.pool.Groups->Count(), groupsArranged); // no group made, none joined
    }
}

TEST(VideoRangeMatch, ItemsSharingOneFileIdAreNeverCandidatesOfEachOther) {
    TVideoDB db;
    TVideoScan s(db);
    TScanItem* x = s.Add("x.mp4", Same());
    TScanItem* twin = s.Add("x.mp4", Same());
    s.Start();
    // Adding the same path twice gives both items one file id.
    ASSERT_EQ(x->Row.FileId, twin->Row.FileId);
    AnalyseAll(s, {x, twin});
    // The reader ran only once for both analyses.
    EXPECT_EQ(s.reader.Calls, 1);
    EXPECT_EQ(s.Match(x), nullptr);
    EXPECT_EQ(s.Match(twin), nullptr);
}

// A candidate whose hashes an earlier scan stored is tested before its own turn, workable or not.
TEST(VideoRangeMatch, StoredCandidateIsTestedBeforeItsTurnEvenWhenExcluded) {
    TVideoDB db;
    {
        TVideoScan earlier(db);
        TScanItem* c = earlier.Add("c.mp4", Same());
        earlier.Start();
        // The earlier scan writes c's hashes into db and ends with its scope. The second scan
        // never analyses c.
        earlier.Analyse(c);
    }
    TVideoScan s(db);
    TScanItem* x = s.Add("x.mp4", Same());
    TScanItem* c = s.Add("c.mp4", Same());
    s.Start();
    // c is marked died and never analysed in this scan, yet its stored rows still make it a member
    // of x's group.
    c->SetStatus(isWorkerDied);
    s.Analyse(x);
    const auto update = s.Match(x);
    ASSERT_NE(update, nullptr);
    EXPECT_EQ(Members(x->Group), (std::vector<TScanItem*>{x, c}));
}

// Frame rows written but the candidate's own step not done yet: it is not taken.
TEST(VideoRangeMatch, CandidateIsTakenOnlyOnceReady) {
    TVideoDB db;
    TVideoScan s(db);
    TScanItem* x = s.Add("x.mp4", Same());
    TScanItem* c = s.Add("c.mp4", Same());
    s.Start();
    s.Analyse(x);
    // Rows exist for c, but Match passes over it until the match step is told it is ready.
    RetreiveVideoData(*c, s.reader); // rows stored, not yet published
    EXPECT_EQ(s.Match(x), nullptr);
    s.match.SetReady(c);
    s.Analyse(x);
    ASSERT_NE(s.Match(x), nullptr);
    EXPECT_EQ(c->Group, x->Group);
}

TEST(VideoRangeMatch, SameDimensionOptionRejectsOtherSizes) {
    for (const std::uint8_t sameDimension : {0, 1}) {
        SCOPED_TRACE(sameDimension);
        TVideoDB db;
        TScanCriteria criteria;
        criteria.VideoSameDimension = sameDimension;
        TVideoScan s(db, {}, criteria);
        TScanItem* x = s.Add("x.mp4", Same());
        TFakeVideo half = Same();
        // Halving the width is the only difference from x.
        half.Width /= 2;
        TScanItem* c = s.Add("c.mp4", half);
        s.Start();
        AnalyseAll(s, {x, c});
        EXPECT_EQ(s.Match(x) != nullptr, sameDimension == 0);
    }
}

TEST(VideoRangeMatch, FrameMapsAreKeptOrFreedByTheMemorySetting) {
    for (const std::uint8_t speedVsRam : {0, 1}) {
        SCOPED_TRACE(speedVsRam);
        TVideoDB db;
        TScanParams params;
        params.SpeedVsRam = speedVsRam;
        TVideoScan s(db, params);
        TScanItem* x = s.Add("x.mp4", Same());
        TScanItem* c = s.Add("c.mp4", Same());
        TScanItem* other = s.Add("o.mp4", Unrelated());
        // Shares one frame with x: a candidate that does not match.
        s.reader.Videos["o.mp4"].Frames[5].second = Same().Frames[5].second;
        s.Start();
        AnalyseAll(s, {x, c, other});
        ASSERT_NE(s.Match(x), nullptr);
        for (const TScanItem* item : {x, c, other})
            EXPECT_EQ(item->FrameMaps() != nullptr, speedVsRam != 0);
    }
}

// A hash on the frames of most videos (a black frame) does not make every video a candidate.
TEST(VideoRangeMatch, CommonFrameHashDoesNotMakeEveryVideoACandidate) {
    TVideoDB db;
    TScanParams params;
    params.SpeedVsRam = 1; // a tested candidate keeps its maps
    TVideoScan s(db, params);
    constexpr std::uint32_t kBlack = 0;
    // Ten more videos than kCommonHashRows all carry the black hash in frame 0, while their other
    // scenes come from seeds of their own.
    const int videos = static_cast<int>(TVideoRangeMatch::kCommonHashRows) + 10;
    std::vector<TScanItem*> items;
    for (int i = 0; i < videos; ++i) {
        TFakeVideo v = SceneVideo(RandomScenes(120, 100 + static_cast<std::uint32_t>(i)), 60000);
        v.Frames[0].second = kBlack;
        items.push_back(s.Add("v" + QByteArray::number(i) + ".mp4", v));
    }
    s.Start();
    AnalyseAll(s, items);
    for (TScanItem* item : items)
        item->FreeFrameMap();
    EXPECT_EQ(s.Match(items[0]), nullptr);
    const auto loaded =
        std::count_if(items.begin(), items.end(), [](TScanItem* i) { return i->FrameMaps(); });
    // Only x's maps came back, so the black hash brought in no candidate.
    EXPECT_EQ(loaded, 1); // x alone
}

// When every hash of x is that common, they are used all the same.
TEST(VideoRangeMatch, VideoWithOnlyCommonHashesStillFindsItsCopies) {
    TVideoDB db;
    TVideoScan s(db);
    // Every copy has the same frames, so each of x's hashes appears in more videos than
    // kCommonHashRows.
    const int copies = static_cast<int>(TVideoRangeMatch::kCommonHashRows) + 10;
    std::vector<TScanItem*> items;
    for (int i = 0; i < copies; ++i)
        items.push_back(s.Add("copy" + QByteArray::number(i) + ".mp4", Same()));
    s.Start();
    AnalyseAll(s, items);
    const auto update = s.Match(items[0]);
    ASSERT_NE(update, nullptr);
    // All copies end up in x's group, so the common hashes were still used for the lookup.
    EXPECT_EQ(items[0]->Group->Count(), copies);
}

} // namespace
