// TThread: a thread object in the VCL's manner, over std::thread.
//
// A thread runs Execute once. Since a C++ base cannot start a thread before the
// derived constructor has finished, threads are made with NewThread<T>(...),
// which constructs the object and then starts it (unless it was created
// suspended, in which case Start() does). An owner that keeps the object calls
// Terminate and WaitFor, then deletes it. A thread with FreeOnTerminate deletes
// itself when Execute returns; nobody may touch it after it may have ended.
//
// Synchronize runs a call on the GUI thread while the calling thread waits. The
// GUI thread serves such calls from its event loop, and also while it waits in
// WaitFor or CheckSynchronize, so a join never deadlocks on a synchronised call.
// Never pump the event loop inside a synchronised call.
//
// An exception that leaves Execute (or DoTerminate) ends the thread, but not in
// silence: the thread base hands its type and text to the hook the program
// installs (SetThreadExceptionHook; the log lives in a higher layer), which
// records it as an Error of the thread's owner. Without a hook it goes to stderr.
// A plain std::thread runs its body through RunThreadBody for the same net.
#pragma once

#include "platform/Types.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TThread {
public:
    explicit TThread(bool createSuspended);
    virtual ~TThread();
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    // Starts a thread created suspended; does nothing when it already runs.
    void Start();
    // Asks Execute to end: sets Terminated. Derived classes may wake their waits.
    virtual void Terminate();
    bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
    bool Finished() const { return FFinished.load(std::memory_order_acquire); }
    bool Started() const { return FStarted; }
    // Waits until Execute has returned; on the GUI thread it serves synchronised calls meanwhile.
    void WaitFor();
    std::uint64_t ThreadID() const { return FThreadID.load(); }

    bool FreeOnTerminate = false;

    // Runs fn on the GUI thread while the caller waits; an exception in fn is
    // raised again in the caller. Called on the GUI thread, it runs fn at once.
    static void Synchronize(const std::function<void()>& fn);

protected:
    virtual void Execute() = 0;
    // The owner named when an exception ends the thread: by default the class
    // name. Read once, when NewThread has made the object.
    virtual UnicodeString OwnerName() const;
    // Runs on the thread after Execute, before it may free itself.
    virtual void DoTerminate() {}

private:
    template <class T, class... A> friend T* NewThread(A&&... args);
    void AfterConstruction();
    void Run();
    // Called inside a catch block on the ending thread.
    void ReportException(const char* function);

    std::mutex StartMutex; // held while NativeThread is assigned
    std::thread NativeThread;
    std::atomic<bool> FTerminated{false};
    std::atomic<bool> FFinished{false};
    std::atomic<std::uint64_t> FThreadID{0};
    bool Suspended;
    bool FStarted = false;
    UnicodeString FOwnerName;
};

template <class T, class... A> T* NewThread(A&&... args) {
    T* t = new T(std::forward<A>(args)...);
    t->AfterConstruction();
    return t;
}

// Receives an exception that ended a thread: the thread's owner, the function it
// left ("Execute" or "DoTerminate"), the exception's type and its text (empty
// when the type has none). Runs on the ending thread; must not throw.
using TThreadExceptionHook = void (*)(const UnicodeString& owner, const char* function,
                                      const UnicodeString& typeName, const UnicodeString& text);
// Installed at start-up; null puts the default (stderr) back.
void SetThreadExceptionHook(TThreadExceptionHook hook);

// The same net for the body of a plain std::thread: an exception that leaves
// body goes to the hook as one that ended owner's "Execute", and false comes
// back, so that the thread can tell its owner its work was cut short.
bool RunThreadBody(const UnicodeString& owner, const std::function<void()>& body);

// Marks the calling thread as the GUI thread (done by the program entry and the test main).
void SetMainThread();
bool IsMainThread();
// The calling thread's id, as the log prints it.
std::uint64_t GetCurrentThreadId();
// On the GUI thread: runs every pending synchronised call, waiting up to timeoutMs
// for the first one. True when at least one ran.
bool CheckSynchronize(int timeoutMs = 0);
