// An identical-files scan of a share whose closes answer late, or hold: at a soft limit of a few hundred
// descriptors it finds every group and never runs out of descriptors; while the share holds its closes the
// scan waits for them as for a read, and a stop ends it with the files it did not read counted.
#include "platform/ShareClose.h"
#include "scan/control/ScanHarness.h"

#include "tests/TestSupport.h"
#include "tests/support/LinkVolume.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

using namespace nsScan;

namespace {

constexpr int kHoldMs = 30000; // the volume fails what it holds then: a scan that waits on it fails the test
constexpr int kBoundMs = 5000;
constexpr int kPairs = 300;
// Descriptors the scan may open beyond those open before it: its tables, its log, its readers.
constexpr rlim_t kRoom = 150;

// A folder of the scan with the volume mounted at its "share" (type fuse.sshfs), backed by "backing", where
// kPairs pairs of identical files of one size lie, each pair's contents its own.
struct TShareTree {
    TShareTree() : Root(Dir.path() + "/tree"), Share(Root + "/share"), Backing(Dir.path() + "/backing") {
        QDir().mkpath(Share);
        QDir().mkpath(Backing + "/a");
        QDir().mkpath(Backing + "/b");
        for (int i = 0; i < kPairs; ++i) {
            QByteArray bytes = QByteArray::number(i).leftJustified(1024, '.');
            for (const char* half : {"/a/", "/b/"}) {
                QFile f(Backing + half + QString::number(i));
                if (f.open(QIODevice::WriteOnly)) f.write(bytes);
            }
        }
        TLinkVolume::TOptions options;
        options.Subtype = "sshfs";
        Volume = std::make_unique<TLinkVolume>(QFile::encodeName(Share), QFile::encodeName(Backing), options);
        if (Volume->Mounted()) Volume->Watchdog(kHoldMs);
    }
    QTemporaryDir Dir;
    const QString Root, Share, Backing;
    std::unique_ptr<TLinkVolume> Volume;
};

// The soft limit of descriptors at kRoom above those open, for the life of the object.
struct TFewDescriptors {
    TFewDescriptors() {
        getrlimit(RLIMIT_NOFILE, &Before);
        struct rlimit limit = Before;
        limit.rlim_cur = static_cast<rlim_t>(QDir("/proc/self/fd").count()) + kRoom;
        Set = setrlimit(RLIMIT_NOFILE, &limit) == 0;
    }
    ~TFewDescriptors() { setrlimit(RLIMIT_NOFILE, &Before); }
    struct rlimit Before {};
    bool Set = false;
};

struct TScanEnd {
    int Exit = -1;
    QString Out, Err;
    qint64 StopTook = -1;
    TScanStatus Status = ssWaiting;
    int NotRead = -1;
    std::int32_t FoldersNotRead = -1;
    bool WorkersEnded = false;
    QString Value(const QString& name) const {
        for (const QString& line : Out.split('\n'))
            if (line.startsWith(name + ": ")) return line.mid(name.size() + 2);
        return {};
    }
};

// An identical-files scan of the tree; hold is called once the files are identified; stopWhen, when set,
// is asked every few milliseconds from then on, and the scan is stopped once it says so. The volume answers
// all once the scan has ended, and the workers let go are waited for.
TScanEnd Scan(TShareTree& tree, const std::function<void(TLinkVolume&)>& hold,
              const std::function<bool()>& stopWhen = {}) {
    TScanEnd r;
    QTimer poll;
    QElapsedTimer sinceStop;
    TScanHarnessHooks hooks;
    hooks.MakeView = [&](TScanResult& scan) {
        hold(*tree.Volume);
        if (!stopWhen) return;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!stopWhen()) return;
            poll.stop();
            sinceStop.start();
            scan.sbStopClick();
        });
        poll.start(5);
    };
    hooks.AfterEnd = [&](TScanResult& scan) {
        r.StopTook = sinceStop.isValid() ? sinceStop.elapsed() : -1;
        r.Status = scan.GetStatus();
        r.NotRead = scan.FilesNotRead.load();
        r.FoldersNotRead = scan.FoldersNotRead.load();
        tree.Volume->ReleaseHeld();
        QElapsedTimer clock;
        clock.start();
        while (scan.WorkersLetGo() && clock.elapsed() < kHoldMs)
            QThread::msleep(5);
        r.WorkersEnded = !scan.WorkersLetGo();
        return 0;
    };
    QTextStream o(&r.Out), e(&r.Err);
    r.Exit = RunScanHarness({"--crc", "--db", tree.Dir.path() + "/db", tree.Root}, o, e, nullptr, hooks);
    return r;
}

// Whether every thread of the scan's workers (those that run at a priority of their own, lower than the
// test's) sleeps, as one held in a call does; false when there is none.
bool WorkersAsleep() {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);
    int workers = 0;
    for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile stat("/proc/self/task/" + task + "/stat");
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // After the name: the state, then fields up to the nice value, the 17th.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 17 || fields[16].toInt() <= own) continue;
        ++workers;
        if (fields[0] != "S" && fields[0] != "D") return false;
    }
    return workers > 0;
}

bool RanOutOfDescriptors(const QStringList& entries) {
    for (const QString& entry : entries)
        if (entry.contains("Too many open files")) return true;
    return false;
}

} // namespace

// The ThreadSanitizer build has no close helper: its closes wait on the reader's thread, as the tests here
// show they must not.
#ifdef __SANITIZE_THREAD__
constexpr bool kPlainCloses = true;
#else
constexpr bool kPlainCloses = false;
#endif

// A share that answers each close a few milliseconds late (one close held, the others answered, in the
// second case), scanned at a soft limit of a few hundred descriptors: every group is found and no open
// fails for want of a descriptor.
TEST(ShareCloseScan, AShareWhoseClosesAnswerLateGivesEveryGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (kPlainCloses) GTEST_SKIP() << "the ThreadSanitizer build closes on the reader's thread";
    const struct {
        const char* Name;
        std::function<void(TLinkVolume&)> Hold;
    } cases[] = {
        {"each close 3 ms late", [](TLinkVolume& v) { v.AnswerClosesLate(3); }},
        {"one close held, the others answered", [](TLinkVolume& v) { v.HoldOneClose(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTestLog log;
        TShareTree tree;
        if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        TScanEnd r;
        {
            TFewDescriptors few;
            ASSERT_TRUE(few.Set);
            r = Scan(tree, c.Hold);
        }
        EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
        EXPECT_EQ(r.Status, ssEnded);
        EXPECT_EQ(r.Value("groups"), QString::number(kPairs)) << r.Out.toStdString();
        EXPECT_EQ(r.NotRead, 0);
        EXPECT_FALSE(RanOutOfDescriptors(log.Entries())) << "an open failed for want of a descriptor";
        EXPECT_FALSE(tree.Volume->FailedByWatchdog()) << "the scan waited for the share";
        // No close is left for later: the share can be unmounted.
        QElapsedTimer clock;
        clock.start();
        while (ReadFileClosesPending() > 0 && clock.elapsed() < kBoundMs)
            QThread::msleep(2);
        EXPECT_EQ(ReadFileClosesPending(), 0);
    }
}

// A share that holds every close: the scan's readers wait once the closes waiting reach their bound, as
// a read waits, and a stop ends the scan within the bound with the files it did not read counted, and no
// folder (the share answered every listing); no open fails for want of a descriptor.
TEST(ShareCloseScan, AStopEndsAScanWhoseShareHoldsItsCloses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (kPlainCloses) GTEST_SKIP() << "the ThreadSanitizer build closes on the reader's thread";
    TTestLog log;
    TShareTree tree;
    if (!tree.Volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    TScanEnd r;
    {
        TFewDescriptors few;
        ASSERT_TRUE(few.Set);
        // Stopped once as many closes wait as may, and every worker sleeps: the readers wait for one.
        r = Scan(
            tree, [](TLinkVolume& v) { v.HoldCloses(); },
            [&] { return ReadFileClosesPending() >= kShareClosesWaitingAtMost && WorkersAsleep(); });
    }
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_GE(r.StopTook, 0) << "the share never held that many closes";
    EXPECT_LE(r.StopTook, kBoundMs) << "the stop waited on the share";
    EXPECT_EQ(r.Status, ssAborted);
    EXPECT_GE(r.NotRead, 1);
    EXPECT_EQ(r.FoldersNotRead, 0) << "the share answered every listing";
    EXPECT_TRUE(r.WorkersEnded);
    EXPECT_FALSE(RanOutOfDescriptors(log.Entries())) << "an open failed for want of a descriptor";
    EXPECT_FALSE(tree.Volume->FailedByWatchdog()) << "the scan waited for the share";
}
