// The scan item's row in table TF, its frame rows in TVSH, and its frame maps.
#include "scan/model/ScanItem.h"

#include "core/Logs.h"
#include "fingerprint/Videohash.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

namespace nsScan {

namespace {

constexpr int kLineObsoleteDeleted = 79;
constexpr int kLineObsoleteLocked = 81;
constexpr int kLineRowNotWritten = 110;
constexpr int kNameLowerUnits = 16; // the last unit always stays 0

void LogObsolete(TLogs* log, int line, const char* description, int level, const UnicodeString& fullName) {
    if (log)
        log->Log("ScanItem", line, "DeleteRowFilesAndDependencies", description, level, fullName, -1, false);
}

} // namespace

void TScanItem::FindRow() {
    TDBReadGuard guard(TF().Lock);
    const std::uint8_t* row = TF().FindRow(TFColumn::Key, File.FileKey());
    RowId = row ? TF().File->RowIdOf(row) : 0;
}

// A row reached by its id is taken as it is; one found by key is tested for obsolescence.
bool TScanItem::LoadRow() {
    {
        TDBReadGuard guard(TF().Lock);
        if (RowId != 0) {
            TF().ReadRow(TF().File->RowPointer(RowId), &Row);
            return true;
        }
        const std::uint8_t* row = TF().FindRow(TFColumn::Key, File.FileKey());
        if (!row) return false;
        RowId = TF().File->RowIdOf(row);
        TF().ReadRow(row, &Row);
    }
    if (Row.WriteTime != File.LastWriteTime || Row.Size != File.FindSize) DeleteRowFilesAndDependencies();
    return true;
}

// Between LoadRow's shared lock and this exclusive one another item with the
// same key may have replaced the row, so it is looked up and tested again. The
// TF row goes first; its frame rows only when that succeeded, so a row locked
// by a worker keeps its frames.
bool TScanItem::DeleteRowFilesAndDependencies() {
    TDBWriteGuard guard(TF().Lock);
    std::uint8_t* row = TF().FindRow(TFColumn::Key, File.FileKey());
    if (!row) {
        RowId = 0;
        return true;
    }
    TF().ReadRow(row, &Row);
    if (Row.WriteTime == File.LastWriteTime && Row.Size == File.FindSize) {
        RowId = TF().File->RowIdOf(row);
        return false;
    }
    DeleteObsoleteRow(row);
    return true;
}

// Under TF's write lock; the row copy holds the row (its file id finds the frames).
void TScanItem::DeleteObsoleteRow(std::uint8_t* row) {
    RowId = 0;
    if (TF().DeleteRow(row) != 0) {
        LogObsolete(Env().Log, kLineObsoleteLocked, "Obsoleted row locked, left in place.", llWarning,
                    GetFullFileName(File));
        return;
    }
    LogObsolete(Env().Log, kLineObsoleteDeleted, "Obsoleted row deleted.", llInfoData, GetFullFileName(File));
    DeleteFrameRows();
}

void TScanItem::DeleteFrameRows() {
    if (PoolType != mtVideo) return;
    TDBWriteGuard guard(TVSH().Lock);
    TVSH().DeleteRowsByKey(TVSHColumn::FileId, Row.FileId);
}

bool TScanItem::CreateRow(bool lock, bool keepData) {
    const std::uint8_t status = Row.Status; // a status of this scan only stays in the copy
    if (!keepData) Row = TDBTFRow{};
    Row.Status = isToAnalyse;
    Row.FileId = 0;
    std::memcpy(Row.Key, File.FileKey().Bytes.data(), sizeof Row.Key);
    Row.Size = File.FindSize;
    Row.WriteTime = File.LastWriteTime;
    std::memset(Row.NameLower, 0, sizeof Row.NameLower);
    const UnicodeString lower = File.Name.toLower();
    const int units = static_cast<int>(std::min<qsizetype>(lower.size(), kNameLowerUnits - 1));
    std::memcpy(Row.NameLower, lower.utf16(), static_cast<std::size_t>(units) * sizeof(char16_t));
    const std::uint8_t* row = nullptr;
    try {
        TDBWriteGuard guard(TF().Lock);
        row = TF().InsertRow(&Row, 0, lock);
        if (row) {
            RowId = TF().File->RowIdOf(row);
            Row.FileId = static_cast<std::uint32_t>(TF().GetFieldValue(row, TFColumn::FileId));
        }
    } catch (const ExceptionEx& e) {
        // The file could not grow; the table says why and refuses new rows from now on.
        if (Env().Log) Env().Log->LogExceptionEx(e, false);
    }
    if (!row && RowUnwritable() && Env().Log)
        Env().Log->Log("ScanItem", kLineRowNotWritten, "CreateRow", "Row not written: " + TF().WriteFailure(),
                       llError, "Table=TF Filename=" + GetFullFileName(File), -1, false);
    if (keepData && status == isExcludedThisScan) Row.Status = status;
    if (!row) RowId = 0;
    return row != nullptr;
}

bool TScanItem::RowUnwritable() const {
    return !TF().WriteFailure().isEmpty();
}

void TScanItem::SetStatus(std::uint8_t status) {
    if (status <= isReserved && RowId != 0 && Row.Status != status) {
        TDBWriteGuard guard(TF().Lock);
        TF().SetFieldValue(TF().File->RowPointer(RowId), TFColumn::Status, status);
    }
    Row.Status = status;
}

bool TScanItem::ChangedSinceListed() const {
    if (!File.Stamped) return false;
    struct stat info {};
    if (stat(GetContentPath(File).constData(), &info) != 0) return true;
    return static_cast<std::uint64_t>(info.st_size) != File.RealSize ||
           FileTimeFromTimespec(info.st_mtim) != File.ContentWriteTime ||
           FileTimeFromTimespec(info.st_ctim) != File.ContentChangeTime;
}

void TScanItem::MakeRowObsolete() {
    TDBWriteGuard guard(TF().Lock);
    std::uint8_t* row = TF().FindRow(TFColumn::Key, File.FileKey());
    if (!row) {
        RowId = 0;
        return;
    }
    TF().ReadRow(row, &Row);
    DeleteObsoleteRow(row);
}

bool TScanItem::IsWorkable() const {
    return RowId == 0 || Row.Status == isToAnalyse;
}

void TScanItem::NewFrameMap() {
    if (!FFrameMaps) FFrameMaps = std::make_unique<TFrameMaps>();
}

void TScanItem::LoadFrameMap(bool reload) {
    if (FFrameMaps && !reload) return;
    NewFrameMap();
    LoadFrameMaps(TVSH(), *FFrameMaps, Row.FileId, Row.DurationMs);
}

void TScanItem::FreeFrameMap() {
    FFrameMaps.reset();
}

TDBLiteTable& TScanItem::TF() const {
    return Env().TF();
}

TDBLiteTable& TScanItem::TVSH() const {
    return Env().TVSH();
}

void LoadFrameMaps(TDBLiteTable& tvsh, TFrameMaps& maps, std::uint32_t fileId, std::uint32_t durationMs) {
    maps.TimesByHash.clear();
    maps.HashesByTime.clear();
    {
        TDBReadGuard guard(tvsh.Lock);
        for (std::uint32_t n = 0;; ++n) {
            const std::uint8_t* row = tvsh.FindRowNth(TVSHColumn::FileId, fileId, n, nullptr);
            if (!row) break;
            TDBVSHRow frame{};
            tvsh.ReadRow(row, &frame);
            const auto timeMs = static_cast<std::int32_t>(frame.TimeMs);
            maps.TimesByHash.emplace(frame.FrameHash, timeMs);
            maps.HashesByTime[timeMs] = frame.FrameHash;
        }
    }
    GetFrameSamplingPlan(maps.Plan, static_cast<std::int32_t>(durationMs));
}

} // namespace nsScan
