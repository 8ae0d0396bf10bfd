// TScanDrawGrid: the result grid of one scan.
//
// Row 0 holds the column numbers, column 0 one header per group (the group
// panel), every other row one group of duplicates and every other cell one
// file of it, the group's master file in column 1. Row r (r >= 1) shows the
// r-th group of ShownGroups whose hidden flag is clear, column c (c >= 1) its
// member c - 1. Groups reach the grid only through AddGroups, from the scan's
// counter update; the zoom level picks every width and height from
// GridGeometry.
//
// The grid lives on its scan's result page (TScanResultPage), which owns it;
// the scan frees the page before its pools, so the groups and items the grid
// points to outlive it. The grid owns its lists, not the groups or items. Its
// fields, the hidden flags and the geometry belong to the GUI thread; a
// group's members are read under the group's lock while its pool works, since
// the pool's workers may still add members. It receives WM_THUMBNAIL_READY
// from its thumbnail thread as a message target.
//
// The user's choice of what to keep: a file is selected exactly when its
// DisplayInfo's Selected mark is set, and then it is listed once in
// SelectedItems; every operation changes both together. The commands are
// methods; modifiers come with the event, except where a command reads the
// keys held while it runs (QueryModifiers). A Ctrl+press on a file arms a
// drag along its row, a state machine of the grid: it starts 4 pixels away,
// asks ScanDrawGridDragOver at each move and drops only where that last
// accepted (no QDrag: its blocking exec cannot run offscreen). The wheel moves
// one row, or with Shift one column, per 120 of angleDelta. The hourglass of
// the commands that walk every group is Qt's override cursor, which nests.
// After every change of a master the grid settles the group into the
// scan's counters through its pool (TGroupPool::SettleCounters).
//
// The popup menu (ScanDrawGridMenu.cpp) and the keys (ScanDrawGridKeys.cpp)
// run the same commands; each opening of the menu records the cell under the
// mouse, which every command on "this" file or column reads. Dialogs of the
// file commands are children of the grid, so none outlives the items it shows.
// A file command's disk work, its preparation included, runs on the command's
// worker (ScanDrawGridFiles.cpp): the grid's thread never waits on the disk,
// and a grid that goes while its command prepares lets the run go at once. An
// export's file is written on a worker of its own (OffWindow.h), whose answer
// a grid that has gone drops.
#pragma once

#include "core/gui/DrawGrid.h"
#include "grid/ExtractThumbnailTh.h"
#include "grid/GridTables.h"
#include "grid/OffWindow.h"
#include "grid/ScanPageHost.h"
#include "grid/SelectionList.h"
#include "grid/TextPreviewTh.h"
#include "platform/Messages.h"
#include "scan/control/ScanResult.h"

#include <QPoint>
#include <QTimer>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

class QAction;
class QMenu;
class QProgressDialog;
class QTimer;
struct TMadeFolder;

namespace nsScan {

class TScanResultPage;
enum class TExportFormat;
class TFileCommandRun;
struct TFileJob;
struct TKeptFile;
// The copies of each group that a file command keeps.
using TKeptByGroup = std::unordered_map<const TGroupItems*, std::vector<TKeptFile>>;
enum class TFileCommand;

constexpr WPARAM kTipManageDuplicates = 1;
// Posted to a grid by the look at a file to open: wParam 1 to show it in its folder, lParam a TFileLook*.
constexpr unsigned WM_FILE_LOOKED = WM_USER + 35;
// Posted to a grid once an export's file is written or failed: wParam the export, lParam a TExportWritten*.
constexpr unsigned WM_EXPORT_WRITTEN = WM_USER + 36;
constexpr unsigned kTipDelayMs = 2000;
// What a row header shows below its texts (TScanCriteria::RowHeaderMode).
enum TRowHeaderMode : std::int32_t { rhPreview = 0, rhIcon = 1, rhMediaPicture = 2 };

class TScanDrawGrid : public TDrawGrid, public TMessageTarget {
    Q_OBJECT
public:
    // level: the starting zoom, the template track bar's position.
    TScanDrawGrid(TScanResult* scan, TScanResultPage* page, TScanPageHost& host, TCellsSizeLevel level,
                  QWidget* parent);
    ~TScanDrawGrid() override;

    void Dispatch(TMessage& message) override;

    // The group of a data row, or null; O(1) through an index of the shown groups.
    TGroupItems* GetVisibleGroup(int row);
    TScanItem* GetItemAtCell(int row, int col);
    // The index follows the hidden flags and the order of ShownGroups; whoever changes either calls it.
    void InvalidateVisibleIndex() { VisibleIndexValid = false; }

    void AddGroups(const TGroupsUpdate& batch);
    void SetCellsSize(TCellsSizeLevel level);
    void FilterMediaType(TMediaType type, bool shown);
    void SetMenuCaptions();
    void InvalidateItemCell(TScanItem* item, int row);
    void miStandardizeWidthClick();
    void miGridPanelSizeClick();
    void miRefreshDisplayClick();

    // Selection by the mouse; rows and columns as the grid shows them.
    void ClearSelection();
    int CountSelectedInRow(int row, int& total);
    void SetRowSelected(int row, bool select);
    int CountSelectedInColumn(int col, int& total);
    void SetColumnSelected(int col, bool select);
    void SelectRange(int col1, int row1, int col2, int row2);
    void ScanDrawGridMouseDown(Qt::MouseButton button, Qt::KeyboardModifiers shift, int x, int y);
    void ScanDrawGridMouseMove(int x, int y);
    void ScanDrawGridMouseWheelDown(Qt::KeyboardModifiers shift);
    void ScanDrawGridMouseWheelUp(Qt::KeyboardModifiers shift);

    // Selection commands.
    void miSelectAllClick();
    void miSelectAllExceptCol1Click();
    void miUnselectAllClick();
    void miReverseColumnClick();
    void miReverseLineClick();
    void miReverseAllClick();
    void SelectInFolder(bool inFolder);
    void miSelectInFolderClick() { SelectInFolder(true); }
    void miSelectExceptInFolderClick() { SelectInFolder(false); }
    void miSelectByExtensionClick();

    // Master files and the drag along a row.
    bool ScanDrawGridDragOver(const QObject* source, int x, int y);
    void ScanDrawGridDragDrop(int x, int y);
    void miDefineMasterClick();
    void miDefineNewMastersClick();
    void miGroupIdenticalClick();
    void miRefreshMastersClick();

    // Order and visibility of the groups.
    void miSortByNbFilesClick();
    void miSortByDuplVolumeClick();
    void miSortBySizeClick();
    void miSortByMediaTypeClick();
    void miHideGroupsWithSelectedClick();
    void miHideGroupsWithoutSelectedClick();
    void miDisplayHiddenGroupsClick();

    // Commands on the file under the mouse (ScanDrawGridMenu.cpp).
    void miOpenClick();
    void miOpenExplorerClick();
    void miPropertiesClick();
    void miRenameClick();
    void miCopyPathClick();
    void miExportCsvClick();
    void miExportHtmlClick();
    void miExportXmlClick();

    // Commands that delete, move, copy or link the user's files (ScanDrawGridFiles.cpp).
    void miDeleteClick();
    void miDeleteSelectedClick();
    void miDeleteSelectedFolderClick();
    void miMoveToStorageClick();
    void miMoveToFolderClick();
    void miReplaceWithSymLinksClick();
    void miReplaceWithHardLinksClick();
    void miCopySelectedClick();
    // True while a file command works behind its progress dialog.
    bool FileCommandRunning() const { return FileRun != nullptr; }
    // The exports whose file is being written and whose answer has not been shown yet.
    std::size_t ExportsWriting() const { return ExportCalls.size(); }

    // The popup's cell and what it offers there; mousePos in the viewport's
    // coordinates, (-1, -1) for a popup asked from the keyboard (the corner cell).
    void ScanDrawGridContextPopup(const QPoint& mousePos);
    // The double click on a file: the file opens.
    void ScanDrawGridDblClick();
    // Runs a save dialog for an export; the chosen file or "" when cancelled. Tests replace it.
    std::function<QString(const QString& filter, const QString& suffix)> AskExportFile;

    // The command a key runs (ScanDrawGridKeys.cpp), or null: the scrolling and zoom keys
    // act on the grid itself, and keys outside the table do nothing.
    using TCommand = void (TScanDrawGrid::*)();
    static TCommand KeyCommand(int key, Qt::KeyboardModifiers modifiers, bool identicalMode);

    // The keys held now; tests replace it.
    std::function<Qt::KeyboardModifiers()> QueryModifiers;
    // Runs the folder dialog; true when confirmed, the three answers then written. Tests replace it.
    using TSelectInDirRunner =
        std::function<bool(const QString& prompt, QString& path, bool& includeSubDirs, bool& addToSelection)>;
    TSelectInDirRunner RunSelectInDir;
    // Asks for the target folder of a move or copy; true when one was chosen. Tests replace it.
    using TChooseFolderRunner = std::function<bool(const QString& caption, QString& folder)>;
    TChooseFolderRunner RunChooseFolder;
    // Asks TfYesNoRepeat's question about one file: TfYesNoRepeat::kYes, kNo or kAbort. Tests replace it.
    using TYesNoRepeatRunner =
        std::function<int(const QString& text, const QString& fileName, bool& noMoreQuestion)>;
    TYesNoRepeatRunner RunYesNoRepeat;

    // Geometry at the current level.
    int DataColumnWidth() const;
    int DataRowHeight(TMediaType type) const;

    // Painters, on any canvas; rect is the cell's.
    void DrawColHeader(TCanvas& canvas, int col, const QRect& rect);
    void DrawRowHeader(TCanvas& canvas, int row, const QRect& rect);
    void DrawEmptyResult(TCanvas& canvas);
    void DrawFileCell(TCanvas& canvas, int col, int row, const QRect& rect);

    // Pictures of a file; area is relative to the cell rectangle's top-left corner.
    // The group's first member that is neither deleted nor moved, or null.
    static TScanItem* GetFirstActiveItem(TGroupItems* group);
    // 0 when drawn; 2 while the preview is read, nothing drawn; when the area is
    // lower than the level's preview box, the (negative) difference, and nothing is drawn.
    int DrawTextPreview(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area);
    // The file's icon centred in the area; false when drawn.
    bool DrawIcon(TCanvas& canvas, TScanItem* item, const QRect& rect, const QRect& area);
    // Negative: the pixels the area lacks; out (when given) gets the picture's place once drawn.
    int DrawThumbnail(TCanvas& canvas, TScanItem* item, int col, int row, const QRect& rect,
                      const QRect& area, QRect* out);
    // label style: blended over a thumbnail; else boxed beside an icon.
    void DrawCodecTag(TCanvas& canvas, TScanItem* item, int x, int y, bool labelStyle);
    // alpha: 0 to 255 (its low byte) blended, or TCanvas::kXorImage.
    void DrawLabelBox(TCanvas& canvas, const QString& text, int x, int y, const QColor& color, int alpha,
                      bool textInBitmap);

    // Applies a thumbnail thread's outcome to the item (GUI thread), then repaints its cell when in view.
    void ThumbnailReady(TScanItem* item, TThumbnailOutcome outcome, int error);
    // Keeps a text preview read by the grid's thread, or marks the file unreadable for good (GUI thread).
    void TextPreviewReady(TScanItem* item, const TTextPreviewResult& result);
    // Fits a w x h picture into a square of side s, never enlarging it.
    static QSize FitThumbnail(int w, int h, int s);

    // Tests may replace the painter; null runs the grid's own.
    using TThumbnailPainter = std::function<int(TCanvas& canvas, TScanItem* item, int col, int row,
                                                const QRect& rect, const QRect& area, QRect* out)>;
    TThumbnailPainter ThumbnailPainter;
    // Steady-clock milliseconds; tests replace it.
    std::function<std::uint64_t()> NowMs;
    TThumbnailStore ThumbnailStore;
    TTextPreviewStore TextPreviews;
    // The backend the thread is made with; set before the first paint (tests give a fake).
    static std::shared_ptr<TThumbnailBackend> (*MakeThumbnailBackend)();

    TScanResult* const OwnerScan;
    std::vector<TGroupItems*> ShownGroups; // every group handed to the grid, hidden ones included
    std::int32_t HiddenGroupCount = 0;
    TSelectionList SelectedItems;
    std::int32_t AnchorCol = 1;
    std::int32_t AnchorRow = 1;
    TCellsSizeLevel CellsSizeLevel;
    std::int32_t MouseCol = 0; // the cell of the last mouse press or popup request; -1 outside the cells
    std::int32_t MouseRow = 0;
    std::uint8_t SortNbFilesDesc = 1;
    std::uint8_t SortDuplVolumeDesc = 1;
    std::uint8_t SortSizeDesc = 1;
    std::uint8_t SortMediaTypeAsc = 1;
    QMenu* GridPopup; // owned by the grid as its child
    // The popup's items, owned by GridPopup or by the sub-menu that shows them;
    // a sub-menu's item is its menu's action.
    QAction *miOpen, *miOpenExplorer, *miProperties, *miSeparator1, *miRename, *miDelete, *miDefineMaster,
        *miSeparator2, *miSelection, *miSelectionDelete, *miDeleteSelected, *miDeleteSelectedFolder,
        *miMoveSelected, *miMoveToStorage, *miMoveToFolder, *miReplaceWith, *miReplaceWithSymLinks,
        *miReplaceWithHardLinks, *miCopySelected, *miDefineNewMasters, *miSeparator3, *miExport, *miExportCsv,
        *miExportHtml, *miExportXml, *miCopyPath, *miHide, *miHideGroupsWithSelected,
        *miHideGroupsWithoutSelected, *miSelect, *miSelectInFolder, *miSelectExceptInFolder,
        *miSelectByExtension, *miSeparator4, *miSelectAllExceptCol1, *miSelectAll, *miUnselectAll,
        *miReverseColumn, *miReverseLine, *miReverseAll, *miGroupIdentical, *miRefreshMasters, *miSortGroups,
        *miSortByNbFiles, *miSortByDuplVolume, *miSortBySize, *miSortByMediaType, *miSeparator5,
        *miStandardizeWidth, *miDisplayHiddenGroups, *miGridPanelSize, *miRefreshDisplay;
    std::uint8_t FirstPaintDone = 0;
    std::uint8_t ShowSubGroups = 0;
    std::int32_t ProgressFrame = 0;

protected:
    void DrawCell(TCanvas& canvas, int col, int row, const QRect& rect) override;
    // A data column never narrower than the level's width; column 0 untouched.
    void ColWidthsChanged() override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    enum class TSortKey { Count, Volume, Size, Type };

    void RowHeaderClick(Qt::MouseButton button, Qt::KeyboardModifiers shift);
    void ColumnHeaderClick(Qt::MouseButton button, Qt::KeyboardModifiers shift);
    void FileCellClick(Qt::MouseButton button, Qt::KeyboardModifiers shift);
    // Mark and list together; false when nothing changed.
    bool SelectItem(TScanItem* item);
    bool UnselectItem(TScanItem* item);
    void ToggleItem(TScanItem* item);
    void HideGroupsBySelection(bool withSelected);
    void ReserveForShownFiles();
    void SortGroups(TSortKey key, bool descending);
    // The scan's counters after the masters of groups changed.
    void SettleMasters(const std::vector<TGroupItems*>& groups);
    // The index the dragged file takes when dropped at x over the cell, or -1.
    int DropIndex(int col, int row, int x) const;
    void EndDrag();
    void BuildMenu();
    // The selected files to export, in the order of their groups and columns: the bytes are made here and
    // written to the file on a worker as they come; a failure is told when its answer comes.
    void ExportSelected(TExportFormat format);
    struct TExportWritten;
    void ExportWritten(TMessage& message);
    std::unordered_map<WPARAM, TOffWindowCall> ExportCalls; // by the export's number
    WPARAM LastExport = 0;

    // The file commands (ScanDrawGridFiles.cpp).
    // label: the progress dialog's text while the files go.
    void DeleteItems(const std::vector<TScanItem*>& items, const QString& label);
    void MoveItems(const std::vector<TScanItem*>& items, const TKeptByGroup& kept, const QByteArray& root,
                   bool toStorage);
    void ReplaceWithLinks(bool hard);
    // Prepares a command that keeps copies on its worker: each group's kept
    // copies; once prepared, a group without one asks the last-copy question,
    // and start (which proceeds with the jobs) runs unless it was answered No.
    void PrepareKeptCopies(TFileCommand command, const std::vector<TScanItem*>& items, const QString& label,
                           bool move, std::function<void(const TKeptByGroup& kept)> start);
    // label: the command's text, shown while it works; the completion text follows in a box.
    void StartFileCommand(TFileCommand command, std::vector<TFileJob> jobs, const QString& label);
    // Starts the command's run with prepare on its worker, the progress busy;
    // once the run is prepared, prepared asks the questions on the GUI thread
    // and calls ProceedFileCommand, or not: the command then ends.
    using TPrepareStep = std::function<void(const std::atomic<bool>& cancel)>;
    void PrepareFileCommand(TFileCommand command, const QString& label, TPrepareStep prepare,
                            std::function<void()> prepared);
    // The prepared run's jobs (none: nothing to do). noteFolder: a move's
    // storage folder, whose list notes the files moved; opening runs on the
    // worker before the jobs (the folders it notes as made go again if the command is cancelled),
    // openingFailed on the GUI thread when it refused.
    void ProceedFileCommand(std::vector<TFileJob> jobs, const QByteArray& noteFolder = {},
                            std::function<bool(std::vector<TMadeFolder>* made)> opening = {},
                            std::function<void()> openingFailed = {});
    // The progress of count jobs (0: busy) and its tick.
    void ShowFileProgress(int count);
    void PreparationTick();
    // The progress and its tick go.
    void EndFileCommand();
    void FileCommandTick();
    void FinishFileCommand();
    // Opens the file, or shows it in its folder, once a worker found it; a file that is not there is
    // reported.
    struct TFileLook;
    void LookThenOpen(const QByteArray& path, bool inFolder);
    void FileLooked(TMessage& message);
    TOffWindowCall OpenLook; // the last open asked for
    // Asks to replace the masters shown as deleted or moved, then chooses new ones.
    void ReplaceGoneMasters(const std::vector<TGroupItems*>& groups);

    bool IsShownType(TMediaType type) const;
    void RebuildVisibleIndex();
    int VisibleGroupCount() const { return static_cast<int>(ShownGroups.size()) - HiddenGroupCount; }
    void SetRowsForShownGroups();

    TScanResultPage* const Page;
    TScanPageHost& Host;
    std::vector<std::int32_t> VisibleIndex; // ShownGroups indexes of the shown groups, in order
    bool VisibleIndexValid = false;
    bool DragArmed = false; // a Ctrl+press on a file, the button still held
    bool Dragging = false;
    bool DragAccepted = false; // by the last drag-over, at DragPoint
    QPoint DragStart;
    QPoint DragPoint;
    int WheelRemainder = 0; // angle below one step of 120
    std::unique_ptr<TExtractThumbnailTh>
        ThumbnailThread;                               // made at the first request; stopped and joined first
    std::unique_ptr<TTextPreviewTh> TextPreviewThread; // made at the first request; let go first
    std::unique_ptr<TFileCommandRun> FileRun;          // the file command at work, or null
    QProgressDialog* FileProgress = nullptr;           // its dialog, a child of the grid
    QTimer* FileTimer = nullptr;
    QString FileLabel;
    std::function<void()> FilePrepared;      // set while the run prepares
    std::function<void()> FileOpeningFailed; // set while the jobs run
    // Repaints when the earliest retry time met by a paint comes, so that the thumbnail shows unasked.
    QTimer RetryRepaint;
    void RepaintAfter(std::uint64_t delayMs);
    // Repaints the grid when the item's cell, or the row header it stands for, is in view.
    void RepaintShownItem(TScanItem* item);
};

} // namespace nsScan
