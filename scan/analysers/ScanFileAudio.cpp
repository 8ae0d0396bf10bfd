#include "scan/analysers/ScanFileAudio.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "database/DBRowLockGuard.h"
#include "database/Dblitedesc.h"

#include <cstring>

namespace nsScan {

namespace {

constexpr TPoolLogLines kLines{387, 360, 180, 192, 196, 125, 128, 146, 160, 225};
constexpr char kSource[] = "ScanFileAudio";
constexpr int kLineProcessing = 74;
constexpr int kLineWrapped = 104;
constexpr int kLineTooShort = 38;
constexpr int kLineNoRow = 90;

// An integer column of the row copy, as the table stores it.
std::uint64_t ColumnValue(const TDBTFRow& row, int column) {
    switch (column) {
    case TFColumn::DurationMs:
        return row.DurationMs;
    case TFColumn::TrimmedDurationMs:
        return row.TrimmedDurationMs;
    case TFColumn::Rate:
        return static_cast<std::uint32_t>(row.Rate);
    case TFColumn::Channels:
        return row.Channels;
    case TFColumn::BitRate:
        return static_cast<std::uint32_t>(row.BitRate);
    case TFColumn::InfoSet:
        return row.InfoSet;
    case TFColumn::HashSet:
        return row.HashSet;
    default:
        return 0;
    }
}

} // namespace

const std::array<int, 8> AudioRowColumns = {TFColumn::DurationMs, TFColumn::TrimmedDurationMs,
                                            TFColumn::Rate,       TFColumn::Channels,
                                            TFColumn::BitRate,    TFColumn::Hash,
                                            TFColumn::InfoSet,    TFColumn::HashSet};

// ---- the pool ----

TScanFileAudio::TScanFileAudio(TScanHost* scan, TMediaType poolType)
    : TAnalyserPool(scan, poolType, kSource, kLines, scan->Env.CrcRules.Audio),
      DurationTolMs(AudioLevels.at(static_cast<std::size_t>(scan->Criteria.Sensibility)).DurationTolMs),
      Matcher(AudioLevels.at(static_cast<std::size_t>(scan->Criteria.Sensibility))) {
    ReferentCriterion = scan->Params.ReferentFileAudio;
    IdentifySubGroups = scan->Params.IdentifySubGroupsAudio;
}

TScanFileAudio::~TScanFileAudio() {
    JoinWorkers();
}

TScanWorkerTh* TScanFileAudio::NewWorker(int index) {
    return new TScanFileAudioTh(index, this);
}

std::unique_ptr<TGroupsUpdate> TScanFileAudio::MatchAudioRange(const TWorkRange& range) {
    std::unique_ptr<TGroupsUpdate> update;
    MatchAudioRange(range, update);
    return update;
}

void TScanFileAudio::MatchAudioRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {
    std::lock_guard<std::mutex> guard(Lock);
    Matcher.MatchRange(*this, range, update);
}

// ---- the worker ----

TScanFileAudioTh::TScanFileAudioTh(int index, TScanFileAudio* pool)
    : TScanWorkerTh(index, pool), AudioPool(pool) {}

void TScanFileAudioTh::Run() {
    AudioReader = std::make_unique<TAudioInfoData>();
    TF().RegisterThread();
    RunMediaRanges();
}

void TScanFileAudioTh::MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {
    AudioPool->MatchAudioRange(range, update);
}

void TScanFileAudioTh::Unregister() {
    AudioReader.reset();
    TScanWorkerTh::Unregister();
}

void TScanFileAudioTh::RetreiveData(TScanItem* item) {
    if (Scan->Env.Log && (Scan->Env.Log->LogMask.load() & llInfoData))
        Pool->Log(kLineProcessing, "RetreiveData", "Processing file", llInfoData,
                  GetFullFileName(item->File) + " FileSize=" + QString::number(item->File.FindSize));
    if (item->RowId != 0 && item->Row.HashSet == 1) return; // stored by an earlier scan: no lock, no read
    TDBRowLockGuard rowLock(TF());
    if (item->RowId == 0 && item->CreateRow(true)) {
        rowLock.Adopt(item->RowId);
    } else {
        // A row of this key exists: ours from the pool's start, or made meanwhile by another worker.
        if (item->RowId == 0) item->FindRow();
        // A refused insert with no row to find is a database failure: nothing is written through row id 0.
        // A table that cannot grow leaves the fingerprint in the row copy, where the matching reads it.
        if (item->RowId == 0 && !item->RowUnwritable())
            throw ExceptionEx(kSource, kLineNoRow, "RetreiveData", "Cannot process this file", llError,
                              "No row of table TF for this file.", -1);
        if (item->RowId != 0) {
            rowLock.Lock(item->RowId);
            item->LoadRow();
        }
    }
    if (item->Row.HashSet == 1) return; // stored by another worker while this one waited
    try {
        CalculateHash(item);
    } catch (const ExceptionEx&) {
        throw;
    } catch (const Exception& e) {
        throw ExceptionEx(kSource, kLineWrapped, "RetreiveData", e, llError, "", -1);
    }
}

void TScanFileAudioTh::CalculateHash(TScanItem* item) {
    TAudioStreamInfo info{};
    if (ReadingFileHook) ReadingFileHook(*item);
    AudioReader->GetInfoData(&info, GetContentPath(item->File), false);
    if (info.Incomplete == 1) {
        item->Row.HashSet = 0;
        throw ExceptionEx(
            kSource, kLineTooShort, "CalculateHash", "Cannot process this file", llError,
            "File duration too small. LTrim duration= " + QString::number(info.DurationAfterSilenceMs) +
                "ms!!!   (Duration= " + QString::number(info.DurationMs) + "ms.)",
            -1);
    }
    TDBTFRow& row = item->Row;
    static_assert(sizeof row.Hash == sizeof info.Fingerprint);
    std::memcpy(row.Hash, info.Fingerprint.data(), sizeof row.Hash);
    row.HashSet = 1;
    row.DurationMs = info.DurationMs;
    row.TrimmedDurationMs = static_cast<std::uint32_t>(info.DurationAfterSilenceMs);
    row.Rate = info.SampleRate;
    row.Channels = static_cast<std::uint8_t>(info.Channels);
    row.BitRate = static_cast<std::int32_t>(info.BitRate);
    row.InfoSet = 1;
    if (item->RowId == 0) return;

    TDBWriteGuard guard(TF().Lock);
    std::uint8_t* stored = TF().File->RowPointer(item->RowId);
    for (const int column : AudioRowColumns) {
        if (column == TFColumn::Hash)
            TF().SetFieldBytes(stored, column, row.Hash);
        else
            TF().SetFieldValue(stored, column, ColumnValue(row, column));
    }
}

} // namespace nsScan
