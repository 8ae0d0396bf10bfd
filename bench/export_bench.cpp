// export_bench: the grid's exports of 100,000 groups of 4 selected files (no files on disk).
//
// export_csv_s, export_html_s, export_xml_s: the time of each export, from the
// command to its answer, the file committed by its worker (images, videos and
// audio in 100 folders, so that every file has media details).
// export_peak_rss_growth_kib: the largest rise of the peak resident size during
// one export, over the resident size before it: what the export itself holds,
// the bytes made and not yet written by the worker included, whatever the
// number of files while the disk keeps up.
// Runs offscreen unless a platform is set.
#include "GridBench.h"
#include "core/Lang.h"
#include "core/Logs.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "platform/Thread.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace nsScan;
using namespace gridbench;

constexpr int kGroups = 100000;
constexpr int kMembers = 4;
constexpr int kFolders = 100;

// A field of /proc/self/status in KiB.
long StatusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return -1;
}

// Sets the peak resident size back to the present one.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TGridBenchServices services;
    QTemporaryDir folder;
    TQuietWindow window;
    TGridPageHost host;
    host.resize(1000, 700);
    TScanCriteria criteria{};
    criteria.Images = criteria.Videos = criteria.Audios = 1;
    criteria.Sensibility = 3;
    CompleteScanCriteria(criteria);
    auto scan = SyntheticScan(criteria, "/data", window);
    TScanResultPage* page = CreateScanResultTab(*scan, host);
    if (!page) return 1;
    TScanDrawGrid& grid = *page->dgScan;

    AddDistinctGroups(
        *scan, grid, kGroups, kMembers,
        [](TFoundFile& f, int n) {
            f.Folder = "/data/folder " + QByteArray::number(n % kFolders);
            f.Name = "file, \"" + QByteArray::number(n) + "\" <a&b>.jpg";
            f.FindSize = f.Size = static_cast<std::uint64_t>((n * 7919) % 100003);
            f.LastWriteTime = 133000000000000000ULL + static_cast<std::uint64_t>(n) * 10000000ULL;
        },
        [](TScanItem& item) {
            item.Row.Width = 1920;
            item.Row.Height = 1080;
            item.Row.DurationMs = 215000;
            item.Row.Channels = 2;
        });
    grid.miSelectAllClick();
    if (grid.SelectedItems.size() != kGroups * kMembers)
        std::fprintf(stderr, "export_bench: wrong selection\n");

    const struct {
        const char* name;
        const char* suffix;
        void (TScanDrawGrid::*command)();
    } exports[] = {{"export_csv_s", "csv", &TScanDrawGrid::miExportCsvClick},
                   {"export_html_s", "html", &TScanDrawGrid::miExportHtmlClick},
                   {"export_xml_s", "xml", &TScanDrawGrid::miExportXmlClick}};
    long growth = 0;
    for (const auto& e : exports) {
        const QString target = folder.path() + "/out." + e.suffix;
        grid.AskExportFile = [&](const QString&, const QString&) { return target; };
        ResetPeak();
        const long before = StatusKiB("VmRSS:");
        QElapsedTimer timer;
        timer.start();
        (grid.*e.command)();
        while (grid.ExportsWriting() > 0)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
        growth = std::max(growth, StatusKiB("VmHWM:") - before);
        if (QFile(target).size() < kGroups * kMembers * 50)
            std::fprintf(stderr, "export_bench: %s too small\n", e.suffix);
        QFile::remove(target);
        std::printf("%s: %.2f\n", e.name, seconds);
    }
    std::printf("export_peak_rss_growth_kib: %ld\n", growth);
    scan.reset();
    return 0;
}
