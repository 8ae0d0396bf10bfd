#include "grid/FileCommandRun.h"

#include "core/FileLock.h"
#include "core/Logs.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/LinkReplace.h"
#include "core/fileops/Trash.h"
#include "grid/FolderWalk.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "scan/model/ScanItem.h"

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace nsScan {

namespace {

constexpr char kSource[] = "FileCommands";
constexpr int kLineRefused = 101;
constexpr int kLineFailed = 102;
constexpr int kLineHeldInside = 103;
constexpr int kLineStillAtWork = 104;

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
    const QString at = status.At.isEmpty() ? QString() : QStringLiteral(", at ") + PathText(status.At);
    LogEntry(kSource, line, CommandName(command), FileOpReason(status) + at, llWarning, PathText(path),
             status.Error, false);
}

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The identity to look for: as listed, or as the command's own steps left it.
TFileIdentity Expected(const TFileIdentity& listed, const TOwnChanges* changes) {
    return changes ? changes->Current(listed) : listed;
}

// The identity the command acts on: as expected, or, where the volume numbered the entry anew and it
// was found by what the volume keeps (PlaceFile), as found; its hold keeps that number for the command.
TFileIdentity AsFound(const TFileIdentity& expected, const TPlacedEntry& placed) {
    if (Matches(expected, placed.Stat)) return expected;
    TFileIdentity found = EntryIdentity(placed.Stat);
    found.BirthTime = expected.BirthTime; // compared by PlaceFile where listed
    return found;
}

// The inode a symbolic link leads to, or the entry itself.
bool Resolve(const TPlacedEntry& entry, struct stat& out) {
    out = entry.Stat;
    return !S_ISLNK(entry.Stat.st_mode) || ::stat(entry.Path().constData(), &out) == 0;
}

// SameFile when a kept copy is the file acted on itself; NoKeptCopy when none is left.
TFileOpStatus CheckKept(const TFileCheck& check, const TPlacedEntry& acted, TRealFolders& folders,
                        const TOwnChanges* changes) {
    if (check.Kept.empty()) return {};
    struct stat actedContents {};
    const bool actedResolved = Resolve(acted, actedContents);
    bool anyLeft = false;
    for (const TKeptFile& kept : check.Kept) {
        TPlacedEntry entry;
        if (!PlaceFile(kept.Path, Expected(kept.Identity, changes), entry, &folders, TPlacing::LookOnly).Ok())
            continue;
        if (SameInode(entry.Stat, acted.Stat) || (actedResolved && SameInode(entry.Stat, actedContents)))
            return {TFileOpResult::SameFile, 0};
        struct stat contents = entry.Stat;
        if (kept.Link) {
            if (::stat(entry.Path().constData(), &contents) != 0 || !S_ISREG(contents.st_mode)) continue;
            if (SameInode(contents, acted.Stat)) return {TFileOpResult::SameFile, 0};
            const TFileIdentity listed{static_cast<std::uint64_t>(contents.st_dev),
                                       static_cast<std::uint64_t>(contents.st_ino),
                                       kept.ContentSize,
                                       kept.ContentWriteTime,
                                       kept.ContentChangeTime,
                                       S_IFREG};
            if (Expected(listed, changes) != EntryIdentity(contents)) continue;
        }
        anyLeft = true;
    }
    return anyLeft ? TFileOpStatus{} : TFileOpStatus{TFileOpResult::NoKeptCopy, 0};
}

// Finds each checked file again as the scan saw it; placed receives them in order.
TFileOpStatus RunChecks(const std::vector<TFileCheck>& checks, bool ignoreReadOnly,
                        std::vector<TPlacedEntry>& placed, TRealFolders& folders,
                        const TOwnChanges* changes) {
    placed.resize(checks.size());
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const TFileCheck& check = checks[i];
        TFileOpStatus status = PlaceFile(check.Path, Expected(check.Identity, changes), placed[i], &folders);
        if (status.Ok() && !check.MayBeReadOnly) status = CheckWritable(placed[i], ignoreReadOnly);
        if (status.Ok()) status = CheckKept(check, placed[i], folders, changes);
        if (!status.Ok()) return status;
        // Only the entries acted on (the file, a link's kept copy) stay open: a folder's checks may be many,
        // and the others are used by their stat and path alone.
        if (i > 1) {
            placed[i].Pin.Reset();
            placed[i].Dir.Reset();
        }
    }
    return {};
}

// Whole components: "/a" holds "/a" and "/a/b", not "/ab".
bool PathHolds(const QByteArray& outer, const QByteArray& inner) {
    if (outer == "/") return inner.startsWith('/');
    return inner == outer || inner.startsWith(outer + "/");
}

// The kept copy lies in the walked folder (walked: its real path): the folder that holds its entry, or
// a link's target, is one the walk met, or its real path lies below the walked one (a volume that
// numbers its inodes anew may have given the folder another number since the walk). A copy that is
// gone is left to CheckKept, which does not count it; one whose folder cannot be told counts as inside.
bool KeptInside(const TKeptFile& kept, const TFolderWalk& walk, const QByteArray& walked,
                TRealFolders& folders) {
    TPlacedEntry entry;
    if (!PlaceEntry(kept.Path, entry, &folders, TPlacing::LookOnly).Ok()) return false;
    struct stat folder {};
    if (::fstat(entry.Dir.Get(), &folder) != 0 || walk.Holds(folder) || PathHolds(walked, entry.Folder))
        return true;
    if (!S_ISLNK(entry.Stat.st_mode)) return false;
    char target[PATH_MAX];
    if (!::realpath(entry.Path().constData(), target)) return false;
    if (PathHolds(walked, PathFolder(target))) return true;
    const TFd targetFolder(OpenRealPath(PathFolder(target), O_PATH | O_DIRECTORY));
    return targetFolder.Get() < 0 || ::fstat(targetFolder.Get(), &folder) != 0 || walk.Holds(folder);
}

// Walks the folder: everything in it passes the owner rule, no mount lies below
// it. shownAs: the folder's path as the job names it, for the log.
TFileOpStatus WalkOwned(const TPlacedEntry& folder, bool ignoreReadOnly, const QByteArray& shownAs,
                        TFolderWalk& walk) {
    const QByteArray walked = folder.Path();
    QByteArray held; // the entry inside that the runner may not take
    const TFileOpStatus status = WalkFolder(folder, walk, [&](const TPlacedEntry& entry, bool top) {
        const TFileOpStatus writable = CheckWritable(entry, ignoreReadOnly);
        if (writable.Ok() || top) return writable;
        held = shownAs + entry.Path().mid(walked.size());
        return TFileOpStatus{TFileOpResult::ReadOnly, 0,
                             entry.Stat.st_uid == ::geteuid() ? kFolderHoldsReadOnly : kFolderHoldsOthers};
    });
    if (!held.isEmpty()) LogOutcome(TFileCommand::DeleteFolder, held, status, kLineHeldInside);
    return status;
}

// The kept copies of each group checked with the folder (placed: its checked
// files) that lie outside the walked folder; each group must keep one there.
TFileOpStatus KeptOutside(const TFileJob& job, const std::vector<TPlacedEntry>& placed,
                          const TFolderWalk& walk, const QByteArray& walked, TRealFolders& folders,
                          const TOwnChanges* changes, std::vector<TFileCheck>& outside) {
    outside.assign(job.Checks.size(), {});
    for (std::size_t i = 0; i < job.Checks.size(); ++i) {
        if (job.Checks[i].Kept.empty()) continue;
        outside[i] = job.Checks[i];
        outside[i].Kept.clear();
        for (const TKeptFile& kept : job.Checks[i].Kept)
            if (!KeptInside(kept, walk, walked, folders)) outside[i].Kept.push_back(kept);
        if (outside[i].Kept.empty()) return {TFileOpResult::NoKeptCopy, 0, kKeptCopiesInside};
        const TFileOpStatus status = CheckKept(outside[i], placed[i], folders, changes);
        if (!status.Ok()) return status;
    }
    return {};
}

// The folder found again, still the folder the command was given, and walked
// just before it goes: everything in it passes the owner rule, no mount lies
// below it, and each group checked with it (placed: its checked files) keeps a
// copy outside it; the trash checks the files and those copies again with
// lastCheck where it acts. Once the folder has landed in the trash's files/,
// which no one else may write, it is walked again there with the same rules:
// a file saved into it or a mount made below it since the first walk puts it
// back, refused.
TFileOpStatus TrashFolder(const TFileJob& job, const std::vector<TPlacedEntry>& placed, bool ignoreReadOnly,
                          TRealFolders& folders, const TOwnChanges* changes,
                          const std::function<TFileOpStatus()>& lastCheck) {
    TPlacedEntry folder;
    TFileOpStatus status = PlaceEntry(job.Path, folder);
    if (!status.Ok()) return status;
    // The folder at the path, held: by its number, or on a volume that numbers its inodes anew by its type.
    if (!S_ISDIR(folder.Stat.st_mode) || static_cast<std::uint64_t>(folder.Stat.st_dev) != job.FolderDevice ||
        (static_cast<std::uint64_t>(folder.Stat.st_ino) != job.FolderInode &&
         !folders.Renumbers(folder.Dir.Get(), folder.Stat)))
        return {TFileOpResult::Changed, 0};
    const TFileIdentity found{job.FolderDevice, static_cast<std::uint64_t>(folder.Stat.st_ino)};
    TFolderWalk walk;
    status = WalkOwned(folder, ignoreReadOnly, job.Path, walk);
    if (!status.Ok()) return status;
    std::vector<TFileCheck> outside;
    status = KeptOutside(job, placed, walk, folder.Path(), folders, changes, outside);
    if (!status.Ok()) return status;
    const auto checkAgain = [&]() -> TFileOpStatus {
        TFileOpStatus again = lastCheck();
        for (std::size_t i = 0; again.Ok() && i < outside.size(); ++i)
            if (!outside[i].Kept.empty()) again = CheckKept(outside[i], placed[i], folders, changes);
        return again;
    };
    const auto checkLanded = [&](int filesFd, const QByteArray& name, const struct stat&) -> TFileOpStatus {
        TPlacedEntry landed;
        landed.Dir.Reset(::fcntl(filesFd, F_DUPFD_CLOEXEC, 0));
        if (landed.Dir.Get() < 0) return {TFileOpResult::Failed, errno, kFolderUnreadable};
        landed.Folder = folder.Folder; // logged only, under the job's path
        landed.Name = name;
        if (::fstatat(filesFd, name.constData(), &landed.Stat, AT_SYMLINK_NOFOLLOW) != 0)
            return {TFileOpResult::Failed, errno, kFolderUnreadable};
        TFolderWalk again;
        TFileOpStatus landedStatus = WalkOwned(landed, ignoreReadOnly, job.Path, again);
        std::vector<TFileCheck> keptNow;
        if (landedStatus.Ok())
            landedStatus = KeptOutside(job, placed, again, folder.Path(), folders, changes, keptNow);
        return landedStatus;
    };
    return TrashAt(folder.Dir.Get(), folder.Folder, folder.Name, found, checkAgain, checkLanded);
}

// Joins and frees, off the GUI thread and one after another, the runs whose owners went.
class TRunReaper {
public:
    ~TRunReaper() { JoinAll(); }
    void Add(std::unique_ptr<TFileCommandRun> run) {
        const std::lock_guard<std::mutex> guard(Lock);
        Runs.push_back(std::move(run));
        if (Thread.joinable() && Ended) Thread.join(); // ended after a bounded join left it
        if (!Thread.joinable()) {
            Ended = false;
            Stopping = false;
            Thread = std::thread([this] { RunThreadBody("TRunReaper", [this] { Reap(); }); });
        }
        Wake.notify_all();
    }
    void JoinAll() { JoinAll(std::chrono::steady_clock::time_point::max()); }
    // False when runs are still at work at until: each is logged, and the reaper is left to them.
    bool JoinAll(std::chrono::steady_clock::time_point until) {
        std::unique_lock<std::mutex> guard(Lock);
        Stopping = true;
        Wake.notify_all();
        const auto ended = [this] { return Ended || !Thread.joinable(); };
        if (until == std::chrono::steady_clock::time_point::max())
            Wake.wait(guard, ended);
        else if (!Wake.wait_until(guard, until, ended)) {
            if (Current) LogStillAtWork(*Current);
            for (const auto& run : Runs)
                LogStillAtWork(*run);
            return false;
        }
        std::thread thread = std::move(Thread);
        {
            const TUnlockGuard<std::unique_lock<std::mutex>> unlocked(guard);
            if (thread.joinable()) thread.join();
        }
        Stopping = false;
        return true;
    }

    bool AtWork() {
        const std::lock_guard<std::mutex> guard(Lock);
        return Current || !Runs.empty();
    }

private:
    // Until no run is left once JoinAll asks.
    void Reap() {
        for (;;) {
            std::unique_ptr<TFileCommandRun> run;
            {
                std::unique_lock<std::mutex> guard(Lock);
                Wake.wait(guard, [this] { return !Runs.empty() || Stopping; });
                if (Runs.empty()) {
                    Ended = true;
                    Wake.notify_all();
                    return;
                }
                run = std::move(Runs.front());
                Runs.pop_front();
                Current = run.get();
            }
            run.reset(); // cancelled already: waits for the step under way
            const std::lock_guard<std::mutex> guard(Lock);
            Current = nullptr;
        }
    }
    static constexpr const char* kLogStillPreparing =
        "The command still prepares at the program's end: the program ends without it";
    static constexpr const char* kLogStillWaiting =
        "The command still waits for the disk at the program's end: the program ends without it";
    static void LogStillAtWork(const TFileCommandRun& run) {
        const QByteArray path = run.PathUnderWay();
        LogEntry(kSource, kLineStillAtWork, CommandName(run.Command),
                 run.Preparing() ? kLogStillPreparing : kLogStillWaiting, llWarning,
                 path.isNull() ? QString() : PathText(path), 0, false);
    }

    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<std::unique_ptr<TFileCommandRun>> Runs;
    TFileCommandRun* Current = nullptr; // the run being joined
    bool Stopping = false;
    bool Ended = false; // the thread's body has returned
    std::thread Thread;
};

TRunReaper& Reaper() {
    static TRunReaper reaper;
    return reaper;
}

} // namespace

TFileIdentity ItemIdentity(const TItemFile& file) {
    const bool link = (file.Attributes & kFileAttributeReparsePoint) != 0;
    return {file.Device,        file.Inode,      file.FindSize,
            file.LastWriteTime, file.ChangeTime, static_cast<std::uint32_t>(link ? S_IFLNK : S_IFREG),
            file.BirthTime};
}

TFileIdentity EntryIdentity(const struct stat& st) {
    TFileIdentity identity = IdentityOf(st);
    if (S_ISLNK(st.st_mode)) identity.Size = 0;
    return identity;
}

void SetItemIdentity(TItemFile& file, const TFileIdentity& identity) {
    file.Device = identity.Device;
    file.Inode = identity.Inode;
    file.FindSize = identity.Size;
    file.LastWriteTime = identity.WriteTime;
    file.ChangeTime = identity.ChangeTime;
    file.BirthTime = identity.BirthTime;
    if (file.Attributes & kFileAttributeReparsePoint) return; // its contents are another file's
    file.RealSize = identity.Size;
    file.ContentWriteTime = identity.WriteTime;
    file.ContentChangeTime = identity.ChangeTime;
}

void TOwnChanges::Note(const struct stat& before, const struct stat& after) {
    if (!SameInode(before, after)) return;
    const TFileIdentity found = EntryIdentity(before), left = EntryIdentity(after);
    // A step of Corvina's adds or takes links and sets the change time; new bytes are someone else's.
    if (found.Size != left.Size || found.WriteTime != left.WriteTime) return;
    TStates& states = Inodes[{left.Device, left.Inode}];
    if (states.Now.Inode != 0)
        states.Before.insert({states.Now.Size, states.Now.WriteTime, states.Now.ChangeTime});
    states.Before.insert({found.Size, found.WriteTime, found.ChangeTime});
    states.Now = left;
}

TFileIdentity TOwnChanges::Current(const TFileIdentity& identity) const {
    const auto at = Inodes.find({identity.Device, identity.Inode});
    if (at == Inodes.end()) return identity;
    const TStates& states = at->second;
    // The steps keep the inode, and so its birth time, which a stat does not give.
    TFileIdentity now = states.Now;
    now.BirthTime = identity.BirthTime;
    const bool own =
        identity == now || states.Before.count({identity.Size, identity.WriteTime, identity.ChangeTime});
    return own ? now : identity;
}

TFileCommandRun::TFileCommandRun(TFileCommand command, std::vector<TFileJob> jobs, bool ignoreReadOnly)
    : Command(command), Jobs(std::move(jobs)), IgnoreReadOnly(ignoreReadOnly) {}

TFileCommandRun::~TFileCommandRun() {
    Cancel();
    Join();
}

void EndFileCommandRun(std::unique_ptr<TFileCommandRun> run, int waitMs) {
    if (!run) return;
    run->Cancel();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    while (!run->Done() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (run->Done())
        run.reset(); // its worker has ended: the join is at once
    else
        Reaper().Add(std::move(run));
}

void JoinEndedFileCommandRuns() {
    Reaper().JoinAll();
}

bool JoinEndedFileCommandRuns(std::chrono::steady_clock::time_point until) {
    return Reaper().JoinAll(until);
}

bool FileCommandRunsAtWork() {
    return Reaper().AtWork();
}

void TFileCommandRun::Cancel() {
    const std::lock_guard<std::mutex> guard(ProceedLock);
    CancelFlag.store(true);
    ProceedWake.notify_all();
}

void TFileCommandRun::Proceed(std::vector<TFileJob> jobs, TOpening opening) {
    const std::lock_guard<std::mutex> guard(ProceedLock);
    Jobs = std::move(jobs);
    Opening = std::move(opening);
    Proceeding = true;
    ProceedWake.notify_all();
}

QByteArray TFileCommandRun::PathUnderWay() const {
    const int at = UnderWay.load();
    return at >= 0 ? Jobs[static_cast<std::size_t>(at)].Path : QByteArray();
}

bool TFileCommandRun::PrepareAndWait() {
    if (!Prepare) return true;
    Prepare(CancelFlag);
    PreparingFlag.store(false);
    if (CancelFlag.load()) return false;
    PreparedFlag.store(true);
    std::unique_lock<std::mutex> guard(ProceedLock);
    ProceedWake.wait(guard, [this] { return Proceeding || CancelFlag.load(); });
    return Proceeding && !CancelFlag.load();
}

void TFileCommandRun::Start() {
    PreparingFlag.store(static_cast<bool>(Prepare));
    Worker = std::thread([this] {
        const TFileLockCancelScope cancelScope(&CancelFlag); // a Cancel ends any wait for a file lock
        const bool whole = RunThreadBody("TFileCommandRun", [this] {
            if (!PrepareAndWait()) return;
            if (BeforeJobs) BeforeJobs();
            std::vector<TMadeFolder> made;
            if (Opening && !Opening(&made)) {
                OpeningRefused = true;
                return;
            }
            Run();
            // Cancelled (it may have come while the folders were made): what it made and left empty goes.
            if (CancelFlag.load() && !made.empty()) RemoveMadeFolders(made);
        });
        if (!whole) {
            // Cut short: the job under way failed (its status is written last); the rest stay Cancelled.
            const int at = UnderWay.load();
            if (at >= 0)
                Jobs[static_cast<std::size_t>(at)].Status = {TFileOpResult::Failed, 0,
                                                             "the work ended by an error"};
        }
        // The private folders the command kept in its folders go before it says it is done.
        Sweep.EndCommand();
        LeftBehind = Sweep.Left();
        Finished.store(true);
    });
}

// A file moved, noted at once: a kill or the program's end keeps the entries of what was moved. After a
// failed note the later moves are not noted (each would wait for the list again); Noted says why.
void TFileCommandRun::NoteMoved(const TFileJob& job) {
    if (NoteFolder.isEmpty() || !Noted.Ok()) return;
    if (!Notes) Notes = std::make_unique<TMovedListNotes>(NoteFolder);
    if (!RunThreadBody("TFileCommandRun", [&] { Noted = Notes->Note({MovedFileOf(job.Target, job.After)}); }))
        Noted = {TMovedListResult::Failed, 0, "the work ended by an error"};
}

void TFileCommandRun::Join() {
    if (Worker.joinable()) Worker.join();
}

void TFileCommandRun::Run() {
    // What killed commands left is found again before any job.
    Sweep.SweepKilledCommands();
    // A move killed after its rename is listed by the next command where this one would have noted it.
    if (Command == TFileCommand::Move && !NoteFolder.isEmpty()) Sweep.ListMovesIn(NoteFolder);
    // A lock held past its bound is waited for once a command: the rest is refused with its reason.
    std::optional<TFileOpStatus> busy;
    for (std::size_t i = 0; i < Jobs.size(); ++i) {
        if (CancelFlag.load()) break;
        UnderWay.store(static_cast<int>(i));
        if (JobBegins) JobBegins(i);
        if (busy) {
            LogOutcome(Command, Jobs[i].Path, *busy, kLineRefused);
            Jobs[i].Status = *busy;
        } else {
            // A move's notes stand until the file is in the storage folder's list.
            std::optional<TTemporaryNote> moving;
            if (Command == TFileCommand::Move) moving.emplace(&Sweep).Hold();
            Execute(Command, Jobs[i], IgnoreReadOnly, &Sweep, &Folders, &OwnChanges);
            if (Jobs[i].Status.Result == TFileOpResult::Busy) busy = Jobs[i].Status;
            if (Command == TFileCommand::Move && (Jobs[i].Status.Ok() || MovedAllTheSame(Jobs[i].Status)))
                NoteMoved(Jobs[i]);
        }
        UnderWay.store(-1);
        DoneCount.fetch_add(1);
    }
}

void TFileCommandRun::Execute(TFileCommand command, TFileJob& job, bool ignoreReadOnly, TLeftoverSweep* sweep,
                              TRealFolders* folders, TOwnChanges* changes) {
    // The job's status is written last: a job cut short by an exception keeps "not done".
    TRealFolders once;
    TRealFolders& known = folders ? *folders : once;
    std::vector<TPlacedEntry> placed;
    TFileOpStatus status = RunChecks(job.Checks, ignoreReadOnly, placed, known, changes);
    if (!status.Ok()) {
        LogOutcome(command, job.Path, status, kLineRefused);
        job.Status = status;
        return;
    }
    // The trash runs the checks again once its journal is held, just before the rename.
    const auto checkAgain = [&] {
        std::vector<TPlacedEntry> again;
        return RunChecks(job.Checks, ignoreReadOnly, again, known, changes);
    };
    switch (command) {
    case TFileCommand::Delete:
        status = TrashAt(placed[0].Dir.Get(), placed[0].Folder, placed[0].Name,
                         AsFound(Expected(job.Checks[0].Identity, changes), placed[0]), checkAgain);
        break;
    case TFileCommand::DeleteFolder:
        status = TrashFolder(job, placed, ignoreReadOnly, known, changes, checkAgain);
        break;
    case TFileCommand::Move:
    case TFileCommand::Copy: {
        TTargetFolder folder;
        status = folder.Open(job.TargetRoot, PathFolder(job.Path), 0700, sweep);
        // A cancel that came while the target's folders were made (a volume that did not answer) lands
        // nothing, and the folders made go again.
        if (status.Ok() && CancelRequested()) status = TFileOpStatus(TFileOpResult::Cancelled);
        if (status.Ok())
            status = command == TFileCommand::Move
                         ? MoveEntry(placed[0], folder.Fd(), PathName(job.Target), sweep)
                         : CopyEntry(placed[0], folder.Fd(), PathName(job.Target), sweep);
        if (!status.Ok()) folder.UndoMade();
        if ((status.Ok() || MovedAllTheSame(status)) && command == TFileCommand::Move)
            StatAtWithBirth(folder.Fd(), PathName(job.Target).constData(), AT_SYMLINK_NOFOLLOW, job.After,
                            job.AfterBirthTime);
        break;
    }
    case TFileCommand::SymbolicLinks:
    case TFileCommand::HardLinks: {
        const bool hard = command == TFileCommand::HardLinks;
        struct stat compared {}; // the master (its target, for a link) as compared
        status = ReplaceEntryWithLink(placed[1], placed[0], hard, sweep, &compared);
        if (!status.Ok()) break;
        StatAtWithBirth(placed[0].Dir.Get(), placed[0].Name.constData(), AT_SYMLINK_NOFOLLOW, job.After,
                        job.AfterBirthTime);
        const TFileIdentity left = EntryIdentity(job.After), linked = EntryIdentity(compared);
        if (!hard) {
            job.LinkedContents = compared;
            char real[PATH_MAX];
            job.LinkedPath = ::realpath(job.Target.constData(), real) ? QByteArray(real) : job.Target;
        } else if (!SameInode(job.After, compared) || left.Size != linked.Size ||
                   left.WriteTime != linked.WriteTime) {
            job.After = {}; // written by someone else since the rename: no state of the command's to list
            job.AfterBirthTime = 0;
        } else if (changes) {
            // A hard link's new name is the master's inode, with its new link count and change time.
            changes->Note(compared, job.After);
        }
        break;
    }
    }
    // The file acted on, held by its inode since its check: its state after the step is read through it.
    const bool noted = changes && command != TFileCommand::DeleteFolder && command != TFileCommand::Copy;
    struct stat left {};
    if (status.Ok() && noted && placed[0].Pin.Get() >= 0 && ::fstat(placed[0].Pin.Get(), &left) == 0)
        changes->Note(placed[0].Stat, left);
    if (!status.Ok()) LogOutcome(command, job.Path, status, kLineFailed);
    job.Status = status;
}

} // namespace nsScan
