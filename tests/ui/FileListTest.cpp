// The folder file list of the main window: opening a file and the view styles.
#include "sources/FileList.h"
#include "core/gui/FileOpener.h"
#include "sources/DiskView.h"

#include "MainEnv.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/OwnClock.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QFile>
#include <QListView>
#include <QMenu>
#include <QTimer>

#include <unistd.h>

namespace {

// How long a local folder's listing may take on a loaded machine: well above a sound run.
constexpr int kLateAnswerMs = 20000;

class FileList : public MainEnv {
public:
    void SetUp() override {
        MainEnv::SetUp();
        SetUrlOpener([this](const QUrl& url) {
            opened << LocalFileBytes(url);
            return true;
        });
    }
    void TearDown() override {
        SetUrlOpener({});
        MainEnv::TearDown();
    }
    // A folder of the temporary tree, shown under Computer and selected.
    TTreeExNode* SelectFolder(const QStringList& fileNames) {
        const QString folder = dir.path() + "/listed";
        QDir().mkpath(folder);
        for (const QString& name : fileNames) {
            QFile file(folder + "/" + name);
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        }
        TTreeExNode* node = DiskView->Tree->AddNode(DiskView->ComputerNode, diDrive, folder, folder, nullptr);
        DiskView->Tree->Select(node);
        return node;
    }
    QList<QByteArray> opened;
};

} // namespace

TEST_F(FileList, OpensTheSelectedFileOfTheSelectedFolderAndNothingElse) {
    TfMain& f = make();
    const size_t shown = boxes.boxes.size(); // what the start-up showed
    // No folder selected.
    f.lvFilesDblClick();
    SelectFolder({"a.txt"});
    // The listing may answer after the window's wait (a loaded machine): the list fills when it does.
    ASSERT_TRUE(PumpUntil([&] { return f.lvFiles->Model()->rowCount() == 1; }, kLateAnswerMs))
        << f.lvFiles->Model()->rowCount() << " rows";
    // A folder but no file selected.
    f.lvFilesDblClick();
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(boxes.boxes.size(), shown);

    f.lvFiles->SelectRow(0);
    f.miFilesOpen->trigger();
    ASSERT_TRUE(PumpUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened[0], QFile::encodeName(dir.path() + "/listed/a.txt"));

    // Gone before the double click: a message that names it, nothing opened.
    ASSERT_TRUE(QFile::remove(dir.path() + "/listed/a.txt"));
    f.lvFilesDblClick();
    ASSERT_TRUE(PumpUntil([&] { return boxes.boxes.size() > shown; }));
    PumpFor(50);
    EXPECT_EQ(opened.size(), 1);
    ASSERT_EQ(boxes.boxes.size(), shown + 1);
    EXPECT_TRUE(boxes.boxes.back().text.contains("listed/a.txt"));
}

// A file of a folder on a mount whose server stopped answering: the look before it opens waits on a
// worker, the window answers meanwhile, and once the mount fails the file is told as gone.
TEST_F(FileList, AFileOnAMountThatNeverAnswersHoldsNotTheWindow) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TfMain& f = make();
    const size_t shown = boxes.boxes.size();
    const QString nas = dir.path() + "/nas";
    ASSERT_TRUE(QDir().mkpath(nas));
    TDeadFuse dead(QFile::encodeName(nas));
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    dead.Watchdog(6000);
    TTreeExNode* node = DiskView->Tree->AddNode(DiskView->ComputerNode, diDrive, nas, nas, nullptr);
    DiskView->Tree->Select(node);
    PumpFor(300); // what selecting the silent drive logs
    TFileRow row;
    row.Name = "photo.jpg";
    row.Caption = "photo.jpg";
    f.lvFiles->Model()->SetRows({row});
    f.lvFiles->SelectRow(0);
    {
        const TGuiPulse pulse;
        QTimer::singleShot(0, [&] { f.lvFilesDblClick(); });
        PumpFor(500);
        EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
    }
    EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
    EXPECT_EQ(boxes.boxes.size(), shown);
    dead.Abort();
    ASSERT_TRUE(PumpUntil([&] { return boxes.boxes.size() > shown; }));
    EXPECT_TRUE(boxes.boxes.back().text.contains("nas/photo.jpg")) << boxes.boxes.back().text.toStdString();
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(FileList, ViewStylesKeepTheRowsAndGiveTheFocusToTheTree) {
    TfMain& f = make();
    SelectFolder({"a.jpg", "b.mp3", "c.txt"});
    EXPECT_EQ(f.lvFiles->ViewStyle(), vsReport);
    // Each row's picture is its name's media type; other types show the plain file.
    for (const TFileRow& row : f.lvFiles->Model()->Rows())
        EXPECT_EQ(row.Image, row.Name == "a.jpg" ? 1 : row.Name == "b.mp3" ? 3 : 0) << row.Name.constData();
    EXPECT_FALSE(f.miFilesViewStyleSmallIcon->isVisible());
    const struct {
        QAction* item;
        TViewStyle style;
    } items[] = {{f.miFilesViewStyleList, vsList},
                 {f.miFilesViewStyleIcon, vsIcon},
                 {f.miFilesViewStyleReport, vsReport}};
    for (const auto& c : items) {
        f.lvFiles->setFocus();
        c.item->trigger();
        EXPECT_EQ(f.lvFiles->ViewStyle(), c.style);
        EXPECT_EQ(f.lvFiles->Model()->rowCount(), 3);
        EXPECT_EQ(f.focusWidget(), f.sbDirs);
    }
    EXPECT_EQ(f.lvFiles->Icons()->viewMode(), QListView::IconMode);
    // A new text pass does not bring the hidden item back.
    f.ApplyLanguageTexts();
    EXPECT_FALSE(f.miFilesViewStyleSmallIcon->isVisible());
}
