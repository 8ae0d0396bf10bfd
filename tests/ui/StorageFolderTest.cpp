#include "ui/StorageFolder.h"

#include "core/FileOps.h"
#include "core/Libspec.h"
#include "core/MovedList.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 65534;

// Runs make in a child that has become another user, in folder (so that the
// test's private parents need not be open to it). False when it failed.
bool AsOtherUser(const QString& folder, const std::function<bool()>& make) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = ::chdir(QFile::encodeName(folder).constData()) == 0 &&
                        ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                        ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0 && make();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool WriteAs(const char* name, const QByteArray& bytes, mode_t mode) {
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL, mode);
    const bool ok = fd >= 0 && ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    if (fd >= 0) ::close(fd);
    return ok;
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
    // Notes a file of the folder as the grid's move does.
    bool note(const QString& name) const {
        return NoteMovedFile(QFile::encodeName(folder), QFile::encodeName(folder + "/" + name)) ==
               TMovedNote::Noted;
    }
    QByteArray contents(const QString& path) const {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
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
    QFile list(folder + "/" + kMovedListName);
    ASSERT_TRUE(list.open(QIODevice::WriteOnly));
    list.write(QByteArray("../outside.jpg\0", 15) + QFile::encodeName(dir.path()) + "/outside.jpg" +
               QByteArray("\0..\0.\0", 6));
    list.close();
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Tried, 0);
    EXPECT_TRUE(QFile::exists(dir.path() + "/outside.jpg"));
}

// A listed path that a link among its folders leads out of the storage folder is dropped, untouched.
TEST_F(StorageFolder, AListedPathThroughALinkedFolderStays) {
    QDir().mkpath(dir.path() + "/elsewhere");
    write(dir.path() + "/elsewhere/x.jpg");
    write(folder + "/y.jpg");
    ASSERT_TRUE(note("sub/x.jpg"));
    ASSERT_TRUE(note("y.jpg"));
    ASSERT_TRUE(QFile::link(dir.path() + "/elsewhere", folder + "/sub"));
    const TEmptyResult r = EmptyStorageFolder(folder);
    EXPECT_EQ(r.Tried, 1);
    EXPECT_EQ(r.Trashed, 1);
    EXPECT_TRUE(QFile::exists(dir.path() + "/elsewhere/x.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/y.jpg"));
    EXPECT_FALSE(QFile::exists(folder + "/" + kMovedListName)); // nothing left listed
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
        ASSERT_TRUE(c.otherUser ? AsOtherUser(folder, [&] { return c.make(list); }) : c.make(list));
        const TEmptyResult r = EmptyStorageFolder(folder);
        EXPECT_TRUE(r.ListFailed);
        EXPECT_TRUE(MovedListReason(r.ListStatus).contains(c.reason))
            << MovedListReason(r.ListStatus).toStdString();
        EXPECT_EQ(r.Tried, 0);
        EXPECT_EQ(contents(folder + "/own.jpg"), "the runner's, never moved");
        // Nor does a move note anything in it.
        EXPECT_EQ(NoteMovedFile(QFile::encodeName(folder), QFile::encodeName(folder + "/own.jpg")),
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
    write(folder + "/mine.jpg");
    ASSERT_TRUE(note("shared/theirs.jpg"));
    ASSERT_TRUE(note("mine.jpg"));
    for (const QByteArray& path : {d + "/data", d + "/store", d + "/store/shared", d + "/store/mine.jpg",
                                   d + "/store/" + kMovedListName})
        ASSERT_EQ(::chown(path.constData(), kRunner, kRunner), 0) << path.constData();
    ::chmod((d + "/store/shared").constData(), 0777);
    ASSERT_TRUE(AsOtherUser(folder + "/shared", [] { return WriteAs("theirs.jpg", "theirs", 0644); }));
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
