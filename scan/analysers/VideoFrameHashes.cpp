// The video worker's per-item step: row lock, decode, frame rows and stream details.
#include "scan/analysers/VideoFrameHashes.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "database/DBRowLockGuard.h"
#include "scan/analysers/AnalyserPool.h"

namespace nsScan {

namespace {

constexpr const char* kSource = "ScanFileVideo";
constexpr int kLineProcessingFile = 102;
constexpr int kLineRetreiveData = 132;
constexpr int kLineCannotProcess = 49;
constexpr int kLineNoRow = 58;

void LogProcessingFile(const TScanItem& item) {
    TLogs* log = item.Env().Log;
    if (!log || (log->LogMask.load(std::memory_order_relaxed) & llInfoData) == 0) return;
    log->Log(kSource, kLineProcessingFile, "RetreiveData", "Processing file", llInfoData,
             GetFullFileName(item.File) + " FileSize=" + UnicodeString::number(item.File.FindSize), -1,
             false);
}

// Steps 3 to 5: lock (or create locked), read again, decode when still missing.
void LockAndCalculate(TScanItem& item, TVideoFrameReader& reader, TDBRowLockGuard& rowLock) {
    if (item.RowId != 0) {
        rowLock.Lock(item.RowId);
        item.LoadRow();
    } else if (item.CreateRow(true)) {
        rowLock.Adopt(item.RowId);
    } else {
        // Another thread has just created the row of the same file: wait for it. Without one (the
        // table cannot grow) the file is not read: its frames and details are written through the row
        // id, and a video is matched by the row's file id.
        item.FindRow();
        if (item.RowId == 0)
            throw ExceptionEx(kSource, kLineNoRow, "RetreiveData", "Cannot process this file", llError,
                              "No row of table TF for this file.", -1);
        rowLock.Lock(item.RowId);
        item.LoadRow();
    }
    if (item.Row.HashSet == 0) CalculateVideoHash(item, reader);
}

void CopyStreamInfo(TDBTFRow& row, const TVideoStreamInfo& info) {
    row.DurationMs = static_cast<std::uint32_t>(info.DurationMs);
    row.Rate = info.FrameRate1000;
    row.BitRate = info.BitRate;
    row.Width = static_cast<std::int16_t>(info.Width);
    row.Height = static_cast<std::int16_t>(info.Height);
    row.CodecId = static_cast<std::uint32_t>(info.CodecId);
    row.InfoSet = 1;
    row.HashSet = 1;
}

void WriteStreamColumns(const TScanItem& item) {
    TDBLiteTable& tf = item.Env().TF();
    TDBWriteGuard guard(tf.Lock);
    std::uint8_t* row = tf.File->RowPointer(item.RowId);
    const TDBTFRow& r = item.Row;
    tf.SetFieldValue(row, TFColumn::DurationMs, r.DurationMs);
    tf.SetFieldValue(row, TFColumn::Rate, static_cast<std::uint32_t>(r.Rate));
    tf.SetFieldValue(row, TFColumn::BitRate, static_cast<std::uint32_t>(r.BitRate));
    tf.SetFieldValue(row, TFColumn::Width, static_cast<std::uint16_t>(r.Width));
    tf.SetFieldValue(row, TFColumn::Height, static_cast<std::uint16_t>(r.Height));
    tf.SetFieldValue(row, TFColumn::CodecId, r.CodecId);
    tf.SetFieldValue(row, TFColumn::InfoSet, r.InfoSet);
    tf.SetFieldValue(row, TFColumn::HashSet, r.HashSet);
}

} // namespace

TProcessVideoResult ProcessVideo(TAVcodec& codec, const TScanItem& item, TVideoStreamInfo* info,
                                 bool infoOnly) {
    return codec.ProcessVideo(GetContentPath(item.File), item.FrameMaps(), info, infoOnly);
}

void RetreiveVideoData(TScanItem& item, TVideoFrameReader& reader) {
    LogProcessingFile(item);
    if (item.RowId != 0 && item.Row.HashSet != 0) return;
    TDBRowLockGuard rowLock(item.Env().TF());
    try {
        LockAndCalculate(item, reader, rowLock);
    } catch (const ExceptionEx&) {
        throw;
    } catch (const Exception& e) {
        throw ExceptionEx(kSource, kLineRetreiveData, "RetreiveData", e, llError, "", -1);
    }
}

void CalculateVideoHash(TScanItem& item, TVideoFrameReader& reader) {
    item.NewFrameMap();
    TVideoStreamInfo info{};
    if (ReadingFileHook) ReadingFileHook(item);
    if (reader.ProcessVideo(item, &info, false) != pvrDone) {
        item.FreeFrameMap();
        throw ExceptionEx(kSource, kLineCannotProcess, "CalculateHash", "Cannot process this file", llError,
                          "", -1);
    }
    // The row copy is complete before the frame rows make the video findable.
    CopyStreamInfo(item.Row, info);
    {
        TDBLiteTable& tvsh = item.Env().TVSH();
        TDBWriteGuard guard(tvsh.Lock);
        WriteFrameRows(tvsh, item.Row.FileId, *item.FrameMaps());
    }
    WriteStreamColumns(item);
}

// Rows left by an interrupted scan would stand twice beside the new ones.
void WriteFrameRows(TDBLiteTable& tvsh, std::uint32_t fileId, const TFrameMaps& maps) {
    tvsh.DeleteRowsByKey(TVSHColumn::FileId, fileId);
    for (const auto& [timeMs, hash] : maps.HashesByTime) {
        const TDBVSHRow row{fileId, static_cast<std::uint32_t>(timeMs), hash};
        tvsh.InsertRow(&row, 0, false);
    }
}

} // namespace nsScan
