// Deleting a folder on real trees with a private trash: everything in the
// folder must pass the owner rule that a selected file passes, tried with a
// second user (a forked child that changes its uid), also for a file saved
// into it while it goes; a kept copy lies inside when the folder holding it (a
// link's target) is one of the folder's, by inode, through a bind mount made in
// the test's own mount namespace too; a folder holding a mount (a bind mount, a
// tmpfs, a FUSE mount that never answers) is refused without a look inside it.
#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "grid/FileCommandRun.h"
#include "grid/FolderWalk.h"
#include "platform/MessageBox.h"
#include "tests/support/DeadFuse.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <future>
#include <iostream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace gridtest;

namespace {

constexpr uid_t kRunner = 1000, kOther = 1001;
const QByteArray kData = "the same bytes\n";

// Runs fn in a child that has become the user, working in folder (so that the
// test's private parents need not be open to it); its exit code, or -1.
int RunAs(uid_t user, const QByteArray& folder, const std::function<int()>& fn) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::chdir(folder.constData()) != 0 || ::setresgid(user, user, user) != 0 ||
            ::setresuid(user, user, user) != 0)
            ::_exit(255);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Writes a file of the mode exactly (whatever the umask); false when it cannot.
bool Write(const char* name, mode_t mode, const QByteArray& bytes = kData) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size() &&
                    ::fchmod(fd, mode) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

bool MakeShared(const char* name) {
    return ::mkdir(name, 0700) == 0 && ::chmod(name, 0777) == 0;
}

// A bind mount of from at to, undone when it goes.
struct TBindMount {
    TBindMount(const QByteArray& from, const QByteArray& at) : At(at) {
        Mounted = TestMountNamespace() && MakeFolders(at, 0755) &&
                  ::mount(from.constData(), at.constData(), nullptr, MS_BIND, nullptr) == 0;
    }
    ~TBindMount() {
        if (Mounted) ::umount2(At.constData(), MNT_DETACH);
    }
    QByteArray At;
    bool Mounted = false;
};

// A tmpfs mounted at the path, undone when it goes.
struct TTmpfs {
    explicit TTmpfs(const QByteArray& at) : At(at) {
        Mounted = TestMountNamespace() && MakeFolders(at, 0755) &&
                  ::mount("tmpfs", at.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
    }
    ~TTmpfs() {
        if (Mounted) ::umount2(At.constData(), MNT_DETACH);
    }
    QByteArray At;
    bool Mounted = false;
};

// A kept copy as the grid lists it: a symbolic link with its target's contents.
TKeptFile KeptAt(const QByteArray& path) {
    TKeptFile kept{path, IdentityOf(LStat(path))};
    struct stat contents {};
    kept.Link = S_ISLNK(LStat(path).st_mode);
    if (kept.Link) {
        kept.Identity.Size = 0;
        EXPECT_EQ(::stat(path.constData(), &contents), 0) << path.constData();
        kept.ContentSize = static_cast<std::uint64_t>(contents.st_size);
        kept.ContentWriteTime = FileTimeFromTimespec(contents.st_mtim);
        kept.ContentChangeTime = FileTimeFromTimespec(contents.st_ctim);
    }
    return kept;
}

// The job the grid makes for the folder, its checked files given.
TFileJob FolderJob(const QByteArray& folder, std::vector<TFileCheck> checks = {}) {
    TFileJob job;
    job.Path = folder;
    const struct stat st = LStat(folder);
    job.FolderDevice = static_cast<std::uint64_t>(st.st_dev);
    job.FolderInode = static_cast<std::uint64_t>(st.st_ino);
    job.Checks = std::move(checks);
    return job;
}

class FolderDeletion : public ::testing::Test {
protected:
    void SetUp() override {
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
    QByteArray Make(const QByteArray& path, const QByteArray& data = kData) {
        MakeFolders(PathFolder(path), 0755);
        QFile f(QFile::decodeName(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(data);
        return path;
    }
    QByteArray Trashed(const QByteArray& name) const { return root + "/xdg/Trash/files/" + name; }

    QTemporaryDir dir;
    QByteArray root, oldXdg;
};

// The runner (uid 1000, "Ignore read-only attribute" off or on) deletes its
// folder of mode 0777 in a shared folder (1777), where another user (1001) may
// have put an entry: any entry the runner may not take by the grid's owner rule
// keeps the whole folder where it is, with the reason.
TEST_F(FolderDeletion, EverythingInsideTheFolderPassesTheOwnerRule) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(::chmod(root.constData(), 0711), 0);
    ASSERT_EQ(::chown((root + "/xdg").constData(), kRunner, kRunner), 0);
    const QByteArray shared = root + "/shared";
    ASSERT_TRUE(MakeFolders(shared, 0755));
    ASSERT_EQ(::chmod(shared.constData(), 01777), 0);
    using TMake = std::function<bool()>;
    const TMake nothing = [] { return true; };
    const struct {
        const char* name;
        TMake own, other; // run in the folder by the runner, then by the other user
        bool ignoreReadOnly;
        TFileOpResult want;
        const char* detail;
    } cases[] = {
        {"the runner's files alone", nothing, nothing, false, TFileOpResult::Done, nullptr},
        {"another user's private file", nothing, [] { return Write("theirs", 0600); }, false,
         TFileOpResult::ReadOnly, kFolderHoldsOthers},
        {"another user's file two folders down", [] { return MakeShared("c") && MakeShared("c/d"); },
         [] { return Write("c/d/theirs", 0600); }, false, TFileOpResult::ReadOnly, kFolderHoldsOthers},
        {"another user's empty folder", nothing, [] { return ::mkdir("theirs", 0700) == 0; }, false,
         TFileOpResult::ReadOnly, kFolderHoldsOthers},
        {"another user's symbolic link", nothing, [] { return ::symlink("x", "theirs") == 0; }, false,
         TFileOpResult::ReadOnly, kFolderHoldsOthers},
        {"another user's file the runner may not write, the setting on", nothing,
         [] { return Write("theirs", 0644); }, true, TFileOpResult::ReadOnly, kFolderHoldsOthers},
        {"another user's file the runner may write, the setting on", nothing,
         [] { return Write("theirs", 0666); }, true, TFileOpResult::Done, nullptr},
        {"the runner's read-only file", [] { return Write("ro", 0444); }, nothing, false,
         TFileOpResult::ReadOnly, kFolderHoldsReadOnly},
        {"the runner's read-only file, the setting on", [] { return Write("ro", 0444); }, nothing, true,
         TFileOpResult::Done, nullptr},
    };
    // By text: a constant of a header may have another address in each file.
    const auto detailCode = [](const char* detail) {
        const QByteArray text(detail);
        return detail == nullptr ? 0 : text == kFolderHoldsOthers ? 1 : text == kFolderHoldsReadOnly ? 2 : 3;
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray name = "b" + QByteArray::number(++n), folder = shared + "/" + name;
        ASSERT_EQ(RunAs(kRunner, shared,
                        [&] {
                            return MakeShared(name.constData()) && ::chdir(name.constData()) == 0 &&
                                           Write("x", 0644) && c.own()
                                       ? 0
                                       : 1;
                        }),
                  0);
        ASSERT_EQ(RunAs(kOther, folder, [&] { return c.other() ? 0 : 1; }), 0);
        const int got = RunAs(kRunner, shared, [&] {
            TFileJob job = FolderJob(folder);
            TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, c.ignoreReadOnly);
            return static_cast<int>(job.Status.Result) * 10 + detailCode(job.Status.Detail);
        });
        EXPECT_EQ(got, static_cast<int>(c.want) * 10 + detailCode(c.detail));
        const bool gone = c.want == TFileOpResult::Done;
        EXPECT_EQ(Contents(folder + "/x"), gone ? "<none>" : kData);
        EXPECT_EQ(Contents(Trashed(name + "/x")), gone ? kData : "<none>");
    }
}

// Whether the group keeps a copy outside the folder is asked of the kept copy's
// folder by inode: a copy reached through a bind mount of a folder inside, or a
// link whose target lies inside, goes with the folder and keeps nothing; a hard
// link outside keeps the bytes.
TEST_F(FolderDeletion, AKeptCopyInsideTheFolderByInodeKeepsNothing) {
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test";
    const struct {
        const char* name;
        const char* kept;   // the kept copy, below the case's folder
        const char* linkTo; // when set, kept is a symbolic link to this, below the case's folder
        bool hardLink;      // kept is a hard link of b/sub/k
        const char* bindOf; // bound/ is a bind mount of this folder, below the case's folder
        TFileOpResult want;
    } cases[] = {
        {"a copy outside", "out/k", nullptr, false, nullptr, TFileOpResult::Done},
        {"a hard link outside of a file inside", "out/h", nullptr, true, nullptr, TFileOpResult::Done},
        {"a symbolic link to a file outside", "out/l", "out/k", false, nullptr, TFileOpResult::Done},
        {"a symbolic link to a file inside", "out/l", "b/sub/k", false, nullptr, TFileOpResult::NoKeptCopy},
        {"through a bind mount of a folder inside", "bound/k", nullptr, false, "b/sub",
         TFileOpResult::NoKeptCopy},
        {"through a bind mount of the folder itself", "bound/sub/k", nullptr, false, "b",
         TFileOpResult::NoKeptCopy},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray t = root + "/t" + QByteArray::number(++n) + "/";
        const QByteArray copy = Make(t + "b/x");
        Make(t + "b/sub/k");
        Make(t + "out/k");
        if (c.hardLink) {
            ASSERT_EQ(::link((t + "b/sub/k").constData(), (t + c.kept).constData()), 0);
        }
        if (c.linkTo) {
            ASSERT_EQ(::symlink((t + c.linkTo).constData(), (t + c.kept).constData()), 0);
        }
        std::unique_ptr<TBindMount> bound;
        if (c.bindOf) {
            bound = std::make_unique<TBindMount>(t + c.bindOf, t + "bound");
            ASSERT_TRUE(bound->Mounted);
        }
        const QByteArray folder = t + "b";
        TFileJob job = FolderJob(folder, {{copy, IdentityOf(LStat(copy)), false, {KeptAt(t + c.kept)}}});
        TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
        EXPECT_EQ(job.Status.Result, c.want) << FileOpReason(job.Status).toStdString();
        if (!job.Status.Ok()) {
            EXPECT_STREQ(job.Status.Detail, kKeptCopiesInside);
        }
        EXPECT_EQ(Contents(t + "b/sub/k"), job.Status.Ok() ? "<none>" : kData);
    }
}

// A folder of 1,100 checked files, each group with a copy outside, goes to the
// trash under a limit of 1,024 descriptors: the command holds only what it acts on.
TEST_F(FolderDeletion, AFolderOfMoreCheckedFilesThanDescriptorsGoes) {
    const QByteArray t = root + "/many/", kept = Make(t + "out/k");
    std::vector<TFileCheck> checks;
    for (int i = 0; i < 1100; ++i) {
        const QByteArray copy = Make(t + "b/x" + QByteArray::number(i));
        checks.push_back({copy, IdentityOf(LStat(copy)), false, {KeptAt(kept)}});
    }
    TFileJob job = FolderJob(t + "b", std::move(checks));
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit few = old;
    few.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_TRUE(job.Status.Ok()) << FileOpReason(job.Status).toStdString();
    EXPECT_FALSE(QFileInfo::exists(QFile::decodeName(t + "b")));
    EXPECT_EQ(Contents(kept), kData);
}

// The walk stops at its bounds and says so; a tree within them is walked whole,
// every folder by inode, every other entry counted.
TEST_F(FolderDeletion, TheWalkIsBounded) {
    const QByteArray wide = root + "/wide", deep = root + "/deep";
    MakeFolders(wide, 0755);
    for (std::uint64_t i = 0; i <= kMaxFolderWalkEntries; ++i) {
        const QByteArray name = wide + "/" + QByteArray::number(qulonglong(i));
        ASSERT_EQ(::mknod(name.constData(), S_IFREG | 0600, 0), 0);
    }
    QByteArray path = deep;
    for (int i = 0; i < kMaxFolderWalkDepth; ++i)
        path += "/d";
    ASSERT_TRUE(MakeFolders(path, 0755));
    const struct {
        const char* name;
        QByteArray folder;
        const char* detail;
    } cases[] = {
        {"one entry too many", wide, kFolderTooLarge},
        {"one level too deep", deep, kFolderTooDeep},
        {"the deepest level allowed", deep + "/d", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceEntry(c.folder, placed).Ok());
        TFolderWalk walk;
        const TFileOpStatus got = WalkFolder(placed, walk);
        EXPECT_EQ(got.Result, c.detail ? TFileOpResult::Failed : TFileOpResult::Done);
        EXPECT_STREQ(got.Detail, c.detail);
    }
    // Within the bounds: a link to a folder is an entry, not a folder walked.
    Make(root + "/small/a/f");
    Make(root + "/small/g");
    ASSERT_EQ(::symlink((root + "/wide").constData(), (root + "/small/a/l").constData()), 0);
    TPlacedEntry placed;
    ASSERT_TRUE(PlaceEntry(root + "/small", placed).Ok());
    TFolderWalk walk;
    ASSERT_TRUE(WalkFolder(placed, walk).Ok());
    EXPECT_EQ(walk.Files, 3u);
    EXPECT_EQ(walk.Folders.size(), 2u);
    EXPECT_TRUE(walk.Holds(LStat(root + "/small/a")));
    EXPECT_FALSE(walk.Holds(LStat(root + "/wide")));
}

// A folder that holds a mount is refused at once, told by the mount table
// without a look at the mount (a FUSE server that never answers would hold
// the walk for good): by the walk the grid makes before its question and by the
// command's own. The folder stays, nothing reaches the trash, and what the
// mount shows is untouched. A mount at the folder's other path counts too: the
// rename would carry it along all the same.
TEST_F(FolderDeletion, AFolderHoldingAMountIsRefusedWithoutALookInside) {
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test";
    enum class TKind { BindFolder, Tmpfs, BindFile, OtherPath, DeadFuse };
    const struct {
        const char* name;
        TKind kind;
    } cases[] = {
        {"a bind mount of a folder elsewhere", TKind::BindFolder},
        {"a tmpfs two folders down", TKind::Tmpfs},
        {"a file bound over a file", TKind::BindFile},
        {"a tmpfs at the folder's other path, the folder reached through a bind mount", TKind::OtherPath},
        {"a FUSE mount that never answers", TKind::DeadFuse},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray t = root + "/m" + QByteArray::number(++n) + "/";
        const QByteArray thesis = Make(t + "docs/thesis");
        QByteArray folder = t + "b";
        Make(t + "b/x");
        Make(t + "b/f");
        std::unique_ptr<TBindMount> bound, alias;
        std::unique_ptr<TTmpfs> tmpfs;
        std::unique_ptr<TDeadFuse> fuse;
        bool mounted = false;
        switch (c.kind) {
        case TKind::BindFolder:
            bound = std::make_unique<TBindMount>(t + "docs", t + "b/view");
            mounted = bound->Mounted;
            break;
        case TKind::Tmpfs:
            tmpfs = std::make_unique<TTmpfs>(t + "b/sub/tmp");
            mounted = tmpfs->Mounted;
            if (mounted) Make(t + "b/sub/tmp/kept");
            break;
        case TKind::BindFile:
            mounted = ::mount(thesis.constData(), (t + "b/f").constData(), nullptr, MS_BIND, nullptr) == 0;
            break;
        case TKind::OtherPath:
            tmpfs = std::make_unique<TTmpfs>(t + "b/view");
            alias = std::make_unique<TBindMount>(t.chopped(1), root + "/alias" + QByteArray::number(n));
            mounted = tmpfs->Mounted && alias->Mounted;
            folder = alias->At + "/b";
            break;
        case TKind::DeadFuse:
            ASSERT_TRUE(MakeFolders(t + "b/dead", 0755));
            fuse = std::make_unique<TDeadFuse>(t + "b/dead");
            if (!fuse->Mounted()) {
                std::cerr << "no /dev/fuse: the FUSE case is left out\n";
                continue;
            }
            mounted = true;
            break;
        }
        ASSERT_TRUE(mounted);
        const ino_t inode = LStat(folder).st_ino;
        // Both walks on a thread of their own: a look at the dead mount would hold it.
        std::promise<std::pair<TFileOpStatus, TFileOpStatus>> promise;
        std::future<std::pair<TFileOpStatus, TFileOpStatus>> done = promise.get_future();
        std::thread worker([&] {
            TPlacedEntry placed;
            TFolderWalk walk;
            TFileOpStatus gridWalk = PlaceEntry(folder, placed);
            if (gridWalk.Ok()) gridWalk = WalkFolder(placed, walk);
            TFileJob job = FolderJob(folder);
            TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
            promise.set_value({gridWalk, job.Status});
        });
        const bool answered = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        if (fuse) fuse->Abort(); // ends a wait on it, if any
        worker.join();
        ASSERT_TRUE(answered) << "the walk looked at the mount";
        const auto [gridWalk, command] = done.get();
        EXPECT_EQ(gridWalk.Result, TFileOpResult::Failed) << FileOpReason(gridWalk).toStdString();
        EXPECT_STREQ(gridWalk.Detail, kFolderHoldsMount);
        EXPECT_EQ(command.Result, TFileOpResult::Failed) << FileOpReason(command).toStdString();
        EXPECT_STREQ(command.Detail, kFolderHoldsMount);
        EXPECT_EQ(LStat(folder).st_ino, inode);
        EXPECT_EQ(Contents(folder + "/x"), kData);
        EXPECT_EQ(Contents(thesis), kData);
        if (c.kind == TKind::Tmpfs) {
            EXPECT_EQ(Contents(t + "b/sub/tmp/kept"), kData);
        }
        EXPECT_EQ(Contents(Trashed("b/x")), "<none>");
        if (c.kind == TKind::BindFile) ::umount2((t + "b/f").constData(), MNT_DETACH);
    }
}

// A mount made below the folder once the mount table was read is met by the
// walk: refused there, never entered. A bind mount of a folder of the walked
// folder's own file system has its device: the walk tells it by its mount id.
TEST_F(FolderDeletion, AMountMadeDuringTheWalkIsNotEntered) {
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test";
    const struct {
        const char* name;
        bool sameFileSystem;
    } cases[] = {
        {"a tmpfs", false},
        {"a bind mount of a folder of the same file system", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray t = root + "/w" + QByteArray::number(++n);
        Make(t + "/b/sub/x");
        Make(t + "/docs/inside");
        std::unique_ptr<TTmpfs> tmpfs;
        std::unique_ptr<TBindMount> bound;
        std::vector<QByteArray> seen;
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceEntry(t + "/b", placed).Ok());
        TFolderWalk walk;
        const TFileOpStatus got = WalkFolder(placed, walk, [&](const TPlacedEntry& entry, bool top) {
            if (top && c.sameFileSystem) {
                bound = std::make_unique<TBindMount>(t + "/docs", t + "/b/sub/m");
            } else if (top) {
                tmpfs = std::make_unique<TTmpfs>(t + "/b/sub/m");
                if (tmpfs->Mounted) Make(t + "/b/sub/m/inside");
            }
            seen.push_back(entry.Name);
            return TFileOpStatus{};
        });
        ASSERT_TRUE(c.sameFileSystem ? bound && bound->Mounted : tmpfs && tmpfs->Mounted);
        if (c.sameFileSystem) {
            ASSERT_EQ(LStat(t + "/b/sub/m").st_dev, LStat(t + "/b/sub").st_dev);
        }
        EXPECT_EQ(got.Result, TFileOpResult::Failed) << FileOpReason(got).toStdString();
        EXPECT_STREQ(got.Detail, kFolderHoldsMount);
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "inside"), 0) << "the walk entered the mount";
    }
}

// The mount table cannot be read (the thread that acts has a mount namespace
// of its own, with no /proc in it): the folder is refused by the grid's walk
// and by the command, with that reason, and nothing goes.
TEST_F(FolderDeletion, AMountTableThatCannotBeReadRefusesTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    Make(root + "/b/x");
    const ino_t inode = LStat(root + "/b").st_ino;
    bool hidden = false;
    TFileOpStatus gridWalk, command;
    std::thread worker([&] {
        hidden = ::unshare(CLONE_NEWNS) == 0 &&
                 ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                 ::mount("tmpfs", "/proc", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0;
        if (!hidden) return;
        TPlacedEntry placed;
        TFolderWalk walk;
        gridWalk = PlaceEntry(root + "/b", placed);
        if (gridWalk.Ok()) gridWalk = WalkFolder(placed, walk);
        TFileJob job = FolderJob(root + "/b");
        TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
        command = job.Status;
    });
    worker.join();
    if (!hidden) GTEST_SKIP() << "no mount namespace of the thread";
    EXPECT_EQ(gridWalk.Result, TFileOpResult::Failed) << FileOpReason(gridWalk).toStdString();
    EXPECT_STREQ(gridWalk.Detail, kMountTableUnreadable);
    EXPECT_EQ(command.Result, TFileOpResult::Failed) << FileOpReason(command).toStdString();
    EXPECT_STREQ(command.Detail, kMountTableUnreadable);
    EXPECT_EQ(LStat(root + "/b").st_ino, inode);
    EXPECT_EQ(Contents(root + "/b/x"), kData);
    EXPECT_EQ(Contents(Trashed("b/x")), "<none>");
}

// A mount made below the folder after the command's walk, while the trash
// waits for its journal, goes into the trash with the folder: the walk there
// finds it, and the folder is put back with the mount, refused.
TEST_F(FolderDeletion, AMountMadeBelowTheFolderAfterItsWalkPutsItBack) {
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test";
    const QByteArray thesis = Make(root + "/docs/thesis");
    Make(root + "/b/x");
    MakeFolders(root + "/b/view", 0755);
    const ino_t inode = LStat(root + "/b").st_ino;
    std::unique_ptr<TBindMount> bound;
    HookStep = fsTrashJournalled;
    AtHookStep = [&] { bound = std::make_unique<TBindMount>(root + "/docs", root + "/b/view"); };
    SetFileOpStepHook(RunAtHookStep);
    TFileJob job = FolderJob(root + "/b");
    TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
    SetFileOpStepHook(nullptr);
    ASSERT_TRUE(bound && bound->Mounted) << "the hook did not mount";
    EXPECT_EQ(job.Status.Result, TFileOpResult::Failed) << FileOpReason(job.Status).toStdString();
    EXPECT_STREQ(job.Status.Detail, kFolderHoldsMount);
    EXPECT_EQ(LStat(root + "/b").st_ino, inode);
    EXPECT_EQ(Contents(root + "/b/view/thesis"), kData) << "the mount came back with the folder";
    EXPECT_EQ(Contents(thesis), kData);
    EXPECT_EQ(Contents(Trashed("b/x")), "<none>");
    EXPECT_TRUE(QDir(QFile::decodeName(root + "/xdg/Trash/info")).isEmpty());
}

// Another user saves a private file into a shared subfolder of the folder
// after the command's walk, while the trash waits for its journal or right
// before its rename: the walk where the folder landed finds it, and the folder
// is put back, refused; their file stays theirs, as it was.
TEST_F(FolderDeletion, AFileSavedIntoTheFolderAfterItsWalkPutsItBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    for (const TFileOpStep step : {fsTrashJournalled, fsTrashChecked}) {
        SCOPED_TRACE("saved at step " + std::to_string(step));
        const QByteArray folder = root + "/s" + QByteArray::number(step);
        Make(folder + "/x");
        ASSERT_TRUE(MakeFolders(folder + "/drop", 0755));
        ASSERT_EQ(::chmod((folder + "/drop").constData(), 0777), 0);
        const ino_t inode = LStat(folder).st_ino;
        bool saved = false;
        HookStep = step;
        AtHookStep = [&] {
            saved = RunAs(kOther, folder + "/drop", [] { return Write("theirs", 0600) ? 0 : 1; }) == 0;
        };
        SetFileOpStepHook(RunAtHookStep);
        TFileJob job = FolderJob(folder);
        TFileCommandRun::Execute(TFileCommand::DeleteFolder, job, false);
        SetFileOpStepHook(nullptr);
        ASSERT_TRUE(saved) << "the other user saved nothing";
        EXPECT_EQ(job.Status.Result, TFileOpResult::ReadOnly) << FileOpReason(job.Status).toStdString();
        EXPECT_STREQ(job.Status.Detail, kFolderHoldsOthers);
        EXPECT_EQ(LStat(folder).st_ino, inode) << "the folder is back in its place";
        const struct stat theirs = LStat(folder + "/drop/theirs");
        EXPECT_EQ(theirs.st_uid, kOther);
        EXPECT_EQ(theirs.st_mode & 07777, 0600u);
        EXPECT_EQ(Contents(folder + "/drop/theirs"), kData);
        EXPECT_TRUE(QDir(QFile::decodeName(root + "/xdg/Trash/files")).isEmpty());
        EXPECT_TRUE(QDir(QFile::decodeName(root + "/xdg/Trash/info")).isEmpty());
    }
}

// --- Through the grid ------------------------------------------------------------------

int IdOfBox(const QString& text) {
    return TextIdOf(text, {TextId::kDeleteFoldersQuestion, TextId::kDeleteFoldersComplete,
                           TextId::kLastCopies, TextId::kDeleteFailed});
}

// A scan of the tree in a grid; files are listed by the paths given (through a bind mount too).
class FolderDeletionGrid : public FolderDeletion {
protected:
    void SetUp() override {
        FolderDeletion::SetUp();
        SetMessageBoxHandler([this](const UnicodeString& text, const UnicodeString&, unsigned) {
            boxes.push_back(IdOfBox(text));
            texts << text;
            return text == GetText(TextId::kLastCopies) ? lastCopies : IDYES;
        });
    }
    // The item of the file (a symbolic link with its target's contents), as the scan lists it.
    TScanItem* Item(const QByteArray& path) {
        TFoundFile f;
        f.Folder = PathFolder(path);
        f.Name = PathName(path);
        const struct stat st = LStat(path);
        SetListedEntry(f, st);
        if (S_ISLNK(st.st_mode)) {
            struct stat contents {};
            EXPECT_EQ(::stat(path.constData(), &contents), 0);
            f.Attributes |= kFileAttributeReparsePoint;
            char real[PATH_MAX];
            f.FinalPath = ::realpath(path.constData(), real);
            f.Size = static_cast<std::uint64_t>(contents.st_size);
            f.ContentWriteTime = FileTimeFromTimespec(contents.st_mtim);
            f.ContentChangeTime = FileTimeFromTimespec(contents.st_ctim);
        }
        return s.Pool(mtAnyFile).AddItem(0, f);
    }
    TGroupItems* Group(const std::vector<QByteArray>& paths) {
        std::vector<TScanItem*> items;
        for (const QByteArray& path : paths)
            items.push_back(Item(path));
        TGroupItems* group = s.Pool(mtAnyFile).NewGroup(items[0], items[1]);
        for (std::size_t i = 2; i < items.size(); ++i)
            group->AddToGroup(items[i], true);
        return group;
    }
    void DeleteFolderOf(int row) {
        boxes.clear();
        texts.clear();
        s.Grid().miUnselectAllClick();
        s.Grid().SelectRange(2, row, 2, row);
        s.Grid().miDeleteSelectedFolderClick();
        ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }));
    }
    std::string Shown() const { return texts.join("\n---\n").toStdString(); }

    TGridScan s{IdenticalCrcCriteria(), {QFile::decodeName(QFile::encodeName(dir.path()))}};
    std::vector<int> boxes;
    QStringList texts;
    int lastCopies = IDNO;
};

// The copy b/x is selected and its folder deleted. A master listed through a
// bind mount of b/sub lies in b: b is refused as any folder holding a master
// is. A kept copy so listed, or a master that is a link to a file in b, keeps
// nothing: the last-copy question comes, and only Yes lets b go.
TEST_F(FolderDeletionGrid, ACopyReachedThroughABindMountOrALinkLiesInside) {
    if (!TestMountNamespace()) GTEST_SKIP() << "no mount namespace of the test";
    enum class TKind { BoundMaster, BoundKept, LinkMaster };
    const struct {
        const char* name;
        TKind kind;
        int answer; // to the last-copy question
        std::vector<int> boxes;
    } cases[] = {
        {"the master through a bind mount", TKind::BoundMaster, IDNO, {-1}},
        {"a kept copy through a bind mount, the master written since",
         TKind::BoundKept,
         IDNO,
         {TextId::kDeleteFoldersQuestion, TextId::kLastCopies}},
        {"a master linked to a file inside, No",
         TKind::LinkMaster,
         IDNO,
         {TextId::kDeleteFoldersQuestion, TextId::kLastCopies}},
        {"a master linked to a file inside, Yes",
         TKind::LinkMaster,
         IDYES,
         {TextId::kDeleteFoldersQuestion, TextId::kLastCopies, TextId::kDeleteFoldersComplete}},
    };
    std::vector<std::unique_ptr<TBindMount>> mounts;
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray t = root + "/t" + QByteArray::number(++row) + "/";
        const QByteArray copy = Make(t + "b/x");
        Make(t + "b/sub/k");
        Make(t + "a/m");
        mounts.push_back(std::make_unique<TBindMount>(t + "b/sub", t + "bound"));
        ASSERT_TRUE(mounts.back()->Mounted);
        TGroupItems* group = nullptr;
        switch (c.kind) {
        case TKind::BoundMaster:
            group = Group({t + "bound/k", copy});
            break;
        case TKind::BoundKept:
            group = Group({t + "a/m", copy, t + "bound/k"});
            break;
        case TKind::LinkMaster:
            ASSERT_EQ(::symlink((t + "b/sub/k").constData(), (t + "a/l").constData()), 0);
            group = Group({t + "a/l", copy});
            break;
        }
        s.Add(mtAnyFile, {group});
        ASSERT_EQ(s.Grid().GetItemAtCell(row, 2), group->Items[1]);
        if (c.kind == TKind::BoundKept) {
            ::usleep(20000); // past the clock tick of the listing
            Make(t + "a/m", "written since the scan\n");
        }
        lastCopies = c.answer;
        DeleteFolderOf(row);
        EXPECT_EQ(boxes, c.boxes) << Shown();
        if (c.kind == TKind::BoundMaster) {
            EXPECT_TRUE(texts.value(0).contains("holds a master file")) << Shown();
        }
        const bool gone = c.boxes.back() == TextId::kDeleteFoldersComplete;
        EXPECT_EQ(Contents(t + "b/sub/k"), gone ? "<none>" : kData);
        EXPECT_EQ(group->Items[1]->DisplayInfo->DisplayState, gone ? kDisplayDeleted : 0);
    }
}

} // namespace
