#include "platform/Thread.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::thread::id mainThread = std::this_thread::get_id();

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
    if (!QCoreApplication::instance()) return;
    std::call_once(once, [] {
        waker = new SyncWaker;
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
        lock.unlock();
        try {
            (*req->fn)();
        } catch (...) {
            req->error = std::current_exception();
        }
        lock.lock();
        req->done = true;
        ran = true;
        syncCond.notify_all();
    }
    return ran;
}

} // namespace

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
    if (syncQueue.empty() && timeoutMs > 0)
        syncCond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !syncQueue.empty(); });
    return runQueued(lock);
}

void TThread::Synchronize(const std::function<void()>& fn) {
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
    if (req.error) std::rethrow_exception(req.error);
}

TThread::TThread(bool createSuspended) : suspended_(createSuspended) {}

TThread::~TThread() {
    // Owners terminate and wait before deleting; this is the last resort.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            terminated_.store(true);
            thread_.join();
        }
    }
}

void TThread::AfterConstruction() {
    if (!suspended_) Start();
}

void TThread::Start() {
    if (started_) return;
    started_ = true;
    std::lock_guard lock(startMutex_);
    thread_ = std::thread([this] { Run(); });
}

void TThread::Run() {
    { std::lock_guard lock(startMutex_); }
    threadId_.store(GetCurrentThreadId());
    try {
        Execute();
    } catch (...) {
        // An exception must not leave a thread; Execute implementations log their own.
    }
    try {
        DoTerminate();
    } catch (...) {
    }
    const bool freeSelf = FreeOnTerminate;
    {
        std::lock_guard lock(syncMutex);
        finished_.store(true, std::memory_order_release);
    }
    syncCond.notify_all();
    if (freeSelf) {
        thread_.detach();
        delete this;
    }
}

void TThread::Terminate() {
    terminated_.store(true, std::memory_order_release);
}

void TThread::WaitFor() {
    if (!started_ || FreeOnTerminate) return;
    if (IsMainThread()) {
        std::unique_lock lock(syncMutex);
        for (;;) {
            runQueued(lock);
            if (finished_.load()) break;
            syncCond.wait(lock, [&] { return finished_.load() || !syncQueue.empty(); });
        }
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}
