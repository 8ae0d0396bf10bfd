/*
 * Tests of the main window's parameters page, driven through its own controls. The ParamsPage
 * fixture installs a recording shell and a folder picker with a set answer, and keeps raw pointers
 * to both so tests can read what was opened or set what gets picked. open() builds the window and
 * forgets the message boxes raised while it starts, so each test counts only the boxes its own
 * clicks cause. Each test then checks the effect in shared state: the log mask, AppParams,
 * ThemeData, the cache table, files on disk, the grid options read through ScanTabs, or the
 * recorded boxes and their answers.
 */
#include "FakeShell.h"
#include "MainEnv.h"

#include "core/FileLock.h"
#include "core/Lang.h"
#include "core/fileops/MovedList.h"
#include "database/Dblitedesc.h"
#include "sources/FileList.h"
#include "tests/support/DeadFuse.h"
#include "tests/support/LockHolder.h"
#include "tests/support/OwnClock.h"
#include "tests/support/StandInScan.h"
#include "ui/LabeledEdit.h"
#include "ui/PrepareGroupPoolDialog.h"
#include "ui/ScanTabs.h"
#include "ui/Shell.h"
#include "ui/StorageFolder.h"
#include "ui/themes/ThemeData.h"
#include "ui/themes/ThemeWidgets.h"

#include <QAbstractScrollArea>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file's lstat, which the move reads to note the file.
struct stat LstatOf(const QFile& file) {
    struct stat st {};
    ::lstat(QFile::encodeName(file.fileName()).constData(), &st);
    return st;
}

class ParamsPage : public MainEnv {
protected:
    void SetUp() override {
        MainEnv::SetUp();
        // The raw pointer is taken before std::move empties the unique_ptr, so the test can still
        // reach the object once the environment owns it.
        auto s = std::make_unique<TRecordingShell>();
        shell = s.get();
        SetShell(std::move(s));
        auto p = std::make_unique<TAnswerPicker>();
        picker = p.get();
        SetFolderPicker(std::move(p));
    }
    void TearDown() override {
        // Shell and picker are replaced before the base environment tears down, and the pointers
        // kept in the fixture are not used after this.
        SetShell(nullptr);
        SetFolderPicker(nullptr);
        MainEnv::TearDown();
    }
    // The window, with the boxes of its start-up forgotten.
    TfMain& open() {
        TfMain& m = make();
        boxes.boxes.clear();
        return m;
    }
    TRecordingShell* shell = nullptr;
    TAnswerPicker* picker = nullptr;
};

// Each case's text must land in MagNum, with text that overflows qint64 or is not a number giving
// 0.
TEST_F(ParamsPage, MagnumTable) {
    TfMain& m = open();
    const struct {
        const char* text;
        qint64 value;
    } cases[] = {{"42", 42},
                 {"9223372036854775807", 9223372036854775807LL},
                 {"9223372036854775808", 0},
                 {"", 0},
                 {"abc", 0}};
    for (const auto& c : cases) {
        // Setting "7" first makes each case a real change of text, and because MagNum is then 7,
        // an expected 0 proves the case's own text was parsed rather than a value left over from
        // the previous case.
        m.leMagNum->Edit->setText("7");
        m.leMagNum->Edit->setText(c.text);
        EXPECT_EQ(TfMain::MagNum, c.value) << c.text;
    }
}

TEST_F(ParamsPage, LogSwitchAndFactoryReset) {
    TfMain& m = open();
    // The logs switch sets the log mask directly: 0x3F while ticked and 0x1F while not.
    m.cbActivateLogs->setChecked(true);
    EXPECT_EQ(Logs->LogMask, 0x3F);
    m.cbActivateLogs->setChecked(false);
    EXPECT_EQ(Logs->LogMask, 0x1F);

    m.cbActivateLogs->setChecked(true);
    m.cbRibbonVisible->setChecked(false);
    // Answering No to the reset question must leave both the ribbon box and the log mask as they
    // were set just above.
    boxes.answer = IDNO;
    m.bParamsDefaultLowLevel->click();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].text,
              "Do you really want to reinitialize all the parameters of " + GetProductName() + "?");
    EXPECT_FALSE(m.cbRibbonVisible->isChecked());
    EXPECT_EQ(Logs->LogMask, 0x3F);
    boxes.answer = IDYES;
    // With Yes the reset restores the ribbon box to ticked and the log mask to 0x1F, even though
    // both were changed beforehand.
    m.bParamsDefaultLowLevel->click();
    EXPECT_TRUE(m.cbRibbonVisible->isChecked());
    EXPECT_EQ(Logs->LogMask, 0x1F);

    // A live scan reads the rules the reset would rewrite.
    m.UpdateMaintenanceButtons(true);
    // While a scan runs, all three maintenance buttons are disabled; only the reset button is
    // checked again once the scan ends.
    for (QPushButton* b : {m.bCacheErase, m.bThumbnailsErase, m.bParamsDefaultLowLevel})
        EXPECT_FALSE(b->isEnabled());
    m.UpdateMaintenanceButtons(false);
    EXPECT_TRUE(m.bParamsDefaultLowLevel->isEnabled());
}

TEST_F(ParamsPage, CacheErase) {
    TfMain& m = open();
    boxes.answer = IDNO;
    m.bCacheErase->click();
    // The question is the only box, and declining it must leave no "Cache erased." entry in the
    // log.
    EXPECT_EQ(boxes.boxes.size(), 1u);
    EXPECT_FALSE(descriptions().contains("Cache erased."));
    boxes.answer = IDYES;
    m.bCacheErase->click();
    EXPECT_EQ(entriesAt("Info").count("Cache erased."), 1);
    EXPECT_EQ(boxes.boxes.size(), 2u); // the question only
    // A table that is not open: logged with its reason and shown.
    ASSERT_EQ(AppDB->TF->CloseTable(), dbrOk);
    m.bCacheErase->click();
    EXPECT_EQ(entriesAt("Info").count("Cache erased."), 1);
    EXPECT_EQ(entriesAt("Error").filter("Cache not erased").size(), 1);
    // Two boxes from the earlier clicks plus the question and the error box make four, and the
    // fourth is the error.
    ASSERT_EQ(boxes.boxes.size(), 4u);
    EXPECT_TRUE(boxes.boxes[3].text.startsWith("The cache could not be erased"));
}

TEST_F(ParamsPage, ThumbnailCache) {
    TfMain& m = open();
    // The thumbnail cache is looked up under XDG_CACHE_HOME, so the test writes its file there.
    const QString cache = qEnvironmentVariable("XDG_CACHE_HOME") + "/thumbnails";
    QDir().mkpath(cache + "/normal");
    QFile png(cache + "/normal/0123.png");
    ASSERT_TRUE(png.open(QIODevice::WriteOnly));
    png.close();
    boxes.answer = IDNO;
    m.bThumbnailsErase->click();
    EXPECT_TRUE(QFile::exists(cache + "/normal/0123.png"));
    boxes.answer = IDYES;
    m.bThumbnailsErase->click();
    EXPECT_FALSE(QFile::exists(cache + "/normal/0123.png"));
    EXPECT_EQ(boxes.boxes.back().text, "Operation successfully terminated.");
    // Erasing an already empty cache still reports success instead of an error.
    m.bThumbnailsErase->click(); // empty: a success too
    EXPECT_EQ(boxes.boxes.back().text, "Operation successfully terminated.");
    // A cache that cannot be searched.
    ASSERT_TRUE(QDir(cache).removeRecursively());
    // A plain file put where the cache folder was makes the cache path impossible to search, which
    // must give the box with text 10858.
    QFile blocker(cache);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m.bThumbnailsErase->click();
    EXPECT_EQ(boxes.boxes.back().text, GetText(10858));
}

// The result pages read the file commands' settings from the page as it stands now.
TEST_F(ParamsPage, FileCommandSettingsReachTheResultPages) {
    TfMain& m = open();
    const struct {
        bool ignoreReadOnly;
        const char* delimiter;
        const char* storage;
    } cases[] = {{true, ",", "/tmp/a"}, {false, ";", "/srv/moved dups"}, {true, "\t", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delimiter);
        m.cbIgnoreReadOnly->setChecked(c.ignoreReadOnly);
        m.leCsvSeparator->setText(c.delimiter);
        m.lTrash->setText(c.storage);
        // Options() is read right after the page changes, so a copy taken earlier would fail this
        // check.
        const nsScan::TGridOptions o = m.ScanTabs->Options();
        EXPECT_EQ(o.IgnoreReadOnly, c.ignoreReadOnly);
        EXPECT_EQ(o.CsvDelimiter, c.delimiter);
        EXPECT_EQ(o.StorageFolder, c.storage);
    }
}

// The master-file rules as the page shows them now, for "Refresh the master files" of an open result.
TEST_F(ParamsPage, MasterRulesReachTheResultPages) {
    TfMain& m = open();
    // Combo indices are passed through as they stand, and the reverse box negates the image index:
    // indices 1, 2 (reversed), 5 and 0 give the rules {1, -2, 5, 0}.
    m.cbReferentFileX->setCurrentIndex(1);
    m.cbReferentFileImage->setCurrentIndex(2);
    m.cbReferentFileImageReverse->setChecked(true);
    m.cbReferentFileVideo->setCurrentIndex(5);
    m.cbReferentFileAudio->setCurrentIndex(0);
    const nsScan::TGridOptions o = m.ScanTabs->Options();
    ASSERT_TRUE(o.MasterRules.has_value());
    EXPECT_EQ(*o.MasterRules, (nsScan::TMasterRules{1, -2, 5, 0}));
}

TEST_F(ParamsPage, StorageFolderCommands) {
    TfMain& m = open();
    const QString folder = dir.path() + "/store";
    // An empty answer from the picker stands for a cancelled choice, which must leave the label
    // unchanged.
    picker->Answer.clear();
    const QString before = m.lTrash->text();
    m.btTrash->click();
    EXPECT_EQ(m.lTrash->text(), before);
    picker->Answer = folder;
    m.btTrash->click();
    EXPECT_EQ(m.lTrash->text(), folder);
    m.bTrashOpenExplorer->click();
    EXPECT_EQ(shell->Paths, QStringList{folder});

    // Emptying runs off the window's thread; the button is back when it has ended.
    const auto empty = [&] {
        m.bTrashEmpty->click();
        // PumpUntil keeps the event loop turning, so the worker's result reaches the window and
        // the button is enabled again.
        ASSERT_TRUE(PumpUntil([&] { return m.bTrashEmpty->isEnabled(); }));
    };
    boxes.answer = IDYES;
    // The folder does not exist yet, but the question still comes first (it names the folder),
    // then the box saying it cannot be found.
    empty(); // not made yet
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_TRUE(boxes.boxes[0].text.contains(folder));
    EXPECT_EQ(boxes.boxes[1].text, "Cannot find \"" + folder + "\" the storage folder.");

    QDir().mkpath(folder);
    for (const char* name : {"a", "b", "ro"}) {
        QFile f(folder + "/" + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        // Each file is entered in the folder's moved-file list with its lstat data, so Empty
        // treats it as a duplicate moved there.
        NoteMovedFile(QFile::encodeName(folder), MovedFileOf(QFile::encodeName(f.fileName()), LstatOf(f)));
    }
    // Making the file owner-read-only gives one file that Empty must leave while the read-only box
    // is unticked.
    QFile::setPermissions(folder + "/ro", QFile::ReadOwner);
    boxes.boxes.clear();
    boxes.answer = IDNO;
    empty();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(QFile::exists(folder + "/a"));
    boxes.answer = IDYES;
    m.cbIgnoreReadOnly->setChecked(false);
    empty();
    // The box left over from the No answer, plus the question and the result, makes three boxes.
    ASSERT_EQ(boxes.boxes.size(), 3u);
    // With the reason why the file stayed.
    EXPECT_EQ(boxes.boxes[2].text, "2 duplicate(s) out of 3 have been deleted.\r\n\r\n"
                                   "1 file(s) stayed in the storage folder: the file is read-only.");
    EXPECT_TRUE(QFile::exists(folder + "/ro"));
    // As the grid's commands, with "Ignore read-only attribute" the runner's read-only file goes too.
    m.cbIgnoreReadOnly->setChecked(true);
    boxes.boxes.clear();
    empty();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_FALSE(QFile::exists(folder + "/ro"));
    // An entry that leaves the list without a file going is said too.
    {
        QFile f(folder + "/removed");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.close();
        NoteMovedFile(QFile::encodeName(folder), MovedFileOf(QFile::encodeName(f.fileName()), LstatOf(f)));
        // The file is deleted after being noted, so its list entry points at nothing and the
        // result must report the entry leaving the list, not a deletion.
        ASSERT_TRUE(f.remove());
    }
    boxes.boxes.clear();
    empty();
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_EQ(boxes.boxes[1].text,
              "0 duplicate(s) out of 0 have been deleted.\r\n\r\n"
              "1 entry(ies) left the list of the storage folder: the file no longer exists.");
    // Only the icon bits of the flags are compared: the report is informational, not an error.
    EXPECT_EQ(boxes.boxes[1].flags & 0xF0, unsigned(MB_ICONINFORMATION));

    // Refused paths: one box naming the path, no question, nothing moved.
    for (const QString& path :
         {QString(), QString("store"), QString("/"), QString("/usr"), QDir::homePath(), GetDataFolder()}) {
        boxes.boxes.clear();
        m.lTrash->setText(path);
        empty();
        ASSERT_EQ(boxes.boxes.size(), 1u) << path.toStdString();
        EXPECT_TRUE(boxes.boxes[0].text.contains("\"" + path + "\"")) << path.toStdString();
        EXPECT_EQ(boxes.boxes[0].flags & 0xF0, unsigned(MB_ICONERROR));
    }
}

// Another process holds the storage folder's list: Empty waits for it off the
// window's thread, which keeps answering, and gives up after the bound with the reason.
TEST_F(ParamsPage, EmptyingWaitsForALockedListOffTheWindow) {
    TfMain& m = open();
    const QString folder = dir.path() + "/store";
    QDir().mkpath(folder);
    QFile f(folder + "/a");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    ASSERT_EQ(
        NoteMovedFile(QFile::encodeName(folder), MovedFileOf(QFile::encodeName(f.fileName()), LstatOf(f))),
        TMovedNote::Noted);
    m.lTrash->setText(folder);
    // Holding the lock on the list file keeps Empty from taking it until the wait bound runs out.
    const TLockHolder held(QFile::encodeName(folder) + "/" + kMovedListName);
    ASSERT_TRUE(held.Holding);
    // The pulse measures the longest time the window's thread went without handling events while
    // Empty waits.
    const TGuiPulse pulse;
    boxes.answer = IDYES;
    m.bTrashEmpty->click();
    // The 20-second bound leaves room for the lock wait to run out before the button comes back.
    ASSERT_TRUE(PumpUntil([&] { return m.bTrashEmpty->isEnabled(); }, 20000));
    // Far below the bound the GUI thread would have waited, with room for a busy machine.
    EXPECT_LT(pulse.LongestGapMs(), kFileLockBoundMs / 2);
    ASSERT_EQ(boxes.boxes.size(), 2u);
    EXPECT_TRUE(boxes.boxes[1].text.contains("busy")) << boxes.boxes[1].text.toStdString();
    // The file stays because Empty gave up without taking the list.
    EXPECT_TRUE(QFile::exists(folder + "/a"));
}

// A storage folder below a mount whose server stopped answering: its check before Empty asks runs off
// the window's thread, which keeps answering, and the question comes once the mount fails.
TEST_F(ParamsPage, EmptyingAStorageFolderOnAMountThatNeverAnswersHoldsNotTheWindow) {
    // Mounting FUSE needs root, so the test is skipped for other users, and also when no mount can
    // be made.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    TfMain& m = open();
    const QString nas = dir.path() + "/nas";
    ASSERT_TRUE(QDir().mkpath(nas));
    TDeadFuse dead(QFile::encodeName(nas));
    if (!dead.Mounted()) GTEST_SKIP() << "no FUSE mount could be made";
    // The watchdog gives the mount a time limit, and WasAbortedByWatchdog below shows whether that
    // limit was reached.
    dead.Watchdog(6000);
    m.lTrash->setText(nas + "/store");
    boxes.boxes.clear();
    boxes.answer = IDNO;
    {
        const TGuiPulse pulse;
        // The click is queued so it runs inside PumpFor, where the pulse can see whether the check
        // holds up the window's thread.
        QTimer::singleShot(0, [&] { m.bTrashEmpty->click(); });
        PumpFor(500);
        EXPECT_LE(pulse.LongestGapMs(), kMaxWindowGapMs) << "the window's thread stalled";
    }
    EXPECT_FALSE(dead.WasAbortedByWatchdog()) << "the window waited for the mount";
    // With the mount hanging, the check has not finished: no question is shown and the button
    // stays disabled.
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_FALSE(m.bTrashEmpty->isEnabled());
    // Aborting the mount makes the pending check fail, which frees the button and lets the
    // question come.
    dead.Abort();
    ASSERT_TRUE(PumpUntil([&] { return m.bTrashEmpty->isEnabled(); }));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_TRUE(boxes.boxes[0].text.contains(nas + "/store")) << boxes.boxes[0].text.toStdString();
}

// Empty's question comes over the page of the storage folder's commands: a check that answers while
// another page is shown waits for that page, and one whose folder was changed meanwhile is not asked.
TEST_F(ParamsPage, EmptysQuestionWaitsForItsPage) {
    TfMain& m = open();
    m.resize(1000, 800);
    m.show();
    const QString folder = dir.path() + "/store";
    ASSERT_TRUE(QDir().mkpath(folder));
    boxes.answer = IDNO;
    // The first pass shows the page again and expects the question; the second changes the folder
    // while another page is shown and expects no question at all.
    for (const bool changed : {false, true}) {
        SCOPED_TRACE(changed ? "the folder changed meanwhile" : "its page shown again");
        m.lTrash->setText(folder);
        m.pcMain->setCurrentWidget(m.tsParams);
        m.pcParams->setCurrentWidget(m.tsParamsAdvanced);
        ASSERT_TRUE(m.bTrashEmpty->isVisible());
        boxes.boxes.clear();
        m.bTrashEmpty->click();
        m.pcMain->setCurrentWidget(m.tsScanConfig);
        PumpFor(500);
        // The check finishes while another page is shown, yet no question may appear there.
        EXPECT_TRUE(boxes.boxes.empty()) << "asked over another page";
        if (changed) m.lTrash->setText(dir.path() + "/other");
        m.pcMain->setCurrentWidget(m.tsParams);
        ASSERT_TRUE(PumpUntil([&] { return m.bTrashEmpty->isEnabled(); }));
        // The extra pumping gives a question that was held back time to appear before the boxes
        // are counted.
        PumpFor(100);
        ASSERT_EQ(boxes.boxes.size(), changed ? 0u : 1u);
        if (!changed) {
            EXPECT_TRUE(boxes.boxes[0].text.contains(folder)) << boxes.boxes[0].text.toStdString();
        }
    }
}

TEST_F(ParamsPage, LogFileCommands) {
    TfMain& m = open();
    // Both commands must act on the log file itself: one shows it and one opens it in the file
    // manager.
    m.miOpenLogs->trigger();
    m.miOpenExplorerLogsDir->trigger();
    EXPECT_EQ(shell->Paths, QStringList{Logs->LogFileName()});
    EXPECT_EQ(shell->Shown, QStringList{Logs->LogFileName()});
}

TEST_F(ParamsPage, WindowDetails) {
    TfMain& m = open();
    m.resize(1000, 800);
    m.show();
    m.pcMain->setCurrentWidget(m.tsScanConfig);
    // Two hundred rows in report view make the details list long enough to scroll, which the
    // assertion on the maximum checks.
    std::vector<TFileRow> rows(200);
    for (int i = 0; i < 200; ++i)
        rows[i].Caption = QString::number(i);
    m.lvFiles->SetViewStyle(vsReport);
    m.lvFiles->Model()->SetRows(std::move(rows));
    QCoreApplication::processEvents();
    QScrollBar* bar = m.lvFiles->Details()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 2);
    const QPoint at = m.lvFiles->mapTo(&m, QPoint(0, 0));
    // A wheel step five pixels inside the list scrolls it by one and reports the wheel as handled;
    // the opposite direction scrolls it back.
    EXPECT_TRUE(m.FormMouseWheel(at + QPoint(5, 5), true));
    EXPECT_EQ(bar->value(), 1);
    EXPECT_TRUE(m.FormMouseWheel(at + QPoint(5, 5), false));
    EXPECT_EQ(bar->value(), 0);
    // On the list's edge, at its origin or with x on the edge, the wheel is not taken and the
    // position stays at 0.
    EXPECT_FALSE(m.FormMouseWheel(at, true)); // on the border
    EXPECT_FALSE(m.FormMouseWheel(QPoint(at.x(), at.y() + 5), true));
    EXPECT_EQ(bar->value(), 0);

    m.cbRibbonVisible->setChecked(true);
    EXPECT_TRUE(m.pRibbon->isVisible());
    m.miHideRibbon->trigger();
    EXPECT_FALSE(m.cbRibbonVisible->isChecked());
    EXPECT_FALSE(m.pRibbon->isVisible());
    m.cbRibbonVisible->setChecked(true);
    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
    // A double-click on the ribbon image hides the ribbon and unticks its box, just as the menu
    // command does.
    QCoreApplication::sendEvent(m.imgRibbon, &dbl);
    EXPECT_FALSE(m.cbRibbonVisible->isChecked());
    EXPECT_FALSE(m.pRibbon->isVisible());

    m.cbShowHint->setChecked(false);
    // TipMoveCell is set to -1 first, so reading 15 afterwards proves that ticking the hints box
    // wrote it, together with TipOnStarting1.
    AppParams.TipMoveCell = -1;
    m.cbShowHint->setChecked(true);
    EXPECT_EQ(AppParams.TipMoveCell, 15);
    EXPECT_EQ(AppParams.TipOnStarting1, 1);
    m.cbShowHint->setChecked(false);
    AppParams.TipMoveCell = -1;
    EXPECT_EQ(AppParams.TipMoveCell, -1);
}

TEST_F(ParamsPage, HintsFollowTheSwitchButFourControls) {
    TfMain& m = open();
    QObject& filter = m;
    QHelpEvent tip(QEvent::ToolTip, QPoint(1, 1), QPoint(1, 1));
    m.cbShowHint->setChecked(false);
    // The window filters tooltips: true swallows the tip, so with hints off the erase button's tip
    // is dropped while the two legend images keep theirs.
    EXPECT_TRUE(filter.eventFilter(m.bCacheErase, &tip));
    EXPECT_FALSE(filter.eventFilter(m.PageTemplate.imLegCriteriaRef, &tip));
    EXPECT_FALSE(filter.eventFilter(m.PageTemplate.imLegPathsRef, &tip));
    m.cbShowHint->setChecked(true);
    EXPECT_FALSE(filter.eventFilter(m.bCacheErase, &tip));
    QWidget grid(m.tsScanRef);
    grid.setObjectName("dgScanRef");
    // With hints on, a widget named dgScanRef under the reference page still has its tip
    // swallowed.
    EXPECT_TRUE(filter.eventFilter(&grid, &tip));
}

// The identification dialog takes the theme's message-box colours, and shows its hints only while the
// window does.
TEST_F(ParamsPage, IdentificationDialogFollowsTheThemeAndTheHintSwitch) {
    TfMain& m = open();
    const TColor savedTop = ThemeData.ColorMsgBoxTopBack;
    const TColor savedBottom = ThemeData.ColorMsgBoxBottomBack;
    // TColor's low byte is read as red: 0x00123456 is expected as red 0x56, green 0x34, blue 0x12.
    ThemeData.ColorMsgBoxTopBack = TColor{0x00123456};
    ThemeData.ColorMsgBoxBottomBack = TColor{0x00654321};
    const nsScan::TScanFactory factory = [&](const TScanParams&, const TScanCriteria&, const QStringList&) {
        return std::unique_ptr<nsScan::TScanContext>(MakeStandInScan(9, m.Session->Handle()));
    };
    auto dialog = std::make_unique<TfPrepareGroopPool>(&m, TScanCriteria{}, TScanParams{}, QStringList{},
                                                       factory, m.Session->Handle());
    EXPECT_EQ(dialog->pTop->palette().color(QPalette::Window), QColor(0x56, 0x34, 0x12));
    EXPECT_EQ(dialog->palette().color(QPalette::Window), QColor(0x21, 0x43, 0x65));
    EXPECT_TRUE(dialog->pTop->autoFillBackground() && dialog->autoFillBackground());
    // ThemeData is shared, so the colours are put back; the checks above use EXPECT, which does
    // not return on failure, so this restore always runs.
    ThemeData.ColorMsgBoxTopBack = savedTop;
    ThemeData.ColorMsgBoxBottomBack = savedBottom;

    QObject& filter = m;
    QHelpEvent tip(QEvent::ToolTip, QPoint(1, 1), QPoint(1, 1));
    for (const bool shown : {false, true}) {
        m.cbShowHint->setChecked(shown);
        for (QWidget* control :
             {static_cast<QWidget*>(dialog->lNbFichiers), static_cast<QWidget*>(dialog->bCancel),
              static_cast<QWidget*>(dialog->bScan)}) {
            EXPECT_FALSE(control->toolTip().isEmpty());
            // The dialog's tips exist either way, but the window's filter swallows them exactly
            // when the hints box is unticked.
            EXPECT_EQ(filter.eventFilter(control, &tip), !shown) << control->toolTip().toStdString();
        }
    }
}

} // namespace

// The result grids read the boxes of the parameters pages at each use.
TEST_F(ParamsPage, GridOptionsFollowTheBoxes) {
    TfMain& m = open();
    const struct {
        const char* name;
        QCheckBox* box;
        // A pointer to member lets one loop check each box against its own field of TGridOptions.
        bool nsScan::TGridOptions::*option;
    } cases[] = {
        {"cbShowCodecName", m.cbShowCodecName, &nsScan::TGridOptions::ShowCodecName},
        {"cbShowBeginningPath", m.cbShowBeginningPath, &nsScan::TGridOptions::ShowBeginningPath},
        {"cbPE_IconH265Win10", m.cbPE_IconH265Win10, &nsScan::TGridOptions::IconH265},
    };
    for (const auto& c : cases) {
        // Each box starts ticked, and Options() follows it both ways on every read.
        EXPECT_TRUE(m.ScanTabs->Options().*c.option) << c.name; // ticked by default
        c.box->setChecked(false);
        EXPECT_FALSE(m.ScanTabs->Options().*c.option) << c.name;
        c.box->setChecked(true);
        EXPECT_TRUE(m.ScanTabs->Options().*c.option) << c.name;
    }
}
