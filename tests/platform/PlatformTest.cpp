/*
 * Exercises the platform layer from the test's own thread, which stands as the GUI thread: TThread
 * objects started suspended or at once, their Synchronize calls served by WaitFor, their end by
 * FreeOnTerminate, and exceptions that end a thread or a plain thread body reported to one
 * process-wide hook. Messages posted from any thread are dispatched while PumpUntil or PumpFor
 * runs here, with fallbacks for those never delivered. Events waited on singly and together, the
 * spin lock and its guards, scope exits and the bounded join of let-go threads are checked too.
 * The hook's record, hookCalls under hookMutex, is shared by the thread tests; each installs
 * recordHook and sets a null hook again before its assertions can return early.
 */
#include "platform/Exception.h"
#include "platform/LetGoThreads.h"
#include "platform/MessageFallback.h"
#include "platform/Messages.h"
#include "platform/ScopeExit.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

// Records each dispatched message and the thread that dispatched it; the tests read both on their
// own thread once PumpUntil has returned.
struct Target : TMessageTarget {
    std::vector<TMessage> got;
    std::thread::id dispatchedOn;
    void Dispatch(TMessage& m) override {
        dispatchedOn = std::this_thread::get_id();
        got.push_back(m);
    }
};

// Built with TThread(false), so it runs as soon as it is made; the suspended test below passes
// true and needs Start.
class SyncWorker : public TThread {
public:
    SyncWorker() : TThread(false) {}
    std::atomic<int> calls{0};
    std::thread::id ranOn;
    bool caught = false;

protected:
    void Execute() override {
        // Three calls that must each run on the GUI thread, then one whose exception has to come
        // back out of Synchronize into this thread's catch.
        for (int i = 0; i < 3; ++i)
            Synchronize([this] {
                ranOn = std::this_thread::get_id();
                ++calls;
            });
        try {
            Synchronize([] { throw std::runtime_error("boom"); });
        } catch (const std::runtime_error&) {
            caught = true;
        }
    }
};

// What the thread exception hook received.
struct HookCall {
    // The function name arrives as a const char* and is kept as UnicodeString, so the checks
    // compare text, not pointers.
    UnicodeString owner, function, typeName, text;
};
// The hook is called on the ending thread, so pushes and the test's reads both take this mutex.
std::mutex hookMutex;
std::vector<HookCall> hookCalls;

void recordHook(const UnicodeString& owner, const char* function, const UnicodeString& typeName,
                const UnicodeString& text) {
    std::lock_guard lock(hookMutex);
    hookCalls.push_back({owner, function, typeName, text});
}

// Throws what it is given from Execute, or from DoTerminate.
class Thrower : public TThread {
public:
    // Made suspended: nothing is raised until Start, and inTerminate chooses whether Execute or
    // DoTerminate raises.
    Thrower(std::function<void()> raise, bool inTerminate)
        : TThread(true), Raise(std::move(raise)), InTerminate(inTerminate) {}

protected:
    void Execute() override {
        if (!InTerminate) Raise();
    }
    void DoTerminate() override {
        if (InTerminate) Raise();
    }

private:
    std::function<void()> Raise;
    bool InTerminate;
};

class NamedThrower : public Thrower {
public:
    using Thrower::Thrower;

protected:
    // Replaces the default owner name, which for Thrower only needs to end in "Thrower".
    UnicodeString OwnerName() const override { return "Scanner"; }
};

} // namespace

TEST(Thread, AnExceptionThatEndsAThreadReachesTheHookWithTypeAndText) {
    struct Case {
        std::function<void()> raise;
        bool inTerminate;
        const char* function;
        const char* typeName;
        const char* text;
    };
    // A thrown int has no text, so its row expects the type "int" and an empty text; the last row
    // raises from DoTerminate, not Execute.
    const Case cases[] = {
        {[] { throw std::runtime_error("disk gone"); }, false, "Execute", "std::runtime_error", "disk gone"},
        {[] { throw EAccessViolation("bad read"); }, false, "Execute", "EAccessViolation", "bad read"},
        {[] { throw 7; }, false, "Execute", "int", ""},
        {[] { throw std::logic_error("late"); }, true, "DoTerminate", "std::logic_error", "late"},
    };
    SetThreadExceptionHook(recordHook);
    for (const Case& c : cases) {
        // Cleared per row so exactly one call is expected from that row's thread.
        hookCalls.clear();
        auto* t = NewThread<Thrower>(c.raise, c.inTerminate);
        t->Start();
        // WaitFor returns once the thread has ended, by which time its hook call is recorded, so
        // Finished holds and the object can be deleted.
        t->WaitFor();
        ASSERT_TRUE(t->Finished());
        delete t;
        std::lock_guard lock(hookMutex);
        ASSERT_EQ(hookCalls.size(), 1u) << c.typeName;
        EXPECT_TRUE(hookCalls[0].owner.endsWith("Thrower")) << hookCalls[0].owner.toStdString();
        EXPECT_EQ(hookCalls[0].function, c.function);
        EXPECT_EQ(hookCalls[0].typeName, c.typeName);
        EXPECT_EQ(hookCalls[0].text, c.text);
    }
    // A thread class may name its owner; a thread that ends normally reports nothing.
    hookCalls.clear();
    // Only the named thread throws, so the single call expected below must carry its owner
    // "Scanner", and the quiet one adds none.
    auto* named = NewThread<NamedThrower>([] { throw std::runtime_error("x"); }, false);
    auto* quiet = NewThread<Thrower>([] {}, false);
    named->Start();
    quiet->Start();
    named->WaitFor();
    quiet->WaitFor();
    delete named;
    delete quiet;
    // Removed before the ASSERT, which would otherwise leave the hook installed when it returns
    // early.
    SetThreadExceptionHook(nullptr);
    ASSERT_EQ(hookCalls.size(), 1u);
    EXPECT_EQ(hookCalls[0].owner, "Scanner");
}

// A plain std::thread's body under the same net: the hook hears of it as the owner's, the body's
// caller learns it was cut short, the process goes on.
TEST(Thread, APlainThreadsBodyRunsUnderTheSameNet) {
    SetThreadExceptionHook(recordHook);
    hookCalls.clear();
    // cut starts true and whole false, so each result proves that RunThreadBody returned and what
    // it returned.
    bool cut = true, whole = false;
    std::thread failing(
        [&] { cut = RunThreadBody("Thumbnails", [] { throw std::logic_error("no frame"); }); });
    std::thread quiet([&] { whole = RunThreadBody("Thumbnails", [] {}); });
    failing.join();
    quiet.join();
    SetThreadExceptionHook(nullptr);
    EXPECT_FALSE(cut);
    EXPECT_TRUE(whole);
    ASSERT_EQ(hookCalls.size(), 1u);
    EXPECT_EQ(hookCalls[0].owner, "Thumbnails");
    // A plain thread's body is reported as "Execute", the same as a TThread's.
    EXPECT_EQ(hookCalls[0].function, "Execute");
    EXPECT_EQ(hookCalls[0].typeName, "std::logic_error");
    EXPECT_EQ(hookCalls[0].text, "no frame");
}

TEST(Messages, DeliveredOnTheGuiThreadFromAnyThread) {
    Target target;
    // LParam -2 checks that a negative value survives the post; the post is made and finished
    // before any pumping starts here.
    std::thread poster([&] { EXPECT_TRUE(PostMessage(target.Handle(), WM_USER + 3, 1, -2)); });
    poster.join();
    // PumpUntil dispatches on this thread, which is why dispatchedOn must equal this thread's id.
    ASSERT_TRUE(PumpUntil([&] { return target.got.size() == 1; }));
    EXPECT_EQ(target.dispatchedOn, std::this_thread::get_id());
    EXPECT_EQ(target.got[0].Msg, WM_USER + 3);
    EXPECT_EQ(target.got[0].LParam, -2);
}

TEST(Messages, PostToAGoneWindowFailsAndQueuedOnesAreDropped) {
    HWND handle;
    {
        Target t;
        handle = t.Handle();
        EXPECT_TRUE(IsWindow(handle));
        // The message is still queued when the target's destructor runs at the end of this block,
        // and IsWindow turns false afterwards.
        EXPECT_TRUE(PostMessage(handle, WM_USER, 0, 0)); // queued, target dies before delivery
    }
    EXPECT_FALSE(IsWindow(handle));
    EXPECT_FALSE(PostMessage(handle, WM_USER, 0, 0));
    PumpFor(20); // the queued message must not reach the freed target
}

// A poster's fallback runs once, only when its message never reaches the target: at once when the
// post fails, when the target goes with the message queued, never after a delivery.
TEST(Messages, AFallbackRunsOnceWhenTheMessageNeverArrives) {
    int fallbacks = 0;
    const auto fallback = [&] { ++fallbacks; };
    {
        Target delivered;
        // Delivered within PumpUntil; the later PumpFor(20) shows that no fallback follows a
        // delivery, even once the target is gone.
        EXPECT_TRUE(PostMessage(delivered.Handle(), WM_USER, 0, 0, fallback));
        ASSERT_TRUE(PumpUntil([&] { return delivered.got.size() == 1; }));
    }
    PumpFor(20);
    EXPECT_EQ(fallbacks, 0);
    HWND handle;
    {
        Target gone;
        handle = gone.Handle();
        // Posted from another thread and never pumped, so the message is still queued when the
        // target is destroyed at the block's end.
        std::thread poster([&] { EXPECT_TRUE(PostMessage(handle, WM_USER, 0, 0, fallback)); });
        poster.join();
        EXPECT_EQ(fallbacks, 0);
    }
    EXPECT_EQ(fallbacks, 1); // when the target went, on its thread
    PumpFor(20);
    EXPECT_EQ(fallbacks, 1);
    // The handle is dead: the post returns false and runs the fallback at once, so the count goes
    // from 1 to 2.
    EXPECT_FALSE(PostMessage(handle, WM_USER, 0, 0, fallback));
    EXPECT_EQ(fallbacks, 2);
}

TEST(Thread, SynchronizeRunsOnTheGuiThreadWhileWaitForServesIt) {
    // Starts running at once; no PumpUntil is used, so the three Synchronize calls run only
    // because WaitFor serves them.
    SyncWorker* w = NewThread<SyncWorker>();
    // No event loop runs here: WaitFor itself must serve the calls.
    w->WaitFor();
    EXPECT_EQ(w->calls.load(), 3);
    EXPECT_EQ(w->ranOn, std::this_thread::get_id());
    EXPECT_TRUE(w->caught);
    delete w;
}

TEST(Thread, SuspendedThreadRunsOnlyAfterStart) {
    struct T : TThread {
        T() : TThread(true) {}
        std::atomic<bool> ran{false};
        void Execute() override { ran = true; }
    };
    T* t = NewThread<T>();
    // 20 ms would give a thread that was not suspended time to set ran.
    usleep(20000);
    EXPECT_FALSE(t->ran.load());
    t->Start();
    t->WaitFor();
    EXPECT_TRUE(t->ran.load());
    delete t;
}

TEST(Thread, FreeOnTerminateDeletesItself) {
    // Static because a local struct's destructor cannot capture; it counts the object deleting
    // itself.
    static std::atomic<int> destroyed{0};
    struct T : TThread {
        T() : TThread(false) { FreeOnTerminate = true; }
        ~T() override { ++destroyed; }
        void Execute() override {}
    };
    // The pointer is dropped on purpose; the object frees itself when Execute ends, and pumping
    // waits for its destructor to count to 1.
    NewThread<T>();
    ASSERT_TRUE(PumpUntil([] { return destroyed.load() == 1; }));
}

TEST(Sync, EventsAndWaitsOnSeveralHandles) {
    TEvent a(false), b(true);
    EXPECT_EQ(a.WaitFor(10), TWaitResult::wrTimeout);
    EXPECT_EQ(b.WaitFor(0), TWaitResult::wrSignaled);
    EXPECT_EQ(b.WaitFor(0), TWaitResult::wrSignaled); // manual reset: stays signalled
    b.ResetEvent();
    EXPECT_EQ(b.WaitFor(0), TWaitResult::wrTimeout);

    // With wait-any the result is WAIT_OBJECT_0 plus the lowest index signalled, so a signalled b
    // gives +1 and a signalled a gives +0.
    HANDLE handles[2] = {a.Handle(), b.Handle()};
    EXPECT_EQ(WaitForMultipleObjects(2, handles, false, 10), WAIT_TIMEOUT);
    b.SetEvent();
    // A second SetEvent on an already signalled event changes nothing: the wait still reports
    // index 1 once.
    b.SetEvent();
    EXPECT_EQ(WaitForMultipleObjects(2, handles, false, 10), WAIT_OBJECT_0 + 1);
    a.SetEvent();
    EXPECT_EQ(WaitForMultipleObjects(2, handles, false, 10), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForMultipleObjects(2, handles, true, 10), WAIT_OBJECT_0);
    b.ResetEvent();
    // Wait-all times out while b is reset even though a is signalled.
    EXPECT_EQ(WaitForMultipleObjects(2, handles, true, 20), WAIT_TIMEOUT);

    std::thread setter([&] {
        usleep(20000);
        b.SetEvent();
    });
    // a is reset so that only the setter's b, 20 ms later, can end the unbounded wait, which must
    // report index 1.
    a.ResetEvent();
    EXPECT_EQ(WaitForMultipleObjects(2, handles, false, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();

    // An unknown handle and a count of zero both fail the wait instead of timing out.
    HANDLE bad = 9999;
    EXPECT_EQ(WaitForMultipleObjects(1, &bad, false, 0), WAIT_FAILED);
    EXPECT_EQ(WaitForMultipleObjects(0, handles, false, 0), WAIT_FAILED);
}

TEST(Sync, SpinLockExcludes) {
    TSpinLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                TSpinGuard g(lock);
                ++counter;
            }
        });
    for (auto& th : threads)
        th.join();
    // Four threads of 20000 increments each give 80000; any increment made outside the lock could
    // lose updates and leave fewer.
    EXPECT_EQ(counter, 80000);
}

TEST(Sync, GuardsHoldAndReleaseAcrossExceptions) {
    TSpinLock lock;
    // A guard lets go when an exception leaves its scope.
    EXPECT_THROW(
        {
            TSpinGuard g(lock);
            EXPECT_FALSE(lock.TryAcquire());
            throw std::runtime_error("x");
        },
        std::runtime_error);
    // Succeeds only because the guard let go when the exception left its scope; the lock is held
    // from here on.
    ASSERT_TRUE(lock.TryAcquire());
    // An unlock guard takes the lock again on the way out, also by an exception.
    EXPECT_THROW(
        {
            TUnlockGuard unlocked(lock);
            ASSERT_TRUE(lock.TryAcquire());
            lock.Release();
            throw std::runtime_error("y");
        },
        std::runtime_error);
    // The unlock guard took the lock back while the exception left, so a second try fails until
    // the release below.
    EXPECT_FALSE(lock.TryAcquire());
    lock.Release();
}

TEST(ScopeExit, RunsOnceOnEveryWayOut) {
    int runs = 0;
    auto leave = [&](bool fail) {
        // Runs when leave returns 1 and again when it throws, bringing runs to 1 and then 2.
        const TScopeExit count([&] { ++runs; });
        if (fail) throw std::runtime_error("x");
        return 1;
    };
    EXPECT_EQ(leave(false), 1);
    EXPECT_EQ(runs, 1);
    EXPECT_THROW(leave(true), std::runtime_error);
    EXPECT_EQ(runs, 2);
}

TEST(Messages, AnExceptionInDispatchIsShownAndTheLoopGoesOn) {
    struct Thrower : TMessageTarget {
        int got = 0;
        void Dispatch(TMessage&) override {
            if (++got == 1) throw Exception("handler failed");
        }
    } target;
    // Catches the box shown for the dispatch's exception instead of showing it, so its count and
    // text can be checked.
    TMessageBoxRecorder boxes;
    PostMessage(target.Handle(), WM_USER, 0, 0);
    PostMessage(target.Handle(), WM_USER, 0, 0);
    // got reaches 2 only if the loop went on to the second message after the first one's dispatch
    // threw.
    ASSERT_TRUE(PumpUntil([&] { return target.got == 2; }));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text, "handler failed");
}

// Each thread let go is counted until it has freed what it holds, a body that throws too: a join before
// then ends false at its bound, one after it true.
TEST(LetGoThreads, EachIsCountedUntilItHasFreedWhatItHolds) {
    // Left alive so that threads still counted by it can never outlast it.
    static TLetGoThreads* const kept = new TLetGoThreads; // never destroyed, as the program's
    TLetGoThreads& threads = *kept;
    std::promise<void> release;
    // Shared so both bodies wait on the same release and go on together once set_value is called.
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> freed{false}, failed{false};
    // Called only when a thread could not be started; failed stays false if both started.
    const auto noThread = [&failed](const std::system_error&) { failed = true; };
    threads.Start(
        "LetGoTest",
        [released, &freed] {
            released.wait();
            freed = true;
        },
        noThread);
    threads.Start(
        "LetGoTest",
        [released] {
            released.wait();
            // Ends by an exception after release, yet must still stop being counted so that the
            // join below succeeds.
            throw std::runtime_error("freeing failed");
        },
        noThread);
    EXPECT_EQ(threads.Running(), 2);
    // Both bodies are still blocked on release, so the join ends false at its 50 ms bound with
    // both still counted.
    EXPECT_FALSE(threads.Join(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    release.set_value();
    EXPECT_TRUE(threads.Join(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
    EXPECT_EQ(threads.Running(), 0);
    EXPECT_TRUE(freed);
    EXPECT_FALSE(failed);
}
