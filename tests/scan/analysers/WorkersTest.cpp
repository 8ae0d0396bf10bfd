// The life cycle of pools and workers, with a test pool whose items wait on
// events the test sets: no sleeps.
#include "scan/analysers/AnalyserPool.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "platform/Sync.h"
#include "tests/scan/analysers/AnalyserTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

using namespace analysertest;

namespace {

constexpr TPoolLogLines kTestLines{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

class TLatchPool;

// A media worker's range loop: an item step per item, then a match step.
class TLatchWorker : public TScanWorkerTh {
public:
    TLatchWorker(int index, TLatchPool* pool);

protected:
    void Run() override;
    const char* DestructorName() const override { return "~TLatchWorker"; }

private:
    TLatchPool* Latch;
};

class TLatchPool : public TAnalyserPool {
public:
    explicit TLatchPool(TScanHost* host)
        : TAnalyserPool(host, mtImage, "LatchPool", kTestLines, host->Env.CrcRules.Image) {}

    std::function<void(TScanItem*)> OnItem; // may block or throw
    // A read of the item's file, marked as the worker's read (the pool may let the worker go while it
    // lasts); may block or throw, and what it throws leaves the range loop.
    std::function<void(TScanItem*)> OnRead;
    std::function<void()> OnMatch; // after each range
    bool TerminateBeforeRun = false;
    std::atomic<int> Made{0};
    std::atomic<int> Analysed{0};

protected:
    void PrepareStart() override {}
    TScanWorkerTh* NewWorker(int index) override {
        ++Made;
        auto* worker = new TLatchWorker(index, this);
        if (TerminateBeforeRun) worker->Terminate();
        return worker;
    }
};

TLatchWorker::TLatchWorker(int index, TLatchPool* pool) : TScanWorkerTh(index, pool), Latch(pool) {}

void TLatchWorker::Run() {
    TF().RegisterThread();
    TWorkRange range;
    for (;;) {
        Pool->GetNextRange(range);
        if (!range.List) break;
        TookWork = true;
        ItemsTreated += range.Last - range.First + 1;
        for (std::int32_t i = range.First; i <= range.Last; ++i) {
            if (!PausePoint()) {
                Pool->ReleaseRange(range);
                Running = false;
                return;
            }
            TScanItem* item = (*range.List)[static_cast<std::size_t>(i)].get();
            BeginItem(item);
            if (Latch->OnRead && (!StartRead(item) || (Latch->OnRead(item), !FinishRead()))) {
                Pool->ReleaseRange(range); // let go in the read
                Running = false;
                return;
            }
            if (Latch->OnItem) Latch->OnItem(item);
            ++Latch->Analysed;
            EndItem();
        }
        if (Latch->OnMatch) Latch->OnMatch();
    }
    Running = false;
}

struct TPoolFixture : TDBFolder {
    TTestLog log;
    TTestHost host;
    std::unique_ptr<TLatchPool> pool = std::make_unique<TLatchPool>(&host);

    TPoolFixture(int budget, int items, int threads) : host(Env(), WithThreads(threads)) {
        pool->AddDevice("0-/disk", budget);
        for (int i = 0; i < items; ++i) {
            TScanItem* item = pool->AddItem(0, Write("f" + QByteArray::number(i), QByteArray(100, 'x')));
            item->CreateRow(false);
        }
    }
    TScanItem* ItemAt(int i) { return pool->Devices[0]->Items[static_cast<std::size_t>(i)].get(); }
    // The pool's state changes before its end report is made: wait for the report.
    bool Ended() {
        return PumpUntil([&] { return pool->State.load() == psEnded && host.CountReports(psEnded) > 0; });
    }
    int CountEntries(const QString& text) {
        int n = 0;
        for (const QString& e : log.Entries())
            n += e.contains(text) ? 1 : 0;
        return n;
    }
};

} // namespace

// One share with a budget of 1: one worker works, the others are refused and end.
TEST(Workers, BudgetOfOneShare) {
    TPoolFixture f(1, 30, 4);
    f.pool->StartScan();
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.pool->Analysed.load(), 30);
    EXPECT_EQ(f.host.GetReports(), std::vector<std::int32_t>{psEnded});
    EXPECT_EQ(f.CountEntries("Ending GP(1) Scan."), 1);
    EXPECT_EQ(f.CountEntries("Starting thread"), 4);
    EXPECT_EQ(f.pool->Made.load(), 4);
}

// Pause during a long item: the pool pauses only after that item; resume finishes the work.
TEST(Workers, PauseDuringALongItemThenResume) {
    TPoolFixture f(1, 3, 1);
    TEvent entered, release;
    f.pool->OnItem = [&](TScanItem* item) {
        if (item == f.ItemAt(0)) {
            entered.SetEvent();
            release.WaitFor(INFINITE);
        }
    };
    f.pool->StartScan();
    ASSERT_EQ(entered.WaitFor(5000), TWaitResult::wrSignaled);
    f.pool->Pause();
    EXPECT_EQ(f.pool->State.load(), psPauseRequested);
    EXPECT_EQ(f.host.CountReports(psAllPaused), 0);
    release.SetEvent();
    ASSERT_TRUE(PumpUntil([&] { return f.host.CountReports(psAllPaused) == 1; }));
    EXPECT_EQ(f.pool->State.load(), psAllPaused);
    EXPECT_EQ(f.pool->Analysed.load(), 1);
    f.pool->Pause(); // no effect on a paused pool
    f.pool->Resume();
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.pool->Analysed.load(), 3);
}

// A pause asked again while the workers have not left their last wait is not lost.
TEST(Workers, PauseRightAfterResumeIsKept) {
    TPoolFixture f(2, 40, 2);
    TEvent gate;
    gate.SetEvent();
    f.pool->OnItem = [&](TScanItem*) { gate.WaitFor(INFINITE); };
    f.pool->StartScan();
    for (int round = 0; round < 20; ++round) {
        f.pool->Pause();
        ASSERT_TRUE(PumpUntil([&] {
            return f.pool->State.load() == psAllPaused || f.pool->State.load() == psEnded;
        })) << round;
        if (f.pool->State.load() == psEnded) break;
        f.pool->Resume();
    }
    f.pool->Resume();
    ASSERT_TRUE(f.Ended());
}

// Stop while paused: the workers wake, leave, and the last one ends the pool.
TEST(Workers, StopWhilePaused) {
    TPoolFixture f(2, 20, 2);
    f.pool->OnItem = [&](TScanItem*) {};
    TEvent hold;
    f.pool->OnItem = [&](TScanItem*) { hold.WaitFor(INFINITE); };
    f.pool->StartScan();
    f.pool->Pause();
    hold.SetEvent();
    ASSERT_TRUE(PumpUntil([&] { return f.pool->State.load() == psAllPaused; }));
    f.pool->Stop();
    // The paused workers may already have left and ended the pool.
    const std::int32_t state = f.pool->State.load();
    EXPECT_TRUE(state == psAborting || state == psEnded) << state;
    ASSERT_TRUE(f.Ended());
    EXPECT_LT(f.pool->Analysed.load(), 20);
    EXPECT_EQ(f.host.GetReports().back(), psEnded);
    EXPECT_EQ(f.CountEntries("Items never analysed"), 0); // a stop is no fault
}

// Any exception type that escapes an item's analysis is a crash: that item is
// marked, the worker is replaced, and the replacement goes on.
TEST(Workers, CrashInAnItemAndReplacement) {
    TPoolFixture f(4, 60, 2);
    TScanItem* victim = f.ItemAt(5);
    const TDBLiteKey256 key = victim->File.FileKey(); // the pool frees its ungrouped items at its end
    f.pool->OnItem = [&](TScanItem* item) {
        if (item == victim) throw std::runtime_error("not an Exception");
    };
    f.pool->StartScan();
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.StoredRow(key).Status, isWorkerDied);
    EXPECT_EQ(f.pool->Made.load(), 3);
    EXPECT_EQ(f.CountEntries("Thread crash!"), 1);
    EXPECT_EQ(f.CountEntries("not an Exception"), 1);
    EXPECT_GT(f.pool->Analysed.load(), 40); // the crashed range's rest only is lost
}

// A failure after the items (in the match step) marks no innocent item.
TEST(Workers, CrashOutsideAnItemMarksNoItem) {
    TPoolFixture f(1, 3, 1);
    std::vector<TDBLiteKey256> keys;
    for (int i = 0; i < 3; ++i)
        keys.push_back(f.ItemAt(i)->File.FileKey());
    std::atomic<bool> thrown{false};
    f.pool->OnMatch = [&] {
        if (!thrown.exchange(true)) throw ExceptionEx("Test", 1, "Match", "match failed", llError, "", -1);
    };
    f.pool->StartScan();
    ASSERT_TRUE(f.Ended());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(f.StoredRow(keys[static_cast<std::size_t>(i)]).Status, isToAnalyse) << i;
    EXPECT_EQ(f.CountEntries("Thread crash!"), 1);
}

// A worker terminated before it ran dies before its first item: logged, not replaced.
TEST(Workers, TerminatedBeforeItRan) {
    TPoolFixture f(1, 5, 2);
    f.pool->TerminateBeforeRun = true;
    f.pool->StartScan();
    ASSERT_TRUE(f.Ended());
    EXPECT_EQ(f.pool->Made.load(), 2);
    EXPECT_EQ(f.pool->Analysed.load(), 0);
    EXPECT_EQ(f.CountEntries("Thread crash!"), 2);
    EXPECT_EQ(f.host.CountReports(psEnded), 1);
}

// Stop before the start (the start was already queued): the pool ends without running.
TEST(Workers, StopBeforeStart) {
    TPoolFixture f(1, 5, 2);
    f.pool->Stop();
    EXPECT_EQ(f.pool->State.load(), psAborting);
    f.pool->StartScan();
    EXPECT_EQ(f.pool->State.load(), psEnded);
    EXPECT_EQ(f.pool->Made.load(), 0);
    EXPECT_EQ(f.host.GetReports(), std::vector<std::int32_t>{psEnded});
}

TEST(Workers, PauseAndResumeOutsideTheirStatesChangeNothing) {
    TPoolFixture f(1, 5, 1);
    f.pool->Pause();
    EXPECT_EQ(f.pool->State.load(), psIdle);
    f.pool->Resume();
    EXPECT_EQ(f.pool->State.load(), psIdle);
    f.pool->StartScan();
    ASSERT_TRUE(f.Ended());
    f.pool->Pause();
    f.pool->Resume();
    EXPECT_EQ(f.pool->State.load(), psEnded);
}

// A worker let go in a read that then fails, its failure leaving the range loop (a share's error once it
// answers): the worker only unwinds. It is no crash: no "Thread crash!", the item it was in is not marked
// as one a worker died on, and the pool, ended when it let the worker go, reports nothing more.
TEST(Workers, AWorkerLetGoWhoseReadThenFailsIsNoCrash) {
    TPoolFixture f(1, 3, 1);
    const TDBLiteKey256 key = f.ItemAt(0)->File.FileKey();
    TEvent entered, answer;
    f.pool->OnRead = [&](TScanItem*) {
        entered.SetEvent();
        answer.WaitFor(INFINITE);
        throw ExceptionEx("Test", 1, "Read", "Input/output error", llError, "", EIO);
    };
    f.pool->StartScan();
    ASSERT_EQ(entered.WaitFor(30000), TWaitResult::wrSignaled);
    f.pool->Stop();
    std::vector<std::unique_ptr<TGroupsUpdate>> found;
    EXPECT_TRUE(f.pool->LetReadingWorkersGo(found));
    ASSERT_TRUE(f.Ended());
    ASSERT_TRUE(f.pool->WorkersLetGo());
    answer.SetEvent();
    ASSERT_TRUE(PumpUntil([&] { return !f.pool->WorkersLetGo(); }, 30000));
    PumpFor(50); // what the worker might still post
    EXPECT_EQ(f.CountEntries("Thread crash!"), 0);
    EXPECT_NE(f.StoredRow(key).Status, isWorkerDied);
    EXPECT_EQ(f.host.GetReports(), std::vector<std::int32_t>{psEnded});
    EXPECT_EQ(f.pool->Made.load(), 1);
}
