// grid_bench: the result grid with 100,000 synthetic groups (no files).
//
// grid_add_groups_last_vs_first: the time to add the last 10,000 groups over
// the first 10,000 (batches of 100, 2 to 8 members); grid_bytes_per_group: the
// heap the grid takes per group, the scan model's own memory left out;
// grid_row_lookup_ns: GetVisibleGroup near the end while the first group is
// hidden. Runs offscreen unless a platform is set.
#include "core/Lang.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"

#include <QApplication>
#include <QElapsedTimer>

#include <malloc.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace {

using namespace nsScan;

constexpr int kGroups = 100000;
constexpr int kBatch = 100;
constexpr int kMeasured = 10000;
constexpr int kMaxMembers = 8;
constexpr int kLookups = 1000000;

// Items and groups made by the benchmark, as the analysers would.
class TSyntheticPool : public TGroupPool {
public:
    explicit TSyntheticPool(TScanResult& scan, TMediaType type) : TGroupPool(type) {
        Scan = &scan;
        AddDevice("0-/", 1);
    }
    void StartScan() override {}
    void Stop() override {}
    void Pause() override {}
    void Resume() override {}
    int GetItemCrcPercent(TScanItem*) override { return 100; }
    TReferentCriterion GetReferentCriterion() override { return 0; }
    bool CompareContents(TScanItem*, TScanItem*, int) override { return false; }
};

struct TQuietWindow : TMessageTarget {
    void Dispatch(TMessage&) override {}
};

// Small blocks plus the large ones malloc maps by themselves.
std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    SetMainThread();
    InitMessages();
    TLang lang("Lang", "<Corvina>");
    lang.SetSource(lsLocalResource);
    AppLang = &lang;
    TQuietWindow window;
    TGridPageHost host;
    host.resize(1000, 700);
    TScanCriteria criteria{};
    criteria.Images = 1;
    criteria.Sensibility = 3;
    CompleteScanCriteria(criteria, 0);
    auto scan = std::make_unique<TScanResult>(
        TScanParams{}, criteria, QStringList{"/data"}, nullptr, window.Handle(),
        [](TScanResult& s, TMediaType t) { return std::make_unique<TSyntheticPool>(s, t); });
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

    std::printf("grid_add_groups_last_vs_first: %.2f\n",
                static_cast<double>(lastNs) / static_cast<double>(firstNs));
    std::printf("grid_bytes_per_group: %.1f\n", bytesPerGroup);
    std::printf("grid_row_lookup_ns: %.1f\n", lookupNs);
    scan.reset();
    AppLang = nullptr;
    return 0;
}
