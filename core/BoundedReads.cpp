/*
 * Runs keyed reads on detached threads and waits for each one only up to a bound, and callers that
 * ask for the same key while it runs share one read. Read starts or joins a TPending for each job
 * under the mutex, then waits until the earlier of the caller's deadline and the read's due time.
 * For reads still running it queues late callbacks, which finish posts to the application's
 * thread. The state is held by shared pointers, so workers and timers can outlive the
 * TBoundedReads. tellOverdue fires each read's Silent callback once after its due time passes.
 */
#include "core/BoundedReads.h"

#include "platform/Thread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace {

using TClock = TBoundedReads::TClock;
using TAnswer = TBoundedReads::TAnswer;

// One key's read, from its worker's start until its answer.
struct TPending {
    QString Key;
    // The start time plus AnswerMs; waits and overdue checks use it.
    TClock::time_point Due;
    bool Done = false;
    // Set once Silent has been told, so it is told only once.
    bool Logged = false;
    TAnswer Answer;
    std::function<void()> Silent;
    // What to tell on the GUI thread when the answer comes.
    std::vector<std::function<void(const TAnswer&)>> Late;
};

} // namespace

// Running holds only reads whose worker has not yet finished, and no more than one per key. Live
// counts the started workers that have not yet returned.
struct TBoundedReads::TState {
    const char* Owner;
    int AnswerMs;
    std::function<void(const TJob&, const std::system_error&)> NoThread;
    mutable std::mutex Mutex;
    std::condition_variable Answered;
    std::map<QString, std::shared_ptr<TPending>> Running;
    // Atomic so Running() reads it without the mutex.
    std::atomic<int> Live{0};
};

namespace {

using TState = TBoundedReads::TState;

// Each running read past its bound, told once.
void tellOverdue(TState& s) {
    // The callbacks are gathered under the lock and called after it is released, so a callback
    // that calls Overdue does not block on the held mutex.
    std::vector<std::function<void()>> silent;
    {
        const std::lock_guard<std::mutex> guard(s.Mutex);
        const auto now = TClock::now();
        for (auto& [key, read] : s.Running)
            if (!read->Done && !read->Logged && read->Due <= now) {
                read->Logged = true;
                if (read->Silent) silent.push_back(read->Silent);
            }
    }
    for (const auto& tell : silent)
        tell();
}

void finish(TState& s, const std::shared_ptr<TPending>& read, const TAnswer& answer) {
    std::vector<std::function<void(const TAnswer&)>> late;
    {
        const std::lock_guard<std::mutex> guard(s.Mutex);
        read->Answer = answer;
        read->Done = true;
        // Late is emptied under the same lock that sets Done; Read adds to Late only while Done is
        // false, so no callback is lost.
        late.swap(read->Late);
        const auto it = s.Running.find(read->Key);
        // The key's entry is erased only when it still holds this read.
        if (it != s.Running.end() && it->second == read) s.Running.erase(it);
    }
    s.Answered.notify_all();
    QCoreApplication* app = QCoreApplication::instance();
    // Each late callback is queued to the application object and runs in its event loop; without
    // an application it is dropped.
    for (auto& tell : late)
        if (app)
            QMetaObject::invokeMethod(
                app, [tell = std::move(tell), answer] { tell(answer); }, Qt::QueuedConnection);
}

void readOnWorker(const std::shared_ptr<TState>& s, const std::shared_ptr<TPending>& read,
                  const TBoundedReads::TJob& job) {
    TAnswer answer;
    // A failed body, as RunThreadBody reports it, gives job.Failed() as the answer.
    if (!RunThreadBody(s->Owner, [&] { answer = job.Work(); })) answer = job.Failed();
    finish(*s, read, answer);
    --s->Live;
}

// The running read of the job's key, or a new one with its worker started; under the lock.
std::shared_ptr<TPending> readOf(const std::shared_ptr<TState>& s, const TBoundedReads::TJob& job,
                                 TClock::time_point now, bool* joined) {
    // A job whose key is already running shares that read, and its own Work is not run.
    if (const auto it = s->Running.find(job.Key); it != s->Running.end()) {
        *joined = true;
        return it->second;
    }
    auto read = std::make_shared<TPending>();
    read->Key = job.Key;
    read->Due = now + std::chrono::milliseconds(s->AnswerMs);
    read->Silent = job.Silent;
    ++s->Live;
    try {
        // The job is copied: the worker may outlive its caller.
        std::thread(readOnWorker, s, read, job).detach();
    } catch (const std::system_error& e) {
        // When no thread can be started, NoThread is told and the read is answered Failed at once.
        // It is not put in Running, so a later ask for the key tries again.
        --s->Live;
        if (s->NoThread) s->NoThread(job, e);
        read->Answer = job.Failed();
        read->Done = true;
        return read;
    }
    s->Running.emplace(job.Key, read);
    return read;
}

} // namespace

TBoundedReads::TBoundedReads(const char* owner, int answerMs,
                             std::function<void(const TJob&, const std::system_error&)> noThread)
    : State(std::make_shared<TState>()) {
    State->Owner = owner;
    State->AnswerMs = answerMs;
    State->NoThread = std::move(noThread);
}

TBoundedReads::~TBoundedReads() = default;

std::vector<TBoundedReads::TResult>
TBoundedReads::Read(const std::vector<TJob>& jobs, TClock::time_point until, QObject* context, TLate late) {
    TState& s = *State;
    const auto now = TClock::now();
    std::vector<std::shared_ptr<TPending>> asked;
    asked.reserve(jobs.size());
    std::vector<TResult> out(jobs.size());
    TClock::time_point lastDue = now;
    {
        std::unique_lock<std::mutex> lock(s.Mutex);
        // Every read is started before any wait, so they run side by side. E.g. two new reads due
        // 200 ms on, with until 1 s away, take about 200 ms in all, not 400. A key given twice in
        // jobs joins its own first read.
        for (size_t i = 0; i < jobs.size(); ++i)
            asked.push_back(readOf(State, jobs[i], now, &out[i].Joined));
        for (const auto& read : asked)
            s.Answered.wait_until(lock, std::min(until, read->Due), [&] { return read->Done; });
        // Guards each late callback, which is skipped once context has been destroyed.
        const QPointer<QObject> receiver(context);
        for (size_t i = 0; i < asked.size(); ++i) {
            TPending& read = *asked[i];
            if (read.Done) {
                out[i].Answer = read.Answer;
                continue;
            }
            // The latest due time among the reads still running sets the timer below.
            lastDue = std::max(lastDue, read.Due);
            if (context && late)
                read.Late.push_back([receiver, late, i](const TAnswer& answer) {
                    if (receiver) late(i, answer);
                });
        }
    }
    tellOverdue(s);
    // The timer fires 1 ms after the last due time, so reads still running get Silent told even if
    // Read is not called again; it holds State, not this.
    if (context && lastDue > TClock::now()) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(lastDue - TClock::now()).count();
        QTimer::singleShot(static_cast<int>(ms) + 1, context, [state = State] { tellOverdue(*state); });
    }
    return out;
}

bool TBoundedReads::Overdue(const QString& key) const {
    const std::lock_guard<std::mutex> guard(State->Mutex);
    const auto it = State->Running.find(key);
    // True only for a read still in Running, unanswered and past its due time.
    return it != State->Running.end() && !it->second->Done && it->second->Due <= TClock::now();
}

int TBoundedReads::Running() const {
    // Counts workers, so callers that joined a read add nothing.
    return State->Live.load();
}
