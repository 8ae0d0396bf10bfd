/*
 * Reads folders for the tree on TBoundedReads workers, keyed by the kind of ask and the path, so
 * that a second ask for a path whose read is still running waits on the same answer. ReadOnDisk
 * does the blocking work: a stat for a StatOnly ask, or else a listing with links followed, plus a
 * lookup of each Check name that the listing did not show. ReadFolder wraps that in a job together
 * with an EIO answer and a silence log. Covers then tells whether an answer made for one ask also
 * serves another.
 */
#include "sources/FolderReads.h"

#include "core/BoundedReads.h"
#include "core/Logs.h"
#include "scan/model/ScanItem.h"

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <unordered_set>

namespace {

constexpr int kLineSilentVolume = 961;
constexpr int kLineNoThread = 962;

// Never freed: a worker held by a mount may answer while the program ends.
TBoundedReads& reads() {
    static TBoundedReads* r = new TBoundedReads(
        "FolderReads", kFolderAnswerMs, [](const TBoundedReads::TJob& job, const std::system_error& e) {
            // job.Key.mid(1) drops the one-letter kind prefix and leaves the path's text for the
            // log.
            LogEntry("DiskView", kLineNoThread, "ReadFolder", "Cannot start a thread.", llError,
                     job.Key.mid(1) + " " + QString::fromLocal8Bit(e.what()), e.code().value(), false);
        });
    return *r;
}

TFolderAnswer ReadOnDisk(const TFolderAsk& ask) {
    TFolderAnswer answer;
    struct stat info {};
    if (ask.StatOnly) {
        // stat follows links, so a link to a folder counts as a folder.
        answer.IsFolder = ::stat(ask.Path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
        return answer;
    }
    TListFilter filter;
    filter.Folders = true;
    filter.Files = ask.Files;
    filter.FollowLinks = true;
    std::vector<QByteArray> all;
    // Every folder name is collected only when there are names to check against it.
    if (!ask.Check.empty()) filter.AllFolders = &all;
    answer.Error = ListDirectory(ask.Path, filter, &answer.Folders, &answer.Files);
    if (ask.Check.empty()) return answer;
    // Not among the names read: a folder may still answer to it (a volume that folds case, a mount root).
    const std::unordered_set<QByteArray> present(all.begin(), all.end());
    // Example: Path "/mnt/a" and name "x" give "/mnt/a/x"; "/mnt/a/" is used as it stands.
    const QByteArray folder = ask.Path.endsWith('/') ? ask.Path : ask.Path + '/';
    for (const QByteArray& name : ask.Check)
        if (!present.contains(name) &&
            !(::stat((folder + name).constData(), &info) == 0 && S_ISDIR(info.st_mode)))
            answer.Gone.push_back(name);
    return answer;
}

TFolderAnswerPtr answerOf(const TBoundedReads::TAnswer& answer) {
    return std::static_pointer_cast<const TFolderAnswer>(answer);
}

} // namespace

TFolderAnswerPtr ReadFolder(const std::shared_ptr<const TFolderAsk>& ask, TFolderClock::time_point until,
                            QObject* context, TLateFolderAnswer late, bool* joined) {
    TBoundedReads::TJob job;
    // The prefix keeps a stat-only ask and a listing of the same path from joining each other's
    // read.
    job.Key = (ask->StatOnly ? "s" : "l") + nsScan::PathText(ask->Path);
    // The ask is shared: the worker may outlive its caller.
    job.Work = [ask] {
        auto answer = std::make_shared<TFolderAnswer>(ReadOnDisk(*ask));
        // Asked names the ask that this answer was made for; Covers compares later asks with it.
        answer->Asked = ask;
        return TBoundedReads::TAnswer(std::move(answer));
    };
    // An answer with an error is taken by Covers for any ask, so every caller that joins this one
    // accepts it.
    job.Failed = [ask] {
        auto answer = std::make_shared<TFolderAnswer>();
        answer->Error = EIO;
        answer->Asked = ask;
        return TBoundedReads::TAnswer(std::move(answer));
    };
    job.Silent = [function = ask->Function, path = nsScan::PathText(ask->Path)] {
        LogSilentFolder(function, path);
    };
    TBoundedReads::TLate tell;
    // Without late, tell stays empty and an answer that arrives too late reaches nobody.
    if (late) tell = [late](size_t, const TBoundedReads::TAnswer& answer) { late(answerOf(answer)); };
    // Only one job is passed, so front() holds its result.
    const TBoundedReads::TResult result = reads().Read({job}, until, context, tell).front();
    if (joined) *joined = result.Joined;
    return answerOf(result.Answer);
}

bool Covers(const TFolderAnswer& answer, const TFolderAsk& ask) {
    // Example: an answer whose ask checked {a, b} covers an ask that checks {a}, but not one that
    // checks {a, c}.
    if (answer.Error != 0 || answer.Asked.get() == &ask) return true;
    // An ask that wants files is not served by a listing made without them.
    if (!answer.Asked || (ask.Files && !answer.Asked->Files)) return false;
    if (ask.Check.empty()) return true;
    const std::vector<QByteArray>& asked = answer.Asked->Check;
    const std::unordered_set<QByteArray> checked(asked.begin(), asked.end());
    return std::all_of(ask.Check.begin(), ask.Check.end(),
                       [&](const QByteArray& name) { return checked.contains(name); });
}

void LogSilentFolder(const char* function, const UnicodeString& path) {
    LogEntry("DiskView", kLineSilentVolume, function, "Cannot list the folder.", llWarning,
             path + " (the volume does not answer)", ETIMEDOUT, false);
}

int RunningFolderReads() {
    return reads().Running();
}
