// What the next command tells of a killed command's entries says where each
// one is: a file under its name and beside it is named as both, a volume is
// named as not answering only when it did not answer, and a slow volume is
// waited for.
#include "core/fileops/FileOps.h"
#include "core/fileops/LeftoverSweep.h"
#include "tests/core/fileops/DataHome.h"
#include "tests/core/fileops/FileTestSupport.h"
#include "tests/core/fileops/KilledAfterStep.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

constexpr TSystemEntries kSystem = TSystemEntries::Left;

using TDevice = TLinkTop::TDevice;
using TNumbers = TLinkVolume::TNumbers;

const char* NumbersName(TNumbers numbers) {
    return numbers == TNumbers::Server ? "numbered by the server" : "numbered by the library";
}

// A move on a share without RENAME_NOREPLACE whose take found the user's save
// made between its check and the take, and which went back by a link, killed
// right after that link: the save is under its name and in the private folder,
// one file under two names (two numbers where the FUSE library numbers the
// entries). The next two commands leave it under its name; whatever they put
// beside it is named as a second name of the file under its name, never as a
// file that could not go back.
TEST(WhereItIsTest, AFileUnderItsNameAndBesideItIsNamedAsBoth) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const TNumbers numbers : {TNumbers::Library, TNumbers::Server})
        for (const bool listed : {true, false}) {
            SCOPED_TRACE(std::string(NumbersName(numbers)) +
                         (listed ? ", into the storage folder" : ", to a folder"));
            const QByteArray tag = QByteArray::number(n++);
            [&] {
                const TDataHome home(d + "/home" + tag);
                TLinkVolume::TOptions options;
                options.Numbers = numbers;
                TShareWithAFile top(d + "/v" + tag, options);
                if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
                ASSERT_TRUE(top.Made);
                const QByteArray p = top.P, src = top.Src, target = top.Target;
                ASSERT_TRUE(MoveKilledAfter(fsHandOverLinked, src, target, listed, true));
                ASSERT_EQ(Contents(src), "saved") << "the save did not go back by a link";
                ASSERT_EQ(LStat(src).st_nlink, 2u);

                const TNamedByCommands named = NextCommands(2);
                const std::string reasons = named.Reasons.toStdString();
                EXPECT_EQ(Contents(src), "saved");
                EXPECT_FALSE(named.Reasons.contains("could not go back under its name")) << reasons;
                const QByteArray beside = p + "/x.restored.txt";
                if (Exists(beside)) {
                    EXPECT_EQ(named.Paths, QStringList{QFile::decodeName(beside)}) << reasons;
                    EXPECT_TRUE(named.Reasons.contains("it is under its name")) << reasons;
                } else {
                    EXPECT_TRUE(named.Paths.isEmpty()) << reasons;
                }
                EXPECT_FALSE(Exists(TargetOf(src, target, listed)));
                EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                    << HiddenNames(p, {}, kSystem).join(" ").toStdString();
                EXPECT_TRUE(Records(home, kSystem).isEmpty())
                    << Records(home, kSystem).join(" ").toStdString();
            }();
        }
}

// A move killed right after its take on a share, whose private folder the
// user then moves out of its folder; the share is mounted again (under the
// same device number or another, numbered as before by the server or anew by
// the library). The share answers: the next command names the entry as not
// found where it was, never as on a volume that cannot be reached or does not
// answer, and keeps its record.
TEST(WhereItIsTest, AFolderNotFoundOnAShareThatAnswersIsNotNamedAsUnreachable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const TDevice device : {TDevice::Other, TDevice::Same})
        for (const TNumbers numbers : {TNumbers::Server, TNumbers::Library}) {
            SCOPED_TRACE(std::string(device == TDevice::Same ? "the same device, " : "another device, ") +
                         NumbersName(numbers));
            const QByteArray tag = QByteArray::number(n++);
            [&] {
                const TDataHome home(d + "/home" + tag);
                TLinkVolume::TOptions options;
                options.Numbers = numbers;
                TShareWithAFile top(d + "/v" + tag, options);
                if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
                ASSERT_TRUE(top.Made);
                const QByteArray p = top.P, src = top.Src, target = top.Target,
                                 elsewhere = top.Top + "/elsewhere";
                ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, true, false));
                const QStringList hidden = HiddenNames(p, {}, kSystem);
                ASSERT_EQ(hidden.size(), 1);
                ASSERT_EQ(
                    ::rename((p + "/" + QFile::encodeName(hidden[0])).constData(), elsewhere.constData()), 0);
                ASSERT_MOUNTED_AGAIN(top, device, false);

                TLeftoverSweep next;
                next.SweepKilledCommands();
                next.SweepMadeFolders();
                const QString reasons = LeftReasons(next);
                EXPECT_FALSE(LeftPaths(next).isEmpty()) << "the entry is named nowhere";
                EXPECT_FALSE(reasons.contains("cannot be reached")) << reasons.toStdString();
                EXPECT_FALSE(reasons.contains("No such file")) << reasons.toStdString();
                EXPECT_EQ(Contents(elsewhere + "/x.txt"), "mine");
                EXPECT_EQ(Records(home, kSystem).size(), 1) << "the line that waits is dropped";
            }();
        }
}

// A move straight into a folder T that the group may write, on a share that
// renames without replace, killed right after its rename; the share is mounted
// again under another device number with new numbers, so T is not known by its
// number to be the folder moved into. The share answers: the next command never
// names the moved file as on a volume that cannot be reached or does not
// answer, and leaves the file where it is.
TEST(WhereItIsTest, ATargetNotKnownOnAShareThatAnswersIsNotNamedAsUnreachable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    TLinkVolume::TOptions options;
    options.ListInodes = true;
    options.NoReplace = true;
    TShareWithAFile top(d + "/v", options, "T", 0775);
    if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
    ASSERT_TRUE(top.Made);
    const QByteArray src = top.Src, target = top.Target;
    ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, false, false));
    ASSERT_EQ(Contents(target + "/x.txt"), "mine") << "the rename did not move the file";
    ASSERT_MOUNTED_AGAIN(top, TDevice::Other, true);

    TLeftoverSweep next;
    next.SweepKilledCommands();
    next.SweepMadeFolders();
    const QString reasons = LeftReasons(next);
    EXPECT_FALSE(reasons.contains("cannot be reached")) << reasons.toStdString();
    EXPECT_FALSE(reasons.contains("No such file")) << reasons.toStdString();
    EXPECT_EQ(Contents(target + "/x.txt"), "mine");
}

// A move killed right after its take on a share, which is mounted again under
// the same device number with new numbers: whatever the next command makes of
// the private folder that still stands at its name, it never says that folder
// is not there.
TEST(WhereItIsTest, APrivateFolderAtItsNameIsNeverNamedAsNotThere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    const TDataHome home(d + "/home");
    TLinkVolume::TOptions options;
    options.ListInodes = true;
    TShareWithAFile top(d + "/v", options);
    if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
    ASSERT_TRUE(top.Made);
    const QByteArray p = top.P, src = top.Src, target = top.Target;
    ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, true, true));
    const QStringList hidden = HiddenNames(p, {}, kSystem);
    ASSERT_EQ(hidden.size(), 1);
    const QByteArray place = p + "/" + QFile::encodeName(hidden[0]);
    ASSERT_MOUNTED_AGAIN(top, TDevice::Same, true);

    const TNamedByCommands named = NextCommands(1);
    if (Exists(place)) {
        EXPECT_FALSE(named.Reasons.contains("found neither there")) << named.Reasons.toStdString();
    }
    EXPECT_TRUE(Contents(src) == "saved" || Contents(place + "/x.txt") == "saved");
}

// A move killed right after its take on a share whose server holds every look
// at an entry and answers after a while (1 to 4 seconds): the next command
// waits for it before it tells what was left, and never names the volume as
// one that does not answer. The file goes back under its name.
TEST(WhereItIsTest, AVolumeThatAnswersWithinSecondsIsWaitedFor) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_EQ(::chmod(d.constData(), 0755), 0);
    int n = 0;
    for (const int answerMs : {1500, 3000}) {
        SCOPED_TRACE("answers after " + std::to_string(answerMs) + " ms");
        const QByteArray tag = QByteArray::number(n++);
        [&] {
            const TDataHome home(d + "/home" + tag);
            TShareWithAFile top(d + "/v" + tag, {});
            if (!top.FoldersMade || !top.Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted";
            ASSERT_TRUE(top.Made);
            const QByteArray p = top.P, src = top.Src, target = top.Target;
            ASSERT_TRUE(MoveKilledAfter(fsEntryTaken, src, target, true, false));
            ASSERT_FALSE(Exists(src));
            top.Volume->HoldLookups();
            top.Volume->Watchdog(120000); // a bound far above any sound run: the test fails rather than hangs
            std::thread answer([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(answerMs));
                top.Volume->ReleaseHeld();
            });
            TLeftoverSweep next;
            next.SweepKilledCommands();
            next.SweepMadeFolders();
            const QString reasons = LeftReasons(next);
            answer.join();
            EXPECT_GT(top.Volume->HeldLookups(), 0) << "the volume held nothing";
            EXPECT_FALSE(top.Volume->FailedByWatchdog());
            EXPECT_TRUE(reasons.isEmpty()) << reasons.toStdString();
            EXPECT_EQ(Contents(src), "mine");
            EXPECT_TRUE(HiddenNames(p, {}, kSystem).isEmpty())
                << HiddenNames(p, {}, kSystem).join(" ").toStdString();
            EXPECT_TRUE(Records(home, kSystem).isEmpty()) << Records(home, kSystem).join(" ").toStdString();
        }();
    }
}

} // namespace
