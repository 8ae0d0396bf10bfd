// The statistics text of one open table, and the two chain walks it uses.
#include "database/DBLite.h"

#include "core/Charcrypt.h"
#include "database/DBLiteIndex.h"

// Walks the whole row chain once, counting normal and link rows separately; other row kinds count
// toward neither, and an empty chain gives 0/0.
void TDBLiteTable::CountRows(std::uint32_t& rows, std::uint32_t& links) {
    rows = links = 0;
    for (std::uint8_t* row = FirstRow(); row; row = NextRow(row)) {
        const std::uint8_t kind = RowHeader(row)->Kind;
        if (kind == rkRow) ++rows;
        if (kind == rkLink) ++links;
    }
}

// Only normal rows are measured, as data plus header bytes.
void TDBLiteTable::RowSizeStats(std::int32_t& smallest, std::int32_t& mean, std::int32_t& greatest) {
    // Starting at the int32 maximum lets the first row lower it; with no normal rows it stays
    // 2147483647 while mean and greatest stay 0.
    smallest = 2147483647;
    greatest = 0;
    std::uint64_t sum = 0, count = 0;
    for (std::uint8_t* row = FirstRow(); row; row = NextRow(row)) {
        const TDBLiteRowHeader* h = RowHeader(row);
        if (h->Kind != rkRow) continue;
        // The sum is taken modulo 65536, so a row totalling 65540 bytes counts as 4.
        const std::int32_t size = (h->DataSize + kDBLiteRowHeaderSize) % 65536;
        smallest = std::min(smallest, size);
        greatest = std::max(greatest, size);
        sum += static_cast<std::uint64_t>(size);
        ++count;
    }
    // With no measured rows the mean is 0 rather than a division by zero.
    mean = count ? static_cast<std::int32_t>(sum / count) : 0;
}

// Appends report lines to list; a closed table or missing header yields one error line before any
// lock is taken.
void TDBLiteTable::GetDBStats(QStringList& list, bool shortForm) {
    if (State == tsClosed || !File->Header) {
        list.append("Error: Table closed!!!");
        return;
    }
    // The read guard spans the whole report, so all three chain walks see the same rows.
    TDBReadGuard guard(Lock);
    auto hex6 = [](std::uint64_t v) { return QString::number(v, 16).toUpper().rightJustified(6, '0'); };
    const TDBLiteTableHeader& h = *File->Header;
    const std::uint64_t size = File->MappedSize;
    std::uint32_t rows = 0, links = 0;
    CountRows(rows, links);

    list.append(QString("CaptureExclusiveWriteProcessID: ") + (Lock.CaptureWriterId != 0 ? "ON" : "OFF"));
    list.append(QString("Filesize: %1 bytes").arg(size));
    // The marks show when the header's row count differs from the rows actually counted.
    list.append(QString("# Row normal (Header/Count): %1/%2").arg(h.RowCount).arg(rows) +
                (h.RowCount != rows ? " !!!!!" : ""));
    list.append(QString("# Row link (Count): %1").arg(links));
    if (shortForm) {
        // Four hex fields joined without separators; hex6 pads to six digits but never truncates,
        // so a wider value shifts the fields after it.
        list.append("BFLS=" + hex6(BeginRows) + hex6(h.FirstRowId) + hex6(h.LastRowId) + hex6(h.SearchRowId));
    } else {
        std::int32_t smallest, mean, greatest;
        RowSizeStats(smallest, mean, greatest);
        list.append(QString("Row Header size: %1 bytes").arg(kDBLiteRowHeaderSize));
        list.append(QString("Row size (min/max): %1/%2 bytes").arg(MinRowSize).arg(MaxRowSize));
        list.append(QString("Row size (min/mean/max): %1/%2/%3 bytes")
                        .arg(std::uint32_t(smallest))
                        .arg(std::uint32_t(mean))
                        .arg(std::uint32_t(greatest)));
        list.append("BeginRows:    0x" + hex6(BeginRows));
        list.append("First rowID:  0x" + hex6(h.FirstRowId));
        list.append("Last rowID:   0x" + hex6(h.LastRowId));
        list.append("Search rowID: 0x" + hex6(h.SearchRowId));
    }
    // Rounds up: a file of 25 granularity units needs 3 views of 10.
    const std::uint64_t views = (size + 10 * kDBLiteGranularity - 1) / (10 * kDBLiteGranularity);
    list.append(QString("# ExtendId: %1").arg(ExtendId(size, MaxRowSize)));
    list.append(QString("File size: %1 bytes. %2 kb. (%3 MapViews)").arg(size).arg(size / 1024).arg(views));
    list.append(QString("Free place b/t rows: %1%").arg(FreePlaceBetweenRows()));
    std::int64_t freeAtEnd = static_cast<std::int64_t>(size) - BeginRows;
    // Free space defaults to everything past BeginRows; once the header records rows and a last
    // row, it is measured after that last row.
    if (h.RowCount != 0 && h.LastRowId != 0) freeAtEnd = FreeSpaceAfterRow(File->RowPointer(h.LastRowId));
    list.append(QString("Free place at end of file: %1 bytes. (%2 rows.)")
                    .arg(freeAtEnd)
                    .arg(AbsMaxRowSize() ? freeAtEnd / std::int64_t(AbsMaxRowSize()) : 0));
    if (!shortForm) {
        list.append("");
        list.append("Mapping:");
        list.append(File->MappingInfo());
        list.append("");
        list.append("Index:");
        for (std::uint32_t i = 0; i < FieldCount; ++i) {
            const TDBLiteFieldDesc& f = Fields[i];
            if (f.IndexKind == TDBLiteIndexKind::None) continue;
            std::int64_t keys = 0, listed = 0;
            // Counts stay 0 for an indexed field that has no index object.
            if (Indexes && (*Indexes)[i]) (*Indexes)[i]->Count(keys, listed);
            QString line =
                QString("Idx on FieldID:%1 \"%2\" ").arg(i).arg(f.Name ? CharDecryptW(f.Name) : "");
            line += f.IndexKind == TDBLiteIndexKind::UNIQUE ? "UNIQUE " : "NON UNIQUE ";
            line += QString("# Keys=%1").arg(keys);
            if (f.IndexKind == TDBLiteIndexKind::NON_UNIQUE) line += QString(".  # Rows=%1").arg(listed);
            list.append(line);
        }
    }
    list.append("");
    std::uint64_t locked = 0;
    // Rows of every kind count here, not only normal rows.
    for (std::uint8_t* row = FirstRow(); row; row = NextRow(row))
        if (RowHeader(row)->LockOwner != 0) ++locked;
    list.append(QString(shortForm ? "# LR=%1" : "# locked rows=%1").arg(locked));
}
