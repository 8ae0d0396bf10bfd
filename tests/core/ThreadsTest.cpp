/*
 * Exercises three thread classes on live threads: TThreadPause's pause handshake, TTimerEx's posts
 * to a recording window, and TWaitForObjects' handle set, callback reports and shutdown. Each test
 * creates its thread, drives it from the test thread while PumpUntil or PumpFor pump messages and
 * poll a condition, and ends it with Terminate or Stop and then WaitFor before delete. A TTestLog
 * captures the log so tests can count entries by their "Desc:" field through countDesc. Most waits
 * are bounded polls, so a missed handshake fails an assertion instead of hanging the run.
 */
#include "core/Logs.h"
#include "core/ThreadPause.h"
#include "core/Timerex.h"
#include "core/WaitForObjects.h"
#include "platform/Messages.h"

#include "TestSupport.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// A worker with one safe point per step, as the analyser workers have.
class Worker : public TThreadPause {
public:
    // withEvent goes straight to TThreadPause; the tests built with false show the pause event
    // then comes to exist only at the first Pause.
    explicit Worker(bool withEvent) : TThreadPause(withEvent) {}
    // Read by the test thread while the worker writes them, hence atomic; steps counts loop
    // passes, so a pause shows as a count that stops moving.
    std::atomic<int> steps{0};
    std::atomic<bool> atSafePoint{false};
    std::atomic<bool> ended{false};

protected:
    // The safe point: Paused at 1 means a pause was asked; the worker stores 2 to say it has
    // stopped, then blocks in PauseManual until Resume or Terminate.
    void Execute() override {
        while (!Terminated()) {
            if (Paused.load() == 1) {
                Paused.store(2);
                atSafePoint = true;
                PauseManual();
                atSafePoint = false;
                // A Terminate that woke PauseManual ends the loop here, without one more step.
                if (Terminated()) break;
            }
            ++steps;
            usleep(200);
        }
        // Lets a test tell that Execute returned on its own, not that the thread was merely woken.
        ended = true;
    }
};

// The trailing CRLF in the match makes the Desc field equal desc exactly, so a longer description
// that starts with the same words is not counted.
int countDesc(const QStringList& entries, const QString& desc) {
    int n = 0;
    for (const QString& e : entries)
        n += e.contains("Desc: " + desc + "\r\n");
    return n;
}

} // namespace

TEST(ThreadPause, PauseStopsAtTheSafePointAndResumeGoesOn) {
    TTestLog log;
    Worker* w = NewThread<Worker>(true);
    // Waiting for a few steps first puts the worker inside its loop before the pause is asked.
    ASSERT_TRUE(PumpUntil([&] { return w->steps > 5; }));
    w->Pause();
    ASSERT_TRUE(PumpUntil([&] { return w->atSafePoint.load(); }));
    const int frozen = w->steps;
    // With the worker blocked at its safe point, 20 ms without a single step shows PauseManual
    // really holds it.
    usleep(20000);
    EXPECT_EQ(w->steps, frozen);
    EXPECT_EQ(w->Paused.load(), 2);
    w->Resume();
    ASSERT_TRUE(PumpUntil([&] { return w->steps > frozen + 5; }));
    EXPECT_EQ(w->Paused.load(), 0);
    w->Terminate();
    w->WaitFor();
    delete w;
    const QStringList e = log.Finish();
    EXPECT_EQ(countDesc(e, "Thread pausing"), 1);
    EXPECT_EQ(countDesc(e, "Thread resuming"), 1);
    // The pausing entry must carry the source location the log is expected to give it.
    EXPECT_TRUE(e.filter("Thread pausing").first().contains("Ln:44"));
}

TEST(ThreadPause, TerminateWakesAPausedThread) {
    TTestLog log;
    Worker* w = NewThread<Worker>(true);
    // With pause logging off nothing is logged for the pause, which the final count of 0 checks.
    w->SetLogPause(false);
    w->Pause();
    ASSERT_TRUE(PumpUntil([&] { return w->atSafePoint.load(); }));
    // No Resume is called: Terminate alone must release PauseManual, so WaitFor returns and the
    // loop's exit sets ended.
    w->Terminate();
    w->WaitFor();
    EXPECT_TRUE(w->ended.load());
    EXPECT_EQ(w->Paused.load(), 0);
    delete w;
    EXPECT_EQ(countDesc(log.Finish(), "Thread pausing"), 0); // logging off
}

TEST(ThreadPause, ResumeBeforeTheSafePointPassesStraightThrough) {
    TTestLog log;
    Worker* w = NewThread<Worker>(true);
    w->SetLogPause(false);
    w->Pause();
    // Resume clears the request before the worker can read Paused as 1, so it never stops; the
    // poll then sees Paused 0 with steps still rising.
    w->Resume(); // before the thread reaches its wait point
    ASSERT_TRUE(PumpUntil([&] { return w->Paused.load() == 0 && w->steps > 3; }));
    w->Terminate();
    w->WaitFor();
    delete w;
}

TEST(ThreadPause, WithoutEventFirstPauseOnlyCreatesIt) {
    TTestLog log;
    struct Lazy : TThreadPause {
        Lazy() : TThreadPause(false) {}
        std::atomic<int> passed{0};
        void Execute() override {
            SetLogPause(false);
            Resume(); // no event yet: changes nothing
            Pause();  // creates it, signalled
            PauseManual();
            ++passed;
            Pause(); // now resets it
            PauseManual();
            ++passed;
        }
    };
    Lazy* t = NewThread<Lazy>();
    ASSERT_TRUE(PumpUntil([&] { return t->passed.load() == 1; }));
    // passed staying at 1 for 20 ms shows the second PauseManual blocks until the test thread's
    // Resume.
    usleep(20000);
    EXPECT_EQ(t->passed.load(), 1);
    t->Resume();
    t->WaitFor();
    EXPECT_EQ(t->passed.load(), 2);
    delete t;
}

TEST(ThreadPause, PauseAfterTerminateDoesNotStopTheThreadForGood) {
    TTestLog log;
    // The thumbnail thread's pattern: when idle it pauses itself and waits.
    struct Idler : TThreadPause {
        Idler() : TThreadPause(false) {}
        TEvent go;
        std::atomic<bool> idle{false};
        void Execute() override {
            SetLogPause(false);
            // No event exists yet, so this Pause creates it signalled and the first pass is not a
            // wait.
            Pause();
            while (!Terminated()) {
                idle = true;
                go.WaitFor(INFINITE); // the Terminate comes in here, after the check
                // When Terminate came in during go's wait, this Pause and PauseManual must not
                // hold the thread for good; the loop then sees Terminated and ends.
                Pause();
                PauseManual();
            }
        }
    };
    Idler* t = NewThread<Idler>();
    ASSERT_TRUE(PumpUntil([&] { return t->idle.load(); }));
    t->Terminate();
    t->go.SetEvent();
    // Bounded and EXPECT only: were the thread stuck, the Resume below still frees it so WaitFor
    // does not hang.
    EXPECT_TRUE(PumpUntil([&] { return t->Finished(); }, 2000));
    t->Resume();
    t->WaitFor();
    delete t;
}

TEST(TimerEx, PeriodicPostsOnlyWhileStarted) {
    TRecordingWindow target;
    auto* timer = NewThread<TTimerEx>(30, false, false);
    timer->SetTarget(target.Handle(), WM_USER + 35, 0, 0);
    // 80 ms is over two periods of 30 ms, and no post may come before Start.
    PumpFor(80);
    EXPECT_TRUE(target.got.empty());
    timer->Start(0);
    ASSERT_TRUE(PumpUntil([&] { return target.got.size() >= 3; }));
    timer->Stop();
    PumpFor(40); // a post already queued may still arrive
    const size_t after = target.got.size();
    // After the grace pause the count must not grow over 100 ms.
    PumpFor(100);
    EXPECT_EQ(target.got.size(), after);
    EXPECT_EQ(target.got[0].Msg, WM_USER + 35);
    timer->Terminate();
    timer->WaitFor();
    delete timer;
}

TEST(TimerEx, StartOnARunningTimerKeepsItsPeriod) {
    TRecordingWindow target;
    auto* timer = NewThread<TTimerEx>(60, false, false);
    timer->SetTarget(target.Handle(), WM_USER, 0, 0);
    timer->Start(0);
    // Starting again and again faster than the period: a restart would never let it post.
    ASSERT_TRUE(PumpUntil(
        [&] {
            // A Start every 10 ms lands several times inside each 60 ms period; two posts prove
            // Start on a running timer leaves its period alone.
            timer->Start(0);
            usleep(10000);
            return target.got.size() >= 2;
        },
        10000));
    timer->Terminate();
    timer->WaitFor();
    delete timer;
}

TEST(TimerEx, OneShotPostsOnceAndFreesItself) {
    TRecordingWindow target;
    // This timer is never deleted here; the test relies on it freeing itself after its one post.
    auto* timer = NewThread<TTimerEx>(30, true);
    timer->SetTarget(target.Handle(), WM_USER + 1, 5, 6);
    timer->Start(0);
    ASSERT_TRUE(PumpUntil([&] { return target.got.size() == 1; }));
    // Over three more periods with no second post.
    PumpFor(100);
    EXPECT_EQ(target.got.size(), 1u);
    EXPECT_EQ(target.got[0].WParam, 5u);
    // Stopped timers end on Terminate without a post.
    auto* stopped = NewThread<TTimerEx>(10, false, false);
    stopped->SetTarget(target.Handle(), WM_USER + 2, 0, 0);
    stopped->Terminate();
    stopped->WaitFor();
    delete stopped;
    // Still one post: the stopped timer ended without posting.
    EXPECT_EQ(target.got.size(), 1u);
}

namespace {

// A nonblocking eventfd used as a waitable handle: signal adds 1 to its counter, making it
// readable, and drain reads the counter back to 0. Both ignore short results.
struct EventFd {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~EventFd() { close(fd); }
    void signal() const {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(fd, &one, 8);
    }
    void drain() const {
        uint64_t v;
        [[maybe_unused]] auto n = read(fd, &v, 8);
    }
};

// Collects reports from the wait thread's callback; m guards got because the test thread reads
// while the callback appends.
struct Reports {
    std::mutex m;
    std::vector<std::tuple<HANDLE, unsigned, int>> got;
    size_t size() {
        std::lock_guard l(m);
        return got.size();
    }
};

} // namespace

TEST(WaitForObjects, HandleSetRules) {
    TTestLog log;
    // Return codes as this test reads them: 0 done, 1 for a handle not in the set or a full set, 3
    // for a handle already there, 2 while the running thread is armed and the last argument is
    // false.
    auto* w = new TWaitForObjects(INFINITE, false, 0, nullptr, 2);
    EventFd a, b, c;
    EXPECT_EQ(w->RemoveHandle(a.fd, true), 1); // only the control event
    EXPECT_EQ(w->AddHandle(a.fd, 1, true), 0);
    EXPECT_EQ(w->AddHandle(b.fd, 2, true), 0);
    EXPECT_EQ(w->AddHandle(c.fd, 3, true), 0);
    // b is already in the set, so a second add is refused with 3 whatever its value.
    EXPECT_EQ(w->AddHandle(b.fd, 9, true), 3);
    EXPECT_EQ(w->RemoveHandle(b.fd, true), 0);
    EXPECT_EQ(w->RemoveHandle(b.fd, true), 1);
    // a, c and the control event; b was removed.
    EXPECT_EQ(w->HandleCount(), 3u);
    std::vector<EventFd> more(61);
    for (auto& e : more)
        EXPECT_EQ(w->AddHandle(e.fd, 0, true), 0);
    // 3 plus 61 makes 64 with the control event, the ceiling: the next add returns 1.
    EXPECT_EQ(w->HandleCount(), 64u);
    EXPECT_EQ(w->AddHandle(b.fd, 0, true), 1);
    w->Wake(); // starts the thread, armed
    EXPECT_EQ(w->AddHandle(b.fd, 0, false), 1);
    for (auto& e : more)
        EXPECT_EQ(w->RemoveHandle(e.fd, true), 0);
    EXPECT_EQ(w->AddHandle(b.fd, 0, false), 2); // armed, not forced
    EXPECT_EQ(w->RemoveHandle(a.fd, false), 2);
    w->Stop();
    w->WaitFor();
    delete w;
}

TEST(WaitForObjects, ReportsByCallbackAndDisarmsUntilWoken) {
    TTestLog log;
    Reports reports;
    EventFd a, b;
    TWaitForObjects* w = nullptr;
    w = new TWaitForObjects(
        INFINITE, false, 0,
        [&](HANDLE h, unsigned v, int kind) {
            std::lock_guard l(reports.m);
            reports.got.emplace_back(h, v, kind);
        },
        2);
    w->AddHandle(a.fd, 11, true);
    w->AddHandle(b.fd, 22, true);
    w->Wake();
    b.signal();
    ASSERT_TRUE(PumpUntil([&] { return reports.size() == 1; }));
    EXPECT_EQ(reports.got[0], std::make_tuple(b.fd, 22u, 0));
    // Disarmed: the still-signalled handle is not reported again until Wake.
    PumpFor(50);
    EXPECT_EQ(reports.size(), 1u);
    // b is drained before the Wake so it does not report again; a's signal then gives the second
    // report.
    b.drain();
    w->Wake();
    a.signal();
    ASSERT_TRUE(PumpUntil([&] { return reports.size() == 2; }));
    EXPECT_EQ(reports.got[1], std::make_tuple(a.fd, 11u, 0));
    a.drain();
    // Removing a handle: after Wake and WaitSetReread the thread no longer waits on it.
    w->RemoveHandle(a.fd, true);
    w->Wake();
    // Only after both the Wake and WaitSetReread is the thread taken to no longer wait on a, which
    // the silent 50 ms below checks.
    w->WaitSetReread();
    a.signal();
    PumpFor(50);
    EXPECT_EQ(reports.size(), 2u);
    w->Stop();
    w->WaitFor();
    EXPECT_TRUE(w->Finished());
    delete w;
}

TEST(WaitForObjects, StopHoldsAgainstAReportThatReArms) {
    TTestLog log;
    EventFd a;
    TWaitForObjects* w = nullptr;
    int reports = 0;
    // As the directory watcher does: each report re-arms the thread.
    w = new TWaitForObjects(
        INFINITE, false, 0,
        [&](HANDLE, unsigned, int) {
            ++reports;
            a.drain();
            // Each report re-arms the thread from inside the callback, so a Stop that such a Wake
            // could undo would leave the thread running.
            w->Wake();
        },
        2);
    w->AddHandle(a.fd, 1, true);
    w->Wake();
    a.signal();
    usleep(50000); // the report now waits for this thread
    w->Stop();
    // Serving that report must not undo the stop.
    EXPECT_TRUE(PumpUntil([&] { return w->Finished(); }, 2000));
    EXPECT_LE(reports, 1);
    // A second Stop when the first did not take, so WaitFor below cannot hang the run.
    if (!w->Finished()) w->Stop();
    w->WaitFor();
    delete w;

    // Stopped before it ever ran: a later Wake does not start it.
    auto* never = new TWaitForObjects(INFINITE, false, 0, nullptr, 2);
    never->Stop();
    never->Wake();
    // Stopped before any Wake, the thread is never started.
    EXPECT_FALSE(never->Started());
    never->Stop();
    never->WaitFor();
    delete never;
}

TEST(WaitForObjects, TimeOutsReportAndModeZeroEnds) {
    TTestLog log;
    TRecordingWindow target;
    // Timeout 30 ms and last argument 0: one timeout post, WM_WAIT_OBJECT with WParam 0 and LParam
    // 1, then the thread ends by itself.
    auto* w = new TWaitForObjects(30, false, target.Handle(), nullptr, 0);
    w->Wake();
    ASSERT_TRUE(PumpUntil([&] { return w->Finished() && !target.got.empty(); }));
    EXPECT_EQ(target.got[0].Msg, WM_WAIT_OBJECT);
    EXPECT_EQ(target.got[0].WParam, 0u);
    EXPECT_EQ(target.got[0].LParam, 1);
    w->WaitFor();
    delete w;

    // Last argument 1 keeps posting a timeout every 20 ms until Stop; four posts are asked.
    auto* periodic = new TWaitForObjects(20, false, target.Handle(), nullptr, 1);
    periodic->Wake();
    ASSERT_TRUE(PumpUntil([&] { return target.got.size() >= 4; }));
    periodic->Stop();
    periodic->WaitFor();
    delete periodic;
}

TEST(WaitForObjects, FailedWaitIsLoggedAndEndsTheThread) {
    TTestLog log;
    auto* w = new TWaitForObjects(INFINITE, false, 0, nullptr, 1);
    int fd = eventfd(0, 0);
    w->AddHandle(fd, 1, true);
    // Closing fd after adding it leaves a descriptor the wait cannot use; the test expects one
    // logged error and the thread to end without Stop.
    close(fd); // an invalid handle in the set
    w->Wake();
    ASSERT_TRUE(PumpUntil([&] { return w->Finished(); }));
    w->WaitFor();
    delete w;
    const QStringList e = log.Finish();
    EXPECT_EQ(countDesc(e, "WaitForMultipleObjects error"), 1);
    EXPECT_TRUE(e.filter("WaitForMultipleObjects error").first().contains("Ln:319"));
}

TEST(ThreadPause, AnExceptionThatEndsTheThreadIsLoggedAsAnErrorOfItsOwner) {
    struct Failing : TThreadPause {
        Failing() : TThreadPause(true) {}
        void Execute() override {
            throw ExceptionEx("Pool", 12, "Run", "Range list damaged", llError, "", -1);
        }
        UnicodeString OwnerName() const override { return "ScanFileX"; }
    };
    TTestLog log;
    // Routes an exception out of Execute into the log; cleared below so later tests in the process
    // do not inherit it.
    SetThreadExceptionHook(LogThreadException);
    auto* t = NewThread<Failing>();
    t->WaitFor();
    delete t;
    SetThreadExceptionHook(nullptr);
    const QStringList e = log.Finish().filter("Exception ended the thread");
    ASSERT_EQ(e.size(), 1);
    EXPECT_TRUE(e[0].startsWith("[Error]"));
    // The entry names the owner from OwnerName and Fct "Execute", not the module and function
    // given to ExceptionEx.
    EXPECT_TRUE(e[0].contains("File:\"ScanFileX\"  Ln:990  Fct:\"Execute\"")) << e[0].toStdString();
    EXPECT_TRUE(e[0].contains("Dump: \"ExceptionEx: Range list damaged\"")) << e[0].toStdString();
}
