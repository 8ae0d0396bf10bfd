// TScanPageHost: the window that holds the result pages of the scans.
//
// The main window implements it with its multi-row tab strip over a stacked
// widget; TGridPageHost (grid/GridPageHost.h) is a small one for scan_view
// and the tests. A result page is built from the host's hidden template page
// "tsScanRef", whose "...Ref" children (found by objectName) are cloned into
// each page, and then handed to the host with AddPage. The scan owns its page;
// the host only shows it: RemovePage never deletes, and a page leaves its host
// when it is destroyed, so the host must outlive the pages it holds.
//
// Options() and Theme() are read at each use: the settings of the parameters
// page that the grid reads, and the colours and pictures of the current theme.
// GUI thread only.
#pragma once

#include "core/gui/Canvas.h"
#include "scan/control/ScanResult.h"

#include <QColor>
#include <QString>

#include <optional>

class QWidget;

namespace nsScan {

// The settings of the parameters page that the result pages read.
struct TGridOptions {
    bool ShowHint = true; // cbShowHint: tips are wanted
    int DateFormat = 0;   // cbDateFormat: 0 day/month/year, 1 year/month/day, 2 month/day/year, -1 none
    bool ShowBeginningPath = true; // cbShowBeginningPath: a shortened folder keeps its start
    bool ShowCodecName = true;     // cbShowCodecName: video cells carry a codec tag
    bool IconH265 = true;          // cbPE_IconH265Win10: HEVC videos show their icon, no thumbnail
    bool IgnoreReadOnly = false;   // "IgnoreReadOnly": the file commands act on read-only files too
    QString CsvDelimiter = ";";    // "CsvDelimiter": the field separator of the CSV export
    QString StorageFolder;         // "Trash": the storage folder of the moved duplicates
    // The master-file rules the parameters page shows now; none: each scan keeps those it started with.
    std::optional<TMasterRules> MasterRules;
};

// The current theme's colours and pictures for the grid.
struct TGridTheme {
    QColor ColorCellFixedBack;
    QColor ColorColumnFont;
    QColor ColorColumnMasterFileFont;
    QColor ColorGroupFont;
    QColor ColorMessageFont;
    QColor ColorCellBack;
    QColor ColorCellMasterFileBack;
    QColor ColorCellSelectedBack;
    QColor ColorDataBack; // the text block of a file cell and its lines
    QColor ColorDataFilenameFont;
    QColor ColorDataPathFont;
    QColor ColorDataSizeFont;
    QColor ColorDataDateFont;
    QColor ColorDataExtraFont;
    QColor ColorMsgBoxTopBack;    // the folder dialog's top panel
    QColor ColorMsgBoxBottomBack; // and its body
    TImageList ilProgress;        // the frames of the waiting animation, 66 x 66
    TImageList ilGroupNormal;     // media-type pictures 0 any file, 1 image, 2 video, 3 audio, 48 x 60
    TImageList ilGroupSmall;      // the same, 24 x 30
    TImageList ilCellIcons;       // 0 the error legend, 1 the symbolic-link legend, 16 x 16
};

class TScanPageHost {
public:
    virtual ~TScanPageHost() = default;

    // The hidden template "tsScanRef".
    virtual QWidget* TemplatePage() = 0;
    // Appends the page as the last page, with its caption.
    virtual void AddPage(QWidget* page, TScanResult* scan, const QString& caption) = 0;
    virtual void SetPageCaption(QWidget* page, const QString& caption) = 0;
    // What the page's tab shows: the status's colour, the progress and the close button.
    virtual void SetPageState(QWidget* page, TScanStatus status, int percent, bool closeEnabled) = 0;
    virtual void ShowPage(QWidget* page) = 0;
    // Takes the page out of the host without deleting it.
    virtual void RemovePage(QWidget* page) = 0;
    virtual TGridOptions Options() const = 0;
    virtual const TGridTheme& Theme() const = 0;
};

} // namespace nsScan
