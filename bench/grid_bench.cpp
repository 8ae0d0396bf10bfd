// grid_bench: the result grid with 100,000 synthetic groups (no files).
//
// grid_add_groups_last_vs_first: the time to add the last 10,000 groups over
// the first 10,000 (batches of 100, 2 to 8 members); grid_bytes_per_group: the
// heap the grid takes per group, the scan model's own memory left out;
// grid_row_lookup_ns: GetVisibleGroup near the end while the first group is
// hidden.
//
// Painting: a 1920 x 1080 image, scrolled one row per frame through the groups
// (2 to 6 members of images, videos with codec tags, audio, other files and
// 4 KiB text files with previews, given to the grid before frames are timed):
// grid_frame_ms_p95_level0, _level2, _level4;
// grid_frame_hidden_vs_plain: level 2 at the end of the groups with the first
// group hidden, over the same without; grid_paint_extra_file_opens: text files
// read while the frames were painted (a preview held is never read again).
//
// Then, on 100,000 groups of 4 distinct files (of three media types,
// in 100 folders), the time in ms of: select_all_ms, reverse_column_ms (every
// file selected first), sort_nb_files_ms, sort_dupl_volume_ms, sort_size_ms,
// sort_media_type_ms, filter_toggle_ms (the slower of hiding and showing one
// media type) and select_in_folder_ms. Runs offscreen unless a platform is set.
#include "GridBench.h"
#include "core/Lang.h"
#include "core/Logs.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "grid/TextPreview.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"
#include "tests/support/StubPool.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>
#include <QToolButton>

#include <algorithm>
#include <cerrno>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <vector>

namespace {

using namespace nsScan;
using namespace gridbench;

constexpr int kGroups = 100000;
constexpr int kBatch = 100;
constexpr int kMeasured = 10000;
constexpr int kMaxMembers = 8;
constexpr int kLookups = 1000000;
constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;
constexpr int kPaintMembers = 64;      // distinct files the painted groups are made of
constexpr int kFramesPerStretch = 300; // frames at the start, middle and end
constexpr int kTextBytes = 4096;
constexpr int kRuns = 3;

// Small blocks plus the large ones malloc maps by themselves.
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Files of every kind for the painted groups: the members are shared between groups.
std::vector<TScanItem*> PaintedFiles(TGroupPool& pool, const QTemporaryDir& dir) {
    static const char* const kKinds[] = {".jpg", ".mp4", ".mp3", ".txt", ".bin"};
    std::vector<TScanItem*> items;
    for (int i = 0; i < kPaintMembers; ++i) {
        const char* kind = kKinds[i % 5];
        TFoundFile f;
        f.Folder = QFile::encodeName(dir.path());
        f.Name = "file" + QByteArray::number(i) + kind;
        f.FindSize = f.Size = 1000 + static_cast<std::uint64_t>(i) * 1000;
        if (QByteArray(kind) == ".txt") {
            QFile text(QFile::decodeName(f.Folder + "/" + f.Name));
            if (text.open(QIODevice::WriteOnly))
                for (int line = 0; text.size() < kTextBytes; ++line)
                    text.write("line " + QByteArray::number(line) + " of a text file shown in a preview\n");
        }
        TScanItem* item = pool.AddItem(0, f);
        item->Row.Width = 640;
        item->Row.Height = 480;
        item->Row.DurationMs = 65000;
        item->Row.CodecId = i % 2 ? 174 : 28;
        items.push_back(item);
    }
    return items;
}

void SetFileClasses(const std::vector<TScanItem*>& items) {
    static const TMediaType kClasses[] = {mtImage, mtVideo, mtAudio, mtText, mtUnknown};
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i]->DisplayInfo) items[i]->DisplayInfo->FileClass = kClasses[i % 5];
}

// Milliseconds of each frame, scrolled one row per frame from each start row.
std::vector<double> PaintFrames(TScanDrawGrid& grid, const std::vector<int>& starts) {
    QImage image(kFrameWidth, kFrameHeight, QImage::Format_RGB32);
    std::vector<double> ms;
    for (int start : starts)
        for (int frame = 0; frame < kFramesPerStretch; ++frame) {
            grid.SetTopRow(start + frame);
            QElapsedTimer timer;
            timer.start();
            QPainter painter(&image);
            TPainterCanvas canvas(painter);
            grid.PaintCells(canvas, QRect(0, 0, kFrameWidth, kFrameHeight));
            painter.end();
            ms.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        }
    return ms;
}

// The previews of the text files, given to the grid as its thread hands them
// over, so that frames paint them from memory; no other message is handled (the
// thumbnails' outcomes stay away, as the frames never wait for them).
void GivePreviews(TScanDrawGrid& grid, const std::vector<TScanItem*>& files) {
    for (TScanItem* item : files) {
        if (!item->DisplayInfo || item->DisplayInfo->FileClass != mtText) continue;
        QFile text(QFile::decodeName(GetContentPath(item->File)));
        TTextPreviewResult result;
        if (text.open(QIODevice::ReadOnly))
            result.Lines = DecodePreviewText(text.read(kTextPreviewBytes));
        else
            result.Error = ENOENT;
        grid.TextPreviewReady(item, result);
    }
}

double Percentile95(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() * 95 / 100];
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

constexpr int kCommandGroups = 100000;
constexpr int kCommandMembers = 4;
constexpr int kFolders = 100;

double Ms(QElapsedTimer& timer) {
    return static_cast<double>(timer.nsecsElapsed()) / 1e6;
}

template <class F> double TimeMs(F&& run) {
    QElapsedTimer timer;
    timer.start();
    run();
    return Ms(timer);
}

// The selection, sorting and filter commands on groups of distinct files.
int MeasureCommands(TGridPageHost& host, TMessageTarget& window) {
    TScanCriteria criteria{};
    criteria.Images = 1;
    criteria.Videos = 1;
    criteria.Audios = 1;
    criteria.Sensibility = 3;
    CompleteScanCriteria(criteria);
    auto scan = SyntheticScan(criteria, "/data", window);
    TScanResultPage* page = CreateScanResultTab(*scan, host);
    if (!page) return 1;
    TScanDrawGrid& grid = *page->dgScan;
    AddDistinctGroups(*scan, grid, kCommandGroups, kCommandMembers, [](TFoundFile& f, int n) {
        f.Folder = "/data/d" + QByteArray::number(n % kFolders);
        f.Name = "f" + QByteArray::number(n) + ".jpg";
        f.FindSize = f.Size = static_cast<std::uint64_t>(((n + 1) * 7919) % 100003);
    });

    const double selectAll = TimeMs([&] { grid.miSelectAllClick(); });
    grid.MouseCol = 1;
    grid.MouseRow = 1;
    const double reverseColumn = TimeMs([&] { grid.miReverseColumnClick(); });
    const double sortCount = TimeMs([&] { grid.miSortByNbFilesClick(); });
    const double sortVolume = TimeMs([&] { grid.miSortByDuplVolumeClick(); });
    const double sortSize = TimeMs([&] { grid.miSortBySizeClick(); });
    const double sortType = TimeMs([&] { grid.miSortByMediaTypeClick(); });
    const double hide = TimeMs([&] { page->sbFilterFTvideo->click(); });
    const double show = TimeMs([&] { page->sbFilterFTvideo->click(); });
    grid.RunSelectInDir = [](const QString&, QString& path, bool& sub, bool& add) {
        path = "/data/d7";
        sub = true;
        add = false;
        return true;
    };
    const double inFolder = TimeMs([&] { grid.miSelectInFolderClick(); });
    if (grid.SelectedItems.size() != kCommandGroups * kCommandMembers / kFolders)
        std::fprintf(stderr, "grid_bench: wrong folder selection\n");

    std::printf("select_all_ms: %.1f\n", selectAll);
    std::printf("reverse_column_ms: %.1f\n", reverseColumn);
    std::printf("sort_nb_files_ms: %.1f\n", sortCount);
    std::printf("sort_dupl_volume_ms: %.1f\n", sortVolume);
    std::printf("sort_size_ms: %.1f\n", sortSize);
    std::printf("sort_media_type_ms: %.1f\n", sortType);
    std::printf("filter_toggle_ms: %.1f\n", std::max(hide, show));
    std::printf("select_in_folder_ms: %.1f\n", inFolder);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TGridBenchServices services;
    TQuietWindow window;
    TGridPageHost host;
    host.resize(1000, 700);
    TScanCriteria criteria{};
    criteria.Images = 1;
    criteria.Sensibility = 3;
    CompleteScanCriteria(criteria);
    auto scan = SyntheticScan(criteria, "/data", window);
    TScanResultPage* page = CreateScanResultTab(*scan, host);
    if (!page) return 1;
    TScanDrawGrid& grid = *page->dgScan;

    // The members are shared between groups: the grid reads only their count and order.
    TGroupPool& pool = *scan->GetScanFile(mtImage);
    std::vector<TScanItem*> items;
    for (int i = 0; i < kMaxMembers; ++i) {
        TFoundFile f;
        f.Folder = "/data";
        f.Name = "f" + QByteArray::number(i) + ".jpg";
        items.push_back(pool.AddItem(0, f));
    }
    std::vector<TGroupItems*> groups;
    groups.reserve(kGroups);
    for (int g = 0; g < kGroups; ++g) {
        TGroupItems* group = pool.NewGroup(items[0], items[1]);
        for (int m = 2; m < 2 + g % (kMaxMembers - 1); ++m)
            group->AddToGroup(items[static_cast<std::size_t>(m)], false);
        groups.push_back(group);
    }

    const std::size_t heapBefore = HeapInUse();
    qint64 firstNs = 0;
    qint64 lastNs = 0;
    for (int start = 0; start < kGroups; start += kBatch) {
        TGroupsUpdate update;
        update.Init(mtImage);
        for (int g = start; g < start + kBatch; ++g)
            update.AddNewGroup(groups[static_cast<std::size_t>(g)]);
        QElapsedTimer timer;
        timer.start();
        grid.AddGroups(update);
        const qint64 ns = timer.nsecsElapsed();
        if (start < kMeasured) firstNs += ns;
        if (start >= kGroups - kMeasured) lastNs += ns;
    }
    const double bytesPerGroup = static_cast<double>(HeapInUse() - heapBefore) / kGroups;

    groups[0]->Hidden = 1;
    grid.HiddenGroupCount = 1;
    grid.InvalidateVisibleIndex();
    const int lastRow = kGroups - 1;
    TGroupItems* found = grid.GetVisibleGroup(lastRow); // the index is built once, here
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < kLookups; ++i)
        found = grid.GetVisibleGroup(lastRow - i % 1000);
    const double lookupNs = static_cast<double>(timer.nsecsElapsed()) / kLookups;
    if (found != groups[static_cast<std::size_t>(kGroups - 1000)])
        std::fprintf(stderr, "grid_bench: wrong group\n");

    groups[0]->Hidden = 0;
    grid.HiddenGroupCount = 0;
    grid.InvalidateVisibleIndex();

    // Painting, on a grid of its own whose groups hold files of every kind.
    QTemporaryDir dir;
    auto paintScan = SyntheticScan(criteria, dir.path(), window);
    TScanResultPage* paintPage = CreateScanResultTab(*paintScan, host);
    if (!paintPage) return 1;
    TScanDrawGrid& painted = *paintPage->dgScan;
    host.resize(kFrameWidth + 500, kFrameHeight + 400);
    host.show();
    host.ShowPage(paintPage);
    QCoreApplication::processEvents();
    if (painted.viewport()->width() < kFrameWidth || painted.viewport()->height() < kFrameHeight)
        std::fprintf(stderr, "grid_bench: the grid shows less than a frame\n");
    TGroupPool& paintPool = *paintScan->GetScanFile(mtImage);
    const std::vector<TScanItem*> files = PaintedFiles(paintPool, dir);
    std::vector<TGroupItems*> paintGroups;
    paintGroups.reserve(kGroups);
    for (int g = 0; g < kGroups; ++g) {
        const auto member = [&](int m) {
            return files[static_cast<std::size_t>((g * 7 + m * 13) % kPaintMembers)];
        };
        TGroupItems* group = paintPool.NewGroup(member(0), member(1));
        for (int m = 2; m < 2 + g % 5; ++m)
            group->AddToGroup(member(m), false);
        paintGroups.push_back(group);
    }
    SetFileClasses(files);
    for (int start = 0; start < kGroups; start += kBatch) {
        TGroupsUpdate update;
        update.Init(mtImage);
        for (int g = start; g < start + kBatch; ++g)
            update.AddNewGroup(paintGroups[static_cast<std::size_t>(g)]);
        painted.AddGroups(update);
    }
    GivePreviews(painted, files);
    const int opensBefore = TextPreviewOpens();
    const std::vector<int> stretches = {1, kGroups / 2, kGroups - kFramesPerStretch};
    double p95[kCellsSizeLevels] = {};
    for (int level : {0, 2, 4}) {
        painted.SetCellsSize(level);
        PaintFrames(painted, {1}); // the rows grown by previews settle
        p95[level] = Percentile95(PaintFrames(painted, stretches));
    }
    // Alternated runs, each frame's median, so that the machine's other work weighs on both alike.
    painted.SetCellsSize(2);
    const std::vector<int> end = {kGroups - kFramesPerStretch};
    const std::vector<int> endHidden = {kGroups - 1 - kFramesPerStretch};
    // Row heights belong to rows, not groups: the rows grown by previews settle in both layouts first.
    PaintFrames(painted, end);
    paintGroups[0]->Hidden = 1;
    painted.HiddenGroupCount = 1;
    painted.InvalidateVisibleIndex();
    PaintFrames(painted, endHidden);
    paintGroups[0]->Hidden = 0;
    painted.HiddenGroupCount = 0;
    painted.InvalidateVisibleIndex();
    PaintFrames(painted, end);
    std::vector<double> plain, hidden;
    for (int run = 0; run < kRuns; ++run) {
        for (double ms : PaintFrames(painted, end))
            plain.push_back(ms);
        paintGroups[0]->Hidden = 1;
        painted.HiddenGroupCount = 1;
        painted.InvalidateVisibleIndex();
        for (double ms : PaintFrames(painted, endHidden))
            hidden.push_back(ms);
        paintGroups[0]->Hidden = 0;
        painted.HiddenGroupCount = 0;
        painted.InvalidateVisibleIndex();
    }

    std::printf("grid_add_groups_last_vs_first: %.2f\n",
                static_cast<double>(lastNs) / static_cast<double>(firstNs));
    std::printf("grid_bytes_per_group: %.1f\n", bytesPerGroup);
    std::printf("grid_row_lookup_ns: %.1f\n", lookupNs);
    std::printf("grid_frame_ms_p95_level0: %.2f\n", p95[0]);
    std::printf("grid_frame_ms_p95_level2: %.2f\n", p95[2]);
    std::printf("grid_frame_ms_p95_level4: %.2f\n", p95[4]);
    std::printf("grid_frame_hidden_vs_plain: %.2f\n", Median(hidden) / Median(plain));
    std::printf("grid_paint_extra_file_opens: %d\n", TextPreviewOpens() - opensBefore);
    paintScan.reset();
    scan.reset();
    return MeasureCommands(host, window);
}
