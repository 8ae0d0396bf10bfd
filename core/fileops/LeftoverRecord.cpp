// A command's record in the runner's data folder: made locked, and, left
// unlocked by a killed command, read whole and cleared line by line on a
// worker of its own, its waiting lines kept in a new record for a later command.
#include "core/fileops/LeftoverRecord.h"

#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverSettle.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/NotedFolder.h"
#include "platform/ScopeExit.h"
#include "platform/Thread.h"

#include <QFile>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace nsFileOps;
using namespace nsLeftovers;

TCommandRecord::~TCommandRecord() {
    if (!Path.isEmpty()) ::unlink(Path.constData()); // still locked: no one takes it for a killed one's
}

namespace nsLeftovers {

// One record's clearing on a worker of its own: the line under way, and when it began.
struct TRecordWork {
    std::mutex Mutex;
    std::condition_variable Finished;
    bool Done = false;
    qsizetype At = -1;
    std::chrono::steady_clock::time_point Since = std::chrono::steady_clock::now();
    TNamed Named;
    QList<QByteArray> Lines; // the record's, to name what waits
};

} // namespace nsLeftovers

namespace {

// How long a record's work may go without moving on to its next line before the command goes on without it.
constexpr int kRecordAnswerMs = 500;
// How long its line may go unanswered before its volume is said not to answer.
constexpr int kRecordSilentMs = 5000;

constexpr char kRecordPrefix[] = ".corvina-made-";
constexpr char kNewRecordPrefix[] = ".corvina-new-"; // locked, not named yet

// Clears the lines of the record name in recordsFolder (open as folder; the
// record open as record and locked), the last noted first; then the record
// goes, or where lines wait, a new record holds them and the old one goes.
void ClearRecord(const std::shared_ptr<TRecordWork>& work, const TFd& folder, TCommandRecord& record,
                 const QByteArray& recordsFolder, const QByteArray& name, const QList<QByteArray>& lines,
                 const TClearLine& clear) {
    TNamed named;
    std::vector<char> settled(static_cast<std::size_t>(lines.size()), 1);
    {
        SweptRecord = record.Fd.Get();
        const TScopeExit noRecord([] { SweptRecord = -1; });
        TRecordFolders folders(lines);
        std::vector<char> missed(static_cast<std::size_t>(lines.size()), 0);
        const auto clearLine = [&](qsizetype i) {
            {
                const std::lock_guard<std::mutex> guard(work->Mutex);
                work->At = i;
                work->Since = std::chrono::steady_clock::now();
            }
            const int before = folders.Missed();
            settled[static_cast<std::size_t>(i)] = clear(lines[i].split(' '), folders, &named) ? 1 : 0;
            missed[static_cast<std::size_t>(i)] = folders.Missed() > before ? 1 : 0;
        };
        for (qsizetype i = lines.size() - 1; i >= 0; --i)
            if (!lines[i].isEmpty()) clearLine(i);
        // A folder not found may have been hidden by a rename racing the looks: looked for once more.
        if (folders.Missed() > 0) {
            folders.LookAgain();
            for (qsizetype i = lines.size() - 1; i >= 0; --i)
                if (missed[static_cast<std::size_t>(i)]) clearLine(i);
        }
    }
    {
        // What is left is in the data folder.
        const std::lock_guard<std::mutex> guard(work->Mutex);
        work->Since = std::chrono::steady_clock::now();
    }
    QByteArray waiting;
    bool anySettled = false;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (!settled[static_cast<std::size_t>(i)])
            waiting += lines[i] + '\n';
        else
            anySettled = anySettled || !lines[i].isEmpty();
    if (waiting.isEmpty()) {
        ::unlinkat(folder.Get(), name.constData(), 0);
    } else if (!anySettled) {
        // Every line waits: the record stays as it is.
    } else if (const std::unique_ptr<TCommandRecord> kept = NewRecord(recordsFolder);
               kept && WriteAll(kept->Fd.Get(), waiting.constData(), waiting.size())) {
        kept->Path.clear(); // it stays, for a later command, once its lock goes with it
        ::unlinkat(folder.Get(), name.constData(), 0);
    } else {
        LogEntry(
            kSource, kLineRecordKept, "TLeftoverSweep",
            "The lines that wait in a killed command's record could not be written apart: it is kept whole",
            llWarning, PathForLog(recordsFolder + "/" + name), errno, false);
    }
    record.Lock.reset(); // free for the next command as soon as this one is told
    {
        const std::lock_guard<std::mutex> guard(work->Mutex);
        work->Named = std::move(named);
        work->Done = true;
    }
    work->Finished.notify_all();
}

} // namespace

namespace nsLeftovers {

thread_local int SweptRecord = -1;

QByteArray TemporariesFolder() {
    return QFile::encodeName(GetDataFolder()) + "/temporaries";
}

namespace {

// Waits until the work ends, or its line under way has gone ms without moving on. True when it ended: what
// it named is added to named.
bool WaitForWork(TRecordWork& work, int ms, TNamed* named) {
    std::unique_lock<std::mutex> wait(work.Mutex);
    for (;;) {
        if (work.Done) break;
        const auto due = work.Since + std::chrono::milliseconds(ms);
        if (std::chrono::steady_clock::now() >= due) return false;
        work.Finished.wait_until(wait, due);
    }
    if (named) named->insert(named->end(), work.Named.begin(), work.Named.end());
    return true;
}

} // namespace

void NameRecordsLeft(TRecordsLeft& left, TNamed* named) {
    for (const std::shared_ptr<TRecordWork>& work : left)
        if (!WaitForWork(*work, kRecordSilentMs, named)) {
            // Its volume did not answer within the wait.
            const std::lock_guard<std::mutex> guard(work->Mutex);
            NameWaiting(named, work->Lines, work->At);
        }
    left.clear();
}

void ClearRecordsOfKilledCommands(const QByteArray& recordsFolder, const TClearLine& clear, TNamed* named,
                                  TRecordsLeft* left) {
    const TFd folder(::open(recordsFolder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0) return;
    std::vector<QByteArray> records;
    {
        TFd listed(::dup(folder.Get()));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) return;
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        while (const dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, kRecordPrefix, sizeof kRecordPrefix - 1) == 0 ||
                std::strncmp(entry->d_name, kNewRecordPrefix, sizeof kNewRecordPrefix - 1) == 0)
                records.emplace_back(entry->d_name);
    }
    for (const QByteArray& name : records) {
        // Held open and locked (the lock goes before the descriptor) until its work ends.
        auto record = std::make_shared<TCommandRecord>();
        record->Fd.Reset(::openat(folder.Get(), name.constData(),
                                  O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (record->Fd.Get() < 0 || ::fstat(record->Fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        record->Lock = std::make_unique<TFileLockGuard>(record->Fd.Get(), 0);
        if (!record->Lock->Locked())
            continue; // a live command's, or one still at work on a mount that does not answer
        // Whole, or not at all: a line not read would go with the record.
        QByteArray text;
        char buffer[16384];
        ssize_t n = 0;
        for (off_t at = 0;; at += n) {
            n = ::pread(record->Fd.Get(), buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) {
                n = 0;
                continue;
            }
            if (n <= 0) break;
            text.append(buffer, n);
        }
        if (n < 0) {
            LogEntry(kSource, kLineRecordUnread, "TLeftoverSweep",
                     "A killed command's record cannot be read: it is left for a later command", llWarning,
                     PathForLog(recordsFolder + "/" + name), errno, false);
            continue;
        }
        const QList<QByteArray> lines = text.split('\n');
        auto work = std::make_shared<TRecordWork>();
        work->Lines = lines;
        auto own = std::make_shared<TFd>(::dup(folder.Get()));
        auto body = [work, own, record, recordsFolder, name, lines, clear] {
            if (!RunThreadBody("TLeftoverSweep", [&] {
                    ClearRecord(work, *own, *record, recordsFolder, name, lines, clear);
                })) {
                record->Lock.reset();
                {
                    const std::lock_guard<std::mutex> guard(work->Mutex);
                    work->Done = true;
                }
                work->Finished.notify_all();
            }
        };
        try {
            std::thread(body).detach();
        } catch (const std::system_error&) {
            body(); // no worker: on this thread
        }
        if (WaitForWork(*work, kRecordAnswerMs, named)) continue;
        // Still waiting for a volume, which may yet answer: the command goes on meanwhile.
        Step(fsLeftoverLeftToWorker);
        if (!named) continue; // nothing to name
        if (left) {
            left->push_back(work);
        } else {
            TRecordsLeft one{work};
            NameRecordsLeft(one, named);
        }
    }
}

} // namespace nsLeftovers

namespace nsFileOps {

QByteArray MadeFoldersFolder() {
    return QFile::encodeName(GetDataFolder()) + "/made-folders";
}

// A new record in folder, locked before it takes its name; null (errno set) when none can be made.
std::unique_ptr<TCommandRecord> NewRecord(const QByteArray& folder) {
    int error = 0;
    if (!MakeFolders(folder, 0700, &error)) {
        errno = error;
        return nullptr;
    }
    auto record = std::make_unique<TCommandRecord>();
    QByteArray name;
    for (int attempt = 0; attempt < 16 && record->Fd.Get() < 0; ++attempt) {
        name = TemporaryName("new");
        record->Fd.Reset(::open((folder + "/" + name).constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (record->Fd.Get() < 0 && errno != EEXIST) return nullptr;
    }
    if (record->Fd.Get() < 0) return nullptr;
    const QByteArray made = folder + "/" + name;
    record->Lock = std::make_unique<TFileLockGuard>(record->Fd.Get(), 0);
    const QByteArray named =
        folder + "/" + kRecordPrefix + name.mid(static_cast<qsizetype>(sizeof kNewRecordPrefix) - 1);
    if (!record->Lock->Locked() || ::rename(made.constData(), named.constData()) != 0) {
        error = record->Lock->Locked() ? errno : record->Lock->Error();
        ::unlink(made.constData());
        errno = error;
        return nullptr;
    }
    record->Path = named;
    return record;
}

} // namespace nsFileOps
