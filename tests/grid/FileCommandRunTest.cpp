// A file command's worker cut short by an exception: logged as the thread's,
// the run ends, and its jobs say what was and was not done. The states a
// command's own steps explain, and only those, are taken for its files'. Each
// deletion is checked again where it acts (a folder's kept copies outside it
// too), and a trash journal held past its bound, from the first file or taken
// during the command, ends the waits of the whole command.
#include "grid/FileCommandRun.h"
#include "FileTestSupport.h"
#include "core/FileLock.h"
#include "core/Libspec.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/ReasonTexts.h"
#include "tests/TestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OtherUser.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nsScan;

TEST(FileCommandRun, AnExceptionEndsTheRunLoggedWithItsJobsAccounted) {
    const struct {
        const char* what;
        bool insideAJob; // the first job had begun when the worker failed
        TFileOpResult firstAfter;
    } cases[] = {
        {"before any job", false, TFileOpResult::Cancelled},
        {"inside the first job", true, TFileOpResult::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TTestLog log;
        TThreadExceptionsLogged hook;
        QTemporaryDir dir;
        std::vector<TFileJob> jobs(2);
        for (int i = 0; i < 2; ++i) {
            jobs[i].Path = QFile::encodeName(dir.filePath("f" + QString::number(i)));
            QFile file(QFile::decodeName(jobs[i].Path));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        TFileCommandRun run(TFileCommand::Delete, std::move(jobs), false);
        if (c.insideAJob)
            run.JobBegins = [](std::size_t) { throw std::bad_alloc(); };
        else
            run.BeforeJobs = [] { throw std::bad_alloc(); };
        run.Start();
        ASSERT_TRUE(PumpUntil([&] { return run.Done(); }));
        run.Join();
        EXPECT_EQ(run.Jobs[0].Status.Result, c.firstAfter);
        EXPECT_EQ(run.Jobs[1].Status.Result, TFileOpResult::Cancelled);
        for (const TFileJob& job : run.Jobs)
            EXPECT_TRUE(QFile::exists(QFile::decodeName(job.Path)));
        const QStringList ended = log.Finish().filter("Exception ended the thread");
        ASSERT_EQ(ended.size(), 1);
        EXPECT_TRUE(ended[0].startsWith("[Error]"));
        EXPECT_TRUE(ended[0].contains("TFileCommandRun")) << ended[0].toStdString();
        EXPECT_TRUE(ended[0].contains("std::bad_alloc")) << ended[0].toStdString();
    }
}

// A step of Corvina's adds or takes links and sets a new change time; a new
// size or modification time on the inode is someone else's write, never noted.
TEST(FileCommandRun, OwnChangesAreOnlyLinksAndChangeTime) {
    struct stat found {};
    found.st_mode = S_IFREG | 0644;
    found.st_dev = 1;
    found.st_ino = 2;
    found.st_size = 10;
    found.st_nlink = 1;
    found.st_mtim = {1000, 0};
    found.st_ctim = {1100, 0};
    const TFileIdentity listed = EntryIdentity(found);
    const struct {
        const char* name;
        void (*change)(struct stat&);
        bool noted;
    } cases[] = {
        {"a link more, a new change time", [](struct stat& st) { ++st.st_nlink; }, true},
        {"a new size", [](struct stat& st) { st.st_size = 11; }, false},
        {"a new modification time", [](struct stat& st) { st.st_mtim.tv_sec = 1500; }, false},
        {"another inode", [](struct stat& st) { st.st_ino = 3; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat left = found;
        left.st_ctim = {2000, 0};
        c.change(left);
        TOwnChanges changes;
        changes.Note(found, left);
        EXPECT_EQ(changes.Current(listed), c.noted ? EntryIdentity(left) : listed);
    }
}
namespace {

// The test's own data home: its trash and the trash's journal.
struct TPrivateHome {
    TPrivateHome() : root(QFile::encodeName(dir.path())), oldXdg(qgetenv("XDG_DATA_HOME")) {
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
    }
    ~TPrivateHome() { qputenv("XDG_DATA_HOME", oldXdg); }
    QByteArray Trash() const { return root + "/xdg/Trash"; }
    QTemporaryDir dir;
    QByteArray root, oldXdg;
};

QByteArray Contents(const QByteArray& path) {
    QFile f(QFile::decodeName(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

QByteArray Write(const QByteArray& path, const QByteArray& bytes) {
    MakeFolders(PathFolder(path), 0755);
    QFile f(QFile::decodeName(path));
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    return path;
}

struct stat LStat(const QByteArray& path) {
    struct stat st {};
    ::lstat(path.constData(), &st);
    return st;
}

bool IsEmptyFolder(const QByteArray& path) {
    return QDir(QFile::decodeName(path))
        .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
}

using gridtest::AtHookStep;
using gridtest::HookStep;
using gridtest::RunAtHookStep;

// Within one command, what its own step did to a file is no change by anyone
// else: the trash's rename of one of two hard links, listed as two duplicates,
// gives their inode a new change time, and the second name is still found as
// listed and goes too.
TEST(FileCommandRun, AStepsOwnChangeKeepsTheFilesOtherNameAsListed) {
    TPrivateHome home;
    const QByteArray master = Write(home.root + "/kept/m.bin", "same");
    const QByteArray one = Write(home.root + "/dups/one.bin", "same"), other = home.root + "/dups/other.bin";
    ASSERT_EQ(::link(one.constData(), other.constData()), 0);
    const TKeptFile kept{master, IdentityOf(LStat(master))};
    std::vector<TFileJob> jobs(2);
    for (int i = 0; i < 2; ++i) {
        const QByteArray& path = i == 0 ? one : other;
        jobs[i].Path = path;
        jobs[i].Checks.push_back({path, IdentityOf(LStat(path)), false, {kept}});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the rename's change time is a later one
    TRealFolders folders;
    TOwnChanges changes;
    for (TFileJob& job : jobs) {
        TFileCommandRun::Execute(TFileCommand::Delete, job, false, nullptr, &folders, &changes);
        EXPECT_TRUE(job.Status.Ok()) << job.Path.constData() << ": "
                                     << FileOpReason(job.Status).toStdString();
    }
    EXPECT_FALSE(QFile::exists(QFile::decodeName(one)));
    EXPECT_FALSE(QFile::exists(QFile::decodeName(other)));
    EXPECT_EQ(Contents(master), "same");
}

// A Delete or a folder's Delete acts only on what is still as listed once the
// trash's journal is held: a kept copy removed during the wait refuses as the
// last copy, and an entry another user swapped in, before the rename or right
// after the last check, never stays in the trash.
TEST(FileCommandRun, EachDeletionIsCheckedAgainWhereItActs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    enum class TDo { RemoveKept, Swap };
    const struct {
        const char* what;
        bool folder;
        TDo act;
        TFileOpStep step;
        TFileOpResult want;
    } cases[] = {
        {"a file's kept copy removed", false, TDo::RemoveKept, fsTrashJournalled, TFileOpResult::NoKeptCopy},
        {"a folder's kept copy removed", true, TDo::RemoveKept, fsTrashJournalled, TFileOpResult::NoKeptCopy},
        {"a file swapped in the wait", false, TDo::Swap, fsTrashJournalled, TFileOpResult::Changed},
        {"a folder swapped in the wait", true, TDo::Swap, fsTrashJournalled, TFileOpResult::Changed},
        {"a file swapped after the check", false, TDo::Swap, fsTrashChecked, TFileOpResult::Changed},
        {"a folder swapped after the check", true, TDo::Swap, fsTrashChecked, TFileOpResult::Changed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TPrivateHome home;
        const QByteArray shared = home.root + "/shared";
        ASSERT_TRUE(MakeFolders(shared, 0777));
        ASSERT_EQ(::chmod(shared.constData(), 0777), 0);
        const QByteArray master = Write(home.root + "/kept/m.bin", "same");
        const QByteArray listed = shared + "/listed";
        const QByteArray dup = Write(c.folder ? listed + "/d.bin" : listed, "same");
        ASSERT_TRUE(InFolderAsOther(shared, [&] {
            if (c.folder) return ::mkdir("theirs", 0755) == 0;
            const int fd = ::open("theirs", O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
        }));
        TFileJob job;
        job.Path = listed;
        job.Checks.push_back(
            {dup, IdentityOf(LStat(dup)), false, {TKeptFile{master, IdentityOf(LStat(master))}}});
        if (c.folder) {
            job.FolderDevice = LStat(listed).st_dev;
            job.FolderInode = LStat(listed).st_ino;
        }
        bool acted = false;
        HookStep = c.step;
        AtHookStep = [&] {
            acted =
                c.act == TDo::RemoveKept ? ::unlink(master.constData()) == 0 : InFolderAsOther(shared, [] {
                    return ::renameat2(AT_FDCWD, "listed", AT_FDCWD, "theirs", RENAME_EXCHANGE) == 0;
                });
        };
        SetFileOpStepHook(RunAtHookStep);
        TFileCommandRun::Execute(c.folder ? TFileCommand::DeleteFolder : TFileCommand::Delete, job, false);
        SetFileOpStepHook(nullptr);
        ASSERT_TRUE(acted) << "the hook did not act";
        EXPECT_EQ(job.Status.Result, c.want) << FileOpReason(job.Status).toStdString();
        // The user's entry is where the swap left it; the other user's is under the listed name.
        const QByteArray now = c.act == TDo::Swap ? shared + "/theirs" : listed;
        EXPECT_EQ(Contents(c.folder ? now + "/d.bin" : now), "same");
        if (c.act == TDo::Swap) {
            EXPECT_EQ(LStat(listed).st_uid, kOtherUser) << "their entry is back under its name";
        }
        EXPECT_TRUE(IsEmptyFolder(home.Trash() + "/files"));
        EXPECT_TRUE(IsEmptyFolder(home.Trash() + "/info"));
    }
}

// Files to delete, each checked as listed, none kept.
std::vector<TFileJob> FilesToTrash(const QByteArray& folder, int files) {
    std::vector<TFileJob> jobs(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
        TFileJob& job = jobs[static_cast<std::size_t>(i)];
        job.Path = Write(folder + "/f" + QByteArray::number(i), "stays");
        job.Checks.push_back({job.Path, IdentityOf(LStat(job.Path)), false, {}});
    }
    return jobs;
}

// Starts the run; true when it ends within one wait for the journal's lock (and a margin).
bool EndsWithinOneWait(TFileCommandRun& run) {
    QElapsedTimer clock;
    clock.start();
    run.Start();
    while (!run.Done() && clock.elapsed() < kFileLockBoundMs + 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return run.Done();
}

// Another process holds the trash's journal: the first file waits out the
// bound, the other files of the command are refused at once with its reason.
TEST(FileCommandRun, AJournalHeldPastTheBoundRefusesTheRestAtOnce) {
    TPrivateHome home;
    std::vector<TFileJob> jobs = FilesToTrash(home.root + "/tree", 10);
    const QByteArray data = QFile::encodeName(GetDataFolder());
    ASSERT_TRUE(MakeFolders(data, 0700));
    TLockHolder holder(data + "/trash-journal");
    ASSERT_TRUE(holder.Holding);
    TFileCommandRun run(TFileCommand::Delete, std::move(jobs), false);
    // A command that waits for each file fails here; the holder then lets it go so that the test ends.
    const bool ended = EndsWithinOneWait(run);
    holder.Release();
    run.Join();
    ASSERT_TRUE(ended) << "the command waited for more than one file";
    for (const TFileJob& job : run.Jobs) {
        EXPECT_EQ(job.Status.Result, TFileOpResult::Busy) << job.Path.constData();
        EXPECT_STREQ(job.Status.Detail, "another process holds the trash journal");
        EXPECT_EQ(Contents(job.Path), "stays");
    }
}

// The journal is taken by another process once the first file is in the
// trash: the second file waits out the bound, the rest are refused at once.
TEST(FileCommandRun, AJournalTakenDuringTheCommandRefusesTheRestAtOnce) {
    TPrivateHome home;
    std::vector<TFileJob> jobs = FilesToTrash(home.root + "/tree", 10);
    const QByteArray data = QFile::encodeName(GetDataFolder());
    ASSERT_TRUE(MakeFolders(data, 0700));
    std::unique_ptr<TLockHolder> holder;
    std::atomic<bool> taken{false}; // holder is set
    TFileCommandRun run(TFileCommand::Delete, std::move(jobs), false);
    run.JobBegins = [&](std::size_t job) {
        if (job != 1) return;
        holder = std::make_unique<TLockHolder>(data + "/trash-journal");
        taken.store(true);
    };
    // A command that waits for each file fails here; the holder then lets it go so that the test ends.
    const bool ended = EndsWithinOneWait(run);
    const bool held = taken.load() && holder->Holding;
    if (taken.load()) holder->Release();
    run.Join();
    ASSERT_TRUE(held) << "no one took the journal";
    ASSERT_TRUE(ended) << "the command waited for more than one file";
    EXPECT_TRUE(run.Jobs[0].Status.Ok()) << FileOpReason(run.Jobs[0].Status).toStdString();
    EXPECT_EQ(Contents(run.Jobs[0].Path), "<none>");
    for (std::size_t i = 1; i < run.Jobs.size(); ++i) {
        const TFileJob& job = run.Jobs[i];
        EXPECT_EQ(job.Status.Result, TFileOpResult::Busy) << job.Path.constData();
        EXPECT_STREQ(job.Status.Detail, "another process holds the trash journal");
        EXPECT_EQ(Contents(job.Path), "stays");
    }
}

// Steps the trash reached, noted by the hook.
std::vector<TFileOpStep> StepsReached;

void NoteStep(TFileOpStep step) {
    StepsReached.push_back(step);
    RunAtHookStep(step);
}

// A group keeps a copy inside the folder and one outside; the one outside is
// removed while the trash waits for its journal: the folder's last check,
// before the rename, finds the group with no copy left and refuses it. Removed
// between that check and the rename, it is missed where the folder landed: the
// folder is put back, refused.
TEST(FileCommandRun, AFoldersLastCheckRechecksTheKeptCopiesOutsideIt) {
    for (const TFileOpStep step : {fsTrashJournalled, fsTrashChecked}) {
        SCOPED_TRACE("removed at step " + std::to_string(step));
        TPrivateHome home;
        const QByteArray folder = home.root + "/listed";
        const QByteArray dup = Write(folder + "/d.bin", "same");
        const QByteArray inside = Write(folder + "/k.bin", "same");
        const QByteArray outside = Write(home.root + "/kept/m.bin", "same");
        TFileJob job;
        job.Path = folder;
        job.FolderDevice = LStat(folder).st_dev;
        job.FolderInode = LStat(folder).st_ino;
        job.Checks.push_back(
            {dup,
             IdentityOf(LStat(dup)),
             false,
             {TKeptFile{inside, IdentityOf(LStat(inside))}, TKeptFile{outside, IdentityOf(LStat(outside))}}});
        bool removed = false;
        HookStep = step;
        AtHookStep = [&] { removed = ::unlink(outside.constData()) == 0; };
        StepsReached.clear();
        SetFileOpStepHook(NoteStep);
        TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
        SetFileOpStepHook(nullptr);
        ASSERT_TRUE(removed) << "the hook did not act";
        EXPECT_EQ(job.Status.Result, TFileOpResult::NoKeptCopy) << FileOpReason(job.Status).toStdString();
        if (step == fsTrashJournalled) {
            EXPECT_EQ(std::count(StepsReached.begin(), StepsReached.end(), fsTrashChecked), 0)
                << "refused only after the last check";
        }
        EXPECT_EQ(LStat(folder).st_ino, job.FolderInode);
        EXPECT_EQ(Contents(dup), "same");
        EXPECT_EQ(Contents(inside), "same");
        EXPECT_TRUE(IsEmptyFolder(home.Trash() + "/files"));
        EXPECT_TRUE(IsEmptyFolder(home.Trash() + "/info"));
    }
}

} // namespace

namespace {

QByteArray SavedDuplicate; // the duplicate an editor saves over just before the link takes its name

} // namespace

// A link replacement killed right after its exchange with an editor's save
// that had the duplicate's name: the user has since put a new file at that
// name, so the next command puts the save beside it, and its run names where
// for the window's message, whatever the command.
TEST(FileCommandRun, WhatAKilledCommandCouldNotPutBackIsNamedByTheNextRun) {
    TPrivateHome home;
    const QByteArray folder = home.root + "/tree";
    Write(folder + "/master.txt", "same");
    Write(folder + "/dup.txt", "same");
    SavedDuplicate = folder + "/dup.txt";
    ASSERT_TRUE(RunKilledAfter(
        fsLinkExchanged, [&] { ReplaceWithLink(folder + "/master.txt", folder + "/dup.txt", true); },
        [](TFileOpStep step) {
            if (step != fsLinkReady) return;
            Write(SavedDuplicate + ".swp", "saved");
            ::rename((SavedDuplicate + ".swp").constData(), SavedDuplicate.constData());
        }));
    // The user replaces what the name shows (the link) with a new file.
    ASSERT_EQ(::unlink((folder + "/dup.txt").constData()), 0);
    Write(folder + "/dup.txt", "new");
    TFileCommandRun run(TFileCommand::Delete, FilesToTrash(home.root + "/other", 1), false);
    run.Start();
    run.Join();
    EXPECT_TRUE(run.Jobs[0].Status.Ok()) << FileOpReason(run.Jobs[0].Status).toStdString();
    EXPECT_EQ(Contents(folder + "/dup.txt"), "new");
    EXPECT_EQ(Contents(folder + "/dup.restored.txt"), "saved");
    ASSERT_EQ(run.LeftBehind.size(), 1u);
    EXPECT_EQ(run.LeftBehind[0].Where, folder + "/dup.restored.txt");
    EXPECT_TRUE(UserFileOpDetail(run.LeftBehind[0]).contains(QFile::decodeName(folder + "/dup.restored.txt")))
        << UserFileOpDetail(run.LeftBehind[0]).toStdString();
}

// A move to the storage folder, named through a symbolic link, killed right
// after its rename and before its note in the folder's list: the next command,
// whatever it is, lists the file there with the identity it has, as the killed
// one would have.
TEST(FileCommandRun, AMoveToTheStorageFolderKilledAfterItsRenameIsListedByTheNextRun) {
    TPrivateHome home;
    const QByteArray tree = home.root + "/tree", storage = home.root + "/storage";
    const QByteArray named = home.root + "/storage-link"; // the folder as the settings name it
    const QByteArray master = Write(tree + "/master.txt", "same"), dup = Write(tree + "/dup.txt", "same");
    ASSERT_TRUE(MakeFolders(storage, 0700));
    ASSERT_EQ(::symlink(storage.constData(), named.constData()), 0);
    TFileJob job;
    job.Path = dup;
    job.TargetRoot = named;
    job.Target = PlaceUnder(named, dup);
    job.Checks.push_back(
        {dup, IdentityOf(LStat(dup)), false, {TKeptFile{master, IdentityOf(LStat(master))}}});
    std::vector<TFileJob> jobs;
    jobs.push_back(std::move(job));
    ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] {
        TFileCommandRun run(TFileCommand::Move, std::move(jobs), false);
        run.NoteFolder = named;
        run.Start();
        run.Join();
    }));
    const QByteArray target = PlaceUnder(storage, dup);
    ASSERT_EQ(Contents(target), "same") << "the rename was not made";
    TFileCommandRun next(TFileCommand::Delete, FilesToTrash(home.root + "/other", 1), false);
    next.Start();
    next.Join();
    EXPECT_TRUE(next.Jobs[0].Status.Ok()) << FileOpReason(next.Jobs[0].Status).toStdString();
    EXPECT_TRUE(next.LeftBehind.empty());
    QList<TMovedFile> listed;
    EXPECT_TRUE(SweepMovedFiles(named, [&](const TMovedFile& file) {
        listed << file;
        return true;
    }));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].Path, target.mid(storage.size() + 1));
    EXPECT_EQ(listed[0].Identity, MovedIdentityOf(LStat(target)));
    EXPECT_EQ(Contents(target), "same");
}

// A move to the storage folder killed while its note waits for the folder's
// list, which another process holds: the move's note for the sweep stands
// until the file is in the list, so the next command lists the file.
TEST(FileCommandRun, AMoveKilledWhileItsNoteWaitsForTheListIsListedByTheNextRun) {
    TPrivateHome home;
    const QByteArray tree = home.root + "/tree", storage = home.root + "/storage";
    const QByteArray master = Write(tree + "/master.txt", "same"), dup = Write(tree + "/dup.txt", "same");
    ASSERT_TRUE(MakeFolders(storage, 0700));
    const QByteArray target = PlaceUnder(storage, dup);
    TLockHolder held(storage + "/" + kMovedListName);
    ASSERT_TRUE(held.Holding);
    TFileJob job;
    job.Path = dup;
    job.TargetRoot = storage;
    job.Target = target;
    job.Checks.push_back(
        {dup, IdentityOf(LStat(dup)), false, {TKeptFile{master, IdentityOf(LStat(master))}}});
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<TFileJob> jobs;
        jobs.push_back(std::move(job));
        TFileCommandRun run(TFileCommand::Move, std::move(jobs), false);
        run.NoteFolder = storage;
        run.Start();
        run.Join();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Killed once the file has landed, well within the note's wait for the list.
    QElapsedTimer clock;
    clock.start();
    while (Contents(target) != "same" && clock.elapsed() < kFileLockBoundMs / 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the command ended before it was killed";
    ASSERT_EQ(Contents(target), "same") << "the move did not land";
    held.Release();
    TFileCommandRun next(TFileCommand::Delete, FilesToTrash(home.root + "/other", 1), false);
    next.Start();
    next.Join();
    EXPECT_TRUE(next.LeftBehind.empty());
    QList<TMovedFile> listed;
    EXPECT_TRUE(SweepMovedFiles(storage, [&](const TMovedFile& file) {
        listed << file;
        return true;
    }));
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].Path, target.mid(storage.size() + 1));
    EXPECT_EQ(listed[0].Identity, MovedIdentityOf(LStat(target)));
}

namespace {

// The records of killed commands below the test's data home.
QStringList RecordsBelow(const QByteArray& folder) {
    QStringList records;
    for (QDirIterator it(QFile::decodeName(folder), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();)
        if (const QString path = it.next(); path.contains("/.corvina-made-")) records << path;
    return records;
}

} // namespace

// A move cancelled while its target's folders wait on a volume that does not answer: once the volume
// answers, the job ends Cancelled, nothing lands and the folders it made go again.
TEST(FileCommandRun, AMoveCancelledWhileItsTargetFolderIsMadeLandsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    TPrivateHome home;
    const QByteArray top = home.root + "/top", backing = home.root + "/backing";
    ASSERT_TRUE(MakeFolders(top, 0755) && MakeFolders(backing + "/storage", 0700));
    TLinkVolume volume(top, backing);
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
    // On the same volume: one rename would move it, with no copy that looks at the cancel.
    const QByteArray tree = top + "/tree";
    const QByteArray master = Write(tree + "/master.txt", "same"), dup = Write(tree + "/dup.txt", "same");
    TFileJob job;
    job.Path = dup;
    job.TargetRoot = top + "/storage";
    job.Target = PlaceUnder(job.TargetRoot, dup);
    job.Checks.push_back(
        {dup, IdentityOf(LStat(dup)), false, {TKeptFile{master, IdentityOf(LStat(master))}}});
    std::vector<TFileJob> jobs;
    jobs.push_back(std::move(job));
    volume.Watchdog(20000); // a test of code that waits on the mount fails rather than hangs
    TFileCommandRun run(TFileCommand::Move, std::move(jobs), false);
    std::atomic<bool> began{false};
    run.JobBegins = [&](std::size_t) {
        volume.HoldLookups();
        began = true;
    };
    run.Start();
    while (!began.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(run.Done()) << "the job did not wait on the volume";
    run.Cancel();
    volume.ReleaseHeld();
    run.Join();
    EXPECT_FALSE(volume.FailedByWatchdog());
    EXPECT_EQ(run.Jobs[0].Status.Result, TFileOpResult::Cancelled)
        << FileOpReason(run.Jobs[0].Status).toStdString();
    EXPECT_EQ(Contents(dup), "same");
    EXPECT_TRUE(QDir(QFile::decodeName(backing + "/storage"))
                    .isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        << "the folders made for it stayed";
}

// A killed command's record that points into a mount whose server stopped
// answering never holds a command on local files: its work is left to a worker
// of its own after a bound, the entry it would put back is named where it
// waits, once, and the command's first job begins within a second; once the
// mount answers again, that worker puts the entry back under its name.
TEST(FileCommandRun, ARecordIntoAMountThatDoesNotAnswerHoldsNoCommand) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    TPrivateHome home;
    const QByteArray top = home.root + "/top", backing = home.root + "/backing";
    ASSERT_TRUE(MakeFolders(top, 0755) && MakeFolders(backing, 0755));
    TLinkVolume volume(top, backing);
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
    const QByteArray src = Write(top + "/f/x.txt", "mine"), target = top + "/t";
    ASSERT_TRUE(MakeFolders(target, 0700));
    // A move on that volume (no rename without replace) killed once its source is in its private folder.
    ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] {
        TPlacedEntry placed;
        TTargetFolder folder;
        if (!PlaceEntry(src, placed).Ok() || !folder.Open(target, "", 0700).Ok()) return;
        MoveEntry(placed, folder.Fd(), "x.txt");
    }));
    const QStringList hidden =
        QDir(QFile::decodeName(top + "/f")).entryList({".corvina-*"}, QDir::Dirs | QDir::Hidden);
    ASSERT_EQ(hidden.size(), 1);
    const QByteArray waiting = top + "/f/" + QFile::encodeName(hidden[0]) + "/x.txt";
    ASSERT_EQ(Contents(waiting), "mine");
    ASSERT_EQ(RecordsBelow(home.root + "/xdg").size(), 1);
    volume.HoldLookups();
    volume.Watchdog(60000); // a test of code that waits on the mount fails rather than hangs
    TFileCommandRun run(TFileCommand::Delete, FilesToTrash(home.root + "/local", 2), false);
    QElapsedTimer clock;
    std::atomic<qint64> began{-1};
    run.JobBegins = [&](std::size_t job) {
        if (job == 0) began = clock.elapsed();
    };
    clock.start();
    run.Start();
    run.Join();
    EXPECT_FALSE(volume.FailedByWatchdog()) << "the command waited on the mount";
    EXPECT_GE(began.load(), 0);
    // The sweep leaves the record waiting after half a second: well below the mount's hold.
    EXPECT_LT(began.load(), 3000) << "the first job began only after " << began.load() << " ms";
    for (const TFileJob& job : run.Jobs)
        EXPECT_TRUE(job.Status.Ok()) << FileOpReason(job.Status).toStdString();
    ASSERT_EQ(run.LeftBehind.size(), 1u) << "named once where it waits";
    EXPECT_EQ(run.LeftBehind[0].Where, waiting);
    EXPECT_TRUE(UserFileOpDetail(run.LeftBehind[0]).contains(QFile::decodeName(waiting)))
        << UserFileOpDetail(run.LeftBehind[0]).toStdString();
    volume.ReleaseHeld();
    // The worker left with the record goes on once the mount answers.
    for (int i = 0; i < 400 && !RecordsBelow(home.root + "/xdg").isEmpty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(RecordsBelow(home.root + "/xdg").isEmpty());
    EXPECT_EQ(Contents(src), "mine") << "the source is back under its name";
}
