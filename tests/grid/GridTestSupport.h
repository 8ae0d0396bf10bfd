// A scan with fake pools and its result page in the small host, for the grid's tests.
#pragma once

#include "core/Lang.h"
#include "grid/GridPageHost.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "scan/model/GroupPool.h"
#include "tests/TestSupport.h"
#include "tests/support/StandInScan.h"
#include "tests/support/StubPool.h"

#include <QApplication>
#include <QLabel>
#include <QSlider>
#include <QToolButton>

#include <memory>
#include <vector>

namespace gridtest {

using namespace nsScan;

// A pool whose workers are the test: it holds items and makes groups of them.
class TFakePool : public TStubPool {
public:
    TFakePool(TScanResult& scan, TMediaType type) : TStubPool(type), Host(scan) {
        Scan = &scan;
        AddDevice("0-/", 1);
    }
    void StartScan() override { State.store(psRunning); }
    void Stop() override { State.store(psAborting); }
    // A pool's master-file criterion, as its own field says (none unless a test sets it).
    TReferentCriterion GetReferentCriterion() override { return ReferentCriterion; }

    TScanItem* AddFile(std::uint64_t size) {
        TFoundFile f;
        f.Folder = "/data";
        f.Name = "f" + QByteArray::number(Count++) + ".bin";
        f.FindSize = size;
        f.Size = size;
        return AddItem(0, f);
    }
    TGroupItems* MakeGroup(int members, std::uint64_t size = 1000) {
        TGroupItems* group = NewGroup(AddFile(size), AddFile(size));
        for (int i = 2; i < members; ++i)
            group->AddToGroup(AddFile(size), true);
        return group;
    }

    TScanResult& Host;
    int Count = 0;
};

// Marks the groups' files as having no thumbnail, so that no thumbnail work or retry repaints the grid.
inline void WithoutThumbnails(const std::vector<TGroupItems*>& groups) {
    for (TGroupItems* group : groups)
        for (TScanItem* item : group->Items)
            if (item->DisplayInfo) item->DisplayInfo->ThumbnailState = 2;
}

// Counts the paints of a widget.
struct TPaintCounter : QObject {
    int Paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) ++Paints;
        return false;
    }
    // Pumps until a tenth of a second passes without a paint (a loaded machine paints late), then counts
    // anew.
    void Settle() {
        for (int i = 0; i < 50; ++i) {
            Paints = 0;
            PumpFor(100);
            if (Paints == 0) break;
        }
        Paints = 0;
    }
};

// The grid's paints once its thread reports the item's thumbnail made, the grid settled first.
inline int PaintsAfterThumbnail(TScanDrawGrid& grid, TPaintCounter& counter, TScanItem* item) {
    counter.Settle();
    PostMessage(grid.Handle(), WM_THUMBNAIL_READY, reinterpret_cast<WPARAM>(item),
                TExtractThumbnailTh::PackOutcome(TThumbnailOutcome::Cached, -1));
    PumpFor(50);
    return counter.Paints;
}

// Pumps until the grid's thread has answered the item's text preview (held, or unreadable).
inline bool PreviewArrived(TScanDrawGrid& grid, const TScanItem* item, int timeoutMs = 10000) {
    return PumpUntil(
        [&] {
            const TTextPreviewStore::TEntry* known = grid.TextPreviews.Find(item);
            return known && known->State != TTextPreviewStore::TState::Asked;
        },
        timeoutMs);
}

inline TScanCriteria IdenticalByName() {
    TScanCriteria c{};
    c.ModeIdentical = 1;
    c.FileName = 1;
    CompleteScanCriteria(c);
    return c;
}

// The built-in English table, installed while it lives.
struct TEnglish {
    TEnglish() {
        lang.SetSource(lsLocalResource);
        AppLang = &lang;
    }
    ~TEnglish() { AppLang = nullptr; }
    TLang lang{"Lang", "<Corvina>"};
};

// The page is built at once and shown; the host outlives the scan.
struct TGridScan {
    explicit TGridScan(const TScanCriteria& criteria, QStringList folders = {"/data"},
                       TScanParams params = {}) {
        host.resize(900, 600);
        host.show();
        if (params.ScanId == 0) params.ScanId = 1;
        scan = std::make_unique<TScanResult>(
            params, criteria, folders, LogOnlyEnv(), window.Handle(),
            [](TScanResult& s, TMediaType t) { return std::make_unique<TFakePool>(s, t); });
        page = CreateScanResultTab(*scan, host);
        host.ShowPage(page);
    }
    ~TGridScan() { scan.reset(); }
    TFakePool& Pool(int type) { return *static_cast<TFakePool*>(scan->GetScanFile(type)); }
    TScanDrawGrid& Grid() { return *page->dgScan; }
    // Hands one range's result to the scan, as a worker's hand-over does;
    // merged: first counted into the scan's counters, as the worker does.
    void Add(TMediaType type, const std::vector<TGroupItems*>& groups,
             const std::vector<TScanItem*>& joined = {}, bool merged = false) {
        auto update = std::make_unique<TGroupsUpdate>();
        update->Init(static_cast<std::int8_t>(type));
        for (TGroupItems* g : groups)
            update->AddNewGroup(g);
        for (TScanItem* i : joined)
            update->AddJoinedItem(i);
        if (merged) Pool(type).MergeUpdate(*update);
        scan->UpdateDuplCounters(std::move(update));
    }
    std::vector<TGroupItems*> Groups(TMediaType type, int count, int members = 2) {
        std::vector<TGroupItems*> made;
        for (int i = 0; i < count; ++i)
            made.push_back(Pool(type).MakeGroup(members));
        return made;
    }
    // Runs the grid's first paint.
    void FirstPaint() {
        TRecordingCanvas canvas;
        Grid().PaintCells(canvas, Grid().viewport()->rect());
    }

    TTestLog log;
    TEnglish english;
    TRecordingWindow window;
    TGridPageHost host;
    std::unique_ptr<TScanResult> scan;
    TScanResultPage* page = nullptr;
};

} // namespace gridtest
