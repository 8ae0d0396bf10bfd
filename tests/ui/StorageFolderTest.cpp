#include "ui/StorageFolder.h"

#include "core/FileLock.h"
#include "core/Lang.h"
#include "core/Libspec.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/MovedList.h"
#include "grid/FileCommandRun.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OtherUser.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs work in a child that has become user (0: stays as it is) and returns what it
// returned; "<failed>" when the child could not become that user or did not end.
QByteArray InChild(uid_t user, const std::function<QByteArray()>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return "<failed>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const bool dropped =
            user == 0 || (::setresgid(user, user, user) == 0 && ::setresuid(user, user, user) == 0);
        const QByteArray out = dropped ? work() : QByteArray("<failed>");
        (void)!::write(fds[1], out.constData(), size_t(out.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    QByteArray out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? out : QByteArray("<failed>");
}

// What Empty did, in a line: tried and trashed, then each reason's text id and files.
QByteArray Summary(const TEmptyResult& r) {
    QByteArray out = r.ListFailed ? "list failed: " + MovedListReason(r.ListStatus).toUtf8() : QByteArray();
    out += "tried " + QByteArray::number(r.Tried) + " trashed " + QByteArray::number(r.Trashed);
    for (const auto& [name, refusals] :
         {std::pair{" stayed", &r.Refusals}, std::pair{" dropped", &r.Dropped}})
        for (const TEmptyRefusal& refusal : *refusals)
            out += QByteArray(name) + " " + QByteArray::number(refusal.Text) + "x" +
                   QByteArray::number(refusal.Files);
    return out;
}

// The paths that the list of store holds, for its owner: one a line.
QByteArray ListedPaths(const QString& store) {
    QByteArray out;
    SweepMovedFiles(QFile::encodeName(store), [&](const TMovedFile& file) {
        out += file.Path + "\n";
        return true;
    });
    return out;
}

// The texts of the built-in language table, for EmptyRefusalsText.
class TBuiltinTexts {
public:
    explicit TBuiltinTexts(const QString& folder) : Lang(folder + "/Lang", "<Corvina>"), Before(AppLang) {
        Lang.SetSource(lsDllThenLocal);
        AppLang = &Lang;
    }
    ~TBuiltinTexts() { AppLang = Before; }

private:
    TLang Lang;
    TLang* const Before;
};

bool WriteAs(const char* name, const QByteArray& bytes, mode_t mode) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, mode);
    const bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    if (fd >= 0) ::close(fd);
    return ok;
}

// Makes openat2 fail with ENOSYS in this process (a forked child), as on a
// kernel without it; false when that cannot be done here.
bool WithoutOpenat2() {
#if defined(__x86_64__)
    constexpr __u32 kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr __u32 kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr __u32 kArch = 0;
    if (kArch == 0) return false;
#endif
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return false;
    struct open_how how {};
    how.flags = O_PATH;
    return ::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) < 0 && errno == ENOSYS;
}

class StorageFolder : public ::testing::Test {
protected:
    void SetUp() override {
        QDir().mkpath(dir.path() + "/data");
        qputenv("XDG_DATA_HOME", QFile::encodeName(dir.path() + "/data"));
        folder = dir.path() + "/store";
        QDir().mkpath(folder);
    }
    void write(const QString& path, const QByteArray& bytes = "x") {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // Notes a file of the folder as the grid's move does, with the identity it has
    // (a path alone, as a list written before identities holds it, when there is no file).
    bool note(const QString& name) const {
        const QByteArray path = QFile::encodeName(folder + "/" + name);
        struct stat st {};
        ::lstat(path.constData(), &st);
        return NoteMovedFile(QFile::encodeName(folder), MovedFileOf(path, st)) == TMovedNote::Noted;
    }
    QByteArray contents(const QString& path) const {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
    }
    // The paths the folder's list holds now.
    QList<QByteArray> listed(const QString& store) const {
        QList<QByteArray> paths;
        EXPECT_TRUE(SweepMovedFiles(QFile::encodeName(store), [&](const TMovedFile& file) {
            paths << file.Path;
            return true;
        }));
        return paths;
    }
    int trashed() const {
        return int(QDir(dir.path() + "/data/Trash/files").entryList(QDir::Files | QDir::System).size());
    }
    QTemporaryDir dir;
    QString folder;
};

TEST_F(StorageFolder, TrashesOnlyTheListedFilesItsOwnerMayWrite) {
    for (const char* name : {"a.jpg", "b.jpg", "ro.jpg", "other.jpg"})
        write(folder + "/" + name);
    // The move recreates a file's folders below the storage folder.
    QDir().mkpath(folder + "/sub");
    write(folder + "/sub/c.jpg");
    write(folder + "/sub/d.jpg");
    QFile::setPermissions(folder + "/ro.jpg", QFile::ReadOwner | QFile::ReadGroup);
    for (const char* name : {"a.jpg", "b.jpg", "ro.jpg", "sub/d.jpg"})
        ASSERT_TRUE(note(name));

    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_TRUE(r.FolderFound);
    EXPECT_FALSE(r.ListFailed);
    EXPECT_EQ(r.Trashed, 3);
    EXPECT_EQ(r.Tried, 4);
    EXPECT_EQ(trashed(), 3);
    EXPECT_FALSE(QFile::exists(folder + "/a.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/b.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/sub/d.jpg"));
    EXPECT_TRUE(QFile::exists(folder + "/ro.jpg"));
    EXPECT_TRUE(QFile::exists(folder + "/other.jpg"));
    EXPECT_TRUE(QFile::exists(folder + "/sub/c.jpg"));
    // The file that stayed stays listed; the next run tries it alone.
    const TEmptyResult again = EmptyStorageFolder(folder);
    EXPECT_EQ(again.Tried, 1);
    EXPECT_EQ(again.Trashed, 0);
}

TEST_F(StorageFolder, AListedLinkGoesItsTargetStays) {
    write(dir.path() + "/target.jpg", "keep");
    ASSERT_TRUE(QFile::link(dir.path() + "/target.jpg", folder + "/link.jpg"));
    ASSERT_TRUE(note("link.jpg"));
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Trashed, 1);
    EXPECT_FALSE(QFileInfo(folder + "/link.jpg").isSymLink());
    QFile target(dir.path() + "/target.jpg");
    ASSERT_TRUE(target.open(QIODevice::ReadOnly));
    EXPECT_EQ(target.readAll(), "keep");
}

TEST_F(StorageFolder, ListedNamesOutsideTheFolderAreIgnored) {
    write(dir.path() + "/outside.jpg");
    write(folder + "/in.jpg");
    QFile list(folder + "/" + kMovedListName);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(QByteArray("../outside.jpg\0", 15) + QFile::encodeName(dir.path()) + "/outside.jpg" +
               QByteArray("\0..\0.\0in.jpg\0", 13));
    list.close();
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Tried, 1);
    EXPECT_EQ(r.Trashed, 1);
    EXPECT_TRUE(QFile::exists(dir.path() + "/outside.jpg"));
    // Dropped from the list, and counted.
    ASSERT_EQ(r.Dropped.size(), 1u);
    EXPECT_EQ(r.Dropped[0].Text, TextId::kReasonNamesNothing);
    EXPECT_EQ(r.Dropped[0].Files, 4);
    EXPECT_FALSE(QFile::exists(folder + "/" + kMovedListName));
}

// A listed path that a link among its folders leads out of the storage folder
// stays, untouched, listed and counted.
TEST_F(StorageFolder, AListedPathThroughALinkedFolderStays) {
    QDir().mkpath(dir.path() + "/elsewhere");
    write(dir.path() + "/elsewhere/x.jpg");
    write(folder + "/y.jpg");
    ASSERT_TRUE(note("sub/x.jpg"));
    ASSERT_TRUE(note("y.jpg"));
    ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere", folder + "/sub"));
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Tried, 2);
    EXPECT_EQ(r.Trashed, 1);
    EXPECT_TRUE(QFile::exists(dir.path() + "/elsewhere/x.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/y.jpg"));
    EXPECT_EQ(listed(folder), QList<QByteArray>{"sub/x.jpg"});
    ASSERT_EQ(r.Refusals.size(), 1u);
    EXPECT_EQ(r.Refusals[0].Text, TextId::kReasonFolderThroughLink);
}

TEST_F(StorageFolder, AListThatCannotBeReadIsReportedAndNothingGoes) {
    write(folder + "/a.jpg");
    QDir().mkpath(folder + "/" + kMovedListName);
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_TRUE(r.FolderFound);
    EXPECT_TRUE(r.ListFailed);
    EXPECT_EQ(r.Tried, 0);
    EXPECT_TRUE(QFile::exists(folder + "/a.jpg"));
}

TEST_F(StorageFolder, AMissingFolderIsNotFound) {
    EXPECT_FALSE(EmptyStorageFolder(dir.path() + "/none").FolderFound);
}

// Another user who may write the storage folder swaps a listed folder for a
// link to a folder outside between the check and the trash: the trash goes
// through the folder that was checked, and nothing outside is touched.
const char* SwapFrom = nullptr;
const char* SwapTo = nullptr;
void SwapAtTheCheck(TFileOpStep step) {
    if (step != fsEntryChecked || !SwapFrom) return;
    ASSERT_EQ(::renameat2(AT_FDCWD, SwapFrom, AT_FDCWD, SwapTo, RENAME_EXCHANGE), 0);
    SwapFrom = nullptr; // once
}

TEST_F(StorageFolder, AFolderSwappedForALinkAfterTheCheckLeadsNowhere) {
    QDir().mkpath(dir.path() + "/outside");
    QDir().mkpath(folder + "/sub");
    write(dir.path() + "/outside/x.jpg", "never listed");
    write(folder + "/sub/x.jpg", "moved here");
    ASSERT_TRUE(note("sub/x.jpg"));
    ASSERT_TRUE(QFile::link(dir.path() + "/outside", folder + "/link"));
    const QByteArray from = QFile::encodeName(folder + "/sub"), to = QFile::encodeName(folder + "/link");
    SwapFrom = from.constData();
    SwapTo = to.constData();
    SetFileOpStepHook(SwapAtTheCheck);
    const TEmptyResult r = EmptyStorageFolder(folder);
    SetFileOpStepHook(nullptr);
    ASSERT_EQ(SwapFrom, nullptr) << "the hook did not run";
    EXPECT_TRUE(QFileInfo(folder + "/sub").isSymLink());
    EXPECT_EQ(contents(dir.path() + "/outside/x.jpg"), "never listed");
    EXPECT_EQ(contents(dir.path() + "/data/Trash/files/x.jpg"), "moved here");
    EXPECT_FALSE(QFile::exists(folder + "/link/x.jpg")); // the folder checked, now under the other name
    EXPECT_EQ(r.Trashed, 1);
}

// Only the runner's own list, that no one else may write, says what goes.
TEST_F(StorageFolder, AListOthersMayWriteIsRefused) {
    const bool root = ::geteuid() == 0;
    if (!root) std::printf("not root: the cases of another user are skipped\n");
    ::chmod(QFile::encodeName(folder).constData(), 0777); // a shared folder
    // The runner's list, with mode, or a second name of a file elsewhere with that mode.
    const auto runnersList = [this](mode_t mode, bool secondName) {
        return [this, mode, secondName](const QString& list) {
            const QByteArray path = QFile::encodeName(secondName ? dir.path() + "/elsewhere" : list);
            QFile f(QFile::decodeName(path));
            return f.open(QIODevice::WriteOnly) && f.write("own.jpg", 8) == 8 &&
                   ::chmod(path.constData(), mode) == 0 &&
                   (!secondName || ::link(path.constData(), QFile::encodeName(list).constData()) == 0);
        };
    };
    struct Case {
        const char* what;
        bool otherUser;
        std::function<bool(const QString& list)> make; // as the runner, or in the child
        const char* reason;
    } const cases[] = {
        {"written by another user", true,
         [](const QString&) { return WriteAs(kMovedListName, QByteArray("own.jpg\0", 8), 0600); },
         "belongs to another user"},
        {"another user's, open to all", true,
         [](const QString&) {
             return WriteAs(kMovedListName, QByteArray("own.jpg\0", 8), 0666) &&
                    ::chmod(kMovedListName, 0666) == 0;
         },
         "belongs to another user"},
        {"the runner's, writable by others", false, runnersList(0666, false), "others may write the list"},
        {"the runner's, writable by its group", false, runnersList(0620, false), "others may write the list"},
        {"a second name of another file", false, runnersList(0600, true), "other links"},
        {"a pipe", false,
         [](const QString& list) { return ::mkfifo(QFile::encodeName(list).constData(), 0600) == 0; },
         "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherUser && !root) continue;
        const QString list = folder + "/" + kMovedListName;
        write(folder + "/own.jpg", "the runner's, never moved");
        ASSERT_TRUE(c.otherUser ? InFolderAsOther(folder, [&] { return c.make(list); }) : c.make(list));
        const TEmptyResult r = EmptyStorageFolder(folder);
        EXPECT_TRUE(r.ListFailed);
        EXPECT_TRUE(MovedListReason(r.ListStatus).contains(c.reason))
            << MovedListReason(r.ListStatus).toStdString();
        EXPECT_EQ(r.Tried, 0);
        EXPECT_EQ(contents(folder + "/own.jpg"), "the runner's, never moved");
        // Nor does a move note anything in it.
        EXPECT_EQ(
            NoteMovedFile(QFile::encodeName(folder), TMovedFile(QFile::encodeName(folder + "/own.jpg"))),
            TMovedNote::Failed);
        EXPECT_TRUE(QFileInfo::exists(list) || QFileInfo(list).isSymLink());
        ASSERT_EQ(::unlink(QFile::encodeName(list).constData()), 0);
        QFile::remove(dir.path() + "/elsewhere");
    }
}

// As the grid's commands do, Empty leaves another user's file where it is,
// whatever the "Ignore read-only attribute" setting. The runner is an ordinary
// user (root may write any file); the other user shares a folder with it.
TEST_F(StorageFolder, AnotherUsersFileAtAListedPathStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    constexpr uid_t kRunner = 1000;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0711), 0);
    QDir().mkpath(folder + "/shared");
    ::chmod((d + "/store/shared").constData(), 0777);
    ASSERT_TRUE(InFolderAsOther(folder + "/shared", [] { return WriteAs("theirs.jpg", "theirs", 0644); }));
    write(folder + "/mine.jpg");
    for (const QByteArray& path : {d + "/data", d + "/store", d + "/store/shared", d + "/store/mine.jpg"})
        ASSERT_EQ(::chown(path.constData(), kRunner, kRunner), 0) << path.constData();
    ASSERT_TRUE(note("shared/theirs.jpg")); // as the move left it: the same file, another user's since
    ASSERT_TRUE(note("mine.jpg"));
    ASSERT_EQ(::chown((d + "/store/" + kMovedListName).constData(), kRunner, kRunner), 0);
    for (bool ignoreReadOnly : {false, true}) {
        SCOPED_TRACE(ignoreReadOnly);
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setresgid(kRunner, kRunner, kRunner) != 0 || ::setresuid(kRunner, kRunner, kRunner) != 0)
                ::_exit(255);
            const TEmptyResult r = EmptyStorageFolder(folder, ignoreReadOnly);
            ::_exit(r.ListFailed ? 254 : r.Tried * 10 + r.Trashed);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // Tried and trashed: first both files, mine goes; then theirs alone, and it stays.
        EXPECT_EQ(WEXITSTATUS(status), ignoreReadOnly ? 10 : 21);
        EXPECT_EQ(contents(folder + "/shared/theirs.jpg"), "theirs");
    }
    EXPECT_FALSE(QFile::exists(folder + "/mine.jpg"));
}

// In a shared storage folder (0777, no sticky bit) another user renames the
// runner's folders and files: the listed paths then name files of the runner
// that were never moved. They stay, with the reason, and stay listed; once put
// back, the moved files go.
TEST_F(StorageFolder, ASecondUsersSwapInASharedFolderLeavesTheNeverMovedFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    QDir().mkpath(folder + "/d");
    QDir().mkpath(folder + "/keep");
    ASSERT_EQ(::chmod(QFile::encodeName(folder + "/d").constData(), 0700), 0); // as the move makes it
    for (const char* name : {"d/x.jpg", "d/y.jpg", "a.jpg"})
        write(folder + "/" + name, "moved");
    for (const char* name : {"keep/x.jpg", "keep/y.jpg", "b.jpg"})
        write(folder + "/" + name, "never moved");
    for (const char* name : {"d/x.jpg", "d/y.jpg", "a.jpg"})
        ASSERT_TRUE(note(name));
    const auto swap = [this](bool back) {
        return InFolderAsOther(folder, [back] {
            const char* const names[][2] = {
                {"d", "d.old"}, {"keep", "d"}, {"a.jpg", "a.old"}, {"b.jpg", "a.jpg"}};
            for (int i = 0; i < 4; ++i) {
                const auto& step = names[back ? 3 - i : i];
                if (::rename(step[back ? 1 : 0], step[back ? 0 : 1]) != 0) return false;
            }
            return true;
        });
    };
    ASSERT_TRUE(swap(false));

    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_FALSE(r.ListFailed);
    EXPECT_EQ(r.Tried, 3);
    EXPECT_EQ(r.Trashed, 0);
    EXPECT_EQ(trashed(), 0);
    for (const char* name : {"d/x.jpg", "d/y.jpg", "a.jpg"})
        EXPECT_EQ(contents(folder + "/" + name), "never moved") << name;
    ASSERT_EQ(r.Refusals.size(), 1u);
    EXPECT_EQ(r.Refusals[0].Text, TextId::kTrashNotMovedFile);
    EXPECT_EQ(r.Refusals[0].Files, 3);
    EXPECT_EQ(listed(folder).size(), 3);

    ASSERT_TRUE(swap(true));
    const TEmptyResult back = EmptyStorageFolder(folder);
    EXPECT_EQ(back.Trashed, 3);
    EXPECT_EQ(trashed(), 3);
    for (const char* name : {"keep/x.jpg", "keep/y.jpg", "b.jpg"})
        EXPECT_EQ(contents(folder + "/" + name), "never moved") << name;
}

// A list written before identities holds paths alone: they are trusted where
// no one but the runner may write the storage folder and the folders on the
// way; anywhere else the files stay, listed, with the reason.
TEST_F(StorageFolder, AListWrittenBeforeIdentitiesEmptiesOnlyTheRunnersOwnFolder) {
    const struct {
        const char* what;
        mode_t root, sub;
        bool topGoes, lowGoes;
    } cases[] = {
        {"the runner's own folder", 0755, 0700, true, true},
        {"a storage folder open to all", 0777, 0700, false, false},
        {"a storage folder its group may write", 0775, 0700, false, false},
        {"a storage folder open to all, sticky", 01777, 0700, false, false},
        {"a folder below open to all", 0700, 0777, true, false},
    };
    int at = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString store = dir.path() + "/old" + QString::number(at++);
        QDir().mkpath(store + "/sub");
        write(store + "/top.jpg", "moved");
        write(store + "/sub/low.jpg", "moved");
        write(store + "/" + kMovedListName, QByteArray("top.jpg\0sub/low.jpg\0", 20));
        ASSERT_EQ(::chmod(QFile::encodeName(store).constData(), c.root), 0);
        ASSERT_EQ(::chmod(QFile::encodeName(store + "/sub").constData(), c.sub), 0);
        const TEmptyResult r = EmptyStorageFolder(store);
        EXPECT_FALSE(r.ListFailed) << MovedListReason(r.ListStatus).toStdString();
        EXPECT_EQ(r.Tried, 2);
        EXPECT_EQ(r.Trashed, int(c.topGoes) + int(c.lowGoes));
        EXPECT_EQ(QFile::exists(store + "/top.jpg"), !c.topGoes);
        EXPECT_EQ(QFile::exists(store + "/sub/low.jpg"), !c.lowGoes);
        const int stayed = 2 - r.Trashed;
        EXPECT_EQ(listed(store).size(), stayed);
        if (stayed == 0) {
            EXPECT_TRUE(r.Refusals.empty());
            continue;
        }
        ASSERT_EQ(r.Refusals.size(), 1u);
        EXPECT_EQ(r.Refusals[0].Text, TextId::kTrashNotListedWhich);
        EXPECT_EQ(r.Refusals[0].Files, stayed);
    }
}

// Another user swaps a never-moved file in at the listed name between the
// check and the trash: the entry is read again through its folder just
// before, and the file swapped in stays.
const char* SwapInFolder = nullptr;
void SwapInAtTheCheck(TFileOpStep step) {
    if (step != fsEntryChecked || !SwapInFolder) return;
    const QString in = QFile::decodeName(SwapInFolder);
    SwapInFolder = nullptr; // once
    ASSERT_TRUE(InFolderAsOther(
        in, [] { return ::rename("x.jpg", "x.old") == 0 && ::rename("keep.jpg", "x.jpg") == 0; }));
}

TEST_F(StorageFolder, AFileSwappedInAfterTheCheckStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
    write(folder + "/x.jpg", "moved");
    write(folder + "/keep.jpg", "never moved");
    ASSERT_TRUE(note("x.jpg"));
    const QByteArray in = QFile::encodeName(folder);
    SwapInFolder = in.constData();
    SetFileOpStepHook(SwapInAtTheCheck);
    const TEmptyResult r = EmptyStorageFolder(folder);
    SetFileOpStepHook(nullptr);
    ASSERT_EQ(SwapInFolder, nullptr) << "the hook did not run";
    EXPECT_EQ(r.Tried, 1);
    EXPECT_EQ(r.Trashed, 0);
    EXPECT_EQ(trashed(), 0);
    EXPECT_EQ(contents(folder + "/x.jpg"), "never moved");
    ASSERT_EQ(r.Refusals.size(), 1u);
    EXPECT_EQ(r.Refusals[0].Text, TextId::kTrashNotMovedFile);
}

// On a kernel without openat2 the listed folders are opened one by one with
// O_NOFOLLOW, each beneath the one before: a listed folder taken out of the
// storage folder and a link to it put in its place (at the first component or
// below) lead nowhere, though the files there are the very ones moved, and
// stay listed; a file two folders deep is emptied there, not at a name alike
// nearer the top.
TEST_F(StorageFolder, WithoutOpenat2ALinkSwappedInLeadsNowhere) {
    QDir().mkpath(folder + "/sub");
    QDir().mkpath(folder + "/a/b");
    QDir().mkpath(folder + "/c/d");
    QDir().mkpath(folder + "/d");
    write(folder + "/sub/x.jpg", "moved, then taken out");
    write(folder + "/a/b/y.jpg", "moved, then taken out");
    write(folder + "/c/d/z.jpg", "moved, two deep");
    write(folder + "/d/z.jpg", "never moved");
    ASSERT_TRUE(note("sub/x.jpg"));
    ASSERT_TRUE(note("a/b/y.jpg"));
    ASSERT_TRUE(note("c/d/z.jpg"));
    ASSERT_TRUE(QDir().rename(folder + "/sub", dir.path() + "/out1"));
    ASSERT_TRUE(QDir().rename(folder + "/a/b", dir.path() + "/out2"));
    ASSERT_TRUE(QFile::link(dir.path() + "/out1", folder + "/sub"));
    ASSERT_EQ(::symlink("../../out2", QFile::encodeName(folder + "/a/b").constData()), 0);
    const QByteArray got = InChild(0, [this] {
        if (!WithoutOpenat2()) return QByteArray("<no seccomp>");
        return Summary(EmptyStorageFolder(folder));
    });
    if (got == "<no seccomp>") GTEST_SKIP() << "openat2 cannot be turned off here";
    EXPECT_EQ(got.toStdString(),
              "tried 3 trashed 1 stayed " + std::to_string(TextId::kReasonFolderThroughLink) + "x2");
    EXPECT_EQ(contents(dir.path() + "/out1/x.jpg"), "moved, then taken out");
    EXPECT_EQ(contents(dir.path() + "/out2/y.jpg"), "moved, then taken out");
    EXPECT_EQ(contents(dir.path() + "/data/Trash/files/z.jpg"), "moved, two deep");
    EXPECT_EQ(contents(folder + "/d/z.jpg"), "never moved");
    EXPECT_EQ(trashed(), 1);
    EXPECT_EQ(listed(folder), (QList<QByteArray>{"sub/x.jpg", "a/b/y.jpg"}));
}

// An entry whose folder cannot be reached stays listed, untouched, and is
// counted under its reason: renamed away by another user, replaced by a link,
// a folder the runner may not search. Its file may be there still: put back,
// the next Empty takes it. An entry whose file is gone from a folder reached
// leaves the list, counted too; the message says each.
TEST_F(StorageFolder, AnEntryWhoseFolderCannotBeReachedStaysListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a runner who may not search a folder";
    constexpr uid_t kRunner = 1000;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0711), 0);
    for (const char* sub : {"gone", "linked", "shut"})
        QDir().mkpath(folder + "/" + sub);
    write(folder + "/fine.jpg", "moved");
    write(folder + "/gone/a.jpg", "moved, folder renamed");
    write(folder + "/linked/b.jpg", "moved, folder taken out");
    write(folder + "/shut/c.jpg", "moved, folder shut");
    write(folder + "/vanished.jpg", "moved, then removed");
    for (const char* name : {"fine.jpg", "gone/a.jpg", "linked/b.jpg", "shut/c.jpg", "vanished.jpg"})
        ASSERT_TRUE(note(name));
    ASSERT_TRUE(QFile::remove(folder + "/vanished.jpg"));
    ASSERT_TRUE(QDir().rename(folder + "/gone", folder + "/gone.old"));
    ASSERT_TRUE(QDir().rename(folder + "/linked", dir.path() + "/out"));
    ASSERT_TRUE(QFile::link(dir.path() + "/out", folder + "/linked"));
    for (const QByteArray& path : {d + "/data", d + "/store", d + "/store/fine.jpg", d + "/store/gone.old",
                                   d + "/store/" + kMovedListName})
        ASSERT_EQ(::lchown(path.constData(), kRunner, kRunner), 0) << path.constData();
    // Another user's private folder.
    ASSERT_EQ(::chown((d + "/store/shut").constData(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(::chmod((d + "/store/shut").constData(), 0700), 0);

    const QByteArray got = InChild(kRunner, [this] {
        const TBuiltinTexts texts(dir.path());
        const TEmptyResult r = EmptyStorageFolder(folder);
        return Summary(r) + "\n" + EmptyRefusalsText(r).toUtf8() + "\n" + ListedPaths(folder);
    });
    using namespace TextId;
    const std::string expected =
        "tried 4 trashed 1 stayed " + std::to_string(kReasonFolderGone) + "x1 stayed " +
        std::to_string(kReasonFolderThroughLink) + "x1 stayed " + std::to_string(kReasonFolderNotSearchable) +
        "x1 dropped 0x1\n"
        "1 file(s) stayed in the storage folder: its folder is not where the list says.\r\n"
        "1 file(s) stayed in the storage folder: a symbolic link or a file stands on the way to its "
        "folder.\r\n"
        "1 file(s) stayed in the storage folder: its folder may not be searched.\r\n"
        "1 entry(ies) left the list of the storage folder: the file no longer exists.\n"
        "gone/a.jpg\nlinked/b.jpg\nshut/c.jpg\n";
    EXPECT_EQ(got.toStdString(), expected);
    EXPECT_FALSE(QFile::exists(folder + "/fine.jpg"));
    EXPECT_EQ(contents(folder + "/gone.old/a.jpg"), "moved, folder renamed");
    EXPECT_EQ(contents(dir.path() + "/out/b.jpg"), "moved, folder taken out");
    EXPECT_EQ(contents(folder + "/shut/c.jpg"), "moved, folder shut");

    // Put back where the list says, the file goes at the next Empty.
    ASSERT_TRUE(QDir().rename(folder + "/gone.old", folder + "/gone"));
    ASSERT_EQ(::chown((d + "/store/gone/a.jpg").constData(), kRunner, kRunner), 0);
    const QByteArray again = InChild(kRunner, [this] { return Summary(EmptyStorageFolder(folder)); });
    EXPECT_EQ(again.toStdString(), "tried 3 trashed 1 stayed " + std::to_string(kReasonFolderThroughLink) +
                                       "x1 stayed " + std::to_string(kReasonFolderNotSearchable) + "x1");
    EXPECT_FALSE(QFile::exists(folder + "/gone/a.jpg"));
}

// A file of the user's at the list's name that holds no entry is no list:
// Empty refuses it with the reason and leaves it as it is.
TEST_F(StorageFolder, AUsersFileAtTheListsNameIsLeftAsItIs) {
    const struct {
        const char* what;
        QByteArray bytes;
    } cases[] = {
        {"a text of the user's", "my notes\nthe second line\n"},
        {"an empty file", ""},
        {"only names of nothing inside", QByteArray("../x.jpg\0/etc/passwd\0", 21)},
    };
    write(folder + "/x.jpg", "the user's");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QString list = folder + "/" + kMovedListName;
        QFile::remove(list);
        write(list, c.bytes);
        struct stat before {};
        ASSERT_EQ(::lstat(QFile::encodeName(list).constData(), &before), 0);
        const TEmptyResult r = EmptyStorageFolder(folder);
        EXPECT_TRUE(r.ListFailed);
        EXPECT_TRUE(MovedListReason(r.ListStatus).contains("holds no entry"))
            << MovedListReason(r.ListStatus).toStdString();
        EXPECT_EQ(r.Tried, 0);
        struct stat after {};
        ASSERT_EQ(::lstat(QFile::encodeName(list).constData(), &after), 0) << "the user's file is gone";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(contents(list), c.bytes);
        EXPECT_EQ(contents(folder + "/x.jpg"), "the user's");
    }
}

// Another user swaps a never-moved file in at the listed name while the trash
// waits for its journal, or after its last check: the trash checks the entry
// with its journal held and where it lands, and the file swapped in stays.
const char* SwapInAt = nullptr;
TFileOpStep SwapInStep;
void SwapInAtTheTrash(TFileOpStep step) {
    if (step != SwapInStep || !SwapInAt) return;
    const QString in = QFile::decodeName(SwapInAt);
    SwapInAt = nullptr; // once
    ASSERT_TRUE(InFolderAsOther(
        in, [] { return ::rename("x.jpg", "x.old") == 0 && ::rename("keep.jpg", "x.jpg") == 0; }));
}

TEST_F(StorageFolder, AFileSwappedInWhileTheTrashActsStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    for (TFileOpStep step : {fsTrashJournalled, fsTrashChecked}) {
        SCOPED_TRACE(step);
        const QString store = dir.path() + "/swap" + QString::number(step);
        QDir().mkpath(store);
        ASSERT_EQ(::chmod(QFile::encodeName(store).constData(), 0777), 0);
        write(store + "/x.jpg", "moved");
        write(store + "/keep.jpg", "never moved");
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(store + "/x.jpg").constData(), &st), 0);
        ASSERT_EQ(
            NoteMovedFile(QFile::encodeName(store), MovedFileOf(QFile::encodeName(store + "/x.jpg"), st)),
            TMovedNote::Noted);
        const QByteArray in = QFile::encodeName(store);
        SwapInAt = in.constData();
        SwapInStep = step;
        SetFileOpStepHook(SwapInAtTheTrash);
        const TEmptyResult r = EmptyStorageFolder(store);
        SetFileOpStepHook(nullptr);
        ASSERT_EQ(SwapInAt, nullptr) << "the hook did not run";
        EXPECT_EQ(r.Tried, 1);
        EXPECT_EQ(r.Trashed, 0);
        EXPECT_EQ(trashed(), 0);
        EXPECT_EQ(contents(store + "/x.jpg"), "never moved");
        EXPECT_EQ(contents(store + "/x.old"), "moved");
        ASSERT_EQ(r.Refusals.size(), 1u);
        EXPECT_EQ(r.Refusals[0].Text, TextId::kTrashNotMovedFile);
        EXPECT_EQ(listed(store), QList<QByteArray>{"x.jpg"});
    }
}

// The trash's journal is held elsewhere for the whole bound: the first file
// waits for it once, the rest stay at once, and the user is told why.
int ChecksReached = 0;
void CountChecks(TFileOpStep step) {
    if (step == fsEntryChecked) ++ChecksReached;
}

TEST_F(StorageFolder, ABusyTrashEndsEmptyAtOnceWithItsReason) {
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        write(folder + "/" + name, "moved");
        ASSERT_TRUE(note(name));
    }
    const QByteArray data = QFile::encodeName(GetDataFolder());
    ASSERT_TRUE(MakeFolders(data, 0700));
    TEmptyResult r;
    {
        const TLockHolder held(data + "/trash-journal");
        ASSERT_TRUE(held.Holding);
        ChecksReached = 0;
        SetFileOpStepHook(CountChecks);
        r = EmptyStorageFolder(folder);
        SetFileOpStepHook(nullptr);
    }
    EXPECT_EQ(ChecksReached, 1) << "files tried after the trash stayed busy";
    EXPECT_EQ(r.Tried, 3);
    EXPECT_EQ(r.Trashed, 0);
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"})
        EXPECT_EQ(contents(folder + "/" + name), "moved");
    ASSERT_EQ(r.Refusals.size(), 1u);
    EXPECT_EQ(r.Refusals[0].Text, TextId::kTrashJournalBusy);
    EXPECT_EQ(r.Refusals[0].Files, 3);
    TLang lang(dir.path() + "/Lang", "<Corvina>");
    lang.SetSource(lsDllThenLocal);
    TLang* const before = AppLang;
    AppLang = &lang;
    const QString text = EmptyRefusalsText(r);
    AppLang = before;
    EXPECT_EQ(text,
              "3 file(s) stayed in the storage folder: another process held the trash for the whole wait.");
    // Free again, the files go.
    EXPECT_EQ(EmptyStorageFolder(folder).Trashed, 3);
}

// The program ends while a move to the storage folder waits, in its third
// job, on a mount that never answers: the window let its run go, and the end
// waited its bound for it (the process then ends without it). The two files
// moved before are listed already, and Empty takes them.
TEST_F(StorageFolder, TheFilesMovedBeforeTheProgramsEndAreListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray d = QFile::encodeName(dir.path()), store = QFile::encodeName(folder);
    ASSERT_EQ(::chmod(store.constData(), 0700), 0);
    QDir().mkpath(dir.path() + "/src");
    QDir().mkpath(dir.path() + "/dead");
    write(dir.path() + "/master.bin", "the same");
    struct stat master {};
    ASSERT_EQ(::lstat((d + "/master.bin").constData(), &master), 0);
    std::vector<nsScan::TFileJob> jobs;
    for (const QByteArray& name : {d + "/src/0.bin", d + "/src/1.bin", d + "/dead/2.bin"}) {
        nsScan::TFileJob job;
        job.Path = name;
        job.Target = PlaceUnder(store, name);
        job.TargetRoot = store;
        struct stat st = master; // below the dead mount: never looked at
        if (!name.contains("/dead/")) {
            write(QFile::decodeName(name), "the same");
            ASSERT_EQ(::lstat(name.constData(), &st), 0);
        }
        job.Checks.push_back(
            {name, IdentityOf(st), false, {nsScan::TKeptFile{d + "/master.bin", IdentityOf(master)}}});
        jobs.push_back(std::move(job));
    }
    TDeadFuse dead(d + "/dead");
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(10000);
    auto run = std::make_unique<nsScan::TFileCommandRun>(nsScan::TFileCommand::Move, std::move(jobs), false);
    run->NoteFolder = store;
    std::atomic<bool> third{false};
    run->JobBegins = [&third](std::size_t job) { third.store(third.load() || job == 2); };
    run->Start();
    for (int waited = 0; !third.load() && waited < 10000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(third.load());
    const auto ending = std::chrono::steady_clock::now();
    nsScan::EndFileCommandRun(std::move(run));
    EXPECT_FALSE(
        nsScan::JoinEndedFileCommandRuns(ending + std::chrono::milliseconds(nsScan::kProgramEndWaitMs)));
    // What the list holds when the process ends.
    const QByteArray atTheEnd = ListedPaths(folder);
    dead.Abort();
    nsScan::JoinEndedFileCommandRuns();
    EXPECT_FALSE(dead.WasAbortedByWatchdog());
    QByteArray moved;
    for (const QByteArray& name : {d + "/src/0.bin", d + "/src/1.bin"}) {
        const QByteArray target = PlaceUnder(store, name);
        ASSERT_EQ(contents(QFile::decodeName(target)), "the same");
        moved += target.mid(store.size() + 1) + "\n";
    }
    EXPECT_EQ(atTheEnd, moved);
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(Summary(r), "tried 2 trashed 2");
    EXPECT_EQ(trashed(), 2);
    EXPECT_EQ(contents(dir.path() + "/master.bin"), "the same");
}

// Empty reaches a listed file below a mount that stopped answering, and the window goes: the run's
// owner waits its bound for the file under way, then lets the worker go; nothing waits for the mount.
TEST_F(StorageFolder, ARunHeldByAMountThatNeverAnswersIsLetGo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    QDir().mkpath(folder + "/nas");
    write(folder + "/nas/a.jpg", "moved");
    ASSERT_TRUE(note("nas/a.jpg"));
    TDeadFuse dead(QFile::encodeName(folder + "/nas"));
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(6000);
    auto run = std::make_unique<TStorageEmptyRun>(folder, false);
    run->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // at the mount by then
    EXPECT_FALSE(run->Done());
    run.reset();
    EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the run's owner waited for the mount";
    dead.Abort();
}

TEST_F(StorageFolder, RefusedFolders) {
    const QString data = GetDataFolder();
    for (const QString& path :
         {QString(), QString("  "), QString("relative/store"), QString("/"), QString("/tmp"),
          QString("/home/"), QDir::homePath(), data, QCoreApplication::applicationDirPath()}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_NE(RefusedStorageFolder(path), 0);
    }
    EXPECT_EQ(RefusedStorageFolder(folder), 0);
}

} // namespace
