// How the sweep settles a killed command's entries when what it finds does not
// tell: copies of a private folder, a source folder without the private folder
// kept in it, a private folder found nowhere, a target others may write, a file
// beside its name, a folder whose path leads to no folder; and a private folder
// whose removal fails.
#include "core/fileops/EntryAct.h"
#include "core/fileops/EntryMove.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "core/fileops/LinkReplace.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/core/fileops/WithoutNoReplace.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OtherUser.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

constexpr TSystemEntries kSystem = TSystemEntries::Left;

// A move of f/x.txt ("mine") to the folder t-<f's name> beside f, on a volume
// without RENAME_NOREPLACE (interposed calls), killed right after its take: the
// file waits in a private folder in f. That folder's name.
QByteArray KillAfterTheTake(const QByteArray& f) {
    const QByteArray t = PathFolder(f) + "/t-" + PathName(f), src = f + "/x.txt";
    EXPECT_TRUE(MakeFolders(t, 0700));
    if (!Exists(src)) WriteFile(src, "mine");
    const bool killed = RunKilledAfter(fsEntryTaken, [&] {
        TWithoutNoReplace without;
        TPlacedEntry placed;
        TTargetFolder folder;
        if (PlaceFile(src, IdentityOf(LStat(src)), placed).Ok() && folder.Open(t, "", 0700).Ok())
            MoveEntry(placed, folder.Fd(), "x.txt");
    });
    EXPECT_TRUE(killed);
    EXPECT_FALSE(Exists(src)) << "the source was not taken";
    for (const QString& name : HiddenNames(f, {}, kSystem)) {
        const QByteArray folder = QFile::encodeName(name);
        if (Exists(f + "/" + folder + "/x.txt")) return folder;
    }
    ADD_FAILURE() << "no private folder holds the file";
    return {};
}

// Copies the private folder at from, with its secret, to the new folder to (the runner's, 0700), holding
// bytes as x.txt.
void CopyPrivateFolder(const QByteArray& from, const QByteArray& to, const QByteArray& bytes) {
    ASSERT_EQ(::mkdir(to.constData(), 0700), 0);
    WriteFile(to + "/" + kOwnMarkName, Contents(from + "/" + kOwnMarkName), 0600);
    WriteFile(to + "/x.txt", bytes);
}

// What the next command named: the paths, and the reasons a line each.
TNamedByCommands NextCommand() {
    return NextCommands(1);
}

// A take killed with the file in a private folder in f; the runner copies that
// folder, secret and all, into f (a copy of older bytes), and renames the
// private folder there, or copies it too and removes it. Of the folders that
// hold the secret, only the one of the noted number is the private folder:
// the file goes back from it alone; where none has that number, nothing goes
// back, the line waits and the user is told.
TEST(SettleRulesTest, OfTheCopiesHoldingTheSecretOnlyTheOneOfTheNotedNumberIsTaken) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const struct {
        const char* name;
        bool originalKept; // renamed in f, else copied and removed
    } cases[] = {
        {"the private folder renamed beside an older copy", true},
        {"two copies and no private folder", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray f = d + "/f" + tag, src = f + "/x.txt";
        ASSERT_TRUE(MakeFolders(f, 0755));
        const QByteArray hidden = KillAfterTheTake(f);
        ASSERT_FALSE(hidden.isEmpty());
        const QByteArray original = f + "/" + hidden;
        CopyPrivateFolder(original, f + "/copy older", "older");
        if (c.originalKept) {
            ASSERT_EQ(::rename(original.constData(), (f + "/renamed").constData()), 0);
        } else {
            CopyPrivateFolder(original, f + "/copy mine", "mine");
            ASSERT_EQ(::unlink((original + "/x.txt").constData()), 0);
            ASSERT_EQ(::unlink((original + "/" + kOwnMarkName).constData()), 0);
            ASSERT_EQ(::rmdir(original.constData()), 0);
        }

        const TNamedByCommands named = NextCommand();
        const std::string reasons = named.Reasons.toStdString();
        EXPECT_EQ(Contents(f + "/x.restored.txt"), "<none>") << reasons;
        EXPECT_EQ(Contents(f + "/copy older/x.txt"), "older") << "an older copy was taken";
        if (c.originalKept) {
            EXPECT_EQ(Contents(src), "mine") << reasons;
            EXPECT_TRUE(named.Paths.isEmpty()) << reasons;
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        } else {
            EXPECT_FALSE(Exists(src)) << "a copy was put back: " << Contents(src).constData();
            EXPECT_EQ(Contents(f + "/copy mine/x.txt"), "mine");
            EXPECT_FALSE(named.Paths.isEmpty()) << "the user is not told";
            EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
        }
    }
}

// A move within a volume that renames without replace, killed right after its
// rename took the user's save made just after the check: the save is to go
// back. The folder at the source's path is the source's only while it holds
// the private folder the command kept there; its numbers tell nothing: the
// same folder emptied of it by the user, or on a volume that gives neither
// birth time nor generation (FUSE) a folder made there since, which may have
// the old one's number again. The save waits at the target, named there, and
// its line waits; nothing goes into that folder.
TEST(SettleRulesTest, ASourceFolderWithoutItsKeptPrivateFolderTakesNothingBack) {
    const struct {
        const char* name;
        bool fuse;
    } cases[] = {
        {"the same folder, its private folder removed", false},
        {"on FUSE, a folder made at its path since", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fuse && ::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
        QTemporaryDir dir;
        const QByteArray d = QFile::encodeName(dir.path());
        const TDataHome home(d + "/home" + QByteArray::number(n++));
        std::optional<TLinkTop> top;
        if (c.fuse) {
            TLinkVolume::TOptions options;
            options.NoReplace = true;
            top.emplace(d + "/v", options);
        } else {
            top.emplace(d + "/v", false);
        }
        ASSERT_TRUE(top->FoldersMade);
        if (!top->Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
        const QByteArray p = top->Top + "/P", src = p + "/x.txt", t = top->Top + "/t";
        ASSERT_TRUE(MakeFolders(p, 0755) && MakeFolders(t, 0700));
        WriteFile(src, "mine");
        ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, t, false, true));
        ASSERT_EQ(Contents(t + "/x.txt"), "saved") << "the rename did not take the save";
        const QStringList kept = HiddenNames(p, {}, kSystem);
        ASSERT_EQ(kept.size(), 1) << "the private folder kept in the source's folder";
        const QByteArray keptPath = p + "/" + QFile::encodeName(kept[0]);
        const QStringList inKept = HeldIn(keptPath);
        for (const QString& name : inKept)
            ASSERT_EQ(::unlink((keptPath + "/" + QFile::encodeName(name)).constData()), 0);
        ASSERT_EQ(::unlink((keptPath + "/" + kOwnMarkName).constData()), 0);
        ASSERT_EQ(::rmdir(keptPath.constData()), 0);
        if (c.fuse) {
            ASSERT_EQ(::rmdir(p.constData()), 0);
            ASSERT_TRUE(MakeFolders(p, 0755));
        }

        const TNamedByCommands named = NextCommand();
        const std::string reasons = named.Reasons.toStdString();
        EXPECT_FALSE(Exists(src)) << "put into a folder not known to be the source's: " << reasons;
        EXPECT_EQ(Contents(t + "/x.txt"), "saved");
        EXPECT_EQ(named.Paths, QStringList{QFile::decodeName(t + "/x.txt")}) << reasons;
        EXPECT_FALSE(Records(home, kSystem).isEmpty()) << "the line that waits is dropped";
    }
}

// A private folder of the runner's whose removal fails keeps its secret, so
// that it is still known as the command's: one made for an act that holds an
// entry at its end, and a killed command's empty one that the sweep cannot
// remove (its parent is made immutable).
TEST(SettleRulesTest, APrivateFolderWhoseRemovalFailsKeepsItsSecret) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    {
        SCOPED_TRACE("at the end of an act, holding an entry");
        const QByteArray f = d + "/act";
        ASSERT_TRUE(MakeFolders(f, 0755));
        const TFd parent(::open(f.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        QByteArray name, secret;
        {
            TPrivateFolder folder;
            ASSERT_TRUE(folder.Make(parent.Get(), "gone").Ok());
            name = folder.Name();
            secret = folder.Secret();
            WriteFile(f + "/" + name + "/x.txt", "mine");
        }
        EXPECT_EQ(Contents(f + "/" + name + "/x.txt"), "mine");
        EXPECT_EQ(Contents(f + "/" + name + "/" + kOwnMarkName), secret) << "its secret is lost";
    }
    {
        SCOPED_TRACE("at the sweep, its parent immutable");
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder immutable";
        const TDataHome home(d + "/home");
        const QByteArray f = d + "/links";
        ASSERT_TRUE(MakeFolders(f, 0755));
        for (const char* name : {"m", "d1"})
            WriteFile(f + "/" + name, "same");
        const pid_t child = ::fork();
        if (child == 0) {
            auto* command = new TLeftoverSweep; // never destroyed: as killed
            TPlacedEntry m, placed;
            ::_exit(PlaceEntry(f + "/m", m).Ok() && PlaceEntry(f + "/d1", placed).Ok() &&
                            ReplaceEntryWithLink(m, placed, false, command).Ok()
                        ? 0
                        : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        const QStringList hidden = HiddenNames(f);
        ASSERT_EQ(hidden.size(), 1) << "the killed command's private folder";
        const QByteArray folder = f + "/" + QFile::encodeName(hidden[0]);
        const QByteArray secret = Contents(folder + "/" + kOwnMarkName);
        const TFd fd(::open(f.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        int flags = 0;
        if (::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no flags on this volume";
        const int was = flags;
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "no immutable folders here";
        {
            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
        }
        ASSERT_EQ(::ioctl(fd.Get(), FS_IOC_SETFLAGS, &was), 0);
        ASSERT_TRUE(Exists(folder)) << "the folder was removed";
        EXPECT_EQ(Contents(folder + "/" + kOwnMarkName), secret) << "its secret is lost";
    }
}

// A take killed with the file in a private folder in f, which the runner then
// moves out of f's parent's reach (two folders down elsewhere): the folder is
// found nowhere, and the user is told where the file waits, whatever stands at
// its name (another name of the very file) or at the path of f (a file, or a
// link that leads to itself: the volume answered, it is never said not to);
// the line waits.
TEST(SettleRulesTest, APrivateFolderFoundNowhereIsToldAndNeverSettledByWhatIsAtItsName) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    enum class TAt { AnotherNameOfTheFile, AFileAtTheFolder, ALinkLoopAtTheFolder };
    const struct {
        const char* name;
        TAt at;
    } cases[] = {
        {"another name of the file at its name", TAt::AnotherNameOfTheFile},
        {"a file at the path of its folder", TAt::AFileAtTheFolder},
        {"a link to itself at the path of its folder", TAt::ALinkLoopAtTheFolder},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray tag = QByteArray::number(n++);
        const TDataHome home(d + "/home" + tag);
        const QByteArray top = d + "/" + tag, f = top + "/f", src = f + "/x.txt";
        const QByteArray away = top + "/elsewhere/deeper";
        ASSERT_TRUE(MakeFolders(f, 0755) && MakeFolders(away, 0755));
        const QByteArray hidden = KillAfterTheTake(f);
        ASSERT_FALSE(hidden.isEmpty());
        const QByteArray moved = away + "/" + hidden;
        switch (c.at) {
        case TAt::AnotherNameOfTheFile:
            ASSERT_EQ(::rename((f + "/" + hidden).constData(), moved.constData()), 0);
            ASSERT_EQ(::link((moved + "/x.txt").constData(), src.constData()), 0);
            break;
        case TAt::AFileAtTheFolder:
        case TAt::ALinkLoopAtTheFolder: {
            const QByteArray old = away + "/f";
            ASSERT_EQ(::rename(f.constData(), old.constData()), 0);
            if (c.at == TAt::AFileAtTheFolder)
                WriteFile(f, "not a folder");
            else
                ASSERT_EQ(::symlink("f", f.constData()), 0);
            break;
        }
        }

        const TNamedByCommands named = NextCommand();
        const std::string reasons = named.Reasons.toStdString();
        EXPECT_FALSE(named.Paths.isEmpty()) << "the user is not told where the file waits";
        EXPECT_FALSE(named.Reasons.contains("cannot be reached")) << reasons;
        EXPECT_FALSE(named.Reasons.contains("does not answer")) << reasons;
        EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
    }
}

// A move straight into a folder T that others may write, killed right after its
// rename; then another user renames a file of theirs over the moved file in T.
// What is at the target is not what the move put there, and being another
// user's, it is never put back under the user's name: it stays in T, named.
TEST(SettleRulesTest, AnotherUsersFileInATargetOthersMayWriteIsNeverPutBack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    const QByteArray p = d + "/P", src = p + "/x.txt", t = d + "/T";
    ASSERT_TRUE(MakeFolders(p, 0755) && MakeFolders(t, 0755));
    ASSERT_EQ(::chmod(t.constData(), 0777), 0);
    WriteFile(src, "mine");
    ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] { MoveKilled(src, t, false); }));
    ASSERT_EQ(Contents(t + "/x.txt"), "mine");
    ASSERT_TRUE(InFolderAsOther(t, [] {
        const int fd = ::open("theirs.tmp", O_WRONLY | O_CREAT | O_EXCL, 0644);
        return fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0 &&
               ::rename("theirs.tmp", "x.txt") == 0;
    }));

    const TNamedByCommands named = NextCommand();
    const std::string reasons = named.Reasons.toStdString();
    EXPECT_FALSE(Exists(src)) << "another user's file was put under the user's name: "
                              << Contents(src).constData();
    EXPECT_EQ(Contents(p + "/x.restored.txt"), "<none>");
    EXPECT_EQ(Contents(t + "/x.txt"), "theirs");
    EXPECT_EQ(LStat(t + "/x.txt").st_uid, kOtherUser);
    EXPECT_EQ(named.Paths, QStringList{QFile::decodeName(t + "/x.txt")}) << reasons;
}

// A take killed with the file (one of two names of a file the user linked
// before) in a private folder in f; the user then writes a new file under its
// name. The file goes beside it, and it is said to be what could not go back
// under its name, never a second name of the file under the name: that one is
// another file.
TEST(SettleRulesTest, AFileBesideItsNameWithLinksIsNotCalledASecondNameOfAnotherFile) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray f = d + "/f", src = f + "/x.txt";
    ASSERT_TRUE(MakeFolders(f, 0755));
    WriteFile(src, "mine");
    ASSERT_EQ(::link(src.constData(), (d + "/other name").constData()), 0);
    ASSERT_FALSE(KillAfterTheTake(f).isEmpty());
    WriteFile(src, "new");

    const TNamedByCommands named = NextCommand();
    const std::string reasons = named.Reasons.toStdString();
    EXPECT_EQ(Contents(src), "new");
    EXPECT_EQ(Contents(f + "/x.restored.txt"), "mine");
    EXPECT_EQ(LStat(f + "/x.restored.txt").st_nlink, 2u);
    EXPECT_EQ(named.Paths, QStringList{QFile::decodeName(f + "/x.restored.txt")}) << reasons;
    EXPECT_TRUE(named.Reasons.contains("could not go back under its name")) << reasons;
    EXPECT_FALSE(named.Reasons.contains("second name")) << reasons;
}

} // namespace
