// The identification dialog under the offscreen platform: the outcome posted
// to the main form, Cancel, the count label and who frees the scan, also while
// a walk waits on a volume that does not answer.
#include "ui/PrepareGroupPoolDialog.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "scan/model/Device.h"

#include "FakeMachine.h"
#include "TestSupport.h"
#include "scan/model/ScanModelTestSupport.h"
#include "tests/support/LinkVolume.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

using namespace modeltest;

namespace {

// How long the dialog may take where it must not wait on the volume: well above a sound run on a loaded
// machine, well below the volumes' hold (their watchdogs, 8 s).
constexpr int kNoWaitMs = 3000;

// A scan with the four pools and a share for each device of its list.
class TDialogScan : public TScanContext {
public:
    TDialogScan(const TScanParams& params, const TScanCriteria& criteria, const TScanEnv& env,
                std::atomic<int>* alive)
        : TScanContext(params, criteria, env), Alive(alive) {
        ++*Alive;
        for (int i = 0; i < kPoolTypeCount; ++i) {
            Pools[i] = std::make_unique<TTestPool>(static_cast<TMediaType>(i));
            Pools[i]->Scan = this;
            for (int d = 0; Env.Devices && d < Env.Devices->GetDeviceCount(); ++d)
                Pools[i]->AddDevice(QString::number(d), 1);
        }
    }
    ~TDialogScan() override { --*Alive; }
    TGroupPool* GetScanFile(int index) override { return Pools[index].get(); }
    std::unique_ptr<TTestPool> Pools[kPoolTypeCount];
    std::atomic<int>* Alive; // a scan let go is freed on a thread of its own
};

// The main form: records each outcome with the dialog's running threads at that moment.
struct TMainForm : TMessageTarget {
    struct TOutcome {
        LPARAM state;
        int runningThreads;
        bool cancelEnabled;
        QString label;
        QStringList notRead;
    };
    std::vector<TOutcome> got;
    std::unique_ptr<TScanContext> taken;
    void Dispatch(TMessage& m) override {
        if (m.Msg != WM_FILES_IDENTIFIED) return;
        auto* dialog = reinterpret_cast<TfPrepareGroopPool*>(m.WParam);
        got.push_back({m.LParam, dialog->Identification() ? dialog->Identification()->RunningThreads() : 0,
                       dialog->bCancel->isEnabled(), dialog->lNbFichiers->text(), dialog->FoldersNotRead()});
        if (m.LParam == idsRunning || m.LParam == idsScanNow) taken = dialog->TakeScan();
    }
};

// The names of a folder's subfolders in the order its listing gives them (looked at where it gives no type).
QStringList ListedFolders(const QString& folder) {
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const QString name = QFile::decodeName(entry->d_name);
        struct stat info {};
        const bool isFolder = entry->d_type == DT_DIR ||
                              (entry->d_type == DT_UNKNOWN &&
                               ::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                               S_ISDIR(info.st_mode));
        if (isFolder && name != "." && name != "..") names << name;
    }
    ::closedir(dir);
    return names;
}

// The files the scan's pools hold.
QStringList FilesIn(TScanContext& scan) {
    QStringList files;
    for (const auto& pool : static_cast<TDialogScan&>(scan).Pools)
        for (const auto& share : pool->Devices)
            for (const auto& item : share->Items)
                if (item) files << QFile::decodeName(GetFilePath(item->File));
    return files;
}

// A walk held where it resolves a linked file's real path, until the test opens the gate (or a bound
// passes, so that a failing test never holds the walk for good).
struct TLinkGate {
    std::mutex Lock;
    std::condition_variable Wake;
    bool Reached = false, Open = false;
};
TLinkGate& linkGate() {
    static TLinkGate gate;
    return gate;
}
void HoldAtTheLink(const QByteArray&) {
    std::unique_lock<std::mutex> lock(linkGate().Lock);
    linkGate().Reached = true;
    linkGate().Wake.wait_for(lock, std::chrono::seconds(20), [] { return linkGate().Open; });
}
void OpenTheLinkGate() {
    {
        const std::lock_guard<std::mutex> lock(linkGate().Lock);
        linkGate().Open = true;
    }
    linkGate().Wake.notify_all();
}

class IdentificationDialog : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lang.SetSource(lsLocalResource)); // the built-in English table
        AppLang = &lang;
        BuildFakeMachine(fake);
        devices = std::make_unique<TDeviceList>(fake.Sources());
        devices->AddLocalPath("/tmp");
        devices->AddLocalPath("/");
        scanDevices = devices.get();
        for (int i = 0; i < 30; ++i) {
            QDir().mkpath(dir.path() + QString("/f%1").arg(i));
            QFile file(dir.path() + QString("/f%1/x%1.txt").arg(i));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("text");
        }
    }
    void TearDown() override {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        AppLang = nullptr;
    }
    // identical: every file found goes to pool 0.
    TfPrepareGroopPool* Make(const QStringList& paths, bool identical = false,
                             const TScanParams& params = {}) {
        TScanCriteria criteria;
        criteria.Images = 1;
        criteria.ModeIdentical = identical ? 1 : 0;
        TScanEnv env;
        env.Log = Logs;
        env.Devices = scanDevices;
        const TScanFactory factory = [this, env](const TScanParams& p, const TScanCriteria& c,
                                                 const QStringList&) {
            return std::make_unique<TDialogScan>(p, c, env, &alive);
        };
        return new TfPrepareGroopPool(nullptr, criteria, params, paths, factory, form.Handle());
    }
    int Count(const QString& description) {
        const QStringList entries = log.Entries();
        return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                              [&](const QString& e) { return e.contains(description); }));
    }

    QTemporaryDir dir;
    TLang lang{QDir::tempPath() + "/no-such-lang-folder", "<Corvina>"};
    TTestLog log;
    TFakeDisks fake;
    std::unique_ptr<TDeviceList> devices;
    const TDeviceList* scanDevices = nullptr; // the devices of the scans made
    TMainForm form;
    std::atomic<int> alive{0};
};

} // namespace

TEST_F(IdentificationDialog, PathsWithoutADeviceGiveNothingToScan) {
    scanDevices = nullptr;
    QPointer<TfPrepareGroopPool> dialog = Make({"/a", "/b/c"});
    EXPECT_EQ(dialog->State(), idsNothingToScan);
    EXPECT_EQ(Count("No TDevice found for this path to scan"), 2);
    EXPECT_TRUE(dialog->StartIdentification());
    ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }));
    EXPECT_EQ(form.got[0].state, idsNothingToScan);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull()); // closed and freed, with the scan
    EXPECT_EQ(alive, 0);
}

TEST_F(IdentificationDialog, FinishedIdentificationCountsFilesAndHandsTheScanOver) {
    QPointer<TfPrepareGroopPool> dialog = Make({dir.path()});
    EXPECT_EQ(dialog->State(), idsRunning);
    EXPECT_FALSE(dialog->StartIdentification());
    ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }));
    ASSERT_EQ(form.got.size(), 1u);
    EXPECT_EQ(form.got[0].state, idsRunning);
    EXPECT_EQ(form.got[0].runningThreads, 0);
    EXPECT_EQ(form.got[0].label, "Number of files: 30");
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    // The main form took the scan: it outlives the dialog.
    EXPECT_EQ(alive, 1);
    ASSERT_NE(form.taken, nullptr);
    EXPECT_FALSE(form.taken->WalkCutShort.load()) << "a whole walk's page would say it stopped";
}

TEST_F(IdentificationDialog, CancelGreysTheButtonsAndTheOutcomeFollowsEveryThreadsEnd) {
    // Two devices with paths and one without.
    devices->AddLocalPath("/home");
    QPointer<TfPrepareGroopPool> dialog = Make({dir.path(), "/home/nobody-here"});
    EXPECT_FALSE(dialog->StartIdentification());
    EXPECT_TRUE(dialog->Identification()->Thread(0)->Started());
    EXPECT_FALSE(dialog->Identification()->Thread(1)->Started()); // "/" received no path
    EXPECT_TRUE(dialog->Identification()->Thread(2)->Started());
    dialog->bCancel->click();
    EXPECT_FALSE(dialog->bCancel->isEnabled());
    EXPECT_FALSE(dialog->bScan->isEnabled());
    EXPECT_EQ(dialog->State(), idsCancelled);
    ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }));
    PumpFor(50);
    ASSERT_EQ(form.got.size(), 1u);
    EXPECT_EQ(form.got[0].state, idsCancelled);
    EXPECT_EQ(form.got[0].runningThreads, 0);
    EXPECT_TRUE(form.got[0].notRead.isEmpty()); // every walk ended: nothing to tell
    EXPECT_EQ(Count("User has canceled file identification."), 1);
    EXPECT_EQ(Count("Files identification finished"), 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(alive, 0); // a cancelled scan goes with the dialog
}

TEST_F(IdentificationDialog, SearchNowKeepsTheScan) {
    QPointer<TfPrepareGroopPool> dialog = Make({dir.path()});
    EXPECT_FALSE(dialog->StartIdentification());
    // Neither the window manager nor Escape closes it: only its end step does, with the outcome.
    EXPECT_FALSE(dialog->close());
    dialog->reject();
    EXPECT_FALSE(dialog.isNull());
    dialog->bScan->click();
    ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }));
    EXPECT_EQ(form.got[0].state, idsScanNow);
    EXPECT_FALSE(form.got[0].cancelEnabled);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(alive, 1);
}

TEST_F(IdentificationDialog, ClosingWhileThreadsRunWaitsForThem) {
    TfPrepareGroopPool* dialog = Make({dir.path()});
    EXPECT_FALSE(dialog->StartIdentification());
    delete dialog; // the threads end on their own; nothing is posted any more
    EXPECT_EQ(alive, 0);
    PumpFor(20);
    EXPECT_TRUE(form.got.empty());
}

// A volume that answers statfs but no longer opens its folders, as a stopped
// share looks, with a folder of it ticked, or the folder it is mounted in:
// Cancel ends the dialog within 1 s and its destruction returns within 1 s while
// the walk still waits, and the outcome names the folder that did not answer;
// the walk, let go with the scan, frees it once the volume fails, and nothing
// more comes.
TEST_F(IdentificationDialog, AWalkThatTheVolumeHoldsNeverHoldsCancel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray root = QFile::encodeName(dir.path());
    const struct {
        const char* folder; // the volume's folder below the test's folder
        bool tickParent;    // the folder the volume is mounted in is ticked, not the volume
        const char* trace;
    } cases[] = {{"/share", false, "Cancel"}, {"/outer/share", true, "Cancel, the folder above ticked"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        const QByteArray at = root + c.folder,
                         backing = root + "/backing" + QByteArray(c.folder).replace('/', '-');
        const QByteArray ticked = c.tickParent ? at.left(at.lastIndexOf('/')) : at;
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(at)) && QDir().mkpath(QFile::decodeName(backing + "/a")));
        TLinkVolume volume(at, backing);
        if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        volume.Watchdog(8000);
        volume.HoldListings();
        form.got.clear();
        QPointer<TfPrepareGroopPool> dialog = Make({QFile::decodeName(ticked)});
        EXPECT_FALSE(dialog->StartIdentification());
        ASSERT_TRUE(PumpUntil([&] { return volume.HeldListings() > 0; }));
        QElapsedTimer clock;
        clock.start();
        dialog->bCancel->click();
        ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }, kNoWaitMs))
            << "the dialog waits for the walk";
        EXPECT_LE(clock.elapsed(), kNoWaitMs);
        EXPECT_EQ(form.got[0].state, idsCancelled);
        EXPECT_EQ(form.got[0].notRead.join("|").toStdString(), at.toStdString());
        EXPECT_FALSE(dialog && dialog->isVisible());
        clock.restart();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(dialog.isNull());
        EXPECT_LE(clock.elapsed(), kNoWaitMs) << "the dialog's end waited for the walk";
        EXPECT_EQ(alive.load(), 1); // the walk still holds the scan
        EXPECT_TRUE(HasEntry(log.Entries(), {"Files identification left waiting for the disk", ticked}));
        volume.FailHeld();
        EXPECT_TRUE(JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
        EXPECT_EQ(alive.load(), 0);
        PumpFor(50);
        EXPECT_EQ(form.got.size(), 1u);
        EXPECT_FALSE(volume.FailedByWatchdog()) << "the test waited for the volume";
    }
}

// Search while a walk waits on a volume that no longer opens its folders, or no longer answers looks
// (getattr), as a stopped share does: the box names the folder it waits for, before Search and after;
// the dialog ends within 1 s with the scan of what was found, the folders not read named (the one in
// hand and a ticked path the walk had not begun) and counted in the scan; the walk, let go without
// the scan, reaches it no more once the volume fails.
TEST_F(IdentificationDialog, SearchGoesOnWithoutAWalkThatTheVolumeHoldsAndNamesItsFolders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray root = QFile::encodeName(dir.path());
    const struct {
        const char* folder;      // the volume's folder below the test's folder
        bool holdLooks;          // else its folders' openings are held
        const char* tickedBelow; // the path ticked, below the volume's folder
        bool tickAnother;        // a folder of the same device is ticked after it
        const char* trace;
    } cases[] = {{"/share", false, "", false, "openings held"},
                 {"/share2", true, "/a", true, "looks held, another path not begun"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        const QByteArray at = root + c.folder, backing = root + "/backing" + c.folder;
        ASSERT_TRUE(QDir().mkpath(QFile::decodeName(at)) && QDir().mkpath(QFile::decodeName(backing + "/a")));
        TLinkVolume volume(at, backing);
        if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        volume.Watchdog(8000);
        const QString ticked = QFile::decodeName(at + c.tickedBelow), other = dir.path() + "/f1";
        QStringList notRead{ticked};
        if (c.tickAnother) notRead << other;
        if (c.holdLooks)
            volume.HoldLookups();
        else
            volume.HoldListings();
        form.got.clear();
        form.taken.reset();
        QPointer<TfPrepareGroopPool> dialog = Make(notRead);
        EXPECT_FALSE(dialog->StartIdentification());
        EXPECT_TRUE(PumpUntil([&] { return dialog->lWaiting->toolTip() == notRead.join('\n'); }, 3000))
            << "the box does not say what it waits for: " << dialog->lWaiting->toolTip().toStdString();
        EXPECT_TRUE(dialog->lWaiting->text().startsWith("Waiting for: " + ticked.left(10)));
        EXPECT_TRUE(dialog->isVisible());

        QElapsedTimer clock;
        clock.start();
        dialog->bScan->click();
        EXPECT_EQ(dialog->lWaiting->toolTip(), notRead.join('\n'));
        ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }, 1000)) << "Search waits for the walk";
        EXPECT_LE(clock.elapsed(), 1000);
        EXPECT_EQ(form.got[0].state, idsScanNow);
        EXPECT_EQ(form.got[0].notRead, notRead);
        ASSERT_NE(form.taken, nullptr);
        EXPECT_EQ(form.taken->FoldersNotRead.load(), notRead.size()) << "the result would look whole";
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        EXPECT_TRUE(dialog.isNull());
        EXPECT_TRUE(HasEntry(log.Entries(), {"Files identification left waiting for the disk", ticked}));
        EXPECT_EQ(IdentificationsLetGo(), 1);
        EXPECT_EQ(alive.load(), 1); // the form's scan alone

        // The walk fails the folder once the volume fails: the scan the form took does not hear it.
        volume.FailHeld();
        EXPECT_TRUE(JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
        EXPECT_EQ(form.taken->FoldersNotRead.load(), notRead.size());
        EXPECT_EQ(form.taken->FilesNotRead.load(), 0);
        EXPECT_EQ(alive.load(), 1);
        PumpFor(50);
        EXPECT_EQ(form.got.size(), 1u);
        EXPECT_FALSE(volume.FailedByWatchdog()) << "the test waited for the volume";
        form.taken.reset();
    }
}

// Search while the walk of a ticked folder waits in one of its subfolders, a share mounted there that no
// longer opens its folders: the folders not read are named in the order the walk would have read them
// (the one it waits in, the subfolders it had listed and not entered, the deepest level first, the
// ticked folder it had not begun, then a linked folder it kept for the end) and counted in the scan;
// every folder not named was read. Where the ticked folder lies on a volume whose listings give no
// entry's type, its subfolders are still entered only once its listing is done.
TEST_F(IdentificationDialog, SearchNamesEveryPartOfTheTickedFoldersThatTheWaitingWalkHadNotReached) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const struct {
        int at;        // the subfolder of the ticked folder, by its place in the listing, held or holding
        bool below;    // the share is mounted in the first subfolder of that one
        bool typeless; // the ticked folder is a volume whose listings give no type
        bool link;     // the ticked folder holds a link to a folder outside it
        const char* trace;
    } cases[] = {{0, false, false, false, "the first subfolder"},
                 {2, false, false, false, "a middle subfolder"},
                 {2, true, false, false, "the first subfolder of a middle one"},
                 {0, false, false, true, "a linked folder kept for the end"},
                 {0, false, true, false, "the first subfolder, listings without types"},
                 {2, true, true, false, "the first subfolder of a middle one, listings without types"}};
    TScanParams params;
    params.FollowJunctionPoints = 1;
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        const QString ticked = dir.path() + QString("/ticked%1").arg(row), other = dir.path() + "/f1";
        const QString backing = dir.path() + QString("/backing%1").arg(row);
        const QString outside = dir.path() + QString("/outside%1").arg(row);
        const QString typelessBacking = dir.path() + QString("/typeless%1").arg(row++);
        ASSERT_TRUE(QDir().mkpath(ticked) && QDir().mkpath(typelessBacking));
        std::optional<TLinkVolume> typeless;
        if (c.typeless) {
            typeless.emplace(QFile::encodeName(ticked), QFile::encodeName(typelessBacking));
            if (!typeless->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
            typeless->ListNoTypes();
        }
        for (const char* name : {"docs", "big", "photos", "music", "videos"})
            ASSERT_TRUE(QDir().mkpath(ticked + "/" + name));
        ASSERT_TRUE(QDir().mkpath(backing + "/inside"));
        const QStringList top = ListedFolders(ticked);
        ASSERT_EQ(top.size(), 5);
        const QString middle = ticked + "/" + top[c.at];
        // Two subfolders in every folder but the share's own, and a file in each.
        QStringList folders{ticked};
        for (const QString& name : top) {
            const QString folder = ticked + "/" + name;
            if (folder == middle && !c.below) continue;
            folders << folder << folder + "/a" << folder + "/b";
            ASSERT_TRUE(QDir().mkpath(folder + "/a") && QDir().mkpath(folder + "/b"));
        }
        if (c.link) {
            ASSERT_TRUE(QDir().mkpath(outside) && QFile::link(outside, ticked + "/linked"));
            folders << ticked + "/linked";
        }
        const QStringList below = ListedFolders(middle);
        const QString share = c.below ? middle + "/" + below.value(0) : middle;
        folders.removeOne(share);
        for (const QString& folder : folders) {
            QFile file(folder + "/file.bin");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QFile::encodeName(folder));
        }
        TLinkVolume volume(QFile::encodeName(share), QFile::encodeName(backing));
        if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        volume.Watchdog(8000);
        volume.HoldListings();
        QStringList notRead{share};
        if (c.below) notRead << middle + "/" + below[1];
        for (int i = c.at + 1; i < top.size(); ++i)
            notRead << ticked + "/" + top[i];
        notRead << other;
        if (c.link) notRead << ticked + "/linked";

        form.got.clear();
        form.taken.reset();
        QPointer<TfPrepareGroopPool> dialog = Make({ticked, other}, true, params);
        EXPECT_FALSE(dialog->StartIdentification());
        ASSERT_TRUE(PumpUntil([&] { return volume.HeldListings() > 0; }, kNoWaitMs));
        dialog->bScan->click();
        ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }, kNoWaitMs)) << "Search waits for the walk";
        EXPECT_EQ(form.got[0].state, idsScanNow);
        EXPECT_EQ(form.got[0].notRead.join('\n').toStdString(), notRead.join('\n').toStdString());
        ASSERT_NE(form.taken, nullptr);
        EXPECT_EQ(form.taken->FoldersNotRead.load(), notRead.size())
            << "the page would not agree with the box";
        EXPECT_TRUE(form.taken->WalkCutShort.load()) << "the page would look whole";
        // Each folder's file was found, or the folder lies in one named: nothing is left out unnamed.
        const QStringList found = FilesIn(*form.taken);
        for (const QString& folder : folders) {
            const bool named = std::any_of(notRead.begin(), notRead.end(), [&](const QString& n) {
                return folder == n || folder.startsWith(n + "/");
            });
            EXPECT_NE(found.contains(folder + "/file.bin"), named) << folder.toStdString();
        }
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        volume.FailHeld();
        EXPECT_TRUE(JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
        EXPECT_FALSE(volume.FailedByWatchdog()) << "the test waited for the volume";
        form.taken.reset();
    }
}

// Search while a walk that answers is still at work (held at a linked file of the ticked folder, its
// subfolders not entered): the walk ends on the request with folders it did not read, so the scan it hands
// over is marked cut short and its page says the search stopped; nothing waited, so no folder is named.
TEST_F(IdentificationDialog, SearchThatEndsAWalkAtWorkMarksItsScanCutShort) {
    const QString ticked = dir.path() + "/f2", outside = dir.path() + "/outside.txt";
    QFile target(outside);
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("a linked file");
    target.close();
    ASSERT_TRUE(QFile::link(outside, ticked + "/linked.txt"));
    ASSERT_TRUE(QDir().mkpath(ticked + "/sub"));
    QFile below(ticked + "/sub/file.bin");
    ASSERT_TRUE(below.open(QIODevice::WriteOnly));
    below.write("a file in a subfolder");
    below.close();
    {
        const std::lock_guard<std::mutex> lock(linkGate().Lock);
        linkGate().Reached = linkGate().Open = false;
    }
    ResolvingLinkHook = HoldAtTheLink;
    struct TGateOpenedAtEnd {
        ~TGateOpenedAtEnd() {
            OpenTheLinkGate();
            JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            ResolvingLinkHook = nullptr;
        }
    } openedAtEnd;
    TScanParams params;
    params.ScanEmptyFiles = 1; // a link is listed with size 0
    QPointer<TfPrepareGroopPool> dialog = Make({ticked}, true, params);
    EXPECT_FALSE(dialog->StartIdentification());
    ASSERT_TRUE(PumpUntil([] {
        const std::lock_guard<std::mutex> lock(linkGate().Lock);
        return linkGate().Reached;
    }));
    dialog->bScan->click();
    OpenTheLinkGate();
    ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }, kNoWaitMs));
    EXPECT_EQ(form.got[0].state, idsScanNow);
    EXPECT_EQ(form.got[0].runningThreads, 0);
    EXPECT_TRUE(form.got[0].notRead.isEmpty());
    ASSERT_NE(form.taken, nullptr);
    EXPECT_EQ(form.taken->FoldersNotRead.load(), 0);
    EXPECT_TRUE(form.taken->WalkCutShort.load()) << "the page would look whole";
    const QStringList found = FilesIn(*form.taken);
    EXPECT_FALSE(found.contains(ticked + "/sub/file.bin"));
}

// A folder below the top of a volume that no longer answers looks (getattr) is ticked: the start
// returns at once, and Cancel ends the dialog.
TEST_F(IdentificationDialog, AFolderWhoseLooksNeverAnswerHoldsNeitherTheStartNorCancel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray at = QFile::encodeName(dir.path()) + "/share", backing = at + "-backing";
    ASSERT_TRUE(QDir().mkpath(QFile::decodeName(at)) && QDir().mkpath(QFile::decodeName(backing + "/a/b")));
    TLinkVolume volume(at, backing);
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    volume.Watchdog(8000);
    volume.HoldLookups();
    QPointer<TfPrepareGroopPool> dialog = Make({QFile::decodeName(at + "/a/b")});
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(dialog->StartIdentification());
    EXPECT_LE(clock.elapsed(), kNoWaitMs) << "the start waited for the volume";
    PumpFor(100);
    clock.restart();
    dialog->bCancel->click();
    ASSERT_TRUE(PumpUntil([&] { return !form.got.empty(); }, kNoWaitMs)) << "the dialog waits for the walk";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());
    EXPECT_LE(clock.elapsed(), kNoWaitMs);
    volume.FailHeld();
    EXPECT_TRUE(JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_EQ(alive.load(), 0);
    EXPECT_FALSE(volume.FailedByWatchdog()) << "the test waited for the volume";
}
