// An identical-files scan of a share whose closes answer late, or hold: at a soft limit of a few hundred
// descriptors it finds every group and never runs out of descriptors; while the share holds its closes the
// scan waits for them as for a read, and a stop ends it with the files it did not read counted.
#include "platform/ShareClose.h"
#include "scan/control/ScanHarness.h"

#include "tests/TestSupport.h"
#include "tests/support/HeldShare.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/LoopVolume.h"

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

// Writes pairs pairs of identical files of one size in folder's "a" and "b", each pair's contents its own.
void WritePairs(const QString& folder, int pairs) {
    QDir().mkpath(folder + "/a");
    QDir().mkpath(folder + "/b");
    for (int i = 0; i < pairs; ++i) {
        QByteArray bytes = QByteArray::number(i).leftJustified(1024, '.');
        for (const char* half : {"/a/", "/b/"}) {
            QFile f(folder + half + QString::number(i));
            if (f.open(QIODevice::WriteOnly)) f.write(bytes);
        }
    }
}

// A folder of the scan with the volume mounted at its "share" (type fuse.sshfs), backed by "backing", where
// pairs of identical files lie (WritePairs).
struct TShareTree {
    explicit TShareTree(int pairs = kPairs)
        : Root(Dir.path() + "/tree"), Share(Root + "/share"), Backing(Dir.path() + "/backing") {
        QDir().mkpath(Share);
        WritePairs(Backing, pairs);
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

// An identical-files scan of root, its tables in db; hold is called once the files are identified;
// stopWhen, when set, is asked every few milliseconds from then on, and the scan is stopped once it says
// so. release is called once the scan has ended, and the workers let go are waited for.
TScanEnd Scan(const QString& root, const QString& db, const std::function<void()>& hold,
              const std::function<void()>& release, const std::function<bool()>& stopWhen = {}) {
    TScanEnd r;
    QTimer poll;
    QElapsedTimer sinceStop;
    TScanHarnessHooks hooks;
    hooks.MakeView = [&](TScanResult& scan) {
        hold();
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
        release();
        QElapsedTimer clock;
        clock.start();
        while (scan.WorkersLetGo() && clock.elapsed() < kHoldMs)
            QThread::msleep(5);
        r.WorkersEnded = !scan.WorkersLetGo();
        return 0;
    };
    QTextStream o(&r.Out), e(&r.Err);
    r.Exit = RunScanHarness({"--crc", "--db", db, root}, o, e, nullptr, hooks);
    return r;
}

// A scan of the tree; the volume answers all once the scan has ended.
TScanEnd Scan(TShareTree& tree, const std::function<void(TLinkVolume&)>& hold,
              const std::function<bool()>& stopWhen = {}) {
    return Scan(
        tree.Root, tree.Dir.path() + "/db", [&] { hold(*tree.Volume); }, [&] { tree.Volume->ReleaseHeld(); },
        stopWhen);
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

// A share holds as many closes as may wait for it, and a reader waits past them: a whole scan of another
// share that answers, or of a local btrfs subvolume, finds every group, its closes never waiting for the
// share that holds its own.
TEST(ShareCloseScan, AShareHoldingItsClosesStallsNoScanElsewhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (kPlainCloses) GTEST_SKIP() << "the ThreadSanitizer build closes on the reader's thread";
    constexpr int kFewPairs = 40;
    constexpr int kStallMs = 15000; // a scan not ended then is stopped: it waited for the share that holds
    QString btrfsLeftOut;
    for (const bool onBtrfs : {false, true}) {
        SCOPED_TRACE(onBtrfs ? "a btrfs subvolume" : "a share that answers");
        TTestLog log;
        nsHeldShare::TShareAtItsBound held;
        QTemporaryDir dir;
        std::unique_ptr<TShareTree> tree;
        std::unique_ptr<TBtrfsVolume> btrfs;
        QString root;
        if (onBtrfs) {
            btrfs = std::make_unique<TBtrfsVolume>(dir.path());
            if (btrfs->Sub.isEmpty()) {
                btrfsLeftOut = btrfs->Why();
                continue;
            }
            root = QFile::decodeName(btrfs->Sub);
            WritePairs(root, kFewPairs);
        } else {
            tree = std::make_unique<TShareTree>(kFewPairs);
            ASSERT_TRUE(tree->Volume->Mounted());
            root = tree->Root;
        }
        // Once the volumes are made: a tool started while the share holds its closes waits in its start, in
        // the close of its copy of the reader's descriptor.
        ASSERT_TRUE(held.Hold()) << "the share's closes were not held, or no reader waited past them";
        QElapsedTimer clock;
        clock.start();
        const TScanEnd r = Scan(
            root, dir.path() + "/db", [] {}, [] {}, [&] { return clock.elapsed() > kStallMs; });
        EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
        EXPECT_EQ(r.Status, ssEnded) << "stopped after " << kStallMs << " ms";
        EXPECT_EQ(r.Value("groups").toStdString(), std::to_string(kFewPairs)) << r.Out.toStdString();
        EXPECT_EQ(r.NotRead, 0);
        EXPECT_FALSE(held.Past->Done()) << "the reader past the held closes went on";
        EXPECT_FALSE(held.Share.Volume->FailedByWatchdog());
    }
    if (!btrfsLeftOut.isEmpty()) GTEST_SKIP() << "the scan of btrfs: " << btrfsLeftOut.toStdString();
}
