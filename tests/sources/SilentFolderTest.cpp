// The folder tree on a volume whose server answers statfs but stops answering
// within its folders: the window's thread never waits on it, and what answers
// late reaches only the nodes that are still there.
#include "sources/DiskView.h"

#include "scan/model/Device.h"
#include "sources/FileList.h"
#include "sysinfo/DiskInfoReads.h"
#include "sysinfo/DiskSources.h"

#include "SourcesTestSupport.h"
#include "TestSupport.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OwnClock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Longer than any test below holds the volume: only code that waits on it meets the watchdog.
constexpr int kWatchdogMs = 6000;

void MakeFile(const QByteArray& path, int size) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path.constData();
    const QByteArray data(size, 'x');
    ASSERT_EQ(::write(fd, data.constData(), static_cast<size_t>(size)), size);
    ::close(fd);
}

// The watches the kernel holds for the process's inotify instances.
int KernelWatchCount() {
    int count = 0;
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return -1;
    while (const dirent* entry = ::readdir(fds)) {
        char target[64] = {};
        const QByteArray fd = entry->d_name;
        if (::readlink(("/proc/self/fd/" + fd).constData(), target, sizeof target - 1) <= 0 ||
            std::strcmp(target, "anon_inode:inotify") != 0)
            continue;
        QFile info(QString::fromLatin1("/proc/self/fdinfo/" + fd));
        if (!info.open(QIODevice::ReadOnly)) continue;
        for (const QByteArray& line : info.readAll().split('\n'))
            if (line.startsWith("inotify wd:")) ++count;
    }
    ::closedir(fds);
    return count;
}

// A drive on the volume, with an album of two folders and a photo, and a text at its top;
// a local folder beside it. The real listing and watches, the machine's mount table.
class SilentFolderTest : public TDiskViewTest {
protected:
    void SetUp() override {
        TDiskViewTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
        const QByteArray root = QFile::encodeName(dir.path());
        nas = root + "/nas";
        for (const QByteArray& folder :
             {nas, root + "/backing", root + "/backing/album", root + "/backing/album/a",
              root + "/backing/album/b", root + "/local"})
            ASSERT_EQ(::mkdir(folder.constData(), 0755), 0) << folder.constData();
        MakeFile(root + "/backing/top.txt", 3);
        MakeFile(root + "/backing/album/photo.jpg", 5);
        MakeFile(root + "/local/here.txt", 1);
        volume = std::make_unique<TLinkVolume>(nas, root + "/backing");
        if (!volume->Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
        volume->Watchdog(kWatchdogMs);
        TDiskViewSetup setup = FakeSetup(&SystemDiskSources(), &machine, std::make_shared<TRecordingParts>());
        setup.Parts = std::make_shared<TFolderParts>();
        MakeView(setup);
        drive = view->ComputerNode->FindChild(QString::fromUtf8(nas));
        if (!drive) drive = tree->AddNode(view->ComputerNode, diDrive, nas, nas, nullptr);
        local = tree->AddNode(view->ComputerNode, diDrive, "local", dir.path() + "/local", nullptr);
    }
    void TearDown() override {
        // The view first: an answer that comes while the volume goes finds no view.
        tree.reset();
        view.reset();
        volume.reset();
        TDiskViewTest::TearDown();
    }
    // The drive and its album expanded and listed while the volume answers.
    void OpenAlbum() {
        tree->Toggle(drive);
        ASSERT_TRUE(PumpUntil([&] { return drive->GetChildCount() == 1; }));
        album = drive->FindChild("album");
        ASSERT_NE(album, nullptr);
        tree->Toggle(album);
        ASSERT_TRUE(PumpUntil([&] { return album->GetChildCount() == 2; }));
        ASSERT_TRUE(drive->Watchers && drive->Watchers->Recursive);
        ASSERT_TRUE(PumpUntil([&] { return Watched() == QList<QByteArray>({nas, nas + "/album"}); }));
    }
    // The folders the drive's recursive watch holds.
    QList<QByteArray> Watched() const {
        QList<QByteArray> paths;
        if (drive && drive->Watchers && drive->Watchers->Recursive)
            for (const auto& [path, wd] : drive->Watchers->Recursive->Wds)
                paths << path;
        return paths;
    }
    // Their distinct descriptors.
    int WatchedDescriptors() const {
        std::set<int> wds;
        if (drive && drive->Watchers && drive->Watchers->Recursive)
            for (const auto& [path, wd] : drive->Watchers->Recursive->Wds)
                wds.insert(wd);
        return static_cast<int>(wds.size());
    }
    // Until every descriptor and listing asked has answered and been applied.
    bool AllAnswered() {
        const bool done = PumpUntil(
            [&] { return AskedWatchFolderCount(view->WatcherThread) == 0 && RunningFolderReads() == 0; });
        PumpFor(100);
        return done;
    }
    QStringList Rows() const {
        QStringList rows;
        for (const TFileRow& r : files.Model()->Rows())
            rows << r.Caption;
        return rows;
    }

    QTemporaryDir dir;
    QByteArray nas;
    std::unique_ptr<TLinkVolume> volume;
    TDeviceList machine;
    TTreeExNode* drive = nullptr;
    TTreeExNode* local = nullptr;
    TTreeExNode* album = nullptr;
};

} // namespace

// Expanding the drive and listing its files while its folder never opens: the
// window's thread goes on, the node shows nothing, the silence is logged, and
// the folder is asked of the volume once; when the server goes, what the disk
// said is logged once and nothing was listed. (How often the silence is told
// depends on when each ask met it: a loaded machine may tell it twice.)
TEST_F(SilentFolderTest, AListingThatNeverAnswersHoldsNeitherTheWindowNorItsNode) {
    TTestLog log;
    volume->HoldListings();
    qint64 gap = 0;
    {
        const TGuiPulse pulse;
        QTimer::singleShot(0, [&] { tree->Toggle(drive); });
        PumpFor(300);
        QTimer::singleShot(0, [&] { tree->Select(drive); });
        PumpFor(kFolderAnswerMs + 300);
        gap = pulse.LongestGapMs();
    }
    EXPECT_FALSE(volume->FailedByWatchdog()) << "the tree waited for the volume";
    EXPECT_LE(gap, kMaxWindowGapMs) << "the window's thread stalled";
    EXPECT_TRUE(drive->Expanded());
    EXPECT_EQ(drive->GetChildCount(), 0);
    EXPECT_EQ(files.Model()->rowCount(), 0);
    // The selection waits on the expansion's read of the folder: the volume is not asked again.
    EXPECT_TRUE(PumpUntil([&] { return volume->HeldListings() >= 1; }));
    PumpFor(200);
    EXPECT_EQ(volume->HeldListings(), 1) << "the drive's folder was asked twice";
    const QStringList silent = log.Entries().filter("(the volume does not answer)");
    EXPECT_GE(silent.size(), 1) << log.Entries().join("\n").toStdString();
    for (const QString& entry : silent)
        EXPECT_TRUE(entry.contains(QString::fromUtf8(nas))) << entry.toStdString();

    volume->FailHeld();
    const QString failed = QString::fromLocal8Bit(strerror(ENOTCONN));
    EXPECT_TRUE(
        PumpUntil([&] { return !log.Entries().filter("Cannot list the folder.").filter(failed).isEmpty(); }));
    PumpFor(200);
    const QStringList listed = log.Entries().filter("Cannot list the folder.");
    EXPECT_GE(listed.filter("(the volume does not answer)").size(), 1) << listed.join("\n").toStdString();
    const QStringList told = listed.filter(failed);
    ASSERT_EQ(told.size(), 1) << listed.join("\n").toStdString();
    EXPECT_TRUE(told[0].contains(QString::fromUtf8(nas))) << told[0].toStdString();
    EXPECT_EQ(drive->GetChildCount(), 0);
    EXPECT_EQ(files.Model()->rowCount(), 0);
}

// A listing that comes after the window stopped waiting fills its node then,
// and the file list only while that node's files are the ones to show; one
// whose node went with a rebuild touches nothing.
TEST_F(SilentFolderTest, ALateListingReachesItsNodeOnlyIfItIsStillThere) {
    volume->HoldListings();
    tree->Toggle(drive);
    tree->Select(drive);
    EXPECT_EQ(drive->GetChildCount(), 0);
    EXPECT_EQ(files.Model()->rowCount(), 0);
    volume->ReleaseHeld();
    ASSERT_TRUE(PumpUntil([&] { return drive->GetChildCount() == 1 && files.Model()->rowCount() == 1; }));
    EXPECT_EQ(ChildNames(drive), QStringList({"album"}));
    EXPECT_EQ(Rows(), QStringList({"top.txt"}));

    // The album's files answer after another folder's are shown: they stay out of the list.
    TTreeExNode* album = drive->FindChild("album");
    ASSERT_NE(album, nullptr);
    volume->HoldListings();
    tree->Toggle(album);
    tree->Select(album);
    tree->Select(local);
    EXPECT_EQ(Rows(), QStringList({"here.txt"}));
    volume->ReleaseHeld();
    ASSERT_TRUE(PumpUntil([&] { return album->GetChildCount() == 2; }));
    EXPECT_EQ(ChildNames(album), QStringList({"a", "b"}));
    PumpFor(300);
    EXPECT_EQ(Rows(), QStringList({"here.txt"}));

    // A folder expanded and then rebuilt away before its listing answers.
    TTreeExNode* a = album->FindChild("a");
    ASSERT_NE(a, nullptr);
    volume->HoldListings();
    tree->Toggle(a);
    tree->Select(a);
    OnDirTreeEvent(a, teRefresh);
    volume->ReleaseHeld();
    PumpFor(500);
    EXPECT_FALSE(volume->FailedByWatchdog());
    for (int i = 0; i < view->ComputerNode->GetChildCount(); ++i)
        EXPECT_EQ(view->ComputerNode->GetChild(i)->GetChildCount(), 0)
            << view->ComputerNode->GetChild(i)->GetName().toStdString();
    EXPECT_EQ(files.Model()->rowCount(), 0);
}

// The whole volume silent, its disk information too, while the drive is expanded and selected, then
// again while its album is: each fills soon after the volume's answer, with nothing changed on it.
TEST_F(SilentFolderTest, AFolderAskedWhileItsVolumeIsSilentFillsOnceItAnswers) {
    struct TStep {
        QByteArray Folder; // below the drive
        QStringList Children, Files;
    };
    const TStep steps[] = {{"", {"album"}, {"top.txt"}}, {"album", {"a", "b"}, {"photo.jpg"}}};
    for (const TStep& step : steps) {
        SCOPED_TRACE(step.Folder.isEmpty() ? "the drive" : step.Folder.constData());
        TTreeExNode* node = step.Folder.isEmpty() ? drive : drive->FindChild(QString::fromUtf8(step.Folder));
        ASSERT_NE(node, nullptr);
        volume->HoldVolume();
        tree->Toggle(node);
        tree->Select(node);
        // Past every bound: the volume is told as one that does not answer.
        PumpFor(kDiskInfoAnswerMs + 300);
        EXPECT_FALSE(volume->FailedByWatchdog()) << "the tree waited for the volume";
        ASSERT_TRUE(node->Expanded());
        EXPECT_EQ(node->GetChildCount(), 0);
        EXPECT_EQ(files.Model()->rowCount(), 0);
        volume->ReleaseHeld();
        EXPECT_TRUE(
            PumpUntil([&] { return ChildNames(node) == step.Children && Rows() == step.Files; }, 4000))
            << ChildNames(node).join(",").toStdString() << " / " << Rows().join(",").toStdString();
    }
}

// The whole volume silent while the drive is asked, then no longer asked by the time the volume answers:
// its files once another folder's are shown, its folders once it is collapsed. The answer reads nothing
// of it (a volume that was silent may be so again) and changes neither the list nor the node.
TEST_F(SilentFolderTest, AVolumeThatAnswersLateReadsOnlyWhatIsStillAsked) {
    const struct {
        const char* Name;
        void (*Ask)(TTreeEx& tree, TTreeExNode* drive, TTreeExNode* local);
    } cases[] = {
        {"its files, another folder's shown since",
         [](TTreeEx& tree, TTreeExNode* drive, TTreeExNode* local) {
             tree.Select(drive);
             tree.Select(local);
         }},
        {"its folders, collapsed since",
         [](TTreeEx& tree, TTreeExNode* drive, TTreeExNode*) {
             tree.Toggle(drive);
             tree.Toggle(drive);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        volume->HoldVolume();
        c.Ask(*tree, drive, local);
        PumpFor(kDiskInfoAnswerMs + 300);
        EXPECT_FALSE(volume->FailedByWatchdog()) << "the tree waited for the volume";
        EXPECT_EQ(drive->GetChildCount(), 0);
        const QStringList rows = Rows();
        // The volume answers its disk information; a listing asked then waits, and is counted.
        const int listed = volume->HeldListings();
        volume->ReleaseHeld();
        volume->HoldListings();
        EXPECT_TRUE(PumpUntil([] { return RunningDiskInfoReads() == 0; }));
        PumpFor(300);
        EXPECT_EQ(volume->HeldListings(), listed) << "a folder no longer asked was read";
        volume->ReleaseHeld();
        ASSERT_TRUE(AllAnswered());
        EXPECT_EQ(drive->GetChildCount(), 0);
        EXPECT_EQ(Rows(), rows);
    }
}

// Expanding, collapsing and selecting a folder again while its listing waits starts no second one.
TEST_F(SilentFolderTest, OneListingOfAFolderAtATime) {
    volume->HoldListings();
    for (int i = 0; i < 3; ++i) {
        tree->Toggle(drive);
        tree->Toggle(drive);
    }
    tree->Toggle(drive);
    tree->Select(drive);
    OnDirTreeEvent(drive, 3);
    EXPECT_EQ(volume->HeldListings(), 1);
    EXPECT_FALSE(volume->FailedByWatchdog()) << "the tree waited for the volume";
    volume->ReleaseHeld();
    ASSERT_TRUE(PumpUntil([&] { return drive->GetChildCount() == 1 && files.Model()->rowCount() == 1; }));
    EXPECT_EQ(ChildNames(drive), QStringList({"album"}));
}

// The drive and its album listed while the volume answers, then the looks at its entries held:
// expanding a folder of the album holds neither the window's thread nor the tree, the folder's
// watch is logged once as one whose volume does not answer, and once the volume answers the
// folder is watched: a folder made in it shows.
TEST_F(SilentFolderTest, AFolderExpandedWhileItsVolumeIsSilentIsWatchedOnceItAnswers) {
    TTestLog log;
    const int outside = KernelWatchCount();
    OpenAlbum();
    TTreeExNode* a = album->FindChild("a");
    ASSERT_NE(a, nullptr);
    const QByteArray folder = nas + "/album/a";
    volume->HoldLookups();
    qint64 gap = 0;
    {
        const TGuiPulse pulse;
        QTimer::singleShot(0, [&] { tree->Toggle(a); });
        PumpFor(500);
        gap = pulse.LongestGapMs();
    }
    EXPECT_FALSE(volume->FailedByWatchdog()) << "the tree waited for the volume";
    EXPECT_LE(gap, kMaxWindowGapMs) << "the window's thread stalled";
    EXPECT_TRUE(a->Expanded());
    EXPECT_EQ(Watched(), QList<QByteArray>({nas, nas + "/album"}));
    EXPECT_TRUE(PumpUntil([&] { return !log.Entries().filter("Cannot watch the folder.").isEmpty(); }));

    volume->ReleaseHeld();
    ASSERT_TRUE(AllAnswered());
    EXPECT_EQ(Watched(), QList<QByteArray>({nas, nas + "/album", folder}));
    EXPECT_EQ(KernelWatchCount() - outside, WatchedDescriptors());
    ASSERT_EQ(::mkdir((folder + "/new").constData(), 0755), 0);
    EXPECT_TRUE(PumpUntil([&] { return a->FindChild("new") != nullptr; })) << "the folder is not watched";
    const QStringList silent = log.Entries().filter("Cannot watch the folder.");
    ASSERT_EQ(silent.size(), 1) << log.Entries().join("\n").toStdString();
    EXPECT_TRUE(silent[0].contains(QString::fromUtf8(folder) + " (the volume does not answer)"))
        << silent[0].toStdString();
}

// The album's file list is asked to watch it while the volume is silent; the kernel answers with
// the descriptor the drive's watch holds for the album, and the drive's watch gives it back (the
// album collapsed) before that answer is applied: the file list asks again and follows the album.
TEST_F(SilentFolderTest, ADescriptorGivenBackBeforeItsLateAnswerIsAskedAgain) {
    TTestLog log;
    const int outside = KernelWatchCount();
    OpenAlbum();
    volume->HoldLookups();
    tree->Select(album);
    ASSERT_TRUE(album->Watchers && album->Watchers->Flat);
    EXPECT_TRUE(album->Watchers->Flat->Wds.empty());
    volume->ReleaseHeld();
    // The kernel answers meanwhile; its answer waits for the window's thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    tree->Toggle(album);
    ASSERT_EQ(Watched(), QList<QByteArray>({nas}));
    ASSERT_TRUE(AllAnswered());
    ASSERT_TRUE(album->Watchers && album->Watchers->Flat);
    EXPECT_EQ(album->Watchers->Flat->Wds.size(), 1u);
    EXPECT_EQ(KernelWatchCount() - outside, 2);
    ASSERT_TRUE(PumpUntil([&] { return Rows() == QStringList({"photo.jpg"}); }))
        << log.Entries().join("\n").toStdString();
    MakeFile(nas + "/album/new.jpg", 1);
    EXPECT_TRUE(PumpUntil([&] { return files.Model()->rowCount() == 2; })) << "the album is not watched";
}

namespace {

// What happens to the tree while the watch of a folder of the album is asked of a silent volume,
// and the folders the drive's recursive watch holds once the volume has answered.
struct TLateWatchCase {
    const char* Name;
    void (*Act)(TTreeEx& tree, TTreeExNode* drive, TTreeExNode* album);
    std::vector<const char*> Watched; // below the drive, "" for the drive itself
};

void PrintTo(const TLateWatchCase& c, std::ostream* out) {
    *out << c.Name;
}

class LateWatchTest : public SilentFolderTest, public ::testing::WithParamInterface<TLateWatchCase> {};

} // namespace

// A folder collapsed, its parent collapsed, its drive's watch made again or the tree rebuilt before
// the folder's watch comes: it reaches only a watch that still wants it, and the kernel holds no
// descriptor that no watch holds.
TEST_P(LateWatchTest, ALateWatchReachesOnlyAWatchThatStillWantsIt) {
    const TLateWatchCase& c = GetParam();
    const int outside = KernelWatchCount();
    OpenAlbum();
    TTreeExNode* a = album->FindChild("a");
    ASSERT_NE(a, nullptr);
    volume->HoldLookups();
    tree->Toggle(a);
    ASSERT_TRUE(a->Expanded());
    c.Act(*tree, drive, album);
    EXPECT_FALSE(volume->FailedByWatchdog()) << "the tree waited for the volume";
    volume->ReleaseHeld();
    ASSERT_TRUE(AllAnswered());
    // A rebuilt tree has a new node for the drive.
    drive = view->ComputerNode->FindChild(QString::fromUtf8(nas));
    QList<QByteArray> expected;
    for (const char* below : c.Watched)
        expected << nas + below;
    EXPECT_EQ(Watched(), expected);
    EXPECT_EQ(KernelWatchCount() - outside, WatchedDescriptors());
    EXPECT_EQ(LiveWatcherCount(view->WatcherThread), expected.isEmpty() ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateWatchTest,
    ::testing::Values(
        TLateWatchCase{
            "FolderCollapsed",
            [](TTreeEx& tree, TTreeExNode*, TTreeExNode* album) { tree.Toggle(album->FindChild("a")); },
            {"", "/album"}},
        TLateWatchCase{"AlbumCollapsed",
                       [](TTreeEx& tree, TTreeExNode*, TTreeExNode* album) { tree.Toggle(album); },
                       {""}},
        TLateWatchCase{
            "DriveWatchMadeAgain",
            [](TTreeEx&, TTreeExNode* drive, TTreeExNode*) { OnDirTreeEvent(drive, teExpandEmpty); },
            {"", "/album", "/album/a"}},
        TLateWatchCase{"TreeRebuilt",
                       [](TTreeEx&, TTreeExNode* drive, TTreeExNode*) { OnDirTreeEvent(drive, teRefresh); },
                       {}}),
    [](const ::testing::TestParamInfo<TLateWatchCase>& info) { return std::string(info.param.Name); });
