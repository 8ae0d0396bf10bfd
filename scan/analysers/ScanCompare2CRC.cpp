#include "scan/analysers/ScanCompare2CRC.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "fingerprint/CRC3264.h"

#include <algorithm>

namespace nsScan {

namespace {

constexpr int kLineProcessing = 109;
constexpr int kLineWrapped = 127;
constexpr int kWholeFile = 100;

thread_local TNewRowBatch* RowBatch = nullptr;

// Present in the row copy, and for a sampled value taken at this percentage.
bool HasStage(const TScanItem& item, TCrcStage stage, int percent) {
    switch (stage) {
    case csHead:
        return item.Row.Crc1Set == 1;
    case csWhole:
        return item.Row.Crc2Set == 1;
    case csSampled:
        return item.Row.Crc3Set == 1 && item.Row.Reserved == percent;
    }
    return false;
}

// The content: a followed link's target, else the listed path.
QByteArray ContentPath(const TScanItem& item) {
    if (item.File.FinalPath && !item.File.FinalPath->isEmpty()) return *item.File.FinalPath;
    return GetFilePath(item.File);
}

void SetStage(TDBTFRow& row, TCrcStage stage, std::uint64_t value, int percent) {
    switch (stage) {
    case csHead:
        row.Crc1 = value;
        row.Crc1Set = 1;
        break;
    case csWhole:
        row.Crc2 = value;
        row.Crc2Set = 1;
        break;
    case csSampled:
        row.Crc3 = value;
        row.Crc3Set = 1;
        row.Reserved = percent;
        break;
    }
}

} // namespace

TNewRowBatch::TNewRowBatch() : Previous(RowBatch) {
    RowBatch = this;
}

TNewRowBatch::~TNewRowBatch() {
    RowBatch = Previous;
}

void TNewRowBatch::Flush() {
    if (Items.empty()) return;
    TDBWriteGuard guard(Items.front()->Env().TF().Lock);
    for (TScanItem* item : Items)
        if (item->RowId == 0 && !item->CreateRow(false, true)) item->RowId = 0; // found later by key
    Items.clear();
}

int ClampCrcPercent(int percent) {
    return std::clamp(percent, 1, kWholeFile);
}

bool Compare2CRC(TScanItem* a, TScanItem* b, int percent, TStageRead read) {
    percent = ClampCrcPercent(percent);
    if (a->File.RealSize != b->File.RealSize) return false;
    read(a, csHead, kWholeFile);
    read(b, csHead, kWholeFile);
    if (a->Row.Crc1 != b->Row.Crc1) return false;
    if (a->File.RealSize <= kCrcHeadBytes) return true;
    if (percent == kWholeFile) {
        // Two sampled values decide only when taken at the same percentage.
        if (a->RowId != 0 && b->RowId != 0 && a->Row.Crc3Set == 1 && b->Row.Crc3Set == 1 &&
            a->Row.Reserved == b->Row.Reserved && a->Row.Crc3 != b->Row.Crc3)
            return false;
        read(a, csWhole, kWholeFile);
        read(b, csWhole, kWholeFile);
        return a->Row.Crc2 == b->Row.Crc2;
    }
    if (a->RowId != 0 && b->RowId != 0 && a->Row.Crc2Set == 1 && b->Row.Crc2Set == 1)
        return a->Row.Crc2 == b->Row.Crc2;
    read(a, csSampled, percent);
    read(b, csSampled, percent);
    return a->Row.Crc3 == b->Row.Crc3;
}

// A file without a row gets its row only once the stage is known: the row is
// inserted with the stage in one write, and never waits locked for the file
// to be read. Two scans that meet the same new file at once both read it; the
// second insert is refused and that scan writes its stage to the row it finds.
void RetreiveData(TScanItem* item, TCrcStage stage, int percent) {
    if (HasStage(*item, stage, percent)) return;
    TLogs* log = item->Env().Log;
    if (log && (log->LogMask.load() & llInfoData))
        log->Log("ScanCompare2CRC", kLineProcessing, "RetreiveData", "Processing file", llInfoData,
                 GetFullFileName(item->File) + " FileSize=" + QString::number(item->File.RealSize), -1,
                 false);
    try {
        CalculateCRCStage(item, stage, percent);
    } catch (const ExceptionEx& e) {
        item->SetStatus(isExcludedThisScan);
        ExceptionEx copy(e);
        copy.Detail += "\r\nFilename:" + GetFullFileName(item->File);
        throw copy;
    } catch (const Exception& e) {
        item->SetStatus(isExcludedThisScan);
        throw ExceptionEx("ScanCompare2CRC", kLineWrapped, "RetreiveData", e, llError,
                          "Filename:" + GetFullFileName(item->File), -1);
    }
}

void CalculateCRCStage(TScanItem* item, TCrcStage stage, int percent) {
    TDBTFRow& row = item->Row;
    int valueColumn = 0;
    int flagColumn = 0;
    std::uint64_t value = 0;
    switch (stage) {
    case csHead:
        value = 0;
        ComputeItemCrc(item, value, 0, kCrcHeadBytes, kWholeFile);
        valueColumn = TFColumn::Crc1;
        flagColumn = TFColumn::Crc1Set;
        break;
    case csWhole:
        value = row.Crc1;
        ComputeItemCrc(item, value, kCrcHeadBytes, 0, kWholeFile);
        valueColumn = TFColumn::Crc2;
        flagColumn = TFColumn::Crc2Set;
        break;
    case csSampled:
        value = row.Crc1;
        ComputeItemCrc(item, value, kCrcHeadBytes, 0, percent);
        valueColumn = TFColumn::Crc3;
        flagColumn = TFColumn::Crc3Set;
        break;
    default:
        return;
    }
    SetStage(row, stage, value, percent);
    if (item->RowId == 0 && RowBatch) {
        RowBatch->Add(item);
        return;
    }
    if (item->RowId == 0 && item->CreateRow(false, true)) return;
    if (item->RowId == 0) {
        // Inserted meanwhile by another scan: its row takes this stage.
        item->LoadRow();
        SetStage(row, stage, value, percent);
        if (item->RowId == 0) return;
    }
    TDBLiteTable& tf = item->Env().TF();
    TDBWriteGuard guard(tf.Lock);
    std::uint8_t* target = tf.File->RowPointer(item->RowId);
    tf.SetFieldValue(target, valueColumn, value);
    if (stage == csSampled) tf.SetFieldValue(target, TFColumn::Reserved, static_cast<std::uint64_t>(percent));
    tf.SetFieldValue(target, flagColumn, 1);
}

void ComputeItemCrc(TScanItem* item, std::uint64_t& value, std::uint64_t start, std::uint64_t limit,
                    int percent) {
    if (item->File.RealSize == 0) {
        value = 0;
        return;
    }
    TFileCRC3264 reader(ContentPath(*item), false, static_cast<std::int64_t>(limit));
    reader.SetSampling(percent);
    value = reader.ComputeCRC(static_cast<std::int64_t>(start), value);
}

} // namespace nsScan
