// The grid's master files, the drag of a file along its row, and the order of
// the groups.
#include "core/Lang.h"
#include "core/TextIds.h"
#include "grid/ScanDrawGrid.h"
#include "grid/ScanResultTab.h"
#include "scan/model/GroupPool.h"

#include <QGuiApplication>

#include <algorithm>
#include <unordered_set>

namespace nsScan {

namespace {

// Pixel width of the strip along a cell's left or right edge where a dragged file may be dropped.
constexpr int kDropZone = 20;
constexpr unsigned kIconError = 16;

// A file shown as deleted or moved never becomes a master.
bool IsGone(const TScanItem* item) {
    const std::uint8_t state = item->DisplayInfo->DisplayState;
    return state == kDisplayDeleted || state == kDisplayMoved;
}

// The hourglass for a walk of every group; the override cursors nest.
class TBusyCursor {
public:
    // The constructor pushes the wait cursor and the destructor pops it, so the cursor comes back
    // on every way out of the enclosing scope. Copying is deleted so that one push is matched by
    // exactly one pop.
    TBusyCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~TBusyCursor() { QGuiApplication::restoreOverrideCursor(); }
    TBusyCursor(const TBusyCursor&) = delete;
    TBusyCursor& operator=(const TBusyCursor&) = delete;
};

} // namespace

// Called after any change to which file stands first in a group: each group's pool recounts, then
// the owner refreshes its totals.
void TScanDrawGrid::SettleMasters(const std::vector<TGroupItems*>& groups) {
    for (TGroupItems* group : groups)
        group->Pool->SettleCounters(*group);
    OwnerScan->UpdateDuplCounters(nullptr);
}

// Returns the zero-based index the dragged file takes in its group (column 1 is index 0), or -1
// for an empty cell rect. The right half of the cell means after that file. Dragging right,
// removing the dragged file first shifts the later ones left by one. Example: MouseCol 1, drop on
// column 3, left half gives 1, right half gives 2. Dragging left from MouseCol 4 onto column 2
// gives 1 or 2.
int TScanDrawGrid::DropIndex(int col, int row, int x) const {
    const QRect rect = CellRect(col, row);
    if (rect.isEmpty()) return -1;
    const int left = rect.x();
    const int right = rect.x() + rect.width(); // exclusive
    const bool after = x >= left + (right - left) / 2;
    if (MouseCol >= col) return after ? col : col - 1;
    return after ? col - 1 : col - 2;
}

// Accepts only drags from this grid, within the dragged file's row, onto another occupied cell.
bool TScanDrawGrid::ScanDrawGridDragOver(const QObject* source, int x, int y) {
    if (source != this) return false;
    int col = -1, row = -1;
    MouseToCell(x, y, col, row);
    if (!GetItemAtCell(row, col) || row != MouseRow || col == MouseCol) return false;
    const QRect rect = CellRect(col, row);
    const int left = rect.x();
    const int right = rect.x() + rect.width();
    bool inZone = false;
    // For a direct neighbour, its edge next to the dragged cell is excluded, because DropIndex
    // there equals the current index. Example: MouseCol 2 over the left edge of column 3 gives 3 -
    // 2 = 1, which is where the file already is.
    if (col == MouseCol + 1)
        inZone = x >= right - kDropZone;
    else if (col == MouseCol - 1)
        inZone = x <= left + kDropZone;
    else
        inZone = (x >= left && x <= left + kDropZone) || (x >= right - kDropZone && x <= right);
    if (!inZone) return false;
    // The file that would stand in column 1 afterwards must not be shown as deleted or moved.
    const int to = DropIndex(col, row, x);
    const TScanItem* dragged = GetItemAtCell(MouseRow, MouseCol);
    if (to == 0) return !IsGone(dragged);
    // Dragging the first file away moves the file in column 2 up to column 1.
    if (MouseCol == 1) {
        const TScanItem* next = GetItemAtCell(MouseRow, 2);
        return next && !IsGone(next);
    }
    return true;
}

void TScanDrawGrid::ScanDrawGridDragDrop(int x, int y) {
    int col = -1, row = -1;
    MouseToCell(x, y, col, row);
    TScanItem* dragged = GetItemAtCell(MouseRow, MouseCol);
    // The drop itself only checks that both cells hold files and relies on DragOver for the rest.
    if (!dragged || !GetItemAtCell(row, col)) return;
    const int from = MouseCol - 1;
    const int to = DropIndex(col, row, x);
    TGroupItems* group = dragged->Group;
    if (group->MoveItem(from, to, true)) return; // refused: nothing changes
    // Counters are settled only when index 0 was the source or the target, since only then does
    // the file in column 1 change.
    if (to == 0 || from == 0) SettleMasters({group});
    Invalidate();
}

void TScanDrawGrid::miDefineMasterClick() {
    TScanItem* item = GetItemAtCell(MouseRow, MouseCol);
    if (!item || IsGone(item)) return;
    item->Group->SetReferent(item, true);
    SettleMasters({item->Group});
    Invalidate();
}

void TScanDrawGrid::miDefineNewMastersClick() {
    if (SelectedItems.empty()) return;
    std::vector<TScanItem*> masters;
    for (TScanItem* item : SelectedItems.Items()) {
        // This first pass only checks, so when the limit is hit no group has been changed yet.
        if (IsGone(item) || !item->Group) continue; // a file left out of its group after a re-check
        if (item->Group->CountMarkedAlive(false) >= 2) {
            LangMessageBox(GetText(TextId::kTooManyNewMasters), kIconError, 0);
            return;
        }
        masters.push_back(item);
    }
    std::vector<TGroupItems*> groups;
    // Each group is settled once, in the order it was first met, even when several selected files
    // share it.
    std::unordered_set<TGroupItems*> seen;
    for (TScanItem* item : masters) {
        item->Group->SetReferent(item, true);
        if (seen.insert(item->Group).second) groups.push_back(item->Group);
    }
    SettleMasters(groups);
    Invalidate();
}

void TScanDrawGrid::miGroupIdenticalClick() {
    const TBusyCursor busy;
    for (TGroupItems* group : ShownGroups)
        group->SortGroup();
    SettleMasters(ShownGroups);
    Invalidate();
}

void TScanDrawGrid::miRefreshMastersClick() {
    const TBusyCursor busy;
    // The rules the user chooses now, also for a result that was open before they changed.
    if (const std::optional<TMasterRules> rules = Host.Options().MasterRules)
        OwnerScan->TakeMasterRules(*rules);
    for (TGroupItems* group : ShownGroups)
        group->UpdateReferent();
    SettleMasters(ShownGroups);
    Invalidate();
}

// Each key is read once under its group's lock, so that one sort sees one
// consistent set while workers append; ties keep their order.
void TScanDrawGrid::SortGroups(TSortKey key, bool descending) {
    // Keys are taken before sorting so the comparator never reads a group that workers may be
    // changing.
    struct TKeyed {
        std::int64_t Key;
        TGroupItems* Group;
    };
    std::vector<TKeyed> keyed;
    keyed.reserve(ShownGroups.size());
    for (TGroupItems* group : ShownGroups) {
        std::int64_t value = 0;
        // The pool type is read without taking the group's lock.
        if (key == TSortKey::Type) {
            value = group->Pool->PoolType;
        } else {
            TGroupItems::TLockGuard guard(*group, true);
            if (key == TSortKey::Count)
                value = group->Count();
            else if (key == TSortKey::Volume)
                value = group->DuplVolume;
            else
                value = group->Count() > 0 ? static_cast<std::int64_t>(group->Item(0)->File.FindSize) : 0;
        }
        keyed.push_back({value, group});
    }
    // Two comparators are used instead of negating the key, and stable_sort keeps tied groups in
    // their previous relative order in both directions.
    if (descending)
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const TKeyed& a, const TKeyed& b) { return a.Key > b.Key; });
    else
        std::stable_sort(keyed.begin(), keyed.end(),
                         [](const TKeyed& a, const TKeyed& b) { return a.Key < b.Key; });
    for (std::size_t i = 0; i < keyed.size(); ++i)
        ShownGroups[i] = keyed[i].Group;
    // Row order changed, so any cached mapping from rows to groups has to be rebuilt.
    InvalidateVisibleIndex();
    Invalidate();
}

void TScanDrawGrid::miSortByNbFilesClick() {
    const bool descending = SortNbFilesDesc != 0;
    // The flag flips on each click, so consecutive clicks alternate. With the flag at 0 the click
    // sorts ascending.
    SortNbFilesDesc ^= 1;
    SortGroups(TSortKey::Count, descending);
}

void TScanDrawGrid::miSortByDuplVolumeClick() {
    const bool descending = SortDuplVolumeDesc != 0;
    SortDuplVolumeDesc ^= 1;
    SortGroups(TSortKey::Volume, descending);
}

void TScanDrawGrid::miSortBySizeClick() {
    const bool descending = SortSizeDesc != 0;
    SortSizeDesc ^= 1;
    SortGroups(TSortKey::Size, descending);
}

void TScanDrawGrid::miSortByMediaTypeClick() {
    const bool ascending = SortMediaTypeAsc != 0;
    SortMediaTypeAsc ^= 1;
    // Reversed compared with the other three: with the flag at 0 this click sorts descending.
    SortGroups(TSortKey::Type, !ascending);
}

} // namespace nsScan
