// The settling of a killed command whose record notes many folders in the folders of one parent: each
// folder there is listed once for all of them, and the rules of the search beside each one hold.
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/core/fileops/WithoutNoReplace.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <atomic>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<int> LookedInto{0}, KeptRemoved{0};

// The user's folder moved back beside its path (From to To) at the sweep's second look beside it.
QByteArray MoveBackFrom, MoveBackTo;
std::atomic<int> LooksBeside{0};
std::atomic<bool> MovedBack{false};

} // namespace

// A command that kept a private folder in each of 40 folders of one parent, killed once its end removed
// half of them; then the user renames one of the others within the parent (its private folder in it) and
// moves another out of it. The next command finds the private folder in the renamed folder beside its
// path and removes it, settles the removed ones' lines as gone, leaves the one that
// went out of the parent where it is (it holds nothing taken from a name: its line is settled as gone),
// and looks into each folder of the parent a few times in all, not once per noted folder.
TEST(SettleBesideTest, ManyKeptFoldersOfOneParentAreFoundBesideTheirPathsWithOneListing) {
    constexpr int kFolders = 40;
    LookedInto = 0;
    KeptRemoved = 0;
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray top = d + "/top";
    for (int i = 0; i < kFolders; ++i) {
        ASSERT_TRUE(MakeFolders(top + "/f" + QByteArray::number(i), 0755));
        WriteFile(top + "/f" + QByteArray::number(i) + "/file", "mine");
    }
    ASSERT_TRUE(MakeFolders(d + "/elsewhere", 0755));
    // Ended at the half of its end: a step the command never reaches stands for none.
    ASSERT_TRUE(RunKilledAfter(
        fsLeftoverLeftToWorker,
        [&] {
            TLeftoverSweep command;
            command.BeforeTemporary();
            for (int i = 0; i < kFolders; ++i) {
                const int fd = ::open((top + "/f" + QByteArray::number(i)).constData(),
                                      O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                TFileOpStatus status;
                if (fd < 0 || !command.KeptFolder(fd, status)) ::_exit(1);
                ::close(fd);
            }
            command.EndCommand();
        },
        [](TFileOpStep step) {
            if (step == fsKeptFolderRemoved && ++KeptRemoved == kFolders / 2) ::_exit(42);
        }));
    // Of the folders that still hold their private folder, one is renamed, and one goes out of the parent.
    std::vector<int> holding;
    for (int i = 0; i < kFolders; ++i)
        if (!HiddenNames(top + "/f" + QByteArray::number(i)).isEmpty()) holding.push_back(i);
    ASSERT_EQ(holding.size(), static_cast<std::size_t>(kFolders / 2)) << "killed at the half of its end";
    const QByteArray renamed = top + "/f" + QByteArray::number(holding[0]);
    const QByteArray gone = top + "/f" + QByteArray::number(holding[1]);
    const QStringList inGone = HiddenNames(gone);
    ASSERT_EQ(::rename(renamed.constData(), (renamed + "-renamed").constData()), 0);
    ASSERT_EQ(::rename(gone.constData(), (d + "/elsewhere/gone").constData()), 0);

    SetFileOpStepHook([](TFileOpStep step) {
        if (step == fsLeftoverLookingInto) ++LookedInto;
    });
    TLeftoverSweep next;
    next.SweepKilledCommands();
    const QStringList named = LeftPaths(next);
    SetFileOpStepHook(nullptr);

    EXPECT_TRUE(HiddenNames(renamed + "-renamed").isEmpty()) << "not found beside its path";
    EXPECT_EQ(Contents(renamed + "-renamed/file"), "mine");
    for (int i = 0; i < kFolders; ++i) {
        const QByteArray folder = top + "/f" + QByteArray::number(i);
        if (folder == renamed || folder == gone) continue;
        EXPECT_TRUE(HiddenNames(folder).isEmpty()) << folder.constData();
        EXPECT_EQ(Contents(folder + "/file"), "mine");
    }
    EXPECT_EQ(HiddenNames(d + "/elsewhere/gone"), inGone) << "touched where it went";
    EXPECT_TRUE(named.isEmpty()) << named.join(" ").toStdString();
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
    // The parent listed once per look (the look and the look again at the record's end), each folder in it
    // once each time.
    EXPECT_LE(LookedInto.load(), 4 * kFolders);
}

// A move of top/P/x.txt to top/T on a volume without RENAME_NOREPLACE, killed right after its take: x.txt
// waits in the private folder kept in P. The user has moved P out of top, so that the next command's first
// look finds that folder neither at its path nor beside it; before it looks beside it again at the record's
// end, the user moves P back into top under another name. The look again lists top anew, as it is then:
// the private folder is found in P's new name, and x.txt goes back there with its bytes, naming nothing.
TEST(SettleBesideTest, AParentMovedBackBesideItsPathBetweenTheLooksIsFoundByTheLookAgain) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    const TDataHome home(d + "/home");
    const QByteArray top = d + "/top", p = top + "/P", t = top + "/T", away = d + "/elsewhere/P";
    ASSERT_TRUE(MakeFolders(p, 0755));
    ASSERT_TRUE(MakeFolders(t, 0755));
    ASSERT_TRUE(MakeFolders(PathFolder(away), 0755));
    WriteFile(p + "/x.txt", "mine");
    ASSERT_TRUE(RunKilledAfter(fsEntryTaken, [&] {
        const TWithoutNoReplace interposed;
        MoveKilled(p + "/x.txt", t, false);
    }));
    ASSERT_FALSE(Exists(p + "/x.txt")) << "the source was not taken";
    ASSERT_EQ(HiddenNames(p).size(), 1) << "the private folder it was taken into";
    ASSERT_EQ(::rename(p.constData(), away.constData()), 0);

    MoveBackFrom = away;
    MoveBackTo = top + "/P-back";
    LooksBeside = 0;
    MovedBack = false;
    // T's kept folder is at its path: the looks beside are P's, the first and the look again.
    SetFileOpStepHook([](TFileOpStep step) {
        if (step == fsLeftoverLookingBeside && ++LooksBeside == 2)
            MovedBack = ::rename(MoveBackFrom.constData(), MoveBackTo.constData()) == 0;
    });
    TLeftoverSweep next;
    next.SweepKilledCommands();
    const QStringList named = LeftPaths(next);
    const QString reasons = LeftReasons(next);
    SetFileOpStepHook(nullptr);

    ASSERT_TRUE(MovedBack.load()) << "the sweep did not look beside P again";
    EXPECT_EQ(Contents(MoveBackTo + "/x.txt"), "mine") << "not put back from the folder moved back";
    EXPECT_TRUE(HiddenNames(MoveBackTo).isEmpty()) << HiddenNames(MoveBackTo).join(" ").toStdString();
    EXPECT_FALSE(Exists(p)) << "put back into a folder made at the old path";
    EXPECT_EQ(Contents(t + "/x.txt"), "<none>");
    EXPECT_TRUE(HiddenNames(t).isEmpty()) << HiddenNames(t).join(" ").toStdString();
    EXPECT_TRUE(named.isEmpty()) << reasons.toStdString();
    EXPECT_TRUE(Records(home).isEmpty()) << Records(home).join(" ").toStdString();
}
