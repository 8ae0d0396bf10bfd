// The window never waits on the disk for a file command: the folders' walks,
// the kept copies and the questions' counts are found on the command's worker
// while the window keeps painting, with a FUSE mount that never answers (a
// dead network server) under a kept copy or below a selected folder, and with
// a folder of many subfolders. A command stuck on such a mount holds neither a
// closing page nor the program's end past its bound.
#include "FileTestSupport.h"
#include "GridTestSupport.h"
#include "core/TextIds.h"
#include "core/fileops/FileOps.h"
#include "grid/FileCommandRun.h"
#include "platform/MessageBox.h"
#include "platform/ScopeExit.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/OwnClock.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gridtest;

namespace {

const QByteArray kData = "the same bytes\n";
constexpr qint64 kMaxGapMs = kMaxWindowGapMs;
constexpr int kWatchdogMs = 8000; // code that waits on the mount would wait for ever: it is aborted then
// How long the walk of a cold folder of many subfolders may take: a minute and more on a machine loaded with
// other tests, where each folder's read waits for the loop device's worker.
constexpr int kColdWalkMs = 240000;

// The longest time the window's thread went without its timer firing, each tick asking a repaint of the grid.
class THeartbeat {
public:
    explicit THeartbeat(QWidget* painted) {
        painted->installEventFilter(&Paints);
        QObject::connect(&Timer, &QTimer::timeout, [this, painted] {
            const qint64 now = Clock.elapsed();
            MaxGap = std::max(MaxGap, now - Last);
            Last = now;
            painted->update();
        });
        Timer.start(20);
    }
    qint64 MaxGap = 0;
    TPaintCounter Paints;

private:
    QTimer Timer;
    TOwnClock Clock; // a busy machine's delays are not the thread's stalls
    qint64 Last = 0;
};

int IdOfBox(const QString& text) {
    return TextIdOf(text, {TextId::kConfirmTrash, TextId::kConfirmCopy, TextId::kDeleteFoldersQuestion,
                           TextId::kLastCopies, TextId::kDeleteComplete, TextId::kDeleteFoldersComplete,
                           TextId::kDeleteFailed, TextId::kOperationTerminated});
}

class FileCommandWait : public ::testing::Test {
protected:
    void SetUp() override {
        root = QFile::encodeName(dir.path());
        oldXdg = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", root + "/xdg");
        MakeFolders(root + "/xdg", 0700);
        SetMessageBoxHandler([this](const UnicodeString& text, const UnicodeString&, unsigned) {
            boxes.push_back(IdOfBox(text));
            texts << text;
            const int id = IdOfBox(text);
            return id == TextId::kLastCopies ? lastCopyAnswer
                                             : (id == TextId::kDeleteFoldersQuestion ? folderAnswer : IDYES);
        });
    }
    void TearDown() override {
        SetMessageBoxHandler(nullptr);
        qputenv("XDG_DATA_HOME", oldXdg);
    }
    QByteArray Make(const QByteArray& path) {
        MakeFolders(PathFolder(path), 0755);
        QFile f(QFile::decodeName(path));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kData);
        return path;
    }
    // The item of a file; as: the path the scan listed it by (below a dead mount: never looked at).
    TScanItem* Item(TGridScan& s, const QByteArray& path, const QByteArray& as = {}) {
        const QByteArray listed = as.isEmpty() ? path : as;
        TFoundFile f;
        f.Folder = PathFolder(listed);
        f.Name = PathName(listed);
        SetListedEntry(f, LStat(path));
        return s.Pool(mtAnyFile).AddItem(0, f);
    }
    std::string Shown() const { return texts.join("\n---\n").toStdString(); }

    QTemporaryDir dir;
    QByteArray root, oldXdg;
    std::vector<int> boxes;
    QStringList texts;
    int lastCopyAnswer = IDNO;
    int folderAnswer = IDYES;
};

// The selected copy b/d.bin goes by Delete or with its folder; the group's other
// copy lies below a mount that never answers. The window paints all the while
// the worker waits; once the mount fails, the copy there is no kept copy: the
// last-copy question comes, answered No, and nothing is done. A cancel during
// the wait ends the command at once.
TEST_F(FileCommandWait, AKeptCopyOnAMountThatNeverAnswers) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    using TCommand = void (TScanDrawGrid::*)();
    const struct {
        const char* name;
        TCommand command;
        bool cancel;
        std::vector<int> boxes;
    } cases[] = {
        {"Delete",
         &TScanDrawGrid::miDeleteSelectedClick,
         false,
         {TextId::kConfirmTrash, TextId::kLastCopies}},
        {"Delete, cancelled",
         &TScanDrawGrid::miDeleteSelectedClick,
         true,
         {TextId::kConfirmTrash, TextId::kOperationTerminated}},
        {"the folder's deletion",
         &TScanDrawGrid::miDeleteSelectedFolderClick,
         false,
         {TextId::kDeleteFoldersQuestion, TextId::kLastCopies}},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray t = root + "/t" + QByteArray::number(++row);
        const QByteArray dup = Make(t + "/b/d.bin");
        const QByteArray model = Make(t + "/a/k.bin"); // what the copy below the mount was when listed
        ASSERT_TRUE(MakeFolders(t + "/dead", 0755));
        TGridScan s(IdenticalCrcCriteria(), {QFile::decodeName(t)});
        TGroupItems* group = s.Pool(mtAnyFile).NewGroup(Item(s, model, t + "/dead/k.bin"), Item(s, dup));
        WithoutThumbnails({group});
        s.Add(mtAnyFile, {group});
        TDeadFuse dead(t + "/dead");
        if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        dead.Watchdog(kWatchdogMs);
        boxes.clear();
        texts.clear();
        THeartbeat heart(s.Grid().viewport());
        PumpFor(100);
        s.Grid().SelectRange(2, 1, 2, 1);
        (s.Grid().*c.command)();
        PumpFor(1000);
        EXPECT_TRUE(s.Grid().FileCommandRunning()) << "the worker waits on the mount";
        auto* progress = s.Grid().findChild<QProgressDialog*>();
        EXPECT_TRUE(progress && progress->isVisible()) << "the window shows the command at work";
        if (c.cancel && progress) progress->findChild<QPushButton*>()->click();
        if (!c.cancel) dead.Abort();
        ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }, 20000));
        PumpFor(100);
        EXPECT_LE(heart.MaxGap, kMaxGapMs) << "the window's thread stalled";
        EXPECT_GT(heart.Paints.Paints, 10) << "the window painted while the command worked";
        EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
        EXPECT_EQ(boxes, c.boxes) << Shown();
        EXPECT_EQ(Contents(dup), kData);
        EXPECT_EQ(group->Items[1]->DisplayInfo->DisplayState, 0);
        dead.Abort();
        JoinEndedFileCommandRuns();
    }
}

// A mount that never answers below the selected copy's folder: the window paints
// while the worker is held, and the folder stays once the mount fails.
TEST_F(FileCommandWait, AMountThatNeverAnswersBelowASelectedFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QByteArray master = Make(root + "/t/a/m.bin");
    const QByteArray dup = Make(root + "/t/b/d.bin");
    ASSERT_TRUE(MakeFolders(root + "/t/b/share", 0755));
    TGridScan s(IdenticalCrcCriteria(), {QFile::decodeName(root + "/t")});
    TGroupItems* group = s.Pool(mtAnyFile).NewGroup(Item(s, master), Item(s, dup));
    WithoutThumbnails({group});
    s.Add(mtAnyFile, {group});
    TDeadFuse dead(root + "/t/b/share");
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(kWatchdogMs);
    THeartbeat heart(s.Grid().viewport());
    PumpFor(100);
    s.Grid().SelectRange(2, 1, 2, 1);
    s.Grid().miDeleteSelectedFolderClick();
    PumpFor(1000);
    dead.Abort();
    ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }, 20000));
    PumpFor(100);
    EXPECT_LE(heart.MaxGap, kMaxGapMs) << "the window's thread stalled";
    EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
    EXPECT_EQ(Contents(dup), kData) << Shown();
    EXPECT_EQ(Contents(master), kData);
    EXPECT_NE(group->Items[1]->DisplayInfo->DisplayState, kDisplayDeleted);
    JoinEndedFileCommandRuns();
}

// A fresh ext4 volume in an image file, on a loop device mounted at a folder in
// the test's mount namespace. Cold brings it back with cold caches, as a disk
// is a while after its folders were made.
class TColdVolume {
public:
    TColdVolume(const QByteArray& image, const QByteArray& at) : At(at) {
        QFile file(QFile::decodeName(image));
        if (!TestMountNamespace() || !file.open(QIODevice::WriteOnly) || !file.resize(qint64{1} << 30))
            return;
        file.close();
        QProcess setup;
        setup.start("losetup", {"--find", "--show", QFile::decodeName(image)});
        if (!setup.waitForFinished(30000) || setup.exitCode() != 0) return;
        Device = setup.readAllStandardOutput().trimmed();
        Mounted =
            QProcess::execute("mkfs.ext4", {"-q", "-F", "-N", "200000", QFile::decodeName(Device)}) == 0 &&
            ::mount(Device.constData(), at.constData(), "ext4", 0, nullptr) == 0;
    }
    ~TColdVolume() {
        if (Mounted) ::umount2(At.constData(), MNT_DETACH);
        if (!Device.isEmpty()) QProcess::execute("losetup", {"-d", QFile::decodeName(Device)});
    }
    // Unmounted and mounted again: the volume's caches are gone.
    bool Cold() {
        Mounted = ::umount2(At.constData(), 0) == 0 &&
                  ::mount(Device.constData(), At.constData(), "ext4", 0, nullptr) == 0;
        return Mounted;
    }
    bool Mounted = false;

private:
    QByteArray At, Device;
};

// A folder of 99,000 subfolders on a volume whose caches are cold (in a tmpfs,
// or in the test's folder, where none can be made): its walk runs on the worker,
// the window painting meanwhile, and the question then comes with the
// folder's count.
TEST_F(FileCommandWait, AFolderOfManySubfoldersIsWalkedWhileTheWindowPaints) {
    QByteArray t = root + "/volume";
    ASSERT_TRUE(MakeFolders(t, 0755));
    std::unique_ptr<TColdVolume> volume;
    if (::geteuid() == 0) volume = std::make_unique<TColdVolume>(root + "/volume.img", t);
    if (!volume || !volume->Mounted) {
        volume.reset();
        t = QFile::encodeName(QDir("/dev/shm").exists() ? "/dev/shm" : dir.path()) + "/corvina-wait-" +
            QByteArray::number(::getpid());
        ASSERT_TRUE(MakeFolders(t, 0755));
    }
    const TScopeExit removed([&] {
        if (!volume) QDir(QFile::decodeName(t)).removeRecursively();
    });
    const QByteArray master = Make(t + "/a/m.bin");
    const QByteArray dup = Make(t + "/b/d.bin");
    for (int i = 0; i < 99000; ++i)
        ASSERT_EQ(::mkdir((t + "/b/" + QByteArray::number(i)).constData(), 0755), 0);
    Make(t + "/b/7/other.bin");
    TGridScan s(IdenticalCrcCriteria(), {QFile::decodeName(t)});
    TGroupItems* group = s.Pool(mtAnyFile).NewGroup(Item(s, master), Item(s, dup));
    WithoutThumbnails({group});
    s.Add(mtAnyFile, {group});
    if (volume) {
        ASSERT_TRUE(volume->Cold());
    }
    folderAnswer = IDNO;
    THeartbeat heart(s.Grid().viewport());
    PumpFor(100);
    s.Grid().SelectRange(2, 1, 2, 1);
    s.Grid().miDeleteSelectedFolderClick();
    ASSERT_TRUE(PumpUntil([&] { return !s.Grid().FileCommandRunning(); }, kColdWalkMs));
    PumpFor(100); // the heartbeat after the command
    EXPECT_LE(heart.MaxGap, kMaxGapMs) << "the window's thread stalled";
    ASSERT_EQ(boxes, std::vector<int>{TextId::kDeleteFoldersQuestion}) << Shown();
    EXPECT_TRUE(texts[0].contains(GetTextFmt2(TextId::kFolderOtherFiles, PathText(t + "/b"), "1")))
        << Shown();
    EXPECT_EQ(Contents(dup), kData);
}

// A page closed while its command waits on a mount that never answers, in its
// preparation or in its job: the close ends while the command still waits on
// the mount, which has answered nothing yet (the close handed the command on,
// it did not wait for its end), and the program's end waits no longer than its
// bound, from the close, then logs the command it leaves. The end's bound sits
// well above a sound run on a loaded machine and well below the mount's hold;
// the thread's own clock leaves out the time it waited for a processor.
TEST_F(FileCommandWait, AStuckCommandHoldsNeitherTheClosingPageNorTheProgramsEnd) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const struct {
        const char* name;
        bool copy; // the copy's job waits, not the deletion's preparation
        const char* logged;
    } cases[] = {
        {"Delete, preparing", false, "still prepares at the program's end"},
        {"Copy, in its job", true, "still waits for the disk at the program's end"},
    };
    int row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray t = root + "/t" + QByteArray::number(++row);
        const QByteArray master = Make(t + "/a/m.bin");
        const QByteArray model = Make(t + "/b/d.bin");
        ASSERT_TRUE(MakeFolders(t + "/dead", 0755));
        ASSERT_TRUE(MakeFolders(t + "/target", 0755));
        auto s = std::make_unique<TGridScan>(IdenticalCrcCriteria(), QStringList{QFile::decodeName(t)});
        TGroupItems* group =
            s->Pool(mtAnyFile).NewGroup(Item(*s, c.copy ? master : model, t + "/dead/k.bin"),
                                        Item(*s, c.copy ? model : master, c.copy ? t + "/dead/d.bin" : ""));
        WithoutThumbnails({group});
        s->Add(mtAnyFile, {group});
        TDeadFuse dead(t + "/dead");
        if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        dead.Watchdog(kWatchdogMs + 2000);
        s->Grid().RunChooseFolder = [&](const QString&, QString& folder) {
            folder = QFile::decodeName(t + "/target");
            return true;
        };
        s->Grid().SelectRange(2, 1, 2, 1);
        if (c.copy)
            s->Grid().miCopySelectedClick();
        else
            s->Grid().miDeleteSelectedClick();
        PumpFor(300);
        ASSERT_TRUE(s->Grid().FileCommandRunning());
        TOwnClock clock;
        const auto closing = std::chrono::steady_clock::now();
        s.reset(); // the window closes
        EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the close waited for the mount";
        EXPECT_TRUE(FileCommandRunsAtWork()) << "the close waited for the command's end";
        TTestLog log;
        const bool ended = JoinEndedFileCommandRuns(closing + std::chrono::milliseconds(kProgramEndWaitMs));
        const qint64 end = clock.elapsed();
        EXPECT_FALSE(ended);
        EXPECT_TRUE(FileCommandRunsAtWork());
        EXPECT_LE(end, kProgramEndWaitMs + 2000) << "the program's end waited past its bound";
        EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the program's end waited for the mount";
        EXPECT_TRUE(HasEntry(log.Entries(), {c.logged})) << log.Entries().join("\n").toStdString();
        dead.Abort();
        JoinEndedFileCommandRuns();
        EXPECT_FALSE(FileCommandRunsAtWork());
        EXPECT_EQ(Contents(t + "/b/d.bin"), kData);
        EXPECT_EQ(Contents(master), kData);
    }
}

} // namespace
