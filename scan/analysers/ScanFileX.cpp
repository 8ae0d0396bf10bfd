#include "scan/analysers/ScanFileX.h"

#include "core/ExceptionEx.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "scan/analysers/PictureHeader.h"
#include "scan/analysers/ScanCompare2CRC.h"

namespace nsScan {

namespace {

constexpr TPoolLogLines kLines{525, 494, 407, 417, 421, 0, 0, 0, 367, 460};
constexpr char kSource[] = "ScanFileX";
constexpr int kFormatPng = 2;
constexpr int kFormatBmp = 3;

// The line of "LoadFromFile failed!" and of "Image with dimension(s)=0" by format.
int LoadFailedLine(int format) {
    switch (format) {
    case 1:
        return 46;
    case 2:
        return 69;
    case 3:
        return 116;
    default:
        return 146;
    }
}

// Gives back a range still held when the loop is left by a stop or an exception.
class TRangeGuard {
public:
    TRangeGuard(TGroupPool& pool, TWorkRangeX& range) : Pool(pool), Range(range) {}
    ~TRangeGuard() {
        if (Range.Device) Pool.ReleaseRangeX(Range);
    }
    TRangeGuard(const TRangeGuard&) = delete;
    TRangeGuard& operator=(const TRangeGuard&) = delete;

private:
    TGroupPool& Pool;
    TWorkRangeX& Range;
};

} // namespace

bool IsFreeItem(const TScanItem& item) {
    return item.IsWorkable() && item.Row.Status != isExcludedThisScan;
}

TScanFileX::TScanFileX(TScanHost* scan, TMediaType poolType)
    : TAnalyserPool(scan, poolType, kSource, kLines, CrcCoverageFileX) {
    Groups->SetLocking(true);
    ReferentCriterion = scan->Params.ReferentFileX;
    IdentifySubGroups = 0;
}

// All items on one share, sorted by the key; stored statuses stay.
void TScanFileX::PrepareStart() {
    MergeDevices();
    LoadRows(false);
}

TScanWorkerTh* TScanFileX::NewWorker(int index) {
    return new TScanFileXTh(index, this);
}

TScanFileXTh::TScanFileXTh(int index, TScanFileX* pool) : TScanWorkerTh(index, pool) {}

void TScanFileXTh::Run() {
    AppDB->TF->RegisterThread();
    TNewRowBatch newRows;
    TWorkRangeX range;
    TRangeGuard release(*Pool, range);
    while (!Terminated() && Pool->GetNextRangeX(range)) {
        TookWork = true;
        bool leave = false;
        for (const auto& [first, last] : range.Runs) {
            ItemsTreated += last - first + 1;
            for (std::int32_t i = first; i < last && !leave; ++i)
                leave = !CompareRun(*range.List, i, last);
            if (leave) break;
        }
        newRows.Flush();
        // A stop in the middle of a range still hands over the groups it made.
        HandOver();
        if (leave) break;
    }
    Running = false;
}

bool TScanFileXTh::CompareRun(TItemList& list, std::int32_t first, std::int32_t last) {
    CurrentGroup = nullptr;
    TScanItem* current = list[static_cast<std::size_t>(first)].get();
    const bool exact = Scan->Criteria.ExactContent != 0;
    for (std::int32_t k = first + 1; k <= last && IsFreeItem(*current); ++k) {
        if (!PausePoint()) return false;
        TScanItem* neighbour = list[static_cast<std::size_t>(k)].get();
        try {
            if (IsFreeItem(*neighbour) && TScanItem::MatchesCriteria(*current, *neighbour) &&
                (!exact || Compare2CRC(current, neighbour, 100))) {
                neighbour->SetStatus(isExcludedThisScan);
                AddMatch(current, neighbour);
            }
        } catch (const ExceptionEx& e) {
            if (Logs) Logs->LogExceptionEx(e, false);
        } catch (const Exception& e) {
            Pool->Log(Pool->Lines.ItemError, "Run", e.Message, llError, "");
        }
    }
    return true;
}

void TScanFileXTh::AddMatch(TScanItem* current, TScanItem* match) {
    if (!CurrentGroup) {
        CurrentGroup = Pool->NewGroup(current, match);
        if (!PendingUpdate) {
            PendingUpdate = std::make_unique<TGroupsUpdate>();
            PendingUpdate->Init(static_cast<std::int8_t>(Pool->PoolType));
        }
        PendingUpdate->AddNewGroup(CurrentGroup);
        RetrieveMediaInfo(current);
        RetrieveMediaInfo(match);
        return;
    }
    CurrentGroup->AddToGroup(match, true);
    RetrieveMediaInfo(match);
}

// Video and audio members get theirs once the readers are here; until then
// their information stays unset, as for a file the reader cannot open.
void TScanFileXTh::RetrieveMediaInfo(TScanItem* item) {
    if (item->PoolType != mtImage || item->Row.InfoSet == 1) return;
    RetrieveImageInfo(item);
    if (item->Row.InfoSet != 1 || item->RowId == 0) return;
    TDBWriteGuard guard(AppDB->TF->Lock);
    std::uint8_t* row = AppDB->TF->File->RowPointer(item->RowId);
    AppDB->TF->SetFieldValue(row, TFColumn::BitsPerPixel, item->Row.BitsPerPixel);
    AppDB->TF->SetFieldValue(row, TFColumn::Width, static_cast<std::uint16_t>(item->Row.Width));
    AppDB->TF->SetFieldValue(row, TFColumn::Height, static_cast<std::uint16_t>(item->Row.Height));
    AppDB->TF->SetFieldValue(row, TFColumn::InfoSet, 1);
}

void TScanFileXTh::RetrieveImageInfo(TScanItem* item) {
    const QByteArray path = GetFilePath(item->File);
    const int format = GetImageFormatOfFile(item->File.Name);
    const UnicodeString detail = "Filename=" + GetFullFileName(item->File);
    TPictureHeader header;
    const THeaderResult result = ReadPictureHeader(path, format, header);
    if (result == THeaderResult::NoReader) return;
    if (result == THeaderResult::Unreadable)
        throw ExceptionEx(kSource, LoadFailedLine(format), "RetrieveImageInfo", "LoadFromFile failed!",
                          llInfoData, detail, -1);
    if (format == kFormatBmp) item->Row.BitsPerPixel = static_cast<std::uint8_t>(header.BitsPerPixel);
    if ((format == kFormatPng || format == kFormatBmp) && (header.Width == 0 || header.Height == 0))
        throw ExceptionEx(kSource, format == kFormatPng ? 75 : 122, "RetrieveImageInfo",
                          "Image with dimension(s)=0", llInfoData, detail, -1);
    item->Row.BitsPerPixel = static_cast<std::uint8_t>(header.BitsPerPixel);
    item->Row.Width = static_cast<std::int16_t>(header.Width & 0xFFFF);
    item->Row.Height = static_cast<std::int16_t>(header.Height & 0xFFFF);
    item->Row.InfoSet = 1;
}

} // namespace nsScan
