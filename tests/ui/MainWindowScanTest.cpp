// Real scans through the main window as a user runs them: a folder of
// generated files ticked in the folder tree, the kind chosen, Start; then
// the result page, and the grid's file commands on real files.
#include "MainEnv.h"

#include "core/fileops/FileOps.h"
#include "grid/RenameDialogs.h"
#include "tests/support/LinkVolume.h"
#include "tests/support/MainWindowScans.h"
#include "tests/support/ServedMounts.h"
#include "ui/LabeledEdit.h"
#include "ui/PrepareGroupPoolDialog.h"
#include "ui/ScanTabs.h"

#include <QDirIterator>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>

#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kScanTimeoutMs = 180000;

class MainWindowScan : public MainEnvWithLang {
public:
    void SetUp() override {
        MainEnvWithLang::SetUp();
        SavedHome = qgetenv("HOME");
        qputenv("HOME", QFile::encodeName(home()));
        QDir().mkpath(pictures() + "/unticked"); // a folder of its own beside those scanned
    }
    void TearDown() override {
        MainEnvWithLang::TearDown();
        qputenv("HOME", SavedHome);
    }
    QString home() const { return dir.path() + "/home"; }
    QString pictures() const { return home() + "/Pictures"; }
    QString trash() const { return dir.path() + "/XDG_DATA_HOME/Trash/files"; }
    // Files below a folder, by their names relative to it.
    static QStringList filesUnder(const QString& folder) {
        QStringList names;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            names << QDir(folder).relativeFilePath(it.next());
        names.sort();
        return names;
    }
    // Ticks the folder alone, sets the kind and runs the scan to its end.
    nsScan::TScanResultPage* scan(TfMain& f, TScanKind kind, const QString& name) {
        ChooseScanKind(f, kind);
        EXPECT_TRUE(TickPicturesFolder(f, name));
        QStringList ticked;
        DiskView->Tree->GetCheckedPaths(&ticked);
        EXPECT_EQ(ticked.join('|').toStdString(), (pictures() + "/" + name).toStdString());
        nsScan::TScanResultPage* page = PageOf(StartAndWait(f, kScanTimeoutMs));
        EXPECT_TRUE(TickPicturesFolder(f, name)); // unticked for the next one
        return page;
    }
    static void keys(nsScan::TScanDrawGrid* grid, const QString& sequence) {
        for (const QString& text : sequence.split(',')) {
            const QKeyCombination key = QKeySequence::fromString(text)[0];
            QKeyEvent press(QEvent::KeyPress, key.key(), key.keyboardModifiers());
            QCoreApplication::sendEvent(grid, &press);
            QKeyEvent release(QEvent::KeyRelease, key.key(), key.keyboardModifiers());
            QCoreApplication::sendEvent(grid, &release);
            PumpUntil([grid] { return !grid->FileCommandRunning(); }, 30000);
        }
    }
    QByteArray SavedHome;
};

} // namespace

// Every kind of scan shows its groups on its page, each page of the same window;
// then Ctrl+B and Delete on the identical page send the copies to the trash.
TEST_F(MainWindowScan, EachKindShowsItsGroupsAndDeleteTrashesTheCopies) {
    if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg tool";
    const struct {
        TScanKind kind;
        const char* name;
    } kinds[] = {{TScanKind::Identical, "identical"},
                 {TScanKind::Images, "images"},
                 {TScanKind::Videos, "videos"},
                 {TScanKind::Audio, "audio"}};
    std::vector<TGroupNames> expected;
    for (const auto& k : kinds) {
        expected.push_back(MakeScanFixture(k.kind, pictures() + "/" + k.name));
        ASSERT_FALSE(expected.back().empty()) << k.name;
    }
    TfMain& f = make();
    boxes.answer = IDYES;
    std::vector<nsScan::TScanResultPage*> pages;
    for (std::size_t i = 0; i < std::size(kinds); ++i) {
        SCOPED_TRACE(kinds[i].name);
        nsScan::TScanResultPage* page = scan(f, kinds[i].kind, kinds[i].name);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(ShownGroupNames(page, pictures() + "/" + kinds[i].name), expected[i]);
        EXPECT_EQ(page->dgScan->HiddenGroupCount, 0);
        EXPECT_EQ(page->lNbGroupsDupl->text(), "Groups identified: " + QString::number(expected[i].size()));
        pages.push_back(page);
    }
    EXPECT_EQ(f.ScanTabs->Count(), 4);

    // The identical page: every copy selected, then deleted, every question answered yes.
    const QString identical = pictures() + "/identical";
    keys(pages[0]->dgScan, "Ctrl+B,Del");
    EXPECT_EQ(filesUnder(identical).filter(QRegularExpression("^[ab]/f")).size(), 3);
    for (int i = 1; i <= 3; ++i) {
        const QString name = "/f" + QString::number(i) + ".txt";
        EXPECT_NE(QFile::exists(identical + "/a" + name), QFile::exists(identical + "/b" + name))
            << name.toStdString();
    }
    EXPECT_TRUE(QFile::exists(identical + "/a/single.txt"));
    EXPECT_EQ(filesUnder(trash()), (QStringList{"f1.txt", "f2.txt", "f3.txt"}));
}

// The copies moved to the storage folder through the grid are what "Empty the
// storage folder" sends to the trash; other files of the folder stay.
TEST_F(MainWindowScan, EmptyingTheStorageFolderTrashesWhatTheGridMovedThere) {
    const QString identical = pictures() + "/identical";
    ASSERT_FALSE(MakeScanFixture(TScanKind::Identical, identical).empty());
    const QString store = dir.path() + "/store";
    TfMain& f = make();
    f.lTrash->setText(store);
    boxes.answer = IDYES;
    nsScan::TScanResultPage* page = scan(f, TScanKind::Identical, "identical");
    ASSERT_NE(page, nullptr);
    keys(page->dgScan, "Ctrl+B,Shift+T");
    const QStringList moved = filesUnder(store).filter(QRegularExpression("/f[123]\\.txt$"));
    ASSERT_EQ(moved.size(), 3) << filesUnder(store).join(' ').toStdString();
    // A file the user put there, one beside a moved file, and a sub-folder of its own.
    const QString beside = store + "/" + QFileInfo(moved.first()).path() + "/mine.txt";
    for (const QString& path : {store + "/kept.txt", beside, store + "/own/keep.txt"})
        ASSERT_TRUE(mainscan::WriteBytes(path, "the user's"));

    f.bTrashEmpty->click();
    ASSERT_TRUE(PumpUntil([&] { return f.bTrashEmpty->isEnabled(); })); // it runs off the window's thread
    EXPECT_EQ(filesUnder(trash()), (QStringList{"f1.txt", "f2.txt", "f3.txt"}));
    EXPECT_EQ(filesUnder(store),
              (QStringList{"kept.txt", "own/keep.txt", QDir(store).relativeFilePath(beside)}));
    // One of each pair is where it was.
    for (int i = 1; i <= 3; ++i) {
        const QString name = "/f" + QString::number(i) + ".txt";
        EXPECT_NE(QFile::exists(identical + "/a" + name), QFile::exists(identical + "/b" + name))
            << name.toStdString();
    }
}

// A copy renamed through the grid (Shift+R), and a master renamed: deleting the
// renamed copy, and the copy of the renamed master, asks nothing but the one
// question: Corvina still knows the files it renamed.
TEST_F(MainWindowScan, RenamedFilesAreDeletedWithNoOtherQuestion) {
    const QString identical = pictures() + "/identical";
    ASSERT_FALSE(MakeScanFixture(TScanKind::Identical, identical).empty());
    TfMain& f = make();
    boxes.answer = IDYES;
    nsScan::TScanResultPage* page = scan(f, TScanKind::Identical, "identical");
    ASSERT_NE(page, nullptr);
    nsScan::TScanDrawGrid* grid = page->dgScan;
    QThread::msleep(20); // past the clock tick of the listing
    // The copy of row 1, the master of row 2.
    for (const auto& [row, col] : {std::pair{1, 2}, std::pair{2, 1}}) {
        mainscan::Click(grid->viewport(), grid->CellRect(col, row).center());
        keys(grid, "Shift+R");
        QPointer<nsScan::TfRename1Item> dialog = grid->findChild<nsScan::TfRename1Item*>();
        ASSERT_NE(dialog, nullptr);
        dialog->eFilename->setText("renamed" + QString::number(row) + ".txt");
        dialog->bRename->click();
        ASSERT_TRUE(PumpUntil([&] { return !dialog || !dialog->Renaming(); })); // renamed on a worker
        delete dialog.data();
    }
    boxes.boxes.clear();
    grid->SelectRange(2, 1, 2, 2);
    keys(grid, "Del");
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_TRUE(boxes.boxes[0].text.startsWith("Move 2 files")) << boxes.boxes[0].text.toStdString();
    EXPECT_EQ(boxes.boxes[1].text, "Deletion of duplicates complete");
    const QStringList trashed = filesUnder(trash());
    EXPECT_EQ(trashed.size(), 2) << trashed.join(' ').toStdString();
    EXPECT_TRUE(trashed.contains("renamed1.txt")) << trashed.join(' ').toStdString();
    EXPECT_EQ(filesUnder(identical).filter("renamed2.txt").size(), 1);
}

// Another user's private file, put in the shared folder of a copy after the
// scan: "Delete the selected duplicates folder" from the grid's menu leaves the
// folder whole, says why, marks the copy and logs the file that held it.
TEST_F(MainWindowScan, AFolderHoldingAnotherUsersFileIsNotDeleted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    const QString identical = pictures() + "/identical";
    ASSERT_FALSE(MakeScanFixture(TScanKind::Identical, identical).empty());
    TfMain& f = make();
    f.cbIgnoreReadOnly->setChecked(false); // root may write any file: the setting on would let it take theirs
    boxes.answer = IDYES;
    nsScan::TScanResultPage* page = scan(f, TScanKind::Identical, "identical");
    ASSERT_NE(page, nullptr);
    nsScan::TScanDrawGrid* grid = page->dgScan;
    nsScan::TScanItem* copy = grid->GetItemAtCell(1, 2);
    ASSERT_NE(copy, nullptr);
    const QByteArray folder = copy->File.FolderBytes;
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const bool user = ::chdir(folder.constData()) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
                          ::setresuid(65534, 65534, 65534) == 0;
        const int fd = user ? ::open("theirs.txt", O_WRONLY | O_CREAT | O_EXCL, 0600) : -1;
        ::_exit(fd >= 0 && ::write(fd, "private", 7) == 7 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const QString theirs = QFile::decodeName(folder) + "/theirs.txt";
    ASSERT_EQ(QFileInfo(theirs).ownerId(), 65534u);

    boxes.boxes.clear();
    grid->SelectRange(2, 1, 2, 1);
    grid->miDeleteSelectedFolder->trigger();
    PumpUntil([grid] { return !grid->FileCommandRunning(); }, 30000);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_TRUE(boxes.boxes[1].text.contains("the folder holds a file or folder of another user"))
        << boxes.boxes[1].text.toStdString();
    EXPECT_TRUE(QFile::exists(theirs));
    EXPECT_TRUE(QFile::exists(QFile::decodeName(GetFilePath(copy->File))));
    EXPECT_TRUE(filesUnder(trash()).isEmpty()) << filesUnder(trash()).join(' ').toStdString();
    EXPECT_EQ(copy->DisplayInfo->DisplayState, nsScan::kDisplayError);
    EXPECT_TRUE(HasEntry(log->Entries(), {"theirs.txt", "the folder holds a file or folder of another user"}))
        << log->Entries().join('\n').toStdString();
}

// The user's own trash is no duplicate: a home whose trash lies in the folder
// scanned and holds two copies of a file there shows the file's group without
// them. The trash scanned itself (through a link to its files, the tree
// following links), Delete refuses its files and marks them, and trash-list
// shows the trash as it was.
TEST_F(MainWindowScan, TheTrashIsNoDuplicateAndItsFilesAreNeverTrashedAgain) {
    const QString trashList = QStandardPaths::findExecutable("trash-list");
    if (trashList.isEmpty()) GTEST_SKIP() << "trash-list is not installed";
    // trash-list looks at every mount for a trash: a FUSE or network one whose server stopped would hold it.
    if (!DetachServedMounts()) GTEST_SKIP() << "FUSE or network mounts that only root can leave out";
    const QString mine = pictures() + "/mine";
    const QString dataHome = mine + "/share";
    const QByteArray savedDataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    const QString homeTrash = dataHome + "/Trash";
    const QByteArray bytes = QByteArray("the user's photo notes\n").repeated(30);
    for (const char* name : {"a.txt", "b.txt", "old1.txt", "old2.txt"})
        ASSERT_TRUE(mainscan::WriteBytes(mine + "/" + name, bytes)) << name;
    // Two copies deleted before: in the trash with their records.
    for (const char* name : {"old1.txt", "old2.txt"})
        ASSERT_TRUE(TrashFile(QFile::encodeName(mine + "/" + name)).Ok()) << name;
    ASSERT_EQ(filesUnder(homeTrash + "/files"), (QStringList{"old1.txt", "old2.txt"}));
    const auto listTrash = [&] {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home());
        env.insert("XDG_DATA_HOME", dataHome);
        env.insert("LC_ALL", "C.UTF-8");
        p.setProcessEnvironment(env);
        p.start(trashList, {});
        EXPECT_TRUE(p.waitForFinished(30000));
        // Other volumes' trashes may hold entries of other tests: only this one's are read.
        QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).split('\n').filter(mine);
        lines.sort();
        return lines;
    };
    const QStringList listed = listTrash();
    ASSERT_EQ(listed.size(), 2) << listed.join('\n').toStdString();

    // A link to the trash's files beside, and the tree following links.
    ASSERT_TRUE(QFile::link(homeTrash + "/files", pictures() + "/trash-view"));
    writeIni("Version=3.003\nFollowJunctionPoints=1\n");

    TfMain& f = make();
    boxes.answer = IDYES;
    nsScan::TScanResultPage* page = scan(f, TScanKind::Identical, "mine");
    ASSERT_NE(page, nullptr);
    const TGroupNames shown = ShownGroupNames(page, mine);
    EXPECT_TRUE(shown.count({"a.txt", "b.txt"}));
    for (const std::set<QString>& group : shown)
        for (const QString& name : group)
            EXPECT_FALSE(name.startsWith("share/Trash/")) << name.toStdString();

    // The trash's files, scanned through the link.
    page = scan(f, TScanKind::Identical, "trash-view");
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(ShownGroupNames(page, pictures() + "/trash-view"), (TGroupNames{{"old1.txt", "old2.txt"}}));
    boxes.boxes.clear();
    keys(page->dgScan, "Ctrl+B,Del");
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_TRUE(boxes.boxes[1].text.contains("the entry lies in a trash folder"))
        << boxes.boxes[1].text.toStdString();
    int marked = 0;
    for (nsScan::TScanItem* item : page->dgScan->ShownGroups.front()->Items)
        marked += item->DisplayInfo->DisplayState == nsScan::kDisplayError ? 1 : 0;
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(filesUnder(homeTrash + "/files").join(' ').toStdString(), "old1.txt old2.txt");
    EXPECT_EQ(listTrash().join('\n').toStdString(), listed.join('\n').toStdString());
    qputenv("XDG_DATA_HOME", savedDataHome);
}

// A stop while a worker reads a file whose volume no longer answers its reads: the scan ends as stopped
// within the bound, the page says so with the files it did not analyse and counts the file as not read; no
// box names its folder, which answered the walk, nor does the page count it; the page then closes and Start
// works. Once the volume answers, the worker let go ends and nothing more shows. The volume is mounted at
// the folder's "share", over backing.
void StopDuringAHeldRead(MainWindowScan& t, TScanKind kind, const QString& folder, const QString& backing,
                         int notAnalysed) {
    constexpr int kHoldMs = 30000; // the volume fails what it holds then: a scan that waits fails the test
    constexpr int kBoundMs = 5000;
    const QString share = folder + "/share";
    ASSERT_TRUE(QDir().mkpath(share));
    TLinkVolume volume(QFile::encodeName(share), QFile::encodeName(backing));
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    volume.HoldReads();
    volume.Watchdog(kHoldMs);

    TfMain& f = t.make();
    ChooseScanKind(f, kind);
    ASSERT_TRUE(TickPicturesFolder(f, QFileInfo(folder).fileName()));
    t.boxes.boxes.clear();
    f.bStart->click();
    ASSERT_TRUE(PumpUntil([&] { return volume.HeldReads() > 0; }, kScanTimeoutMs));
    ASSERT_EQ(f.Session->ScanResults.size(), 1u);
    nsScan::TScanResult* scan = f.Session->ScanResults.back();
    nsScan::TScanResultPage* page = PageOf(scan);
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(scan->GetStatus(), nsScan::ssRun);

    page->sbStop->click();
    EXPECT_TRUE(PumpUntil([&] { return scan->GetStatus() == nsScan::ssAborted; }, kBoundMs))
        << "the stop waits on the read";
    EXPECT_EQ(page->lNotRead->text().toStdString(), "Files not read: 1   Folders not read: 0");
    EXPECT_TRUE(page->lStopped->isVisibleTo(page));
    EXPECT_EQ(page->lStopped->text().toStdString(),
              "Search stopped   Files not analyzed: " + std::to_string(notAnalysed) + "   ");
    PumpUntil([] { return false; }, 200); // a box the end would show
    for (const auto& box : t.boxes.boxes)
        ADD_FAILURE() << "a box after the stop: " << box.text.toStdString();
    EXPECT_TRUE(scan->CloseButtonEnabled());
    scan->PostCloseRequest();
    EXPECT_TRUE(PumpUntil([&] { return f.Session->ScanResults.empty(); }, kBoundMs)) << "the page stays";
    EXPECT_TRUE(f.bStart->isEnabled());
    EXPECT_EQ(nsScan::ScansLetGo(), 1);

    volume.ReleaseHeld();
    EXPECT_TRUE(
        nsScan::JoinScansLetGo(std::chrono::steady_clock::now() + std::chrono::milliseconds(kHoldMs)));
    PumpUntil([] { return false; }, 200); // what the worker might still post
    EXPECT_EQ(t.boxes.boxes.size(), 0u);
    EXPECT_TRUE(f.Session->ScanResults.empty());
    EXPECT_FALSE(volume.FailedByWatchdog()) << "the window waited for the volume";
}

// Identical files, contents compared, a copy of a file here on that volume.
TEST_F(MainWindowScan, AStopDuringAReadThatTheVolumeHoldsEndsTheScanAndItsPageCloses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    const QString folder = pictures() + "/held";
    const QString backing = dir.path() + "/backing";
    const QByteArray bytes = QByteArray("the contents of a file on a share\n").repeated(3000);
    ASSERT_TRUE(mainscan::WriteBytes(folder + "/here.bin", bytes));
    ASSERT_TRUE(mainscan::WriteBytes(backing + "/there.bin", bytes));
    // The file here was not compared to the end; the one there counts as not read.
    StopDuringAHeldRead(*this, TScanKind::Identical, folder, backing, 1);
}

// Similar videos: the video analysis reads the folder's one clip, on that volume (no clip here, whose
// decoding a loaded machine could make last beyond the stop's wait).
TEST_F(MainWindowScan, AStopDuringAVideoReadThatTheVolumeHoldsEndsTheScanAndItsPageCloses) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    if (!HaveFfmpeg()) GTEST_SKIP() << "no ffmpeg tool";
    const QString folder = pictures() + "/heldvideo";
    const QString backing = dir.path() + "/backing";
    const QString clips = dir.path() + "/clips";
    ASSERT_TRUE(QDir().mkpath(clips) && MakeSimilarClips(clips));
    ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(backing));
    ASSERT_TRUE(QFile::copy(clips + "/small.mp4", backing + "/small.mp4"));
    StopDuringAHeldRead(*this, TScanKind::Videos, folder, backing, 0);
}

namespace {

// The texts a painter writes.
struct TTextCanvas : TCanvas {
    QStringList Texts;
    void FillRect(const QRect&) override {}
    void TextOut(int, int, const QString& text) override { Texts << text; }
    void Draw(int, int, const TImageList&, int) override {}
    void TextRect(const QRect&, int, int, const QString& text) override { Texts << text; }
    void Line(int, int, int, int) override {}
    void Rectangle(const QRect&) override {}
    void DrawEdge(const QRect&) override {}
    void DrawPixmap(int, int, const QPixmap&) override {}
    void DrawImage(int, int, const QImage&, int) override {}
};

} // namespace

// Search while the walk waits on a share that no longer opens its folders, before any file was read: the
// box names the share, and once the scan of what was found is over its page says that the search stopped
// and how many folders it did not read, as its status bar does; never that no duplicates were found.
TEST_F(MainWindowScan, ASearchThatCutTheWalkShortSaysSoOnItsPage) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    constexpr int kHoldMs = 30000; // the volume fails what it holds then: a Search that waits fails the test
    constexpr int kBoundMs = 5000;
    const QString folder = pictures() + "/cut", share = folder + "/share", backing = dir.path() + "/backing";
    ASSERT_TRUE(QDir().mkpath(share) && QDir().mkpath(backing + "/album"));
    ASSERT_TRUE(mainscan::WriteBytes(backing + "/album/a.bin", "a file on the share"));
    TLinkVolume volume(QFile::encodeName(share), QFile::encodeName(backing));
    if (!volume.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    volume.Watchdog(kHoldMs);

    TfMain& f = make();
    ChooseScanKind(f, TScanKind::Identical);
    ASSERT_TRUE(TickPicturesFolder(f, "cut"));
    volume.HoldListings();
    boxes.boxes.clear();
    f.bStart->click();
    ASSERT_TRUE(PumpUntil([&] { return volume.HeldListings() > 0; }, kScanTimeoutMs));
    TfPrepareGroopPool* identification = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* found = qobject_cast<TfPrepareGroopPool*>(widget)) identification = found;
    ASSERT_NE(identification, nullptr);
    identification->bScan->click();
    ASSERT_TRUE(PumpUntil(
        [&] {
            return f.Session->ScanResults.size() == 1 && !TScanSession::IsLive(f.Session->ScanResults[0]);
        },
        kBoundMs))
        << "Search waits for the walk";
    nsScan::TScanResult* scan = f.Session->ScanResults[0];
    nsScan::TScanResultPage* page = PageOf(scan);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(scan->GetStatus(), nsScan::ssEnded);
    EXPECT_EQ(scan->NbFiles(), 0);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text.toStdString(),
              ("These folders did not answer and were not read:\r\n" + share).toStdString());
    TTextCanvas canvas;
    page->dgScan->DrawEmptyResult(canvas);
    EXPECT_EQ(canvas.Texts.join(' ').toStdString(), // lines broken to the cell's width
              "Search stopped Folders not read: 1 No duplicates among the files analyzed");
    EXPECT_TRUE(page->lStopped->isVisibleTo(page));
    EXPECT_EQ(page->lStopped->text().toStdString(), "Search stopped   ");
    EXPECT_EQ(page->lNotRead->text().toStdString(), "Files not read: 0   Folders not read: 1");

    volume.FailHeld();
    EXPECT_TRUE(nsScan::JoinIdentificationsLetGo(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
    EXPECT_FALSE(volume.FailedByWatchdog()) << "the window waited for the volume";
}
