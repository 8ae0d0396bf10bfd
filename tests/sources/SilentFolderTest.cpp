// The folder tree on a volume whose server answers statfs but stops answering
// within its folders: the window's thread never waits on it, and what answers
// late reaches only the nodes that are still there.
#include "sources/DiskView.h"

#include "scan/model/Device.h"
#include "sources/FileList.h"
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

#include <fcntl.h>
#include <sys/stat.h>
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
};

} // namespace

// Expanding the drive and listing its files while its folder never opens: the
// window's thread goes on, the node shows nothing, the silence is logged once;
// when the server goes, what the disk said is logged and nothing was listed.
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
    EXPECT_EQ(log.Entries().filter("(the volume does not answer)").size(), 1)
        << log.Entries().join("\n").toStdString();

    volume->FailHeld();
    EXPECT_TRUE(PumpUntil([&] { return log.Entries().filter("Cannot list the folder.").size() >= 2; }));
    PumpFor(200);
    const QStringList listed = log.Entries().filter("Cannot list the folder.");
    EXPECT_EQ(listed.filter("(the volume does not answer)").size(), 1) << listed.join("\n").toStdString();
    const QStringList told = listed.filter(QString::fromLocal8Bit(strerror(ENOTCONN)));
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
