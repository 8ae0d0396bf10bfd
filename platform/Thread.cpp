/*
 * Runs a TThread's Execute and DoTerminate on a std::thread, sends any exception that escapes to
 * the installed hook or to stderr, and lets other threads run calls on the GUI thread. Synchronize
 * queues a request that points at the caller's function, then blocks until the GUI thread marks it
 * done. The GUI thread drains the queue from a posted Qt event, from CheckSynchronize, or while it
 * waits in WaitFor. One mutex and condition guard both the queue and each thread's Finished flag,
 * so one notify_all wakes whichever waiter is concerned.
 */
#include "platform/Thread.h"

#include "platform/Exception.h"
#include "platform/Sync.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <deque>
#include <exception>
#include <mutex>
#include <sys/syscall.h>
#include <typeinfo>
#include <unistd.h>

namespace {

// Taken when static initialisation runs; SetMainThread replaces it with the calling thread.
std::thread::id mainThread = std::this_thread::get_id();

// Lives on the stack of the caller blocked in Synchronize, and the queue holds only its address,
// so that caller must not return before done is set.
struct SyncRequest {
    const std::function<void()>* fn;
    std::exception_ptr error;
    bool done = false;
};

// One mutex and condition for the queue of synchronised calls and for thread
// ends, so that the GUI thread's WaitFor wakes for either. Never destroyed: a
// self-freeing thread may still be ending while the process exits.
std::mutex& syncMutex = *new std::mutex;
std::condition_variable& syncCond = *new std::condition_variable;
std::deque<SyncRequest*>& syncQueue = *new std::deque<SyncRequest*>;

const QEvent::Type kSyncEvent = static_cast<QEvent::Type>(QEvent::User + 2);

// Wakes the GUI thread's event loop so that it serves the queue.
class SyncWaker : public QObject {
protected:
    void customEvent(QEvent* e) override {
        if (e->type() == kSyncEvent) CheckSynchronize(0);
    }
};

void wakeEventLoop() {
    static SyncWaker* waker = nullptr;
    static std::once_flag once;
    // Without an application nothing is posted, and queued calls wait until the GUI thread calls
    // CheckSynchronize or WaitFor.
    if (!QCoreApplication::instance()) return;
    std::call_once(once, [] {
        waker = new SyncWaker;
        // Moved to the application's thread so that its customEvent, and with it CheckSynchronize,
        // runs on the GUI thread.
        waker->moveToThread(QCoreApplication::instance()->thread());
    });
    QCoreApplication::postEvent(waker, new QEvent(kSyncEvent));
}

// Runs the queued calls; called with the lock held, returns with it held.
bool runQueued(std::unique_lock<std::mutex>& lock) {
    bool ran = false;
    while (!syncQueue.empty()) {
        SyncRequest* req = syncQueue.front();
        syncQueue.pop_front();
        {
            // The lock is released while fn runs, so other threads can queue calls and ending
            // threads can set their Finished flag meanwhile.
            TUnlockGuard unlocked(lock);
            try {
                (*req->fn)();
            } catch (...) {
                req->error = std::current_exception();
            }
        }
        // Set after the lock is taken again, so the waiter's predicate cannot read it between its
        // check and its wait.
        req->done = true;
        ran = true;
        syncCond.notify_all();
    }
    return ran;
}

std::atomic<TThreadExceptionHook> threadExceptionHook{nullptr};

// The readable name of a type, as the compiler spells it in source.
UnicodeString demangled(const char* mangled) {
    int status = 0;
    char* name = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    // A non-zero status falls back to the mangled name.
    const UnicodeString text = status == 0 && name ? QString::fromUtf8(name) : QString::fromUtf8(mangled);
    std::free(name);
    return text;
}

// Type and text of the exception being handled; called inside a catch block.
void describeCurrentException(UnicodeString& typeName, UnicodeString& text) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    typeName = type ? demangled(type->name()) : UnicodeString("unknown");
    try {
        // Throws the exception again only to test its type; the first handler that matches picks
        // the text.
        throw;
    } catch (const Exception& e) {
        text = e.Message;
    } catch (const std::exception& e) {
        text = QString::fromUtf8(e.what());
    } catch (...) {
        text.clear(); // a type without a text
    }
}

// Hands the exception being handled to the hook; called inside a catch block.
void reportThreadException(const UnicodeString& owner, const char* function) {
    UnicodeString typeName, text;
    describeCurrentException(typeName, text);
    const UnicodeString name = owner.isEmpty() ? UnicodeString("Thread") : owner;
    try {
        // If the hook throws, the report falls through to stderr instead.
        if (const TThreadExceptionHook hook = threadExceptionHook.load()) {
            hook(name, function, typeName, text);
            return;
        }
    } catch (...) {
        // the hook failed: say it the plain way below
    }
    std::fprintf(stderr, "%s::%s ended by an exception: %s%s%s\n", qUtf8Printable(name), function,
                 qUtf8Printable(typeName), text.isEmpty() ? "" : ": ", qUtf8Printable(text));
}

} // namespace

bool RunThreadBody(const UnicodeString& owner, const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (...) {
        reportThreadException(owner, "Execute");
        return false;
    }
}

void SetThreadExceptionHook(TThreadExceptionHook hook) {
    threadExceptionHook.store(hook);
}

void SetMainThread() {
    mainThread = std::this_thread::get_id();
}
bool IsMainThread() {
    return std::this_thread::get_id() == mainThread;
}
std::uint64_t GetCurrentThreadId() {
    return static_cast<std::uint64_t>(syscall(SYS_gettid));
}

bool CheckSynchronize(int timeoutMs) {
    if (!IsMainThread()) return false;
    std::unique_lock lock(syncMutex);
    // Waits only on an empty queue with a positive timeout; with 0 it runs what is queued and
    // returns at once.
    if (syncQueue.empty() && timeoutMs > 0)
        syncCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !syncQueue.empty(); });
    return runQueued(lock);
}

void TThread::Synchronize(const std::function<void()>& fn) {
    // On the GUI thread fn runs directly, so its exception reaches the caller without a queue.
    if (IsMainThread()) {
        fn();
        return;
    }
    SyncRequest req{&fn, nullptr, false};
    {
        std::lock_guard lock(syncMutex);
        syncQueue.push_back(&req);
    }
    syncCond.notify_all();
    wakeEventLoop();
    std::unique_lock lock(syncMutex);
    syncCond.wait(lock, [&] { return req.done; });
    // An exception caught on the GUI thread is thrown again here, in the caller.
    if (req.error) std::rethrow_exception(req.error);
}

TThread::TThread(bool createSuspended) : Suspended(createSuspended) {}

TThread::~TThread() {
    // Owners terminate and wait before deleting; this is the last resort.
    if (NativeThread.joinable()) {
        // A thread cannot join itself, so when the destructor runs on its own thread the thread is
        // detached.
        if (NativeThread.get_id() == std::this_thread::get_id()) {
            NativeThread.detach();
        } else {
            FTerminated.store(true);
            NativeThread.join();
        }
    }
}

UnicodeString TThread::OwnerName() const {
    return demangled(typeid(*this).name());
}

void TThread::AfterConstruction() {
    FOwnerName = OwnerName();
    if (!Suspended) Start();
}

void TThread::Start() {
    if (FStarted) return;
    FStarted = true;
    std::lock_guard lock(StartMutex);
    NativeThread = std::thread([this] { Run(); });
}

void TThread::Run() {
    { std::lock_guard lock(StartMutex); }
    FThreadID.store(GetCurrentThreadId());
    try {
        Execute();
    } catch (...) {
        ReportException("Execute");
    }
    try {
        DoTerminate();
    } catch (...) {
        ReportException("DoTerminate");
    }
    // Read into a local before Finished is published, so the test below reads no member once a
    // waiter may act.
    const bool freeSelf = FreeOnTerminate;
    {
        // Set under the queue mutex so that WaitFor's predicate check and wait cannot miss this
        // notify.
        std::lock_guard lock(syncMutex);
        FFinished.store(true, std::memory_order_release);
    }
    syncCond.notify_all();
    if (freeSelf) {
        NativeThread.detach();
        delete this;
    }
}

void TThread::ReportException(const char* function) {
    reportThreadException(FOwnerName, function);
}

void TThread::Terminate() {
    FTerminated.store(true, std::memory_order_release);
}

void TThread::WaitFor() {
    // A self-freeing thread may delete itself at any time, so it is never waited on.
    if (!FStarted || FreeOnTerminate) return;
    if (IsMainThread()) {
        std::unique_lock lock(syncMutex);
        for (;;) {
            // Serving the queue before testing Finished lets a thread blocked in Synchronize
            // complete its call and reach its end.
            runQueued(lock);
            if (FFinished.load()) break;
            syncCond.wait(lock, [&] { return FFinished.load() || !syncQueue.empty(); });
        }
    }
    // Finished alone does not mean that Run has returned; the join waits for the native thread to
    // exit.
    if (NativeThread.joinable() && NativeThread.get_id() != std::this_thread::get_id()) NativeThread.join();
}
