// TfPrepareGroopPool: the small dialog of the identification phase of one scan.
//
// The main form makes it when the user presses Start, with the scan's criteria
// and options, the ticked folders and the factory that makes the scan, and
// calls StartIdentification at once. The dialog creates the scan, hands the
// ticked paths to the identification engine (one walk thread per device) and
// starts it. It stays hidden for its first second, then shows the running count
// of found files, a busy bar, the folders of the walks that have not moved on
// for half a second (what it waits for, each second), Cancel (no scan) and Search (scan what was
// found so far). When the last thread has ended, or at once when no path belongs to a
// device, it posts WM_FILES_IDENTIFIED (wParam the dialog, lParam its
// TIdentificationState) to the handle it was given (the main form's scan
// session) and closes; it frees itself on close, after the message is handled.
// It takes the theme's message-box colours when built, and its hints show only
// while the main window shows hints (the window's hint filter covers it).
//
// The scan is the dialog's until the main form takes it (TakeScan, states 0 and
// 1); a scan not taken goes with the dialog. The threads reach the dialog only
// through queued events. A thread may wait for good on a mount that does not
// answer: Cancel waits a moment for the threads, then ends the dialog without
// them, and the destructor lets threads still at work go (with the scan, which
// they free once they end) rather than wait. Search waits the same moment, then
// drops the threads still at work, so that nothing of theirs reaches the scan any
// more, and ends with the scan, which the main form takes and starts; the
// threads are let go without it. Either way the folders those threads were in
// are kept for the main form to name, and a scan that goes on without them
// counts them as folders not read. It stays above its window as the window's
// own dialog, not above the window's other boxes.
#pragma once

#include "scan/model/PrepareGroupPool.h"

#include <QDialog>

#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

class TfPrepareGroopPool : public QDialog {
    Q_OBJECT
public:
    // owner: the main form's window (centres the dialog), or null; mainForm receives the outcome
    // (the form's scan session).
    TfPrepareGroopPool(QWidget* owner, const TScanCriteria& criteria, const TScanParams& params,
                       const QStringList& checkedPaths, const nsScan::TScanFactory& scanFactory,
                       HWND mainForm);
    ~TfPrepareGroopPool() override;

    // True when the dialog has already finished (posted and closed); false while threads run.
    bool StartIdentification();
    // Builds the threads and hands them the paths; true when a path went to a thread.
    bool CreateDevicesPath();
    // A thread's progress: files found since its last report.
    void AddFoundFiles(int count);
    // For the main form, on WM_FILES_IDENTIFIED with state 0 or 1.
    std::unique_ptr<nsScan::TScanContext> TakeScan();
    // The window goes: no scan, and the dialog ends now, its threads let go.
    void Abort();
    // For the main form, on WM_FILES_IDENTIFIED with state 1 or 2: the folders whose walks still waited
    // when the dialog ended; empty when every walk had ended.
    const QStringList& FoldersNotRead() const { return NotRead; }

    nsScan::TIdentificationState State() const { return FState; }
    nsScan::TScanContext* Scan() const { return FScan.get(); }
    nsScan::TFileIdentification* Identification() const { return Engine.get(); }

    QWidget* pTop;
    QLabel* lNbFichiers;
    QProgressBar* pbSearch;
    QLabel* lWaiting; // the folders waited on; empty when none
    QPushButton* bCancel;
    QPushButton* bScan;
    QTimer* tStatus;

    // Escape does nothing: only the end step closes the dialog, which posts the outcome.
    void reject() override {}

protected:
    // Closing by the window manager is refused for the same reason.
    void closeEvent(QCloseEvent* event) override;

private slots:
    void bCancelClick();
    void bScanClick();
    void tStatusTimer();

private:
    void BuildForm();
    // A thread ended: the last one posts the outcome and closes the dialog.
    void ThreadEnded();
    void Finish();
    void StopThreads(nsScan::TIdentificationState state);
    void ShowWaiting(const QStringList& folders);

    nsScan::TIdentificationState FState = nsScan::idsRunning;
    HWND MainForm;
    TScanParams ScanParams;
    TScanCriteria ScanCriteria;
    QStringList Paths;
    QStringList NotRead;
    int RunningThreads = 0;
    bool Finishing = false;
    std::int64_t FilesTotal = 0;
    std::unique_ptr<nsScan::TScanContext> FScan;
    // Destroyed before the scan: its threads use it.
    std::unique_ptr<nsScan::TFileIdentification> Engine;
};
