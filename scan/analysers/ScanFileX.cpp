#include "scan/analysers/ScanFileX.h"

#include "core/ExceptionEx.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "decoding/AVcodec.h"
#include "decoding/AudioInfoData.h"
#include "scan/analysers/PictureHeader.h"
#include "scan/analysers/ScanCompare2CRC.h"
#include "scan/analysers/VideoFrameHashes.h"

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

void TScanFileX::StopWorker(TScanWorkerTh* worker) {
    static_cast<TScanFileXTh*>(worker)->AbortReader();
    worker->Terminate();
}

TScanFileXTh::TScanFileXTh(int index, TScanFileX* pool) : TScanWorkerTh(index, pool) {
    if (pool->PoolType == mtVideo) VideoReader = std::make_unique<TAVcodec>(true);
    if (pool->PoolType == mtAudio) AudioReader = std::make_unique<TAudioInfoData>();
}

TScanFileXTh::~TScanFileXTh() = default;

void TScanFileXTh::AbortReader() {
    if (VideoReader) VideoReader->Abort.store(true);
}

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

// Written once per file over all scans: a row whose InfoSet is 1 is not read again.
void TScanFileXTh::RetrieveMediaInfo(TScanItem* item) {
    if (item->Row.InfoSet == 1) return;
    switch (item->PoolType) {
    case mtImage:
        RetrieveImageInfo(item);
        break;
    case mtVideo:
        RetrieveVideoInfo(item);
        break;
    case mtAudio:
        RetrieveAudioInfo(item);
        break;
    default:
        return;
    }
    if (item->Row.InfoSet != 1 || item->RowId == 0) return;
    const TDBTFRow& r = item->Row;
    TDBWriteGuard guard(AppDB->TF->Lock);
    std::uint8_t* row = AppDB->TF->File->RowPointer(item->RowId);
    const auto set = [&](int column, std::uint64_t value) { AppDB->TF->SetFieldValue(row, column, value); };
    switch (item->PoolType) {
    case mtImage:
        set(TFColumn::BitsPerPixel, r.BitsPerPixel);
        set(TFColumn::Width, static_cast<std::uint16_t>(r.Width));
        set(TFColumn::Height, static_cast<std::uint16_t>(r.Height));
        break;
    case mtVideo:
        // The codec and the bit rate are stored with the rest, so the grid finds them in a later scan.
        set(TFColumn::DurationMs, r.DurationMs);
        set(TFColumn::Rate, static_cast<std::uint32_t>(r.Rate));
        set(TFColumn::Width, static_cast<std::uint16_t>(r.Width));
        set(TFColumn::Height, static_cast<std::uint16_t>(r.Height));
        set(TFColumn::CodecId, r.CodecId);
        set(TFColumn::BitRate, static_cast<std::uint32_t>(r.BitRate));
        break;
    default:
        set(TFColumn::DurationMs, r.DurationMs);
        set(TFColumn::TrimmedDurationMs, r.TrimmedDurationMs);
        set(TFColumn::Rate, static_cast<std::uint32_t>(r.Rate));
        set(TFColumn::Channels, r.Channels);
        break;
    }
    set(TFColumn::InfoSet, 1);
}

void TScanFileXTh::RetrieveVideoInfo(TScanItem* item) {
    if (!VideoReader) return;
    TVideoStreamInfo info;
    TProcessVideoResult result = pvrFailed;
    try {
        result = ProcessVideo(*VideoReader, *item, &info, true);
    } catch (const Exception& e) {
        throw ExceptionEx(kSource, 181, "RetrieveVideoInfo", e, llInfoData,
                          "Filename=" + GetFullFileName(item->File), -1);
    }
    if (result != pvrDone) return; // the reader has logged why
    item->Row.Rate = info.FrameRate1000;
    item->Row.Width = static_cast<std::int16_t>(info.Width & 0xFFFF);
    item->Row.Height = static_cast<std::int16_t>(info.Height & 0xFFFF);
    item->Row.DurationMs = static_cast<std::uint32_t>(info.DurationMs);
    item->Row.CodecId = static_cast<std::uint32_t>(info.CodecId);
    item->Row.BitRate = info.BitRate;
    item->Row.InfoSet = 1;
}

void TScanFileXTh::RetrieveAudioInfo(TScanItem* item) {
    if (!AudioReader) return;
    TAudioStreamInfo info;
    try {
        AudioReader->GetInfoData(&info, GetFilePath(item->File), true);
    } catch (const Exception& e) {
        throw ExceptionEx(kSource, 201, "RetrieveAudioInfo", e, llInfoData,
                          "Filename=" + GetFullFileName(item->File), -1);
    }
    item->Row.DurationMs = info.DurationMs;
    item->Row.TrimmedDurationMs = static_cast<std::uint32_t>(info.DurationAfterSilenceMs);
    item->Row.Rate = info.SampleRate;
    item->Row.Channels = static_cast<std::uint8_t>(info.Channels);
    item->Row.InfoSet = 1;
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
