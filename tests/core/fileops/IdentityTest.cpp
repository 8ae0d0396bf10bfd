// What the sweep takes for a noted folder or entry, on an ext4 volume that
// gives a freed inode number out again at once: a folder or entry whose
// number was given to another since (another user's folder made again, a
// private folder at an entry's name) is not the noted one.
#include "core/Libspec.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/ReasonTexts.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace {

constexpr TModeCheck kMode = TModeCheck::Checked;
constexpr TSystemEntries kSystem = TSystemEntries::Left;

// A small ext4 volume on a loop device, mounted at At while this lives. inodeSize 128 gives no birth
// time (the generation tells), 256 gives one.
class TExt4Volume {
public:
    TExt4Volume(const QByteArray& d, int inodeSize) : At(d + "/mnt"), Image(d + "/ext4.img") {
        if (!MakeFolders(At, 0755) || !TestMountNamespace()) return;
        if (Run("truncate", {"-s", "16M", QFile::decodeName(Image)}) != 0 ||
            Run("mkfs.ext4", {"-q", "-F", "-I", QString::number(inodeSize), QFile::decodeName(Image)}) != 0)
            return;
        QProcess losetup;
        losetup.start("losetup", {"--find", "--show", QFile::decodeName(Image)});
        if (!losetup.waitForFinished() || losetup.exitCode() != 0) return;
        Loop = losetup.readAllStandardOutput().trimmed();
        Mounted = ::mount(Loop.constData(), At.constData(), "ext4", 0, nullptr) == 0 &&
                  ::chmod(At.constData(), 0755) == 0;
    }
    ~TExt4Volume() {
        if (Mounted) ::umount2(At.constData(), 0);
        if (!Loop.isEmpty()) Run("losetup", {"-d", QFile::decodeName(Loop)});
    }
    TExt4Volume(const TExt4Volume&) = delete;
    TExt4Volume& operator=(const TExt4Volume&) = delete;
    QByteArray At, Image, Loop;
    bool Mounted = false;

private:
    // The tool's exit code, what it says left out (mkfs warns of small inodes); -1 when it did not run.
    static int Run(const QString& program, const QStringList& args) {
        QProcess tool;
        tool.setStandardOutputFile(QProcess::nullDevice());
        tool.setStandardErrorFile(QProcess::nullDevice());
        tool.start(program, args);
        return tool.waitForFinished() && tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -1;
    }
};

QStringList EntriesIn(const QByteArray& folder) {
    return QDir(QFile::decodeName(folder))
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
}

// As the other user in folder: name removed, then folders made until one has inode number inode, which
// takes the name; the others go. False when none got it.
bool MakeAgainWithInode(const QByteArray& folder, const QByteArray& name, ino_t inode) {
    return InFolderAsOther(folder, [&] {
        if (::rmdir(name.constData()) != 0) return false;
        bool got = false;
        std::vector<std::string> made;
        for (int i = 0; i < 64 && !got; ++i) {
            const std::string maybe = "again" + std::to_string(i);
            struct stat st {};
            if (::mkdir(maybe.c_str(), 0755) != 0 || ::lstat(maybe.c_str(), &st) != 0) return false;
            if (st.st_ino == inode)
                got = ::rename(maybe.c_str(), name.constData()) == 0;
            else
                made.push_back(maybe);
        }
        for (const std::string& other : made)
            ::rmdir(other.c_str());
        return got;
    });
}

std::function<void()> AtStep; // what the hook does at the killed command's step, once
TFileOpStep HookStep = fsMoveChecked;

// Points each of this process's descriptors open on the inode of noted at /dev/null instead, so that the
// inode, unlinked, is freed and its number can be given out again.
void LetGoOf(const struct stat& noted) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (const QString& entry : QDir("/proc/self/fd").entryList(QDir::Files | QDir::System)) {
        const int fd = entry.toInt();
        struct stat st {};
        if (fd != null && ::fstat(fd, &st) == 0 && st.st_dev == noted.st_dev && st.st_ino == noted.st_ino)
            ::dup2(null, fd);
    }
    ::close(null);
}

// Moves src into target by a command killed right after its rename took the user's save over src,
// made at step saveAt. False when the command never got there. With freed, the command's own hold on
// the file saved over is let go with the save, as if it held none.
bool MoveKilledAfterASave(const QByteArray& src, const QByteArray& target, bool listed, TFileOpStep saveAt,
                          bool freed = false) {
    const QByteArray saved = src;
    AtStep = [saved, freed] {
        const struct stat noted = LStat(saved);
        SaveOver(saved, "saved", TSaveTimes::New, kMode);
        if (freed) LetGoOf(noted);
    };
    HookStep = saveAt;
    return RunKilledAfter(
        fsEntryTaken, [&] { MoveKilled(src, target, listed); },
        [](TFileOpStep step) {
            if (step == HookStep && AtStep) std::exchange(AtStep, nullptr)();
        });
}

// Root moves share/P/x.txt within an ext4 volume (into the storage folder, or
// "to a folder") and is killed right after the rename took the user's save made
// just before. P holds nothing of the user's now, but the command's private
// folder, which no one else can remove, so P cannot be removed for its inode
// number to be given out again; another user, who may write share (0777, not
// sticky), renames it away and makes a P of his own (where P was theirs, theirs
// again). The next command puts nothing into that
// folder: the newest version stays where the rename took it, named as waiting,
// its line kept; nothing of root's that the record does not note goes. On a
// volume with birth times and on one with generations alone, for files of mode
// 644 and 600; and on an overlay whose layers are on the ext4 volume, the tree
// made in its upper layer, where neither mark is compared (a copy-up changes
// them): its type, owner and the folder's writers tell.
TEST(IdentityTest, AFolderMadeAgainWithTheSourcesInodeGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device and a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        int inodeSize;
        bool listed;
        mode_t mode;
        bool theirs; // P is the other user's (root's file in it)
        bool overlay = false;
    } cases[] = {
        {"birth times, into the storage folder, 644", 256, true, 0644, false},
        {"birth times, into the storage folder, 600", 256, true, 0600, false},
        {"birth times, to a folder, 644", 256, false, 0644, false},
        {"birth times, to a folder, 600, P theirs", 256, false, 0600, true},
        {"generations, into the storage folder, 644", 128, true, 0644, false},
        {"generations, into the storage folder, 600, P theirs", 128, true, 0600, true},
        {"generations, to a folder, 644, P theirs", 128, false, 0644, true},
        {"generations, to a folder, 600", 128, false, 0600, false},
        {"an overlay, into the storage folder, 644", 256, true, 0644, false, true},
        {"an overlay, to a folder, 600, P theirs", 256, false, 0600, true, true},
        {"an overlay, to a folder, 644", 256, false, 0644, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
            TExt4Volume volume(d + "/v" + tag, c.inodeSize);
            if (!volume.Mounted) GTEST_SKIP() << "no ext4 volume could be mounted on a loop device";
            const TDataHome home(d + "/home" + tag);
            std::optional<TOverlay> overlay;
            if (c.overlay) {
                overlay.emplace(volume.At + "/layers", d + "/v" + tag + "/merged", false);
                if (!overlay->Mount()) GTEST_SKIP() << "no overlay could be mounted";
            }
            const QByteArray top = c.overlay ? overlay->Merged : volume.At;
            const QByteArray share = top + "/share", p = share + "/P", src = p + "/x.txt";
            const QByteArray target = top + "/target";
            ASSERT_EQ(::mkdir(share.constData(), 0777), 0);
            ASSERT_EQ(::chmod(share.constData(), 0777), 0);
            ASSERT_TRUE(MakeFolders(target, 0700));
            if (c.theirs)
                ASSERT_TRUE(InFolderAsOther(share, [] { return ::mkdir("P", 0755) == 0; }));
            else
                ASSERT_TRUE(MakeFolders(p, 0755));
            WriteFile(src, "mine", c.mode, kMode);
            const struct stat noted = LStat(p);
            ASSERT_TRUE(MoveKilledAfterASave(src, target, c.listed, fsMoveChecked));
            const QByteArray took = TargetOf(src, target, c.listed);
            ASSERT_EQ(Contents(took), "saved") << "the rename did not take the save";
            ASSERT_EQ(EntriesIn(p), HiddenNames(p)) << EntriesIn(p).join(" ").toStdString();
            ASSERT_EQ(HiddenNames(p).size(), 1) << HiddenNames(p).join(" ").toStdString();
            ASSERT_FALSE(MakeAgainWithInode(share, "P", noted.st_ino)) << "P could be removed";
            ASSERT_TRUE(InFolderAsOther(
                share, [] { return ::rename("P", "P.old") == 0 && ::mkdir("P", 0755) == 0; }));
            ASSERT_EQ(LStat(p).st_uid, kOtherUser);
            const QStringList madeBelow = FilesBelow(target, kSystem);

            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            EXPECT_TRUE(EntriesIn(p).isEmpty())
                << "put into a folder made again: " << EntriesIn(p).join(" ").toStdString();
            EXPECT_EQ(LStat(p).st_uid, kOtherUser);
            EXPECT_EQ(Contents(took), "saved") << "the newest version is not where it waits";
            EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(took)})
                << LeftReasons(next).toStdString();
            EXPECT_TRUE(LeftReasons(next).contains("is not known to be the one it came from"))
                << LeftReasons(next).toStdString();
            EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
            // Nothing of root's below the target went.
            EXPECT_EQ(FilesBelow(target, kSystem), madeBelow);
            EXPECT_TRUE(S_ISDIR(LStat(PathFolder(took)).st_mode));
        }();
    }
}

// Root moves P/x.txt from an ext4 volume to another volume (into the storage
// folder, or "to a folder"); the user's save just before the source is taken
// frees the noted file's inode number (the command's own hold on it let go),
// which the take's private folder, made next in P, gets. Killed right after the take; another user who may
// write P (0777) renames that private folder to x.txt. The folder at the entry's name is not the entry: the
// next command names the newest version where it is (the private folder, found by its secret, is the
// command's: it goes back beside its name), never leaves it hidden unnamed at P/x.txt/x.txt. The same on a
// FUSE volume over such an ext4 volume, which gives neither birth time nor generation (with and without inode
// numbers in its listings).
TEST(IdentityTest, APrivateFolderAtItsEntrysNameIsNotTheEntry) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device and a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        int inodeSize;
        bool listed;
        bool fuse = false;   // through a FUSE volume over the ext4 volume: no birth time, no generation
        bool inodes = false; // its listings give inode numbers
    } cases[] = {
        {"birth times, into the storage folder", 256, true},
        {"birth times, to a folder", 256, false},
        {"generations, into the storage folder", 128, true},
        {"generations, to a folder", 128, false},
        {"neither (FUSE), inode numbers, into the storage folder", 256, true, true, true},
        {"neither (FUSE), no inode numbers, to a folder", 256, false, true, false},
        {"neither (FUSE), inode numbers, to a folder", 128, false, true, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
            TExt4Volume volume(d + "/v" + tag, c.inodeSize);
            if (!volume.Mounted) GTEST_SKIP() << "no ext4 volume could be mounted on a loop device";
            const TDataHome home(d + "/home" + tag);
            std::optional<TLinkTop> top;
            if (c.fuse) {
                top.emplace(volume.At + "/lt", true);
                if (!top->FoldersMade || !top->Mounted())
                    GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
                if (c.inodes) top->Volume->ListInodes();
            }
            const QByteArray p = (c.fuse ? top->Top : volume.At) + "/P", src = p + "/x.txt",
                             target = d + "/target" + tag;
            ASSERT_TRUE(MakeFolders(p, 0755));
            ASSERT_EQ(::chmod(p.constData(), 0777), 0);
            ASSERT_TRUE(MakeFolders(target, 0700));
            WriteFile(src, "mine", 0644, kMode);
            const struct stat noted = LStat(src);
            ASSERT_TRUE(MoveKilledAfterASave(src, target, c.listed, fsSourceChecked, true));
            const QStringList hidden = HiddenNames(p, {}, kSystem);
            ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
            const QByteArray place = p + "/" + QFile::encodeName(hidden[0]);
            ASSERT_EQ(Contents(place + "/x.txt"), "saved") << "the take did not take the save";
            ASSERT_EQ(LStat(place).st_ino, noted.st_ino) << "the private folder did not get the freed number";
            if (c.fuse) {
                // What the other user would do (made here by the test: the volume serves its mounter alone).
                ASSERT_EQ(::rename(place.constData(), src.constData()), 0);
            } else {
                ASSERT_TRUE(InFolderAsOther(
                    p, [&] { return ::rename(hidden[0].toUtf8().constData(), "x.txt") == 0; }));
            }
            const QByteArray copy = TargetOf(src, target, c.listed);

            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            const QStringList left = LeftPaths(next);
            ASSERT_EQ(left.size(), 1) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(QFile::encodeName(left[0])), "saved")
                << "the newest version is not named where it is: " << LeftReasons(next).toStdString();
            EXPECT_NE(Contents(p + "/x.txt/x.txt"), "saved") << "hidden at the entry's name";
            EXPECT_EQ(Contents(copy), "mine") << "the copy made before the kill went";
            EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                << HiddenNames(p, {}, kSystem).join(" ").toStdString();
        }();
    }
}

// A move into the storage folder on an ext4 volume, killed once the folders
// below its target were made, before its rename. The user removes the deepest
// of them and makes a folder of their own under its name, which gets its inode
// number again: the next command removes the folders it made, never that one.
TEST(IdentityTest, AFolderMadeAgainBelowATargetIsNotRemoved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (int inodeSize : {256, 128}) {
        SCOPED_TRACE(inodeSize == 256 ? "birth times" : "generations");
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
            TExt4Volume volume(d + "/v" + tag, inodeSize);
            if (!volume.Mounted) GTEST_SKIP() << "no ext4 volume could be mounted on a loop device";
            const TDataHome home(d + "/home" + tag);
            const QByteArray src = d + "/f" + tag + "/x.txt", target = volume.At + "/target";
            ASSERT_TRUE(MakeFolders(PathFolder(src), 0755) && MakeFolders(target, 0700));
            WriteFile(src, "mine", 0644, kMode);
            ASSERT_TRUE(RunKilledAfter(fsMoveChecked, [&] { MoveKilled(src, target, true); }));
            const QByteArray made = PathFolder(TargetOf(src, target, true));
            const struct stat noted = LStat(made);
            ASSERT_TRUE(S_ISDIR(noted.st_mode)) << "the folders below the target were not made";
            ASSERT_EQ(::rmdir(made.constData()), 0);
            ASSERT_EQ(::mkdir(made.constData(), 0700), 0);
            ASSERT_EQ(LStat(made).st_ino, noted.st_ino) << "the volume did not give the number out again";
            TLeftoverSweep next;
            next.SweepMadeFolders();
            EXPECT_TRUE(S_ISDIR(LStat(made).st_mode)) << "a folder the record does not note is removed";
            EXPECT_EQ(Contents(src), "mine");
        }();
    }
}

// A move's line as the version before wrote it (with the folder that holds
// the name, without the identities): still read, by device and inode alone.
// What the rename took goes back into the folder it notes, and waits, named,
// where another folder has that path.
TEST(IdentityTest, AMoveLineWithoutIdentitiesIsStillRead) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (bool sameFolder : {true, false}) {
        SCOPED_TRACE(sameFolder ? "the folder noted" : "another folder at its path");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag, t = d + "/t" + tag, src = f + "/x.txt", took = t + "/x.txt";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700));
        WriteFile(took, "saved", 0644, kMode);
        const struct stat target = LStat(t), entry = LStat(took), folder = LStat(f);
        const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
        const QByteArray line = number(entry.st_dev) + ' ' + number(entry.st_ino + 1000000) +
                                " moved 4 0 0 0 0 " + number(target.st_dev) + ' ' + number(target.st_ino) +
                                ' ' + took.toPercentEncoding("/") + ' ' + src.toPercentEncoding("/") + " - " +
                                number(folder.st_dev) + ' ' +
                                number(sameFolder ? folder.st_ino : folder.st_ino + 1000000) + '\n';
        const QByteArray records = QFile::encodeName(GetDataFolder()) + "/temporaries";
        ASSERT_TRUE(MakeFolders(records, 0700));
        WriteFile(records + "/.corvina-made-0123456789abcdef", line, 0600, kMode);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        if (sameFolder) {
            EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(src), "saved");
            EXPECT_FALSE(Exists(took));
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        } else {
            EXPECT_FALSE(Exists(src));
            EXPECT_EQ(Contents(took), "saved");
            EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(took)})
                << LeftReasons(next).toStdString();
            EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
        }
    }
}

// On a volume that gives neither birth time nor generation (a FUSE volume), a
// move out of P killed once it took the user's save made just before. Where the
// volume has no rename without replace, the save waits in a private folder of
// the command's in P: the folder that holds it is the one it came from,
// whoever else may write it, and it goes back. Where one rename moved it to
// its target, the private folder the command kept in P tells P the same way:
// what was taken goes back, whoever owns P or may write it. Never by P's
// number alone.
TEST(IdentityTest, WithoutBirthTimesAFolderOthersMayWriteIsNotTakenByItsNumber) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool renamed; // the volume renames without replace: one rename
    } cases[] = {
        {"through a private folder, the runner's folder", 0755, 0, false},
        {"through a private folder, a folder its group may write", 0775, 0, false},
        {"through a private folder, a folder others may write", 0777, 0, false},
        {"through a private folder, another user's folder", 0755, kOtherUser, false},
        {"one rename, the runner's folder", 0755, 0, true},
        {"one rename, a folder its group may write", 0775, 0, true},
        {"one rename, a folder others may write", 0777, 0, true},
        {"one rename, another user's folder", 0755, kOtherUser, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            const TDataHome home(d + "/home" + tag);
            const TLinkTop top(d + "/v" + tag, true);
            if (!top.FoldersMade || !top.Mounted())
                GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
            if (c.renamed) top.Volume->AllowNoReplace();
            const QByteArray p = top.Top + "/P", src = p + "/x.txt", target = top.Top + "/t";
            ASSERT_TRUE(MakeFolders(p, 0755) && MakeFolders(target, 0700));
            ASSERT_EQ(::chmod(p.constData(), c.mode), 0);
            ASSERT_EQ(::chown(p.constData(), c.owner, c.owner), 0);
            WriteFile(src, "mine", 0644, kMode);
            ASSERT_TRUE(MoveKilledAfterASave(src, target, false, fsMoveChecked));
            const QStringList hidden = HiddenNames(p, {}, kSystem);
            ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
            const QByteArray took =
                c.renamed ? target + "/x.txt" : p + "/" + QFile::encodeName(hidden[0]) + "/x.txt";
            ASSERT_EQ(Contents(took), "saved");
            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            EXPECT_EQ(Contents(src), "saved");
            EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
            EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                << HiddenNames(p, {}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
            if (!c.renamed) {
                EXPECT_FALSE(Exists(target + "/x.txt"));
            }
        }();
    }
}

// On a volume shared between users that gives neither birth time nor
// generation (a FUSE volume the kernel checks others' access to), a move out
// of P, which another user's group may write, killed right after its take of
// the user's save. That user cannot move the command's private folder into a
// folder of his own (moving a folder to another parent needs write permission
// on it, and it is the runner's, 0700); he renames P and makes a P of his own
// holding a folder under the private folder's name. Nothing goes into his
// folders: the newest version goes back into the folder it came from, where
// it is now.
TEST(IdentityTest, AnotherUserWhoMayWriteTheFolderGetsNothingOfTheCommands) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE and act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    const TLinkTop top(d + "/v", true, TLinkVolume::TUsers::OthersToo);
    if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
    const QByteArray share = top.Top + "/share", p = share + "/P", src = p + "/x.txt",
                     target = top.Top + "/t";
    ASSERT_TRUE(MakeFolders(p, 0775) && MakeFolders(target, 0700));
    ASSERT_EQ(::chmod(share.constData(), 0777), 0);
    ASSERT_EQ(::chmod(p.constData(), 0775), 0);
    ASSERT_EQ(::chown(p.constData(), 0, kOtherUser), 0); // his group may write it
    WriteFile(src, "mine", 0664, kMode);
    ASSERT_TRUE(MoveKilledAfterASave(src, target, false, fsMoveChecked));
    const QStringList hidden = HiddenNames(p, {}, kSystem);
    ASSERT_EQ(hidden.size(), 1) << "nothing was taken into a private folder";
    const QByteArray made = QFile::encodeName(hidden[0]);
    ASSERT_EQ(Contents(p + "/" + made + "/x.txt"), "saved");
    const QByteArray privatePath = "P/" + made;
    ASSERT_TRUE(InFolderAsOther(share, [&] {
        if (::mkdir("theirs", 0755) != 0) return false;
        const bool moved = ::rename(privatePath.constData(), "theirs/stolen") == 0;
        return !moved && errno == EACCES;
    })) << "the private folder could be moved into another user's folder";
    ASSERT_TRUE(InFolderAsOther(share, [&] {
        return ::rename("P", "P.old") == 0 && ::mkdir("P", 0777) == 0 &&
               ::mkdir(privatePath.constData(), 0777) == 0;
    }));
    const QByteArray old = share + "/P.old";

    TLeftoverSweep next;
    next.SweepKilledCommands();
    next.SweepMadeFolders();
    EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
    EXPECT_EQ(Contents(old + "/x.txt"), "saved") << "the newest version is not back in its folder";
    EXPECT_TRUE(EntriesIn(share + "/theirs").isEmpty())
        << EntriesIn(share + "/theirs").join(" ").toStdString();
    EXPECT_EQ(EntriesIn(p), QStringList{QFile::decodeName(made)});
    EXPECT_TRUE(EntriesIn(p + "/" + made).isEmpty()) << EntriesIn(p + "/" + made).join(" ").toStdString();
    EXPECT_TRUE(HiddenNames(old, {}, kSystem).isEmpty())
        << HiddenNames(old, {}, kSystem).join(" ").toStdString();
    EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
}

// A user's umask (002: the group may write the folders they make) while this lives.
class TUmask {
public:
    explicit TUmask(mode_t mask) : Before(::umask(mask)) {}
    ~TUmask() { ::umask(Before); }
    TUmask(const TUmask&) = delete;
    TUmask& operator=(const TUmask&) = delete;

private:
    mode_t Before;
};

// On a volume that gives neither birth time nor generation (a FUSE volume,
// with and without inode numbers in its listings, or mounted again) whose folders the user's
// group may write (umask 002), a move through a private folder in P, killed
// right after its take of the user's save made just before, or once its hand-over has
// linked the file at its target: the folder that holds the command's own
// private folder is the one the file came from. The next command puts the
// newest version back under its name, or finishes the hand-over, into the
// storage folder (the runner's, 0700) or a target folder the group may write
// alike: that one is known by the private folder the command kept in it. Nothing
// stays hidden, nothing is named, no record is left.
TEST(IdentityTest, WithoutBirthTimesAMoveKilledInAFolderTheGroupMayWriteIsSettled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TUmask umask(002);
    const struct {
        const char* name;
        TFileOpStep killedAt;
        bool inodes;        // the listings give inode numbers
        bool listed;        // into the storage folder, else to a folder
        bool again = false; // the volume mounted again after the kill: another device number
    } cases[] = {
        {"after the take, inode numbers, into the storage folder", fsEntryTaken, true, true},
        {"after the take, no inode numbers, into the storage folder", fsEntryTaken, false, true},
        {"after the take, inode numbers, to a folder", fsEntryTaken, true, false},
        {"after the take, no inode numbers, to a folder", fsEntryTaken, false, false},
        {"at the hand-over's link, inode numbers, into the storage folder", fsHandOverLinked, true, true},
        {"at the hand-over's link, no inode numbers, into the storage folder", fsHandOverLinked, false, true},
        {"at the hand-over's link, inode numbers, to a folder", fsHandOverLinked, true, false},
        {"at the hand-over's link, no inode numbers, to a folder", fsHandOverLinked, false, false},
        {"after the take, mounted again, into the storage folder", fsEntryTaken, false, true, true},
        {"at the hand-over's link, mounted again, to a folder", fsHandOverLinked, false, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            const TDataHome home(d + "/home" + tag);
            TLinkTop top(d + "/v" + tag, true);
            if (!top.FoldersMade || !top.Mounted())
                GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
            if (c.inodes) top.Volume->ListInodes();
            const QByteArray p = top.Top + "/P", src = p + "/x.txt", target = top.Top + "/t";
            ASSERT_TRUE(MakeFolders(p, 0775) && MakeFolders(target, 0775));
            ASSERT_EQ(LStat(p).st_mode & 0777, 0775u);
            WriteFile(src, "mine", 0664, kMode);
            const bool saved = c.killedAt == fsEntryTaken;
            if (saved) {
                ASSERT_TRUE(MoveKilledAfterASave(src, target, c.listed, fsMoveChecked));
            } else {
                ASSERT_TRUE(RunKilledAfter(c.killedAt, [&] { MoveKilled(src, target, c.listed); }));
            }
            const QStringList hidden = HiddenNames(p, {}, kSystem);
            ASSERT_EQ(hidden.size(), 1) << "nothing was taken into a private folder";
            ASSERT_EQ(Contents(p + "/" + QFile::encodeName(hidden[0]) + "/x.txt"), saved ? "saved" : "mine");
            const QByteArray took = TargetOf(src, target, c.listed);
            if (c.again) {
                ASSERT_TRUE(top.MountAgain());
            }

            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
            if (!saved) {
                EXPECT_EQ(Contents(took), "mine") << "the hand-over is not finished";
                EXPECT_FALSE(Exists(src));
                EXPECT_EQ(LStat(took).st_nlink, 1u) << "a second name of the moved file is left";
                if (c.listed) {
                    EXPECT_EQ(Listed(target).size(), 1);
                }
            } else {
                EXPECT_EQ(Contents(src), saved ? "saved" : "mine")
                    << "the newest version is not back under its name";
                EXPECT_EQ(LStat(src).st_nlink, 1u) << "a second name of the file is left";
                EXPECT_FALSE(Exists(took));
            }
            EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                << HiddenNames(p, {}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }();
    }
}

// On a volume that gives neither birth time nor generation (a FUSE volume), a
// move through a private folder in P (0777), or one to another volume whose
// source is taken there once copied, killed once it took the user's save made
// just before; another user who may write P renames the private folder. Its
// number, which a folder made since may have taken, tells nothing; the secret
// it holds tells it under any name in P: the newest version goes back under
// its name at once, nothing is named, hidden or kept in a record.
TEST(IdentityTest, AFolderFoundByItsNumberAloneHoldingAnotherFileIsNotDropped) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        bool across;
    } cases[] = {
        {"a move within the volume", false},
        {"a move to another volume", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            const TDataHome home(d + "/home" + tag);
            const TLinkTop top(d + "/v" + tag, true);
            if (!top.FoldersMade || !top.Mounted())
                GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
            top.Volume->ListInodes();
            const QByteArray p = top.Top + "/P", src = p + "/x.txt";
            const QByteArray target = c.across ? d + "/t" + tag : top.Top + "/t";
            ASSERT_TRUE(MakeFolders(p, 0755) && MakeFolders(target, 0700));
            ASSERT_EQ(::chmod(p.constData(), 0777), 0);
            WriteFile(src, "mine", 0644, kMode);
            ASSERT_TRUE(MoveKilledAfterASave(src, target, false, c.across ? fsSourceChecked : fsMoveChecked));
            const QStringList hidden = HiddenNames(p, {}, kSystem);
            ASSERT_EQ(hidden.size(), 1) << "nothing was taken into a private folder";
            const QByteArray made = p + "/" + QFile::encodeName(hidden[0]), renamed = p + "/renamed";
            ASSERT_EQ(Contents(made + "/x.txt"), "saved");
            // What the other user would do (made here by the test: the volume serves its mounter alone).
            ASSERT_EQ(::rename(made.constData(), renamed.constData()), 0);

            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(src), "saved");
            EXPECT_FALSE(Exists(renamed));
            EXPECT_EQ(Contents(TargetOf(src, target, false)), c.across ? "mine" : "<none>");
            EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                << HiddenNames(p, {}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }();
    }
}

// A move within an ext4 volume notes what the target's name holds just
// before its rename (the rename, with no replace, never takes it). That file
// is removed, and the user's save over the source made next gets its inode
// number, which ext4 gives out again at once; the rename takes the save to
// the target, and the command is killed. What is at the target is not what
// the target held before: the next command puts the newest version back
// under its name, never leaves it in the target unnamed.
TEST(IdentityTest, WhatATargetHeldBeforeIsKnownByItsWholeIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (int inodeSize : {256, 128}) {
        SCOPED_TRACE(inodeSize == 256 ? "birth times" : "generations");
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
            TExt4Volume volume(d + "/v" + tag, inodeSize);
            if (!volume.Mounted) GTEST_SKIP() << "no ext4 volume could be mounted on a loop device";
            const TDataHome home(d + "/home" + tag);
            const QByteArray f = volume.At + "/f", t = volume.At + "/t", src = f + "/x.txt",
                             took = t + "/x.txt";
            ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700));
            WriteFile(src, "mine", 0644, kMode);
            // In the killed child: what the target's name holds, and whether the save got its number.
            static ino_t held;
            static QByteArray heldAt, savedAt, otherNumber;
            heldAt = took;
            savedAt = src;
            otherNumber = d + "/other-number" + tag;
            ASSERT_TRUE(RunKilledAfter(
                fsEntryTaken, [&] { MoveKilled(src, t, false); },
                [](TFileOpStep step) {
                    if (step == fsMoveChecked) {
                        WriteFile(heldAt, "held", 0644, kMode);
                        held = LStat(heldAt).st_ino;
                    } else if (step == fsMoveNoted) {
                        ::unlink(heldAt.constData());
                        SaveOver(savedAt, "saved", TSaveTimes::New, kMode);
                        if (LStat(savedAt).st_ino != held) WriteFile(otherNumber, "", 0644, kMode);
                    }
                }));
            ASSERT_FALSE(Exists(otherNumber)) << "the save did not get the number of what the target held";
            ASSERT_EQ(Contents(took), "saved") << "the rename did not take the save";
            ASSERT_FALSE(Exists(src));
            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            // A record that a busy machine kept past the sweep's wait is settled on its own worker: what was
            // left is asked first, as the command does before it tells it, and that waits for the worker.
            EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(src), "saved") << "the newest version is not back";
            EXPECT_FALSE(Exists(took));
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }();
    }
}

// A hard link on an ext4 volume, killed once its exchange took the user's save
// made just before: the name holds the link, the save waits in the link's
// private folder. The user (or another user whose files they are, in a folder
// they may write) then removes both names of the master and writes a new file
// at the name, which gets the master's inode number again. That file
// is not the link that took the name: the next command leaves it under its
// name and puts the save beside it, named, never exchanges the new file into
// its private folder.
TEST(IdentityTest, WhatTookTheNameInExchangeIsKnownByItsWholeIdentity) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        int inodeSize;
        bool theirs; // another user's files, in a folder they may write, their new file of mode 600
    } cases[] = {
        {"birth times", 256, false},
        {"generations", 128, false},
        {"birth times, another user's files in a folder they may write", 256, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
            TExt4Volume volume(d + "/v" + tag, c.inodeSize);
            if (!volume.Mounted) GTEST_SKIP() << "no ext4 volume could be mounted on a loop device";
            const TDataHome home(d + "/home" + tag);
            const QByteArray f = volume.At + "/f", master = f + "/master", dup = f + "/dup.txt";
            ASSERT_TRUE(MakeFolders(f, 0755));
            WriteFile(master, "same", 0644, kMode);
            WriteFile(dup, "same", 0644, kMode);
            if (c.theirs) {
                ASSERT_EQ(::chmod(f.constData(), 0777), 0);
                ASSERT_EQ(::chown(master.constData(), kOtherUser, kOtherUser), 0);
                ASSERT_EQ(::chown(dup.constData(), kOtherUser, kOtherUser), 0);
            }
            const ino_t linked = LStat(master).st_ino;
            const QByteArray saved = dup;
            AtStep = [saved] { SaveOver(saved, "saved", TSaveTimes::New, kMode); };
            ASSERT_TRUE(RunKilledAfter(
                fsLinkExchanged, [&] { ReplaceWithLink(master, dup, true); },
                [](TFileOpStep step) {
                    if (step == fsLinkReady && AtStep) std::exchange(AtStep, nullptr)();
                }));
            ASSERT_EQ(LStat(dup).st_ino, linked) << "the link did not take the name";
            const auto writeAgain = [] {
                if (::unlink("master") != 0 || ::unlink("dup.txt") != 0) return false;
                const int fd = ::open("dup.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
                return fd >= 0 && ::write(fd, "newest", 6) == 6 && ::close(fd) == 0;
            };
            if (c.theirs) {
                ASSERT_TRUE(InFolderAsOther(f, writeAgain));
            } else {
                ASSERT_EQ(::chdir(f.constData()), 0);
                const bool written = writeAgain();
                ASSERT_EQ(::chdir("/"), 0);
                ASSERT_TRUE(written);
            }
            ASSERT_EQ(LStat(dup).st_ino, linked) << "the volume did not give the number out again";

            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            EXPECT_EQ(Contents(dup), "newest")
                << "the new file left its name: " << LeftReasons(next).toStdString();
            EXPECT_EQ(LStat(dup).st_uid, c.theirs ? kOtherUser : 0u);
            const QStringList left = LeftPaths(next);
            ASSERT_EQ(left.size(), 1) << LeftReasons(next).toStdString();
            EXPECT_EQ(PathFolder(QFile::encodeName(left[0])), f) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(QFile::encodeName(left[0])), "saved") << LeftReasons(next).toStdString();
            EXPECT_TRUE(HiddenNames(f, {}, kSystem).isEmpty())
                << HiddenNames(f, {}, kSystem).join(" ").toStdString();
        }();
    }
}

// On a volume that gives neither birth time nor generation (a FUSE volume over
// an ext4 volume of its own, which gives a freed inode number out again), a
// hard or symbolic link whose exchange took the user's save made just before,
// killed there. The user, in a folder of their own, removes the link (and the
// master) and makes a new file or link at the name, which gets the link's
// number: nothing but the number tells it from the link made, so it is taken
// for that only while it can be nothing else (a hard link's file with another
// name still, a symbolic link still the runner's). It stays under its name,
// theirs, and the save goes beside it, named; nothing is left in the private
// folder.
TEST(IdentityTest, WithoutBirthTimesWhatGotTheLinksNumberIsNotExchangedBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device and FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const bool hard : {true, false}) {
        SCOPED_TRACE(hard ? "a hard link, a new file at the name"
                          : "a symbolic link, a new link at the name");
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            ASSERT_TRUE(MakeFolders(d + "/v" + tag, 0755));
            TExt4Volume volume(d + "/v" + tag, 256);
            if (!volume.Mounted) GTEST_SKIP() << "no ext4 volume could be mounted on a loop device";
            const TDataHome home(d + "/home" + tag);
            const TLinkTop top(volume.At + "/lt", true);
            if (!top.FoldersMade || !top.Mounted())
                GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
            top.Volume->AllowExchange();
            const QByteArray f = top.Top + "/f", master = f + "/master", dup = f + "/dup.txt";
            ASSERT_TRUE(MakeFolders(f, 0755));
            WriteFile(master, "same", 0644, kMode);
            WriteFile(dup, "same", 0644, kMode);
            // The user's, as the volume serves its mounter alone: what they do is done here as root.
            for (const QByteArray& theirs : {f, master, dup})
                ASSERT_EQ(::chown(theirs.constData(), kOtherUser, kOtherUser), 0);
            const QByteArray saved = dup;
            AtStep = [saved] {
                SaveOver(saved, "saved", TSaveTimes::New, kMode);
                ::chown(saved.constData(), kOtherUser, kOtherUser);
            };
            ASSERT_TRUE(RunKilledAfter(
                fsLinkExchanged, [&] { ReplaceWithLink(master, dup, hard); },
                [](TFileOpStep step) {
                    if (step == fsLinkReady && AtStep) std::exchange(AtStep, nullptr)();
                }));
            const struct stat link = LStat(dup);
            ASSERT_EQ(S_ISLNK(link.st_mode), !hard) << "the link did not take the name";
            if (hard) {
                ASSERT_EQ(::unlink(master.constData()), 0);
            }
            ASSERT_EQ(::unlink(dup.constData()), 0);
            // New ones made until one has the link's number, which takes the name; the others go.
            for (int i = 0; i < 64 && !Exists(dup); ++i) {
                const QByteArray maybe = f + "/again" + QByteArray::number(i);
                if (hard) {
                    WriteFile(maybe, "newest", 0600, kMode);
                } else {
                    ASSERT_EQ(::symlink("newest", maybe.constData()), 0);
                }
                if (LStat(maybe).st_ino == link.st_ino) {
                    ASSERT_EQ(::rename(maybe.constData(), dup.constData()), 0);
                }
            }
            for (int i = 0; i < 64; ++i)
                ::unlink((f + "/again" + QByteArray::number(i)).constData());
            ASSERT_TRUE(Exists(dup)) << "the volume did not give the number out again";
            ASSERT_EQ(::lchown(dup.constData(), kOtherUser, kOtherUser), 0);
            const struct stat made = LStat(dup);

            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            const struct stat now = LStat(dup);
            EXPECT_EQ(now.st_ino, made.st_ino) << "it left its name: " << LeftReasons(next).toStdString();
            EXPECT_EQ(now.st_uid, kOtherUser);
            if (hard) {
                EXPECT_EQ(Contents(dup), "newest");
            }
            const QStringList left = LeftPaths(next);
            ASSERT_EQ(left.size(), 1) << LeftReasons(next).toStdString();
            EXPECT_EQ(PathFolder(QFile::encodeName(left[0])), f) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(QFile::encodeName(left[0])), "saved") << LeftReasons(next).toStdString();
            EXPECT_TRUE(HiddenNames(f, {}, kSystem).isEmpty())
                << HiddenNames(f, {}, kSystem).join(" ").toStdString();
        }();
    }
}

} // namespace
