/*
 * Finds similar images for a scan, one worker step per item and then one match per range.
 * RetreiveData reuses a hash already in the item's row copy. Otherwise it takes the row under a
 * row lock, reads the row again, and has StoreImageHash compute the hash and write it with HashSet
 * last. MatchImageRange then works under the pool's Lock over the shared indexes Grouped,
 * GroupedItems and GroupOrder. Each hashed item joins the earliest matching group, then pulls
 * matching waiting images out of Partition. If it matched nothing, it waits in Partition itself.
 */
#include "scan/analysers/ScanFileImage.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "database/DBRowLockGuard.h"
#include "scan/analysers/ImageCompare.h"

#include <climits>
#include <cstring>

namespace nsScan {

namespace {

constexpr TPoolLogLines kLines{1162, 1135, 949, 959, 963, 895, 898, 916, 930, 1004};
constexpr char kSource[] = "ScanFileImage";
constexpr int kLineProcessing = 843;
constexpr int kLineRetreiveError = 874;
constexpr int kLineNoRow = 876;

// Used when no row was found by id, created or found again, and the table can still take rows.
[[noreturn]] void ThrowNoRow() {
    throw ExceptionEx(kSource, kLineNoRow, "RetreiveData", "File row not found!", llError, "", -1);
}

} // namespace

// ---- the pool ----

TScanFileImage::TScanFileImage(TScanHost* scan, TMediaType poolType)
    : TAnalyserPool(scan, poolType, kSource, kLines, scan->Env.CrcRules.Image), Threshold(ImageThreshold),
      Partition(std::make_unique<TScanListPartition>(TScanListPartition::kBuckets,
                                                     ImageThresholdOf(scan->Criteria.Sensibility), scan)),
      Grouped(ImageThresholdOf(scan->Criteria.Sensibility), scan->Criteria.ImageRotSym != 0,
              scan->Criteria.Negative != 0) {
    ReferentCriterion = scan->Params.ReferentFileImage;
    IdentifySubGroups = scan->Params.IdentifySubGroupsImage;
}

// The workers match against the partition and the indexes: they go first.
TScanFileImage::~TScanFileImage() {
    JoinWorkers();
}

TScanWorkerTh* TScanFileImage::NewWorker(int index) {
    return new TScanFileImageTh(index, this);
}

bool TScanFileImage::CompareImageHash(const TScanItem* a, const TScanItem* b, std::int32_t threshold,
                                      std::uint8_t rotation, std::uint8_t negative) {
    // Turns the byte flags into bools and compares the hashes held in the two row copies.
    return CompareImageHashes(a->Row.Hash, b->Row.Hash, threshold, rotation != 0, negative != 0);
}

TGroupsUpdate& TScanFileImage::UpdateOf(std::unique_ptr<TGroupsUpdate>& update, TMediaType poolType) {
    // The update is made only on the first group change, so a range that changes nothing leaves it
    // null.
    if (!update) {
        update = std::make_unique<TGroupsUpdate>();
        update->Init(static_cast<std::int8_t>(poolType));
    }
    return *update;
}

void TScanFileImage::AddGrouped(TScanItem* item) {
    // An item's id in Grouped is its index in GroupedItems. Ids are only appended, so each id
    // found maps back to its item.
    const auto id = static_cast<std::uint32_t>(GroupedItems.size());
    GroupedItems.push_back(item);
    Grouped.Add(id, item->Row.Hash);
}

// The item joins the earliest group with a member that it matches.
void TScanFileImage::JoinFirstGroup(TScanItem* item, std::unique_ptr<TGroupsUpdate>& update) {
    Grouped.Find(item->Row.Hash, Found);
    TGroupItems* first = nullptr;
    int firstOrder = INT_MAX;
    for (const std::uint32_t id : Found) {
        const TScanItem* member = GroupedItems[id];
        if (!member->Group) continue; // left its group: its file changed during the scan
        // Only groups made in TakeCandidates are recorded in GroupOrder, and every member in
        // Grouped belongs to one of them. With strict "<", a tie keeps the member found first. If
        // members sit in groups of order 3 and 1 and both pairs pass, the item joins group 1.
        const int order = GroupOrder.at(member->Group);
        if (order < firstOrder && ImagePairPasses(*member, *item, Host->Criteria)) {
            first = member->Group;
            firstOrder = order;
        }
    }
    if (!first) return;
    first->AddToGroup(item, true);
    TGroupsUpdate& changes = UpdateOf(update, PoolType);
    // A joined item is recorded only for a group that this update did not create.
    if (!changes.HasNewGroup(first)) changes.AddJoinedItem(item);
    AddGrouped(item);
}

// Every waiting image that matches the item joins the item's group.
void TScanFileImage::TakeCandidates(TScanItem* item, std::unique_ptr<TGroupsUpdate>& update) {
    Partition->Candidates(item, Candidates);
    for (TPartitionNode* node : Candidates) {
        TScanItem* candidate = node->Item;
        // A candidate that fails stays in the partition for later items.
        if (!ImagePairPasses(*candidate, *item, Host->Criteria)) continue;
        TGroupsUpdate& changes = UpdateOf(update, PoolType);
        if (!item->Group) {
            // The first passing candidate makes the group. Its order is read as the last position
            // in Groups right after NewGroup.
            TGroupItems* group = NewGroup(item, candidate);
            GroupOrder[group] = Groups->Count() - 1;
            changes.AddNewGroup(group);
            // The item enters Grouped once, here. Later candidates take the else branch because
            // item->Group is now set.
            AddGrouped(item);
        } else {
            item->Group->AddToGroup(candidate, true);
            if (!changes.HasNewGroup(item->Group)) changes.AddJoinedItem(candidate);
        }
        AddGrouped(candidate);
        // Removal keeps a candidate from being taken into a second group.
        Partition->PartitionRemove(node);
    }
}

std::unique_ptr<TGroupsUpdate> TScanFileImage::MatchImageRange(const TWorkRange& range) {
    std::unique_ptr<TGroupsUpdate> update;
    MatchImageRange(range, update);
    return update;
}

void TScanFileImage::MatchImageRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {
    std::lock_guard<std::mutex> guard(Lock);
    if (!range.List) return;
    // First and Last are both included.
    for (std::int32_t i = range.First; i <= range.Last; i++) {
        TScanItem* item = (*range.List)[static_cast<std::size_t>(i)].get();
        // An item without a hash (its step failed) takes no part, even without a row.
        if (!item || !item->IsWorkable() || item->Row.Status != isToAnalyse || !item->Row.HashSet) continue;
        // The order matters: an item that joined a group takes its candidates into that group, and
        // only an item still without a group waits in the partition.
        JoinFirstGroup(item, update);
        TakeCandidates(item, update);
        if (!item->Group) Partition->PartitionInsert(item);
    }
}

// ---- the worker ----

TScanFileImageTh::TScanFileImageTh(int index, TScanFileImage* pool)
    : TScanWorkerTh(index, pool), ImagePool(pool) {}

void TScanFileImageTh::Run() {
    // Registers the thread with TF before any row is locked or written in the range loop.
    TF().RegisterThread();
    RunMediaRanges();
}

void TScanFileImageTh::MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {
    ImagePool->MatchImageRange(range, update);
}

void TScanFileImageTh::LogProcessing(const TScanItem* item) const {
    TLogs* log = Scan->Env.Log;
    // The filename text is built only when info data is being logged.
    if (!log || !(log->LogMask.load() & llInfoData)) return;
    log->Log(kSource, kLineProcessing, "RetreiveData", "Processing file", llInfoData,
             "Filename=" + GetFullFileName(item->File) + " FileSize=" + QString::number(item->File.FindSize),
             -1, false);
}

void TScanFileImageTh::RetreiveData(TScanItem* item) {
    LogProcessing(item);
    // The test reads the row copy without a lock. A hash stored by an earlier scan is reused as
    // is.
    if (item->RowId != 0 && item->Row.HashSet) return;
    try {
        // The guard releases whatever row lock it holds on every way out, a thrown exception
        // included.
        TDBRowLockGuard rowLock(TF());
        if (item->RowId != 0) {
            rowLock.Lock(item->RowId);
            item->LoadRow();
        } else if (item->CreateRow(true)) {
            rowLock.Adopt(item->RowId);
        } else {
            // Another worker inserted the same file: wait for it and read what it stored.
            item->FindRow();
            if (item->RowId != 0) {
                rowLock.Lock(item->RowId);
                item->LoadRow();
            } else if (!item->RowUnwritable()) {
                ThrowNoRow();
            }
        }
        // The reread row may hold a hash that another worker stored meanwhile, so the hash is
        // computed only when it is still missing.
        if (!item->Row.HashSet) StoreImageHash(item);
    } catch (const ExceptionEx&) {
        throw;
    } catch (const Exception& e) {
        throw ExceptionEx(kSource, kLineRetreiveError, "RetreiveData", e, llError, "", -1);
    }
}

// Without a row (the table cannot grow) the hash stays in the row copy, where the matching reads it.
void TScanFileImageTh::StoreImageHash(TScanItem* item) {
    // Copied on each call, so the loader uses the scan's current minimum size.
    Loader.ImageSizeMin = Scan->Params.ImageSizeMin;
    if (ReadingFileHook) ReadingFileHook(*item);
    const TImageHash hash = Loader.File2Hash(GetContentPath(item->File), NamePartsOf(item->File).Extension);
    TDBTFRow& row = item->Row;
    std::memcpy(row.Hash, hash.data(), hash.size());
    row.InfoSet = 1;
    row.HashSet = 1;
    const std::uint16_t width = SaturatedSide(Loader.Width), height = SaturatedSide(Loader.Height);
    // The sides are kept as the same 16 bits, stored unsigned in the table and signed in the copy.
    row.Width = static_cast<std::int16_t>(width);
    row.Height = static_cast<std::int16_t>(height);
    row.BitsPerPixel = Loader.BitsPerPixel;
    if (item->RowId == 0) return;
    // The table row is written under TF's write lock. HashSet comes after the hash and the sizes,
    // so a row marked as hashed holds them.
    TDBWriteGuard guard(TF().Lock);
    std::uint8_t* stored = TF().File->RowPointer(item->RowId);
    TF().SetFieldValue(stored, TFColumn::BitsPerPixel, row.BitsPerPixel);
    TF().SetFieldValue(stored, TFColumn::Width, width);
    TF().SetFieldValue(stored, TFColumn::Height, height);
    TF().SetFieldBytes(stored, TFColumn::Hash, row.Hash);
    TF().SetFieldValue(stored, TFColumn::InfoSet, 1);
    TF().SetFieldValue(stored, TFColumn::HashSet, 1);
}

} // namespace nsScan
