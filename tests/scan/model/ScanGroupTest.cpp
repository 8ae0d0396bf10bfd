// Groups: members, sub-groups, master files and the duplicate volume, and the
// accounting of work ranges into the scan's counters.
#include "ScanModelTestSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

using namespace modeltest;

namespace {

// A pool with groups of items whose contents are tagged (equal tags: equal files).
struct TGroupFixture : TScanFixture {
    // Defaults to the image pool with default parameters and criteria; tests that need
    // auto-regroup, exact content or another pool pass their own.
    explicit TGroupFixture(TMediaType type = mtImage, TScanParams params = {}, TScanCriteria criteria = {})
        : TScanFixture(type, params, criteria) {}

    // Names run "f1", "f2" and so on because the counter is raised before use, so each item one
    // fixture makes has its own name. The tag goes into Crc2, and items with equal tags are the
    // ones these tests treat as equal contents.
    TScanItem* Tagged(std::uint64_t size, std::uint64_t tag) {
        TScanItem* item = Item(QByteArray("f") + QByteArray::number(++made), size);
        item->Row.Crc2 = tag;
        return item;
    }
    // Counts every item Tagged has made. The random-operations test compares it with the member
    // count, which holds only while each made item is added to the one group.
    int made = 0;
};

// The volume the tests expect is the sizes of all members except the master at index 0. For
// example, members of 100, 30 and 7 give 30 + 7 = 37, and a group with one member or none gives 0.
std::int64_t RecomputedVolume(const TGroupItems& group) {
    std::int64_t sum = 0;
    for (int i = 1; i < group.Count(); ++i)
        sum += static_cast<std::int64_t>(group.Item(i)->File.FindSize);
    return sum;
}

// Copies the member list into a vector so a whole order can be compared with a literal in one
// assertion.
std::vector<TScanItem*> Members(const TGroupItems& group) {
    return group.Items;
}

} // namespace

// The new group's volume counts only b, the second item (30), never the master a; adding c of 7
// raises it to 37.
TEST(ScanGroup, VolumeOfNewAndGrowingGroups) {
    TGroupFixture fx;
    TScanItem* a = fx.Tagged(100, 1);
    TScanItem* b = fx.Tagged(30, 2);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    EXPECT_EQ(group->DuplVolume, 30);
    EXPECT_EQ(a->Group, group);
    ASSERT_NE(b->DisplayInfo, nullptr);
    // Joining gives b display data but, with sub-groups off, no sub-group number.
    EXPECT_EQ(b->DisplayInfo->SubGroup, TItemDisplayInfo::kNoSubGroup);
    TScanItem* c = fx.Tagged(7, 2);
    group->AddToGroup(c, true);
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{a, b, c}));
    EXPECT_EQ(group->DuplVolume, 37);
    EXPECT_EQ(fx.pool->Comparisons, 0); // sub-groups are off
    EXPECT_EQ(fx.pool->Groups->Count(), 1);
}

// Members A B C; D equals B only. With auto-regroup D lands right after B.
TEST(ScanGroup, SubGroupsNumberEqualMembers) {
    // The same sequence runs with and without auto-regroup; only the member order after d joins is
    // expected to differ.
    for (const bool autoRegroup : {false, true}) {
        TScanParams params;
        params.IdentifySubGroupsAutoRegroup = autoRegroup;
        TGroupFixture fx(mtImage, params);
        // Sub-group identification is on. b, d and e share tag 2, while a and c have tags of their
        // own.
        fx.pool->IdentifySubGroups = 1;
        TScanItem* a = fx.Tagged(10, 1);
        TScanItem* b = fx.Tagged(20, 2);
        TScanItem* c = fx.Tagged(30, 3);
        TScanItem* d = fx.Tagged(40, 2);
        TScanItem* e = fx.Tagged(50, 2);
        TGroupItems* group = fx.pool->NewGroup(a, b);
        group->AddToGroup(c, true);
        // c (tag 3) equals neither a nor b, so no number is handed out.
        EXPECT_EQ(group->SubGroupCounter, 0);
        // d equals b, so both take number 0 and the counter moves to 1.
        group->AddToGroup(d, true);
        EXPECT_EQ(b->DisplayInfo->SubGroup, 0);
        EXPECT_EQ(d->DisplayInfo->SubGroup, 0);
        EXPECT_EQ(group->SubGroupCounter, 1);
        EXPECT_EQ(Members(*group), autoRegroup ? (std::vector<TScanItem*>{a, b, d, c})
                                               : (std::vector<TScanItem*>{a, b, c, d}));
        group->AddToGroup(e, true); // B already has a number
        EXPECT_EQ(e->DisplayInfo->SubGroup, 0);
        EXPECT_EQ(group->SubGroupCounter, 1);
        // The volume is every member but the master a: 20 + 30 + 40 + 50 = 140.
        EXPECT_EQ(group->DuplVolume, 20 + 30 + 40 + 50);
        // a is master and unequal to all others, so it never gets a number.
        EXPECT_EQ(a->DisplayInfo->SubGroup, TItemDisplayInfo::kNoSubGroup);
    }
}

// Images of other dimensions are never compared by content.
TEST(ScanGroup, SubGroupNeedsEqualDimensionsFirst) {
    TGroupFixture fx;
    fx.pool->IdentifySubGroups = 1;
    TScanItem* a = fx.Tagged(10, 1);
    TScanItem* b = fx.Tagged(20, 1);
    // Only b's width differs from the default, so a and b share a tag but not their dimensions.
    b->Row.Width = 640;
    TGroupItems* group = fx.pool->NewGroup(a, b);
    // No comparison is counted for a pair whose dimensions differ, so equal tags alone give no
    // number.
    EXPECT_EQ(fx.pool->Comparisons, 0);
    EXPECT_EQ(b->DisplayInfo->SubGroup, TItemDisplayInfo::kNoSubGroup);
    TScanItem* c = fx.Tagged(30, 1);
    group->AddToGroup(c, true);
    // c has a's dimensions but not b's. It is compared with a only, once, and that pair takes
    // number 0.
    EXPECT_EQ(fx.pool->Comparisons, 1);
    EXPECT_EQ(c->DisplayInfo->SubGroup, 0);
    EXPECT_EQ(a->DisplayInfo->SubGroup, 0);
}

// The content comparison may read files: no thread may find the group's lock held meanwhile.
TEST(ScanGroup, ContentsAreComparedOutsideTheGroupLock) {
    TGroupFixture fx;
    fx.pool->IdentifySubGroups = 1;
    TScanItem* a = fx.Tagged(10, 1);
    TScanItem* b = fx.Tagged(20, 2);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    std::vector<std::thread> readers;
    std::mutex m;
    std::condition_variable cv;
    // Both counters are read and written under m; asked is raised only on the joining thread,
    // before its reader starts.
    int served = 0, asked = 0;
    // The hook runs on the joining thread for each comparison. It starts a thread that calls
    // CountMarked on the member's group, then waits up to five seconds for it. If AddToGroup held
    // a lock that CountMarked also takes, the reader would block until the join ended and the wait
    // would time out.
    fx.pool->OnCompare = [&](TScanItem*, TScanItem* member, int) {
        ++asked;
        readers.emplace_back([&, member] {
            member->Group->CountMarked(true);
            std::lock_guard<std::mutex> guard(m);
            ++served;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> guard(m);
        EXPECT_TRUE(cv.wait_for(guard, std::chrono::seconds(5), [&] { return served == asked; }))
            << "the group's lock was held during the comparison";
    };
    // The new item meets one comparison per member, a and b, hence asked == 2 below.
    group->AddToGroup(fx.Tagged(30, 2), true);
    // The readers capture locals by reference, so they are joined before those locals go out of
    // scope.
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(asked, 2);
}

// The sub-group comparison may throw (a worker let go in its read): the group being made or joined is
// left as it was, and no item points to a group that does not list it.
TEST(ScanGroup, AComparisonThatThrowsLeavesNoItemPointingAtAGroupThatLacksIt) {
    struct TThrown {};
    for (const bool joining : {false, true}) {
        SCOPED_TRACE(joining ? "a group being joined" : "a group being made");
        TGroupFixture fx;
        fx.pool->IdentifySubGroups = 1;
        // items[0] and items[1] share a tag, while items[2] differs; items[2] can therefore form a
        // group with items[0] while the hook is still unset, without any throw.
        const std::vector<TScanItem*> items = {fx.Tagged(10, 1), fx.Tagged(10, 1), fx.Tagged(10, 2)};
        if (joining) fx.pool->NewGroup(items[2], items[0]);
        // From here each comparison throws, so both the new group and the join stop at their first
        // comparison.
        fx.pool->OnCompare = [](TScanItem*, TScanItem*, int) { throw TThrown{}; };
        if (joining)
            EXPECT_THROW(items[2]->Group->AddToGroup(items[1], true), TThrown);
        else
            EXPECT_THROW(fx.pool->NewGroup(items[0], items[1]), TThrown);
        // The hook is cleared so nothing below can throw.
        fx.pool->OnCompare = nullptr;
        // A failed NewGroup leaves no group, and a failed join leaves the one group made before
        // it.
        ASSERT_EQ(fx.pool->Groups->Count(), joining ? 1 : 0);
        for (const TScanItem* item : items) {
            const TGroupItems* listed = nullptr;
            // An item may point only at a group that lists it; items outside every group must have
            // a null group.
            if (joining && fx.pool->Groups->At(0)->IndexOf(item) >= 0) listed = fx.pool->Groups->At(0);
            EXPECT_EQ(item->Group, listed) << item->File.Name.toStdString();
        }
        if (joining) {
            // The joined group keeps just its first two members.
            EXPECT_EQ(fx.pool->Groups->At(0)->Count(), 2);
        }
    }
}

TEST(ScanGroup, SortGroup) {
    TGroupFixture fx;
    fx.pool->IdentifySubGroups = 1;
    TScanItem* a = fx.Tagged(10, 1);
    TScanItem* b = fx.Tagged(20, 2);
    TScanItem* c = fx.Tagged(30, 3);
    // a, b and c carry three different tags, so none of them gets a number yet.
    TGroupItems* group = fx.pool->NewGroup(a, b);
    group->AddToGroup(c, true);
    group->SortGroup(); // nobody has a number: nothing moves
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{a, b, c}));

    // Two sub-groups: 0 = {b, d}, 1 = {c, e}; the master a has none.
    TScanItem* d = fx.Tagged(40, 2);
    TScanItem* e = fx.Tagged(50, 3);
    // d equals b and e equals c, and without auto-regroup both are appended: b and d get number 0,
    // c and e get number 1.
    group->AddToGroup(d, true);
    group->AddToGroup(e, true);
    ASSERT_EQ(Members(*group), (std::vector<TScanItem*>{a, b, c, d, e}));
    // Put d before b: the sort must keep that order between equal numbers.
    ASSERT_FALSE(group->MoveItem(3, 1, true));
    // With criterion 0 the sort puts sub-group 0 first, keeping d before b, then sub-group 1, then
    // a, which has no number and so goes last. d thus becomes master.
    fx.pool->ReferentCriterion = 0;
    group->SortGroup();
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{d, b, c, e, a}));
    EXPECT_EQ(group->DuplVolume, RecomputedVolume(*group));

    // With a criterion the old master and its sub-group lead.
    ASSERT_FALSE(group->MoveItem(3, 0, true)); // e becomes master
    ASSERT_EQ(Members(*group), (std::vector<TScanItem*>{e, d, b, c, a}));
    // Here e's sub-group 1, shared with c, leads; sub-group 0 follows in its present order, then
    // a.
    fx.pool->ReferentCriterion = 2;
    group->SortGroup();
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{e, c, d, b, a}));
    EXPECT_EQ(group->DuplVolume, RecomputedVolume(*group));
}

TEST(ScanGroup, MoveItemAndSetReferent) {
    TGroupFixture fx;
    TScanItem* a = fx.Tagged(100, 1);
    TScanItem* b = fx.Tagged(20, 1);
    TScanItem* c = fx.Tagged(3, 1);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    group->AddToGroup(c, true);
    struct {
        int from, to;
    } const refused[] = {{0, 0}, {-1, 2}, {2, -1}, {1, 1}, {3, 0}, {0, 3}};
    // The refused moves are a move onto itself, a negative index, and index 3, one past the last.
    // Each returns true and changes nothing.
    for (const auto& r : refused) {
        EXPECT_TRUE(group->MoveItem(r.from, r.to, true)) << r.from << "->" << r.to;
        EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{a, b, c}));
    }
    // Moving c to the front gives c, a, b and a volume of 100 + 20 = 120, which equals the old 23
    // plus the old master's 100 less c's 3.
    EXPECT_FALSE(group->MoveItem(2, 0, true));
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{c, a, b}));
    EXPECT_EQ(group->DuplVolume, 23 + 100 - 3);
    // Moving the master to the end restores a, b, c and a volume of 20 + 3 = 23.
    EXPECT_FALSE(group->MoveItem(0, 2, true));
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{a, b, c}));
    EXPECT_EQ(group->DuplVolume, 23);
    // SetReferent returns the master it replaced. a and b swap places, so the volume becomes 100 +
    // 3 = 103.
    EXPECT_EQ(group->SetReferent(b, true), a);
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{b, a, c}));
    EXPECT_EQ(group->DuplVolume, 103);
    // Setting the current master again returns it and changes neither order nor volume.
    EXPECT_EQ(group->SetReferent(b, true), b);
    EXPECT_EQ(group->DuplVolume, 103);
}

TEST(ScanGroup, MasterFileCriteria) {
    // The file fields that the criteria below read.
    struct TFile {
        TFileTime time;
        std::uint64_t size;
        std::uint8_t channels;
        std::int32_t rate;
        std::int16_t width, height;
        std::uint32_t durationMs;
        std::int32_t bitRate;
    };
    struct TCase {
        TMediaType pool;
        TReferentCriterion criterion;
        TFile challenger, master;
        bool wins;
    };
    // The reference file. Each variant below copies it and changes only the fields its lambda
    // sets.
    const TFile base{1000, 500, 2, 44100, 100, 100, 60000, 128000};
    // Copies base and applies one change to the copy.
    auto with = [&](auto change) {
        TFile f = base;
        change(f);
        return f;
    };
    const TFile earlier = with([](TFile& f) { f.time = 900; });
    const TFile smaller = with([](TFile& f) { f.size = 400; });
    // Channels rise while the rate falls to 8000, so a win for this file shows channels are
    // weighed before the rate.
    const TFile moreChannels = with([](TFile& f) {
        f.channels = 6;
        f.rate = 8000;
    });
    // The bit rate drops to 1, so a win here must come from the higher rate.
    const TFile higherRate = with([](TFile& f) {
        f.rate = 48000;
        f.bitRate = 1;
    });
    const TFile higherBitRate = with([](TFile& f) { f.bitRate = 320000; });
    // The width doubles while the bit rate drops to 1, so a win must come from the pixel count.
    const TFile morePixels = with([](TFile& f) {
        f.width = 200;
        f.bitRate = 1;
    });
    const TFile widePixels = with([](TFile& f) { f.width = -25536; }); // 40000 wide, unsigned
    const TFile longer = with([](TFile& f) { f.durationMs = 90000; });
    // Criterion 0 never replaces the master; 1 and -1 prefer the earlier and the later time; 2 and
    // -2 prefer the smaller and the larger size. Criterion 3 weighs channels, rate and bit rate
    // for audio, pixels and bit rate for images, and pixels for video, with no win in the any-file
    // pool. 4 and -4 compare rate or pixels by pool, and 5 prefers the longer duration. In every
    // tie row the master stays.
    const TCase cases[] = {
        {mtAnyFile, 0, earlier, base, false},    {mtAnyFile, 1, earlier, base, true},
        {mtAnyFile, 1, base, base, false}, // a tie keeps the master
        {mtAnyFile, -1, base, earlier, true},    {mtAnyFile, 2, smaller, base, true},
        {mtAnyFile, -2, base, smaller, true},    {mtAnyFile, -2, base, base, false},
        {mtAudio, 3, moreChannels, base, true},  {mtAudio, 3, higherRate, base, true},
        {mtAudio, 3, higherBitRate, base, true}, {mtAudio, 3, base, base, false},
        {mtImage, 3, morePixels, base, true},    {mtImage, 3, higherBitRate, base, true},
        {mtVideo, 3, widePixels, base, true},    {mtAnyFile, 3, morePixels, base, false},
        {mtImage, -3, base, morePixels, false},  {mtVideo, 4, higherRate, base, true},
        {mtAudio, 4, higherRate, base, true},    {mtImage, 4, morePixels, base, true},
        {mtAnyFile, 4, higherRate, base, false}, {mtVideo, -4, base, higherRate, true},
        {mtImage, -4, base, morePixels, true},   {mtAnyFile, -4, base, higherRate, false},
        {mtVideo, 5, longer, base, true},        {mtVideo, 5, base, base, false},
        {mtAudio, -5, base, longer, true},       {mtVideo, 6, longer, base, false},
    };
    for (const TCase& c : cases) {
        // Each case gets a fresh fixture of its own pool type, since which fields count depends on
        // the pool.
        TGroupFixture fx(c.pool);
        auto make = [&](const TFile& f) {
            // Both files share one name; only the fields set below tell them apart.
            TFoundFile found = fx.Found("x", f.size);
            found.LastWriteTime = f.time;
            TScanItem* item = fx.pool->AddItem(0, found);
            item->Row.Channels = f.channels;
            item->Row.Rate = f.rate;
            item->Row.Width = f.width;
            item->Row.Height = f.height;
            item->Row.DurationMs = f.durationMs;
            item->Row.BitRate = f.bitRate;
            return item;
        };
        TScanItem* challenger = make(c.challenger);
        TScanItem* master = make(c.master);
        // Arguments run criterion, challenger, then the current master.
        EXPECT_EQ(BeatsMaster(c.criterion, *challenger, *master), c.wins)
            << "pool " << int(c.pool) << " criterion " << int(c.criterion);
    }
}

TEST(ScanGroup, UpdateReferentSkipsDeletedMembers) {
    TGroupFixture fx;
    fx.pool->ReferentCriterion = 2; // the smaller size
    TScanItem* a = fx.Tagged(100, 1);
    TScanItem* b = fx.Tagged(50, 1);
    TScanItem* c = fx.Tagged(10, 1);
    // c and d tie at 10, the smallest size.
    TScanItem* d = fx.Tagged(10, 1);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    group->AddToGroup(c, true);
    group->AddToGroup(d, true);
    // Marking c and the master a deleted leaves b and d as the live candidates.
    c->DisplayInfo->DisplayState = kDisplayDeleted;
    a->DisplayInfo->DisplayState = kDisplayDeleted;
    EXPECT_EQ(group->UpdateReferent(), a); // b is promoted first, then d wins on size
    EXPECT_EQ(group->Item(0), d);
    // The volume must still match the sum of the non-master members after the master changes.
    EXPECT_EQ(group->DuplVolume, RecomputedVolume(*group));

    // With every member deleted, no candidate is left, so nothing is returned and no member moves.
    for (TScanItem* m : group->Items)
        m->DisplayInfo->DisplayState = kDisplayDeleted;
    const std::vector<TScanItem*> before = Members(*group);
    EXPECT_EQ(group->UpdateReferent(), nullptr);
    EXPECT_EQ(Members(*group), before);

    fx.pool->ReferentCriterion = 0;
    // With criterion 0, ChooseReferent proposes no new master.
    EXPECT_EQ(group->ChooseReferent(c, true), nullptr);
}

// Equal candidates: the earliest in the list wins.
TEST(ScanGroup, UpdateReferentTieGoesToTheEarliest) {
    TGroupFixture fx;
    fx.pool->ReferentCriterion = 2;
    TScanItem* a = fx.Tagged(100, 1);
    // b and c tie at 10, both smaller than a's 100.
    TScanItem* b = fx.Tagged(10, 1);
    TScanItem* c = fx.Tagged(10, 1);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    group->AddToGroup(c, true);
    // The earlier of the tied pair, b, becomes master and a takes b's old place, yet this call
    // returns null.
    EXPECT_EQ(group->UpdateReferent(), nullptr);
    EXPECT_EQ(Members(*group), (std::vector<TScanItem*>{b, a, c}));
}

TEST(ScanGroup, CountMarked) {
    TGroupFixture fx;
    TScanItem* a = fx.Tagged(1, 1);
    TScanItem* b = fx.Tagged(1, 1);
    TScanItem* c = fx.Tagged(1, 1);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    group->AddToGroup(c, true);
    // All three are selected; b is then marked deleted and c moved, so the counts below differ
    // only by display state.
    a->DisplayInfo->Selected = b->DisplayInfo->Selected = c->DisplayInfo->Selected = 1;
    b->DisplayInfo->DisplayState = kDisplayDeleted;
    c->DisplayInfo->DisplayState = kDisplayMoved;
    // With true, all three selected members count whatever their display state.
    EXPECT_EQ(group->CountMarked(true), 3);
    // With false only a, the one neither deleted nor moved, counts; with true the result is 3.
    EXPECT_EQ(group->CountMarkedAlive(false), 1);
    EXPECT_EQ(group->CountMarkedAlive(true), 3);
}

TEST(ScanGroup, GroupsUpdateRecord) {
    TGroupFixture fx;
    TGroupsUpdate update;
    // Init takes the pool's media type, and a freshly set-up record is empty.
    update.Init(mtImage);
    EXPECT_TRUE(update.IsEmpty());
    TGroupItems* group = fx.pool->NewGroup(fx.Tagged(1, 1), fx.Tagged(1, 1));
    EXPECT_FALSE(update.HasNewGroup(group));
    // Recording a group makes HasNewGroup true for it and the record non-empty until Clear.
    update.AddNewGroup(group);
    EXPECT_TRUE(update.HasNewGroup(group));
    EXPECT_FALSE(update.IsEmpty());
    update.Clear();
    EXPECT_TRUE(update.IsEmpty());
}

TEST(ScanGroup, MergeUpdateCountsEachMemberOnce) {
    TGroupFixture fx;
    fx.pool->ReferentCriterion = -2; // the larger size is master
    TScanItem* a = fx.Tagged(2, 1);
    TScanItem* b = fx.Tagged(10, 1);
    // With sizes 2, 10 and 3, b, the largest, should end as master.
    TScanItem* c = fx.Tagged(3, 1);
    TGroupsUpdate creator;
    creator.Init(mtImage);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    group->AddToGroup(c, true);
    // The creator records the whole group as new before another worker adds d.
    creator.AddNewGroup(group);

    // Another worker adds d to the group and merges before the creator.
    TScanItem* d = fx.Tagged(4, 1);
    TGroupsUpdate other;
    other.Init(mtImage);
    group->AddToGroup(d, true);
    // The other worker records d only as a joined item, and its record is merged first.
    other.AddJoinedItem(d);
    fx.pool->MergeUpdate(other);
    // When the creator's record is merged, d is already in the group and already counted, so it
    // must not be counted twice.
    fx.pool->MergeUpdate(creator);

    std::int32_t count = 0;
    std::int64_t volume = 0;
    fx.scan->GetDuplicates(count, volume);
    EXPECT_EQ(group->Item(0), b);
    // The duplicates are every member but master b: a, c and d, giving 3 files and 2 + 3 + 4 = 9
    // bytes, equal to the group's own volume.
    EXPECT_EQ(count, 3);
    EXPECT_EQ(volume, 2 + 3 + 4);
    EXPECT_EQ(volume, group->DuplVolume);
}

// A joined item that takes the master's place adds the old master's size.
TEST(ScanGroup, MergeUpdateOfJoinedMaster) {
    for (const bool exact : {false, true}) {
        TScanCriteria criteria;
        // The run with exact content expects no challenge from the joined item; the other run
        // expects one.
        criteria.ExactContent = exact;
        TGroupFixture fx(mtImage, {}, criteria);
        fx.pool->ReferentCriterion = 2; // the smaller size is master
        TScanItem* a = fx.Tagged(5, 1);
        TScanItem* b = fx.Tagged(3, 1);
        TGroupItems* group = fx.pool->NewGroup(a, b);
        TGroupsUpdate first;
        first.AddNewGroup(group);
        // After this merge b, at 3, is master over a, at 5.
        fx.pool->MergeUpdate(first);
        TScanItem* c = fx.Tagged(1, 1);
        // c, at 1, is the smallest of all.
        group->AddToGroup(c, true);
        TGroupsUpdate second;
        second.AddJoinedItem(c);
        fx.pool->MergeUpdate(second);
        std::int32_t count = 0;
        std::int64_t volume = 0;
        fx.scan->GetDuplicates(count, volume);
        // Either way the count rises by one for c, whichever member ends as master.
        EXPECT_EQ(count, 2);
        EXPECT_EQ(group->Item(0), exact ? b : c); // identical files: no challenge
        // Without exact content c replaces b, so the volume is a plus b, 5 + 3 = 8. With it b
        // stays, so the volume is a plus c, 5 + 1 = 6.
        EXPECT_EQ(volume, exact ? 5 + 1 : 5 + 3);
    }
}

// After any sequence of group operations the volume is the sum of members 1 to the last.
TEST(ScanGroup, DuplicateVolumeSurvivesRandomOperations) {
    // A fixed seed makes the 50 rounds the same on every run, so a failing round and step can be
    // replayed.
    std::mt19937 random(20261212);
    for (int round = 0; round < 50; ++round) {
        TScanParams params;
        params.IdentifySubGroupsAutoRegroup = random() % 2;
        TGroupFixture fx(mtImage, params);
        fx.pool->IdentifySubGroups = random() % 2;
        // The criterion is drawn from -2 to 2.
        fx.pool->ReferentCriterion = static_cast<TReferentCriterion>(int(random() % 5) - 2);
        // Sizes run from 1 to 1000 with only three tags, so equal tags, and sub-groups when
        // enabled, come up often.
        auto tagged = [&] { return fx.Tagged(1 + random() % 1000, random() % 3); };
        TGroupItems* group = fx.pool->NewGroup(tagged(), tagged());
        for (int step = 0; step < 60; ++step) {
            const int n = group->Count();
            switch (random() % 5) {
            case 0:
                group->AddToGroup(tagged(), true);
                break;
            case 1:
                // Both indices range from -1 to n - 1, so refused moves are drawn as well.
                group->MoveItem(int(random() % (n + 1)) - 1, int(random() % (n + 1)) - 1, true);
                break;
            case 2:
                group->SetReferent(group->Item(int(random() % n)), true);
                break;
            case 3:
                group->SortGroup();
                break;
            case 4:
                // One time in four the member is marked deleted, otherwise its state is cleared;
                // the master is then chosen again.
                group->Item(int(random() % n))->DisplayInfo->DisplayState =
                    random() % 4 == 0 ? kDisplayDeleted : 0;
                group->UpdateReferent();
                break;
            }
            // After each step the volume must equal the recomputed sum, and every member must
            // point back to this group.
            ASSERT_EQ(group->DuplVolume, RecomputedVolume(*group)) << "round " << round << " step " << step;
            for (const TScanItem* m : group->Items)
                ASSERT_EQ(m->Group, group);
        }
        EXPECT_EQ(group->Count(), fx.made); // nothing removes a member
    }
}
