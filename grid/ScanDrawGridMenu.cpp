// The grid's popup menu, its captions and the commands on the file under the mouse.
//
// The menu is one table: each row names the item's field, the field of the
// sub-menu that holds it (null: the top level), its text, its key suffix and
// its command. Items are QActions owned by the QMenu that shows them, and a
// sub-menu by the menu above it, so Qt frees each once with GridPopup. Keys
// are text in the captions only; the key handler runs the same commands.
#include "grid/ScanDrawGrid.h"

#include "core/Lang.h"
#include "core/Logs.h"
#include "core/TextIds.h"
#include "core/gui/FileOpener.h"
#include "grid/FilePropertiesDialog.h"
#include "grid/GridExport.h"
#include "grid/RenameDialogs.h"
#include "platform/ScopeExit.h"
#include "scan/model/GroupPool.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>

#include <cerrno>
#include <cstring>
#include <iterator>

namespace nsScan {

namespace {

constexpr char kSource[] = "Grid";
constexpr int kLineOpen = 5101;
constexpr int kLineExport = 5102;
constexpr int kLineNoProgram = 5103;

using TItemField = QAction* TScanDrawGrid::*;
using TCommand = void (TScanDrawGrid::*)();

constexpr int kSeparator = 0;
constexpr int kFixedText = -1;

// What the menu table says of one item.
struct TMenuEntry {
    TItemField Field;
    TItemField Parent; // null: the top level
    int TextId;        // kSeparator, kFixedText (then Fixed) or a language id
    const char* Fixed;
    const char* Suffix;
    TCommand Command; // null for a sub-menu or a separator
    bool SubMenu;
};

using G = TScanDrawGrid;

// In the order of creation, which is the order within each parent.
constexpr TMenuEntry kMenu[] = {
    {&G::miOpen, nullptr, 11200, nullptr, "  [Shift+O]", &G::miOpenClick, false},
    {&G::miOpenExplorer, nullptr, 11201, nullptr, "", &G::miOpenExplorerClick, false},
    {&G::miProperties, nullptr, 11202, nullptr, "  [Shift+P]", &G::miPropertiesClick, false},
    {&G::miSeparator1, nullptr, kSeparator, nullptr, "", nullptr, false},
    {&G::miRename, nullptr, 11205, nullptr, "  [Shift+R]", &G::miRenameClick, false},
    {&G::miDelete, nullptr, 11206, nullptr, "", &G::miDeleteClick, false},
    {&G::miDefineMaster, nullptr, 11203, nullptr, "  [Ctrl+R]", &G::miDefineMasterClick, false},
    {&G::miSeparator2, nullptr, kSeparator, nullptr, "", nullptr, false},
    {&G::miSelection, nullptr, 11220, nullptr, "", nullptr, true},
    {&G::miSelectionDelete, &G::miSelection, 11236, nullptr, "", nullptr, true},
    {&G::miDeleteSelected, &G::miSelectionDelete, 11237, nullptr, "  [DEL]", &G::miDeleteSelectedClick,
     false},
    {&G::miDeleteSelectedFolder, &G::miSelectionDelete, 11238, nullptr, "", &G::miDeleteSelectedFolderClick,
     false},
    {&G::miMoveSelected, &G::miSelection, 11230, nullptr, "", nullptr, true},
    {&G::miMoveToStorage, &G::miMoveSelected, 11232, nullptr, "  [Shift+T]", &G::miMoveToStorageClick, false},
    {&G::miMoveToFolder, &G::miMoveSelected, 11231, nullptr, "  [Shift+M]", &G::miMoveToFolderClick, false},
    {&G::miReplaceWith, &G::miSelection, 11480, nullptr, "", nullptr, true},
    {&G::miReplaceWithSymLinks, &G::miReplaceWith, 11482, nullptr, "", &G::miReplaceWithSymLinksClick, false},
    {&G::miReplaceWithHardLinks, &G::miReplaceWith, 11484, nullptr, "", &G::miReplaceWithHardLinksClick,
     false},
    {&G::miCopySelected, &G::miSelection, 11208, nullptr, "  [Shift+C]", &G::miCopySelectedClick, false},
    {&G::miDefineNewMasters, &G::miSelection, 11204, nullptr, "", &G::miDefineNewMastersClick, false},
    {&G::miSeparator3, &G::miSelection, kSeparator, nullptr, "", nullptr, false},
    {&G::miCopyPath, &G::miSelection, 11207, nullptr, "", &G::miCopyPathClick, false},
    {&G::miExport, &G::miSelection, 11218, nullptr, "", nullptr, true},
    {&G::miExportCsv, &G::miExport, kFixedText, "CSV", "", &G::miExportCsvClick, false},
    {&G::miExportHtml, &G::miExport, kFixedText, "HTML", "", &G::miExportHtmlClick, false},
    {&G::miExportXml, &G::miExport, kFixedText, "XML", "", &G::miExportXmlClick, false},
    {&G::miHide, &G::miSelection, 11420, nullptr, "", nullptr, true},
    {&G::miHideGroupsWithSelected, &G::miHide, 11421, nullptr, "", &G::miHideGroupsWithSelectedClick, false},
    {&G::miHideGroupsWithoutSelected, &G::miHide, 11422, nullptr, "", &G::miHideGroupsWithoutSelectedClick,
     false},
    {&G::miSelect, nullptr, 11400, nullptr, "", nullptr, true},
    {&G::miSelectInFolder, &G::miSelect, 11401, nullptr, "", &G::miSelectInFolderClick, false},
    {&G::miSelectExceptInFolder, &G::miSelect, 11403, nullptr, "", &G::miSelectExceptInFolderClick, false},
    {&G::miSelectByExtension, &G::miSelect, 11402, nullptr, "", &G::miSelectByExtensionClick, false},
    {&G::miSelectAllExceptCol1, &G::miSelect, 11226, nullptr, "  [Ctrl+B]", &G::miSelectAllExceptCol1Click,
     false},
    {&G::miSeparator4, &G::miSelect, kSeparator, nullptr, "", nullptr, false},
    {&G::miSelectAll, &G::miSelect, 11221, nullptr, "  [Ctrl+A]", &G::miSelectAllClick, false},
    {&G::miUnselectAll, &G::miSelect, 11225, nullptr, "  [Ctrl+U]", &G::miUnselectAllClick, false},
    {&G::miReverseColumn, &G::miSelect, 11222, nullptr, "  [Ctrl+C]", &G::miReverseColumnClick, false},
    {&G::miReverseLine, &G::miSelect, 11223, nullptr, "  [Ctrl+L]", &G::miReverseLineClick, false},
    {&G::miReverseAll, &G::miSelect, 11224, nullptr, "  [Ctrl+I]", &G::miReverseAllClick, false},
    {&G::miSortGroups, nullptr, 11210, nullptr, "", nullptr, true},
    {&G::miSortByNbFiles, &G::miSortGroups, 11211, nullptr, "  [Ctrl+N]", &G::miSortByNbFilesClick, false},
    {&G::miSortByDuplVolume, &G::miSortGroups, 11212, nullptr, "  [Ctrl+V]", &G::miSortByDuplVolumeClick,
     false},
    {&G::miSortBySize, &G::miSortGroups, 11213, nullptr, "  [Ctrl+S]", &G::miSortBySizeClick, false},
    {&G::miSortByMediaType, &G::miSortGroups, 11215, nullptr, "  [Ctrl+T]", &G::miSortByMediaTypeClick,
     false},
    {&G::miGroupIdentical, nullptr, 11464, nullptr, "", &G::miGroupIdenticalClick, false},
    {&G::miRefreshMasters, nullptr, 11466, nullptr, "", &G::miRefreshMastersClick, false},
    {&G::miSeparator5, nullptr, kSeparator, nullptr, "", nullptr, false},
    {&G::miStandardizeWidth, nullptr, 11216, nullptr, "  [Ctrl+W]", &G::miStandardizeWidthClick, false},
    {&G::miGridPanelSize, nullptr, 11350, nullptr, "", &G::miGridPanelSizeClick, false},
    {&G::miDisplayHiddenGroups, nullptr, 11440, nullptr, "", &G::miDisplayHiddenGroupsClick, false},
    {&G::miRefreshDisplay, nullptr, 11209, nullptr, "  [F5]", &G::miRefreshDisplayClick, false},
};

static_assert(std::size(kMenu) == 52);

constexpr int kSortBySizeIdentical = 11214;

// A language text as a menu shows it: an "&" stays an "&", never a mnemonic.
QString MenuText(const QString& text) {
    QString escaped = text;
    return escaped.replace('&', "&&");
}

} // namespace

void TScanDrawGrid::BuildMenu() {
    for (const TMenuEntry& e : kMenu) {
        QMenu* parent = e.Parent ? (this->*e.Parent)->menu() : GridPopup;
        QAction* action = nullptr;
        if (e.SubMenu) {
            action = parent->addMenu(new QMenu(parent));
        } else {
            action = new QAction(parent);
            action->setSeparator(e.TextId == kSeparator);
            parent->addAction(action);
        }
        this->*e.Field = action;
        if (e.Command)
            connect(action, &QAction::triggered, this, [this, command = e.Command] { (this->*command)(); });
    }
}

void TScanDrawGrid::SetMenuCaptions() {
    for (const TMenuEntry& e : kMenu) {
        if (e.TextId == kSeparator) continue;
        int id = e.TextId;
        if (e.Field == &G::miSortBySize && OwnerScan->Criteria.ModeIdentical) id = kSortBySizeIdentical;
        if (e.Field == &G::miGridPanelSize && ColWidth(0) == CollapsedPanelWidth) id = TextId::kEnlargePanel;
        const QString text = id == kFixedText ? QString::fromLatin1(e.Fixed) : MenuText(GetText(id));
        (this->*e.Field)->setText(text + QString::fromLatin1(e.Suffix));
    }
}

void TScanDrawGrid::ScanDrawGridContextPopup(const QPoint& mousePos) {
    if (mousePos == QPoint(-1, -1)) {
        MouseCol = MouseRow = 0; // from the keyboard: the corner cell
    } else {
        MouseToCell(mousePos.x(), mousePos.y(), MouseCol, MouseRow);
        if (MouseCol < 0 || MouseRow < 0) MouseCol = MouseRow = -1; // outside the cells on either axis
    }
    const bool dataCell = MouseCol != 0 && MouseRow != 0;
    const TScanCriteria& criteria = OwnerScan->Criteria;
    const TScanParams& params = OwnerScan->Params;
    for (QAction* item : {miOpen, miOpenExplorer, miProperties, miSeparator1, miRename, miDelete,
                          miDefineMaster, miSeparator2, miSelection, miSelectionDelete, miCopySelected,
                          miSelect, miSortGroups, miSeparator5, miStandardizeWidth, miDisplayHiddenGroups})
        item->setVisible(dataCell);
    const bool subGroups =
        params.IdentifySubGroupsImage || params.IdentifySubGroupsVideo || params.IdentifySubGroupsAudio;
    miGroupIdentical->setVisible(dataCell && !criteria.ModeIdentical && subGroups);
    miRefreshMasters->setVisible(dataCell && !criteria.ModeIdentical);
    miSortByMediaType->setVisible(dataCell && !criteria.ModeIdentical);
    miSortByDuplVolume->setVisible(dataCell && criteria.ContentCompared);
    miSortBySize->setVisible(dataCell && criteria.ContentCompared);
    miGridPanelSize->setVisible(MouseCol == 0 && MouseRow != 0);
    if (!dataCell) return; // the hidden items keep their enabled states

    TScanItem* item = GetItemAtCell(MouseRow, MouseCol);
    for (QAction* action : {miOpen, miOpenExplorer, miProperties, miRename, miDelete, miSelectByExtension})
        action->setEnabled(item != nullptr);
    const int state = item && item->DisplayInfo ? item->DisplayInfo->DisplayState : -1;
    miDefineMaster->setEnabled(item && (state == 0 || state == kDisplayError) && MouseCol > 1);
    miSelection->setEnabled(!SelectedItems.empty());
}

void TScanDrawGrid::contextMenuEvent(QContextMenuEvent* event) {
    // The event comes in the viewport's coordinates; from the keyboard it opens at the corner.
    const bool keyboard = event->reason() == QContextMenuEvent::Keyboard;
    ScanDrawGridContextPopup(keyboard ? QPoint(-1, -1) : event->pos());
    GridPopup->popup(keyboard ? viewport()->mapToGlobal(QPoint(0, 0)) : event->globalPos());
}

// --- Commands on the file under the mouse --------------------------------------

namespace {

// The file of the cell, unless it is gone from its place (deleted or moved).
TScanItem* PresentItem(TScanItem* item) {
    if (!item || !item->DisplayInfo) return item;
    const int state = item->DisplayInfo->DisplayState;
    return state == kDisplayDeleted || state == kDisplayMoved ? nullptr : item;
}

void ReportOpenFailure(const QByteArray& path, const char* function, int error) {
    if (Logs)
        Logs->Log(kSource, kLineOpen, function, "The file cannot be opened", llWarning, PathText(path), error,
                  false);
    LangMessageBox(QFile::decodeName(path) + "\r\n" + QString::fromLocal8Bit(std::strerror(error)),
                   MB_ICONERROR, MB_OK, GetText(TextId::kCaptionError));
}

// The desktop found no program for the file, or the program did not start.
void ReportNoProgram(const QByteArray& path) {
    if (Logs)
        Logs->Log(kSource, kLineNoProgram, "miOpenClick", "No program opened the file", llWarning,
                  PathText(path), -1, false);
    LangMessageBox(QFile::decodeName(path) + "\r\n" + GetText(TextId::kOpenNoProgram), MB_ICONERROR, MB_OK,
                   GetText(TextId::kCaptionError));
}

} // namespace

// What the look at a file to open found, on a worker.
struct TScanDrawGrid::TFileLook {
    QByteArray Path;
    int Error = 0;
};

void TScanDrawGrid::LookThenOpen(const QByteArray& path, bool inFolder) {
    OpenLook = RunOffWindow<TFileLook>(
        "TScanDrawGrid", Handle(), WM_FILE_LOOKED, inFolder ? 1 : 0, [path, inFolder] {
            return std::make_unique<TFileLook>(TFileLook{path, LookAtLocalFile(path, !inFolder)});
        });
}

void TScanDrawGrid::FileLooked(TMessage& message) {
    std::shared_ptr<TFileLook> look(reinterpret_cast<TFileLook*>(message.LParam));
    const bool inFolder = message.WParam != 0;
    // From the event loop, not inside the dispatch: a box runs a loop of its own.
    QMetaObject::invokeMethod(
        this,
        [look, inFolder] {
            const char* function = inFolder ? "miOpenExplorerClick" : "miOpenClick";
            if (look->Error != 0)
                ReportOpenFailure(look->Path, function, look->Error);
            else if (inFolder)
                ShowFoundFileInFolder(look->Path);
            else if (OpenFoundFile(look->Path) == TOpenResult::Refused)
                ReportNoProgram(look->Path);
        },
        Qt::QueuedConnection);
}

void TScanDrawGrid::miOpenClick() {
    TScanItem* item = PresentItem(GetItemAtCell(MouseRow, MouseCol));
    if (!item) return;
    LookThenOpen(GetFilePath(item->File), false);
}

void TScanDrawGrid::ScanDrawGridDblClick() {
    if (MouseCol >= 1 && MouseRow >= 1) miOpenClick();
}

void TScanDrawGrid::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second press is a press like any other; then a left one on a file opens it.
    mousePressEvent(event);
    if (event->button() == Qt::LeftButton && !IsSizingColumn() && !(event->modifiers() & Qt::ControlModifier))
        ScanDrawGridDblClick();
}

void TScanDrawGrid::miOpenExplorerClick() {
    TScanItem* item = PresentItem(GetItemAtCell(MouseRow, MouseCol));
    if (!item) return;
    LookThenOpen(GetFilePath(item->File), true);
}

void TScanDrawGrid::miPropertiesClick() {
    TScanItem* item = GetItemAtCell(MouseRow, MouseCol);
    if (!item) return;
    // A child of the grid: it goes with the grid, before the scan frees its items.
    auto* dialog = new TfFileProperties(this, *item, Host.Options().DateFormat);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
}

void TScanDrawGrid::miRenameClick() {
    TScanItem* item = PresentItem(GetItemAtCell(MouseRow, MouseCol));
    if (!item) return;
    auto* dialog = new TfRename1Item(this, Host.Theme());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->ScanItem = &item->File;
    dialog->IgnoreReadOnly = Host.Options().IgnoreReadOnly;
    dialog->eFilename->setText(QFile::decodeName(item->File.NameBytes));
    connect(dialog, &QDialog::finished, this, [this](int result) {
        if (result == TfRename1Item::kRenamed) Invalidate();
    });
    dialog->open();
}

void TScanDrawGrid::miCopyPathClick() {
    QString text;
    SelectedItems.ForEach(
        [&](TScanItem* item) { text += QFile::decodeName(GetFilePath(item->File)) + '\n'; });
    if (text.isEmpty()) return;
    QGuiApplication::clipboard()->setText(text);
}

void TScanDrawGrid::miExportCsvClick() {
    ExportSelected(TExportFormat::Csv);
}

void TScanDrawGrid::miExportHtmlClick() {
    ExportSelected(TExportFormat::Html);
}

void TScanDrawGrid::miExportXmlClick() {
    ExportSelected(TExportFormat::Xml);
}

// What the write of an export's file said, on its worker.
struct TScanDrawGrid::TExportWritten {
    QString FileName;
    bool Written = false;
    QString Error;
};

namespace {

void ReportExportFailure(const QString& fileName, const QString& error) {
    if (Logs)
        Logs->Log(kSource, kLineExport, "ExportSelected", "Export failed", llError, fileName + ": " + error,
                  -1, false);
    LangMessageBox(GetText(11288) + "\r\n" + fileName + "\r\n" + error, MB_ICONERROR, MB_OK,
                   GetText(TextId::kCaptionError));
}

} // namespace

void TScanDrawGrid::ExportSelected(TExportFormat format) {
    if (SelectedItems.empty()) return;
    const QString fileName = AskExportFile(ExportFilter(format), ExportSuffix(format));
    if (fileName.isEmpty()) return;
    // Group by group, member by member: the rows come in the grid's order, one group's members at a time.
    std::size_t groupIndex = 0;
    int row = 0;
    int shownRows = 0;
    std::vector<TScanItem*> members;
    std::size_t member = 0;
    auto next = [&](TExportRow& out) {
        for (;;) {
            while (member < members.size()) {
                TScanItem* item = members[member++];
                if (!item->DisplayInfo || !item->DisplayInfo->Selected) continue;
                FillExportRow(out, *item, row, static_cast<int>(member));
                return true;
            }
            if (groupIndex >= ShownGroups.size()) return false;
            TGroupItems* group = ShownGroups[groupIndex++];
            row = group->Hidden ? 0 : ++shownRows; // 0: a group hidden now
            {
                TGroupItems::TLockGuard guard(*group, true);
                members.assign(group->Items.begin(), group->Items.end());
            }
            member = 0;
        }
    };
    // The items are read here, where they live; the file is written on a worker as the bytes come, since
    // its folder may be on a mount that does not answer.
    auto pipe = std::make_shared<TExportPipe>();
    const TScopeExit ended([&] { pipe->End(false); }); // the worker never waits for more on any way out
    const WPARAM id = ++LastExport;
    bool made = false;
    const TScopeExit dropped([&] {
        if (!made) ExportCalls.erase(id); // the maker failed: the writer's answer is dropped
    });
    // Under way from now on, for the program's end, until the writer has ended.
    auto writing = std::make_shared<TExportWriting>(fileName);
    auto write = [fileName, pipe, writing]() mutable -> std::unique_ptr<TExportWritten> {
        auto written = std::make_unique<TExportWritten>();
        written->FileName = fileName;
        written->Written = WriteExportFile(fileName, *pipe, &written->Error);
        writing.reset();
        if (pipe->MakerFailed()) return nullptr; // it has told its failure: nothing to answer
        return written;
    };
    ExportCalls[id] =
        RunOffWindow<TExportWritten>("TScanDrawGrid", Handle(), WM_EXPORT_WRITTEN, id, std::move(write));
    writing.reset();
    QString error;
    made = ExportInto(*pipe, format, Host.Options().CsvDelimiter, next, &error);
    if (made) return;
    ExportCalls.erase(id);
    ReportExportFailure(fileName, error);
}

void TScanDrawGrid::ExportWritten(TMessage& message) {
    std::shared_ptr<TExportWritten> written(reinterpret_cast<TExportWritten*>(message.LParam));
    const WPARAM id = message.WParam;
    // From the event loop, not inside the dispatch: a box runs a loop of its own.
    QMetaObject::invokeMethod(
        this,
        [this, id, written] {
            ExportCalls.erase(id);
            if (!written->Written) ReportExportFailure(written->FileName, written->Error);
        },
        Qt::QueuedConnection);
}

} // namespace nsScan
