// The Parameters page's commands: the two resets, Magnum, the caches, the
// storage folder, the log file, the proxy dialog and the ribbon's double click.
#include "core/Lang.h"
#include "core/LibGen.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/fileops/ReasonTexts.h"
#include "database/Dblitedesc.h"
#include "sources/FileList.h"
#include "ui/LabeledEdit.h"
#include "ui/Main.h"
#include "ui/ProxyDialog.h"
#include "ui/Shell.h"
#include "ui/StorageFolder.h"
#include "ui/themes/ThemeWidgets.h"

#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QListView>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

namespace {
// Text ids passed to GetText and the GetTextFmt helpers to build the boxes below.
constexpr int kFactoryQuestion = 10586;
constexpr int kCacheQuestion = 10854;
constexpr int kThumbnailsNotCleared = 10858;
constexpr int kTrashQuestion = 10898;
constexpr int kTrashPartly = 10899;
constexpr int kTrashMissing = 10900;
constexpr int kDone = 11496;
constexpr int kCancelText = 11556; // "Cancel"
// Period shared by the retry in StorageCheckAnswered and the timer that polls the emptying run
// until it reports Done.
constexpr int kTickMs = 30;
// The progress dialog only appears if the emptying is still running after this delay, so a quick
// emptying never shows it.
constexpr int kProgressDelayMs = 400;

// Double clicks on a picture run a handler.
class TDoubleClickFilter : public QObject {
public:
    TDoubleClickFilter(QObject* parent, std::function<void()> handler)
        : QObject(parent), Handler(std::move(handler)) {}
    // Returning true consumes the double click, so the watched widget never receives it; every
    // other event goes to the base filter and passes on unchanged.
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonDblClick) {
            Handler();
            return true;
        }
        return QObject::eventFilter(watched, e);
    }

private:
    std::function<void()> Handler;
};

// The outcome of emptying the storage folder, when something is to be said.
void ShowEmptyResult(const QString& folder, const TEmptyResult& r) {
    // A missing folder is reported on its own and ends the report. Otherwise a failed listing
    // takes precedence over the partial report, and an emptying that trashed everything it tried
    // with nothing dropped shows no box at all.
    if (!r.FolderFound) {
        LangMessageBox(GetTextFmt1(kTrashMissing, folder), MB_ICONERROR, MB_OK);
        return;
    }
    // In the partial case, Trashed 3 of Tried 5 gets an error icon, while 5 of 5 with some Dropped
    // entries gets only an information icon. The refusals follow after a blank line.
    if (r.ListFailed)
        LangMessageBox(GetTextFmt2(TextId::kTrashListFailed, folder, UserMovedListReason(r.ListStatus)),
                       MB_ICONERROR, MB_OK);
    else if (r.Trashed < r.Tried || !r.Dropped.empty())
        LangMessageBox(GetTextFmt2(kTrashPartly, QString::number(r.Trashed), QString::number(r.Tried)) +
                           "\r\n\r\n" + EmptyRefusalsText(r),
                       r.Trashed < r.Tried ? MB_ICONERROR : MB_ICONINFORMATION, MB_OK);
}
} // namespace

// Shared by every window. It holds 0 whenever the edit's text does not parse as a qint64.
qint64 TfMain::MagNum = 0;

// Creates the two widgets the pages lack, then wires each command of the page to its handler. If a
// page's layout is not of the expected type, the cast fails and the widget stays unplaced, but it
// is still connected.
void TfMain::BuildParamsCommands() {
    btTrash = new QToolButton(tsParamsAdvanced);
    btTrash->setObjectName("btTrash");
    btTrash->setText("...");
    if (auto* grid = qobject_cast<QGridLayout*>(tsParamsAdvanced->layout()))
        grid->addWidget(btTrash, 1, 3, Qt::AlignLeft | Qt::AlignBottom); // after the path's field
    leMagNum = new TLabeledEdit("leMagNum", tsParamsExpert);
    leMagNum->EditLabel->setText("Magnum");
    // Up to 19 digits, the width of the qint64 maximum. An empty edit or a 19-digit value above
    // that maximum is still accepted here, and leMagNumChange turns it into 0.
    leMagNum->Edit->setValidator(
        new QRegularExpressionValidator(QRegularExpression("\\d{0,19}"), leMagNum->Edit));
    leMagNum->setMaximumWidth(200);
    // Inserted before the box's last item, so that item stays at the bottom.
    if (auto* box = qobject_cast<QVBoxLayout*>(tsParamsExpert->layout()))
        box->insertWidget(box->count() - 1, leMagNum);

    connect(bParamsDefault, &QPushButton::clicked, this, [this] { bParamsDefaultClick(); });
    connect(bParamsDefaultLowLevel, &QPushButton::clicked, this, [this] { bParamsDefaultLowLevelClick(); });
    connect(leMagNum->Edit, &QLineEdit::textChanged, this, [this] { leMagNumChange(); });
    connect(bCacheErase, &QPushButton::clicked, this, [this] { bCacheEraseClick(); });
    connect(bThumbnailsErase, &QPushButton::clicked, this, [this] { bThumbnailsEraseClick(); });
    connect(btTrash, &QToolButton::clicked, this, [this] { btTrashClick(); });
    connect(bTrashOpenExplorer, &QPushButton::clicked, this, [this] { bTrashOpenExplorerClick(); });
    connect(bTrashEmpty, &QPushButton::clicked, this, [this] { bTrashEmptyClick(); });
    connect(miOpenLogs, &QAction::triggered, this, [this] { miOpenLogsClick(); });
    connect(miOpenExplorerLogsDir, &QAction::triggered, this, [this] { miOpenExplorerLogsDirClick(); });
    connect(bProxy, &QPushButton::clicked, this, [this] { bProxyClick(); });
    // The filter is parented to the window rather than the image, so it lives as long as the
    // window.
    imgRibbon->installEventFilter(new TDoubleClickFilter(this, [this] { imgRibbonDblClick(); }));
}

void TfMain::bParamsDefaultClick() {
    SetDefaultParams(false);
}

void TfMain::bParamsDefaultLowLevelClick() {
    // Only the low-level reset asks first. Any answer but Yes leaves the settings untouched, while
    // the plain reset in bParamsDefaultClick runs without asking.
    if (LangMessageBox(GetTextFmt1(kFactoryQuestion, GetProductName()), MB_ICONQUESTION, 0) != IDYES) return;
    SetDefaultParams(true);
}

void TfMain::leMagNumChange() {
    bool ok = false;
    const qint64 value = leMagNum->text().toLongLong(&ok);
    // A failed parse falls back to 0. For example, "" gives 0, and "9999999999999999999" (over the
    // qint64 maximum) also gives 0.
    MagNum = ok ? value : 0;
}

// Called with the session's live flag: while any scan is live, the cache, thumbnail and low-level
// reset buttons cannot be used.
void TfMain::UpdateMaintenanceButtons(bool scanLive) {
    for (QPushButton* b : {bCacheErase, bThumbnailsErase, bParamsDefaultLowLevel})
        b->setEnabled(!scanLive);
}

void TfMain::bCacheEraseClick() {
    if (LangMessageBox(GetText(kCacheQuestion), MB_ICONQUESTION, MB_YESNO,
                       GetText(TextId::kCaptionQuestion)) != IDYES)
        return;
    // Without a database the result is dbrMissing, which takes the failure path with the
    // no-database reason instead of a numeric code.
    const TDBLiteResult result = AppDB ? AppDB->EraseCache() : dbrMissing;
    if (result == dbrOk) {
        // Success is only logged; the user gets no box.
        if (Logs) Logs->Log("Main", 1101, "bCacheEraseClick", "Cache erased.", llInfo, "", -1, false);
        return;
    }
    // With a database, the reason carries the numeric result, and the same number goes into the
    // log entry's code field.
    const QString reason = AppDB ? GetTextFmt1(TextId::kCacheTableNotEmptied, QString::number(int(result)))
                                 : GetText(TextId::kCacheNoDatabase);
    if (Logs)
        Logs->Log("Main", 1102, "bCacheEraseClick", "Cache not erased: " + reason, llError, "", int(result),
                  false);
    LangMessageBox(GetTextFmt1(TextId::kCacheNotErased, reason), MB_ICONERROR, MB_OK);
}

void TfMain::bThumbnailsEraseClick() {
    // A true return from ClearThumbnailCache is treated as failure and gets the warning; false
    // gets the done box.
    if (LangMessageBox(GetText(kCacheQuestion), MB_ICONQUESTION, 0) != IDYES) return;
    // Only our own deletions: no other program is ended or restarted.
    if (ClearThumbnailCache())
        LangMessageBox(GetText(kThumbnailsNotCleared), MB_ICONWARNING, MB_OK);
    else
        LangMessageBox(GetText(kDone), MB_ICONINFORMATION, MB_OK);
}

void TfMain::btTrashClick() {
    QString picked;
    // When the picker is cancelled, the label keeps its current path.
    if (FolderPicker().Pick(this, GetText(TextId::kTrash), lTrash->text(), picked)) lTrash->setText(picked);
}

void TfMain::bTrashOpenExplorerClick() {
    Shell().OpenPath(lTrash->text());
}

// Result of the refusal check: the folder as it was when checked, and the refusal's text id, which
// is 0 when the folder is accepted.
struct TfMain::TStorageCheck {
    QString CheckedFolder;
    int Refused = 0;
};

void TfMain::bTrashEmptyClick() {
    const QString folder = lTrash->text();
    const QString program = QCoreApplication::applicationDirPath();
    // The button is back once the folder was refused, the question answered No, or the emptying ended.
    bTrashEmpty->setEnabled(false);
    // Folder and program directory are captured by value, so later edits of the label cannot
    // change what is checked. The heap result comes back to this window as WM_STORAGE_CHECKED,
    // handled by StorageChecked.
    StorageCheck = nsScan::RunOffWindow<
        TStorageCheck>("TfMain", Handle(), WM_STORAGE_CHECKED, 0, [folder, program] {
        return std::make_unique<TStorageCheck>(TStorageCheck{folder, RefusedStorageFolder(folder, program)});
    });
}

void TfMain::StorageChecked(TMessage& message) {
    // LParam carries the TStorageCheck made in bTrashEmptyClick. The shared_ptr takes ownership,
    // so the check is freed once the queued call and any timer retries have dropped their copies.
    std::shared_ptr<TStorageCheck> check(reinterpret_cast<TStorageCheck*>(message.LParam));
    // From the event loop, not inside the dispatch: a box runs a loop of its own.
    QMetaObject::invokeMethod(
        this, [this, check] { StorageCheckAnswered(check); }, Qt::QueuedConnection);
}

void TfMain::StorageCheckAnswered(const std::shared_ptr<TStorageCheck>& check) {
    // If the path was edited while the check ran, the result is stale. It is dropped and the
    // button given back, rather than emptying a folder that was never checked.
    if (check->CheckedFolder != lTrash->text()) {
        bTrashEmpty->setEnabled(true);
        return;
    }
    // While the window is shown but the page holding the button is not, this retries every
    // kTickMs, so the boxes only come up with the button on screen. A hidden window goes on at
    // once.
    if (isVisible() && !bTrashEmpty->isVisible()) {
        QTimer::singleShot(kTickMs, this, [this, check] { StorageCheckAnswered(check); });
        return;
    }
    // Refused is a text id, shown as the reason next to the folder.
    if (check->Refused != 0) {
        LangMessageBox(GetTextFmt2(TextId::kTrashRefused, check->CheckedFolder, GetText(check->Refused)),
                       MB_ICONERROR, MB_OK);
        bTrashEmpty->setEnabled(true);
        return;
    }
    EmptyStorageFolderChecked(check->CheckedFolder);
}

void TfMain::EmptyStorageFolderChecked(const QString& folder) {
    // Only reached with a folder that passed the refusal check and still matches the label. Every
    // way out of here gives the button back, either now or in the timer below.
    if (LangMessageBox(GetText(kTrashQuestion) + "\n" + folder, MB_ICONQUESTION, 0) != IDYES) {
        bTrashEmpty->setEnabled(true);
        return;
    }
    // Off the GUI thread: the list's lock and the trash's may be waited for.
    auto* run = new TStorageEmptyRun(folder, cbIgnoreReadOnly->isChecked(), this);
    // A range of 0 to 0 makes the dialog a busy indicator without a percentage.
    auto* progress = new QProgressDialog(GetText(TextId::kTrashEmpty), GetText(kCancelText), 0, 0, this);
    progress->setMinimumDuration(kProgressDelayMs);
    // With auto close and auto reset off, only the timer below removes the dialog.
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    // Cancel only asks the run to stop; the dialog stays until the run reports Done.
    connect(progress, &QProgressDialog::canceled, run, [run] { run->Cancel(); });
    // Parented to the run, so the run's deletion also deletes the timer.
    auto* timer = new QTimer(run);
    // Each tick does nothing until the run is done. Then it stops itself, deletes the dialog,
    // schedules the run's deletion, re-enables the button and reports the run's result.
    connect(timer, &QTimer::timeout, this, [this, run, progress, timer, folder] {
        if (!run->Done()) return;
        timer->stop();
        delete progress;
        run->deleteLater();
        bTrashEmpty->setEnabled(true);
        ShowEmptyResult(folder, run->Result());
    });
    timer->start(kTickMs);
    run->Start();
}

void TfMain::miOpenLogsClick() {
    // Both log commands do nothing when there is no logger.
    if (Logs) Shell().OpenPath(Logs->LogFileName());
}

void TfMain::miOpenExplorerLogsDirClick() {
    if (Logs) Shell().ShowInFolder(Logs->LogFileName());
}

void TfMain::bProxyClick() {
    // Modal: exec blocks until the proxy dialog closes, and the dialog is destroyed when this
    // returns.
    TfProxy dialog(this);
    dialog.exec();
}

void TfMain::imgRibbonDblClick() {
    // Only unticks cbRibbonVisible; whatever is connected to that box does the rest.
    cbRibbonVisible->setChecked(false);
}

// Returns true when the wheel was used. The point, in window coordinates, must lie strictly inside
// a visible folder box or file list, which then scrolls one single step. For a box at x 10 and
// width 100, x 11 to 109 qualify, and the edges do not.
bool TfMain::FormMouseWheel(const QPoint& point, bool down) {
    // The file list scrolls the view of its current style.
    QAbstractScrollArea* files = nullptr;
    if (lvFiles)
        files = lvFiles->ViewStyle() == vsReport ? static_cast<QAbstractScrollArea*>(lvFiles->Details())
                                                 : static_cast<QAbstractScrollArea*>(lvFiles->Icons());
    // sbDirs is both the box tested and the area scrolled. The file list is tested by its own
    // frame but scrolls its detail or icon view, and a null view skips it. The folder box is
    // checked first, so it wins where both overlap.
    const std::pair<QWidget*, QAbstractScrollArea*> targets[] = {{sbDirs, sbDirs}, {lvFiles, files}};
    for (auto [box, area] : targets) {
        if (!box || !area || !box->isVisible()) continue;
        const QPoint at = box->mapTo(this, QPoint(0, 0));
        if (point.x() > at.x() && point.x() < at.x() + box->width() && point.y() > at.y() &&
            point.y() < at.y() + box->height()) {
            area->verticalScrollBar()->triggerAction(down ? QAbstractSlider::SliderSingleStepAdd
                                                          : QAbstractSlider::SliderSingleStepSub);
            return true;
        }
    }
    return false;
}
