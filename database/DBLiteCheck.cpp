// The integrity check of a table's row chain at open, the free-space measure,
// and compaction at close.
#include "database/DBLite.h"

#include "core/Logs.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Fixed log lines of the entries that have none of their own.
constexpr int kLineTornFirstRow = 2704;
constexpr int kLineRowKind = 2722;
constexpr int kLineBackOffset = 2733;
constexpr int kLineTornLastRow = 2759;
constexpr int kLineRowCount = 2761;

void IntegrityLog(int line, const char* description, int level, const UnicodeString& dump) {
    if (Logs) Logs->Log("DBLite", line, "CheckTableIntegrity", description, level, dump, -1, false);
}

} // namespace

// What a process killed inside a row operation leaves (the row operations order their
// writes for it) is mended with a Warning: a whole row linked but not yet in the header, a
// row count one off, a search row past the last row, a back offset not yet moved, the
// ids of a first row not yet committed. Damage that leaves rows unreachable fails the table.
TDBLiteResult TDBLiteTable::CheckTableIntegrity() {
    TDBLiteTableHeader* header = File->Header;
    std::lock_guard leftLocked(RowsLeftLockedLock);
    RowsLeftLocked.clear();
    const UnicodeString dump = "Table: " + Name;
    auto fault = [&](int line, const char* text, const UnicodeString& more = {}) {
        IntegrityLog(line, text, llError, dump + more);
        FailureText = text;
        return dbrIntegrity;
    };
    auto mended = [&](int line, const char* text, const UnicodeString& more) {
        IntegrityLog(line, text, llWarning, dump + more);
    };
    auto hex = [](std::uint64_t v) { return QString::number(v, 16).toUpper(); };
    std::uint64_t first = header->FirstRowId, last = header->LastRowId;
    if (last == 0 && (first != 0 || header->SearchRowId != 0) && header->RowCount <= 1) {
        // The first row of an empty table, or the deletion of the only row, was cut short.
        mended(kLineTornFirstRow, "DBLite integrity warning: torn first row dropped.",
               QString(" FirstRowId=0x%1 RowCount=%2").arg(hex(first)).arg(header->RowCount));
        header->FirstRowId = header->SearchRowId = 0;
        first = 0;
    }
    if (first > last) return fault(2708, "DBLite integrity error: First row > Last row.");
    if (header->SearchRowId > last) {
        mended(2713, "DBLite integrity warning: Search row > Last row.",
               QString(" SearchRowId=0x%1 LastRowId=0x%2").arg(hex(header->SearchRowId), hex(last)));
        header->SearchRowId = last;
    }
    const std::uint64_t search = header->SearchRowId;
    // Every row id must name a row header inside the mapped file (and below the 2 GiB limit).
    const std::uint64_t limit = std::min(File->MappedSize, kDBLiteFileLimit);
    auto inFile = [&](std::uint64_t id) {
        return id == 0 || (id >= BeginRows && id + kDBLiteRowHeaderSize <= limit);
    };
    if (!inFile(first) || !inFile(last) || !inFile(search) || (first == 0 && last != 0))
        return fault(2716, "DBLite integrity error: row id out of file.");

    std::uint64_t count = 0;
    bool metLast = first == 0, metSearch = search == 0 || !Reuse;
    const std::uint64_t minSize = static_cast<std::uint64_t>(std::abs(MinRowSize)), maxSize = AbsMaxRowSize();
    std::uint64_t id = first, previous = 0;
    std::uint64_t torn = 0;              // a row linked past the header's last row
    std::vector<std::uint64_t> viewRows; // ids met in the current view, ascending
    while (id != 0) {
        const std::int64_t viewIndex = static_cast<std::int64_t>(id / File->ViewSize);
        const std::uint64_t viewOffset = std::uint64_t(viewIndex) * File->ViewSize;
        const std::uint64_t viewSize = viewIndex == File->ViewCount - 1 ? File->LastViewSize : File->ViewSize;
        const std::uint64_t viewEnd = viewOffset + viewSize;
        if (viewIndex >= File->ViewCount || id + kDBLiteRowHeaderSize > viewEnd || viewEnd > kDBLiteFileLimit)
            return fault(2716, "DBLite integrity error: row id out of file.");
        const TDBLiteThreadView& view = File->MapView(viewIndex);
        TDBLiteRowHeader* h = RowHeader(view.MappedPointer + (id - viewOffset));
        if (id > last) {
            // Only the one row that an insert or a deletion linked after the last row.
            if (torn != 0 || previous == 0) return fault(2757, "DBLite integrity error: Last row.");
            torn = id;
        }
        const std::uint64_t size = kDBLiteRowHeaderSize + h->DataSize;
        const bool badKind = h->Kind != rkRow && h->Kind != rkLink;
        const bool badSize = h->Kind == rkRow && ((h->ForwardOffset != 0 && h->ForwardOffset < size) ||
                                                  size < minSize || size > maxSize || id + size > viewEnd);
        if (torn == id && (badKind || badSize)) {
            // Half a row after the last one, as a writer that linked first would leave it: dropped.
            mended(kLineTornLastRow, "DBLite integrity warning: torn last row dropped.",
                   QString("RowId=0x%1").arg(hex(id)));
            RowHeader(File->RowPointer(previous))->ForwardOffset = 0;
            torn = 0;
            break;
        }
        if (badKind)
            return fault(kLineRowKind, "DBLite integrity error: row kind.",
                         QString("RowId=0x%1 Kind=0x%2").arg(hex(id), hex(h->Kind)));
        if (badSize) return fault(2727, "DBLite integrity error: row size error.");
        if (h->Kind == rkRow) ++count;
        const std::uint64_t expectedBack = previous ? id - previous : 0;
        if (h->BackOffset != expectedBack) {
            // A deletion or an insert cut short between the two offsets: the back offset still
            // names an earlier row of this view.
            if (h->BackOffset == 0 || h->BackOffset > id - viewOffset ||
                !std::binary_search(viewRows.begin(), viewRows.end(), id - h->BackOffset))
                return fault(2731, "DBLite integrity error: back offset.");
            mended(kLineBackOffset, "DBLite integrity warning: back offset mended.",
                   QString("RowId=0x%1").arg(hex(id)));
            h->BackOffset = static_cast<std::uint16_t>(expectedBack);
        }
        if (h->LockOwner != 0) {
            // Its owner died holding it: the scans skip that file once (TakeRowLeftLocked).
            h->LockOwner = 0;
            RowsLeftLocked.insert(id);
            IntegrityLog(2741, "Row unlocked opening table.", llWarning, dump + "RowId=0x" + hex(id));
        }
        const std::uint16_t forward = h->ForwardOffset;
        if (forward != 0 && (forward < kDBLiteRowHeaderSize || id + forward + kDBLiteRowHeaderSize > viewEnd))
            return fault(2746, "DBLite integrity error: NextRow.");
        if (id == last) metLast = true;
        if (id == search) metSearch = true;
        viewRows.push_back(id);
        if (forward != 0) {
            previous = id;
            id += forward;
        } else if (id >= last || viewIndex + 1 >= File->ViewCount) {
            id = 0;
        } else {
            previous = 0;
            viewRows.clear();
            id = viewEnd;
        }
    }
    // The header's last row must be on the chain, and a reused search row a row of the chain.
    if (!metLast) return fault(2757, "DBLite integrity error: Last row.");
    if (!metSearch) return fault(2713, "DBLite integrity error: Search row > Last row.");
    if (torn != 0) {
        // The row is whole (rows are written before they are linked): it is kept.
        mended(kLineTornLastRow, "DBLite integrity warning: torn last row kept.",
               QString("RowId=0x%1").arg(hex(torn)));
        header->LastRowId = torn;
    }
    if (count != header->RowCount) {
        if (count + 1 != header->RowCount && count != header->RowCount + 1)
            return fault(2755, "DBLite integrity error: mismatch row count.");
        mended(kLineRowCount, "DBLite integrity warning: row count one off.",
               QString(" Header=%1 Rows=%2").arg(header->RowCount).arg(count));
        header->RowCount = count;
    }
    return dbrOk;
}

int TDBLiteTable::FreePlaceBetweenRows() {
    if (!File) {
        if (Logs)
            Logs->Log("DBLite", 3658, "FreePlaceBetweenRows",
                      "TODO: tMap is NULL !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", llDebug, "", -1, false);
        throw Exception("TODO: tMap is NULL !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    }
    if (!File->HeaderView) {
        if (Logs)
            Logs->Log("DBLite", 3663, "FreePlaceBetweenRows",
                      "TODO: pMapH is NULL !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", llDebug, "", -1, false);
        throw Exception("TODO: pMapH is NULL !!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!");
    }
    const std::uint64_t last = File->Header->LastRowId;
    if (last == 0 || AbsMaxRowSize() == 0) return 0;
    const std::uint64_t slotCount = (last - BeginRows + AbsMaxRowSize()) / AbsMaxRowSize();
    if (slotCount == 0) return 0;
    const long double rows = static_cast<float>(File->Header->RowCount);
    return static_cast<int>((1.0L - rows / static_cast<std::int32_t>(slotCount)) * 100);
}

TDBLiteResult TDBLiteTable::CompactTable(bool rebuildIndexes) {
    if (State != tsOpen) return dbrMissing;
    TDBLiteTableHeader* header = File->Header;
    if (header->RowCount == 0) {
        header->LastRowId = 0; // as the deletion of the only row: the last row first
        header->FirstRowId = header->SearchRowId = 0;
        return dbrOk;
    }
    State = tsBusy;
    try {
        File->RegisterThread();
        WriteCompactedFile();
        File->CommitReplacement();
    } catch (...) {
        // The table's own file is untouched until the rename.
        File->AbandonReplacement();
        State = tsOpen;
        throw;
    }
    if (rebuildIndexes) {
        FreeIndexes();
        BuildIndexes();
    }
    State = tsOpen;
    return dbrOk;
}

// The 'C' rows in chain order, back to back from 88, a row that does not fit in the rest of a
// view starting the next one; the header (new row ids) is written last.
void TDBLiteTable::WriteCompactedFile() {
    File->BeginReplacement();
    const TDBLiteTableHeader old = *File->Header;
    std::vector<std::uint8_t> view(File->ViewSize);
    std::int64_t viewIndex = 0;
    std::uint64_t write = BeginRows, lastId = 0;
    std::int64_t previous = -1; // offset in the view of the previous copied row
    auto flush = [&] {
        const std::uint64_t from = viewIndex == 0 ? BeginRows : 0;
        if (write > from)
            File->WriteReplacement(std::uint64_t(viewIndex) * File->ViewSize + from, view.data() + from,
                                   write - from);
    };
    for (std::uint8_t* row = FirstRow(); row; row = NextRow(row)) {
        const TDBLiteRowHeader* h = RowHeader(row);
        if (h->Kind != rkRow) continue;
        const std::uint64_t length = kDBLiteRowHeaderSize + h->DataSize;
        if (File->SizeOfView(viewIndex) - write < length) {
            flush();
            ++viewIndex;
            write = 0;
            previous = -1;
        }
        std::memcpy(view.data() + write, row, length);
        TDBLiteRowHeader* copied = RowHeader(view.data() + write);
        copied->ForwardOffset = 0;
        copied->BackOffset = previous < 0 ? 0 : static_cast<std::uint16_t>(write - previous);
        if (previous >= 0) RowHeader(view.data() + previous)->ForwardOffset = copied->BackOffset;
        lastId = std::uint64_t(viewIndex) * File->ViewSize + write;
        previous = static_cast<std::int64_t>(write);
        write += length;
    }
    flush();
    std::uint8_t head[kDBLiteBeginRows];
    std::memcpy(head, File->HeaderView, kDBLitePrefixSize);
    TDBLiteTableHeader fresh = old;
    fresh.FirstRowId = lastId ? BeginRows : 0;
    fresh.LastRowId = fresh.SearchRowId = lastId;
    std::memcpy(head + kDBLitePrefixSize, &fresh, sizeof fresh);
    File->WriteReplacement(0, head, sizeof head);
}
