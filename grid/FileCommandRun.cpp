#include "grid/FileCommandRun.h"

#include "core/FileLock.h"
#include "core/Logs.h"
#include "core/Trash.h"
#include "platform/Thread.h"
#include "scan/model/ScanItem.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace nsScan {

namespace {

constexpr char kSource[] = "FileCommands";
constexpr int kLineRefused = 101;
constexpr int kLineFailed = 102;

const char* CommandName(TFileCommand command) {
    switch (command) {
    case TFileCommand::Delete:
        return "Delete";
    case TFileCommand::DeleteFolder:
        return "DeleteFolder";
    case TFileCommand::Move:
        return "Move";
    case TFileCommand::Copy:
        return "Copy";
    case TFileCommand::SymbolicLinks:
        return "SymbolicLinks";
    case TFileCommand::HardLinks:
        return "HardLinks";
    }
    return "";
}

void LogOutcome(TFileCommand command, const QByteArray& path, const TFileOpStatus& status, int line) {
    if (!Logs) return;
    Logs->Log(kSource, line, CommandName(command), FileOpReason(status), llWarning, PathText(path),
              status.Error, false);
}

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The inode a symbolic link leads to, or the entry itself.
bool Resolve(const TPlacedEntry& entry, struct stat& out) {
    out = entry.Stat;
    return !S_ISLNK(entry.Stat.st_mode) || ::stat(entry.Path().constData(), &out) == 0;
}

// SameFile when a kept copy is the file acted on itself; NoKeptCopy when none is left.
TFileOpStatus CheckKept(const TFileCheck& check, const TPlacedEntry& acted, TRealFolders& folders) {
    if (check.Kept.empty()) return {};
    struct stat actedContents {};
    const bool actedResolved = Resolve(acted, actedContents);
    bool anyLeft = false;
    for (const TKeptFile& kept : check.Kept) {
        TPlacedEntry entry;
        if (!PlaceFile(kept.Path, kept.Identity, entry, &folders).Ok()) continue;
        if (SameInode(entry.Stat, acted.Stat) || (actedResolved && SameInode(entry.Stat, actedContents)))
            return {TFileOpResult::SameFile, 0};
        struct stat contents = entry.Stat;
        if (kept.Link) {
            if (::stat(entry.Path().constData(), &contents) != 0 || !S_ISREG(contents.st_mode)) continue;
            if (SameInode(contents, acted.Stat)) return {TFileOpResult::SameFile, 0};
            if (static_cast<std::uint64_t>(contents.st_size) != kept.ContentSize ||
                FileTimeFromTimespec(contents.st_mtim) != kept.ContentWriteTime ||
                FileTimeFromTimespec(contents.st_ctim) != kept.ContentChangeTime)
                continue;
        }
        anyLeft = true;
    }
    return anyLeft ? TFileOpStatus{} : TFileOpStatus{TFileOpResult::NoKeptCopy, 0};
}

// Finds each checked file again as the scan saw it; placed receives them in order.
TFileOpStatus RunChecks(const std::vector<TFileCheck>& checks, bool ignoreReadOnly,
                        std::vector<TPlacedEntry>& placed, TRealFolders& folders) {
    placed.resize(checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const TFileCheck& check = checks[i];
        TFileOpStatus status = PlaceFile(check.Path, check.Identity, placed[i], &folders);
        if (status.Ok() && !check.MayBeReadOnly) status = CheckWritable(placed[i], ignoreReadOnly);
        if (status.Ok()) status = CheckKept(check, placed[i], folders);
        if (!status.Ok()) return status;
    }
    return {};
}

// The folder itself, found again: still the folder the command was given.
TFileOpStatus TrashFolder(const TFileJob& job) {
    TPlacedEntry folder;
    const TFileOpStatus placed = PlaceEntry(job.Path, folder);
    if (!placed.Ok()) return placed;
    if (!S_ISDIR(folder.Stat.st_mode) || static_cast<std::uint64_t>(folder.Stat.st_dev) != job.FolderDevice ||
        static_cast<std::uint64_t>(folder.Stat.st_ino) != job.FolderInode)
        return {TFileOpResult::Changed, 0};
    return TrashAt(folder.Dir.Get(), folder.Folder, folder.Name);
}

} // namespace

TFileCommandRun::TFileCommandRun(TFileCommand command, std::vector<TFileJob> jobs, bool ignoreReadOnly)
    : Command(command), Jobs(std::move(jobs)), IgnoreReadOnly(ignoreReadOnly) {}

TFileCommandRun::~TFileCommandRun() {
    Cancel();
    Join();
}

void TFileCommandRun::Start() {
    Worker = std::thread([this] {
        const TFileLockCancelScope cancelScope(&CancelFlag); // a Cancel ends any wait for a file lock
        const bool whole = RunThreadBody("TFileCommandRun", [this] {
            if (BeforeJobs) BeforeJobs();
            Run();
        });
        if (whole) return;
        // Cut short: the job under way failed (its status is written last); the rest stay Cancelled.
        const int at = UnderWay.load();
        if (at >= 0)
            Jobs[static_cast<std::size_t>(at)].Status = {TFileOpResult::Failed, 0,
                                                         "the work ended by an error"};
        Finished.store(true);
    });
}

void TFileCommandRun::Join() {
    if (Worker.joinable()) Worker.join();
}

void TFileCommandRun::Run() {
    for (std::size_t i = 0; i < Jobs.size(); ++i) {
        if (CancelFlag.load()) break;
        UnderWay.store(static_cast<int>(i));
        if (JobBegins) JobBegins(i);
        Execute(Command, Jobs[i], IgnoreReadOnly, &Sweep, &Folders);
        UnderWay.store(-1);
        DoneCount.fetch_add(1);
    }
    Finished.store(true);
}

void TFileCommandRun::Execute(TFileCommand command, TFileJob& job, bool ignoreReadOnly, TLeftoverSweep* sweep,
                              TRealFolders* folders) {
    // The job's status is written last: a job cut short by an exception keeps "not done".
    TRealFolders once;
    std::vector<TPlacedEntry> placed;
    TFileOpStatus status = RunChecks(job.Checks, ignoreReadOnly, placed, folders ? *folders : once);
    if (!status.Ok()) {
        LogOutcome(command, job.Path, status, kLineRefused);
        job.Status = status;
        return;
    }
    switch (command) {
    case TFileCommand::Delete:
        status = TrashAt(placed[0].Dir.Get(), placed[0].Folder, placed[0].Name);
        break;
    case TFileCommand::DeleteFolder:
        status = TrashFolder(job);
        break;
    case TFileCommand::Move:
    case TFileCommand::Copy: {
        TTargetFolder folder;
        status = folder.Open(job.TargetRoot, PathFolder(job.Path), 0700, sweep);
        if (status.Ok())
            status = command == TFileCommand::Move
                         ? MoveEntry(placed[0], folder.Fd(), PathName(job.Target), sweep)
                         : CopyEntry(placed[0], folder.Fd(), PathName(job.Target), sweep);
        if (!status.Ok()) folder.UndoMade();
        break;
    }
    case TFileCommand::SymbolicLinks:
    case TFileCommand::HardLinks:
        status = ReplaceEntryWithLink(placed[1], placed[0], command == TFileCommand::HardLinks, sweep);
        if (status.Ok())
            ::fstatat(placed[0].Dir.Get(), placed[0].Name.constData(), &job.After, AT_SYMLINK_NOFOLLOW);
        break;
    }
    if (!status.Ok()) LogOutcome(command, job.Path, status, kLineFailed);
    job.Status = status;
}

} // namespace nsScan
