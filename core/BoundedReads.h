// Reads that may wait for good, off the asking thread, each with a bound.
//
// A call into a file system (statvfs, opendir, stat) waits for as long as the
// volume's server pleases: a stopped FUSE or network server holds the calling
// thread for good. So each read runs on a worker of its own, and a key whose
// worker is still in the system gets no second one: a new request waits on the
// same answer (and is told it joined it). The caller waits up to a bound of its
// choice, for each read no longer than the read's own answer bound, and takes
// what has answered. A read still silent answerMs after its worker started is
// told once (its job's Silent). An answer that comes after the caller stopped
// waiting reaches the caller's callback on the GUI thread, as long as the
// callback's context object lives. No worker is ever joined: one held by the
// kernel ends, and frees what it holds, when its call returns.
#pragma once

#include "platform/Types.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <system_error>
#include <vector>

class TBoundedReads {
public:
    using TClock = std::chrono::steady_clock;
    using TAnswer = std::shared_ptr<const void>;

    struct TJob {
        QString Key;                     // one read in the system per key
        std::function<TAnswer()> Work;   // on the worker
        std::function<TAnswer()> Failed; // the answer when Work throws or no worker starts
        std::function<void()> Silent;    // tells that the read is past its answer bound
    };
    struct TResult {
        TAnswer Answer;      // null: not come yet
        bool Joined = false; // the answer is that of a read asked earlier
    };
    using TLate = std::function<void(size_t index, const TAnswer& answer)>;

    // owner: the name an exception of a worker is logged under; noThread tells a worker that did not start.
    TBoundedReads(const char* owner, int answerMs,
                  std::function<void(const TJob&, const std::system_error&)> noThread);
    ~TBoundedReads();
    TBoundedReads(const TBoundedReads&) = delete;
    TBoundedReads& operator=(const TBoundedReads&) = delete;

    // The answer of each job, in order. Waits until until at most. A late answer
    // goes to late (on the GUI thread) while context lives; without context nothing is told later.
    std::vector<TResult> Read(const std::vector<TJob>& jobs, TClock::time_point until,
                              QObject* context = nullptr, TLate late = {});
    // Whether the key has a read in the system that is past its bound.
    bool Overdue(const QString& key) const;
    // The workers still waiting.
    int Running() const;

    struct TState;

private:
    std::shared_ptr<TState> State; // the workers' too
};
