// The file operations on real files: what each leaves on the disk, and a
// process killed after each step of a move across volumes or of a link
// replacement leaves the original or the result.
#include "core/fileops/FileOps.h"
#include "core/FileLock.h"
#include "core/Libspec.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/LinkReplace.h"
#include "core/fileops/MovedList.h"
#include "core/fileops/ReasonTexts.h"
#include "platform/ScopeExit.h"
#include "tests/TestSupport.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/core/fileops/WithoutNoReplace.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/FatVolume.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>

namespace {

// A folder on another file system than the temporary folders: a tmpfs mounted
// for the test (we may be root), else /dev/shm when it is one.
class TOtherVolume {
public:
    explicit TOtherVolume(const QByteArray& near, const char* size = "size=16m") {
        struct stat here = LStat(near);
        if (dir_.isValid() &&
            ::mount("tmpfs", QFile::encodeName(dir_.path()).constData(), "tmpfs", 0, size) == 0) {
            mounted_ = true;
            path_ = QFile::encodeName(dir_.path());
            return;
        }
        shm_ = std::make_unique<QTemporaryDir>("/dev/shm/corvina-XXXXXX");
        if (shm_->isValid() && LStat(QFile::encodeName(shm_->path())).st_dev != here.st_dev)
            path_ = QFile::encodeName(shm_->path());
    }
    ~TOtherVolume() {
        if (mounted_) ::umount2(QFile::encodeName(dir_.path()).constData(), MNT_DETACH);
    }
    // Empty when no other volume could be had.
    const QByteArray& Path() const { return path_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<QTemporaryDir> shm_;
    bool mounted_ = false;
    QByteArray path_;
};

TFileIdentity IdentityOfPath(const QByteArray& path) {
    return IdentityOf(LStat(path));
}

// A file is found again only as the scan listed it: same inode, size and times.
namespace {

// What happens to the folders a/b/c made (all three) before they are removed again, and which stay.
struct TMadeFoldersCase {
    const char* Name;
    std::function<void(const QByteArray& a)> Meanwhile;
    int Removed;
    std::vector<const char*> Stay; // below the root
};

} // namespace

// The folders made go again, innermost first, only while each is the one made, the runner's and empty:
// one that holds anything, another folder in its place, or another user's stays, and so do those above it.
TEST(FileOpsTest, MadeFoldersGoAgainOnlyWhileTheyAreTheEmptyOnesMade) {
    const TMadeFoldersCase cases[] = {
        {"left as made", [](const QByteArray&) {}, 3, {}},
        {"a file in the innermost",
         [](const QByteArray& a) {
             QFile(QFile::decodeName(a + "/b/c/kept.txt")).open(QIODevice::WriteOnly);
         },
         0,
         {"/a/b/c/kept.txt"}},
        {"a folder put beside the innermost",
         [](const QByteArray& a) { ::mkdir((a + "/b/other").constData(), 0700); },
         1,
         {"/a/b/other"}},
        {"the innermost swapped for another empty folder",
         [](const QByteArray& a) {
             ::rename((a + "/b/c").constData(), (a + "/moved").constData());
             ::mkdir((a + "/b/c").constData(), 0700);
         },
         0,
         {"/a/b/c", "/a/moved"}},
        {"the innermost another user's",
         [](const QByteArray& a) {
             if (::geteuid() == 0) ::chown((a + "/b/c").constData(), kOtherUser, kOtherUser);
         },
         0,
         {"/a/b/c"}},
    };
    for (const TMadeFoldersCase& c : cases) {
        SCOPED_TRACE(c.Name);
        if (::geteuid() != 0 && std::strcmp(c.Name, "the innermost another user's") == 0) continue;
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path()), a = root + "/a";
        std::vector<TMadeFolder> made;
        ASSERT_TRUE(MakeFolders(a + "/b/c", 0700, nullptr, &made));
        ASSERT_EQ(made.size(), 3u);
        EXPECT_EQ(made[0].Path, a);
        EXPECT_EQ(made[2].Path, a + "/b/c");
        c.Meanwhile(a);
        EXPECT_EQ(RemoveMadeFolders(made), c.Removed);
        struct stat st {};
        for (const char* below : c.Stay)
            EXPECT_EQ(::lstat((root + below).constData(), &st), 0) << below;
        const char* const all[] = {"/a/b/c", "/a/b", "/a"};
        for (int i = 0; i < c.Removed; ++i)
            EXPECT_NE(::lstat((root + all[i]).constData(), &st), 0) << all[i];
        for (int i = c.Removed; i < 3; ++i)
            EXPECT_EQ(::lstat((root + all[i]).constData(), &st), 0) << all[i];
    }
}

// A target's folders made for a file that does not land go again only while each is the one made: one
// put under its name meanwhile stays, and so do those above it.
TEST(FileOpsTest, ATargetFoldersUndoTakesOnlyTheFoldersItMade) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "the innermost swapped for another" : "left as made");
        QTemporaryDir dir;
        const QByteArray root = QFile::encodeName(dir.path());
        TTargetFolder folder;
        ASSERT_TRUE(folder.Open(root, "a/b", 0700).Ok());
        if (swapped) {
            ASSERT_EQ(::rename((root + "/a/b").constData(), (root + "/moved").constData()), 0);
            ASSERT_EQ(::mkdir((root + "/a/b").constData(), 0700), 0);
        }
        folder.UndoMade();
        struct stat st {};
        EXPECT_EQ(::lstat((root + "/a/b").constData(), &st) == 0, swapped);
        EXPECT_EQ(::lstat((root + "/a").constData(), &st) == 0, swapped);
        if (swapped) {
            EXPECT_EQ(::lstat((root + "/moved").constData(), &st), 0);
        }
    }
}

TEST(FileOpsTest, FoundAgainOnlyAsTheScanSawIt) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    struct Case {
        const char* name;
        std::function<void(const QByteArray& folder)> afterScan; // what happens to folder/a.bin
        TFileOpResult want;
    } const cases[] = {
        {"as listed", [](const QByteArray&) {}, TFileOpResult::Done},
        {"written to", [](const QByteArray& f) { WriteFile(f + "/a.bin", "12345 and more"); },
         TFileOpResult::Changed},
        {"other bytes, same size and time",
         [](const QByteArray& f) {
             const struct stat before = LStat(f + "/a.bin");
             WriteFile(f + "/a.bin", "54321");
             SetTimes(f + "/a.bin", before);
         },
         TFileOpResult::Changed},
        {"replaced by a look-alike",
         [](const QByteArray& f) {
             const struct stat before = LStat(f + "/a.bin");
             WriteFile(f + "/b.bin", "12345");
             SetTimes(f + "/b.bin", before);
             ::rename((f + "/b.bin").constData(), (f + "/a.bin").constData());
         },
         TFileOpResult::Changed},
        {"folder swapped for a link to a look-alike",
         [](const QByteArray& f) {
             const struct stat before = LStat(f + "/a.bin");
             ::rename(f.constData(), (f + ".aside").constData());
             MakeFolders(f + ".other", 0755);
             WriteFile(f + ".other/a.bin", "12345");
             SetTimes(f + ".other/a.bin", before);
             ::symlink((f + ".other").constData(), f.constData());
         },
         TFileOpResult::Changed},
        {"gone", [](const QByteArray& f) { ::unlink((f + "/a.bin").constData()); }, TFileOpResult::Vanished},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QByteArray folder = d + "/t" + QByteArray::number(n++);
        MakeFolders(folder, 0755);
        WriteFile(folder + "/a.bin", "12345");
        const TFileIdentity listed = IdentityOfPath(folder + "/a.bin");
        ::usleep(20000); // past the clock tick of the listing
        c.afterScan(folder);
        TPlacedEntry placed;
        const TFileOpStatus got = PlaceFile(folder + "/a.bin", listed, placed);
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        if (got.Ok()) {
            EXPECT_EQ(placed.Folder, folder);
            EXPECT_EQ(placed.Name, "a.bin");
        }
    }
    // A path through a link the scan followed is found again through the folder's real path.
    MakeFolders(d + "/real", 0755);
    WriteFile(d + "/real/a.bin", "12345");
    ASSERT_EQ(::symlink((d + "/real").constData(), (d + "/via").constData()), 0);
    TPlacedEntry placed;
    EXPECT_TRUE(PlaceFile(d + "/via/a.bin", IdentityOfPath(d + "/real/a.bin"), placed).Ok());
    EXPECT_EQ(placed.Path(), d + "/real/a.bin");
}

// Runs checks in a child as the given user, in their group alone (when we are
// root), and returns its exit code.
int RunAs(uid_t user, const std::function<int()>& checks) {
    const pid_t child = ::fork();
    if (child == 0) {
        const gid_t group = user;
        if (::geteuid() == 0 && (::setgroups(1, &group) != 0 || ::setresgid(user, user, user) != 0 ||
                                 ::setresuid(user, user, user) != 0))
            ::_exit(100);
        ::_exit(checks());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

// Read-only is what the runner may not write, or another user's file.
TEST(FileOpsTest, ReadOnlyIsWhatTheRunnerMayNotWrite) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const bool root = ::geteuid() == 0;
    constexpr uid_t kRunner = 1000, kOther = 1001;
    const uid_t runner = root ? kRunner : ::geteuid();
    ::chmod(d.constData(), 0777);
    struct Case {
        const char* name;
        bool otherOwner;
        mode_t mode;
        bool ignoreReadOnly;
        TFileOpResult want;
    } const cases[] = {
        {"own, writable", false, 0644, false, TFileOpResult::Done},
        {"own, no write bit", false, 0444, false, TFileOpResult::ReadOnly},
        {"own, no write bit, setting on", false, 0444, true, TFileOpResult::Done},
        {"other's, 0644", true, 0644, false, TFileOpResult::ReadOnly},
        {"other's, 0644, setting on", true, 0644, true, TFileOpResult::ReadOnly},
        {"other's, 0666", true, 0666, false, TFileOpResult::ReadOnly},
        {"other's, 0666, setting on", true, 0666, true, TFileOpResult::Done},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.otherOwner && !root) {
            std::printf("not root: skipped \"%s\"\n", c.name);
            continue;
        }
        const QByteArray f = d + "/f" + QByteArray::number(n++);
        WriteFile(f, "x", c.mode);
        if (root) {
            ASSERT_EQ(
                ::chown(f.constData(), c.otherOwner ? kOther : kRunner, c.otherOwner ? kOther : kRunner), 0);
        }
        const int got = RunAs(runner, [&] {
            TPlacedEntry placed;
            if (!PlaceEntry(f, placed).Ok()) return 102;
            return static_cast<int>(CheckWritable(placed, c.ignoreReadOnly).Result);
        });
        EXPECT_EQ(got, static_cast<int>(c.want)) << c.name;
    }
}

// A hard link never lets anyone read or write what the duplicate did not let them.
TEST(FileOpsTest, HardLinksKeepWhoMayReadAndWrite) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        mode_t master, duplicate;
        bool otherOwner;
        bool hard;
        TFileOpResult want;
    } const cases[] = {
        {"same modes", 0644, 0644, false, true, TFileOpResult::Done},
        {"master narrower", 0600, 0644, false, true, TFileOpResult::Done},
        {"master readable by all, duplicate private", 0644, 0600, false, true, TFileOpResult::Access},
        {"master group-writable", 0664, 0644, false, true, TFileOpResult::Access},
        {"another owner", 0644, 0644, true, true, TFileOpResult::Access},
        {"symbolic link to a wider master", 0644, 0600, false, false, TFileOpResult::Done},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.otherOwner && !root) {
            std::printf("not root: skipped \"%s\"\n", c.name);
            continue;
        }
        const QByteArray master = d + "/m" + QByteArray::number(n), dup = d + "/d" + QByteArray::number(n++);
        WriteFile(master, "same", c.master);
        WriteFile(dup, "same", c.duplicate);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(dup.constData(), 1000, 1000), 0);
        }
        const TFileOpStatus got = ReplaceWithLink(master, dup, c.hard);
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        const struct stat st = LStat(dup);
        if (got.Ok()) {
            EXPECT_TRUE(c.hard ? st.st_ino == LStat(master).st_ino : S_ISLNK(st.st_mode)) << c.name;
        } else {
            EXPECT_EQ(st.st_mode & 07777, c.duplicate) << c.name;
            EXPECT_NE(st.st_ino, LStat(master).st_ino) << c.name;
        }
    }
}

// An access list in its extended-attribute form: version 2, then entries of
// tag, permissions and id, little-endian.
struct TAclEntry {
    std::uint16_t Tag, Perm;
    std::uint32_t Id;
};
constexpr std::uint16_t kOwnerTag = 0x01, kUserTag = 0x02, kOwningGroupTag = 0x04, kGroupTag = 0x08,
                        kMaskTag = 0x10, kOtherTag = 0x20;
constexpr std::uint32_t kNoId = 0xffffffff;

QByteArray AclBytes(const std::vector<TAclEntry>& entries) {
    QByteArray out;
    const auto put = [&out](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    put(2, 4);
    for (const TAclEntry& e : entries) {
        put(e.Tag, 2);
        put(e.Perm, 2);
        put(e.Id, 4);
    }
    return out;
}

// A hard link never lets anyone read what the duplicate's access list did not let them.
TEST(FileOpsTest, HardLinksCompareAccessLists) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ::chmod(d.constData(), 0711);
    constexpr std::uint32_t kX = 1001; // a second user, and their group
    const bool root = ::geteuid() == 0;
    using L = std::vector<TAclEntry>;
    // A list of the owner's rw, the owning group's r, one named entry, the mask and others.
    // The kernel takes a list only in the order of its tags.
    const auto list = [](TAclEntry named, std::uint16_t mask, std::uint16_t other) {
        L entries{{kOwnerTag, 6, kNoId},
                  named,
                  {kOwningGroupTag, 4, kNoId},
                  {kMaskTag, mask, kNoId},
                  {kOtherTag, other, kNoId}};
        std::sort(entries.begin(), entries.end(),
                  [](const TAclEntry& a, const TAclEntry& b) { return a.Tag < b.Tag; });
        return entries;
    };
    const L namesX = list({kUserTag, 4, kX}, 4, 0);
    const L namesGroupX = list({kGroupTag, 4, kX}, 4, 0);
    struct Case {
        const char* name;
        mode_t masterMode, duplicateMode; // where a file has no list
        L master, duplicate;              // empty: none
        TFileOpResult want;
    } const cases[] = {
        {"the master's list lets X read, the duplicate's has none",
         0,
         0640,
         namesX,
         {},
         TFileOpResult::Access},
        {"both lists let X read", 0, 0, namesX, namesX, TFileOpResult::Done},
        {"the duplicate lets X write too", 0, 0, namesX, list({kUserTag, 6, kX}, 6, 0), TFileOpResult::Done},
        {"the master's mask takes back the write it names", 0, 0, list({kUserTag, 6, kX}, 4, 0), namesX,
         TFileOpResult::Done},
        {"the duplicate shuts X out, others read the master",
         0644,
         0,
         {},
         list({kUserTag, 0, kX}, 4, 4),
         TFileOpResult::Access},
        {"the master's list lets X's group read", 0, 0640, namesGroupX, {}, TFileOpResult::Access},
        {"the duplicate's list alone lets X's group read", 0640, 0, {}, namesGroupX, TFileOpResult::Done},
        {"the duplicate's list alone shuts X's group out, others read the master",
         0644,
         0,
         {},
         list({kGroupTag, 0, kX}, 4, 4),
         TFileOpResult::Access},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QByteArray master = d + "/m" + QByteArray::number(n), dup = d + "/d" + QByteArray::number(n++);
        WriteFile(master, "same", c.master.empty() ? c.masterMode : 0600);
        WriteFile(dup, "same", c.duplicate.empty() ? c.duplicateMode : 0600);
        for (const auto& [path, list] : {std::pair{master, c.master}, std::pair{dup, c.duplicate}}) {
            if (list.empty()) continue;
            const QByteArray bytes = AclBytes(list);
            if (::setxattr(path.constData(), "system.posix_acl_access", bytes.constData(),
                           static_cast<size_t>(bytes.size()), 0) != 0)
                GTEST_SKIP() << "the temporary folder's file system keeps no access lists (" << c.name << ": "
                             << std::strerror(errno) << ")";
        }
        const auto xReads = [&](const QByteArray& path) {
            return RunAs(kX, [&] { return ::open(path.constData(), O_RDONLY) >= 0 ? 0 : 1; }) == 0;
        };
        const bool xReadBefore = root && xReads(dup);
        const TFileOpStatus got = ReplaceWithLink(master, dup, true);
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        EXPECT_EQ(LStat(dup).st_ino == LStat(master).st_ino, c.want == TFileOpResult::Done) << c.name;
        EXPECT_EQ(Contents(dup), "same") << c.name;
        if (root) {
            EXPECT_FALSE(xReads(dup) && !xReadBefore) << c.name << ": X reads what they could not";
        }
    }
}

// A symbolic link leads only to a file that no one but the duplicate's owner
// may change: after the command, another user tries to rewrite the master, to
// put a file of theirs in its place, or to swap its folder; the runner's path
// gives the runner's bytes whatever they did.
TEST(FileOpsTest, SymbolicLinksLeadOnlyToAFileNoOneElseMayChange) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    constexpr uid_t kRunner = 1000, kOther = 1001;
    using L = std::vector<TAclEntry>;
    // The owner's, the named entry, the mask, and the same for the owning group and others.
    const auto list = [](std::uint16_t owner, TAclEntry named, std::uint16_t mask, std::uint16_t rest) {
        return L{{kOwnerTag, owner, kNoId},
                 named,
                 {kOwningGroupTag, rest, kNoId},
                 {kMaskTag, mask, kNoId},
                 {kOtherTag, rest, kNoId}};
    };
    const TAclEntry otherWrites{kUserTag, 6, kOther};
    struct Case {
        const char* name;
        TFileOpResult want;
        uid_t folderOwner = kRunner;
        mode_t folderMode = 0755;
        mode_t aboveMode = 0755; // the runner's folder that holds the master's folder
        uid_t masterOwner = kRunner;
        gid_t masterGroup = kRunner;
        mode_t masterMode = 0644;
        L masterList = {}, folderList = {}; // empty: none
    } const cases[] = {
        {.name = "the runner's file in the runner's folder", .want = TFileOpResult::Done},
        {.name = "another user's file in a shared folder",
         .want = TFileOpResult::SharedTarget,
         .folderOwner = 0,
         .folderMode = 01777,
         .masterOwner = kOther,
         .masterGroup = kOther},
        {.name = "the runner's file that others may write",
         .want = TFileOpResult::SharedTarget,
         .masterMode = 0666},
        {.name = "the runner's file that the other user's group may write",
         .want = TFileOpResult::SharedTarget,
         .masterGroup = kOther,
         .masterMode = 0664},
        {.name = "the runner's file whose access list lets the other user write",
         .want = TFileOpResult::SharedTarget,
         .masterList = list(6, otherWrites, 6, 4)},
        {.name = "the same list, its mask taking the write back",
         .want = TFileOpResult::Done,
         .masterList = list(6, otherWrites, 4, 4)},
        {.name = "the runner's file in a shared folder with the sticky bit",
         .want = TFileOpResult::Done,
         .folderOwner = 0,
         .folderMode = 01777},
        {.name = "the runner's file in a folder others may write, no sticky bit",
         .want = TFileOpResult::SharedTarget,
         .folderMode = 0777},
        {.name = "the runner's file in the other user's folder",
         .want = TFileOpResult::SharedTarget,
         .folderOwner = kOther},
        {.name = "the runner's file in a folder whose access list lets the other user write",
         .want = TFileOpResult::SharedTarget,
         .folderList = list(7, {kUserTag, 7, kOther}, 7, 5)},
        {.name = "the runner's file below a folder others may write",
         .want = TFileOpResult::SharedTarget,
         .aboveMode = 0777},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray above = d + "/s" + QByteArray::number(n), folder = above + "/m";
        const QByteArray master = folder + "/master", dup = d + "/r" + QByteArray::number(n++) + "/dup";
        ASSERT_TRUE(MakeFolders(folder, 0755));
        ASSERT_TRUE(MakeFolders(PathFolder(dup), 0755));
        WriteFile(master, "mine", c.masterMode);
        WriteFile(dup, "mine", 0644);
        ASSERT_EQ(::chown(master.constData(), c.masterOwner, c.masterGroup), 0);
        for (const QByteArray& path : {dup, PathFolder(dup), above})
            ASSERT_EQ(::chown(path.constData(), kRunner, kRunner), 0);
        ASSERT_EQ(::chown(folder.constData(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(folder.constData(), c.folderMode), 0);
        ASSERT_EQ(::chmod(above.constData(), c.aboveMode), 0);
        bool listed = true;
        for (const auto& [path, entries] :
             {std::pair{master, c.masterList}, std::pair{folder, c.folderList}}) {
            if (entries.empty()) continue;
            const QByteArray bytes = AclBytes(entries);
            listed = listed && ::setxattr(path.constData(), "system.posix_acl_access", bytes.constData(),
                                          static_cast<size_t>(bytes.size()), 0) == 0;
        }
        if (!listed) {
            std::printf("no access lists on this file system: skipped \"%s\"\n", c.name);
            continue;
        }
        const int got =
            RunAs(kRunner, [&] { return static_cast<int>(ReplaceWithLink(master, dup, false).Result); });
        EXPECT_EQ(got, static_cast<int>(c.want));
        EXPECT_EQ(S_ISLNK(LStat(dup).st_mode), c.want == TFileOpResult::Done);
        // The other user tries to rewrite the master, to replace it, or to replace its folder.
        const int attacked = RunAs(kOther, [&] {
            const int fd = ::open(master.constData(), O_WRONLY | O_TRUNC);
            if (fd >= 0) return ::write(fd, "theirs", 6) == 6 ? 0 : 1;
            const bool moved = ::rename(master.constData(), (master + ".old").constData()) == 0 ||
                               (::rename(folder.constData(), (folder + ".old").constData()) == 0 &&
                                ::mkdir(folder.constData(), 0755) == 0);
            if (!moved) return 1;
            const int made = ::open(master.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            return made >= 0 && ::write(made, "theirs", 6) == 6 ? 0 : 1;
        });
        EXPECT_EQ(attacked == 0, c.want != TFileOpResult::Done) << "refused exactly when they can";
        EXPECT_EQ(Contents(dup), "mine");
    }
}

// The duplicate is still the version compared right before the link takes its name.
QByteArray RewrittenAtLinkMade;
TEST(FileOpsTest, DuplicateChangedAfterTheComparisonIsNotReplaced) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    for (bool hard : {false, true}) {
        const QByteArray master = d + "/m" + (hard ? "h" : "s"), dup = d + "/d" + (hard ? "h" : "s");
        WriteFile(master, "same");
        WriteFile(dup, "same");
        RewrittenAtLinkMade = dup;
        SetFileOpStepHook([](TFileOpStep step) {
            if (step != fsLinkMade) return;
            ::usleep(20000); // past the clock tick of the comparison
            const struct stat before = LStat(RewrittenAtLinkMade);
            WriteFile(RewrittenAtLinkMade, "mine"); // the same size and time, other bytes
            SetTimes(RewrittenAtLinkMade, before);
        });
        const TFileOpStatus got = ReplaceWithLink(master, dup, hard);
        SetFileOpStepHook(nullptr);
        EXPECT_EQ(got.Result, TFileOpResult::Changed) << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(dup), "mine");
        EXPECT_TRUE(S_ISREG(LStat(dup).st_mode));
        EXPECT_TRUE(QDir(QFile::decodeName(d))
                        .entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                        .isEmpty());
    }
}

// One write by someone else at a step of a link replacement.
struct TLinkRace {
    TFileOpStep Step;
    QByteArray Path, Bytes;
    bool KeepSizeAndTime;
};
TLinkRace LinkRace;
void WriteAtLinkStep(TFileOpStep step) {
    if (step != LinkRace.Step || LinkRace.Path.isEmpty()) return;
    ::usleep(20000); // past the clock tick of the comparison
    const struct stat before = LStat(LinkRace.Path);
    WriteFile(LinkRace.Path, LinkRace.Bytes); // in place, the same inode
    if (LinkRace.KeepSizeAndTime) SetTimes(LinkRace.Path, before);
    LinkRace.Path.clear();
}

// A write to the master or to the copy after the comparison, before the link
// replaces the copy (an editor, a sync client), refuses the job: the copy keeps
// its bytes, as a file of its own.
TEST(FileOpsTest, AFileWrittenAfterTheComparisonIsNotLinked) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        bool toMaster;
        QByteArray bytes;
        bool keepSizeAndTime;
    } writes[] = {
        {"the master written", true, "same, and more", false},
        {"the master's bytes changed, its size and time kept", true, "SAME", true},
        {"the copy's bytes changed, its size and time kept", false, "sane", true},
    };
    int n = 0;
    for (bool hard : {false, true})
        for (TFileOpStep step : {fsLinkCompared, fsLinkMade})
            for (const auto& w : writes) {
                SCOPED_TRACE(std::string(hard ? "hard, " : "symbolic, ") +
                             (step == fsLinkCompared ? "once compared, " : "once linked, ") + w.name);
                const QByteArray master = d + "/m" + QByteArray::number(n),
                                 dup = d + "/d" + QByteArray::number(n++);
                WriteFile(master, "same");
                WriteFile(dup, "same");
                LinkRace = {step, w.toMaster ? master : dup, w.bytes, w.keepSizeAndTime};
                SetFileOpStepHook(&WriteAtLinkStep);
                const TFileOpStatus got = ReplaceWithLink(master, dup, hard);
                SetFileOpStepHook(nullptr);
                EXPECT_TRUE(LinkRace.Path.isEmpty()) << "the step was not reached";
                EXPECT_EQ(got.Result, TFileOpResult::Changed) << FileOpReason(got).toStdString();
                EXPECT_EQ(Contents(dup), w.toMaster ? QByteArray("same") : w.bytes);
                EXPECT_EQ(Contents(master), w.toMaster ? w.bytes : QByteArray("same"));
                EXPECT_TRUE(S_ISREG(LStat(dup).st_mode));
                EXPECT_NE(LStat(dup).st_ino, LStat(master).st_ino);
                EXPECT_EQ(LStat(master).st_nlink, 1u);
                EXPECT_TRUE(QDir(QFile::decodeName(d))
                                .entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                                .isEmpty());
            }
}

// A move that fails removes the folders it made, and only those, while they are empty.
TEST(FileOpsTest, TargetFoldersMadeAreUndoneWhenEmpty) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    MakeFolders(d + "/root/kept", 0755);
    TTargetFolder target;
    ASSERT_TRUE(target.Open(d + "/root", "/kept/a/b", 0700).Ok());
    EXPECT_EQ(LStat(d + "/root/kept/a/b").st_mode & 0777, 0700u);
    target.UndoMade();
    EXPECT_FALSE(Exists(d + "/root/kept/a"));
    EXPECT_TRUE(Exists(d + "/root/kept"));
    // A folder that holds something by then stays, and so do those above it.
    ASSERT_TRUE(target.Open(d + "/root", "/kept/a/b", 0700).Ok());
    WriteFile(d + "/root/kept/a/other", "x");
    target.UndoMade();
    EXPECT_FALSE(Exists(d + "/root/kept/a/b"));
    EXPECT_TRUE(Exists(d + "/root/kept/a/other"));
    // A link on the way is never followed.
    ASSERT_EQ(::symlink((d + "/root/kept").constData(), (d + "/root/link").constData()), 0);
    EXPECT_FALSE(target.Open(d + "/root", "/link/c", 0700).Ok());
    EXPECT_FALSE(Exists(d + "/root/kept/c"));
}

// Makes the folders of below under root as user, each with mode; only the first `levels` when not 0.
void MakePathAs(uid_t user, const QByteArray& root, const QByteArray& below, mode_t mode, int levels = 0) {
    const int made = RunAs(user, [&] {
        QByteArray path = root;
        int level = 0;
        for (const QByteArray& part : below.split('/')) {
            if (part.isEmpty()) continue;
            if (levels && level++ == levels) break;
            path += "/" + part;
            if (::mkdir(path.constData(), mode) != 0 || ::chmod(path.constData(), mode) != 0) return 1;
        }
        return 0;
    });
    ASSERT_EQ(made, 0) << "the folders could not be made";
}

// A move recreates its folder path in a shared target only through folders of
// the runner that no one else may write: another user who made that path first
// gets neither the file nor a say over it. The target itself may be shared.
TEST(FileOpsTest, TargetFoldersOfAnotherUserAreNotUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    constexpr uid_t kOther = 1001, kRunner = 0;
    constexpr uid_t kNobody = 1; // no one makes the path before the move
    struct Case {
        const char* name;
        uid_t maker;
        mode_t mode;
        int levels; // 0: the whole path
        TFileOpResult want;
    } const cases[] = {
        {"another user's path of mode 0777", kOther, 0777, 0, TFileOpResult::ForeignFolder},
        {"another user's path of mode 0755", kOther, 0755, 0, TFileOpResult::ForeignFolder},
        {"another user's first folder of mode 0777", kOther, 0777, 1, TFileOpResult::ForeignFolder},
        {"the runner's path that others may write", kRunner, 0777, 0, TFileOpResult::ForeignFolder},
        {"the runner's path that its group may write", kRunner, 0770, 0, TFileOpResult::ForeignFolder},
        {"the runner's path of mode 0755", kRunner, 0755, 0, TFileOpResult::Done},
        {"no path yet", kNobody, 0, 0, TFileOpResult::Done},
    };
    int n = 0;
    for (const Case& c : cases) {
        const QByteArray target = d + "/target" + QByteArray::number(n);
        const QByteArray source = d + "/src" + QByteArray::number(n++) + "/private";
        ASSERT_TRUE(MakeFolders(source, 0700));
        ASSERT_EQ(::chmod(PathFolder(source).constData(), 0700), 0);
        WriteFile(source + "/f", "private", 0644); // private by its folders alone
        ASSERT_EQ(::mkdir(target.constData(), 01777), 0);
        ASSERT_EQ(::chmod(target.constData(), 01777), 0);
        if (c.maker != kNobody) MakePathAs(c.maker, target, source, c.mode, c.levels);
        TTargetFolder folder;
        TFileOpStatus got = folder.Open(target, source, 0700);
        if (got.Ok()) {
            TPlacedEntry placed;
            got = PlaceEntry(source + "/f", placed);
            if (got.Ok()) got = MoveEntry(placed, folder.Fd(), "f");
        } else {
            folder.UndoMade();
        }
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        const QByteArray moved = PlaceUnder(target, source) + "/f";
        EXPECT_EQ(Contents(c.want == TFileOpResult::Done ? moved : source + "/f"), "private") << c.name;
        if (c.want != TFileOpResult::Done) {
            EXPECT_FALSE(Exists(moved)) << c.name;
            EXPECT_EQ(FileOpReason(got),
                      "a folder of the target belongs to another user or others may write it")
                << c.name;
        }
        if (c.levels) {
            EXPECT_FALSE(Exists(PlaceUnder(target, source)))
                << c.name << ": nothing is left made below theirs";
        }
    }
}

// Across volumes a move keeps owner, group, mode, times and extended attributes.
TEST(FileOpsTest, MoveAcrossVolumesKeepsTheFileAsItWas) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d);
    if (other.Path().isEmpty()) GTEST_SKIP() << "no second file system to move across";
    const bool root = ::geteuid() == 0;
    const QByteArray src = d + "/src", dst = other.Path() + "/dst";
    WriteFile(src, "payload", 0640);
    if (root) {
        ASSERT_EQ(::chown(src.constData(), 1234, 1235), 0);
    }
    const bool userAttribute = ::setxattr(src.constData(), "user.note", "hello", 5, 0) == 0;
    const bool trustedAttribute = root && ::setxattr(src.constData(), "trusted.mark", "t", 1, 0) == 0;
    const struct timespec times[2] = {{1000000, 5}, {2000000, 700}};
    ::utimensat(AT_FDCWD, src.constData(), times, 0);
    const TFileOpStatus got = MoveNoReplace(src, dst);
    ASSERT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
    EXPECT_FALSE(Exists(src));
    const struct stat st = LStat(dst);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_nsec, 700);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 1235u);
    }
    char value[16] = {};
    if (userAttribute && ::getxattr(dst.constData(), "user.note", value, sizeof value) < 0) {
        EXPECT_EQ(errno, ENODATA) << "a user attribute the target cannot hold is left, with a warning";
    } else if (userAttribute) {
        EXPECT_STREQ(value, "hello");
    }
    if (trustedAttribute) {
        char mark[4] = {};
        EXPECT_EQ(::getxattr(dst.constData(), "trusted.mark", mark, sizeof mark), 1);
    }
}

// Runs make as another user in folder, whose parents need not be open to them. False when it failed.
bool InFolderAs(uid_t user, const QByteArray& folder, const std::function<bool()>& make) {
    const pid_t child = ::fork();
    if (child == 0) {
        const bool ok = ::chdir(folder.constData()) == 0 && ::setresgid(user, user, user) == 0 &&
                        ::setresuid(user, user, user) == 0 && make();
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The swap the hook makes once at fsSourceChecked: another user who may write
// the source's folder exchanges the source with a file of their own; at
// fsTakeRefused, when asked, they take the source's name again.
QByteArray SourceSwapFolder, SourceSwapName, SourceSwapTheirs;
bool SourceSwapped = false, SourceRetake = false, SourceRetaken = false;

// Across volumes the source goes only while it is still the file copied: a file
// swapped in just before its removal stays, and so does the one copied; should
// its name be taken again before it goes back, it goes beside that name, where
// its owner reads it, and the reason names where.
TEST(FileOpsTest, ASourceSwappedBeforeItsRemovalStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    TOtherVolume other(d);
    if (other.Path().isEmpty()) GTEST_SKIP() << "no second file system to move across";
    const QByteArray shared = d + "/shared";
    ASSERT_EQ(::mkdir(shared.constData(), 0777), 0);
    ASSERT_EQ(::chmod(shared.constData(), 0777), 0);
    for (int how : {0, 1, 2}) {
        const bool swap = how > 0, retake = how == 2;
        SCOPED_TRACE(retake ? "swapped, its name taken again" : swap ? "swapped" : "as copied");
        const QByteArray tag = QByteArray::number(how);
        const QByteArray src = shared + "/src" + tag + ".txt", dst = other.Path() + "/dst" + tag;
        WriteFile(src, "mine");
        ASSERT_TRUE(InFolderAs(65534, shared, [&] {
            const int fd = ::open(("theirs" + tag).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
            return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
        }));
        SourceSwapFolder = shared;
        SourceSwapName = "src" + tag + ".txt";
        SourceSwapTheirs = "theirs" + tag;
        SourceSwapped = SourceRetaken = false;
        SourceRetake = retake;
        if (swap)
            SetFileOpStepHook([](TFileOpStep step) {
                if (step == fsSourceChecked && !SourceSwapped)
                    SourceSwapped = InFolderAs(65534, SourceSwapFolder, [] {
                        return ::renameat2(AT_FDCWD, SourceSwapName.constData(), AT_FDCWD,
                                           SourceSwapTheirs.constData(), RENAME_EXCHANGE) == 0;
                    });
                if (step == fsTakeRefused && SourceRetake && !SourceRetaken)
                    SourceRetaken = InFolderAs(65534, SourceSwapFolder, [] {
                        return ::close(::open(SourceSwapName.constData(), O_WRONLY | O_CREAT | O_EXCL,
                                              0644)) == 0;
                    });
            });
        const TFileOpStatus got = MoveNoReplace(src, dst);
        SetFileOpStepHook(nullptr);
        EXPECT_EQ(SourceSwapped, swap) << "the other user did not swap";
        EXPECT_EQ(SourceRetaken, retake) << "the other user did not take the name again";
        if (swap) {
            EXPECT_EQ(got.Result, TFileOpResult::Changed) << FileOpReason(got).toStdString();
            EXPECT_EQ(Contents(src), retake ? "" : "theirs") << "their file stays under the source's name";
            EXPECT_EQ(Contents(shared + "/theirs" + tag), "mine");
            EXPECT_FALSE(Exists(dst)) << "the copy of the file that stays is removed";
        } else {
            EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
            EXPECT_FALSE(Exists(src));
            EXPECT_EQ(Contents(dst), "mine");
        }
        if (retake) {
            const QByteArray beside = shared + "/src2.restored.txt";
            EXPECT_EQ(Contents(beside), "theirs");
            EXPECT_TRUE(InFolderAs(65534, shared, [&] {
                return ::close(::open(beside.constData(), O_RDONLY)) == 0;
            })) << "its owner cannot read it";
            EXPECT_TRUE(FileOpReason(got).contains(QFile::decodeName(beside)))
                << FileOpReason(got).toStdString();
        }
        EXPECT_TRUE(QDir(QFile::decodeName(shared))
                        .entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                        .isEmpty());
    }
}

// What the other user does in the source's folder: at fsMoveChecked, puts
// their own file under the source's name; at fsTakeRefused, takes the name again.
QByteArray MoveSwapFolder;
bool MoveSwapped = false, MoveNameRetaken = false, MoveRetake = false;

void SwapAtMoveSteps(TFileOpStep step) {
    if (step == fsMoveChecked && !MoveSwapped)
        MoveSwapped = InFolderAs(65534, MoveSwapFolder, [] {
            return ::rename("x.txt", "x.old") == 0 && ::rename("precious.txt", "x.txt") == 0;
        });
    if (step == fsTakeRefused && MoveRetake && !MoveNameRetaken)
        MoveNameRetaken = InFolderAs(65534, MoveSwapFolder, [] {
            const int fd = ::open("x.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && ::write(fd, "again", 5) == 5 && ::close(fd) == 0;
        });
}

// A move out of shared (0777): the runner's x.txt ("mine") beside the other
// user's private precious.txt, placed, and the target folder (0700) open.
void PrepareSharedMove(const QByteArray& shared, const QByteArray& target, TPlacedEntry& placed,
                       TTargetFolder& folder) {
    ASSERT_TRUE(MakeFolders(shared, 0777));
    ASSERT_EQ(::chmod(shared.constData(), 0777), 0);
    ASSERT_TRUE(MakeFolders(target, 0700));
    WriteFile(shared + "/x.txt", "mine");
    ASSERT_TRUE(InFolderAs(65534, shared, [] {
        const int fd = ::open("precious.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && ::write(fd, "precious", 8) == 8 && ::close(fd) == 0;
    }));
    ASSERT_TRUE(PlaceFile(shared + "/x.txt", IdentityOfPath(shared + "/x.txt"), placed).Ok());
    ASSERT_TRUE(folder.Open(target, "", 0700).Ok());
}

// Within one volume a move keeps only the file that was checked: another
// user's file put under the source's name just before the rename is put back
// under that name and the move is refused; should the name be taken again in
// between, nothing is written over and their file goes back beside its name,
// where they can read it, and the reason names that path; the numbered names
// beside it all taken beforehand, it goes beside under a name no one could
// take beforehand.
TEST(FileOpsTest, AMoveWithinAVolumeTakesOnlyTheFileChecked) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        bool swap, retake;
        TFileOpResult want;
        QByteArray atSource, atTarget; // the bytes left at the source's name and at the target
        bool numberedTaken = false; // x.restored.txt to x.restored-100.txt made beforehand by the other user
    } cases[] = {
        {"as checked", false, false, TFileOpResult::Done, "<none>", "mine"},
        {"swapped", true, false, TFileOpResult::Changed, "precious", "<none>"},
        {"swapped, its name taken again", true, true, TFileOpResult::Changed, "again", "<none>"},
        {"swapped, its name taken again and the hundred numbered names beside it beforehand", true, true,
         TFileOpResult::Changed, "again", "<none>", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const QByteArray shared = d + "/shared" + tag, target = d + "/to" + tag;
        TPlacedEntry placed;
        TTargetFolder folder;
        ASSERT_NO_FATAL_FAILURE(PrepareSharedMove(shared, target, placed, folder));
        if (c.numberedTaken) {
            ASSERT_TRUE(InFolderAs(65534, shared, [] {
                for (int i = 1; i <= 100; ++i) {
                    const QByteArray name = i == 1 ? QByteArray("x.restored.txt")
                                                   : "x.restored-" + QByteArray::number(i) + ".txt";
                    if (::close(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644)) != 0)
                        return false;
                }
                return true;
            }));
        }
        MoveSwapFolder = shared;
        MoveSwapped = MoveNameRetaken = false;
        MoveRetake = c.retake;
        if (c.swap) SetFileOpStepHook(SwapAtMoveSteps);
        const TFileOpStatus got = MoveEntry(placed, folder.Fd(), "x.txt");
        SetFileOpStepHook(nullptr);
        EXPECT_EQ(MoveSwapped, c.swap) << "the other user did not swap";
        EXPECT_EQ(MoveNameRetaken, c.retake) << "the other user did not take the name again";
        EXPECT_EQ(got.Result, c.want) << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(shared + "/x.txt"), c.atSource);
        EXPECT_EQ(Contents(target + "/x.txt"), c.atTarget);
        if (c.swap) {
            EXPECT_EQ(Contents(shared + "/x.old"), "mine");
        }
        if (c.retake) {
            // Their file is beside its name, theirs and where they can read it, and the reason says where.
            const QByteArray beside = c.numberedTaken ? got.Where : shared + "/x.restored.txt";
            EXPECT_EQ(got.Where, beside);
            if (c.numberedTaken) {
                EXPECT_TRUE(QRegularExpression("^x\\.restored-[0-9a-f]+\\.txt$")
                                .match(QString::fromLatin1(PathName(beside)))
                                .hasMatch())
                    << beside.constData();
                EXPECT_EQ(PathFolder(beside), shared);
                EXPECT_EQ(Contents(shared + "/x.restored-100.txt"), "")
                    << "a name taken beforehand stays theirs";
                EXPECT_TRUE(
                    QDir(QFile::decodeName(target))
                        .isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                    << "nothing stays in the target folder";
            }
            EXPECT_EQ(Contents(beside), "precious");
            EXPECT_EQ(LStat(beside).st_uid, 65534u);
            const QByteArray besideName = PathName(beside);
            EXPECT_TRUE(InFolderAs(65534, shared, [&] {
                return ::close(::open(besideName.constData(), O_RDONLY)) == 0;
            })) << "its owner cannot read it";
            EXPECT_TRUE(FileOpReason(got).contains(QFile::decodeName(beside)))
                << FileOpReason(got).toStdString();
        }
    }
}

// The hidden entries (".corvina-*") in folder.
QStringList HiddenEntries(const QByteArray& folder) {
    return QDir(QFile::decodeName(folder))
        .entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// The same, but for the private folder a live command keeps there while it holds nothing but its secret.
QStringList HiddenEntriesButKept(const QByteArray& folder) {
    QStringList left = HiddenEntries(folder);
    left.removeIf([&](const QString& name) {
        const QByteArray path = folder + "/" + QFile::encodeName(name);
        return S_ISDIR(LStat(path).st_mode) && HeldIn(path).isEmpty() && Exists(path + "/" + kOwnMarkName);
    });
    return left;
}

// A move off a volume whose folders all show one mode: the folder it makes
// beside the source is private enough when it is the runner's and no one else
// (neither the group nor others) may write it, whatever its read bits; where
// others may write it the move is refused with its reason, the source and no
// copy left. The files are older than the move, as a camera's are, and the
// volume gives a renamed entry the time of the rename: the source taken beside
// it is still the file copied, or within the volume the file checked. Either
// way no hidden folder stays beside it.
TEST(FileOpsTest, MovesOffVolumesWithFixedModes) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        const char* options;
        bool moved;
    } cases[] = {
        {"folders of mode 0700", "umask=077", true},
        {"folders of mode 0755", "umask=022", true},
        {"folders the group may write", "umask=002", false},
        {"folders that others may write", "umask=000", false},
        {"folders of another user", "uid=1234,umask=022", false},
    };
    const struct timespec longAgo[2] = {{1262347200, 0}, {1262347200, 0}}; // 2010-01-01, an even second
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TFatVolume fat(d + "/fat" + tag, QString::fromLatin1(c.options));
        if (fat.Path().isEmpty()) GTEST_SKIP() << "no FAT volume could be mounted (fusefat, mkfs.vfat)";
        const QByteArray folder = fat.Path() + "/Backup", src = folder + "/IMG_0001.JPG",
                         dst = d + "/dst" + tag;
        ASSERT_TRUE(MakeFolders(folder, 0755));
        WriteFile(src, "payload");
        ASSERT_EQ(::utimensat(AT_FDCWD, src.constData(), longAgo, AT_SYMLINK_NOFOLLOW), 0);
        const TFileOpStatus got = MoveNoReplace(src, dst);
        if (c.moved) {
            EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
            EXPECT_FALSE(Exists(src));
            EXPECT_EQ(Contents(dst), "payload");
            EXPECT_EQ(LStat(dst).st_mtim.tv_sec, longAgo[1].tv_sec) << "the copy keeps the file's time";
        } else {
            EXPECT_EQ(got.Result, TFileOpResult::Failed) << FileOpReason(got).toStdString();
            EXPECT_TRUE(FileOpReason(got).contains("others may write")) << FileOpReason(got).toStdString();
            EXPECT_EQ(Contents(src), "payload");
            EXPECT_FALSE(Exists(dst));
        }
        // Within the volume: taken through a folder beside it, with neither RENAME_NOREPLACE nor links.
        const QByteArray other = folder + "/IMG_0002.JPG", within = fat.Path() + "/Storage/IMG_0002.JPG";
        ASSERT_TRUE(MakeFolders(PathFolder(within), 0700));
        WriteFile(other, "second");
        ASSERT_EQ(::utimensat(AT_FDCWD, other.constData(), longAgo, AT_SYMLINK_NOFOLLOW), 0);
        const TFileOpStatus moved = MoveNoReplace(other, within);
        if (c.moved) {
            EXPECT_TRUE(moved.Ok()) << FileOpReason(moved).toStdString();
            EXPECT_FALSE(Exists(other));
            EXPECT_EQ(Contents(within), "second");
        } else {
            EXPECT_EQ(moved.Result, TFileOpResult::Failed) << FileOpReason(moved).toStdString();
            EXPECT_TRUE(FileOpReason(moved).contains("others may write"))
                << FileOpReason(moved).toStdString();
            EXPECT_EQ(Contents(other), "second");
            EXPECT_FALSE(Exists(within));
        }
        EXPECT_TRUE(HiddenEntries(folder).isEmpty()) << HiddenEntries(folder).join(' ').toStdString();
    }
}

// A command's hold on the entry it acts on asks a share nothing when let go:
// with the share holding every close, a file placed and let go reaches none.
TEST(FileOpsTest, TheHoldOnAnEntryNeverWaitsForAShareToClose) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TLinkTop share(d + "/share", true);
    if (!share.FoldersMade || !share.Volume || !share.Volume->Mounted())
        GTEST_SKIP() << "no FUSE volume could be mounted";
    const QByteArray file = share.Top + "/x.txt";
    WriteFile(file, "mine");
    share.Volume->Watchdog(5000);
    share.Volume->HoldCloses();
    {
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceEntry(file, placed).Ok());
        EXPECT_GE(placed.Pin.Get(), 0);
    }
    EXPECT_EQ(share.Volume->HeldFlushes(), 0) << "the hold's close went to the share";
    EXPECT_FALSE(share.Volume->FailedByWatchdog());
    share.Volume->ReleaseHeld();
}

// FAT volumes, the kernel's and fusefat's, number an inode anew each time it is
// read again, as a machine short of memory does between two looks. Moves and
// copies off, within and onto them land though the kernel drops every unused
// inode at each step: the entry acted on keeps its number while the command runs.
// Run by CTest alone (its CMakeLists), as the drop renumbers other tests' FUSE entries.
TEST(FileOpsTest, DISABLED_MovesAndCopiesOnFatLandThoughItsInodesAreReadAgain) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the volumes and drop the kernel's inodes";
    if (!DropInodes())
        GTEST_SKIP() << "the kernel's inodes cannot be dropped here (/proc/sys/vm/drop_caches)";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    enum class TWay { Off, Within, Onto, CopyOnto };
    const struct {
        const char* name;
        TWay way;
    } ways[] = {{"moved off", TWay::Off},
                {"moved within", TWay::Within},
                {"moved onto", TWay::Onto},
                {"copied onto", TWay::CopyOnto}};
    static std::atomic<int> drops{0};
    SetFileOpStepHook([](TFileOpStep) {
        DropInodes();
        ++drops;
    });
    const TScopeExit unhook([] { SetFileOpStepHook(nullptr); });
    int n = 0;
    for (const bool kernel : {false, true}) {
        SCOPED_TRACE(kernel ? "a kernel vfat mount" : "fusefat");
        const QByteArray at = d + (kernel ? "/vfat" : "/fusefat");
        std::unique_ptr<TFatVolume> fuse;
        std::unique_ptr<TKernelFatVolume> vfat;
        if (kernel)
            vfat = std::make_unique<TKernelFatVolume>(at, "umask=022");
        else
            fuse = std::make_unique<TFatVolume>(at, "umask=022");
        const QByteArray stick = kernel ? vfat->Path() : fuse->Path();
        if (stick.isEmpty()) continue;
        for (const auto& w : ways) {
            SCOPED_TRACE(w.name);
            const QByteArray tag = QByteArray::number(n++), local = d + "/local" + tag;
            ASSERT_TRUE(MakeFolders(local, 0755));
            ASSERT_TRUE(MakeFolders(stick + "/DCIM" + tag, 0755));
            ASSERT_TRUE(MakeFolders(stick + "/Kept" + tag, 0755));
            const bool fromStick = w.way == TWay::Off || w.way == TWay::Within;
            const QByteArray src = (fromStick ? stick + "/DCIM" + tag : local) + "/IMG_0001.JPG";
            const QByteArray dst = w.way == TWay::Off      ? local + "/IMG_0001.JPG"
                                   : w.way == TWay::Within ? stick + "/Kept" + tag + "/IMG_0001.JPG"
                                                           : stick + "/DCIM" + tag + "/IMG_0001.JPG";
            WriteFile(src, "payload");
            const struct timespec longAgo[2] = {{1262347200, 0}, {1262347200, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, src.constData(), longAgo, AT_SYMLINK_NOFOLLOW), 0);
            DropInodes();
            drops = 0;
            const TFileOpStatus got =
                w.way == TWay::CopyOnto ? CopyNoReplace(src, dst) : MoveNoReplace(src, dst);
            EXPECT_GT(drops.load(), 0) << "no step was reached";
            EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
            EXPECT_EQ(Exists(src), w.way == TWay::CopyOnto);
            EXPECT_EQ(Contents(dst), "payload");
            EXPECT_EQ(LStat(dst).st_mtim.tv_sec, longAgo[1].tv_sec) << "the file keeps its time";
            EXPECT_TRUE(HiddenEntries(PathFolder(src)).isEmpty())
                << HiddenEntries(PathFolder(src)).join(' ').toStdString();
            EXPECT_TRUE(HiddenEntries(PathFolder(dst)).isEmpty())
                << HiddenEntries(PathFolder(dst)).join(' ').toStdString();
        }
    }
    if (n == 0) GTEST_SKIP() << "no FAT volume could be mounted (fusefat, mkfs.vfat, loop devices)";
}

// The entries of the log that hold text.
int EntriesWith(const QStringList& entries, const QString& text) {
    return static_cast<int>(
        std::count_if(entries.begin(), entries.end(), [&](const QString& e) { return e.contains(text); }));
}

// Moves and copies of files of modes 0600 and 0644 onto a FAT stick land with
// their bytes and times, though the stick holds neither their mode nor (from
// another user's) their owner: fusefat refuses both (ENOSYS), the kernel's vfat
// the modes it cannot hold (EPERM). What the stick cannot hold is logged once
// for the command, not for each file. A move within the stick, whose renames
// give the file the time of the rename, gives it its time back. A file larger
// than the stick still fails, names its place on the stick, and leaves the
// source and nothing of the copy.
TEST(FileOpsTest, MovesAndCopiesOntoAFatStickLand) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount the sticks";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const struct timespec longAgo[2] = {{1262347200, 0}, {1262347200, 0}}; // 2010-01-01, an even second
    QStringList skipped;
    for (const bool kernel : {false, true}) {
        SCOPED_TRACE(kernel ? "a kernel vfat mount" : "fusefat");
        const QByteArray at = d + (kernel ? "/vfat" : "/fusefat"), src = at + "-src";
        std::unique_ptr<TFatVolume> fuse;
        std::unique_ptr<TKernelFatVolume> vfat;
        QByteArray stick;
        if (kernel) {
            vfat = std::make_unique<TKernelFatVolume>(at, "umask=022");
            stick = vfat->Path();
        } else {
            fuse = std::make_unique<TFatVolume>(at, "umask=022");
            stick = fuse->Path();
        }
        if (stick.isEmpty()) {
            skipped << (kernel ? "no kernel vfat over a loop device" : "no fusefat volume");
            continue;
        }
        ASSERT_TRUE(MakeFolders(src, 0755));
        TTestLog log;
        TLeftoverSweep sweep; // one command
        TTargetFolder photos;
        ASSERT_TRUE(photos.Open(stick, "/photos", 0700, &sweep).Ok());
        int n = 0;
        for (const bool move : {true, false})
            for (const mode_t mode : {0600, 0644}) {
                const QByteArray name = (move ? "moved-" : "copied-") + QByteArray::number(mode, 8) + ".jpg";
                const QByteArray from = src + "/" + name, to = stick + "/photos/" + name;
                const QByteArray bytes = "photo " + QByteArray::number(n++);
                SCOPED_TRACE(name.constData());
                WriteFile(from, bytes, mode);
                ASSERT_EQ(::chown(from.constData(), 65534, 65534), 0); // a user's file, copied by root
                ASSERT_EQ(::utimensat(AT_FDCWD, from.constData(), longAgo, AT_SYMLINK_NOFOLLOW), 0);
                TPlacedEntry placed;
                ASSERT_TRUE(PlaceFile(from, IdentityOfPath(from), placed).Ok());
                const TFileOpStatus got = move ? MoveEntry(placed, photos.Fd(), name, &sweep)
                                               : CopyEntry(placed, photos.Fd(), name, &sweep);
                EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
                EXPECT_EQ(Contents(to), bytes);
                EXPECT_EQ(LStat(to).st_mtim.tv_sec, longAgo[1].tv_sec) << "the copy keeps the file's time";
                EXPECT_EQ(Contents(from), move ? QByteArray("<none>") : bytes);
            }
        EXPECT_TRUE(HiddenEntries(stick + "/photos").isEmpty())
            << HiddenEntries(stick + "/photos").join(' ').toStdString();
        const QStringList entries = log.Entries();
        // fusefat refuses every mode; the kernel's vfat only those it cannot hold.
        const int modeLines = EntriesWith(entries, "cannot give the copies their mode");
        EXPECT_TRUE(kernel ? modeLines <= 1 : modeLines == 1) << entries.join('\n').toStdString();
        EXPECT_EQ(EntriesWith(entries, "cannot give the copies the owner"), 1)
            << entries.join('\n').toStdString();

        // Within the stick: through a private folder, each rename setting the file's time.
        TTargetFolder kept;
        ASSERT_TRUE(kept.Open(stick, "/kept", 0700, &sweep).Ok());
        const QByteArray within = stick + "/photos/inside.jpg";
        WriteFile(within, "on the stick");
        ASSERT_EQ(::utimensat(AT_FDCWD, within.constData(), longAgo, AT_SYMLINK_NOFOLLOW), 0);
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceFile(within, IdentityOfPath(within), placed).Ok());
        const TFileOpStatus moved = MoveEntry(placed, kept.Fd(), "inside.jpg", &sweep);
        EXPECT_TRUE(moved.Ok()) << FileOpReason(moved).toStdString();
        EXPECT_FALSE(Exists(within));
        EXPECT_EQ(Contents(stick + "/kept/inside.jpg"), "on the stick");
        EXPECT_EQ(LStat(stick + "/kept/inside.jpg").st_mtim.tv_sec, longAgo[1].tv_sec)
            << "the move within the stick keeps the file's time";
        EXPECT_TRUE(HiddenEntriesButKept(stick + "/photos").isEmpty())
            << HiddenEntries(stick + "/photos").join(' ').toStdString();

        // A file the stick has no room for: a real failure, named where it failed.
        const QByteArray large = src + "/large.bin";
        WriteFile(large, QByteArray(9 * 1024 * 1024, 'x'));
        for (const bool move : {true, false}) {
            SCOPED_TRACE(move ? "a move too large" : "a copy too large");
            TPlacedEntry big;
            ASSERT_TRUE(PlaceFile(large, IdentityOfPath(large), big).Ok());
            const TFileOpStatus full = move ? MoveEntry(big, photos.Fd(), "large.bin", &sweep)
                                            : CopyEntry(big, photos.Fd(), "large.bin", &sweep);
            EXPECT_EQ(full.Result, TFileOpResult::Failed) << FileOpReason(full).toStdString();
            EXPECT_NE(full.Error, 0) << FileOpReason(full).toStdString(); // ENOSPC; EPERM through fusefat
            EXPECT_EQ(full.At, stick + "/photos/large.bin");
            EXPECT_EQ(LStat(large).st_size, 9 * 1024 * 1024) << "the source stays";
            EXPECT_FALSE(Exists(stick + "/photos/large.bin"));
            EXPECT_TRUE(HiddenEntriesButKept(stick + "/photos").isEmpty())
                << HiddenEntries(stick + "/photos").join(' ').toStdString();
        }
    }
    if (skipped.size() == 2) GTEST_SKIP() << skipped.join("; ").toStdString();
    for (const QString& row : skipped)
        std::printf("skipped: %s\n", qPrintable(row));
}

// A move within a volume that gives a renamed file the time of the rename and
// keeps only some of the times a call sets (FAT keeps even seconds; a protocol
// may carry no fractions of a second): the file's own time, written where the
// volume keeps it whole, cannot be set again after the rename. The move stands
// and says that the time was lost; a time the volume keeps comes back and the
// move is simply done. Either way the file is at its target and nothing stays
// hidden beside the source.
TEST(FileOpsTest, AMoveWhoseTimeDoesNotComeBackSaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        int keptSeconds;
        struct timespec time;
        bool kept;
    } cases[] = {
        {"an odd second, on a volume that keeps even ones", 2, {1262347201, 0}, false},
        {"nanoseconds, on a volume that keeps whole seconds", 1, {1262347200, 123456789}, false},
        {"an even second, on a volume that keeps even ones", 2, {1262347200, 0}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++), top = d + "/top" + tag,
                         backing = d + "/backing" + tag;
        ASSERT_TRUE(MakeFolders(top, 0755) && MakeFolders(backing + "/from", 0755) &&
                    MakeFolders(backing + "/to", 0700));
        WriteFile(backing + "/from/photo.jpg", "photo");
        const struct timespec times[2] = {c.time, c.time};
        ASSERT_EQ(::utimensat(AT_FDCWD, (backing + "/from/photo.jpg").constData(), times, 0), 0);
        TLinkVolume volume(top, backing);
        if (!volume.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        volume.SetTimeAtRename(c.keptSeconds);
        const QByteArray src = top + "/from/photo.jpg", to = top + "/to/photo.jpg";
        ASSERT_EQ(LStat(src).st_mtim.tv_nsec, c.time.tv_nsec);
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceFile(src, IdentityOfPath(src), placed).Ok());
        TTargetFolder folder;
        ASSERT_TRUE(folder.Open(top + "/to", "", 0700).Ok());
        const TFileOpStatus got = MoveEntry(placed, folder.Fd(), "photo.jpg");
        if (c.kept) {
            EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
        } else {
            EXPECT_FALSE(got.Ok());
            EXPECT_TRUE(MovedAllTheSame(got)) << FileOpReason(got).toStdString();
            EXPECT_EQ(got.At, to);
        }
        EXPECT_EQ(Contents(to), "photo");
        EXPECT_FALSE(Exists(src));
        const struct stat landed = LStat(to);
        EXPECT_EQ(landed.st_mtim.tv_sec == c.time.tv_sec && landed.st_mtim.tv_nsec == c.time.tv_nsec, c.kept)
            << landed.st_mtim.tv_sec << "." << landed.st_mtim.tv_nsec;
        EXPECT_TRUE(HiddenEntries(top + "/from").isEmpty())
            << HiddenEntries(top + "/from").join(' ').toStdString();
    }
}

// A move within a volume that lacks RENAME_NOREPLACE (NFS, sshfs, many FUSE
// volumes) never unlinks the source's name: a save made over it right after the
// link call stays, and the target holds the file that was checked. On
// interposed calls over the temporary folder, and on a real FUSE volume with
// hard links and no rename with flags that makes the save itself.
TEST(FileOpsTest, ASaveOverTheSourceDuringAMoveWithoutNoReplaceStays) {
    for (bool fuse : {false, true}) {
        SCOPED_TRACE(fuse ? "a FUSE volume with links and no rename with flags" : "interposed calls");
        if (fuse && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        TLinkTop link(d, fuse);
        ASSERT_TRUE(link.FoldersMade);
        if (!link.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray top = link.Top;
        const QByteArray src = top + "/src.txt", target = top + "/to";
        WriteFile(src, "version 1");
        ASSERT_TRUE(MakeFolders(target, 0700));
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceFile(src, IdentityOfPath(src), placed).Ok());
        TTargetFolder folder;
        ASSERT_TRUE(folder.Open(target, "", 0700).Ok());
        TFileOpStatus got;
        bool saved = false;
        if (fuse) {
            link.Volume->SaveAfterNextLink("src.txt", "version 2");
            got = MoveEntry(placed, folder.Fd(), "src.txt");
            saved = link.Volume->Saved();
        } else {
            TWithoutNoReplace interposed;
            interposed.SaveAfterNextLink(src, "version 2");
            got = MoveEntry(placed, folder.Fd(), "src.txt");
            saved = interposed.Saved();
        }
        EXPECT_TRUE(saved) << "no save was made after the link";
        EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(src), "version 2") << "the save over the source's name stays";
        EXPECT_EQ(Contents(target + "/src.txt"), "version 1");
        EXPECT_TRUE(HiddenEntries(top).isEmpty()) << HiddenEntries(top).join(' ').toStdString();
    }
}

// On a volume without RENAME_NOREPLACE that keeps a file's time at a rename,
// a write of the same size made just before the move's take (by a program
// that has the file open) is refused as changed since the scan: the file stays
// under its name with its new bytes, and nothing is at the target. On
// interposed calls, and on a real FUSE volume with hard links and no rename
// with flags that makes the write itself.
TEST(FileOpsTest, AWriteOfTheSameSizeJustBeforeATakeWithoutNoReplaceIsRefused) {
    for (bool fuse : {false, true}) {
        SCOPED_TRACE(fuse ? "a FUSE volume with links and no rename with flags" : "interposed calls");
        if (fuse && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        TLinkTop link(d, fuse);
        ASSERT_TRUE(link.FoldersMade);
        if (!link.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray top = link.Top;
        const QByteArray src = top + "/src.txt", target = top + "/to";
        WriteFile(src, "version 1");
        ASSERT_TRUE(MakeFolders(target, 0700));
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceFile(src, IdentityOfPath(src), placed).Ok());
        TTargetFolder folder;
        ASSERT_TRUE(folder.Open(target, "", 0700).Ok());
        ::usleep(20000); // past the clock tick of the check
        TFileOpStatus got;
        bool written = false;
        if (fuse) {
            link.Volume->WriteAtNextRename("src.txt", "VERSION 1");
            got = MoveEntry(placed, folder.Fd(), "src.txt");
            written = link.Volume->Written();
        } else {
            TWithoutNoReplace interposed;
            interposed.WriteAtNextRename("src.txt", "VERSION 1");
            got = MoveEntry(placed, folder.Fd(), "src.txt");
            written = interposed.Written();
        }
        EXPECT_TRUE(written) << "no write was made before the take";
        EXPECT_EQ(got.Result, TFileOpResult::Changed) << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(src), "VERSION 1") << "the file written stays under its name";
        EXPECT_FALSE(Exists(target + "/src.txt"));
        EXPECT_TRUE(HiddenEntries(top).isEmpty()) << HiddenEntries(top).join(' ').toStdString();
    }
}

// At fsMoveChecked, a file of the runner's takes the target's name.
QByteArray TargetTakenPath;
void TakeTheTargetsName(TFileOpStep step) {
    if (step == fsMoveChecked) WriteFile(TargetTakenPath, "taken");
}

// Where the volume lacks RENAME_NOREPLACE, no plain rename stands in for it
// over a name that is there, and a move acts as on a volume that has the flag:
// a target name taken is refused with both files as they were, another user's
// file swapped in goes back under the source's name, and should that name be
// taken again it goes beside it under a free name, which the reason names.
TEST(FileOpsTest, WithoutNoReplaceNoRenameReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        TFileOpStepHook hook;
        bool retake;
        TFileOpResult want;
        QByteArray atSource, atTarget; // the bytes left at the source's name and at the target
        const char* reason;
    } cases[] = {
        {"as checked", nullptr, false, TFileOpResult::Done, "<none>", "mine", nullptr},
        {"the target's name taken", TakeTheTargetsName, false, TFileOpResult::Taken, "mine", "taken",
         nullptr},
        {"swapped", SwapAtMoveSteps, false, TFileOpResult::Changed, "precious", "<none>", nullptr},
        {"swapped, its name taken again", SwapAtMoveSteps, true, TFileOpResult::Changed, "again", "<none>",
         "that file is beside the name as"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const QByteArray shared = d + "/shared" + tag, target = d + "/to" + tag;
        TPlacedEntry placed;
        TTargetFolder folder;
        ASSERT_NO_FATAL_FAILURE(PrepareSharedMove(shared, target, placed, folder));
        MoveSwapFolder = shared;
        MoveSwapped = MoveNameRetaken = false;
        MoveRetake = c.retake;
        TargetTakenPath = target + "/x.txt";
        TFileOpStatus got;
        int overAName = 0;
        {
            const TWithoutNoReplace interposed;
            SetFileOpStepHook(c.hook);
            got = MoveEntry(placed, folder.Fd(), "x.txt");
            SetFileOpStepHook(nullptr);
            overAName = interposed.RenamesOverAName();
        }
        EXPECT_EQ(overAName, 0) << "a plain rename was made over a name that was there";
        EXPECT_EQ(MoveNameRetaken, c.retake) << "the other user did not take the name again";
        EXPECT_EQ(got.Result, c.want) << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(shared + "/x.txt"), c.atSource);
        EXPECT_EQ(Contents(target + "/x.txt"), c.atTarget);
        if (c.hook == SwapAtMoveSteps) {
            EXPECT_TRUE(MoveSwapped) << "the other user did not swap";
            EXPECT_EQ(Contents(shared + "/x.old"), "mine");
        }
        const QStringList hidden = HiddenEntries(shared);
        if (c.reason) {
            EXPECT_TRUE(FileOpReason(got).contains(QLatin1String(c.reason)))
                << FileOpReason(got).toStdString();
            EXPECT_EQ(Contents(shared + "/x.restored.txt"), "precious");
        }
        EXPECT_TRUE(hidden.isEmpty()) << hidden.join(' ').toStdString();
    }
}

// What the other user does at SameSwapStep in SameSwapFolder: puts their file
// "theirs" under the name "x.txt" (the runner's goes to "x.old").
QByteArray SameSwapFolder;
TFileOpStep SameSwapStep;
bool SameSwapped = false;
void SwapInTheSameSizeAndTime(TFileOpStep step) {
    if (step != SameSwapStep || SameSwapped) return;
    SameSwapped = InFolderAs(65534, SameSwapFolder, [] {
        return ::rename("x.txt", "x.old") == 0 && ::rename("theirs", "x.txt") == 0;
    });
}

// A file of another user swapped in with the same size and times as the one
// checked (set with utimensat) is told apart by its device and inode: in a
// move within a volume, and in the source's removal after a copy across
// volumes. Their file stays under the name, the runner's beside it, and the
// move is refused.
TEST(FileOpsTest, AFileOfTheSameSizeAndTimeSwappedInIsToldApartByItsInode) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    TOtherVolume other(d);
    for (bool across : {false, true}) {
        SCOPED_TRACE(across ? "the source's removal after a copy across volumes" : "a move within a volume");
        if (across && other.Path().isEmpty()) GTEST_SKIP() << "no second file system to move across";
        const QByteArray tag = across ? "a" : "w";
        const QByteArray shared = d + "/shared" + tag;
        const QByteArray target = (across ? other.Path() : d) + "/to" + tag;
        ASSERT_TRUE(MakeFolders(shared, 0777));
        ASSERT_EQ(::chmod(shared.constData(), 0777), 0);
        ASSERT_TRUE(MakeFolders(target, 0700));
        WriteFile(shared + "/x.txt", "mine");
        const struct stat mine = LStat(shared + "/x.txt");
        ASSERT_TRUE(InFolderAs(65534, shared, [&] {
            const struct timespec times[2] = {mine.st_atim, mine.st_mtim};
            const int fd = ::open("theirs", O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && ::write(fd, "ours", 4) == 4 && ::futimens(fd, times) == 0 && ::close(fd) == 0;
        }));
        const struct stat theirs = LStat(shared + "/theirs");
        ASSERT_EQ(theirs.st_size, mine.st_size);
        ASSERT_TRUE(theirs.st_mtim.tv_sec == mine.st_mtim.tv_sec &&
                    theirs.st_mtim.tv_nsec == mine.st_mtim.tv_nsec);
        TPlacedEntry placed;
        ASSERT_TRUE(PlaceFile(shared + "/x.txt", IdentityOfPath(shared + "/x.txt"), placed).Ok());
        TTargetFolder folder;
        ASSERT_TRUE(folder.Open(target, "", 0700).Ok());
        SameSwapFolder = shared;
        SameSwapStep = across ? fsSourceChecked : fsMoveChecked;
        SameSwapped = false;
        SetFileOpStepHook(SwapInTheSameSizeAndTime);
        const TFileOpStatus got = MoveEntry(placed, folder.Fd(), "x.txt");
        SetFileOpStepHook(nullptr);
        ASSERT_TRUE(SameSwapped) << "the other user did not swap";
        EXPECT_EQ(got.Result, TFileOpResult::Changed) << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(shared + "/x.txt"), "ours") << "their file stays under the name";
        EXPECT_EQ(LStat(shared + "/x.txt").st_uid, 65534u);
        EXPECT_EQ(Contents(shared + "/x.old"), "mine");
        EXPECT_FALSE(Exists(target + "/x.txt")) << "nothing moved, no copy left";
        EXPECT_TRUE(HiddenEntries(shared).isEmpty());
    }
}

TEST(FileOpsTest, NamesThatCannotBeAFileInAFolder) {
    for (const QByteArray& bad :
         {QByteArray(), QByteArray("."), QByteArray(".."), QByteArray("a/b"), QByteArray("a\0b", 3)})
        EXPECT_FALSE(IsValidFileNameBytes(bad)) << bad.toHex().constData();
    EXPECT_TRUE(IsValidFileNameBytes("..."));
    EXPECT_TRUE(IsValidFileNameBytes("\xff name"));
}

// The trash of a private data home; a data home where no trash can be made refuses.
TEST(FileOpsTest, TrashOrNothing) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    for (bool usable : {true, false}) {
        const QByteArray xdg = d + (usable ? "/xdg" : "/broken");
        ASSERT_TRUE(MakeFolders(xdg, 0700));
        if (!usable) WriteFile(xdg + "/Trash", "not a folder");
        qputenv("XDG_DATA_HOME", xdg);
        const QByteArray f = d + "/f" + (usable ? "1" : "2");
        WriteFile(f, "keep me");
        const TFileOpStatus got = TrashFile(f);
        EXPECT_EQ(got.Result, usable ? TFileOpResult::Done : TFileOpResult::NoTrash)
            << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(usable ? xdg + "/Trash/files/f1" : f), "keep me");
        EXPECT_FALSE(Exists("files")); // nothing left where the program runs
        EXPECT_FALSE(Exists("info"));
    }
    qputenv("XDG_DATA_HOME", oldXdg);
}

// Move, copy and link on one volume and across: what each leaves on the disk.
TEST(FileOpsTest, MovesCopiesAndLinksNeverLoseAFile) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d);
    struct Case {
        const char* name;
        std::function<TFileOpStatus(const QByteArray& src, const QByteArray& dst)> op;
        bool crossVolume;
        bool targetTaken;
        TFileOpResult want;
        bool sourceStays;
    } const cases[] = {
        {"move", MoveNoReplace, false, false, TFileOpResult::Done, false},
        {"move onto a taken name", MoveNoReplace, false, true, TFileOpResult::Taken, true},
        {"move across volumes", MoveNoReplace, true, false, TFileOpResult::Done, false},
        {"move across volumes onto a taken name", MoveNoReplace, true, true, TFileOpResult::Taken, true},
        {"copy", CopyNoReplace, false, false, TFileOpResult::Done, true},
        {"copy onto a taken name", CopyNoReplace, false, true, TFileOpResult::Taken, true},
        {"copy across volumes", CopyNoReplace, true, false, TFileOpResult::Done, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.crossVolume && other.Path().isEmpty()) {
            std::printf("no second file system: skipped \"%s\"\n", c.name);
            continue;
        }
        const QByteArray src = d + "/src" + QByteArray::number(n);
        const QByteArray dst = (c.crossVolume ? other.Path() : d) + "/dst" + QByteArray::number(n++);
        WriteFile(src, "payload", 0640);
        const struct timespec times[2] = {{1000000, 5}, {2000000, 700}};
        ::utimensat(AT_FDCWD, src.constData(), times, 0);
        if (c.targetTaken) WriteFile(dst, "theirs");
        const TFileOpStatus got = c.op(src, dst);
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        EXPECT_EQ(Exists(src), c.sourceStays) << c.name;
        if (c.sourceStays) {
            EXPECT_EQ(Contents(src), "payload") << c.name;
        }
        EXPECT_EQ(Contents(dst), c.targetTaken ? "theirs" : "payload") << c.name;
        if (!c.targetTaken) {
            const struct stat st = LStat(dst);
            EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
            EXPECT_EQ(st.st_mtim.tv_sec, 2000000) << c.name;
            EXPECT_EQ(st.st_mtim.tv_nsec, 700) << c.name;
        }
        // No temporary file is left behind.
        const QString folder = QFile::decodeName(c.crossVolume ? other.Path() : d);
        EXPECT_TRUE(
            QDir(folder).entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System).isEmpty())
            << c.name;
    }
}

TEST(FileOpsTest, LinkReplacementComparesBytesFirst) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d);
    struct Case {
        const char* name;
        QByteArray duplicateData;
        bool hard;
        bool duplicateElsewhere;
        TFileOpResult want;
    } const cases[] = {
        {"symbolic", "same", false, false, TFileOpResult::Done},
        {"hard", "same", true, false, TFileOpResult::Done},
        {"symbolic, bytes differ", "sane", false, false, TFileOpResult::Differs},
        {"hard, size differs", "same!", true, false, TFileOpResult::Differs},
        {"hard across volumes", "same", true, true, TFileOpResult::OtherVolume},
        {"symbolic across volumes", "same", false, true, TFileOpResult::Done},
    };
    int n = 0;
    for (const Case& c : cases) {
        if (c.duplicateElsewhere && other.Path().isEmpty()) continue;
        const QByteArray master = d + "/master" + QByteArray::number(n);
        const QByteArray dup = (c.duplicateElsewhere ? other.Path() : d) + "/dup" + QByteArray::number(n++);
        WriteFile(master, "same");
        WriteFile(dup, c.duplicateData);
        const TFileOpStatus got = ReplaceWithLink(master, dup, c.hard);
        EXPECT_EQ(got.Result, c.want) << c.name << ": " << FileOpReason(got).toStdString();
        EXPECT_EQ(Contents(dup), c.want == TFileOpResult::Done ? QByteArray("same") : c.duplicateData)
            << c.name;
        EXPECT_EQ(Contents(master), "same") << c.name;
        const struct stat st = LStat(dup);
        if (c.want == TFileOpResult::Done && c.hard) {
            EXPECT_EQ(st.st_ino, LStat(master).st_ino) << c.name;
        }
        if (c.want == TFileOpResult::Done && !c.hard) {
            ASSERT_TRUE(S_ISLNK(st.st_mode)) << c.name;
            char target[4096] = {};
            ASSERT_GT(::readlink(dup.constData(), target, sizeof target - 1), 0);
            EXPECT_EQ(QByteArray(target), master) << c.name; // absolute
        }
        if (c.want != TFileOpResult::Done) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        }
    }
    // A link to itself is refused.
    WriteFile(d + "/self", "same");
    ASSERT_EQ(::link((d + "/self").constData(), (d + "/selfhard").constData()), 0);
    EXPECT_EQ(ReplaceWithLink(d + "/self", d + "/selfhard", false).Result, TFileOpResult::SameFile);
    EXPECT_EQ(Contents(d + "/selfhard"), "same");
}

TEST(FileOpsKillTest, MoveAcrossVolumesKilledAfterEachStep) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d);
    if (other.Path().isEmpty()) GTEST_SKIP() << "no second file system to move across";
    const QByteArray data(100000, 'k');
    for (TFileOpStep step : {fsCopyWritten, fsCopySynced, fsCopyRenamed, fsSourceChecked, fsSourceRemoved}) {
        const QByteArray src = d + "/src" + QByteArray::number(step);
        const QByteArray dst = other.Path() + "/dst" + QByteArray::number(step);
        WriteFile(src, data);
        ASSERT_TRUE(RunKilledAfter(step, [&] { MoveNoReplace(src, dst); })) << "step " << step;
        const bool original = Contents(src) == data;
        const bool result = Contents(dst) == data;
        EXPECT_TRUE(original || result) << "step " << step;
        // A name that holds something holds all of it, and no hidden copy is left.
        EXPECT_TRUE(!Exists(dst) || result) << "step " << step;
        EXPECT_TRUE(QDir(QFile::decodeName(other.Path()))
                        .entryList({".corvina-*"}, QDir::AllEntries | QDir::Hidden | QDir::System)
                        .isEmpty())
            << "step " << step;
        EXPECT_EQ(Exists(src), step < fsSourceRemoved) << "step " << step;
    }
}

TEST(FileOpsKillTest, LinkReplacementKilledAfterEachStep) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    for (bool hard : {false, true}) {
        for (TFileOpStep step : {fsLinkCompared, fsLinkMade, fsLinkRenamed}) {
            const QByteArray tag = QByteArray::number(step) + (hard ? "h" : "s");
            const QByteArray master = d + "/master" + tag;
            const QByteArray dup = d + "/dup" + tag;
            WriteFile(master, "contents");
            WriteFile(dup, "contents");
            ASSERT_TRUE(RunKilledAfter(step, [&] { ReplaceWithLink(master, dup, hard); })) << "step " << step;
            EXPECT_EQ(Contents(dup), "contents") << "step " << step << (hard ? " hard" : " symbolic");
            EXPECT_EQ(Contents(master), "contents");
            EXPECT_EQ(S_ISREG(LStat(dup).st_mode), hard || step < fsLinkRenamed) << "step " << step;
        }
    }
}

// A move across volumes killed midway leaves the folders it made: the next
// command into a target removes them while they are empty and still those
// folders, and never a folder of the user's or of a command still at work.
TEST(FileOpsKillTest, FoldersOfAKilledMoveGoAtTheNextCommand) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    TOtherVolume other(d);
    if (other.Path().isEmpty()) GTEST_SKIP() << "no second file system to move across";
    const QByteArray target = other.Path();
    const struct {
        QByteArray below;
        std::function<void()> since; // what the user does before the next command
    } kills[] = {
        {"/killed/a/b", [] {}},
        {"/filled/c", [&] { WriteFile(target + "/filled/c/mine", "the user's"); }},
        {"/swapped/e",
         [&] {
             ASSERT_EQ(::rmdir((target + "/swapped/e").constData()), 0);
             ASSERT_EQ(::mkdir((target + "/swapped/e").constData(), 0700), 0);
         }},
    };
    int n = 0;
    for (const auto& kill : kills) {
        const QByteArray src = d + "/src" + QByteArray::number(n++);
        WriteFile(src, "data");
        ASSERT_TRUE(RunKilledAfter(fsCopyWritten, [&] {
            TTargetFolder folder;
            TPlacedEntry placed;
            if (folder.Open(target, kill.below, 0700).Ok() && PlaceEntry(src, placed).Ok())
                MoveEntry(placed, folder.Fd(), "f");
        }));
        EXPECT_TRUE(Exists(target + kill.below))
            << kill.below.constData() << ": the killed move made its folders";
        EXPECT_EQ(Contents(src), "data");
        kill.since();
    }
    ASSERT_TRUE(MakeFolders(target + "/own/empty", 0700));
    {
        TTargetFolder working; // a command at work: its folder is empty until its file comes
        ASSERT_TRUE(working.Open(target, "/working/w", 0700).Ok());
        TLeftoverSweep command; // as a command's jobs share it
        TTargetFolder next;
        ASSERT_TRUE(next.Open(target, "/next", 0700, &command).Ok());
        EXPECT_FALSE(Exists(target + "/killed")) << "the empty folders of the killed move stay";
        EXPECT_EQ(Contents(target + "/filled/c/mine"), "the user's");
        EXPECT_TRUE(Exists(target + "/swapped/e"));
        EXPECT_TRUE(Exists(target + "/own/empty"));
        EXPECT_TRUE(Exists(target + "/working/w"));
        EXPECT_TRUE(Exists(target + "/next"));
    }
    // The records go with the commands that made them.
    const QString records = QFile::decodeName(home.Home + "/.local/share");
    QStringList left;
    for (QDirIterator it(records, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
         it.hasNext();)
        left << it.next();
    EXPECT_TRUE(left.filter("made").isEmpty()) << left.join(" ").toStdString();
}

// A command's hidden temporaries are removed by a later command only where a
// killed command of the runner noted making them, and only while the name is
// still the file made: the user's own names that look alike stay, and so do a
// temporary swapped for another file, one that has become its file's only
// name, and the temporary of a command still at work.
TEST(FileOpsKillTest, OnlyTheTemporariesThatKilledCommandsMadeAreSwept) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray f = d + "/f"; // where the commands work
    ASSERT_TRUE(MakeFolders(f, 0755));
    WriteFile(f + "/.corvina-link-notes", "the user's notes");
    WriteFile(f + "/.corvina-copy-1", "the user's copy");
    ASSERT_EQ(::symlink("notes", (f + "/.corvina-link-2").constData()), 0);
    const QStringList users = HiddenNames(f);
    // Each command killed in a folder of its own, with a temporary standing.
    const struct {
        const char* name;
        TFileOpStep step;
        std::function<void(const QByteArray& k)> op;
        std::function<void(const QByteArray& k, const QByteArray& temporary)>
            since; // the user, after the kill
        bool stays;
    } kills[] = {
        {"a hard link made", fsLinkMade,
         [](const QByteArray& k) { ReplaceWithLink(k + "/m", k + "/d", true); },
         [](const QByteArray&, const QByteArray&) {}, false},
        {"a symbolic link made", fsLinkMade,
         [](const QByteArray& k) { ReplaceWithLink(k + "/m", k + "/d", false); },
         [](const QByteArray&, const QByteArray&) {}, false},
        {"a link copied", fsCopySynced, [](const QByteArray& k) { CopyNoReplace(k + "/link", k + "/c"); },
         [](const QByteArray&, const QByteArray&) {}, false},
        {"swapped for another file", fsLinkMade,
         [](const QByteArray& k) { ReplaceWithLink(k + "/m", k + "/d", false); },
         [](const QByteArray& k, const QByteArray& temporary) {
             WriteFile(k + "/new", "the user's own");
             ASSERT_EQ(::rename((k + "/new").constData(), temporary.constData()), 0);
         },
         true},
        {"the last name of its file", fsLinkMade,
         [](const QByteArray& k) { ReplaceWithLink(k + "/m", k + "/d", true); },
         [](const QByteArray& k, const QByteArray&) { ASSERT_EQ(::unlink((k + "/m").constData()), 0); },
         true},
    };
    std::vector<QByteArray> left; // each kill's temporary
    int n = 0;
    for (const auto& kill : kills) {
        const QByteArray k = d + "/k" + QByteArray::number(n++);
        ASSERT_TRUE(MakeFolders(k, 0755));
        WriteFile(k + "/m", "contents");
        WriteFile(k + "/d", "contents");
        ASSERT_EQ(::symlink("m", (k + "/link").constData()), 0);
        ASSERT_TRUE(RunKilledAfter(kill.step, [&] { kill.op(k); })) << kill.name;
        const QStringList made = HiddenNames(k);
        ASSERT_EQ(made.size(), 1) << kill.name;
        // A link waits in a hidden folder of its own.
        QByteArray temporary = k + "/" + QFile::encodeName(made[0]);
        if (S_ISDIR(LStat(temporary).st_mode)) {
            const QStringList inside = HiddenNames(temporary, {kOwnMarkName});
            ASSERT_EQ(inside.size(), 1) << kill.name;
            temporary += "/" + QFile::encodeName(inside[0]);
        }
        left.push_back(temporary);
        kill.since(k, left.back());
    }

    // The next command works while a later one begins: each leaves the other's temporary alone.
    WriteFile(f + "/mA", "next");
    WriteFile(f + "/dA", "next");
    WriteFile(f + "/mB", "later");
    WriteFile(f + "/dB", "later");
    static std::function<void()> atLinkMade;
    TFileOpStatus later;
    atLinkMade = [&] {
        atLinkMade = nullptr;
        TLeftoverSweep command;
        TPlacedEntry m, dup;
        ASSERT_TRUE(PlaceEntry(f + "/mB", m).Ok());
        ASSERT_TRUE(PlaceEntry(f + "/dB", dup).Ok());
        later = ReplaceEntryWithLink(m, dup, true, &command);
    };
    SetFileOpStepHook([](TFileOpStep step) {
        if (step == fsLinkMade && atLinkMade) atLinkMade();
    });
    TFileOpStatus next;
    {
        TLeftoverSweep command;
        TPlacedEntry m, dup;
        ASSERT_TRUE(PlaceEntry(f + "/mA", m).Ok());
        ASSERT_TRUE(PlaceEntry(f + "/dA", dup).Ok());
        next = ReplaceEntryWithLink(m, dup, false, &command);
    }
    SetFileOpStepHook(nullptr);
    EXPECT_TRUE(next.Ok()) << FileOpReason(next).toStdString();
    EXPECT_TRUE(later.Ok()) << FileOpReason(later).toStdString();
    EXPECT_TRUE(S_ISLNK(LStat(f + "/dA").st_mode));
    EXPECT_EQ(LStat(f + "/dB").st_ino, LStat(f + "/mB").st_ino);

    EXPECT_EQ(Contents(f + "/.corvina-link-notes"), "the user's notes");
    EXPECT_EQ(Contents(f + "/.corvina-copy-1"), "the user's copy");
    EXPECT_TRUE(S_ISLNK(LStat(f + "/.corvina-link-2").st_mode));
    EXPECT_TRUE(HiddenNames(f, users).isEmpty()) << HiddenNames(f).join(" ").toStdString();
    for (std::size_t i = 0; i < left.size(); ++i) {
        EXPECT_EQ(Exists(left[i]), kills[i].stays) << kills[i].name;
        const QByteArray k = d + "/k" + QByteArray::number(static_cast<int>(i));
        if (!kills[i].stays) {
            EXPECT_TRUE(HiddenNames(k).isEmpty())
                << kills[i].name << ": " << HiddenNames(k).join(" ").toStdString();
        }
    }
    EXPECT_EQ(Contents(left[3]), "the user's own");
    EXPECT_EQ(Contents(left[4]), "contents") << "the only name of the master's bytes";
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Contents(d + "/k" + QByteArray::number(i) + "/m"), "contents");
    // Each record went with its command, or with the next command once its own was killed.
    EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
        << FilesBelow(home.Home).join(" ").toStdString();
}

// Cancel reaches a byte compare and a copy at their next chunk: each stops
// with Cancelled, the originals as they were and no copy, whole or half, left.
TEST(FileOpsTest, CancelStopsACompareAndACopyMidway) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    TOtherVolume other(d, "size=4g");
    const QByteArray target = other.Path().isEmpty() ? d + "/target" : other.Path() + "/target";
    ASSERT_TRUE(MakeFolders(target, 0755));
    constexpr off_t kBig = off_t{3} << 30; // sparse: read as zeros, several seconds to read through
    const auto big = [&](const QByteArray& path) {
        const TFd fd(::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd.Get() >= 0 && ::ftruncate(fd.Get(), kBig) == 0) << path.constData();
        return path;
    };
    const struct {
        const char* name;
        std::function<TFileOpStatus(const QByteArray& a, const QByteArray& b)> op;
        bool across; // a move or copy into target: b names the result
    } cases[] = {
        {"hard link", [](const QByteArray& a, const QByteArray& b) { return ReplaceWithLink(a, b, true); },
         false},
        {"symbolic link",
         [](const QByteArray& a, const QByteArray& b) { return ReplaceWithLink(a, b, false); }, false},
        {"copy", [](const QByteArray& a, const QByteArray& b) { return CopyNoReplace(a, b); }, true},
        {"move", [](const QByteArray& a, const QByteArray& b) { return MoveNoReplace(a, b); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray a = big(d + "/a-" + c.name);
        const QByteArray b = c.across ? target + "/" + c.name : big(d + "/b-" + c.name);
        const TFileIdentity aBefore = IdentityOfPath(a), bBefore = IdentityOfPath(b);
        std::atomic<bool> cancel{false};
        TFileOpStatus got;
        {
            const TFileLockCancelScope scope(&cancel);
            std::thread user([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                cancel.store(true);
            });
            got = c.op(a, b);
            user.join();
        }
        EXPECT_EQ(got.Result, TFileOpResult::Cancelled) << FileOpReason(got).toStdString();
        EXPECT_EQ(IdentityOfPath(a), aBefore);
        if (c.across) {
            EXPECT_FALSE(Exists(b));
            EXPECT_TRUE(HiddenNames(target).isEmpty()) << HiddenNames(target).join(" ").toStdString();
        } else {
            EXPECT_EQ(IdentityOfPath(b), bBefore);
            EXPECT_TRUE(S_ISREG(LStat(b).st_mode));
        }
        EXPECT_TRUE(HiddenNames(d).isEmpty()) << HiddenNames(d).join(" ").toStdString();
        ::unlink(a.constData());
        ::unlink(b.constData());
    }
}

// The save (or in-place write) the hook makes once, just before the link takes the duplicate's name.
struct TLastSave {
    QByteArray Path, Bytes;
    bool InPlace;
};
TLastSave LastSave;

// The link takes the duplicate's name only in exchange for the duplicate that
// was compared: an editor's save that lands on the name just before (a new
// file renamed over it, or a write in place) stays at the name and the job is
// refused, with no temporary left, for hard and symbolic links.
TEST(FileOpsTest, ASaveJustBeforeTheLinkTakesTheNameStays) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (bool hard : {false, true})
        for (bool inPlace : {false, true}) {
            SCOPED_TRACE(std::string(hard ? "hard, " : "symbolic, ") +
                         (inPlace ? "written in place" : "saved over"));
            const QByteArray f = d + "/f" + QByteArray::number(n++);
            ASSERT_TRUE(MakeFolders(f, 0755));
            WriteFile(f + "/master", "same");
            WriteFile(f + "/dup.txt", "same");
            LastSave = {f + "/dup.txt", inPlace ? "same, edited" : "SAME", inPlace};
            SetFileOpStepHook([](TFileOpStep step) {
                if (step != fsLinkReady || LastSave.Path.isEmpty()) return;
                if (LastSave.InPlace)
                    WriteFile(LastSave.Path, LastSave.Bytes);
                else
                    SaveOver(LastSave.Path, LastSave.Bytes, TSaveTimes::Kept);
                LastSave.Path.clear();
            });
            const QByteArray bytes = LastSave.Bytes;
            const TFileOpStatus got = ReplaceWithLink(f + "/master", f + "/dup.txt", hard);
            SetFileOpStepHook(nullptr);
            EXPECT_TRUE(LastSave.Path.isEmpty()) << "the step was not reached";
            EXPECT_EQ(got.Result, TFileOpResult::Changed) << FileOpReason(got).toStdString();
            EXPECT_EQ(Contents(f + "/dup.txt"), bytes);
            EXPECT_TRUE(S_ISREG(LStat(f + "/dup.txt").st_mode));
            EXPECT_EQ(Contents(f + "/master"), "same");
            EXPECT_EQ(LStat(f + "/master").st_nlink, 1u);
            EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        }
}

// A root runner's symbolic link has the duplicate's owner and group: in a
// shared folder with the sticky bit the user may still rename and remove it.
TEST(FileOpsTest, ARootRunnersSymbolicLinkIsTheDuplicateOwners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    constexpr uid_t kUser = 1000;
    const QByteArray own = d + "/own", shared = d + "/shared";
    ASSERT_EQ(::mkdir(own.constData(), 0755), 0);
    ASSERT_EQ(::mkdir(shared.constData(), 01777), 0);
    ASSERT_EQ(::chmod(shared.constData(), 01777), 0);
    WriteFile(own + "/master", "same");
    WriteFile(shared + "/dup", "same");
    for (const QByteArray& path : {own, own + "/master", shared + "/dup"})
        ASSERT_EQ(::chown(path.constData(), kUser, kUser), 0);
    const TFileOpStatus got = ReplaceWithLink(own + "/master", shared + "/dup", false);
    ASSERT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
    const struct stat link = LStat(shared + "/dup");
    ASSERT_TRUE(S_ISLNK(link.st_mode));
    EXPECT_EQ(link.st_uid, kUser);
    EXPECT_EQ(link.st_gid, kUser);
    EXPECT_EQ(RunAs(kUser,
                    [&] {
                        return ::rename((shared + "/dup").constData(), (shared + "/dup.old").constData()) ==
                                           0 &&
                                       ::unlink((shared + "/dup.old").constData()) == 0
                                   ? 0
                                   : 1;
                    }),
              0)
        << "the user may rename and remove their own entry";
    EXPECT_EQ(Contents(own + "/master"), "same");
}

// The exchange the hook makes once when the sweep has looked at a leftover and
// not yet acted: another user exchanges it with the runner's own entry.
struct TSweepSwap {
    QByteArray Folder, Leftover, Runners;
    bool Done = false;
};
TSweepSwap SweepSwap;

// The next command sweeps a killed command's leftovers (a temporary beside the
// user's files, an empty folder it made) only once it has taken each into a
// private folder of its own and found it there: another user who exchanges a
// leftover with the runner's own file or empty folder between the sweep's look
// and its act, in a folder they may write, cannot make it remove the runner's.
TEST(FileOpsKillTest, ALeftoverExchangedDuringTheSweepTakesNothingOfTheRunners) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    const struct {
        const char* name;
        std::function<void(const QByteArray& s)> kill;       // a command killed with a leftover in s
        std::function<void(const QByteArray& runners)> make; // the runner's own entry
        std::function<void()> sweep;                         // the next command
        QByteArray leftover; // its name in s; empty: the one hidden name there
    } cases[] = {
        {"a temporary of a copied link",
         [](const QByteArray& s) {
             ASSERT_EQ(::symlink("m", (s + "/link").constData()), 0);
             ASSERT_TRUE(RunKilledAfter(fsCopySynced, [&] { CopyNoReplace(s + "/link", s + "/c"); }));
         },
         [](const QByteArray& runners) { WriteFile(runners, "the runner's"); },
         [] {
             TLeftoverSweep command;
             command.BeforeTemporary();
         },
         {}},
        {"an empty folder of a killed move",
         [](const QByteArray& s) {
             const pid_t child = ::fork();
             if (child == 0) {
                 TTargetFolder* left = new TTargetFolder; // never destroyed: as killed
                 ::_exit(left->Open(s, "/made", 0700).Ok() ? 0 : 1);
             }
             int status = 0;
             ::waitpid(child, &status, 0);
             ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
         },
         [](const QByteArray& runners) { ASSERT_EQ(::mkdir(runners.constData(), 0700), 0); },
         [&] {
             TTargetFolder next;
             EXPECT_TRUE(next.Open(d, "/next", 0700).Ok());
         },
         "made"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray s = d + "/shared" + QByteArray::number(n++);
        ASSERT_EQ(::mkdir(s.constData(), 0777), 0);
        ASSERT_EQ(::chmod(s.constData(), 0777), 0);
        c.kill(s);
        const QStringList hidden = HiddenNames(s);
        ASSERT_EQ(hidden.size(), c.leftover.isEmpty() ? 1 : 0) << hidden.join(" ").toStdString();
        const QByteArray leftover = c.leftover.isEmpty() ? QFile::encodeName(hidden[0]) : c.leftover;
        ASSERT_TRUE(Exists(s + "/" + leftover));
        c.make(s + "/mine");
        const struct stat runners = LStat(s + "/mine");
        SweepSwap = {s, leftover, "mine"};
        SetFileOpStepHook([](TFileOpStep step) {
            if (step != fsLeftoverChecked || SweepSwap.Done) return;
            SweepSwap.Done = InFolderAs(65534, SweepSwap.Folder, [] {
                return ::renameat2(AT_FDCWD, SweepSwap.Leftover.constData(), AT_FDCWD,
                                   SweepSwap.Runners.constData(), RENAME_EXCHANGE) == 0;
            });
        });
        c.sweep();
        SetFileOpStepHook(nullptr);
        EXPECT_TRUE(SweepSwap.Done) << "the other user did not exchange";
        bool kept = false;
        for (const QString& name :
             QDir(QFile::decodeName(s))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            kept = kept || LStat(s + "/" + QFile::encodeName(name)).st_ino == runners.st_ino;
        EXPECT_TRUE(kept) << "the runner's entry is gone";
    }
}

// A command's links wait in one private folder beside their duplicates until
// the command ends; killed after some links, the command leaves it noted, and
// the next command removes it.
TEST(FileOpsKillTest, TheLinksPrivateFolderOfAKilledCommandGoesAtTheNextCommand) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    for (const char* name : {"m", "d1", "d2"})
        WriteFile(d + "/" + name, "same");
    const pid_t child = ::fork();
    if (child == 0) {
        auto* command = new TLeftoverSweep; // never destroyed: as killed
        bool linked = true;
        for (const char* dup : {"/d1", "/d2"}) {
            TPlacedEntry m, placed;
            linked = linked && PlaceEntry(d + "/m", m).Ok() && PlaceEntry(d + dup, placed).Ok() &&
                     ReplaceEntryWithLink(m, placed, false, command).Ok();
        }
        ::_exit(linked ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(HiddenNames(d).size(), 1) << "the killed command's private folder";
    EXPECT_TRUE(S_ISLNK(LStat(d + "/d2").st_mode));
    {
        TLeftoverSweep next;
        next.BeforeTemporary();
    }
    EXPECT_TRUE(HiddenNames(d).isEmpty()) << HiddenNames(d).join(" ").toStdString();
    EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
        << FilesBelow(home.Home).join(" ").toStdString();
}

// On a volume that cannot exchange two names (interposed calls, a FUSE volume
// numbered by its server or by the FUSE library), a link replacement is refused
// and leaves nothing: the duplicate and the master as they were, no private
// folder beside them once the command ends, no record; for hard and symbolic
// links.
TEST(FileOpsTest, ALinkRefusedForAVolumeThatCannotExchangeLeavesNothing) {
    enum class TVolume { Interposed, FuseServer, FuseKept, FuseLibrary };
    for (const TVolume volume :
         {TVolume::Interposed, TVolume::FuseServer, TVolume::FuseKept, TVolume::FuseLibrary})
        for (const bool hard : {true, false}) {
            SCOPED_TRACE(std::string(volume == TVolume::Interposed   ? "interposed calls"
                                     : volume == TVolume::FuseServer ? "FUSE, the server's numbers"
                                     : volume == TVolume::FuseKept
                                         ? "FUSE, the server's numbers, attributes kept by the kernel"
                                         : "FUSE, the library's numbers") +
                         (hard ? ", a hard link" : ", a symbolic link"));
            const bool fuse = volume != TVolume::Interposed;
            if (fuse && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
            QTemporaryDir dir;
            const QByteArray d = QFile::encodeName(dir.path());
            const TDataHome home(d + "/home");
            std::unique_ptr<TLinkVolume> link;
            QByteArray top = d;
            if (fuse) {
                ASSERT_TRUE(MakeFolders(d + "/mnt", 0755) && MakeFolders(d + "/backing", 0755));
                TLinkVolume::TOptions options;
                options.Numbers = volume == TVolume::FuseLibrary ? TLinkVolume::TNumbers::Library
                                                                 : TLinkVolume::TNumbers::Server;
                link = volume == TVolume::FuseKept
                           ? std::make_unique<TLinkVolume>(d + "/mnt", d + "/backing", 600)
                           : std::make_unique<TLinkVolume>(d + "/mnt", d + "/backing", options);
                if (!link->Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
                top = d + "/mnt";
            }
            const QByteArray f = top + "/f";
            ASSERT_TRUE(MakeFolders(f, 0755));
            WriteFile(f + "/m", "same");
            WriteFile(f + "/dup", "same");
            TFileOpStatus got;
            {
                std::optional<TWithoutNoReplace> interposed;
                if (!fuse) interposed.emplace();
                TLeftoverSweep command;
                TPlacedEntry m, placed;
                ASSERT_TRUE(PlaceEntry(f + "/m", m).Ok() && PlaceEntry(f + "/dup", placed).Ok());
                got = ReplaceEntryWithLink(m, placed, hard, &command);
                // Nothing waits for the command's end, and its later links on the volume are refused
                // before anything is made.
                if (got.Detail && std::string_view(got.Detail) == "the volume cannot exchange two names") {
                    EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
                    WriteFile(f + "/dup2", "same");
                    TPlacedEntry master, again; // the master as the first link left it
                    ASSERT_TRUE(PlaceEntry(f + "/m", master).Ok() && PlaceEntry(f + "/dup2", again).Ok());
                    EXPECT_EQ(ReplaceEntryWithLink(master, again, hard, &command).Detail, got.Detail);
                    EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
                }
            }
            EXPECT_FALSE(got.Ok());
            // Where the volume numbers each name apart, a hard link is not known to be the master's.
            if (volume != TVolume::FuseLibrary || !hard) {
                EXPECT_TRUE(UserFileOpDetail(got).contains("cannot exchange two names"))
                    << UserFileOpDetail(got).toStdString();
            }
            EXPECT_TRUE(S_ISREG(LStat(f + "/dup").st_mode));
            EXPECT_EQ(Contents(f + "/dup"), "same");
            EXPECT_EQ(LStat(f + "/dup").st_nlink, 1u);
            EXPECT_EQ(LStat(f + "/m").st_nlink, 1u);
            EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
            EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
                << FilesBelow(home.Home).join(" ").toStdString();
        }
}

// A link replacement killed right after its exchange: the next command removes
// the duplicate compared from the private folder, or, when an editor's save had
// the name just before the exchange, exchanges the save back with the link; the
// save is never left hidden, for hard and symbolic links.
TEST(FileOpsKillTest, ALinkKilledRightAfterItsExchangeIsFinishedOrUndoneByTheNextCommand) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    int n = 0;
    for (bool hard : {false, true})
        for (bool save : {false, true}) {
            SCOPED_TRACE(std::string(hard ? "hard" : "symbolic") + (save ? ", saved just before" : ""));
            const QByteArray f = d + "/f" + QByteArray::number(n++);
            ASSERT_TRUE(MakeFolders(f, 0755));
            WriteFile(f + "/master", "same");
            WriteFile(f + "/dup.txt", "same");
            LastSave = {save ? f + "/dup.txt" : QByteArray(), "SAME", false};
            ASSERT_TRUE(RunKilledAfter(
                fsLinkExchanged, [&] { ReplaceWithLink(f + "/master", f + "/dup.txt", hard); },
                [](TFileOpStep step) {
                    if (step == fsLinkReady && !LastSave.Path.isEmpty())
                        SaveOver(LastSave.Path, LastSave.Bytes, TSaveTimes::Kept);
                }));
            ASSERT_EQ(HiddenNames(f).size(), 1) << "the killed command's private folder";
            TLeftoverSweep next;
            next.SweepKilledCommands();
            EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
            if (save) {
                EXPECT_TRUE(S_ISREG(LStat(f + "/dup.txt").st_mode));
                EXPECT_EQ(Contents(f + "/dup.txt"), "SAME") << "the save is back under its name";
                EXPECT_EQ(LStat(f + "/master").st_nlink, 1u) << "the link that took the name is gone";
            } else {
                EXPECT_EQ(Contents(f + "/dup.txt"), "same");
                if (hard)
                    EXPECT_EQ(LStat(f + "/dup.txt").st_ino, LStat(f + "/master").st_ino);
                else
                    EXPECT_TRUE(S_ISLNK(LStat(f + "/dup.txt").st_mode));
            }
            EXPECT_EQ(Contents(f + "/master"), "same");
            EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
            EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
                << FilesBelow(home.Home).join(" ").toStdString();
        }
}

// A move across volumes killed right after it took its source into the
// private folder beside it: the next command removes the source copied, or
// puts a save made over it after its check back under its name; where the name
// has been taken since, the save goes beside it, under a name no one could take
// beforehand when the numbered ones are, and the sweep names where.
TEST(FileOpsKillTest, AMoveAcrossVolumesKilledRightAfterItsTakeIsFinishedOrUndone) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    TOtherVolume other(d);
    if (other.Path().isEmpty()) GTEST_SKIP() << "no second file system to move across";
    enum TSince { Nothing, NameTaken, AllTaken }; // what the user does with the source's name after the kill
    const struct {
        const char* name;
        bool save;
        TSince since;
        QByteArray atSource, beside; // the bytes at the source's name and beside it
        bool named, stays;           // the sweep names it; it stays hidden
    } cases[] = {
        {"as copied", false, Nothing, "<none>", "<none>", false, false},
        {"saved after its check", true, Nothing, "saved", "<none>", false, false},
        {"saved, its name taken since", true, NameTaken, "new", "saved", true, false},
        {"saved, its name and the hundred numbered names beside taken", true, AllTaken, "new", "<none>", true,
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const QByteArray f = d + "/f" + tag, src = f + "/x.txt", dst = other.Path() + "/x" + tag + ".txt";
        ASSERT_TRUE(MakeFolders(f, 0755));
        WriteFile(src, "copied");
        LastSave = {c.save ? src : QByteArray(), "saved", false};
        ASSERT_TRUE(RunKilledAfter(
            fsEntryTaken, [&] { MoveNoReplace(src, dst); },
            [](TFileOpStep step) {
                if (step == fsSourceChecked && !LastSave.Path.isEmpty())
                    SaveOver(LastSave.Path, LastSave.Bytes, TSaveTimes::Kept);
            }));
        ASSERT_FALSE(Exists(src)) << "the source was not taken";
        ASSERT_EQ(HiddenNames(f).size(), 1) << "the private folder it was taken into";
        if (c.since != Nothing) WriteFile(src, "new");
        if (c.since == AllTaken) {
            WriteFile(f + "/x.restored.txt", "taken");
            for (int i = 2; i <= 100; ++i)
                WriteFile(f + "/x.restored-" + QByteArray::number(i) + ".txt", "taken");
        }
        TLeftoverSweep next;
        next.SweepKilledCommands();
        EXPECT_EQ(Contents(dst), "copied") << "the copy stands";
        EXPECT_EQ(Contents(src), c.atSource);
        if (c.since != AllTaken) {
            EXPECT_EQ(Contents(f + "/x.restored.txt"), c.beside);
        }
        EXPECT_EQ(HiddenNames(f).size(), c.stays ? 1 : 0) << HiddenNames(f).join(" ").toStdString();
        const QStringList named = LeftPaths(next);
        EXPECT_EQ(named.size(), c.named ? 1 : 0) << named.join(" ").toStdString();
        if (c.named && !named.isEmpty()) {
            const QByteArray where = QFile::encodeName(named[0]);
            EXPECT_EQ(Contents(where), "saved") << "named where the save is";
            EXPECT_TRUE(UserFileOpDetail(next.Left()[0]).contains(named[0]))
                << UserFileOpDetail(next.Left()[0]).toStdString();
        }
        EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
            << FilesBelow(home.Home).join(" ").toStdString();
    }
}

// A move within a volume without RENAME_NOREPLACE, killed once its source is
// in the private folder beside it: the next command puts the source back under
// its name, or beside it when the name was taken since, and never removes it.
TEST(FileOpsKillTest, AMoveWithoutNoReplaceKilledInItsPrivateFolderIsPutBack) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const struct {
        const char* name;
        bool nameTaken;              // a file takes the source's name after the kill
        QByteArray atSource, beside; // the bytes at the source's name and beside it
    } cases[] = {
        {"its name free", false, "mine", "<none>"},
        {"its name taken since", true, "new", "mine"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const QByteArray f = d + "/f" + tag, t = d + "/t" + tag, src = f + "/x.txt";
        ASSERT_TRUE(MakeFolders(f, 0755));
        ASSERT_TRUE(MakeFolders(t, 0700));
        WriteFile(src, "mine");
        ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] {
            const TWithoutNoReplace interposed;
            TPlacedEntry placed;
            TTargetFolder folder;
            if (!PlaceFile(src, IdentityOfPath(src), placed).Ok() || !folder.Open(t, "", 0700).Ok()) return;
            MoveEntry(placed, folder.Fd(), "x.txt");
        }));
        ASSERT_FALSE(Exists(src)) << "the source was not taken";
        ASSERT_EQ(HiddenNames(f).size(), 1) << "the private folder it was taken into";
        if (c.nameTaken) WriteFile(src, "new");
        TLeftoverSweep next;
        next.SweepKilledCommands();
        EXPECT_EQ(Contents(src), c.atSource);
        EXPECT_EQ(Contents(f + "/x.restored.txt"), c.beside);
        EXPECT_EQ(Contents(t + "/x.txt"), "<none>");
        EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        EXPECT_EQ(LeftPaths(next).size(), c.nameTaken ? 1 : 0) << LeftPaths(next).join(" ").toStdString();
        EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
            << FilesBelow(home.Home).join(" ").toStdString();
    }
}

// A folder every user may write, with no sticky bit.
void MakeSharedFolder(const QByteArray& path) {
    ASSERT_EQ(::mkdir(path.constData(), 0777), 0);
    ASSERT_EQ(::chmod(path.constData(), 0777), 0);
}

// A shared folder s holding the temporary of a link's copy killed midway; leftover: its name.
void LeaveACopiedLinksTemporary(const QByteArray& s, QByteArray& leftover) {
    ASSERT_NO_FATAL_FAILURE(MakeSharedFolder(s));
    ASSERT_EQ(::symlink("m", (s + "/link").constData()), 0);
    ASSERT_TRUE(RunKilledAfter(fsCopySynced, [&] { CopyNoReplace(s + "/link", s + "/c"); }));
    const QStringList hidden = HiddenNames(s);
    ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
    leftover = QFile::encodeName(hidden[0]);
}

// What the hook does in the folder of a leftover, as another user: at
// fsLeftoverChecked, exchanges the leftover with a file of their own (0600);
// at fsTakeRefused, takes the leftover's name again; at fsLeftoverRemoving,
// exchanges the leftover's name with the runner's file.
struct TOtherAtSweep {
    QByteArray Folder, Leftover, Theirs;
    bool Swap = false, Retake = false, AtRemoval = false;
    bool Swapped = false, Retaken = false, Exchanged = false;
};
TOtherAtSweep OtherAtSweep;

void OtherUserAtSweepSteps(TFileOpStep step) {
    TOtherAtSweep& o = OtherAtSweep;
    const auto exchange = [&](const QByteArray& with) {
        return InFolderAs(65534, o.Folder, [&] {
            return ::renameat2(AT_FDCWD, o.Leftover.constData(), AT_FDCWD, with.constData(),
                               RENAME_EXCHANGE) == 0;
        });
    };
    if (step == fsLeftoverChecked && o.Swap && !o.Swapped) o.Swapped = exchange(o.Theirs);
    if (step == fsTakeRefused && o.Retake && !o.Retaken)
        o.Retaken = InFolderAs(65534, o.Folder, [&] {
            const int fd = ::open(o.Leftover.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && ::close(fd) == 0;
        });
    if (step == fsLeftoverRemoving && o.AtRemoval && !o.Exchanged) o.Exchanged = exchange("mine");
}

// In a folder others may write, the sweep acts only on what it took into a
// private folder of its own: an exchange of the leftover's name with the
// runner's file just before the removal takes nothing of the runner's (a
// removal in place would); a file of the runner's with the leftover's size and
// times exchanged in is told apart by device and inode; and another user's
// private file exchanged in whose name is then taken again goes back beside it,
// theirs and where they can read it, and the sweep names where.
TEST(FileOpsKillTest, TheSweepInAFolderOthersMayWriteTakesNothingButTheLeftover) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    const struct {
        const char* name;
        bool swap, retake, atRemoval, sameSizeAndTime;
    } cases[] = {
        {"exchanged with the runner's file just before the removal", false, false, true, false},
        {"the runner's file of the same size and times exchanged in", true, false, false, true},
        {"their private file exchanged in, the name taken again", true, true, false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray s = d + "/shared" + QByteArray::number(n++);
        QByteArray leftover;
        ASSERT_NO_FATAL_FAILURE(LeaveACopiedLinksTemporary(s, leftover));
        // The runner's own entry: a link like the leftover, of its size and times when asked.
        ASSERT_EQ(::symlink(c.sameSizeAndTime ? "m" : "other target", (s + "/mine").constData()), 0);
        if (c.sameSizeAndTime) SetTimes(s + "/mine", LStat(s + "/" + leftover));
        const struct stat runners = LStat(s + "/mine");
        ASSERT_TRUE(InFolderAs(65534, s, [] {
            const int fd = ::open("theirs", O_WRONLY | O_CREAT | O_EXCL, 0600);
            return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
        }));
        const struct stat theirs = LStat(s + "/theirs");
        OtherAtSweep = {s, leftover, c.sameSizeAndTime ? "mine" : "theirs", c.swap, c.retake, c.atRemoval};
        SetFileOpStepHook(OtherUserAtSweepSteps);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        SetFileOpStepHook(nullptr);
        EXPECT_EQ(OtherAtSweep.Swapped, c.swap) << "the other user did not exchange";
        EXPECT_EQ(OtherAtSweep.Retaken, c.retake) << "the other user did not take the name again";
        std::map<ino_t, QByteArray> names; // what the folder holds, by inode
        for (const QString& name :
             QDir(QFile::decodeName(s))
                 .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            names[LStat(s + "/" + QFile::encodeName(name)).st_ino] = QFile::encodeName(name);
        EXPECT_TRUE(names.count(runners.st_ino)) << "the runner's entry is gone";
        EXPECT_TRUE(names.count(theirs.st_ino)) << "the other user's file is not in their folder";
        if (c.retake) {
            const QByteArray beside = s + "/" + names[theirs.st_ino];
            EXPECT_EQ(beside, s + "/" + leftover + ".restored");
            EXPECT_TRUE(InFolderAs(65534, s, [&] {
                return ::close(::open(beside.constData(), O_RDONLY)) == 0;
            })) << "its owner cannot read it";
            EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(beside)});
        }
    }
}

// Another user who may write the folder of a duplicate swaps the link's
// private folder for one of their own, with a file at the link's temporary
// name, just before the exchange: the command acts through the folder it made
// and takes nothing of theirs; swapped right after the exchange of a command
// killed there, the next command's sweep takes nothing of theirs either.
TFileOpStep SwapAtStep = fsLinkReady;
bool SwapMade = false;
TEST(FileOpsKillTest, ALinksPrivateFolderSwappedByAnotherUserTakesNothingOfTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    for (bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "killed right after the exchange" : "to its end");
        const QByteArray s = d + (killed ? "/killed" : "/whole");
        ASSERT_NO_FATAL_FAILURE(MakeSharedFolder(s));
        WriteFile(s + "/master", "same");
        WriteFile(s + "/dup", "same");
        LastSave = {s, {}, false}; // the folder the swap is made in
        SwapAtStep = killed ? fsLinkExchanged : fsLinkReady;
        const auto swapFolder = [](TFileOpStep step) {
            if (step != SwapAtStep || LastSave.Path.isEmpty()) return;
            const QByteArray folder = LastSave.Path;
            LastSave.Path.clear();
            const QStringList made = HiddenNames(folder);
            if (made.size() != 1) return;
            const QByteArray name = QFile::encodeName(made[0]);
            const QStringList inside = HiddenNames(folder + "/" + name, {kOwnMarkName});
            if (inside.size() != 1) return;
            const QByteArray temporary = QFile::encodeName(inside[0]);
            SwapMade = InFolderAs(65534, folder, [&] {
                const int fd =
                    ::rename(name.constData(), "moved") == 0 && ::mkdir(name.constData(), 0700) == 0
                        ? ::open((name + "/" + temporary).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600)
                        : -1;
                return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
            });
        };
        TFileOpStatus got;
        if (killed) {
            ASSERT_TRUE(RunKilledAfter(
                fsLinkExchanged, [&] { ReplaceWithLink(s + "/master", s + "/dup", true); }, swapFolder));
            ASSERT_TRUE(Exists(s + "/moved")) << "the other user did not swap the folder";
            TLeftoverSweep next;
            next.SweepKilledCommands();
            // The runner's own folder is found under the name they gave it, cleared and removed.
            EXPECT_FALSE(Exists(s + "/moved"));
            EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
        } else {
            SetFileOpStepHook(swapFolder);
            SwapMade = false;
            got = ReplaceWithLink(s + "/master", s + "/dup", true);
            SetFileOpStepHook(nullptr);
            EXPECT_TRUE(got.Ok()) << FileOpReason(got).toStdString();
            ASSERT_TRUE(SwapMade) << "the other user did not swap the folder";
            // The command's own folder is found at its end under the name they gave it, and removed.
            EXPECT_FALSE(Exists(s + "/moved"));
        }
        const QStringList theirs = HiddenNames(s, {"moved"});
        ASSERT_EQ(theirs.size(), 1) << theirs.join(" ").toStdString();
        const QByteArray folder = s + "/" + QFile::encodeName(theirs[0]);
        const QStringList inside = HiddenNames(folder);
        ASSERT_EQ(inside.size(), 1) << "their file is gone";
        EXPECT_EQ(Contents(folder + "/" + QFile::encodeName(inside[0])), "theirs");
        EXPECT_EQ(LStat(folder + "/" + QFile::encodeName(inside[0])).st_uid, 65534u);
        EXPECT_EQ(LStat(s + "/dup").st_ino, LStat(s + "/master").st_ino)
            << "the link has the duplicate's name";
        EXPECT_EQ(Contents(s + "/dup"), "same");
    }
}

// The sweep notes its own take into a private folder before it acts: a sweep
// killed right after it took a leftover is finished by the next one, which
// removes the leftover and that folder; an entry of the runner's that was
// exchanged in before the killed take goes back under its name.
TEST(FileOpsKillTest, ASweepKilledRightAfterItsTakeIsFinishedByTheNextOne) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    for (bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "the runner's file exchanged in" : "the leftover taken");
        const QByteArray s = d + (swapped ? "/swapped" : "/taken");
        QByteArray leftover;
        ASSERT_NO_FATAL_FAILURE(LeaveACopiedLinksTemporary(s, leftover));
        const QStringList hidden{QFile::decodeName(leftover)};
        WriteFile(s + "/mine", "the runner's");
        const struct stat runners = LStat(s + "/mine");
        SweepSwap = {swapped ? s : QByteArray(), QFile::encodeName(hidden[0]), "mine"};
        ASSERT_TRUE(RunKilledAfter(
            fsEntryTaken,
            [] {
                TLeftoverSweep killed;
                killed.SweepKilledCommands();
            },
            [](TFileOpStep step) {
                if (step != fsLeftoverChecked || SweepSwap.Folder.isEmpty()) return;
                ::renameat2(AT_FDCWD, (SweepSwap.Folder + "/" + SweepSwap.Leftover).constData(), AT_FDCWD,
                            (SweepSwap.Folder + "/" + SweepSwap.Runners).constData(), RENAME_EXCHANGE);
            }));
        ASSERT_EQ(HiddenNames(s).size(), 1) << "the killed sweep's private folder";
        ASSERT_NE(HiddenNames(s)[0], hidden[0]) << "the leftover's name was not taken";
        TLeftoverSweep next;
        next.SweepKilledCommands();
        if (swapped) {
            // The runner's file is back under the name it had when it was taken, named as not the
            // leftover; the leftover it was exchanged with stands at the runner's name.
            const QByteArray back = s + "/" + QFile::encodeName(hidden[0]);
            EXPECT_EQ(LStat(back).st_ino, runners.st_ino);
            EXPECT_EQ(HiddenNames(s), QStringList{hidden[0]});
            EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(back)});
        } else {
            EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
            EXPECT_TRUE(HiddenNames(s).isEmpty()) << HiddenNames(s).join(" ").toStdString();
            EXPECT_EQ(Contents(s + "/mine"), "the runner's");
        }
        EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
            << FilesBelow(home.Home).join(" ").toStdString();
    }
}

// Moves src to its path made again below storage, as the move to the storage
// folder does, for a command that lists its moves there and is never
// destroyed (as killed).
void MoveToStorage(const QByteArray& src, const QByteArray& storage) {
    auto* command = new TLeftoverSweep;
    command->ListMovesIn(storage);
    auto* folder = new TTargetFolder;
    TPlacedEntry placed;
    if (folder->Open(storage, PathFolder(src), 0700, command).Ok() &&
        PlaceFile(src, IdentityOfPath(src), placed).Ok())
        MoveEntry(placed, folder->Fd(), PathName(src), command);
}

// The storage folder's list names exactly the file at target, with the identity it has there.
void ExpectListedAlone(const QByteArray& storage, const QByteArray& target) {
    const QList<TMovedFile> listed = Listed(storage);
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed[0].Path, target.mid(storage.size() + 1));
    EXPECT_TRUE(listed[0].Known);
    EXPECT_EQ(listed[0].Identity, MovedIdentityOf(LStat(target)));
}

// A move within a volume killed right after its rename, before its note in
// the storage folder's list: the next command lists the file there when it is
// the file checked, and puts anything else that the rename took back under its
// name (an editor's save made just before, another user's file swapped in,
// in a folder others may write), or beside it where the name was taken since,
// and names where; nothing the rename took stays in the storage folder unlisted.
TEST(FileOpsKillTest, AMoveWithinAVolumeKilledRightAfterItsRenameIsListedOrPutBack) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    enum TJustBefore { Nothing, Saved, Swapped }; // what happens to the source's name just before the rename
    const struct {
        const char* name;
        TJustBefore before;
        bool retake;                 // another user takes the name again after the kill
        QByteArray atSource, beside; // the bytes at the source's name and beside it after the sweep
        bool listed;
    } cases[] = {
        {"as checked", Nothing, false, "<none>", "<none>", true},
        {"an editor's save just before", Saved, false, "saved", "<none>", false},
        {"another user's file swapped in", Swapped, false, "precious", "<none>", false},
        {"another user's file swapped in, the name taken again since", Swapped, true, "again", "precious",
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before == Swapped && ::geteuid() != 0) {
            std::printf("not root: skipped \"%s\"\n", c.name);
            continue;
        }
        const QByteArray tag = QByteArray::number(n++);
        const QByteArray f = d + "/shared" + tag, storage = d + "/storage" + tag, src = f + "/x.txt";
        ASSERT_NO_FATAL_FAILURE(MakeSharedFolder(f));
        ASSERT_TRUE(MakeFolders(storage, 0700));
        WriteFile(src, "mine");
        if (c.before == Swapped) {
            ASSERT_TRUE(InFolderAs(65534, f, [] {
                const int fd = ::open("precious.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
                return fd >= 0 && ::write(fd, "precious", 8) == 8 && ::close(fd) == 0;
            }));
        }
        const QByteArray target = PlaceUnder(storage, src);
        MoveSwapFolder = f;
        MoveSwapped = MoveRetake = false;
        LastSave = {c.before == Saved ? src : QByteArray(), "saved", false};
        const bool swap = c.before == Swapped;
        ASSERT_TRUE(RunKilledAfter(
            fsEntryTaken, [&] { MoveToStorage(src, storage); },
            [swap](TFileOpStep step) {
                if (swap) SwapAtMoveSteps(step);
                if (step == fsMoveChecked && !LastSave.Path.isEmpty())
                    SaveOver(LastSave.Path, LastSave.Bytes, TSaveTimes::Kept);
            }));
        ASSERT_FALSE(Exists(src)) << "the rename was not made";
        ASSERT_TRUE(Exists(target));
        if (c.retake) {
            ASSERT_TRUE(InFolderAs(65534, f, [] {
                const int fd = ::open("x.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
                return fd >= 0 && ::write(fd, "again", 5) == 5 && ::close(fd) == 0;
            }));
        }
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_EQ(Contents(src), c.atSource);
        EXPECT_EQ(Contents(f + "/x.restored.txt"), c.beside);
        if (c.listed) {
            EXPECT_EQ(Contents(target), "mine");
            EXPECT_NO_FATAL_FAILURE(ExpectListedAlone(storage, target));
        } else {
            EXPECT_FALSE(Exists(target)) << "the file the rename took stays in the storage folder";
            EXPECT_TRUE(Listed(storage).isEmpty());
        }
        if (c.before == Swapped) {
            EXPECT_EQ(Contents(f + "/x.old"), "mine");
            EXPECT_EQ(LStat(c.retake ? f + "/x.restored.txt" : src).st_uid, 65534u) << "their file is theirs";
        }
        const QStringList named = LeftPaths(next);
        if (c.retake) {
            EXPECT_EQ(named, QStringList{QFile::decodeName(f + "/x.restored.txt")});
        } else {
            EXPECT_TRUE(named.isEmpty()) << named.join(" ").toStdString();
        }
        EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
            << FilesBelow(home.Home).join(" ").toStdString();
    }
}

// A move within a volume without RENAME_NOREPLACE hands the file checked in
// its private folder to the target by a link and an unlink: killed between the
// two, the next command removes the name left in the private folder and lists
// the target, so that the file has one name, listed, and no hidden one. On
// interposed calls, and on a real FUSE volume with hard links and no rename
// with flags.
TEST(FileOpsKillTest, AHandOverKilledBetweenItsLinkAndItsUnlinkIsSettled) {
    for (bool fuse : {false, true}) {
        SCOPED_TRACE(fuse ? "a FUSE volume with links and no rename with flags" : "interposed calls");
        if (fuse && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        const TDataHome home(d + "/home");
        TLinkTop link(d, fuse);
        ASSERT_TRUE(link.FoldersMade);
        if (!link.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray top = link.Top;
        const QByteArray f = top + "/f", storage = top + "/storage", src = f + "/x.txt";
        ASSERT_TRUE(MakeFolders(f, 0755));
        ASSERT_TRUE(MakeFolders(storage, 0700));
        WriteFile(src, "mine");
        const QByteArray target = PlaceUnder(storage, src);
        ASSERT_TRUE(RunKilledAfter(fsHandOverLinked, [&] {
            std::optional<TWithoutNoReplace> interposed;
            if (!fuse) interposed.emplace();
            MoveToStorage(src, storage);
        }));
        ASSERT_EQ(HiddenNames(f).size(), 1) << "the private folder of the take";
        ASSERT_EQ(LStat(target).st_nlink, 2u) << "the hand-over's two names";
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_FALSE(Exists(src));
        EXPECT_EQ(Contents(target), "mine");
        EXPECT_EQ(LStat(target).st_nlink, 1u) << "a second name of the file stays";
        EXPECT_NO_FATAL_FAILURE(ExpectListedAlone(storage, target));
        EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
        EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        EXPECT_TRUE(FilesBelow(home.Home).filter(".corvina-").isEmpty())
            << FilesBelow(home.Home).join(" ").toStdString();
    }
}

// A link command over many folders of duplicates keeps a line for each folder's
// private folder for its whole run: killed right after its last exchange, with
// an editor's save made just before it, it is finished by the next command
// however long its record has grown.
int LinkExchanges = 0;
TEST(FileOpsKillTest, ALinkCommandKilledAfterManyFoldersIsFinishedByTheNextOne) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    constexpr int kFolders = 400;
    std::vector<QByteArray> folders;
    for (int i = 0; i < kFolders; ++i) {
        folders.push_back(d + "/" + QByteArray(150, 'f') + QByteArray::number(i));
        ASSERT_TRUE(MakeFolders(folders.back(), 0755));
        WriteFile(folders.back() + "/master", "same");
        WriteFile(folders.back() + "/dup.txt", "same");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        LinkExchanges = 0;
        LastSave = {folders.back() + "/dup.txt", "SAME", false};
        SetFileOpStepHook([](TFileOpStep step) {
            if (step == fsLinkReady && LinkExchanges == kFolders - 1)
                SaveOver(LastSave.Path, LastSave.Bytes, TSaveTimes::Kept);
            if (step == fsLinkExchanged && ++LinkExchanges == kFolders) ::_exit(42);
        });
        auto* command = new TLeftoverSweep; // never destroyed: as killed
        for (const QByteArray& f : folders) {
            TPlacedEntry m, placed;
            if (!PlaceEntry(f + "/master", m).Ok() || !PlaceEntry(f + "/dup.txt", placed).Ok() ||
                !ReplaceEntryWithLink(m, placed, true, command).Ok())
                ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "killed at its last exchange";
    const QStringList records = Records(home);
    ASSERT_EQ(records.size(), 1) << records.join(" ").toStdString();
    ASSERT_GT(LStat(QFile::encodeName(records[0])).st_size, 64 * 1024) << "a record longer than one read";
    TLeftoverSweep next;
    next.SweepKilledCommands();
    EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
    int left = 0;
    for (const QByteArray& f : folders)
        left += static_cast<int>(HiddenNames(f).size());
    EXPECT_EQ(left, 0) << "private folders left beside the duplicates";
    const QByteArray last = folders.back();
    EXPECT_EQ(Contents(last + "/dup.txt"), "SAME") << "the save is back under its name";
    EXPECT_EQ(LStat(last + "/master").st_nlink, 1u);
    EXPECT_EQ(LStat(folders.front() + "/dup.txt").st_ino, LStat(folders.front() + "/master").st_ino);
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
}

// What a killed command took into a private folder beside a user's file, for
// the next command to settle: a move's take on a volume without
// RENAME_NOREPLACE (x.txt, "mine", on its way to the folder t), or a link's
// exchange with an editor's save made just before it (dup.txt, "SAME").
enum class TKilledAct { Take, Exchange };

struct TUnreachable {
    QByteArray Top, Backing, Spare; // the volume's mount point and its backing folder; a spare mount point
    std::unique_ptr<TLinkVolume> Volume;
    int SpareMounts = 0;  // stacked on Spare
    QByteArray F, Hidden; // the user's folder, and the private folder's name in it
    bool Exchange = false;
    ~TUnreachable() {
        Volume.reset();
        for (; SpareMounts > 0; --SpareMounts)
            ::umount2(Spare.constData(), MNT_DETACH);
    }
    dev_t Device = 0; // of the last mount
    bool Mount() {
        Volume = std::make_unique<TLinkVolume>(Top, Backing);
        if (Exchange) Volume->AllowExchange();
        struct stat st {};
        if (Volume->Mounted() && ::stat(Top.constData(), &st) == 0) Device = st.st_dev;
        return Volume->Mounted();
    }
    // Mounted again under another device number: a volume mounted meanwhile takes the one it had, once
    // the kernel has let it go, which may come after the unmount returned.
    bool MountAgain() {
        const dev_t was = Device;
        // Each spare fills one free number below it: other programs of the machine may have freed many.
        for (int i = 0; i < 400; ++i) {
            Volume.reset();
            if (::mount("tmpfs", Spare.constData(), "tmpfs", 0, "size=1m") == 0) ++SpareMounts;
            if (!Mount()) return false;
            if (Device != was) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
};

void KillWithAnEntryHidden(TKilledAct act, const QByteArray& f, bool interposed) {
    if (act == TKilledAct::Take) {
        const QByteArray t = PathFolder(f) + "/t-" + PathName(f), src = f + "/x.txt";
        ASSERT_TRUE(MakeFolders(t, 0700));
        WriteFile(src, "mine");
        ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] {
            std::optional<TWithoutNoReplace> without;
            if (interposed) without.emplace();
            TPlacedEntry placed;
            TTargetFolder folder;
            if (!PlaceFile(src, IdentityOfPath(src), placed).Ok() || !folder.Open(t, "", 0700).Ok()) return;
            MoveEntry(placed, folder.Fd(), "x.txt");
        }));
        ASSERT_FALSE(Exists(src)) << "the source was not taken";
        return;
    }
    WriteFile(f + "/master", "same");
    WriteFile(f + "/dup.txt", "same");
    LastSave = {f + "/dup.txt", "SAME", false};
    ASSERT_TRUE(RunKilledAfter(
        fsLinkExchanged, [&] { ReplaceWithLink(f + "/master", f + "/dup.txt", true); },
        [](TFileOpStep step) {
            if (step == fsLinkReady) SaveOver(LastSave.Path, LastSave.Bytes, TSaveTimes::Kept);
        }));
    ASSERT_EQ(LStat(f + "/dup.txt").st_ino, LStat(f + "/master").st_ino) << "the link has the name";
}

// The entry is back under its name, and nothing of the killed command is left in f.
void ExpectBack(TKilledAct act, const QByteArray& f) {
    if (act == TKilledAct::Take) {
        EXPECT_EQ(Contents(f + "/x.txt"), "mine");
        EXPECT_EQ(Contents(PathFolder(f) + "/t-" + PathName(f) + "/x.txt"), "<none>");
    } else {
        EXPECT_EQ(Contents(f + "/dup.txt"), "SAME") << "the save is back under its name";
        EXPECT_EQ(LStat(f + "/master").st_nlink, 1u) << "the link that took the name is gone";
    }
    EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
}

// A killed command's record is kept until every line of it is settled. Where
// the private folder an entry waits in cannot be reached (its volume absent, or
// its server dead), the next command names the entry where it waits and keeps
// the line, and a later command puts it back once the volume is there again;
// where the volume came back under another device number, or its folder was
// renamed within its parent (by the user, or by another user in a folder others
// may write), the folder is found by its inode and the entry goes back at once.
// For a move's take and for a link's exchange.
TEST(FileOpsKillTest, ARecordIsKeptUntilItsEntryIsBackWhereverItsFolderIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE and act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        bool fuse;
        std::function<void(TUnreachable& u)> meanwhile; // after the kill, before the next command
        std::function<void(TUnreachable& u)> restore;   // before a later command, when it waits
    } cases[] = {
        {"its volume absent", true, [](TUnreachable& u) { u.Volume.reset(); },
         [](TUnreachable& u) { ASSERT_TRUE(u.MountAgain()); }},
        {"its volume's server dead", true, [](TUnreachable& u) { u.Volume->FailHeld(); },
         [](TUnreachable& u) { u.Volume->ReleaseHeld(); }},
        {"its volume back under another device number", true,
         [](TUnreachable& u) {
             const struct stat before = LStat(u.F);
             ASSERT_TRUE(u.MountAgain());
             ASSERT_NE(LStat(u.F).st_dev, before.st_dev);
             ASSERT_EQ(LStat(u.F).st_ino, before.st_ino);
         },
         nullptr},
        {"its folder renamed by the user", false,
         [](TUnreachable& u) {
             ASSERT_EQ(::rename((u.F + "/" + u.Hidden).constData(), (u.F + "/renamed").constData()), 0);
         },
         nullptr},
        {"its folder renamed by another user", false,
         [](TUnreachable& u) {
             ASSERT_TRUE(InFolderAsOther(u.F, [&] { return ::rename(u.Hidden.constData(), "theirs") == 0; }));
         },
         nullptr},
    };
    int n = 0;
    for (const auto& c : cases)
        for (TKilledAct act : {TKilledAct::Take, TKilledAct::Exchange}) {
            SCOPED_TRACE(std::string(c.name) +
                         (act == TKilledAct::Take ? ", a move's take" : ", a link's exchange"));
            const QByteArray tag = QByteArray::number(n++);
            const TDataHome home(d + "/home" + tag);
            TUnreachable u;
            u.Exchange = act == TKilledAct::Exchange;
            u.Top = d + "/top" + tag;
            if (c.fuse) {
                u.Backing = d + "/backing" + tag;
                u.Spare = d + "/spare" + tag;
                ASSERT_TRUE(MakeFolders(u.Top, 0755) && MakeFolders(u.Backing, 0755) &&
                            MakeFolders(u.Spare, 0755));
                if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
            }
            u.F = u.Top + "/f";
            ASSERT_TRUE(MakeFolders(u.F, 0755));
            if (!c.fuse) {
                ASSERT_EQ(::chmod(u.F.constData(), 0777), 0); // a folder others may write
            }
            ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(act, u.F, !c.fuse));
            const QStringList hidden = HiddenNames(u.F);
            ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
            u.Hidden = QFile::encodeName(hidden[0]);
            const QStringList inside = HeldIn(u.F + "/" + u.Hidden);
            const QByteArray entry =
                act == TKilledAct::Take ? QByteArray("x.txt") : QFile::encodeName(inside.value(0));
            ASSERT_EQ(Contents(u.F + "/" + u.Hidden + "/" + entry),
                      act == TKilledAct::Take ? "mine" : "SAME");
            ASSERT_EQ(Records(home).size(), 1);
            ASSERT_NO_FATAL_FAILURE(c.meanwhile(u));
            {
                TLeftoverSweep next;
                next.SweepKilledCommands();
                if (c.restore) {
                    // Named once where it waits, its line kept.
                    EXPECT_EQ(LeftPaths(next),
                              QStringList{QFile::decodeName(u.F + "/" + u.Hidden + "/" + entry)})
                        << LeftReasons(next).toStdString();
                    if (!next.Left().empty()) {
                        EXPECT_TRUE(UserFileOpDetail(next.Left()[0]).contains(QFile::decodeName(u.Hidden)))
                            << UserFileOpDetail(next.Left()[0]).toStdString();
                    }
                    EXPECT_EQ(Records(home).size(), 1) << "the record is dropped with its entry hidden";
                    ASSERT_NO_FATAL_FAILURE(c.restore(u));
                    TLeftoverSweep later;
                    later.SweepKilledCommands();
                    EXPECT_TRUE(later.Left().empty()) << LeftPaths(later).join(" ").toStdString();
                } else {
                    EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
                }
            }
            ExpectBack(act, u.F);
            EXPECT_FALSE(Exists(u.F + "/renamed") || Exists(u.F + "/theirs")) << "the renamed folder stays";
            EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
        }
}

// A private folder that its parent no longer holds under any name (the user
// moved it elsewhere) cannot be settled: the next command names the folder by
// the path it was made at, as found nowhere, leaves the folder and what it
// holds alone, and keeps the record for a later command.
TEST(FileOpsKillTest, APrivateFolderMovedOutOfItsParentIsNamedWhereItWas) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (TKilledAct act : {TKilledAct::Take, TKilledAct::Exchange}) {
        SCOPED_TRACE(act == TKilledAct::Take ? "a move's take" : "a link's exchange");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag, elsewhere = d + "/elsewhere" + tag;
        ASSERT_TRUE(MakeFolders(f, 0755));
        ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(act, f, true));
        const QStringList hidden = HiddenNames(f);
        ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
        const QByteArray name = QFile::encodeName(hidden[0]);
        const QStringList inside = HeldIn(f + "/" + name);
        ASSERT_EQ(inside.size(), 1);
        const QByteArray entry = QFile::encodeName(inside[0]);
        ASSERT_EQ(::rename((f + "/" + name).constData(), elsewhere.constData()), 0);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(f + "/" + name)});
        if (!next.Left().empty()) {
            EXPECT_TRUE(
                UserFileOpDetail(next.Left()[0]).contains("found neither there nor beside its folder"))
                << UserFileOpDetail(next.Left()[0]).toStdString();
        }
        EXPECT_EQ(Contents(elsewhere + "/" + entry), act == TKilledAct::Take ? "mine" : "SAME");
        EXPECT_EQ(Records(home).size(), 1) << "the line of the entry found nowhere is dropped";
    }
}

// A volume mounted again whose inodes are numbered again (here: its files
// copied to a new backing) keeps nothing of a private folder but the random
// name it was made with: the next command finds the folder by that name, and
// as nothing inside is the entry it noted, it only puts back, never removes:
// a move's source goes back under its name, and a save that a link's exchange
// took goes beside the name the link now has, named.
TEST(FileOpsKillTest, APrivateFolderOnAVolumeWithNewInodesIsFoundByItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (TKilledAct act : {TKilledAct::Take, TKilledAct::Exchange}) {
        SCOPED_TRACE(act == TKilledAct::Take ? "a move's take" : "a link's exchange");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        TUnreachable u;
        u.Exchange = act == TKilledAct::Exchange;
        u.Top = d + "/top" + tag;
        u.Backing = d + "/backing" + tag;
        u.Spare = d + "/spare" + tag;
        ASSERT_TRUE(MakeFolders(u.Top, 0755) && MakeFolders(u.Backing, 0755) && MakeFolders(u.Spare, 0755));
        if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        u.F = u.Top + "/f";
        ASSERT_TRUE(MakeFolders(u.F, 0755));
        ASSERT_NO_FATAL_FAILURE(KillWithAnEntryHidden(act, u.F, false));
        ASSERT_EQ(HiddenNames(u.F).size(), 1);
        const struct stat before = LStat(u.F + "/" + QFile::encodeName(HiddenNames(u.F)[0]));
        u.Volume.reset();
        const QByteArray copied = d + "/copied" + tag;
        ASSERT_EQ(QProcess::execute("cp", {"-a", QFile::decodeName(u.Backing), QFile::decodeName(copied)}),
                  0);
        u.Backing = copied;
        ASSERT_TRUE(u.MountAgain());
        const struct stat after = LStat(u.F + "/" + QFile::encodeName(HiddenNames(u.F)[0]));
        ASSERT_NE(after.st_dev, before.st_dev);
        ASSERT_NE(after.st_ino, before.st_ino);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        if (act == TKilledAct::Take) {
            EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
            EXPECT_EQ(Contents(u.F + "/x.txt"), "mine");
        } else {
            EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(u.F + "/dup.restored.txt")});
            EXPECT_EQ(Contents(u.F + "/dup.restored.txt"), "SAME");
            EXPECT_EQ(Contents(u.F + "/dup.txt"), "same");
        }
        EXPECT_TRUE(HiddenNames(u.F).isEmpty()) << HiddenNames(u.F).join(" ").toStdString();
        EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
    }
}

// A private folder's inode may be taken again by a folder made after it went:
// a killed command's record whose private folder is gone from its parent, where
// a user's folder now has its inode, touches nothing of that folder (neither
// removes it while empty, nor takes out a file that has the name noted in it),
// names the private folder by the path it was made at, and is kept.
TEST(FileOpsKillTest, AFolderThatTookAPrivateFoldersInodeIsNeverTouched) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        bool holdsFile; // the user's folder holds x.txt, the name a take notes in the private folder
    } cases[] = {
        {"an empty folder", false},
        {"a folder holding a file of the noted name", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag, users = f + "/New folder";
        ASSERT_TRUE(MakeFolders(users, 0755));
        if (c.holdsFile) WriteFile(users + "/x.txt", "theirs");
        WriteFile(f + "/other.txt", "other");
        const struct stat folder = LStat(users), other = LStat(f + "/other.txt");
        // The record of a move killed in a private folder that has gone since, its inode the user's folder's.
        const QByteArray gone = f + "/.corvina-take-0123456789abcdef";
        const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
        const QByteArray lines = number(folder.st_dev) + ' ' + number(folder.st_ino) + " folder " +
                                 gone.toPercentEncoding("/") + '\n' + number(other.st_dev) + ' ' +
                                 number(other.st_ino) + " back 5 0 0 0 0 " + number(folder.st_dev) + ' ' +
                                 number(folder.st_ino) + ' ' + (gone + "/x.txt").toPercentEncoding("/") +
                                 ' ' + (f + "/x.txt").toPercentEncoding("/") + '\n';
        const QByteArray records = QFile::encodeName(GetDataFolder()) + "/temporaries";
        ASSERT_TRUE(MakeFolders(records, 0700));
        WriteFile(records + "/.corvina-made-0123456789abcdef", lines, 0600);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        EXPECT_TRUE(Exists(users)) << "the user's folder is gone";
        EXPECT_EQ(Contents(users + "/x.txt"), c.holdsFile ? "theirs" : "<none>");
        EXPECT_EQ(Contents(f + "/x.txt"), "<none>");
        EXPECT_TRUE(HiddenNames(f).isEmpty()) << HiddenNames(f).join(" ").toStdString();
        EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(gone)}) << "named where it was made";
        EXPECT_EQ(Records(home).size(), 1) << "the line of the entry found nowhere is dropped";
    }
}

// A move within a volume killed right after its rename, whose volume is not
// mounted when the next command comes: the line waits in the record and the
// file is named where it waits; once the volume is back, a later command lists
// the file in the storage folder's list.
TEST(FileOpsKillTest, AMoveKilledAfterItsRenameIntoAVolumeNotMountedWaitsForIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray backing = d + "/backing", volume = d + "/volume";
    ASSERT_TRUE(MakeFolders(backing, 0755) && MakeFolders(volume, 0755));
    ASSERT_EQ(::mount(backing.constData(), volume.constData(), nullptr, MS_BIND, nullptr), 0);
    bool mounted = true;
    const TScopeExit unmount([&] {
        if (mounted) ::umount2(volume.constData(), MNT_DETACH);
    });
    const QByteArray f = volume + "/f", storage = volume + "/storage", src = f + "/x.txt";
    ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(storage, 0700));
    WriteFile(src, "mine");
    const QByteArray target = PlaceUnder(storage, src);
    ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] { MoveToStorage(src, storage); }));
    ASSERT_EQ(Contents(target), "mine") << "the rename was not made";
    ASSERT_EQ(::umount2(volume.constData(), 0), 0);
    mounted = false;
    {
        TLeftoverSweep next;
        next.SweepKilledCommands();
        EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(target)}) << "named where it waits";
        EXPECT_EQ(Records(home).filter("/temporaries/").size(), 1) << "the record is kept";
    }
    ASSERT_EQ(::mount(backing.constData(), volume.constData(), nullptr, MS_BIND, nullptr), 0);
    mounted = true;
    TLeftoverSweep later;
    later.SweepKilledCommands();
    later.SweepMadeFolders();
    EXPECT_TRUE(later.Left().empty()) << LeftPaths(later).join(" ").toStdString();
    EXPECT_EQ(Contents(target), "mine");
    EXPECT_NO_FATAL_FAILURE(ExpectListedAlone(storage, target));
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
}

// A move on a volume without RENAME_NOREPLACE killed while it probes whether
// the volume gives a renamed file the time of the rename (a write of the same
// size came just before its take): the next command puts the file back under
// its name and removes the private folder with the command's own probe in it,
// naming nothing.
TEST(FileOpsKillTest, AMoveKilledWhileItProbesTheVolumesTimesLeavesNothingNamed) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray f = d + "/f", src = f + "/src.txt", target = d + "/to";
    ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(target, 0700));
    WriteFile(src, "version 1");
    TPlacedEntry placed;
    ASSERT_TRUE(PlaceFile(src, IdentityOfPath(src), placed).Ok());
    ::usleep(20000); // past the clock tick of the check
    ASSERT_TRUE(RunKilledAfter(fsTimeProbeMade, [&] {
        TWithoutNoReplace interposed;
        interposed.WriteAtNextRename("src.txt", "VERSION 1");
        TTargetFolder folder;
        if (folder.Open(target, "", 0700).Ok()) MoveEntry(placed, folder.Fd(), "src.txt");
    }));
    ASSERT_EQ(HiddenEntries(f).size(), 1) << "killed with the file in its private folder";
    TLeftoverSweep next;
    next.SweepKilledCommands();
    next.SweepMadeFolders();
    EXPECT_TRUE(next.Left().empty()) << LeftPaths(next).join(" ").toStdString();
    EXPECT_EQ(Contents(src), "VERSION 1") << "the file written is back under its name";
    EXPECT_FALSE(Exists(target + "/src.txt"));
    EXPECT_TRUE(HiddenEntries(f).isEmpty()) << HiddenEntries(f).join(' ').toStdString();
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
}

} // namespace
