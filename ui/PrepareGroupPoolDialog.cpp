#include "ui/PrepareGroupPoolDialog.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "scan/model/Device.h"
#include "scan/model/PrepareGroupPoolLog.h"
#include "ui/DialogStyle.h"

#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <chrono>

using namespace nsScan;

namespace {

constexpr int kClientWidth = 370;
constexpr int kClientHeight = 120;
constexpr int kTopHeight = 62;
constexpr QRect kLabelPos{8, 8, 354, 20};
constexpr QRect kBarPos{8, 33, 353, 10};
constexpr QRect kWaitingPos{8, 45, 354, 16};
constexpr QRect kCancelPos{48, 73, 103, 33};
constexpr QRect kScanPos{224, 73, 103, 33};
constexpr int kStatusIntervalMs = 1000;
// A walk that has not moved on for so long waits for its folder.
constexpr std::uint64_t kQuietMs = 500;
// How long Cancel and Search wait for the threads before the dialog ends without them.
constexpr int kCancelWaitMs = 500;
// How long the destructor waits for threads still at work before it lets them go.
constexpr int kEndWaitMs = 200;
const char* const kFontFamily = "DejaVu Sans";

} // namespace

TfPrepareGroopPool::TfPrepareGroopPool(QWidget* owner, const TScanCriteria& criteria,
                                       const TScanParams& params, const QStringList& checkedPaths,
                                       const TScanFactory& scanFactory, HWND mainForm)
    : QDialog(owner), MainForm(mainForm), ScanParams(params), ScanCriteria(criteria) {
    BuildForm();
    tStatus->start(kStatusIntervalMs);
    Paths = GetCheckedPaths(checkedPaths);
    if (scanFactory) FScan = scanFactory(ScanParams, ScanCriteria, Paths);
    if (!FScan) {
        LogIdentification(kLineNoScan, "TfPrepareGroopPool", "No scan could be made", llError, "", -1);
        FState = idsNothingToScan;
        return;
    }
    if (!CreateDevicesPath()) FState = idsNothingToScan;
}

TfPrepareGroopPool::~TfPrepareGroopPool() {
    if (!Engine) return;
    // The threads go first: they use the scan. None of them waits for this thread, but one may
    // wait on a mount: such a thread keeps the scan until it ends.
    Engine->Terminate();
    Engine->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(kEndWaitMs));
    LetIdentificationGo(std::move(Engine), std::move(FScan));
}

void TfPrepareGroopPool::BuildForm() {
    setAttribute(Qt::WA_DeleteOnClose); // freed once closed
    // Above its window as the window's dialog, below the window's boxes; minimize and maximize, no
    // close button.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowMaximizeButtonHint);
    setFixedSize(kClientWidth, kClientHeight);
    setFont(QFont(kFontFamily));
    setWindowTitle(GetText(TextId::kIdentificationCaption));
    pTop = new QWidget(this);
    pTop->setGeometry(0, 0, kClientWidth, kTopHeight);
    ApplyDialogColours(this, pTop);
    lNbFichiers = new QLabel(GetText(TextId::kNumberOfFiles), pTop);
    lNbFichiers->setGeometry(kLabelPos);
    lNbFichiers->setToolTip(GetText(TextId::kNumberOfFilesHint));
    pbSearch = new QProgressBar(pTop);
    pbSearch->setGeometry(kBarPos);
    pbSearch->setRange(0, 0); // busy
    pbSearch->setTextVisible(false);
    lWaiting = new QLabel(pTop);
    lWaiting->setGeometry(kWaitingPos);
    bCancel = new QPushButton(GetText(TextId::kIdentificationCancel), this);
    bCancel->setGeometry(kCancelPos);
    bCancel->setToolTip(GetText(TextId::kIdentificationCancelHint));
    bScan = new QPushButton(GetText(TextId::kIdentificationSearch), this);
    bScan->setGeometry(kScanPos);
    bScan->setToolTip(GetText(TextId::kIdentificationSearchHint));
    bScan->setDefault(true);
    tStatus = new QTimer(this);
    connect(bCancel, &QPushButton::clicked, this, &TfPrepareGroopPool::bCancelClick);
    connect(bScan, &QPushButton::clicked, this, &TfPrepareGroopPool::bScanClick);
    connect(tStatus, &QTimer::timeout, this, &TfPrepareGroopPool::tStatusTimer);
}

bool TfPrepareGroopPool::CreateDevicesPath() {
    Engine = std::make_unique<TFileIdentification>(FScan.get(), FScan->Env.Devices);
    // The walking threads only post: the counts and the end step run here.
    Engine->OnProgress = [this](int files) {
        QMetaObject::invokeMethod(
            this, [this, files] { AddFoundFiles(files); }, Qt::QueuedConnection);
    };
    Engine->OnThreadEnded = [this](int) {
        QMetaObject::invokeMethod(
            this, [this] { ThreadEnded(); }, Qt::QueuedConnection);
    };
    return Engine->CreateDevicesPath(Paths);
}

bool TfPrepareGroopPool::StartIdentification() {
    if (FState == idsNothingToScan) {
        Finish();
        return true;
    }
    // Counted before any thread starts; their end steps arrive as events, after this returns.
    RunningThreads = Engine->Start();
    return RunningThreads == 0;
}

void TfPrepareGroopPool::AddFoundFiles(int count) {
    FilesTotal += count;
    lNbFichiers->setText(GetText(TextId::kNumberOfFiles) + " " + QString::number(FilesTotal));
}

void TfPrepareGroopPool::ThreadEnded() {
    if (--RunningThreads == 0) Finish();
}

void TfPrepareGroopPool::Finish() {
    if (Finishing) return; // a thread's end after Cancel or Search ended the dialog
    Finishing = true;
    // Walks still at work after Cancel or Search wait on folders that do not answer. Named before the
    // drop: a walk that ends meanwhile may be named, never one whose files are missed.
    if (FState != idsRunning && Engine && RunningThreads > 0) NotRead = Engine->FoldersInHand();
    if (FState == idsScanNow && Engine && RunningThreads > 0) {
        // The scan starts without them: nothing of theirs reaches it from now on.
        Engine->Drop();
        if (FScan) FScan->FoldersNotRead.fetch_add(static_cast<std::int32_t>(NotRead.size()));
    }
    // Its page then says that the search stopped, never that it found nothing.
    if (FState == idsScanNow && Engine && FScan && (RunningThreads > 0 || Engine->CutShort()))
        FScan->WalkCutShort.store(true);
    PostMessage(MainForm, WM_FILES_IDENTIFIED, reinterpret_cast<WPARAM>(this), FState);
    tStatus->stop();
    close();
}

void TfPrepareGroopPool::closeEvent(QCloseEvent* event) {
    if (Finishing)
        event->accept();
    else
        event->ignore();
}

std::unique_ptr<TScanContext> TfPrepareGroopPool::TakeScan() {
    return std::move(FScan);
}

void TfPrepareGroopPool::StopThreads(TIdentificationState state) {
    FState = state;
    if (Engine) Engine->Terminate();
    bCancel->setEnabled(false);
    bScan->setEnabled(false);
}

void TfPrepareGroopPool::Abort() {
    if (Finishing) return;
    StopThreads(idsCancelled);
    Finish();
}

void TfPrepareGroopPool::bCancelClick() {
    if (Finishing) return;
    LogIdentification(kLineCancel, "bCancelClick", "User has canceled file identification.", llInfo, "", -1);
    StopThreads(idsCancelled);
    // A thread held by a mount that does not answer does not hold the user: the dialog ends without it.
    QTimer::singleShot(kCancelWaitMs, this, [this] { Finish(); });
}

void TfPrepareGroopPool::bScanClick() {
    if (Finishing) return;
    LogIdentification(kLineScanNow, "bScanClick",
                      "User has started before the end of the file identification.", llInfo, "", -1);
    StopThreads(idsScanNow);
    if (Engine) ShowWaiting(Engine->FoldersInHand());
    // The found files are scanned once every thread has ended, or without those that do not come back.
    QTimer::singleShot(kCancelWaitMs, this, [this] { Finish(); });
}

void TfPrepareGroopPool::ShowWaiting(const QStringList& folders) {
    if (folders.isEmpty()) {
        lWaiting->clear();
        lWaiting->setToolTip(QString());
        return;
    }
    const QString text = GetTextFmt1(TextId::kWaitingFor, folders.join(", "));
    lWaiting->setText(lWaiting->fontMetrics().elidedText(text, Qt::ElideMiddle, lWaiting->width()));
    lWaiting->setToolTip(folders.join("\n"));
}

void TfPrepareGroopPool::tStatusTimer() {
    if (!isVisible()) show();
    // What the walks wait for, each second; after Search the walks still at work are named at once.
    if (Engine && FState != idsScanNow) ShowWaiting(Engine->FoldersWaitedOn(kQuietMs));
}
