// What the result grid's benchmarks share: scans of synthetic pools (no
// workers, files that exist only as items) and groups of distinct files handed
// to a grid as the analysers would. Header only; the programs link the grid.
#pragma once

#include "core/Lang.h"
#include "core/Logs.h"
#include "grid/ScanDrawGrid.h"
#include "platform/Messages.h"
#include "platform/Thread.h"
#include "scan/model/GroupPool.h"
#include "tests/support/StubPool.h"

#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace gridbench {

using namespace nsScan;

class TSyntheticPool : public TStubPool {
public:
    explicit TSyntheticPool(TScanResult& scan, TMediaType type) : TStubPool(type) {
        Scan = &scan;
        AddDevice("0-/", 1);
    }
};

// A scan of synthetic pools over folder, for the grid to show.
inline std::unique_ptr<TScanResult> SyntheticScan(const TScanCriteria& criteria, const QString& folder,
                                                  TMessageTarget& window) {
    return std::make_unique<TScanResult>(
        TScanParams{}, criteria, QStringList{folder}, LogOnlyEnv(), window.Handle(),
        [](TScanResult& s, TMediaType t) { return std::make_unique<TSyntheticPool>(s, t); });
}

// The program's services for a grid, made after the QApplication: the main
// thread, messages, the built-in English texts and a log, since the grid's
// threads log as the program's do. The log stays until the program ends.
struct TGridBenchServices {
    TGridBenchServices() {
        SetMainThread();
        InitMessages();
        Logs = new TLogs(2, LogFolder.path() + "/Logs.txt");
        Lang.SetSource(lsLocalResource);
        AppLang = &Lang;
    }
    ~TGridBenchServices() { AppLang = nullptr; }
    TLang Lang{"Lang", "<Corvina>"};
    QTemporaryDir LogFolder;
};

struct TQuietWindow : TMessageTarget {
    void Dispatch(TMessage&) override {}
};

// Hands the grid count groups of members distinct files each, in batches of 100
// of one media type, image, video and audio in turn. fill names file n (0, 1, ...);
// made, when given, sees each item once it exists.
inline void AddDistinctGroups(TScanResult& scan, TScanDrawGrid& grid, int count, int members,
                              const std::function<void(TFoundFile& file, int n)>& fill,
                              const std::function<void(TScanItem& item)>& made = {}) {
    constexpr int kBatch = 100;
    int n = 0;
    for (int start = 0; start < count; start += kBatch) {
        const auto type = static_cast<TMediaType>(mtImage + (start / kBatch) % 3);
        TGroupPool& pool = *scan.GetScanFile(type);
        TGroupsUpdate update;
        update.Init(static_cast<std::int8_t>(type));
        for (int g = start; g < start + kBatch && g < count; ++g) {
            std::vector<TScanItem*> files;
            for (int m = 0; m < members; ++m) {
                TFoundFile f;
                fill(f, n++);
                files.push_back(pool.AddItem(0, f));
                if (made) made(*files.back());
            }
            TGroupItems* group = pool.NewGroup(files[0], files[1]);
            for (int m = 2; m < members; ++m)
                group->AddToGroup(files[static_cast<std::size_t>(m)], false);
            update.AddNewGroup(group);
        }
        grid.AddGroups(update);
    }
}

} // namespace gridbench
