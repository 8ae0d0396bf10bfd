// The folder listing and the directory watches on real temporary trees.
#include "sources/DiskView.h"

#include "core/Lang.h"
#include "core/WaitForObjects.h"
#include "core/gui/FileOpener.h"
#include "platform/Thread.h"
#include "scan/model/Device.h"
#include "scan/model/ScanItem.h"
#include "sources/FileList.h"
#include "sources/FolderTree.h"
#include "tests/support/CountingParts.h"

#include "SourcesTestSupport.h"
#include "TestSupport.h"

#include <QAbstractScrollArea>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void MakeFile(const QByteArray& path, int size) {
    const int fd = open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path.constData();
    const QByteArray data(size, 'x');
    ASSERT_EQ(write(fd, data.constData(), static_cast<size_t>(size)), size);
    close(fd);
}

int Mkdir(const QByteArray& path) {
    return mkdir(path.constData(), 0755);
}
int Rename(const QByteArray& from, const QByteArray& to) {
    return rename(from.constData(), to.constData());
}
int Unlink(const QByteArray& path) {
    return unlink(path.constData());
}
int Rmdir(const QByteArray& path) {
    return rmdir(path.constData());
}

// Serves the waiting thread's reports, and the listings that answer late, until done() holds; false after the
// bound, far above what a machine loaded with other tests takes.
template <class F> bool AwaitReports(F done, int boundMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > boundMs) return false;
        QCoreApplication::processEvents();
        CheckSynchronize(20);
    }
    return true;
}

int CountContaining(const QStringList& entries, const QString& text) {
    int n = 0;
    for (const QString& e : entries)
        n += e.contains(text) ? 1 : 0;
    return n;
}

class ListingTest : public TDiskViewTest {
protected:
    void SetUp() override {
        TDiskViewTest::SetUp();
        root = QFile::encodeName(dir.path());
    }
    void TearDown() override {
        TDiskViewTest::TearDown();
        SetUrlOpener({});
    }
    void Build(bool followLinks = false, bool skipHidden = false, int dateFormat = 0) {
        TDiskViewSetup setup = FakeSetup(&disks, devices.get(), std::make_shared<TRecordingParts>());
        setup.Parts = parts;
        setup.SkipHiddenFolders = [skipHidden] { return skipHidden; };
        MakeView(setup, followLinks, dateFormat);
    }
    // A drive node for a folder of the temporary tree (its recursive watch comes with expanding it).
    TTreeExNode* Drive(const QByteArray& name) {
        const QByteArray path = root + "/" + name;
        Mkdir(path);
        return tree->AddNode(view->ComputerNode, diDrive, nsScan::PathText(path), nsScan::PathText(path),
                             nullptr);
    }
    QStringList Rows() const {
        QStringList rows;
        for (const TFileRow& r : files.Model()->Rows())
            rows << r.Caption + "|" + r.SizeText;
        return rows;
    }

    QTemporaryDir dir;
    QByteArray root;
    std::shared_ptr<TCountingParts> parts = std::make_shared<TCountingParts>();
};

} // namespace

TEST_F(ListingTest, SubfoldersByTheRulesOfHiddenLinksAndRecycleFolders) {
    const QByteArray d = root + "/d";
    ASSERT_EQ(Mkdir(d), 0);
    for (const char* name : {"plain", ".hidden", ".Trash", ".TRASH", ".Trash-1000", ".trash-1000",
                             "$Recycle.Bin", "$RECYCLE.BIN", ".Trash-x", "sub"})
        ASSERT_EQ(Mkdir(d + "/" + name), 0) << name;
    ASSERT_EQ(symlink("sub", (d + "/link").constData()), 0);
    MakeFile(d + "/file", 1);
    struct Case {
        bool skipHidden, follow;
        QStringList expected;
    } cases[] = {
        {false, false, {".Trash-x", ".hidden", "plain", "sub"}},
        {true, false, {"plain", "sub"}},
        {false, true, {".Trash-x", ".hidden", "link", "plain", "sub"}},
        {true, true, {"link", "plain", "sub"}},
    };
    for (const Case& c : cases) {
        Build(c.follow, c.skipHidden);
        TTreeExNode* drive = Drive("d");
        tree->Toggle(drive);
        ASSERT_TRUE(AwaitReports([&] { return drive->GetChildCount() == c.expected.size(); }));
        QStringList names = ChildNames(drive);
        names.sort();
        EXPECT_EQ(names, c.expected) << c.skipHidden << c.follow;
        // The refresh adds the same folders, except hidden ones, and never a recycle folder.
        while (drive->GetChildCount())
            tree->DeleteNode(drive->GetChild(0));
        view->RefreshSubtree(drive);
        names = ChildNames(drive);
        names.sort();
        QStringList refreshed = c.expected.filter(QRegularExpression("^[^.]"));
        EXPECT_EQ(names, refreshed) << c.skipHidden << c.follow;
        tree.reset();
        view.reset();
    }
}

// The runner's home trash is never a folder of the tree, whatever leads to it (a
// link to it, with links followed); a folder with its name elsewhere is listed.
TEST_F(ListingTest, TheHomeTrashIsNoFolderOfTheTree) {
    const QByteArray d = root + "/d";
    for (const QByteArray& folder : {d, d + "/share", d + "/share/Trash", d + "/share/Trash/files",
                                     d + "/share/mine", d + "/other", d + "/other/Trash"})
        ASSERT_EQ(Mkdir(folder), 0) << folder.constData();
    ASSERT_EQ(symlink("Trash", (d + "/share/to-trash").constData()), 0);
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", d + "/share");
    for (const bool follow : {false, true}) {
        SCOPED_TRACE(follow);
        Build(follow);
        TTreeExNode* drive = Drive("d");
        tree->Toggle(drive);
        TTreeExNode* share = drive->FindChild("share");
        TTreeExNode* other = drive->FindChild("other");
        ASSERT_TRUE(share && other);
        tree->Toggle(share);
        tree->Toggle(other);
        EXPECT_EQ(ChildNames(share).join('|').toStdString(), "mine");
        EXPECT_EQ(ChildNames(other).join('|').toStdString(), "Trash");
        // The refresh adds no more.
        view->RefreshSubtree(drive);
        EXPECT_EQ(ChildNames(share).join('|').toStdString(), "mine");
        tree.reset();
        view.reset();
    }
    qputenv("XDG_DATA_HOME", oldXdg);
}

// readdir's order is the disk's: the listing puts the subfolders in caption
// order, and a folder made later under the watch takes its place in that order.
TEST_F(ListingTest, SubfoldersAreListedInCaptionOrderWithNumbersByValue) {
    const QByteArray d = root + "/sorted";
    ASSERT_EQ(Mkdir(d), 0);
    // Made in an order readdir may keep; enough names that a lucky order is unlikely.
    for (const char* name : {"photo10", "Zeta", "photo2", "alpha", "Photo1", "beta", "photo02b", "10", "9",
                             "Éclair", "_misc", "Alpha"})
        ASSERT_EQ(Mkdir(d + "/" + name), 0) << name;
    Build();
    TTreeExNode* drive = Drive("sorted");
    tree->Toggle(drive);
    // A listing that answers after the expansion's wait, as on a loaded machine, is filled in then.
    ASSERT_TRUE(AwaitReports([&] { return drive->GetChildCount() == 12; }));
    EXPECT_EQ(ChildNames(drive), QStringList({"9", "10", "_misc", "Alpha", "alpha", "beta", "Photo1",
                                              "photo2", "photo02b", "photo10", "Zeta", "Éclair"}));
    ASSERT_EQ(Mkdir(d + "/photo3"), 0);
    ASSERT_TRUE(AwaitReports([&] { return drive->GetChildCount() == 13; }));
    EXPECT_EQ(ChildNames(drive).indexOf("photo3"), ChildNames(drive).indexOf("photo02b") + 1);
}

TEST_F(ListingTest, FilesWithSizesDatesHiddenAndBytesThatAreNoUtf8) {
    const QByteArray d = root + "/files";
    ASSERT_EQ(Mkdir(d), 0);
    ASSERT_EQ(Mkdir((d + "/folder")), 0);
    MakeFile(d + "/empty", 0);
    MakeFile(d + "/small", 1023);
    MakeFile(d + "/.hidden", 1024);
    MakeFile(d + "/three.jpg", 3000);
    const QByteArray odd = QByteArray("caf\xe9\nline.mp3");
    MakeFile(d + "/" + odd, 5);
    // 2018-12-25 12:00 local time.
    struct tm t {};
    t.tm_year = 118, t.tm_mon = 11, t.tm_mday = 25, t.tm_hour = 12, t.tm_isdst = -1;
    const timespec times[2] = {{mktime(&t), 0}, {mktime(&t), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d + "/small").constData(), times, 0), 0);

    const struct {
        int format;
        QString date;
    } dates[] = {{0, "25/12/2018"}, {1, "2018/12/25"}, {2, "12/25/2018"}, {-1, ""}};
    for (const auto& c : dates) {
        Build(false, false, c.format);
        TTreeExNode* node = Drive("files");
        view->ListFolderOnDisk(node, false, true);
        QStringList rows = Rows();
        rows.sort();
        const QString oddText = nsScan::PathText(odd);
        QStringList expected = {".hidden|1 KiB", "empty|0 B", "small|1023 B", "three.jpg|3 KiB",
                                oddText + "|5 B"};
        expected.sort();
        EXPECT_EQ(rows, expected);
        for (const TFileRow& r : files.Model()->Rows()) {
            if (r.Name == "small") {
                EXPECT_EQ(r.DateText, c.date) << c.format;
            }
        }
        tree.reset();
        view.reset();
    }

    // The name that is not UTF-8 opens by its bytes.
    Build();
    TTreeExNode* node = Drive("files");
    view->ListFolderOnDisk(node, false, true);
    QList<QUrl> opened;
    SetUrlOpener([&](const QUrl& url) {
        opened << url;
        return true;
    });
    int row = -1;
    for (size_t i = 0; i < files.Model()->Rows().size(); ++i)
        if (files.Model()->Rows()[i].Name == odd) row = static_cast<int>(i);
    ASSERT_GE(row, 0);
    const QByteArray path = view->FilePath(node, row);
    EXPECT_EQ(path, d + "/" + odd);
    EXPECT_EQ(OpenLocalFile(path), TOpenResult::Opened);
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(LocalFileBytes(opened[0]), d + "/" + odd);
    // Gone before the double click: missing, and nothing is opened.
    ASSERT_EQ(unlink(path.constData()), 0);
    EXPECT_EQ(OpenLocalFile(path), TOpenResult::Missing);
    EXPECT_EQ(opened.size(), 1);
}

TEST_F(ListingTest, AnUnreadableFolderListsNothingWithOneWarning) {
    TTestLog log;
    Build();
    TTreeExNode* node =
        tree->AddNode(view->ComputerNode, diDrive, "gone", nsScan::PathText(root + "/gone"), nullptr);
    files.Model()->SetRows({TFileRow{"old", "old", "1 B", "", 0}});
    view->ListFolderOnDisk(node, true, true);
    EXPECT_EQ(node->GetChildCount(), 0);
    EXPECT_EQ(files.Model()->rowCount(), 0);
    EXPECT_EQ(CountContaining(log.Entries(), "Cannot list the folder."), 1);
}

TEST_F(ListingTest, WatchedDriveFollowsFoldersCreatedAndRenamed) {
    Build();
    TTreeExNode* drive = Drive("drive");
    tree->Toggle(drive);
    ASSERT_NE(drive->Watchers, nullptr);
    ASSERT_NE(drive->Watchers->Recursive, nullptr);
    const TDirWatcher* watch = drive->Watchers->Recursive;
    // The kernel's descriptor comes from a worker, on a busy machine after the toggle: a folder made
    // before it is there is no change of a watched folder.
    ASSERT_TRUE(AwaitReports([&] { return watch->RootWd >= 0; }));
    // Each folder made while the drive is watched takes its place in caption order.
    for (const char* name : {"x", "d", "b"}) {
        const int count = drive->GetChildCount();
        ASSERT_EQ(Mkdir(root + "/drive/" + name), 0);
        ASSERT_TRUE(AwaitReports([&] { return drive->GetChildCount() == count + 1; })) << name;
    }
    ASSERT_EQ(Mkdir(root + "/drive/x/deep"), 0);
    EXPECT_EQ(ChildNames(drive), QStringList({"b", "d", "x"}));

    // A new folder goes in caption order.
    ASSERT_EQ(Mkdir(root + "/drive/c"), 0);
    ASSERT_TRUE(AwaitReports([&] { return drive->GetChildCount() == 4; }));
    EXPECT_EQ(ChildNames(drive), QStringList({"b", "c", "d", "x"}));

    // A rename: the old node goes and the new one is inserted in order.
    ASSERT_EQ(Rename(root + "/drive/c", root + "/drive/a"), 0);
    ASSERT_TRUE(AwaitReports([&] { return drive->FindChild("a") && !drive->FindChild("c"); }));
    EXPECT_EQ(ChildNames(drive), QStringList({"a", "b", "d", "x"}));

    // An expanded descendant is watched too; a collapsed one is not visited.
    TTreeExNode* x = drive->FindChild("x");
    tree->Toggle(x);
    // Its listing and its descriptor come from workers, each applied when it comes.
    ASSERT_TRUE(AwaitReports([&] { return ChildNames(x) == QStringList({"deep"}); }))
        << ChildNames(x).join(' ').toStdString();
    ASSERT_TRUE(AwaitReports([&] { return watch->Wds.size() == 2u; })) << watch->Wds.size();
    ASSERT_EQ(Mkdir(root + "/drive/x/new"), 0);
    ASSERT_TRUE(AwaitReports([&] { return x->GetChildCount() == 2; }));
    EXPECT_EQ(ChildNames(x), QStringList({"deep", "new"}));
    tree->Toggle(x); // collapsed: its children dropped, its descriptor given back
    EXPECT_EQ(drive->Watchers->Recursive->Wds.size(), 1u);

    // On a volume that keeps case, a rename in case alone is a rename.
    ASSERT_EQ(Rename(root + "/drive/b", root + "/drive/B"), 0);
    ASSERT_TRUE(AwaitReports([&] { return drive->FindChild("B") && !drive->FindChild("b"); }));
}

TEST_F(ListingTest, FileWritesDoNotRelistNewFilesDo) {
    Build();
    ASSERT_EQ(Mkdir(root + "/sel"), 0);
    MakeFile(root + "/sel/one.txt", 3);
    TTreeExNode* fence = Drive("fence");
    tree->Toggle(fence);
    TTreeExNode* node = Drive("sel");
    tree->Select(node);
    ASSERT_NE(node->Watchers->Flat, nullptr);
    EXPECT_EQ(parts->Relists, 1);
    EXPECT_EQ(Rows(), QStringList({"one.txt|3 B"}));

    // A write changes no name. The fence's folder is reported after it, from the same queue.
    MakeFile(root + "/sel/one.txt", 2000);
    ASSERT_EQ(Mkdir(root + "/fence/f1"), 0);
    ASSERT_TRUE(AwaitReports([&] { return fence->GetChildCount() == 1; }));
    EXPECT_EQ(parts->Relists, 1);

    MakeFile(root + "/sel/two.txt", 1);
    ASSERT_TRUE(AwaitReports([&] { return files.Model()->rowCount() == 2; }));
    EXPECT_EQ(parts->Relists, 2);
    // A folder made in the selected folder is no file: the list stays.
    ASSERT_EQ(Mkdir(root + "/sel/sub"), 0);
    ASSERT_EQ(Mkdir(root + "/fence/f2"), 0);
    ASSERT_TRUE(AwaitReports([&] { return fence->GetChildCount() == 2; }));
    EXPECT_EQ(parts->Relists, 2);
}

TEST_F(ListingTest, The63rdWatchIsRefusedAndAReleaseMakesRoom) {
    TTestLog log;
    Build();
    std::vector<TDirWatcher*> watchers;
    TTreeExNode* node = Drive("many");
    for (int i = 0; i < kMaxDirWatchers; ++i) {
        const QByteArray path = root + "/many/" + QByteArray::number(i);
        ASSERT_EQ(Mkdir(path), 0);
        TDirWatcher* w = CreateWatcher(*view, &view->WatcherThread, QString::fromUtf8(path), false, node);
        ASSERT_NE(w, nullptr) << i;
        watchers.push_back(w);
    }
    EXPECT_EQ(LiveWatcherCount(view->WatcherThread), 62);
    EXPECT_EQ(CreateWatcher(*view, &view->WatcherThread, QString::fromUtf8(root + "/many"), false, node),
              nullptr);
    const QStringList entries = log.Entries();
    ASSERT_EQ(CountContaining(entries, "No more Free place."), 1);
    EXPECT_TRUE(entries.filter("No more Free place.").first().contains("88"));
    ReleaseWatcher(&view->WatcherThread, watchers.back());
    watchers.pop_back();
    TDirWatcher* w =
        CreateWatcher(*view, &view->WatcherThread, QString::fromUtf8(root + "/many"), false, node);
    ASSERT_NE(w, nullptr);
    watchers.push_back(w);
    for (TDirWatcher* each : watchers)
        ReleaseWatcher(&view->WatcherThread, each);
    EXPECT_EQ(LiveWatcherCount(view->WatcherThread), 0);
}

TEST_F(ListingTest, DeletingTheWatchedFolderEndsItsWatchOnce) {
    TTestLog log;
    Build();
    TTreeExNode* fence = Drive("fence");
    tree->Toggle(fence);
    TTreeExNode* node = Drive("doomed");
    MakeFile(root + "/doomed/a", 1);
    tree->Select(node);
    // The listing may answer after the window's wait (a loaded machine): the list fills when it does.
    ASSERT_TRUE(AwaitReports([&] { return files.Model()->rowCount() == 1; }, 20000));
    ASSERT_NE(node->Watchers->Flat, nullptr);
    ASSERT_EQ(Unlink(root + "/doomed/a"), 0);
    ASSERT_EQ(Rmdir(root + "/doomed"), 0);
    ASSERT_TRUE(AwaitReports([&] { return node->Watchers->Flat == nullptr; }));
    EXPECT_EQ(files.Model()->rowCount(), 0);
    EXPECT_EQ(LiveWatcherCount(view->WatcherThread), 1); // the fence's
    // Later changes find no watch of the folder: no further entry, no refresh loop.
    ASSERT_EQ(Mkdir(root + "/fence/f"), 0);
    ASSERT_TRUE(AwaitReports([&] { return fence->GetChildCount() == 1; }));
    EXPECT_EQ(CountContaining(log.Entries(), "Watched folder gone"), 1);
}

TEST_F(ListingTest, LateReportsTouchNothing) {
    Build();
    TTreeExNode* fence = Drive("fence");
    tree->Toggle(fence);
    TTreeExNode* node = Drive("late");
    tree->Select(node);
    const int relists = parts->Relists;

    // A change queued for a watch released before the report is served.
    MakeFile(root + "/late/a", 1);
    tree->ClearSelection();
    ASSERT_EQ(node->Watchers->Flat, nullptr);
    ASSERT_EQ(Mkdir(root + "/fence/f1"), 0);
    ASSERT_TRUE(AwaitReports([&] { return fence->GetChildCount() == 1; }));
    EXPECT_EQ(parts->Relists, relists);

    // A change queued for a node deleted before the report is served.
    tree->Select(node);
    const int relists2 = parts->Relists;
    MakeFile(root + "/late/b", 1);
    tree->DeleteNode(node);
    ASSERT_EQ(Mkdir(root + "/fence/f2"), 0);
    ASSERT_TRUE(AwaitReports([&] { return fence->GetChildCount() == 2; }));
    EXPECT_EQ(parts->Relists, relists2);

    // A change queued while the thread is destroyed: the report is dropped, the thread joined.
    TTreeExNode* other = Drive("other");
    tree->Select(other);
    const int relists3 = parts->Relists;
    MakeFile(root + "/other/c", 1);
    ASSERT_EQ(Mkdir(root + "/fence/f3"), 0);
    parts->DestroyWatcherThread(&view->WatcherThread);
    EXPECT_EQ(view->WatcherThread, nullptr);
    EXPECT_EQ(parts->Relists, relists3);
    EXPECT_EQ(fence->GetChildCount(), 2);
}

TEST_F(ListingTest, AFolderNamedInBytesThatAreNoUtf8IsListedAndWatchedByThem) {
    Build();
    const QByteArray odd("r\xe9sum\xe9\xff");
    ASSERT_EQ(Mkdir(root + "/bytes"), 0);
    ASSERT_EQ(Mkdir(root + "/bytes/" + odd), 0);
    MakeFile(root + "/bytes/" + odd + "/inside", 7);
    TTreeExNode* drive = Drive("bytes");
    tree->Toggle(drive);
    ASSERT_EQ(drive->GetChildCount(), 1);
    TTreeExNode* folder = drive->GetChild(0);
    EXPECT_EQ(nsScan::PathBytes(folder->GetName()), odd);
    tree->Select(folder);
    EXPECT_EQ(Rows(), QStringList({"inside|7 B"}));
    ASSERT_NE(folder->Watchers->Flat, nullptr);
    EXPECT_EQ(folder->Watchers->Flat->Folder, root + "/bytes/" + odd);
    MakeFile(root + "/bytes/" + odd + "/second", 1);
    ASSERT_TRUE(AwaitReports([&] { return files.Model()->rowCount() == 2; }));
}

namespace {

// How long a folder made on the disk may take to show in the tree.
constexpr int kFollowBoundMs = 1000;

// The window's tree as the user drives it: Libraries with its special folders in
// a temporary home, a drive mounted on a temporary folder, the real listing and watches.
class FollowingTreeTest : public TDiskViewTest {
protected:
    void AddDisks(TFakeDisks& f) override {
        home = QFile::encodeName(dir.path());
        f.AddDisk("vda", 254, 0, {{"removable", "0"}});
        f.Mount(dir.path() + "/drive", "/dev/vda", "ext4", 254, 0);
        for (const char* name : {"Desktop", "Documents", "Pictures", "Videos", "Music", "Downloads", "drive"})
            Mkdir(home + "/" + name);
    }
    void Build() {
        TDiskViewSetup setup = FakeSetup(&disks, devices.get(), std::make_shared<TRecordingParts>());
        const QString folder = dir.path();
        setup.Home = [folder] { return folder; };
        setup.SpecialFolder = [folder](TSpecialFolder f) {
            const char* names[] = {"Desktop", "Documents", "Pictures", "Videos", "Music", "Downloads"};
            return folder + "/" + names[f];
        };
        setup.Parts = std::make_shared<TFolderParts>();
        area.resize(400, 800);
        area.show();
        folderTree = std::make_unique<TFolderTree>(&area, &files, 0, false, setup);
    }
    void TearDown() override {
        folderTree.reset();
        TDiskViewTest::TearDown();
    }
    void ClickOn(TTreeExNode* node, TTreeExPart part) {
        Click(area.viewport(), folderTree->Tree()->PartRect(node, part).topLeft() + QPoint(2, 3));
    }
    void Expand(TTreeExNode* node) {
        ClickOn(node, tpArrow);
        ASSERT_TRUE(node->Expanded());
    }
    // Runs the event loop until parent shows name; false after the bound.
    bool Appears(const TTreeExNode* parent, const char* name) {
        QElapsedTimer timer;
        timer.start();
        while (!parent->FindChild(name)) {
            if (timer.elapsed() > kFollowBoundMs) return false;
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        return true;
    }

    QTemporaryDir dir;
    QByteArray home;
    QAbstractScrollArea area;
    std::unique_ptr<TFolderTree> folderTree;
};

} // namespace

TEST_F(FollowingTreeTest, ExpandedFoldersFollowTheDiskWhateverIsSelected) {
    ASSERT_EQ(Mkdir(home + "/Pictures/2024"), 0);
    ASSERT_EQ(Mkdir(home + "/Pictures/2024/dec"), 0);
    Build();
    TDiskView* v = folderTree->View();
    Expand(v->LibrariesNode);
    Expand(v->PicturesNode);
    TTreeExNode* album = v->PicturesNode->FindChild("2024");
    ASSERT_NE(album, nullptr);
    Expand(album);

    // A folder made in an expanded special folder, and one deeper.
    ASSERT_EQ(Mkdir(home + "/Pictures/new"), 0);
    EXPECT_TRUE(Appears(v->PicturesNode, "new"));
    ASSERT_EQ(Mkdir(home + "/Pictures/2024/jan"), 0);
    EXPECT_TRUE(Appears(album, "jan"));

    // A drive, selected and then left for another node, goes on following.
    Expand(v->ComputerNode);
    TTreeExNode* drive = v->ComputerNode->FindChild(dir.path() + "/drive");
    ASSERT_NE(drive, nullptr);
    Expand(drive);
    ClickOn(drive, tpCaption);
    ASSERT_EQ(folderTree->Tree()->GetSelectedNode(), drive);
    ClickOn(album, tpCaption);
    ASSERT_EQ(folderTree->Tree()->GetSelectedNode(), album);
    ASSERT_EQ(Mkdir(home + "/drive/made"), 0);
    EXPECT_TRUE(Appears(drive, "made"));
    // So does the special folder that was selected before.
    ClickOn(v->PicturesNode, tpCaption);
    ClickOn(drive, tpCaption);
    ASSERT_EQ(Mkdir(home + "/Pictures/later"), 0);
    EXPECT_TRUE(Appears(v->PicturesNode, "later"));

    // Collapsed, the album keeps its nodes; expanded again it is listed afresh.
    ClickOn(album, tpArrow);
    ASSERT_FALSE(album->Expanded());
    ASSERT_EQ(Mkdir(home + "/Pictures/2024/feb"), 0);
    ASSERT_EQ(Rmdir(home + "/Pictures/2024/dec"), 0);
    Expand(album);
    EXPECT_EQ(ChildNames(album), QStringList({"feb", "jan"}));
}
