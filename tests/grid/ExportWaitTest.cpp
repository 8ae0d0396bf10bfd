// An export's file is written off the window's thread: with its folder below a
// FUSE mount that never answers (a dead network server), the window keeps
// answering and another export works meanwhile; the failure is told once the
// mount fails, and a grid that goes first drops the answer.
#include "GridTestSupport.h"
#include "grid/GridExport.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OwnClock.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/stat.h>
#include <thread>

using namespace gridtest;

namespace {

constexpr int kWatchdogMs = 6000; // code that waits on the mount would wait for ever: it is aborted then

// A scan whose two files are selected; its exports go where Target says.
struct TExportScan {
    TExportScan() {
        TScanDrawGrid& g = s.Grid();
        const std::vector<TGroupItems*> groups = s.Groups(mtAnyFile, 1);
        WithoutThumbnails(groups);
        s.Add(mtAnyFile, groups);
        g.miSelectAllClick();
        g.AskExportFile = [this](const QString&, const QString&) { return Target; };
    }
    TGridScan s{IdenticalByName()};
    QString Target;
};

int ExportFailedEntries(const QStringList& entries) {
    int count = 0;
    for (const QString& entry : entries)
        count += entry.contains("Export failed") ? 1 : 0;
    return count;
}

} // namespace

TEST(ExportWait, AMountThatNeverAnswersHoldsNoWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    const QByteArray deadFolder = root + "/dead";
    ASSERT_EQ(::mkdir(deadFolder.constData(), 0755), 0);
    TExportScan e;
    TScanDrawGrid& g = e.s.Grid();
    TMessageBoxRecorder boxes;
    TDeadFuse dead(deadFolder);
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(kWatchdogMs);

    const QString deadTarget = QFile::decodeName(deadFolder) + "/out.csv";
    const QString otherTarget = dir.path() + "/other.xml";
    {
        const TGuiPulse pulse;
        e.Target = deadTarget;
        g.miExportCsvClick();
        PumpFor(300);
        // A second export, elsewhere, is written while the first waits.
        e.Target = otherTarget;
        g.miExportXmlClick();
        EXPECT_TRUE(PumpUntil([&] { return g.ExportsWriting() == 1; }));
        PumpFor(200);
        EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
        EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
    }
    QFile other(otherTarget);
    ASSERT_TRUE(other.open(QIODevice::ReadOnly));
    EXPECT_EQ(other.readAll().count("<file "), 2);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ExportFailedEntries(e.s.log.Entries()), 0);

    // The mount fails: what the disk said, in the box and the log.
    dead.Abort();
    ASSERT_TRUE(PumpUntil([&] { return g.ExportsWriting() == 0; }));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains(deadTarget));
    EXPECT_TRUE(boxes.boxes[0].text.contains(QString::fromLocal8Bit(std::strerror(ENOTCONN))))
        << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(ExportFailedEntries(e.s.log.Entries()), 1);
}

// The grid goes while its export waits on the mount: it goes at once, and the answer that comes after
// is dropped, no box shown and nothing logged.
TEST(ExportWait, AGridThatGoesWhileTheMountWaits) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    const QByteArray deadFolder = QFile::encodeName(dir.path()) + "/dead";
    ASSERT_EQ(::mkdir(deadFolder.constData(), 0755), 0);
    TMessageBoxRecorder boxes;
    auto e = std::make_unique<TExportScan>();
    TDeadFuse dead(deadFolder);
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(kWatchdogMs);
    {
        const TGuiPulse pulse;
        e->Target = QFile::decodeName(deadFolder) + "/out.html";
        e->s.Grid().miExportHtmlClick();
        PumpFor(100);
        e.reset();
        PumpFor(100);
        EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
        EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
    }
    const TTestLog log; // the scan's own went with it
    dead.Abort();
    PumpFor(300);
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(ExportFailedEntries(log.Entries()), 0);
}

// Grids that go right after an export, before or after its answer comes, drop it; one that stays hears it.
TEST(ExportWait, AGridThatGoesDropsItsAnswer) {
    QTemporaryDir dir;
    TMessageBoxRecorder boxes;
    for (int i = 0; i < 20; ++i) {
        TExportScan e;
        e.Target = dir.path() + "/missing/out" + QString::number(i) + ".csv";
        e.s.Grid().miExportCsvClick();
        if (i % 2 == 1) PumpFor(5);
    }
    PumpFor(100);
    TExportScan kept;
    kept.Target = dir.path() + "/missing/kept.csv";
    kept.s.Grid().miExportCsvClick();
    ASSERT_TRUE(PumpUntil([&] { return kept.s.Grid().ExportsWriting() == 0; }));
    ASSERT_GE(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes.back().text.contains("missing/kept.csv"));
}

// The program's end waits for an export still writing its file until its bound: one whose disk answers
// within it is written whole before the wait returns; one whose mount never answers is logged as not
// written, by its path, and its writer left until the mount fails.
TEST(ExportWait, TheProgramsEndWaitsForAnExportUntilItsBound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    ASSERT_TRUE(JoinExportWriters(std::chrono::steady_clock::now() + std::chrono::seconds(10)))
        << "an earlier test's export is still at work";
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    for (const char* folder : {"/nas", "/backing", "/backing/out", "/dead"})
        ASSERT_EQ(::mkdir((root + folder).constData(), 0755), 0) << folder;
    TExportScan e;
    TScanDrawGrid& g = e.s.Grid();
    TMessageBoxRecorder boxes;
    {
        // Its folder's look held for a moment, well within the end's bound.
        TLinkVolume slow(root + "/nas", root + "/backing");
        if (!slow.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        slow.Watchdog(kWatchdogMs);
        slow.HoldLookups();
        e.Target = dir.path() + "/nas/out/slow.csv";
        g.miExportCsvClick();
        EXPECT_TRUE(ExportWritersAtWork());
        std::thread answer([&slow] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            slow.ReleaseHeld();
        });
        EXPECT_TRUE(
            JoinExportWriters(std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogMs)));
        const bool atWork = ExportWritersAtWork();
        QFile slowFile(e.Target);
        const bool written = slowFile.open(QIODevice::ReadOnly);
        answer.join();
        EXPECT_FALSE(atWork);
        ASSERT_TRUE(written) << "the end did not wait for the export";
        EXPECT_EQ(slowFile.readAll().count("\r\n"), 3) << "a header and two files";
        EXPECT_FALSE(slow.FailedByWatchdog());
    }

    TDeadFuse dead(root + "/dead");
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(kWatchdogMs);
    e.Target = dir.path() + "/dead/never.csv";
    g.miExportCsvClick();
    const auto waited = std::chrono::steady_clock::now();
    EXPECT_FALSE(JoinExportWriters(waited + std::chrono::milliseconds(300)));
    EXPECT_GE(std::chrono::steady_clock::now() - waited, std::chrono::milliseconds(300));
    EXPECT_TRUE(ExportWritersAtWork());
    const QStringList told = e.s.log.Entries().filter("The export was not written");
    ASSERT_EQ(told.size(), 1) << e.s.log.Entries().join("\n").toStdString();
    EXPECT_TRUE(told[0].contains(e.Target)) << told[0].toStdString();
    EXPECT_FALSE(dead.WasAbortedByWatchdog());
    dead.StopWatchdog();
    dead.Abort();
    EXPECT_TRUE(JoinExportWriters(std::chrono::steady_clock::now() + std::chrono::milliseconds(kWatchdogMs)));
    ASSERT_TRUE(PumpUntil([&] { return g.ExportsWriting() == 0; }));
}
