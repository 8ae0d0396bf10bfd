// scan_view: a real scan with its result page in a window.
//
// Takes scan_bench's options and prints its lines (scan/control/ScanHarness.h),
// with the scan's page in a window of its own, and these options:
//   --zoom 0..4          the page's zoom level (default 2)
//   --keys SEQ           keys sent to the grid once the scan has ended, as
//                        QKeySequence texts separated by commas ("Num++,F5")
//   --confirm ANSWERS    yes or no for the question boxes in turn, separated by
//                        commas, the last repeated (default: no)
//   --screenshot FILE    a PNG of the window once the scan has ended and the
//                        window is idle
//   --check-thumbnails   then scrolls through every cell and prints
//                        thumbnail_blank_cells (pictures and videos that show
//                        neither a thumbnail nor their icon once idle),
//                        thumbnail_pngs and thumbnail_pngs_without_uri (the
//                        cache's PNGs whose Thumb::URI is missing or does not
//                        give their name); ends with 1 unless the first and
//                        the last are 0 and some PNG was written
// After the keys it prints selected_files, hidden_groups, shown_rows,
// files_deleted, files_moved and files_in_error. Without a path, or with one
// that does not exist, it says so and ends with 2 before any display is opened.
#include "core/Lang.h"
#include "core/Md5.h"
#include "decoding/AVLibraries.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "platform/Folders.h"
#include "platform/MessageBox.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/control/ScanHarness.h"
#include "scan/model/ScanItem.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPixmap>
#include <QSlider>

#include <cstdio>

namespace {

using namespace nsScan;

constexpr int kExitRefused = 2;
constexpr int kIdleMs = 300;

const QStringList kValueOptions = {"--mode", "--same", "--media", "--level",   "--threads",   "--db",
                                   "--json", "--zoom", "--keys",  "--confirm", "--screenshot"};

struct TViewOptions {
    int zoom = 2;
    QStringList keys;
    QStringList answers;
    QString screenshot;
    bool checkThumbnails = false;
};

// The PATH arguments (option values skipped).
QStringList PathsOf(int argc, char** argv) {
    QStringList paths;
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        if (kValueOptions.contains(a))
            ++i;
        else if (!a.startsWith("--"))
            paths << a;
    }
    return paths;
}

// Takes this program's options out of args; empty when they are good, else the reason.
QString TakeViewOptions(QStringList& args, TViewOptions& o) {
    QStringList rest;
    for (int i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--check-thumbnails") {
            o.checkThumbnails = true;
            continue;
        }
        const bool own = a == "--zoom" || a == "--keys" || a == "--confirm" || a == "--screenshot";
        if (!own) {
            rest << a;
            continue;
        }
        if (i + 1 >= args.size()) return a + " takes a value";
        const QString v = args[++i];
        if (a == "--zoom") {
            bool ok = false;
            o.zoom = v.toInt(&ok);
            if (!ok || o.zoom < 0 || o.zoom >= kCellsSizeLevels) return "--zoom takes 0 to 4";
        } else if (a == "--keys") {
            o.keys = v.split(',', Qt::SkipEmptyParts);
            for (const QString& key : o.keys)
                if (QKeySequence::fromString(key.trimmed()).isEmpty()) return "unknown key in --keys: " + key;
        } else if (a == "--confirm") {
            o.answers = v.split(',', Qt::SkipEmptyParts);
            for (const QString& answer : o.answers)
                if (answer != "yes" && answer != "no") return "--confirm takes yes or no answers";
        } else {
            o.screenshot = v;
        }
    }
    args = rest;
    return {};
}

void WaitIdle() {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kIdleMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

constexpr int kThumbnailWaits = 100;

// True while a file of the grid waits for its thumbnail thread.
bool ThumbnailsPending(TScanDrawGrid& grid) {
    for (TGroupItems* group : grid.ShownGroups) {
        TGroupItems::TLockGuard guard(*group, true);
        for (int i = 0; i < group->Count(); ++i)
            if (group->Item(i)->DisplayInfo->ThumbnailState == 1) return true;
    }
    return false;
}

void WaitThumbnails(TScanDrawGrid& grid) {
    WaitIdle();
    for (int i = 0; i < kThumbnailWaits && ThumbnailsPending(grid); ++i)
        WaitIdle();
}

// Brings every cell into view in turn and counts the pictures and videos left
// blank: those whose place asks for a thumbnail (a file cell unless cells show
// icons only, the first active file in a row header that shows pictures) and
// that have neither their thumbnail nor, given up, their icon.
int BlankCells(TScanDrawGrid& grid) {
    for (int row = 1; row < grid.RowCount(); row += std::max(1, grid.VisibleRowCount()))
        for (int col = 1; col < grid.ColCount(); col += std::max(1, grid.VisibleColCount())) {
            grid.SetTopRow(row);
            grid.SetLeftCol(col);
            WaitThumbnails(grid);
        }
    const TScanCriteria& criteria = grid.OwnerScan->Criteria;
    int blank = 0;
    for (TGroupItems* group : grid.ShownGroups) {
        const TScanItem* header =
            criteria.RowHeaderMode == 0 ? TScanDrawGrid::GetFirstActiveItem(group) : nullptr;
        TGroupItems::TLockGuard guard(*group, true);
        for (int i = 0; i < group->Count(); ++i) {
            TScanItem* item = group->Item(i);
            const TItemDisplayInfo& info = *item->DisplayInfo;
            const bool wanted = criteria.CellIconsOnly == 0 || item == header;
            if (!wanted || (info.FileClass != mtImage && info.FileClass != mtVideo) ||
                info.ThumbnailState == 2)
                continue;
            QImage image;
            bool lowQuality = false;
            if (!grid.ThumbnailStore.Find(item, 0, image, lowQuality)) ++blank;
        }
    }
    return blank;
}

// The cache's PNGs, and those whose Thumb::URI is missing or not the one their name is made from.
std::pair<int, int> CheckCachePngs() {
    int pngs = 0, wrong = 0;
    QDirIterator it(GetUserCacheHome() + "/thumbnails", {"*.png"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        ++pngs;
        const QByteArray uri = QImage(file).text("Thumb::URI").toUtf8();
        unsigned char digest[16];
        MD5Digest(uri.constData(), static_cast<std::uint32_t>(uri.size()), digest);
        const QByteArray name = QByteArray(reinterpret_cast<const char*>(digest), 16).toHex() + ".png";
        if (uri.isEmpty() || QFileInfo(file).fileName().toLatin1() != name) ++wrong;
    }
    return {pngs, wrong};
}

int CheckThumbnails(TScanResultPage* page, QTextStream& out) {
    const int blank = page ? BlankCells(*page->dgScan) : 0;
    const auto [pngs, wrong] = CheckCachePngs();
    out << "thumbnail_blank_cells: " << blank << "\n";
    out << "thumbnail_pngs: " << pngs << "\n";
    out << "thumbnail_pngs_without_uri: " << wrong << "\n";
    out.flush();
    return blank == 0 && wrong == 0 && pngs > 0 ? 0 : 1;
}

// Sends each key, then waits for the window to be idle and for a file command it started to end.
void SendKeys(TScanDrawGrid* target, const QStringList& keys) {
    for (const QString& text : keys) {
        const QKeyCombination key = QKeySequence::fromString(text.trimmed())[0];
        QKeyEvent press(QEvent::KeyPress, key.key(), key.keyboardModifiers());
        QApplication::sendEvent(target, &press);
        QKeyEvent release(QEvent::KeyRelease, key.key(), key.keyboardModifiers());
        QApplication::sendEvent(target, &release);
        do
            WaitIdle();
        while (target->FileCommandRunning());
    }
}

void PrintGridState(TScanResultPage* page, QTextStream& out) {
    int selected = 0, hidden = 0, rows = 0, deleted = 0, moved = 0, errors = 0;
    if (page) {
        TScanDrawGrid& grid = *page->dgScan;
        selected = static_cast<int>(grid.SelectedItems.size());
        hidden = grid.HiddenGroupCount;
        rows = static_cast<int>(grid.ShownGroups.size()) - hidden;
        for (TGroupItems* group : grid.ShownGroups)
            for (TScanItem* item : group->Items) {
                const std::uint8_t state = item->DisplayInfo ? item->DisplayInfo->DisplayState : 0;
                deleted += state == kDisplayDeleted ? 1 : 0;
                moved += state == kDisplayMoved ? 1 : 0;
                errors += state == kDisplayError ? 1 : 0;
            }
    }
    out << "selected_files: " << selected << "\n";
    out << "hidden_groups: " << hidden << "\n";
    out << "shown_rows: " << rows << "\n";
    out << "files_deleted: " << deleted << "\n";
    out << "files_moved: " << moved << "\n";
    out << "files_in_error: " << errors << "\n";
    out.flush();
}

} // namespace

int main(int argc, char** argv) {
    const QStringList paths = PathsOf(argc, argv);
    if (paths.isEmpty()) {
        std::fprintf(stderr, "usage: scan_view [scan_bench options] [--zoom 0..4] [--keys SEQ] "
                             "[--confirm yes,no,...] [--screenshot FILE] [--check-thumbnails] PATH...\n");
        return kExitRefused;
    }
    for (const QString& path : paths)
        if (!QFileInfo::exists(path)) {
            std::fprintf(stderr, "scan_view: no such file or folder: %s\n", qPrintable(path));
            return kExitRefused;
        }
    QApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    LoadAVLibraries(); // as the program does at start-up: videos get thumbnails
    QStringList args = QCoreApplication::arguments();
    args.removeFirst();
    QTextStream out(stdout);
    QTextStream err(stderr);
    TViewOptions view;
    const QString refused = TakeViewOptions(args, view);
    if (!refused.isEmpty()) {
        err << "scan_view: " << refused << "\n";
        return kExitRefused;
    }
    // Question boxes take the given answers in turn; any other box is answered OK.
    int asked = 0;
    SetMessageBoxHandler([&](const UnicodeString& text, const UnicodeString&, unsigned flags) {
        err << "scan_view: message box: " << text << "\n";
        err.flush();
        if ((flags & MB_ICONQUESTION) == 0) return IDOK;
        if (view.answers.isEmpty()) return IDNO;
        const QString answer =
            view.answers[std::min<int>(asked++, static_cast<int>(view.answers.size()) - 1)];
        return answer == "yes" ? IDYES : IDNO;
    });

    TLang lang("Lang", "<Corvina>"); // the built-in English table
    lang.SetSource(lsLocalResource);
    AppLang = &lang;
    TGridPageHost host;
    host.resize(1100, 700);
    host.setWindowTitle("scan_view");
    host.show();
    TScanResultPage* page = nullptr;
    TScanHarnessHooks hooks;
    hooks.MakeView = [&](TScanResult& scan) {
        page = CreateScanResultTab(scan, host);
        if (!page) return;
        host.ShowPage(page);
        page->tbCellsSize->setValue(view.zoom);
    };
    hooks.AfterEnd = [&](TScanResult&) {
        WaitIdle();
        if (page) SendKeys(page->dgScan, view.keys);
        PrintGridState(page, out);
        if (!view.screenshot.isEmpty()) {
            if (page) WaitThumbnails(*page->dgScan);
            if (!host.grab().save(view.screenshot, "PNG")) {
                err << "scan_view: cannot write " << view.screenshot << "\n";
                return kExitRefused;
            }
        }
        return view.checkThumbnails ? CheckThumbnails(page, out) : 0;
    };
    const int code = RunScanHarness(args, out, err, nullptr, hooks);
    AppLang = nullptr;
    return code;
}
