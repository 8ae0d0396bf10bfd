// Pools and their device shares: the media cut, the hand-out across shares
// with budgets, the any-file runs, the end of a pool and the CRC coverage.
#include "ScanModelTestSupport.h"
#include "TestSupport.h"

#include "FakeMachine.h"
#include "scan/model/Device.h"
#include "sysinfo/SysInfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

using namespace modeltest;

namespace {

using TRanges = std::vector<std::pair<int, int>>;

// A scan whose pool has shares with the given budgets and no device list.
struct TPoolFixture {
    // Share i is named by its index as text and gets budgets[i]. Scan is set before any item is
    // added, so every state the pool reports reaches the recording scan.
    explicit TPoolFixture(TMediaType type, std::vector<int> budgets, TScanCriteria criteria = {})
        : scan(std::make_unique<TRecordingScan>(criteria)), pool(std::make_unique<TTestPool>(type)) {
        pool->Scan = scan.get();
        for (std::size_t i = 0; i < budgets.size(); ++i)
            pool->AddDevice(QString::number(i), budgets[i]);
    }
    // Stores each state the pool reports through RunNextScanFile instead of starting a file scan,
    // so tests can compare the exact sequence.
    struct TRecordingScan : TScanContext {
        explicit TRecordingScan(const TScanCriteria& c) : TScanContext({}, c, LogOnlyEnv()) {}
        void RunNextScanFile(std::int32_t state) override { states.push_back(state); }
        std::vector<std::int32_t> states;
    };
    // Builds a found file in "/d" whose size serves as both FindSize and Size. It copies the
    // scan's sort key so that any-file pools order the item by the criteria's key, and returns the
    // pool's item so tests can group it or query it.
    TScanItem* Add(int share, std::uint64_t size, const QByteArray& name = "f") {
        TFoundFile f;
        f.Folder = "/d";
        f.Name = name;
        f.FindSize = f.Size = size;
        f.SortKey = scan->Criteria.SortKey;
        f.KeepNameParts = 1;
        return pool->AddItem(share, f);
    }
    void Fill(int share, const std::vector<std::uint64_t>& sizes) {
        for (std::uint64_t s : sizes)
            Add(share, s);
    }
    // Every range one worker gets until it has none left.
    TRanges Drain() {
        TRanges got;
        TWorkRange range;
        // The range held from the previous call is passed back on each ask, which also returns it
        // to its share. The loop ends on the first ask that yields no list, so every range drawn
        // is returned.
        for (pool->GetNextRange(range); range.List; pool->GetNextRange(range))
            got.emplace_back(range.First, range.Last);
        return got;
    }
    std::unique_ptr<TRecordingScan> scan;
    std::unique_ptr<TTestPool> pool;
};

// ExactContent selects the content-comparing run rules that AnyFileRuns contrasts with the
// size-only ones.
TScanCriteria SortedBy(TAnyFileSortKey key, bool contents) {
    TScanCriteria c;
    c.SortKey = key;
    c.ExactContent = contents;
    return c;
}

} // namespace

// Image ranges close at 20 items (25 gives 0-19 and 20-24) and audio ranges at 15. A byte limit
// also applies: 60,000,000 plus 50,000,000 is split, and 150,000,000 sits alone whichever side it
// is on. For audio, 40,000,000 plus 39,999,999 still share a range, but the third byte would reach
// 80,000,000, so it starts a new range. Video hands out one item per range.
TEST(GroupPool, MediaCutByCountAndBytes) {
    struct TCase {
        TMediaType type;
        std::vector<std::uint64_t> sizes;
        TRanges expected;
    };
    const std::vector<std::uint64_t> images25(25, 1000000);
    const std::vector<std::uint64_t> audio16(16, 1000);
    const TCase cases[] = {
        {mtImage, images25, {{0, 19}, {20, 24}}},       {mtImage, {60000000, 50000000}, {{0, 0}, {1, 1}}},
        {mtImage, {150000000, 1, 2}, {{0, 0}, {1, 2}}}, {mtImage, {1, 150000000}, {{0, 0}, {1, 1}}},
        {mtAudio, audio16, {{0, 14}, {15, 15}}},        {mtAudio, {40000000, 39999999, 1}, {{0, 1}, {2, 2}}},
        {mtVideo, {5, 5, 5}, {{0, 0}, {1, 1}, {2, 2}}},
    };
    for (const TCase& c : cases) {
        TPoolFixture fx(c.type, {1});
        fx.Fill(0, c.sizes);
        EXPECT_EQ(fx.Drain(), c.expected) << "pool " << int(c.type) << ", " << c.sizes.size() << " items";
        // After the drain the share is finished with no worker left and every item counted as
        // treated, which shows the last ask returned the final range.
        const TGroopPoolDevice& share = *fx.pool->Devices[0];
        EXPECT_EQ(share.State, TGroopPoolDevice::kFinished);
        EXPECT_EQ(share.Treated, static_cast<std::int32_t>(c.sizes.size())); // every range came back
        EXPECT_EQ(share.Workers, 0);
    }
}

// Three shares with different budgets but no items: none gives a range, and each is marked
// finished the moment it is asked.
TEST(GroupPool, EmptySharesAreFinishedAtTheFirstAsk) {
    TPoolFixture fx(mtImage, {1, 4, 2});
    EXPECT_EQ(fx.pool->GetItemCount(), 0);
    EXPECT_TRUE(fx.Drain().empty());
    for (const auto& share : fx.pool->Devices)
        EXPECT_EQ(share->State, TGroopPoolDevice::kFinished);
}

TEST(GroupPool, BudgetsSendWorkersToOtherShares) {
    // Share 0 allows one worker and share 1 starts empty.
    TPoolFixture fx(mtVideo, {1, 1});
    fx.Fill(0, {1, 1, 1});
    TWorkRange first, second, third;
    fx.pool->GetNextRange(first);
    EXPECT_EQ(first.Device, fx.pool->Devices[0].get());
    fx.pool->GetNextRange(second); // share 0 is at its budget, share 1 is empty
    EXPECT_EQ(second.List, nullptr);
    fx.Fill(1, {1}); // (items only arrive before workers start; here to set the scene)
    fx.pool->Devices[1]->State = TGroopPoolDevice::kOpen;
    fx.pool->GetNextRange(third);
    EXPECT_EQ(third.Device, fx.pool->Devices[1].get());
    // The first range is never returned, so share 0 still counts its worker.
    EXPECT_EQ(fx.pool->Devices[0]->Workers, 1);
    EXPECT_EQ(fx.pool->Devices[1]->Workers, 1);
}

// Equal loads: the first share wins; a full share is only tried last, where it refuses.
TEST(GroupPool, LeastLoadedShareAndTies) {
    // Load is Workers divided by Budget in percent, as the trailing comments show. Share 2, with
    // budget 1, is full after one worker.
    TPoolFixture fx(mtVideo, {2, 2, 1});
    fx.Fill(0, {1, 1, 1});
    fx.Fill(1, {1, 1, 1});
    fx.Fill(2, {1, 1, 1});
    TWorkRange a, b, c, d, e, f;
    fx.pool->GetNextRange(a);
    fx.pool->GetNextRange(b);
    fx.pool->GetNextRange(c);
    fx.pool->GetNextRange(d);
    fx.pool->GetNextRange(e);
    EXPECT_EQ(a.Device, fx.pool->Devices[0].get()); // 0 / 0 / 0: the first
    EXPECT_EQ(b.Device, fx.pool->Devices[1].get()); // 50 / 0 / 0
    EXPECT_EQ(c.Device, fx.pool->Devices[2].get()); // 50 / 50 / 0
    EXPECT_EQ(d.Device, fx.pool->Devices[0].get()); // 50 / 50 / 100
    EXPECT_EQ(e.Device, fx.pool->Devices[1].get()); // 100 / 50 / 100
    // Shares 0 and 1 hold two workers each with budget 2, and share 2 holds one with budget 1.
    fx.pool->GetNextRange(f);                       // every share is full
    EXPECT_EQ(f.List, nullptr);
}

// A worker whose share is finished leaves it and moves on.
TEST(GroupPool, WorkerMovesWhenItsShareFinishes) {
    TPoolFixture fx(mtVideo, {4, 4});
    fx.Fill(0, {1});
    fx.Fill(1, {1, 1});
    TWorkRange range;
    fx.pool->GetNextRange(range);
    ASSERT_EQ(range.Device, fx.pool->Devices[0].get());
    // Passing the held range back finishes share 0's only item: its Treated becomes 1, its worker
    // count drops to 0, and the worker is placed on share 1.
    fx.pool->GetNextRange(range);
    EXPECT_EQ(range.Device, fx.pool->Devices[1].get());
    EXPECT_EQ(fx.pool->Devices[0]->Workers, 0);
    EXPECT_EQ(fx.pool->Devices[0]->Treated, 1);
}

// A worker that dies holding a range no longer counts on its share.
TEST(GroupPool, ReleasedRangeLetsAReplacementIn) {
    // With budget 1, the replacement gets in only because releasing the range removed the dead
    // worker from the count. The released item 0 is not handed out again, so the replacement
    // starts at 1.
    TPoolFixture fx(mtVideo, {1});
    fx.Fill(0, {1, 1, 1});
    TWorkRange dead, replacement;
    fx.pool->GetNextRange(dead);
    fx.pool->ReleaseRange(dead);
    EXPECT_EQ(dead.List, nullptr);
    fx.pool->GetNextRange(replacement);
    ASSERT_NE(replacement.List, nullptr);
    EXPECT_EQ(replacement.First, 1);
}

// Share budgets come from the device list per pool: the HDD device gives the any-file pool 1 and
// the image pool the processor count, and the CD gives 1. Share names are the device index, "-",
// and the device's paths text.
TEST(GroupPool, BudgetsComeFromTheDeviceListAndAreAtLeastOne) {
    TFakeDisks fake;
    BuildFakeMachine(fake);
    TTestLog log;
    TDeviceList list(fake.Sources());
    list.AddLocalPath("/home");
    list.AddLocalPath("/mnt/my data");
    list.AddLocalPath("/media/cdrom");
    TTestPool any(mtAnyFile, &list), image(mtImage, &list);
    ASSERT_EQ(any.Devices.size(), 2u);
    EXPECT_EQ(any.Devices[0]->Name, "0-/home; /mnt/my data");
    EXPECT_EQ(any.Devices[0]->Budget, 1);
    EXPECT_EQ(image.Devices[0]->Budget, GetNumberOfProcessors());
    EXPECT_EQ(image.Devices[1]->Budget, 1);
    TTestPool none(mtImage);
    // A budget of zero or below is raised to 1.
    none.AddDevice("x", 0);
    none.AddDevice("y", -3);
    EXPECT_EQ(none.Devices[0]->Budget, 1);
    EXPECT_EQ(none.Devices[1]->Budget, 1);
}

TEST(GroupPool, EndOfPoolFreesUngroupedItems) {
    TTestLog log;
    // There are 300 items alternating between two shares. Pairing items 0..179 makes 90 groups,
    // which leaves 120 items in no group, the "120/300" in the log. The item count and total stay
    // 300 after the end.
    TPoolFixture fx(mtImage, {8, 8});
    std::vector<TScanItem*> items;
    for (int i = 0; i < 300; ++i)
        items.push_back(fx.Add(i % 2, 1));
    for (int i = 0; i < 180; i += 2)
        fx.pool->NewGroup(items[i], items[i + 1]);
    while (!fx.Drain().empty()) {
    }
    fx.pool->OnEndedScan();
    EXPECT_EQ(fx.pool->State, psEnded);
    EXPECT_EQ(fx.pool->GetItemCount(), 300);
    std::int32_t treated = 0, total = 0;
    fx.pool->GetTotals(treated, total);
    EXPECT_EQ(total, 300);
    // The scan hears psEnded exactly once, and no "never analysed" warning appears because every
    // range came back.
    EXPECT_EQ(fx.scan->states, std::vector<std::int32_t>{psEnded});
    const QStringList entries = log.Finish();
    EXPECT_EQ(entries.filter("GP(1) Deleted useless items").filter("120/300").size(), 1);
    EXPECT_EQ(entries.filter("never analysed").size(), 0);
}

TEST(GroupPool, EndWithItemsNeverHandedOutWarns) {
    // One range is taken and two of the three items are never handed out. Ending the scan warns
    // about them unless the pool is aborting.
    for (const bool aborted : {false, true}) {
        TTestLog log;
        TPoolFixture fx(mtVideo, {1});
        fx.Fill(0, {1, 1, 1});
        TWorkRange range;
        fx.pool->GetNextRange(range);
        if (aborted) fx.pool->State = psAborting;
        fx.pool->OnEndedScan();
        const QStringList entries = log.Finish();
        EXPECT_EQ(entries.filter("GP(2) Items never analysed").size(), aborted ? 0 : 1);
    }
}

TEST(GroupPool, PauseReportsToTheScan) {
    TPoolFixture fx(mtAudio, {1});
    // Pausing sets the pool state and reports psAllPaused to the scan once.
    fx.pool->SetAllPaused();
    EXPECT_EQ(fx.pool->State, psAllPaused);
    EXPECT_EQ(fx.scan->states, std::vector<std::int32_t>{psAllPaused});
}

TEST(GroupPool, MergeUpdateOfANewGroup) {
    TPoolFixture fx(mtImage, {1});
    fx.pool->ReferentCriterion = -2; // the larger size is master
    // With the larger size as master, b (9) is the master of a (3) and c (2). That gives two
    // duplicates with a volume of 3 + 2 = 5.
    TScanItem* a = fx.Add(0, 3);
    TScanItem* b = fx.Add(0, 9);
    TScanItem* c = fx.Add(0, 2);
    TGroupItems* group = fx.pool->NewGroup(a, b);
    group->AddToGroup(c, true);
    TGroupsUpdate update;
    update.Init(mtImage);
    update.AddNewGroup(group);
    fx.pool->MergeUpdate(update);
    std::int32_t count = 0;
    std::int64_t volume = 0;
    fx.scan->GetDuplicates(count, volume);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(volume, 5);
}

// The default image rule gives 20 percent to a 12,000,000-byte JPG but 100 to a 9,000,000-byte
// one, and 100 to extensions it does not list. The video rule switches at exactly 50,000,000 bytes
// and also applies to a name with no extension. With a leading "-", the listed extensions are the
// ones kept at 100.
TEST(GroupPool, CrcPercent) {
    struct TCase {
        const TCrcCoverage* rule;
        const char* name;
        std::uint64_t size;
        int expected;
    };
    const TCrcCoverageRules defaults;
    const TCrcCoverage minusAvi{10, 0, "-.avi|"};
    const TCrcCoverage negativeThreshold{10, -1, "+.jpg|"};
    const TCase cases[] = {
        {&defaults.Image, "IMG_1.JPG", 12000000, 20},
        {&defaults.Image, "IMG_1.JPG", 9000000, 100},
        {&defaults.Image, "a.png", 12000000, 100},
        {&defaults.Image, "a.tif", 12000000, 20},
        {&defaults.Image, "photo", 12000000, 100}, // no extension: not listed
        {&defaults.Video, "a.mkv", 50000000, 10},
        {&defaults.Video, "a.mkv", 49999999, 100},
        {&defaults.Video, "clip", 60000000, 10},
        {&defaults.Audio, "a.flac", 10000000, 10},
        {&defaults.Audio, "a.ogg", 10000000, 100},
        {&defaults.FileX, "a.jpg", 5000000000ull, 100},
        {&minusAvi, "x.avi", 100, 100},
        {&minusAvi, "x.mkv", 100, 10},
        {&negativeThreshold, "x.jpg", 5000000000ull, 100}, // every size is below it
    };
    // GetCrcPercent takes a pool item, so each case adds a real item with that name and size to a
    // one-share pool.
    TPoolFixture fx(mtImage, {1});
    for (const TCase& c : cases)
        EXPECT_EQ(TGroupPool::GetCrcPercent(*fx.Add(0, c.size, c.name), *c.rule), c.expected)
            << c.name << " " << c.size << " " << c.rule->ListExt.toStdString();
}

// All items move into one share, here share 2, with budget 1, the smallest (tied with share 1),
// sorted by size from largest down: 9 5 4 3 1.
TEST(GroupPool, MergeDevicesTakesTheSmallestBudget) {
    TPoolFixture fx(mtAnyFile, {4, 1, 1}, SortedBy(skFileSize, false));
    fx.Fill(0, {5, 3});
    fx.Fill(1, {4});
    fx.Fill(2, {1, 9});
    fx.pool->MergeDevices();
    EXPECT_TRUE(fx.pool->Devices[0]->Items.empty());
    EXPECT_TRUE(fx.pool->Devices[1]->Items.empty());
    std::vector<std::uint64_t> sizes;
    for (const auto& item : fx.pool->Devices[2]->Items)
        sizes.push_back(item->File.RealSize);
    EXPECT_EQ(sizes, (std::vector<std::uint64_t>{9, 5, 4, 3, 1}));
    // A moved item keeps the share it was found on: the 5 came from share 0.
    EXPECT_EQ(fx.pool->Devices[2]->Items[1]->PoolDevice, fx.pool->Devices[0].get()); // found there
}

// Each case merges one share and then draws any-file ranges until none is left. Sorted by size,
// {10,7,3,10,7,7} gives runs 0-1 (10s) and 2-4 (7s), with 3 in no run but still consumed. A lone
// 42 gives a range with no run. With contents on, the 200,000,001 run and the 200,000,000 run come
// as separate ranges, while 300 equal small files form one run.
TEST(GroupPool, AnyFileRuns) {
    struct TCase {
        bool contents;
        std::vector<std::uint64_t> sizes; // real sizes, in any order
        std::vector<TRanges> ranges;      // the runs of each range
        std::vector<int> consumed;
    };
    const std::uint64_t big = 5000000000ull;
    // sameLow keeps only the low 32 bits of big, so it differs from big in full size. Its case
    // shows it stays out of big's run.
    const std::uint64_t sameLow = big & 0xFFFFFFFFull;
    const std::uint64_t huge = 200000000;
    const TCase cases[] = {
        {false, {10, 7, 3, 10, 7, 7}, {{{0, 1}, {2, 4}}}, {6}},
        {false, {42}, {{}}, {1}},
        {true, {huge, huge + 1, huge + 1, huge, huge + 1}, {{{0, 2}}, {{3, 4}}}, {3, 2}},
        {true, std::vector<std::uint64_t>(300, 500), {{{0, 299}}}, {300}},
        {true, {big, sameLow, big}, {{{0, 1}}, {}}, {2, 1}}, // the limit above 100 MiB is 2
        {true, {2000, 2000, 1, 3000, 3000}, {{{0, 1}, {2, 3}}}, {5}},
    };
    for (const TCase& c : cases) {
        TPoolFixture fx(mtAnyFile, {1}, SortedBy(skFileSize, c.contents));
        fx.Fill(0, c.sizes);
        fx.pool->MergeDevices();
        TWorkRangeX range;
        std::vector<TRanges> ranges;
        std::vector<int> consumed;
        while (fx.pool->GetNextRangeX(range)) {
            TRanges runs(range.Runs.begin(), range.Runs.end());
            ranges.push_back(runs);
            consumed.push_back(range.Consumed);
        }
        EXPECT_EQ(ranges, c.ranges) << c.sizes.size() << " items, contents " << c.contents;
        EXPECT_EQ(consumed, c.consumed);
        // Once GetNextRangeX returns false, the held range has been given back and cleared, and
        // every item counts as treated.
        EXPECT_EQ(range.List, nullptr);
        EXPECT_EQ(fx.pool->Devices[0]->Treated, static_cast<std::int32_t>(c.sizes.size()));
    }
}

// An any-file range counts as treated at once its items in no run (they equal no file), each run once its
// worker has compared it to its end, a file counted as not read once, and the rest only when the range
// comes back: a range whose worker stopped in a run leaves that run's files untreated, so that a stopped
// scan counts them among the files it did not analyse.
TEST(GroupPool, AnAnyFileRangeCountsWhatItsWorkerFinished) {
    TPoolFixture fx(mtAnyFile, {1}, SortedBy(skFileSize, true));
    fx.Fill(0, {2000, 2000, 1, 3000, 3000, 7}); // sorted: 3000 3000 2000 2000 7 1
    fx.pool->MergeDevices();
    TGroopPoolDevice& share = *fx.pool->Devices[0];
    TWorkRangeX range;
    ASSERT_TRUE(fx.pool->GetNextRangeX(range));
    ASSERT_EQ(TRanges(range.Runs.begin(), range.Runs.end()), (TRanges{{0, 1}, {2, 3}}));
    // Items 4 and 5 (sizes 7 and 1) are in no run, so they count at hand-out.
    EXPECT_EQ(share.Treated, 2) << "the items in no run";
    // Counting run 0-1 as compared to its end adds its two files: 2 + 2 = 4.
    share.CountTreated(0, 1); // the first run compared to its end
    EXPECT_EQ(share.Treated, 4);
    share.CountTreated(*share.Items[2]); // a file of the second run let go in its read
    share.CountTreated(*share.Items[2]);
    // The repeated call on item 2 adds nothing: 4 + 1 = 5.
    EXPECT_EQ(share.Treated, 5) << "a file counted twice";
    // Asking again returns the range: the untreated item 3 now counts, giving 6, and no range is
    // left.
    EXPECT_EQ(fx.pool->GetNextRangeX(range), false);
    EXPECT_EQ(share.Treated, 6) << "the range came back: its rest counts, each file once";
}

// Keys by name: equal lower-case texts lie side by side, whatever else is in the list.
TEST(GroupPool, AnyFileRunsByName) {
    TPoolFixture fx(mtAnyFile, {1}, SortedBy(skBaseName, false));
    // After merging, the five names give one range holding exactly two runs of two.
    for (const char* name : {"s.jpg", "\xc5\xbf.png", "S.txt", "b.doc", "B.DOC"})
        fx.Add(0, 1, name);
    fx.pool->MergeDevices();
    TWorkRangeX range;
    ASSERT_TRUE(fx.pool->GetNextRangeX(range));
    ASSERT_EQ(range.Runs.size(), 2u);
    for (const auto& [first, last] : range.Runs) {
        EXPECT_EQ(last - first, 1);
        const TScanItem& a = *(*range.List)[std::size_t(first)];
        const TScanItem& b = *(*range.List)[std::size_t(last)];
        EXPECT_EQ(NamePartsOf(a.File).BaseName, NamePartsOf(b.File).BaseName);
    }
}

// Many workers drain several shares at once: every item is handed out once,
// and no share ever serves more workers than its budget.
TEST(GroupPool, ConcurrentWorkersDrainEveryShareOnce) {
    // Eight threads drain shares with budgets 1, 2, 3 and 8 holding 50, 200, 7 and 400 items.
    // Sizes step by 9,000,000 with i % 7, so image ranges close on bytes as well as on count.
    constexpr int kWorkers = 8;
    TPoolFixture fx(mtImage, {1, 2, 3, 8});
    const int counts[] = {50, 200, 7, 400};
    for (int share = 0; share < 4; ++share)
        for (int i = 0; i < counts[share]; ++i)
            fx.Add(share, 1000000 + std::uint64_t(i % 7) * 9000000);
    std::vector<std::unique_ptr<std::atomic<int>>> handedOut;
    // Each item's counter is keyed by its pointer. The map is built before the threads start and
    // only read with at(), so the threads never change it.
    std::map<const TScanItem*, std::atomic<int>*> slot;
    for (const auto& share : fx.pool->Devices)
        for (const auto& item : share->Items) {
            handedOut.push_back(std::make_unique<std::atomic<int>>(0));
            slot[item.get()] = handedOut.back().get();
        }
    std::atomic<bool> overBudget{false};
    // The latch releases all threads together so that they contend for the same shares.
    std::latch start(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            start.arrive_and_wait();
            TWorkRange range;
            for (fx.pool->GetNextRange(range); range.List; fx.pool->GetNextRange(range)) {
                // The count is read while this worker holds its range, so it includes this worker
                // and must never exceed the share's budget.
                if (range.Device->Workers.load() > range.Device->Budget) overBudget = true;
                for (int i = range.First; i <= range.Last; ++i)
                    slot.at((*range.List)[std::size_t(i)].get())->fetch_add(1);
                std::this_thread::yield();
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_FALSE(overBudget);
    // Exactly one hand-out per item: none skipped, none given twice.
    for (const auto& count : handedOut)
        ASSERT_EQ(count->load(), 1);
    for (int share = 0; share < 4; ++share) {
        // Every range was returned, so no worker is left on any share and each share counted all
        // of its items.
        EXPECT_EQ(fx.pool->Devices[std::size_t(share)]->Workers, 0);
        EXPECT_EQ(fx.pool->Devices[std::size_t(share)]->Treated, counts[share]);
    }
}

TEST(GroupPool, ConcurrentAnyFileWorkersTakeEachRunOnce) {
    constexpr int kWorkers = 6;
    // Three shares of 400 items are merged into share 0, with budget 2, the smallest. Each size is
    // (1 + (i*7 + share) % 97) * 20000, which repeats each of the 97 sizes many times.
    TPoolFixture fx(mtAnyFile, {2, 4, 3}, SortedBy(skFileSize, true));
    for (int share = 0; share < 3; ++share)
        for (int i = 0; i < 400; ++i)
            fx.Add(share, std::uint64_t(1 + (i * 7 + share) % 97) * 20000);
    fx.pool->MergeDevices();
    const TGroopPoolDevice& merged = *fx.pool->Devices[0];
    ASSERT_EQ(merged.Items.size(), 1200u);
    std::vector<std::atomic<int>> seen(merged.Items.size());
    std::atomic<int> maxWorkers{0};
    std::latch start(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            start.arrive_and_wait();
            TWorkRangeX range;
            while (fx.pool->GetNextRangeX(range)) {
                int now = range.Device->Workers.load();
                // This raises the shared maximum to now unless it is already at least that high. A
                // failed exchange reloads seenMax and tries again.
                for (int seenMax = maxWorkers.load();
                     now > seenMax && !maxWorkers.compare_exchange_weak(seenMax, now);) {
                }
                for (const auto& [first, last] : range.Runs)
                    for (int i = first; i <= last; ++i)
                        seen[std::size_t(i)].fetch_add(1);
            }
        });
    }
    for (std::thread& t : workers)
        t.join();
    // Merged into a budget-2 share, no more than two workers ever hold its ranges at once.
    EXPECT_LE(maxWorkers.load(), 2);
    for (const auto& s : seen)
        ASSERT_EQ(s.load(), 1); // every size occurs many times: every item is in a run
    // Every run was compared to its end or came back with its range, so all 1200 items count as
    // treated.
    EXPECT_EQ(merged.Treated, 1200);
}
