// What the next command puts back from a killed command's record, on real
// files: only what the command took, only into the folder it came from, and
// only out of a folder found to hold what the record notes there; anything
// else stays where it is and is named.
#include "core/Libspec.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/LinkReplace.h"
#include "core/fileops/MovedList.h"
#include "core/fileops/ReasonTexts.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/core/fileops/WithoutNoReplace.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace {

// Every file written here takes its mode, and the listings leave out the system's entries.
constexpr TModeCheck kMode = TModeCheck::Checked;
constexpr TSystemEntries kSystem = TSystemEntries::Left;

// What the hook does at a step of the killed move, run once.
std::function<void()> AtMoveChecked;

// A root runner moves share/P/x.txt into a folder of its own, and is killed
// right after the rename took the source (an editor's save made just before,
// or another user's file swapped in). Another user, who may rename in share,
// then puts another folder under the name P. The next command puts nothing
// into that folder: what the rename took stays where it is, named, not listed,
// and its line waits; once the folder it came from is back at its path, a
// later command puts it back under its name. Into the storage folder and "to
// a folder", for a file of mode 644 and one of 600.
TEST(PutBackTest, NothingGoesBackIntoAFolderPutAtTheSourcesPathSinceTheKill) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        bool listed;     // into the storage folder, else "to a folder"
        mode_t mode;     // of the file moved
        bool theirs;     // P is the other user's, whose own file is swapped in just before the take;
                         // after the kill they put a folder of the runner's at P
        QByteArray took; // the bytes the rename took
    } cases[] = {
        {"into the storage folder, saved just before the take", true, 0644, false, "saved"},
        {"into the storage folder, a file of mode 600 saved just before the take", true, 0600, false,
         "saved"},
        {"to a folder, saved just before the take", false, 0644, false, "saved"},
        {"to a folder, a file of mode 600 saved just before the take", false, 0600, false, "saved"},
        {"into the storage folder, another user's file swapped in", true, 0644, true, "theirs"},
        {"to a folder, another user's file swapped in", false, 0644, true, "theirs"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray share = d + "/share" + tag, p = share + "/P", src = p + "/x.txt";
        const QByteArray target = d + "/target" + tag;
        ASSERT_EQ(::mkdir(share.constData(), 0777), 0);
        ASSERT_EQ(::chmod(share.constData(), 0777), 0);
        ASSERT_TRUE(MakeFolders(target, 0700));
        if (c.theirs) {
            ASSERT_TRUE(InFolderAsOther(share, [] {
                if (::mkdir("P", 0755) != 0) return false;
                const int fd = ::open("P/theirs.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
                return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
            }));
            ASSERT_TRUE(MakeFolders(share + "/R", 0755)); // the runner's
        } else {
            ASSERT_TRUE(MakeFolders(p, 0755));
        }
        WriteFile(src, "mine", c.mode, kMode);
        const QByteArray srcCopy = src, pCopy = p;
        const bool theirs = c.theirs;
        AtMoveChecked = [=] {
            if (theirs)
                InFolderAsOther(pCopy, [] { return ::rename("theirs.txt", "x.txt") == 0; });
            else
                SaveOver(srcCopy, "saved", TSaveTimes::New, kMode);
        };
        ASSERT_TRUE(RunKilledAfter(
            fsEntryTaken, [&] { MoveKilled(src, target, c.listed); },
            [](TFileOpStep step) {
                if (step == fsMoveChecked && AtMoveChecked) std::exchange(AtMoveChecked, nullptr)();
            }));
        const QByteArray took = TargetOf(src, target, c.listed);
        ASSERT_EQ(Contents(took), c.took) << "the rename did not take what was at the name";
        // Another folder at P: the other user's own, or one of the runner's they cannot write.
        ASSERT_TRUE(InFolderAsOther(share, [&] {
            return ::rename("P", "P.old") == 0 &&
                   (theirs ? ::rename("R", "P") == 0 : ::mkdir("P", 0755) == 0);
        }));
        const struct stat other = LStat(p);
        {
            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            EXPECT_FALSE(Exists(src)) << "put into a folder someone else put at the source's path";
            EXPECT_EQ(Contents(took), c.took) << "what the rename took is not where it was";
            EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(took)})
                << LeftReasons(next).toStdString();
            EXPECT_TRUE(LeftReasons(next).contains(QFile::decodeName(took)))
                << LeftReasons(next).toStdString();
            EXPECT_TRUE(LeftReasons(next).contains("is not known to be the one it came from"))
                << LeftReasons(next).toStdString();
            if (c.listed) {
                EXPECT_TRUE(Listed(target).isEmpty()) << "what the rename took is listed";
            }
            EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
        }
        // The folder it came from back at its path.
        ASSERT_TRUE(InFolderAsOther(share, [&] {
            return ::rename("P", theirs ? "R" : "P.other") == 0 && ::rename("P.old", "P") == 0;
        }));
        ASSERT_NE(LStat(p).st_ino, other.st_ino);
        TLeftoverSweep later;
        later.SweepKilledCommands();
        later.SweepMadeFolders();
        EXPECT_TRUE(later.Left().empty()) << LeftReasons(later).toStdString();
        EXPECT_EQ(Contents(src), c.took) << "not back under its name";
        if (c.theirs) {
            EXPECT_EQ(LStat(src).st_uid, kOtherUser);
        }
        EXPECT_FALSE(Exists(took));
        EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
            << HiddenNames(p, {}, kSystem).join(" ").toStdString();
        EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
    }
}

// A move killed after its rename was noted and before it was made, while the
// target's name already held an entry (one moved there earlier, listed): the
// rename could have taken nothing, and the next command leaves that entry where
// it is, listed, and the source under its name, naming nothing.
TEST(PutBackTest, WhatATargetsNameHeldBeforeAKilledRenameStays) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    int n = 0;
    for (bool listed : {true, false}) {
        SCOPED_TRACE(listed ? "into the storage folder" : "to a folder");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag, target = d + "/target" + tag, src = f + "/x.txt";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(target, 0700));
        const QByteArray earlier = TargetOf(src, target, listed);
        ASSERT_TRUE(MakeFolders(PathFolder(earlier), 0700));
        WriteFile(earlier, "earlier", 0644, kMode);
        if (listed) {
            ASSERT_EQ(NoteMovedFile(target, MovedFileOf(earlier, LStat(earlier))), TMovedNote::Noted);
        }
        WriteFile(src, "newer", 0644, kMode);
        ASSERT_TRUE(RunKilledAfter(fsMoveNoted, [&] { MoveKilled(src, target, listed); }));
        ASSERT_EQ(Records(home, kSystem).size(), 1);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
        EXPECT_EQ(Contents(earlier), "earlier") << "taken out of the target";
        EXPECT_EQ(Contents(src), "newer");
        EXPECT_EQ(Contents(f + "/x.restored.txt"), "<none>");
        if (listed) {
            const QList<TMovedFile> files = Listed(target);
            ASSERT_EQ(files.size(), 1);
            EXPECT_EQ(files[0].Path, earlier.mid(target.size() + 1));
            EXPECT_EQ(files[0].Identity, MovedIdentityOf(LStat(earlier)));
        }
        EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
    }
}

// A record of an earlier version notes a move's rename without the folder
// that holds the source's name: what the rename took (here another file than
// the one noted, so that it is to go back) goes back only into a folder that no
// one else may write, the runner's or the entry's owner's; into any other it
// waits where it is, named.
TEST(PutBackTest, ALineOfAnEarlierVersionPutsBackOnlyIntoAFolderNoOneElseMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders and files to a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        uid_t folderOwner;
        mode_t folderMode;
        uid_t entryOwner;
        bool back;
    } cases[] = {
        {"the runner's folder", 0, 0755, 0, true},
        {"a folder of the entry's owner", kOtherUser, 0755, kOtherUser, true},
        {"another user's folder", kOtherUser, 0755, 0, false},
        {"a folder others may write", 0, 0777, 0, false},
        {"a shared folder with the sticky bit", 0, 01777, kOtherUser, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag, t = d + "/t" + tag, src = f + "/x.txt", took = t + "/x.txt";
        ASSERT_EQ(::mkdir(f.constData(), 0700), 0);
        ASSERT_EQ(::chown(f.constData(), c.folderOwner, c.folderOwner), 0);
        ASSERT_EQ(::chmod(f.constData(), c.folderMode), 0);
        ASSERT_TRUE(MakeFolders(t, 0700));
        WriteFile(took, "saved", 0644, kMode);
        ASSERT_EQ(::chown(took.constData(), c.entryOwner, c.entryOwner), 0);
        const struct stat target = LStat(t), entry = LStat(took);
        const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
        const QByteArray line = number(entry.st_dev) + ' ' + number(entry.st_ino + 1000000) +
                                " moved 4 0 0 0 0 " + number(target.st_dev) + ' ' + number(target.st_ino) +
                                ' ' + took.toPercentEncoding("/") + ' ' + src.toPercentEncoding("/") + " -\n";
        const QByteArray records = QFile::encodeName(GetDataFolder()) + "/temporaries";
        ASSERT_TRUE(MakeFolders(records, 0700));
        WriteFile(records + "/.corvina-made-0123456789abcdef", line, 0600, kMode);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        if (c.back) {
            EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(src), "saved");
            EXPECT_EQ(LStat(src).st_uid, c.entryOwner);
            EXPECT_FALSE(Exists(took));
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        } else {
            EXPECT_FALSE(Exists(src)) << "put into a folder others may have made";
            EXPECT_EQ(Contents(took), "saved");
            EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(took)})
                << LeftReasons(next).toStdString();
            EXPECT_TRUE(LeftReasons(next).contains("is not known to be the one it came from"))
                << LeftReasons(next).toStdString();
            EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
        }
    }
}

// A FUSE volume mounted at Top from Backing, and mounted again from a copy of
// it: the same folders under other inode numbers and another device number.
struct TRenumbered {
    QByteArray Top, Backing, Spare;
    std::unique_ptr<TLinkVolume> Volume;
    int SpareMounts = 0; // stacked on Spare, so that the volume does not get its device number back
    // Top, Backing and Spare made in d, their names ending in tag; false when one could not be made.
    bool MakeFoldersIn(const QByteArray& d, const QByteArray& tag = {}) {
        Top = d + "/top" + tag;
        Backing = d + "/backing" + tag;
        Spare = d + "/spare" + tag;
        return MakeFolders(Top, 0755) && MakeFolders(Backing, 0755) && MakeFolders(Spare, 0755);
    }
    ~TRenumbered() {
        Volume.reset();
        for (; SpareMounts > 0; --SpareMounts)
            ::umount2(Spare.constData(), MNT_DETACH);
    }
    bool Mount() {
        Volume = std::make_unique<TLinkVolume>(Top, Backing);
        return Volume->Mounted();
    }
    bool MountCopied(const QByteArray& copy) {
        const dev_t was = LStat(Top).st_dev;
        Volume.reset();
        if (QProcess::execute("cp", {"-a", QFile::decodeName(Backing), QFile::decodeName(copy)}) != 0)
            return false;
        Backing = copy;
        // Each spare fills one free number below it: other programs of the machine may have freed many.
        for (int i = 0; i < 400; ++i) {
            Volume.reset();
            if (::mount("tmpfs", Spare.constData(), "tmpfs", 0, "size=1m") == 0) ++SpareMounts;
            if (!Mount()) return false;
            if (LStat(Top).st_dev != was) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return false;
    }
};

// A move killed in its private folder on a volume without RENAME_NOREPLACE;
// then someone who may rename in the source's folder renames that
// private folder away and gives its random name to a folder of the runner's
// (empty, holding a file of its own, or holding another file of the runner's
// at the hidden name), and the volume is mounted again with new inode numbers.
// That stand-in holds no secret of the command's: the next command neither
// removes it nor takes anything out of it; the renamed private folder holds
// it, and the entry goes back under its name from there.
TEST(PutBackTest, AStandInUnderAPrivateFoldersNameOnAVolumeMountedAgainIsNeverTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        const char* holds; // the file the stand-in holds, or null
    } cases[] = {
        {"an empty stand-in", nullptr},
        {"a stand-in holding a file", "keep.txt"},
        {"a stand-in holding a file at the hidden name", "x.txt"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool holdsFile = c.holds != nullptr;
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        TRenumbered u;
        ASSERT_TRUE(u.MakeFoldersIn(d, tag));
        if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray f = u.Top + "/f", t = u.Top + "/t", src = f + "/x.txt", standIn = f + "/kept";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700) && MakeFolders(standIn, 0755));
        ASSERT_EQ(::chmod(f.constData(), 0777), 0);
        if (holdsFile) WriteFile(standIn + "/" + c.holds, "the runner's", 0644, kMode);
        WriteFile(src, "mine", 0644, kMode);
        ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] { MoveKilled(src, t, false); }));
        ASSERT_FALSE(Exists(src)) << "the source was not taken";
        const QStringList hidden = HiddenNames(f, {}, kSystem);
        ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
        const QByteArray name = QFile::encodeName(hidden[0]);
        ASSERT_EQ(Contents(f + "/" + name + "/x.txt"), "mine");
        // What another user who may rename in f would do (made here by the test: the volume serves its
        // mounter alone).
        ASSERT_EQ(::rename((f + "/" + name).constData(), (f + "/stolen").constData()), 0);
        ASSERT_EQ(::rename(standIn.constData(), (f + "/" + name).constData()), 0);
        const struct stat before = LStat(f + "/" + name);
        ASSERT_TRUE(u.MountCopied(d + "/copied" + tag));
        const struct stat after = LStat(f + "/" + name);
        ASSERT_NE(after.st_dev, before.st_dev);
        ASSERT_NE(after.st_ino, before.st_ino);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_TRUE(S_ISDIR(LStat(f + "/" + name).st_mode)) << "the runner's folder is removed";
        if (holdsFile) {
            EXPECT_EQ(Contents(f + "/" + name + "/" + c.holds), "the runner's");
        } else {
            EXPECT_EQ(Contents(f + "/" + name + "/x.txt"), "<none>") << "put into the stand-in";
        }
        EXPECT_EQ(Contents(src), "mine");
        EXPECT_FALSE(Exists(f + "/stolen"));
        EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
        EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
    }
}

// As above, but the folder given the private folder's random name is not the
// runner's alone: another user's (empty, or holding a file of theirs under the
// entry's name), or the runner's that others may write. It is never taken for
// the private folder: nothing in it moves; the entry goes back under its name
// from the private folder, found by its secret under the name it was given.
TEST(PutBackTest, AFolderUnderAPrivateFoldersNameThatOthersMayWriteIsNeverTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool holdsFile; // a file of the other user's under the entry's name
    } cases[] = {
        {"another user's empty folder", kOtherUser, 0755, false},
        {"another user's folder holding a file under the entry's name", kOtherUser, 0700, true},
        {"the runner's folder that others may write, holding a file", 0, 0777, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        TRenumbered u;
        ASSERT_TRUE(u.MakeFoldersIn(d, tag));
        if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray f = u.Top + "/f", t = u.Top + "/t", src = f + "/x.txt", standIn = f + "/theirs";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700) && MakeFolders(standIn, 0700));
        ASSERT_EQ(::chmod(f.constData(), 0777), 0);
        if (c.holdsFile) {
            WriteFile(standIn + "/x.txt", "theirs", 0600, kMode);
            ASSERT_EQ(::chown((standIn + "/x.txt").constData(), kOtherUser, kOtherUser), 0);
        }
        ASSERT_EQ(::chown(standIn.constData(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(standIn.constData(), c.mode), 0);
        WriteFile(src, "mine", 0644, kMode);
        ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] { MoveKilled(src, t, false); }));
        ASSERT_FALSE(Exists(src)) << "the source was not taken";
        const QStringList hidden = HiddenNames(f, {}, kSystem);
        ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
        const QByteArray name = QFile::encodeName(hidden[0]), at = f + "/" + name;
        // What the other user, who may rename in f, would do (made here by the test: the volume serves its
        // mounter alone).
        ASSERT_EQ(::rename(at.constData(), (f + "/stolen").constData()), 0);
        ASSERT_EQ(::rename(standIn.constData(), at.constData()), 0);
        ASSERT_TRUE(u.MountCopied(d + "/copied" + tag));
        const struct stat before = LStat(at);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        const struct stat after = LStat(at);
        EXPECT_TRUE(S_ISDIR(after.st_mode)) << "their folder is removed";
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, c.owner);
        EXPECT_EQ(Contents(at + "/x.txt"), c.holdsFile ? "theirs" : "<none>");
        if (c.holdsFile) {
            EXPECT_EQ(LStat(at + "/x.txt").st_uid, kOtherUser);
        }
        EXPECT_EQ(Contents(src), "mine");
        EXPECT_FALSE(Exists(f + "/stolen"));
        EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
        EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
    }
}

// A move on a share without RENAME_NOREPLACE killed right after it took its
// source into its private folder (the file checked, or an editor's save made
// over it just before the take), and the share mounted again with new inode
// numbers: the private folder is at its place, under its random name, and
// nothing else beside it holds an entry at the hidden name. The next command
// finds it there and puts what it holds back under its name, naming nothing,
// leaving no hidden folder and no record.
TEST(PutBackTest, APrivateFolderAtItsPlaceOnAShareMountedAgainIsFoundThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const bool listed : {true, false})
        for (const bool saved : {false, true}) {
            SCOPED_TRACE(std::string(listed ? "into the storage folder" : "to a folder") +
                         (saved ? ", a save just before the take" : ", the file checked"));
            const QByteArray tag = QByteArray::number(n++);
            const TDataHome home(d + "/home" + tag);
            TRenumbered u;
            ASSERT_TRUE(u.MakeFoldersIn(d, tag));
            if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
            const QByteArray f = u.Top + "/f", t = u.Top + "/t", src = f + "/x.txt";
            ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700));
            WriteFile(src, "mine", 0644, kMode);
            ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, t, listed, saved));
            ASSERT_FALSE(Exists(src)) << "the source was not taken";
            const QStringList hidden = HiddenNames(f, {}, kSystem);
            ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
            const QByteArray place = f + "/" + QFile::encodeName(hidden[0]);
            const struct stat before = LStat(place);
            ASSERT_TRUE(u.MountCopied(d + "/copied" + tag));
            ASSERT_NE(LStat(place).st_dev, before.st_dev);
            ASSERT_NE(LStat(place).st_ino, before.st_ino);
            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            EXPECT_TRUE(next.Left().empty()) << LeftReasons(next).toStdString();
            EXPECT_EQ(Contents(src), saved ? "saved" : "mine")
                << "the newest version is not back under its name";
            EXPECT_FALSE(Exists(TargetOf(src, t, listed)));
            if (listed) {
                EXPECT_TRUE(Listed(t).isEmpty());
            }
            EXPECT_TRUE(HiddenNames(f, {}, kSystem).isEmpty())
                << HiddenNames(f, {}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }
}

// As above, with an editor's save taken: then another user who may rename in
// the source's folder renames the private folder away (to "stolen") and gives
// its random name to a folder of the runner's (empty, or holding a file of its
// own under the entry's name), and the share is mounted again with new inode
// numbers. The next command takes nothing out of the stand-in, and the words
// never name its path, which now holds something else: the private folder is
// found by its secret in "stolen", and the newest version goes back under its
// name from there.
TEST(PutBackTest, TheWordsNameWhereAPrivateFolderGivenAwayItsNameIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const bool standInHolds : {false, true}) {
        SCOPED_TRACE(standInHolds ? "the stand-in holds a file under the entry's name" : "an empty stand-in");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        TRenumbered u;
        ASSERT_TRUE(u.MakeFoldersIn(d, tag));
        if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray f = u.Top + "/f", t = u.Top + "/t", src = f + "/x.txt", standIn = f + "/kept";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700) && MakeFolders(standIn, 0755));
        ASSERT_EQ(::chmod(f.constData(), 0777), 0);
        if (standInHolds) WriteFile(standIn + "/x.txt", "the runner's", 0644, kMode);
        WriteFile(src, "mine", 0644, kMode);
        ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, t, false, true));
        const QStringList hidden = HiddenNames(f, {}, kSystem);
        ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
        const QByteArray name = QFile::encodeName(hidden[0]), at = f + "/" + name, stolen = f + "/stolen";
        ASSERT_EQ(Contents(at + "/x.txt"), "saved");
        // What the other user, who may rename in f, would do (made here by the test: the volume serves its
        // mounter alone).
        ASSERT_EQ(::rename(at.constData(), stolen.constData()), 0);
        ASSERT_EQ(::rename(standIn.constData(), at.constData()), 0);
        const dev_t was = LStat(at).st_dev;
        ASSERT_TRUE(u.MountCopied(d + "/copied" + tag));
        ASSERT_NE(LStat(at).st_dev, was);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_EQ(Contents(src), "saved");
        EXPECT_FALSE(Exists(stolen));
        EXPECT_EQ(Contents(at + "/x.txt"), standInHolds ? "the runner's" : "<none>");
        EXPECT_TRUE(S_ISDIR(LStat(at).st_mode)) << "the stand-in is removed";
        EXPECT_TRUE(next.Left().empty()) << "names the stand-in: " << LeftReasons(next).toStdString();
        EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
    }
}

// A move on a share without RENAME_NOREPLACE killed before its take (as if
// right after it noted it: the source still under its name, the private folder
// empty but for its secret); another user who may write the source's folder
// cannot remove it, so renames it away and gives its random name to a folder
// of the runner's that holds a file of its own under the entry's name, and the
// share is mounted again with new inode numbers; the source's folder is still
// open to others at the sweep, or the user has closed it. That folder is never
// taken for the private one: its file stays in it, the source under its name,
// nothing beside it, and the words never name it.
TEST(PutBackTest, AStandInForAnEmptyPrivateFolderRemovedIsNeverTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const mode_t atSweep : {0777, 0755}) {
        SCOPED_TRACE(atSweep == 0777 ? "the folder open to others at the sweep" : "the folder closed again");
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        TRenumbered u;
        ASSERT_TRUE(u.MakeFoldersIn(d, tag));
        if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray f = u.Top + "/f", t = u.Top + "/t", src = f + "/x.txt", standIn = f + "/kept";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(t, 0700) && MakeFolders(standIn, 0700));
        ASSERT_EQ(::chmod(f.constData(), 0777), 0);
        WriteFile(standIn + "/x.txt", "the runner's", 0644, kMode);
        WriteFile(src, "mine", 0644, kMode);
        ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, t, false, false));
        const QStringList hidden = HiddenNames(f, {}, kSystem);
        ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
        const QByteArray at = f + "/" + QFile::encodeName(hidden[0]);
        // As if killed before the take: the source back under its name, the private folder empty.
        ASSERT_EQ(::rename((at + "/x.txt").constData(), src.constData()), 0);
        // What the other user, who may write f, would do (made here by the test: the volume serves its
        // mounter alone).
        ASSERT_NE(::rmdir(at.constData()), 0) << "the private folder could be removed";
        ASSERT_EQ(::rename(at.constData(), (f + "/elsewhere").constData()), 0);
        ASSERT_EQ(::rename(standIn.constData(), at.constData()), 0);
        const dev_t was = LStat(at).st_dev;
        ASSERT_TRUE(u.MountCopied(d + "/copied" + tag));
        ASSERT_NE(LStat(at).st_dev, was);
        ASSERT_EQ(::chmod(f.constData(), atSweep), 0);
        TLeftoverSweep next;
        next.SweepKilledCommands();
        next.SweepMadeFolders();
        EXPECT_EQ(Contents(at + "/x.txt"), "the runner's")
            << "taken out of a folder not known to be the private one";
        EXPECT_EQ(Contents(src), "mine");
        EXPECT_FALSE(Exists(f + "/x.restored.txt"))
            << "put beside the source: " << Contents(f + "/x.restored.txt").constData();
        EXPECT_FALSE(LeftReasons(next).contains(QFile::decodeName(at))) << LeftReasons(next).toStdString();
    }
}

// A hard link killed while it waits under its temporary name in its private
// folder, on a volume mounted again with new inode numbers: the folder, found by
// its secret, is the folder; the link, no longer known by its inode, is left and named
// where it stays, with the folder, and the duplicate keeps its name.
TEST(PutBackTest, ALinkLeftInAPrivateFolderFoundByItsNameIsNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    TRenumbered u;
    ASSERT_TRUE(u.MakeFoldersIn(d));
    if (!u.Mount()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
    u.Volume->AllowExchange();
    const QByteArray f = u.Top + "/f";
    ASSERT_TRUE(MakeFolders(f, 0755));
    WriteFile(f + "/master", "same", 0644, kMode);
    WriteFile(f + "/dup.txt", "same", 0644, kMode);
    ASSERT_TRUE(RunKilledAfter(fsLinkMade, [&] { ReplaceWithLink(f + "/master", f + "/dup.txt", true); }));
    const QStringList hidden = HiddenNames(f, {}, kSystem);
    ASSERT_EQ(hidden.size(), 1) << hidden.join(" ").toStdString();
    const QByteArray place = f + "/" + QFile::encodeName(hidden[0]);
    const QStringList inside = HiddenNames(place, {kOwnMarkName}, kSystem);
    ASSERT_EQ(inside.size(), 1) << "the link under its temporary name";
    ASSERT_TRUE(u.MountCopied(d + "/copied"));
    TLeftoverSweep next;
    next.SweepKilledCommands();
    EXPECT_EQ(LeftPaths(next), QStringList{QFile::decodeName(place) + "/" + inside[0]})
        << LeftReasons(next).toStdString();
    EXPECT_EQ(Contents(place + "/" + QFile::encodeName(inside[0])), "same");
    EXPECT_EQ(Contents(f + "/dup.txt"), "same");
    EXPECT_EQ(Contents(f + "/master"), "same");
}

// What a killed command took out of a name into its private folder beside it.
enum class TTookOut {
    LinksOut,    // a link's exchange ("out"), the user's save made just before it
    TakesBack,   // a move's take on a volume without RENAME_NOREPLACE ("back"), a save just before it
    TakesAcross, // a move's take of its source once copied to another volume ("out"), a save just before it
};

// The other user's exchange of the folder P in share with their own Q, once at
// a step of the sweep (0: before it).
struct TSwapAtStep {
    QByteArray Share;
    int At = 0;
    bool Done = false;
};
TSwapAtStep SwapAtStep;

bool SwapPWithQ() {
    return InFolderAsOther(SwapAtStep.Share, [] {
        return ::syscall(SYS_renameat2, AT_FDCWD, "P", AT_FDCWD, "Q", RENAME_EXCHANGE) == 0;
    });
}

// share (0777, not sticky) with root's folder p (0755) in it, and the other user's Q, which holds their
// theirs.txt.
void MakeShareWithTheirQ(const QByteArray& share, const QByteArray& p) {
    ASSERT_EQ(::mkdir(share.constData(), 0777), 0);
    ASSERT_EQ(::chmod(share.constData(), 0777), 0);
    ASSERT_TRUE(MakeFolders(p, 0755));
    ASSERT_TRUE(InFolderAsOther(share, [] {
        if (::mkdir("Q", 0755) != 0) return false;
        const int fd = ::open("Q/theirs.txt", O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
    }));
}

QByteArray Saved; // the path an editor saves over at the killed command's step
bool AcrossVolumes = false;

// Kills act on share/P/<name> right after its take, an editor's save made just
// before it: the newest version waits in a private folder of the command's in
// P. target: the move's target folder.
void KillAfterTheTake(TTookOut act, const QByteArray& p, const QByteArray& target) {
    const bool interposed = act == TTookOut::TakesBack;
    AcrossVolumes = act == TTookOut::TakesAcross;
    const QByteArray name = act == TTookOut::LinksOut ? "dup.txt" : "x.txt";
    Saved = p + "/" + name;
    if (act == TTookOut::LinksOut) {
        WriteFile(p + "/master", "same", 0644, kMode);
        WriteFile(p + "/dup.txt", "same", 0644, kMode);
        ASSERT_TRUE(RunKilledAfter(
            fsLinkExchanged,
            [&] {
                TPlacedEntry m, placed;
                if (PlaceEntry(p + "/master", m).Ok() && PlaceEntry(p + "/dup.txt", placed).Ok())
                    ReplaceEntryWithLink(m, placed, true);
            },
            [](TFileOpStep step) {
                if (step == fsLinkReady) SaveOver(Saved, "newest", TSaveTimes::New, kMode);
            }));
    } else {
        WriteFile(p + "/x.txt", "mine", 0644, kMode);
        ASSERT_TRUE(MakeFolders(target, 0700));
        ASSERT_TRUE(RunKilledAfter(
            fsEntryTaken,
            [&] {
                std::optional<TWithoutNoReplace> without;
                if (interposed) without.emplace();
                MoveKilled(p + "/x.txt", target, false);
            },
            [](TFileOpStep step) {
                // Just before the take: the take of a move within the volume, or of a source once copied.
                if (step == (AcrossVolumes ? fsSourceChecked : fsMoveChecked))
                    SaveOver(Saved, "newest", TSaveTimes::New, kMode);
            }));
    }
    ASSERT_EQ(HiddenNames(p, {}, kSystem).size(), 1) << "nothing was taken into a private folder";
    ASSERT_NE(Contents(p + "/" + name), "newest") << "the newest version was not taken";
}

// share/P is root's (0755) in a shared folder (0777, not sticky) where
// another user has their own folder Q. A killed command took the user's
// newest version (saved just before) out of its name in P into its private
// folder in P. Before the next command's sweep, or at a step of it (holding
// the checked folder the entry came from, about to put it back; at its
// exchange or link back; where it removes its private folder), the other user
// exchanges P with Q (RENAME_EXCHANGE): nothing ever goes into their folder,
// nothing of theirs moves, and nothing of root's goes that the record does not
// note; the newest version is under its name in root's P wherever that is now,
// or named where it waits.
TEST(PutBackTest, AFolderSwappedForTheSourcesDuringTheSweepGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const QByteArray across = d + "/across";
    ASSERT_TRUE(MakeFolders(across, 0755));
    if (::mount("tmpfs", across.constData(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted for a move across volumes";
    const std::unique_ptr<const char, void (*)(const char*)> unmount(
        across.constData(), [](const char* at) { ::umount2(at, MNT_DETACH); });
    // The steps each act's sweep comes to: where it holds the folder the entry came from and is about to
    // put it back (by exchange for a link's, by a link and an unlink on a volume without RENAME_NOREPLACE),
    // then where it removes its private folder; and before the sweep looks.
    const struct {
        TTookOut act;
        int step; // 0: before the sweep
    } cases[] = {
        {TTookOut::LinksOut, 0},
        {TTookOut::LinksOut, fsLeftoverPuttingBack},
        {TTookOut::LinksOut, fsLeftoverExchanging},
        {TTookOut::LinksOut, fsLeftoverChecked},
        {TTookOut::LinksOut, fsLeftoverRemoving},
        {TTookOut::TakesBack, 0},
        {TTookOut::TakesBack, fsLeftoverPuttingBack},
        {TTookOut::TakesBack, fsHandOverLinked},
        {TTookOut::TakesBack, fsLeftoverChecked},
        {TTookOut::TakesBack, fsLeftoverRemoving},
        {TTookOut::TakesAcross, 0},
        {TTookOut::TakesAcross, fsLeftoverPuttingBack},
        {TTookOut::TakesAcross, fsLeftoverChecked},
        {TTookOut::TakesAcross, fsLeftoverRemoving},
    };
    int n = 0;
    for (const auto& c : cases) {
        const char* act = c.act == TTookOut::LinksOut    ? "a link's exchange"
                          : c.act == TTookOut::TakesBack ? "a move's take without RENAME_NOREPLACE"
                                                         : "a move's take of its source across volumes";
        SCOPED_TRACE(std::string(act) + ", swapped at step " + std::to_string(c.step));
        const QByteArray tag = QByteArray::number(n++);
        [&] { // a row's fatal failure ends that row alone
            const TDataHome home(d + "/home" + tag);
            const QByteArray share = d + "/share" + tag, p = share + "/P", q = share + "/Q";
            ASSERT_NO_FATAL_FAILURE(MakeShareWithTheirQ(share, p));
            const struct stat rootsP = LStat(p), theirQ = LStat(q), theirs = LStat(q + "/theirs.txt");
            const bool interposed = c.act == TTookOut::TakesBack;
            const QByteArray name = c.act == TTookOut::LinksOut ? "dup.txt" : "x.txt";
            const QByteArray target = (c.act == TTookOut::TakesAcross ? across : d) + "/t" + tag;
            ASSERT_NO_FATAL_FAILURE(KillAfterTheTake(c.act, p, target));

            SwapAtStep = {share, c.step, false};
            if (c.step == 0) {
                ASSERT_TRUE(SwapPWithQ());
                SwapAtStep.Done = true;
            }
            QStringList left;
            QString reasons;
            {
                std::optional<TWithoutNoReplace> without;
                if (interposed) without.emplace();
                SetFileOpStepHook([](TFileOpStep step) {
                    if (SwapAtStep.Done || step != SwapAtStep.At) return;
                    SwapAtStep.Done = SwapPWithQ();
                });
                TLeftoverSweep next;
                next.SweepKilledCommands();
                next.SweepMadeFolders();
                SetFileOpStepHook(nullptr);
                left = LeftPaths(next);
                reasons = LeftReasons(next);
            }
            ASSERT_TRUE(SwapAtStep.Done) << "the sweep never came to the step, or the exchange failed";
            const QByteArray rootsNow = q, theirsNow = p;
            // Their folder holds their file alone, as it was.
            EXPECT_EQ(LStat(theirsNow).st_ino, theirQ.st_ino);
            EXPECT_EQ(QDir(QFile::decodeName(theirsNow))
                          .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                          .join(" ")
                          .toStdString(),
                      "theirs.txt")
                << "put into their folder";
            EXPECT_EQ(LStat(theirsNow + "/theirs.txt").st_ino, theirs.st_ino);
            EXPECT_EQ(Contents(theirsNow + "/theirs.txt"), "theirs");
            // Root's P, and what it held.
            EXPECT_EQ(LStat(rootsNow).st_ino, rootsP.st_ino);
            if (c.act == TTookOut::LinksOut) {
                EXPECT_EQ(Contents(rootsNow + "/master"), "same");
            } else {
                EXPECT_TRUE(S_ISDIR(LStat(target).st_mode));
            }
            if (Contents(rootsNow + "/" + name) == "newest") {
                EXPECT_TRUE(left.isEmpty()) << reasons.toStdString();
                EXPECT_TRUE(Records(home, kSystem).isEmpty())
                    << Records(home, kSystem).join(" ").toStdString();
                EXPECT_TRUE(HiddenNames(rootsNow, {}, kSystem).isEmpty())
                    << HiddenNames(rootsNow, {}, kSystem).join(" ").toStdString();
            } else {
                // Waiting where it is, named there.
                const QStringList hidden = HiddenNames(rootsNow, {}, kSystem);
                ASSERT_EQ(hidden.size(), 1)
                    << "the newest version is neither under its name nor where it was";
                const QByteArray place = rootsNow + "/" + QFile::encodeName(hidden[0]);
                const QStringList inside =
                    QDir(QFile::decodeName(place))
                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
                ASSERT_EQ(inside.size(), 1) << inside.join(" ").toStdString();
                EXPECT_EQ(Contents(place + "/" + QFile::encodeName(inside[0])), "newest");
                ASSERT_EQ(left.size(), 1) << reasons.toStdString();
                if (c.step == 0) {
                    EXPECT_EQ(Contents(QFile::encodeName(left[0])), "newest") << "not named where it is";
                }
                EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
            }
        }();
    }
}

// The other user's exchanges of P with Q while the sweep looks for the private
// folder in P: it is at Q when the sweep looks under its name, and back under
// P when it looks in P's parent, where P was looked in already.
struct THideAtLooks {
    QByteArray Share;
    ino_t RootsP = 0;
    bool EveryLook = false; // else only until the first look in the parent's parent
    bool Stopped = false;
    int Hidden = 0; // looks in the parent's parent
};
THideAtLooks HideAtLooks;

// Root's P at Q (away) or at P, by the other user's exchange where it is not there yet.
bool RootsPAway(bool away) {
    struct stat st {};
    const bool atP =
        ::lstat((HideAtLooks.Share + "/P").constData(), &st) == 0 && st.st_ino == HideAtLooks.RootsP;
    return atP != away || SwapPWithQ();
}

// Another user, who may rename in share (0777, not sticky), exchanges root's P
// with their own Q while the next command's sweep looks for the private folder
// a killed command took the newest version into, so that neither the look
// under its name nor the look beside P finds it. The sweep looks once more at
// the end of the record: found then, the newest version goes back under its
// name. Hidden from that look too, it stays where it is and its line is kept,
// named by the private folder's random name where it was made; a later sweep,
// once the exchange is undone, puts it back. Nothing goes into their folder,
// nothing of theirs moves, nothing of root's goes that the record does not note.
TEST(PutBackTest, APrivateFolderHiddenByAnExchangeDuringTheSweepIsLookedForAgainAndKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const QByteArray across = d + "/across";
    ASSERT_TRUE(MakeFolders(across, 0755));
    if (::mount("tmpfs", across.constData(), "tmpfs", 0, "size=4m") != 0)
        GTEST_SKIP() << "no tmpfs could be mounted for a move across volumes";
    const std::unique_ptr<const char, void (*)(const char*)> unmount(
        across.constData(), [](const char* at) { ::umount2(at, MNT_DETACH); });
    int n = 0;
    for (const TTookOut act : {TTookOut::LinksOut, TTookOut::TakesBack, TTookOut::TakesAcross})
        for (const bool everyLook : {false, true}) {
            SCOPED_TRACE(std::string(act == TTookOut::LinksOut    ? "a link's exchange"
                                     : act == TTookOut::TakesBack ? "a move's take without RENAME_NOREPLACE"
                                                                  : "a move's take across volumes") +
                         (everyLook ? ", hidden at every look" : ", hidden at the first look"));
            const QByteArray tag = QByteArray::number(n++);
            [&] { // a row's fatal failure ends that row alone
                const TDataHome home(d + "/home" + tag);
                const QByteArray share = d + "/share" + tag, p = share + "/P", q = share + "/Q";
                ASSERT_NO_FATAL_FAILURE(MakeShareWithTheirQ(share, p));
                const struct stat rootsP = LStat(p), theirQ = LStat(q), theirs = LStat(q + "/theirs.txt");
                const QByteArray name = act == TTookOut::LinksOut ? "dup.txt" : "x.txt";
                const QByteArray target = (act == TTookOut::TakesAcross ? across : d) + "/t" + tag;
                ASSERT_NO_FATAL_FAILURE(KillAfterTheTake(act, p, target));
                const QByteArray privateFolder = p + "/" + QFile::encodeName(HiddenNames(p, {}, kSystem)[0]);

                SwapAtStep.Share = share;
                HideAtLooks = {share, rootsP.st_ino, everyLook, false, 0};
                const auto sweep = [&](bool hide, QStringList& left, QString& reasons) {
                    std::optional<TWithoutNoReplace> without;
                    if (act == TTookOut::TakesBack) without.emplace();
                    if (hide)
                        SetFileOpStepHook([](TFileOpStep step) {
                            if (HideAtLooks.Stopped) return;
                            if (step == fsLeftoverLooking) {
                                RootsPAway(true);
                            } else if (step == fsLeftoverLookingBeside) {
                                RootsPAway(false);
                                ++HideAtLooks.Hidden;
                                HideAtLooks.Stopped = !HideAtLooks.EveryLook;
                            }
                        });
                    TLeftoverSweep next;
                    next.SweepKilledCommands();
                    next.SweepMadeFolders();
                    SetFileOpStepHook(nullptr);
                    left = LeftPaths(next);
                    reasons = LeftReasons(next);
                };
                // What stands after a sweep: their folder as it was, root's P holding what it held.
                const auto theirsAsTheyWere = [&] {
                    const QByteArray theirsNow = LStat(p).st_ino == theirQ.st_ino ? p : q;
                    EXPECT_EQ(LStat(theirsNow).st_ino, theirQ.st_ino);
                    EXPECT_EQ(
                        QDir(QFile::decodeName(theirsNow))
                            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)
                            .join(" ")
                            .toStdString(),
                        "theirs.txt")
                        << "put into their folder";
                    EXPECT_EQ(LStat(theirsNow + "/theirs.txt").st_ino, theirs.st_ino);
                    EXPECT_EQ(Contents(theirsNow + "/theirs.txt"), "theirs");
                };
                const auto newestBack = [&](const QStringList& left, const QString& reasons) {
                    ASSERT_EQ(LStat(p).st_ino, rootsP.st_ino);
                    EXPECT_EQ(Contents(p + "/" + name), "newest") << "the newest version is not back";
                    if (act == TTookOut::LinksOut) {
                        EXPECT_EQ(Contents(p + "/master"), "same");
                    } else {
                        EXPECT_TRUE(S_ISDIR(LStat(target).st_mode));
                    }
                    EXPECT_TRUE(left.isEmpty()) << reasons.toStdString();
                    EXPECT_TRUE(Records(home, kSystem).isEmpty())
                        << Records(home, kSystem).join(" ").toStdString();
                    EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                        << HiddenNames(p, {}, kSystem).join(" ").toStdString();
                };

                QStringList left;
                QString reasons;
                sweep(true, left, reasons);
                EXPECT_GE(HideAtLooks.Hidden, everyLook ? 2 : 1) << "the sweep never looked beside P";
                ASSERT_TRUE(RootsPAway(false)) << "the exchange could not be undone";
                theirsAsTheyWere();
                if (!everyLook) {
                    newestBack(left, reasons);
                    return;
                }
                // Where it was, named by the private folder it waits in, as made; the line kept.
                EXPECT_EQ(LStat(privateFolder).st_uid, 0u);
                const QStringList inside =
                    QDir(QFile::decodeName(privateFolder))
                        .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
                bool newest = false;
                for (const QString& entry : inside)
                    newest = newest || Contents(privateFolder + "/" + QFile::encodeName(entry)) == "newest";
                EXPECT_TRUE(newest) << inside.join(" ").toStdString();
                EXPECT_EQ(left, QStringList{QFile::decodeName(privateFolder)}) << reasons.toStdString();
                EXPECT_TRUE(reasons.contains(QFile::decodeName(PathName(privateFolder))))
                    << reasons.toStdString();
                EXPECT_FALSE(reasons.contains("it was at")) << reasons.toStdString();
                EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line of the hidden version is dropped";
                // A later sweep finds it.
                sweep(false, left, reasons);
                theirsAsTheyWere();
                newestBack(left, reasons);
            }();
        }
}

} // namespace
