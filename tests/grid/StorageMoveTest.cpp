// The grid's move to the storage folder notes the moved files in the folder's
// list on the command's worker, once, after the moves, never takes or notes a
// file that another user put under a duplicate's name, and settles what a move
// killed in its end left off the window, in time that grows with the leftovers.
#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "core/FileLock.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/MovedList.h"
#include "grid/FileCommandRun.h"
#include "platform/MessageBox.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OtherUser.h"
#include "tests/support/QuietThreads.h"

#include <QDirIterator>
#include <QFile>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gridtest;

namespace {

const QByteArray kData = "the same bytes\n";

// Where the scanned files are: in the test's folder, or on a FUSE volume mounted at tree that gives a
// renamed file the time of the rename and keeps only whole seconds of the times set, with the storage
// folder on it.
enum class TTreeOn { Disk, TimeCuttingVolume };

struct TStorageMove {
    explicit TStorageMove(int pairs, TTreeOn on = TTreeOn::Disk) {
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
        MakeFolders(root + "/tree", 0755);
        if (on == TTreeOn::TimeCuttingVolume) {
            MakeFolders(root + "/backing", 0755);
            volume = std::make_unique<TLinkVolume>(root + "/tree", root + "/backing");
            if (!volume->Mounted()) return;
            volume->SetTimeAtRename(1);
            storageAt = root + "/tree/storage";
        }
        MakeFolders(storage(), 0700);
        scan = std::make_unique<TGridScan>(IdenticalCrcCriteria(),
                                           QStringList{QFile::decodeName(root + "/tree")});
        TGridOptions options = scan->host.Options();
        options.StorageFolder = QFile::decodeName(storage());
        options.IgnoreReadOnly = true;
        scan->host.SetOptions(options);
        TFakePool& pool = scan->Pool(mtAnyFile);
        std::vector<TGroupItems*> groups;
        for (int i = 0; i < pairs; ++i) {
            TScanItem* items[2];
            for (int k = 0; k < 2; ++k) {
                const QByteArray path = root + "/tree/" + QByteArray::number(i) + (k ? "d" : "m");
                QFile f(QFile::decodeName(path));
                EXPECT_TRUE(f.open(QIODevice::WriteOnly));
                f.write(kData);
                f.close();
                // A time the volume cannot set again: the fraction of a second is lost at a move.
                const struct timespec times[2] = {{1262347200, 123456789}, {1262347200, 123456789}};
                if (volume)
                    ::utimensat(AT_FDCWD, (root + "/backing/" + PathName(path)).constData(), times, 0);
                struct stat st {};
                ::lstat(path.constData(), &st);
                TFoundFile found;
                found.Folder = root + "/tree";
                found.Name = path.mid(path.lastIndexOf('/') + 1);
                SetListedEntry(found, st);
                items[k] = pool.AddItem(0, found);
            }
            groups.push_back(pool.NewGroup(items[0], items[1]));
            dups.push_back(items[1]);
        }
        scan->Add(mtAnyFile, groups);
        SetMessageBoxHandler([this](const UnicodeString& text, const UnicodeString&, unsigned) {
            boxes << text;
            return IDYES;
        });
    }
    ~TStorageMove() {
        scan.reset();
        volume.reset();
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
    QByteArray storage() const { return storageAt.isEmpty() ? root + "/storage" : storageAt; }
    QByteArray list() const { return storage() + "/" + kMovedListName; }
    QList<TMovedFile> listed() const {
        QList<TMovedFile> files;
        EXPECT_TRUE(SweepMovedFiles(storage(), [&](const TMovedFile& file) {
            files << file;
            return true;
        }));
        return files;
    }
    QByteArray listBytes() const {
        QFile f(QFile::decodeName(list()));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    void MoveAll() {
        scan->Grid().miSelectAllExceptCol1Click();
        scan->Grid().miMoveToStorageClick();
        ASSERT_TRUE(PumpUntil([&] { return !scan->Grid().FileCommandRunning(); }, 20000));
    }
    QTemporaryDir dir;
    QByteArray root, oldXdg, storageAt;
    std::unique_ptr<TLinkVolume> volume;
    std::unique_ptr<TGridScan> scan;
    std::vector<TScanItem*> dups;
    QStringList boxes;
};

TEST(StorageMoveTest, TheMovedFilesAreNotedOnceInTheirOrder) {
    TStorageMove t(3);
    t.MoveAll();
    const QList<TMovedFile> listed = t.listed();
    ASSERT_EQ(listed.size(), 3) << t.boxes.join("\n---\n").toStdString();
    for (int i = 0; i < 3; ++i) {
        const QByteArray target = PlaceUnder(t.storage(), t.root + "/tree/" + QByteArray::number(i) + "d");
        EXPECT_EQ(listed[i].Path, target.mid(t.storage().size() + 1));
        // With the identity the move left there.
        struct stat st {};
        ASSERT_EQ(::lstat(target.constData(), &st), 0);
        EXPECT_TRUE(listed[i].Known);
        EXPECT_EQ(listed[i].Identity, MovedIdentityOf(st));
    }
    for (TScanItem* item : t.dups)
        EXPECT_EQ(item->DisplayInfo->DisplayState, kDisplayMoved);
}

// A move that was refused is never noted: not one refused by its check (the
// file changed since the scan), nor one whose target name was taken by a file
// of the user's, which Empty would otherwise send to the trash.
TEST(StorageMoveTest, ARefusedMoveIsNeverNoted) {
    TStorageMove t(3);
    {
        QFile changed(QFile::decodeName(t.root + "/tree/1d"));
        ASSERT_TRUE(changed.open(QIODevice::Append));
        changed.write("written since the scan");
    }
    const QByteArray taken = PlaceUnder(t.storage(), t.root + "/tree/2d");
    ASSERT_TRUE(MakeFolders(PathFolder(taken), 0700));
    {
        QFile users(QFile::decodeName(taken));
        ASSERT_TRUE(users.open(QIODevice::WriteOnly));
        users.write("the user's own");
    }
    t.MoveAll();
    const QList<TMovedFile> listed = t.listed();
    ASSERT_EQ(listed.size(), 1) << t.boxes.join("\n---\n").toStdString();
    EXPECT_EQ(listed[0].Path, PlaceUnder(t.storage(), t.root + "/tree/0d").mid(t.storage().size() + 1));
    EXPECT_EQ(t.dups[0]->DisplayInfo->DisplayState, kDisplayMoved);
    for (TScanItem* item : {t.dups[1], t.dups[2]})
        EXPECT_NE(item->DisplayInfo->DisplayState, kDisplayMoved);
    QFile users(QFile::decodeName(taken));
    ASSERT_TRUE(users.open(QIODevice::ReadOnly));
    EXPECT_EQ(users.readAll(), "the user's own");
}

// A move within a volume that gives a renamed file the time of the rename,
// whose file could not take its own time again, stands: the file is in the
// storage folder's list where it landed, and the lost time is told.
TEST(StorageMoveTest, AMoveWhoseTimeWasNotGivenBackIsListed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount through FUSE";
    TStorageMove t(2, TTreeOn::TimeCuttingVolume);
    if (!t.volume->Mounted()) GTEST_SKIP() << "no FUSE volume could be mounted (libfuse3)";
    t.MoveAll();
    const QString shown = t.boxes.join("\n---\n");
    const QList<TMovedFile> listed = t.listed();
    ASSERT_EQ(listed.size(), 2) << shown.toStdString();
    for (int i = 0; i < 2; ++i) {
        const QByteArray target = PlaceUnder(t.storage(), t.root + "/tree/" + QByteArray::number(i) + "d");
        EXPECT_EQ(listed[i].Path, target.mid(t.storage().size() + 1));
        const struct stat st = LStat(target);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << target.constData();
        EXPECT_EQ(st.st_mtim.tv_nsec, 0) << "the volume kept the fraction it was asked to set";
        EXPECT_TRUE(listed[i].Known);
        EXPECT_EQ(listed[i].Identity, MovedIdentityOf(st));
        EXPECT_EQ(Contents(target), kData);
        EXPECT_EQ(LStat(t.root + "/tree/" + QByteArray::number(i) + "d").st_mode, 0u) << "not moved";
    }
    EXPECT_TRUE(shown.contains(GetText(TextId::kReasonTimeNotGivenBack))) << shown.toStdString();
}

QByteArray SwapFolder;
std::atomic<bool> Swapped{false};

// In a folder others may write, another user puts a file of theirs under the
// duplicate's name just before the move's rename: their file stays where it
// was, is neither taken into the storage folder nor noted, and the move is
// not reported complete.
TEST(StorageMoveTest, AFileSwappedInBeforeTheRenameIsNotTaken) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
    TStorageMove t(1);
    const QByteArray tree = t.root + "/tree";
    ASSERT_EQ(::chmod(t.root.constData(), 0755), 0);
    ASSERT_EQ(::chmod(tree.constData(), 0777), 0);
    ASSERT_TRUE(InFolderAsOther(tree, [] {
        const int fd = ::open("precious", O_WRONLY | O_CREAT | O_EXCL, 0600);
        return fd >= 0 && ::write(fd, "precious", 8) == 8 && ::close(fd) == 0;
    }));
    SwapFolder = tree;
    Swapped = false;
    SetFileOpStepHook([](TFileOpStep step) {
        if (step != fsMoveChecked || Swapped.exchange(true)) return;
        InFolderAsOther(SwapFolder,
                        [] { return ::rename("0d", "0d.old") == 0 && ::rename("precious", "0d") == 0; });
    });
    t.MoveAll();
    SetFileOpStepHook(nullptr);
    ASSERT_TRUE(Swapped.load()) << "the move never reached its rename";
    const QString shown = t.boxes.join("\n---\n");
    EXPECT_FALSE(shown.contains("Moving of duplicates complete")) << shown.toStdString();
    EXPECT_TRUE(t.listBytes().isEmpty()) << t.listBytes().constData();
    EXPECT_NE(t.dups[0]->DisplayInfo->DisplayState, kDisplayMoved);
    EXPECT_FALSE(QFile::exists(QFile::decodeName(PlaceUnder(t.storage(), tree + "/0d"))));
    struct stat st {};
    ASSERT_EQ(::lstat((tree + "/0d").constData(), &st), 0) << "their file stays under the name";
    EXPECT_EQ(st.st_uid, kOtherUser);
    QFile theirs(QFile::decodeName(tree + "/0d"));
    ASSERT_TRUE(theirs.open(QIODevice::ReadOnly));
    EXPECT_EQ(theirs.readAll(), "precious");
}

// Another process holds the list: the window keeps answering, the files are
// moved, and the note is refused after the bound with the reason.
TEST(StorageMoveTest, ALockedListIsWaitedForOffTheWindow) {
    TStorageMove t(2);
    QFile f(QFile::decodeName(t.list()));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    const TLockHolder held(t.list());
    ASSERT_TRUE(held.Holding);
    const TGuiPulse pulse;
    t.MoveAll();
    // Far below the bound the GUI thread would have waited, with room for a busy machine.
    EXPECT_LT(pulse.LongestGapMs(), kFileLockBoundMs / 2);
    ASSERT_FALSE(t.boxes.isEmpty());
    EXPECT_TRUE(t.boxes.last().contains("could not be noted")) << t.boxes.join("\n---\n").toStdString();
    EXPECT_TRUE(t.boxes.last().contains("busy")) << t.boxes.last().toStdString();
    EXPECT_EQ(t.listBytes(), QByteArray());
    for (TScanItem* item : t.dups)
        EXPECT_EQ(item->DisplayInfo->DisplayState, kDisplayMoved);
}

} // namespace

// The storage folder, two folders deep, on a volume that stops answering: the move cancelled while its
// worker waits to make them leaves nothing made once the volume answers, and no file moved.
TEST(StorageMoveTest, AMoveCancelledBeforeItsStorageFolderIsMadeLeavesNoFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TStorageMove t(2);
    const QByteArray nas = t.root + "/nas", backing = t.root + "/backing";
    ASSERT_TRUE(MakeFolders(nas, 0755) && MakeFolders(backing, 0755));
    TLinkVolume volume(nas, backing);
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    TGridOptions options = t.scan->host.Options();
    options.StorageFolder = QFile::decodeName(nas + "/moved/storage");
    t.scan->host.SetOptions(options);
    volume.HoldLookups();
    volume.Watchdog(20000); // a test of code that waits on the volume fails rather than hangs
    t.scan->Grid().miSelectAllExceptCol1Click();
    t.scan->Grid().miMoveToStorageClick();
    QProgressDialog* progress = nullptr;
    ASSERT_TRUE(PumpUntil([&] {
        progress = t.scan->Grid().findChild<QProgressDialog*>();
        return progress && progress->maximum() == 2 && progress->isVisible();
    }));
    progress->findChild<QPushButton*>()->click();
    PumpFor(200);
    struct stat st {};
    ASSERT_NE(::stat((backing + "/moved").constData(), &st), 0) << "made while the volume was held";
    volume.ReleaseHeld();
    ASSERT_TRUE(PumpUntil([&] { return !t.scan->Grid().FileCommandRunning(); }, 10000));
    EXPECT_FALSE(volume.FailedByWatchdog());
    EXPECT_NE(::stat((backing + "/moved").constData(), &st), 0) << "the cancelled move made its folder";
    EXPECT_NE(::stat((backing + "/moved/storage").constData(), &st), 0);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(::stat((t.root + "/tree/" + QByteArray::number(i) + "d").constData(), &st), 0);
}

// While another page is shown, the move's questions and its outcome wait for its page, and nothing is
// moved meanwhile; once its page is gone, they are never shown.
TEST(StorageMoveTest, AMoveOfAPageNotShownWaitsForItsPage) {
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "the page closed" : "the page shown again");
        TStorageMove t(2);
        t.scan->Grid().miSelectAllExceptCol1Click();
        t.scan->page->hide(); // another page is shown
        t.scan->Grid().miMoveToStorageClick();
        PumpFor(600);
        EXPECT_EQ(t.boxes.size(), 1) << "only the confirmation, asked on its page: "
                                     << t.boxes.join("\n---\n").toStdString();
        struct stat st {};
        EXPECT_EQ(::stat((t.root + "/tree/0d").constData(), &st), 0) << "moved while its page was hidden";
        if (closed) {
            t.scan.reset();
            PumpFor(600);
            EXPECT_EQ(t.boxes.size(), 1) << t.boxes.join("\n---\n").toStdString();
            EXPECT_EQ(::stat((t.root + "/tree/0d").constData(), &st), 0);
            continue;
        }
        t.scan->page->show();
        ASSERT_TRUE(PumpUntil([&] { return !t.scan->Grid().FileCommandRunning(); }, 20000));
        EXPECT_EQ(t.boxes.size(), 2) << t.boxes.join("\n---\n").toStdString();
        EXPECT_EQ(t.listed().size(), 2);
    }
}

namespace {

// The steps a killed command's end and the next command's settling reach (the hook is a plain function).
std::atomic<int> KeptRemoved{0}, KillAtRemoved{0}, Looked{0}, LookedInto{0}, WindowTicks{0};
std::atomic<int> LooksWaiting{0}, TicksSeen{0};
// Every so many looks the settling waits a while for the window's timer: less than the half second after
// which a command leaves a record that does not move on to its worker (a window's thread that waits for the
// settling would wait on).
constexpr int kLooksBetweenWaits = 250;
constexpr int kWaitForTickMs = 400;

// The hidden entries (".corvina-*", the storage folder's list aside) below folder.
QStringList HiddenBelow(const QByteArray& folder) {
    QStringList hidden;
    QDirIterator it(QFile::decodeName(folder),
                    QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileName().startsWith(".corvina-") && it.fileName() != kMovedListName) hidden << path;
    }
    return hidden;
}

} // namespace

// A move to the storage folder of 2,000 files over 1,000 folders killed midway through its end: half its
// kept private folders are gone (those in its source folders), the lines of all still in its record. The next
// command through the window (one file moved there) settles them on its worker: the window keeps processing
// its events while the settling runs (the settling waits, at one of its looks, for the window's timer to
// fire); each folder beside the noted folders' parents is looked into a few times in all, not once per noted
// folder gone; everything is settled, and every file moved keeps its bytes.
TEST(StorageMoveTest, AKilledMovesLeftoversAreSettledOffTheWindowInLinearTime) {
    constexpr int kFolders = 1000;
    TStorageMove t(1);
    const QByteArray killed = t.root + "/killed";
    std::vector<TFileJob> jobs;
    for (int folder = 0; folder < kFolders; ++folder)
        for (int file = 0; file < 2; ++file) {
            TFileJob job;
            job.Path = killed + "/d" + QByteArray::number(folder) + "/f" + QByteArray::number(file);
            ASSERT_TRUE(MakeFolders(PathFolder(job.Path), 0755));
            QFile f(QFile::decodeName(job.Path));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(job.Path);
            f.close();
            job.Target = PlaceUnder(t.storage(), job.Path);
            job.TargetRoot = t.storage();
            job.Checks.push_back({job.Path, IdentityOf(LStat(job.Path)), false, {}});
            jobs.push_back(std::move(job));
        }
    std::vector<QByteArray> targets;
    for (const TFileJob& job : jobs)
        targets.push_back(job.Target);
    // Killed once its end removed half of its kept folders (one in each source folder, one in each target).
    KillAtRemoved = kFolders;
    WaitUntilOtherThreadsSleep();
    const pid_t child = ::fork();
    if (child == 0) {
        SetFileOpStepHook([](TFileOpStep step) {
            if (step == fsKeptFolderRemoved && ++KeptRemoved == KillAtRemoved) ::_exit(42);
        });
        TFileCommandRun run(TFileCommand::Move, std::move(jobs), true);
        run.NoteFolder = t.storage();
        run.Start();
        run.Join();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the move was not killed in its end";
    ASSERT_FALSE(HiddenBelow(t.storage()).isEmpty()) << "the kept folders still there";

    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [] { ++WindowTicks; });
    ticks.start(10);
    SetFileOpStepHook([](TFileOpStep step) {
        if (step == fsLeftoverLookingInto) ++LookedInto;
        if (step != fsLeftoverLooking || ++Looked % kLooksBetweenWaits != 0) return;
        // The window's thread fires its timer meanwhile, unless it does the settling or waits for it.
        ++LooksWaiting;
        const int before = WindowTicks.load();
        for (int i = 0; i < kWaitForTickMs && WindowTicks.load() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (WindowTicks.load() != before) ++TicksSeen;
    });
    const TGuiPulse pulse;
    t.scan->Grid().miSelectAllExceptCol1Click();
    t.scan->Grid().miMoveToStorageClick();
    const bool ended = PumpUntil([&] { return !t.scan->Grid().FileCommandRunning(); }, 240000);
    SetFileOpStepHook(nullptr);
    ASSERT_TRUE(ended);
    EXPECT_GE(LooksWaiting.load(), 4);
    // A loaded machine may leave the window's thread without a processor for a while: not each time.
    EXPECT_GE(TicksSeen.load(), 1) << "the window's thread did the settling, or waited for it";
    EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
    // One listing of each folder beside per look (the look and the look again at the record's end), for
    // the source folders' parent and the target folders' parent; today's search of every folder there
    // for each folder gone looks a million times.
    EXPECT_LE(LookedInto.load(), 8 * kFolders);
    ASSERT_EQ(t.boxes.size(), 2) << t.boxes.join("\n---\n").toStdString();
    EXPECT_TRUE(t.boxes[1].contains("complete")) << t.boxes[1].toStdString();
    EXPECT_EQ(t.dups[0]->DisplayInfo->DisplayState, kDisplayMoved);
    const QStringList left = HiddenBelow(killed) + HiddenBelow(t.storage());
    EXPECT_TRUE(left.isEmpty()) << left.size() << " left, the first " << left.value(0).toStdString();
    for (const QByteArray& target : targets) {
        const QByteArray source = target.mid(t.storage().size());
        ASSERT_EQ(Contents(target), source) << "the file moved to " << target.constData();
    }
}
