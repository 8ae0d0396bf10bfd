/*
 * Runs GetDiskInfo for each path on a worker of one process-wide TBoundedReads, each job keyed by
 * the source roots and the path. ReadDiskInfos builds one job per path and waits until now plus
 * waitMs. It fills every unanswered slot with GetMountDiskInfo's record and passes late answers
 * on, by path, through the caller's callback. DiskInfoOverdue and RunningDiskInfoReads ask the
 * same pool.
 */
#include "sysinfo/DiskInfoReads.h"

#include "core/BoundedReads.h"
#include "core/Logs.h"

#include <cerrno>
#include <memory>

namespace {

constexpr int kLineNoAnswer = 787;

// Never freed: a worker held by a volume may answer while the program ends.
TBoundedReads& reads() {
    // Built on the first call. The logged path is everything after the second newline of the key,
    // so "/proc\n/sys\n/mnt/a" logs "/mnt/a", and a path holding newlines is kept whole.
    static TBoundedReads* r = new TBoundedReads(
        "DiskInfo", kDiskInfoAnswerMs, [](const TBoundedReads::TJob& job, const std::system_error& e) {
            LogEntry("SysInfo", kLineNoAnswer + 1, "ReadDiskInfos", "Cannot start a thread.", llError,
                     "Volume=" + job.Key.section('\n', 2, -1) + " " + QString::fromLocal8Bit(e.what()),
                     e.code().value(), false);
        });
    return *r;
}

// The roots are part of the key, so the same path read under different trees, as tests build them,
// gets a key of its own.
QString keyOf(const TDiskSources& sources, const QString& path) {
    return sources.ProcRoot + '\n' + sources.SysRoot + '\n' + path;
}

void logNoAnswer(const UnicodeString& path) {
    LogEntry("SysInfo", kLineNoAnswer, "ReadDiskInfos", "The volume does not answer.", llWarning,
             "Volume=" + path, ETIMEDOUT, false);
}

const TDiskInfo& infoOf(const TBoundedReads::TAnswer& answer) {
    return *static_cast<const TDiskInfo*>(answer.get());
}

} // namespace

std::vector<TDiskInfoRead> ReadDiskInfos(const QStringList& paths, const TDiskSources& sources, int waitMs,
                                         QObject* context, TLateDiskInfo late) {
    std::vector<TBoundedReads::TJob> jobs;
    jobs.reserve(static_cast<size_t>(paths.size()));
    for (const QString& path : paths) {
        TBoundedReads::TJob job;
        job.Key = keyOf(sources, path);
        // The sources are copied: the worker may outlive its caller's.
        job.Work = [path, sources] { return std::make_shared<const TDiskInfo>(GetDiskInfo(path, sources)); };
        job.Failed = [path, sources] {
            return std::make_shared<const TDiskInfo>(GetMountDiskInfo(path, sources));
        };
        job.Silent = [path] { logNoAnswer(path); };
        jobs.push_back(std::move(job));
    }
    TBoundedReads::TLate tell;
    if (late)
        tell = [late, paths](size_t i, const TBoundedReads::TAnswer& answer) {
            late(paths[static_cast<int>(i)], infoOf(answer));
        };
    const std::vector<TBoundedReads::TResult> results =
        reads().Read(jobs, TBoundedReads::TClock::now() + std::chrono::milliseconds(waitMs), context, tell);
    std::vector<TDiskInfoRead> out(results.size());
    for (size_t i = 0; i < results.size(); ++i) {
        out[i].Answered = results[i].Answer != nullptr;
        // The silent ones stand as volumes whose information does not read.
        out[i].Info = out[i].Answered ? infoOf(results[i].Answer)
                                      : GetMountDiskInfo(paths[static_cast<int>(i)], sources);
    }
    return out;
}

bool DiskInfoOverdue(const UnicodeString& path, const TDiskSources& sources) {
    return reads().Overdue(keyOf(sources, path));
}

int RunningDiskInfoReads() {
    return reads().Running();
}
