#include "sources/FolderTree.h"

#include "core/Lang.h"
#include "scan/model/Device.h"

#include "SourcesTestSupport.h"
#include "TestSupport.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/OwnClock.h"

#include "sources/FileList.h"
#include "sources/FolderReads.h"
#include <QAbstractScrollArea>
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a look at a local folder may take on a loaded machine: well above a sound run.
constexpr int kLateAnswerMs = 20000;

void DoubleClick(QWidget* w, QPoint at) {
    Click(w, at);
    Mouse(w, QEvent::MouseButtonDblClick, at);
    Mouse(w, QEvent::MouseButtonRelease, at);
}

class TreeExViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lang.SetSource(lsLocalResource));
        AppLang = &lang;
        fake.AddDisk("vda", 254, 0, {{"removable", "0"}, {"queue/rotational", "0"}});
        fake.Mount("/", "/dev/vda", "ext4", 254, 0);
        fake.Mount("/home", "/dev/vda", "ext4", 254, 0, "rw", "/home");
        disks = fake.Sources();
        devices = std::make_unique<TDeviceList>(disks);
        area.resize(400, 300);
        area.show();
        folderTree =
            std::make_unique<TFolderTree>(&area, &files, 0, false, FakeSetup(&disks, devices.get(), parts));
        tree = folderTree->Tree();
        view = folderTree->View();
        face = folderTree->Face();
        face->OpenUrl = [this](const QUrl& url) {
            opened << url.toLocalFile();
            return true;
        };
    }
    void TearDown() override {
        folderTree.reset();
        AppLang = nullptr;
    }
    QWidget* viewport() { return area.viewport(); }
    // A point inside the part of a row.
    QPoint At(TTreeExNode* node, TTreeExPart part) {
        return tree->PartRect(node, part).topLeft() + QPoint(2, 3);
    }

    TLang lang{QDir::tempPath() + "/no-such-lang-folder", "<Corvina>"};
    TFakeDisks fake;
    TDiskSources disks;
    std::unique_ptr<TDeviceList> devices;
    std::shared_ptr<TRecordingParts> parts = std::make_shared<TRecordingParts>();
    QAbstractScrollArea area;
    TFileListView files;
    std::unique_ptr<TFolderTree> folderTree;
    TTreeEx* tree = nullptr;
    TDiskView* view = nullptr;
    TTreeExView* face = nullptr;
    QStringList opened;
};

} // namespace

TEST_F(TreeExViewTest, ClicksHitArrowIconTickBoxAndCaption) {
    EXPECT_EQ(DiskView, view);
    TTreeExNode* computer = view->ComputerNode;
    const QRect arrow = tree->PartRect(computer, tpArrow);
    ASSERT_EQ(arrow.topLeft(), QPoint(5, 27));
    const int x = arrow.left(), y = arrow.top() + 4;
    // x: the arrow toggles.
    Click(viewport(), {x, y});
    EXPECT_TRUE(computer->Expanded());
    EXPECT_EQ(tree->ShownRows().size(), 5u);
    // x + 17: the icon selects (a child of the root: no listing).
    Click(viewport(), {x + 17, y});
    EXPECT_EQ(tree->GetSelectedNode(), computer);
    // x + 40: the tick box ticks, and the tick spreads to the drives.
    Click(viewport(), {x + 40, y});
    EXPECT_EQ(computer->GetState(), cbChecked);
    EXPECT_EQ(computer->GetChild(1)->GetState(), cbChecked);
    // x + 55: the caption selects; a drive's selection lists its files.
    TTreeExNode* home = computer->FindChild("/home");
    Click(viewport(), tree->PartRect(home, tpCaption).topLeft() + QPoint(1, 4));
    EXPECT_EQ(tree->GetSelectedNode(), home);
    EXPECT_EQ(parts->Take(), QStringList({"CreateWatcher /home flat #1", "ListFolder /home list"}));
    // Between the parts nothing is hit; below the rows the background clears the selection.
    Click(viewport(), {x + 35, y});
    EXPECT_EQ(computer->GetState(), cbChecked);
    Click(viewport(), {200, 280});
    EXPECT_EQ(tree->GetSelectedNode(), nullptr);
    // A double click on a caption toggles, on the icon too.
    DoubleClick(viewport(), At(home, tpCaption));
    EXPECT_TRUE(home->Expanded());
    DoubleClick(viewport(), At(home, tpIcon));
    EXPECT_FALSE(home->Expanded());
    QStringList paths;
    tree->GetCheckedPaths(&paths);
    EXPECT_EQ(paths, QStringList({"/"}));
}

TEST_F(TreeExViewTest, SpaceTicksTheSelectedRowAndSpreads) {
    TTreeExNode* computer = view->ComputerNode;
    tree->Toggle(computer);
    TTreeExNode* root = computer->FindChild("/");
    tree->UserTick(computer);
    ASSERT_EQ(root->GetState(), cbChecked);
    Click(viewport(), At(root, tpCaption));
    ASSERT_EQ(tree->GetSelectedNode(), root);
    QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ");
    QApplication::sendEvent(&area, &space);
    // Unticked by the keyboard: the parent is recounted, so the scan leaves "/" out.
    EXPECT_EQ(root->GetState(), cbUnchecked);
    EXPECT_EQ(computer->GetState(), cbGrayed);
    QStringList paths;
    tree->GetCheckedPaths(&paths);
    EXPECT_EQ(paths, QStringList({"/home"}));
}

TEST_F(TreeExViewTest, RefreshRunsAfterTheMenuCommandReturned) {
    TTreeExNode* computer = view->ComputerNode;
    Click(viewport(), At(computer, tpCaption), Qt::RightButton);
    EXPECT_EQ(face->MenuNode(), computer);
    face->Menu()->hide();
    EXPECT_EQ(face->RefreshAction()->text(), "Refresh");
    EXPECT_EQ(face->OpenAction()->text(), GetText(11201));
    computer->SetCaption("before the rebuild");
    face->RefreshAction()->trigger();
    // Nothing is rebuilt inside the command: the node and its menu are still there.
    EXPECT_TRUE(tree->Contains(computer));
    EXPECT_EQ(view->ComputerNode->GetCaption(), " before the rebuild ");
    QCoreApplication::processEvents();
    EXPECT_EQ(view->ComputerNode->GetCaption(), " Computer ");
    EXPECT_EQ(view->ComputerNode->GetChildCount(), 2);
    // A right click on an arrow opens no menu.
    face->SetMenuNode(nullptr);
    Click(viewport(), At(view->ComputerNode, tpArrow), Qt::RightButton);
    EXPECT_EQ(face->MenuNode(), nullptr);
}

// Whether a node's path is a folder may answer after the window's wait (a loaded machine): the folder then
// opens when the answer comes, so every answer is waited for before what opened is read.
TEST_F(TreeExViewTest, OpenShowsOnlyAnExistingFolder) {
    QTemporaryDir dir;
    TTreeExNode* real = tree->AddNode(view->LibrariesNode, 8, "real", dir.path(), nullptr);
    TTreeExNode* gone = tree->AddNode(view->LibrariesNode, 8, "gone", dir.path() + "/gone", nullptr);
    for (TTreeExNode* node : {real, gone, view->ComputerNode}) {
        face->SetMenuNode(node);
        face->OpenAction()->trigger();
    }
    EXPECT_TRUE(PumpUntil([] { return RunningFolderReads() == 0; }, kLateAnswerMs))
        << "a look never answered";
    QCoreApplication::sendPostedEvents(); // the late answers, told once their reads ended
    EXPECT_EQ(opened, QStringList({dir.path()}));
}

// A folder on a volume that stops answering within its folders: the window does not wait
// for the look at it, and the folder opens once the look answers.
TEST_F(TreeExViewTest, OpenNeverWaitsOnAFolderThatDoesNotAnswer) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    QTemporaryDir dir;
    const QByteArray root = QFile::encodeName(dir.path());
    for (const QByteArray& folder : {root + "/nas", root + "/backing", root + "/backing/album"})
        ASSERT_EQ(::mkdir(folder.constData(), 0755), 0);
    TLinkVolume volume(root + "/nas", root + "/backing");
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    volume.Watchdog(8000);
    const QString album = dir.path() + "/nas/album";
    TTreeExNode* node = tree->AddNode(view->LibrariesNode, 8, "album", album, nullptr);
    volume.HoldLookups();
    qint64 gap = 0;
    {
        const TGuiPulse pulse;
        QTimer::singleShot(0, [&] {
            face->SetMenuNode(node);
            face->OpenAction()->trigger();
        });
        PumpFor(400);
        gap = pulse.LongestGapMs();
    }
    EXPECT_FALSE(volume.FailedByWatchdog()) << "the window waited for the volume";
    EXPECT_LE(gap, kMaxWindowGapMs) << "the window's thread stalled";
    EXPECT_TRUE(opened.isEmpty());
    volume.ReleaseHeld();
    EXPECT_TRUE(PumpUntil([&] { return !opened.isEmpty(); }));
    EXPECT_EQ(opened, QStringList({album}));
}

TEST_F(TreeExViewTest, PaintsTheVisibleRowsAndScrolls) {
    for (int i = 0; i < 200; ++i)
        tree->AddNode(view->LibrariesNode, 8, QString("folder %1").arg(i), QString("/f%1").arg(i), nullptr);
    tree->Toggle(view->LibrariesNode);
    tree->Select(view->LibrariesNode->GetChild(0));
    QImage shot = viewport()->grab().toImage();
    // The selected caption has its blue background; the rest of the box is not one colour.
    const QRect caption = tree->PartRect(view->LibrariesNode->GetChild(0), tpCaption);
    EXPECT_EQ(shot.pixelColor(caption.center().x(), caption.top() + 1), QColor(118, 170, 233));
    EXPECT_NE(shot.pixelColor(1, 1), shot.pixelColor(tree->PartRect(view->LibrariesNode, tpIcon).center()));
    // The scroll bar spans the rows; moving it moves the rows.
    QScrollBar* bar = area.verticalScrollBar();
    EXPECT_EQ(bar->maximum(), tree->VertRange - viewport()->height());
    bar->setValue(220);
    EXPECT_EQ(tree->VertPosition, 220);
    TTreeExPart part = tpNone;
    EXPECT_EQ(tree->HitTest(QPoint(20, 5 + 3), &part), tree->ShownRows()[10]);
}

namespace {

void Key(QWidget* w, int key, const QString& text = {}) {
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(w, &press);
}

QString SelectedName(TTreeEx* tree) {
    return tree->GetSelectedNode() ? tree->GetSelectedNode()->GetCaption().trimmed() : QString("(none)");
}

} // namespace

// The keys of a tree view move the selection over the shown rows, fold and unfold.
TEST_F(TreeExViewTest, KeysMoveTheSelectionFoldAndUnfold) {
    // Top rows: Libraries, Computer, Network.
    Key(&area, Qt::Key_Down);
    EXPECT_EQ(SelectedName(tree), "Libraries");
    Key(&area, Qt::Key_End);
    EXPECT_EQ(SelectedName(tree), "Network");
    Key(&area, Qt::Key_Up);
    EXPECT_EQ(SelectedName(tree), "Computer");
    // Right unfolds (the drives are there already), Right again goes to the first child.
    Key(&area, Qt::Key_Right);
    EXPECT_TRUE(view->ComputerNode->Expanded());
    Key(&area, Qt::Key_Right);
    EXPECT_EQ(tree->GetSelectedNode(), view->ComputerNode->GetChild(0));
    // On a folded child Right fills it: the disk view is asked for its subfolders.
    parts->Take();
    Key(&area, Qt::Key_Right);
    EXPECT_TRUE(view->ComputerNode->GetChild(0)->Expanded());
    EXPECT_TRUE(parts->Take().contains("ListFolder / fill"));
    // Left folds the unfolded row, then goes up to the parent, then folds the parent.
    Key(&area, Qt::Key_Left);
    EXPECT_FALSE(view->ComputerNode->GetChild(0)->Expanded());
    Key(&area, Qt::Key_Left);
    EXPECT_EQ(tree->GetSelectedNode(), view->ComputerNode);
    Key(&area, Qt::Key_Left);
    EXPECT_FALSE(view->ComputerNode->Expanded());
    // At a top row Left has no parent to go to: the selection stays.
    Key(&area, Qt::Key_Left);
    EXPECT_EQ(tree->GetSelectedNode(), view->ComputerNode);
    Key(&area, Qt::Key_Home);
    EXPECT_EQ(SelectedName(tree), "Libraries");
    Key(&area, Qt::Key_Up); // nothing above the first row
    EXPECT_EQ(SelectedName(tree), "Libraries");
    // Keys with Ctrl are not the tree's.
    QKeyEvent ctrlDown(QEvent::KeyPress, Qt::Key_Down, Qt::ControlModifier);
    QApplication::sendEvent(&area, &ctrlDown);
    EXPECT_EQ(SelectedName(tree), "Libraries");
}

// Typed characters find a row by the start of its caption; Page Down moves a
// page and scrolls the selection into view.
TEST_F(TreeExViewTest, TypingFindsARowAndPagesScrollToTheSelection) {
    tree->Toggle(view->LibrariesNode);
    // Libraries: Desktop, Documents, Pictures, Movies, Music, Downloads.
    Key(&area, Qt::Key_M, "m");
    EXPECT_EQ(SelectedName(tree), "Movies");
    Key(&area, Qt::Key_U, "u");
    EXPECT_EQ(SelectedName(tree), "Music");
    // After a pause the same character again steps through the rows it starts.
    PumpFor(QApplication::keyboardInputInterval() + 50);
    for (const char* expected : {"Downloads", "Desktop", "Documents", "Downloads"}) {
        Key(&area, Qt::Key_D, "D");
        EXPECT_EQ(SelectedName(tree), expected);
    }
    PumpFor(QApplication::keyboardInputInterval() + 50);
    Key(&area, Qt::Key_Q, "q"); // no caption starts so: the selection stays
    EXPECT_EQ(SelectedName(tree), "Downloads");

    for (int i = 0; i < 100; ++i)
        tree->AddNode(view->LibrariesNode, 8, QString("folder %1").arg(i), QString("/f%1").arg(i), nullptr);
    tree->UpdateLayout();
    QScrollBar* bar = area.verticalScrollBar();
    const int rowsInView = viewport()->height() / TreeExMetrics::kRowPitch;
    Key(&area, Qt::Key_Home);
    Key(&area, Qt::Key_PageDown);
    const std::vector<TTreeExNode*>& rows = tree->ShownRows();
    const auto index = [&] {
        return int(std::find(rows.begin(), rows.end(), tree->GetSelectedNode()) - rows.begin());
    };
    EXPECT_EQ(index(), rowsInView - 1);
    Key(&area, Qt::Key_End);
    EXPECT_EQ(index(), int(rows.size()) - 1);
    // The last row lies inside the viewport.
    const QRect last = tree->PartRect(tree->GetSelectedNode(), tpCaption);
    EXPECT_GT(bar->value(), 0);
    EXPECT_TRUE(viewport()->rect().contains(last.center())) << last.y();
    Key(&area, Qt::Key_Home);
    EXPECT_EQ(bar->value(), 0);
    Key(&area, Qt::Key_PageDown);
    Key(&area, Qt::Key_PageDown);
    EXPECT_EQ(index(), 2 * (rowsInView - 1));
    EXPECT_TRUE(viewport()->rect().contains(tree->PartRect(tree->GetSelectedNode(), tpCaption).center()));
    Key(&area, Qt::Key_PageUp);
    EXPECT_EQ(index(), rowsInView - 1);
}
