// Rows of a table: registering threads, inserting (finding a place, growing the
// file), reading, writing fields, deleting, and row locks.
#include "database/DBLite.h"

#include "core/LibGen.h"
#include "core/Logs.h"
#include "database/DBLiteCaught.h"
#include "database/DBLiteIndex.h"

#include <atomic>
#include <cstring>
#include <sched.h>
#include <thread>

namespace {

// Code passed to the logs when a table that failed to grow cannot be mapped again.
constexpr int kLineRestoreFailed = 3696;
// Optional callback run at each ordered write; while it is null, nothing runs. It is set through
// SetDBLiteStoreHook and loaded relaxed, since only the pointer itself is needed.
std::atomic<TDBLiteStoreHook> StoreHook{nullptr};

// Keeps the compiler from moving one write of the mapped file past another: a process
// killed at any instruction leaves the writes before it and none after it.
void OrderedWrites() {
    // A signal fence holds back only the compiler's reordering within this thread; it emits no
    // processor barrier.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (const TDBLiteStoreHook hook = StoreHook.load(std::memory_order_relaxed)) hook();
}

// Writes the low width bytes of value in little-endian order: width 4 with 0x01020304 stores 04 03
// 02 01.
void StoreLE(std::uint8_t* p, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i)
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The reason of a failed growth, in the system's words when it gave an error code.
UnicodeString ReasonOf(const std::exception_ptr& failure) {
    // Rethrowing the stored exception lets its type be matched. An ExceptionEx with a positive
    // code yields the system's text for that code; otherwise its own message is used.
    try {
        std::rethrow_exception(failure);
    } catch (const ExceptionEx& e) {
        return e.ErrorCode > 0 ? SysErrorText(e.ErrorCode, 0) : e.Message;
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return "unknown error";
    }
}

} // namespace

void SetDBLiteStoreHook(TDBLiteStoreHook hook) {
    StoreHook.store(hook);
}

// Null when the file has no header or the table has no rows (first row id 0).
std::uint8_t* TDBLiteTable::FirstRow() {
    const std::uint64_t first = File->Header ? File->Header->FirstRowId : 0;
    return first == 0 ? nullptr : File->RowPointer(first);
}

// A forward offset of 0 ends the chain within this view. Either this is the table's last row, or
// the next row begins the next view. In the second case NextView moves the thread's view, and a
// view too short for one row header ends the walk.
std::uint8_t* TDBLiteTable::NextRow(std::uint8_t* row) {
    const TDBLiteRowHeader* h = RowHeader(row);
    if (h->ForwardOffset != 0) return row + h->ForwardOffset;
    if (File->RowIdOf(row) == File->Header->LastRowId) return nullptr;
    std::uint8_t* next = File->NextView();
    if (next && File->CurrentView().ViewSize < kDBLiteRowHeaderSize) return nullptr;
    return next;
}

// The argument is not read. The end given is that of the thread's current view, so the row must
// lie in that view.
std::uint64_t TDBLiteTable::ViewEndOf(const std::uint8_t*) {
    const TDBLiteThreadView& v = File->CurrentView();
    return v.ViewOffset + v.ViewSize;
}

// Room reaches to the successor, or to the end of the view for a row with no successor there.
// Example: a row at id 1000 in a view that ends at 65536 has 64536 bytes.
std::int64_t TDBLiteTable::LinkRowRoom(std::uint8_t* row) {
    const TDBLiteRowHeader* h = RowHeader(row);
    if (h->ForwardOffset != 0) return h->ForwardOffset;
    return static_cast<std::int64_t>(ViewEndOf(row) - File->RowIdOf(row));
}

// Space left for another row after this one's header and data: a room of 100 with 40 data bytes
// leaves 100 - 16 - 40 = 44.
std::int64_t TDBLiteTable::FreeSpaceAfterRow(std::uint8_t* row) {
    return LinkRowRoom(row) - kDBLiteRowHeaderSize - RowHeader(row)->DataSize;
}

std::uint32_t TDBLiteTable::RegisterThread() {
    // Taken as a writer because registration changes the file's thread map.
    TDBWriteGuard guard(Lock);
    return File ? static_cast<std::uint32_t>(File->RegisterThread()) : 0;
}

std::uint32_t TDBLiteTable::UnregisterThread(std::uint32_t threadId) {
    // Thread id 0 stands for the calling thread.
    if (threadId == 0) threadId = DBLiteThreadId();
    TDBWriteGuard guard(Lock);
    // A thread that ends gives back its row locks, so that no other thread waits for it for ever.
    std::unordered_set<std::uint64_t> held;
    {
        std::lock_guard locks(rowLocksMutex_);
        auto it = rowLocks_.find(threadId);
        if (it != rowLocks_.end()) {
            held.swap(it->second);
            rowLocks_.erase(it);
        }
    }
    if (!held.empty() && State == tsOpen) {
        // When RegisterThread returns 0, the calling thread's slot is unregistered again once the
        // rows are cleared.
        const bool temporary = File->RegisterThread() == 0;
        for (std::uint64_t rowId : held) {
            TDBLiteRowHeader* h = RowHeader(File->RowPointer(rowId));
            // Clears only rows still owned by the ending thread; a row whose owner has changed
            // since keeps its new owner.
            if (h->LockOwner == threadId) h->LockOwner = 0;
        }
        if (temporary) File->UnregisterThread(DBLiteThreadId());
    }
    return static_cast<std::uint32_t>(File->UnregisterThread(threadId));
}

UnicodeString TDBLiteTable::WriteFailure() const {
    std::lock_guard guard(WriteFailureLock);
    return WriteFailureText;
}

// Returns whether the row was listed and removes it in the same step, so each left-locked row is
// reported at most once.
bool TDBLiteTable::TakeRowLeftLocked(std::uint64_t rowId) {
    std::lock_guard guard(RowsLeftLockedLock);
    return RowsLeftLocked.erase(rowId) != 0;
}

void TDBLiteTable::ExtendFile() {
    // Kept so the file can be mapped back at this size if growth fails.
    const std::uint64_t before = File->MappedSize;
    if (Logs)
        Logs->Log("DBLite", 3683, "ExtendFile", "Extending table Begin", llInfo,
                  QString("Table=%1.  Prev file size=%2 bytes.  PrevExtendId=%3")
                      .arg(Name)
                      .arg(before)
                      .arg(ExtendId(before, MaxRowSize)),
                  -1, false);
    const std::uint64_t size = NextFileSize();
    // tsBusy while the views are released, so InsertRow, which requires tsOpen, refuses rows
    // meanwhile.
    State = tsBusy;
    // The file stays open (and locked); its views are released and mapped again on next use.
    File->UnmapAll(false);
    // On any failure, including a full disk, the reason is kept for WriteFailure. The old size is
    // mapped again, and the exception goes on to the caller.
    try {
        File->OpenTable(size);
    } catch (...) {
        {
            std::lock_guard guard(WriteFailureLock);
            // Only the first reason is kept; later failures do not overwrite it.
            if (WriteFailureText.isEmpty()) WriteFailureText = ReasonOf(std::current_exception());
        }
        RestoreSize(before);
        throw;
    }
    State = tsOpen;
    if (Logs)
        Logs->Log("DBLite", 3692, "ExtendFile", "Extending table End", llInfo,
                  QString("Table=%1.  New file size=%2 bytes.  NewExtendId=%3")
                      .arg(Name)
                      .arg(File->MappedSize)
                      .arg(ExtendId(File->MappedSize, MaxRowSize)),
                  -1, false);
}

// A full disk: map the file again at its old size so that readers go on; the table stays busy.
// A table that cannot be mapped again is closed, never left half mapped.
void TDBLiteTable::RestoreSize(std::uint64_t size) {
    // Success returns with State as the caller set it, busy in ExtendFile's case. Failure falls
    // through to closing the table.
    try {
        File->UnmapAll(false);
        File->OpenTable(size);
        return;
    } catch (...) {
        FailureText = LogCaught(kLineRestoreFailed, "ExtendFile");
    }
    if (Logs)
        Logs->Log("DBLite", kLineRestoreFailed, "ExtendFile", "Table closed: it cannot be mapped again",
                  llError, "Table=" + Name + ".  " + FailureText, -1, false);
    // The indexes hold row ids of the file being closed, so they are freed with it.
    FreeIndexes();
    try {
        // kDBLiteAllBits leaves the file at its size. A failure to close is logged and dropped, so
        // State still becomes tsClosed.
        File->CloseTable(kDBLiteAllBits);
    } catch (...) {
        LogDropped(kLineRestoreFailed, "ExtendFile");
    }
    State = tsClosed;
}

// sizeNeeded includes the row header. An empty table takes BeginRows. Otherwise the walk starts at
// SearchRowId when Reuse is set, else at LastRowId. It takes the first link row with enough room,
// or the first data row with enough slack after it. Failing both, it takes the start of the next
// view; failing that, it grows the file and searches again.
TDBLiteTable::TPlace TDBLiteTable::FindPlace(std::uint64_t sizeNeeded) {
    const auto size = static_cast<std::int64_t>(sizeNeeded);
    for (;;) {
        // The header learns of the place only when the row is linked (InsertRow).
        if (File->Header->RowCount == 0) {
            // The first row needs BeginRows + sizeNeeded bytes; the file grows only when the
            // mapping is shorter than that.
            if (File->MappedSize < BeginRows + sizeNeeded) ExtendFile();
            return {BeginRows, 0, false, true};
        }
        TPlace place;
        bool found = false;
        std::uint8_t* row = File->RowPointer(Reuse ? File->Header->SearchRowId : File->Header->LastRowId);
        while (row && !found) {
            const TDBLiteRowHeader* h = RowHeader(row);
            const std::uint64_t id = File->RowIdOf(row);
            // A link row is reused in place with no predecessor. For a data row, the new row goes
            // right after its data with that row as predecessor. Example: a row at 88 holding 20
            // bytes gives place 88 + 16 + 20 = 124.
            if (h->Kind == rkLink && LinkRowRoom(row) >= size) {
                place = {id, 0, true, false};
                found = true;
            } else if (h->Kind == rkRow && FreeSpaceAfterRow(row) >= size) {
                place = {id + kDBLiteRowHeaderSize + h->DataSize, id, false, false};
                found = true;
            } else {
                row = NextRow(row);
            }
        }
        if (!found) {
            // After the walk, the thread's view is the one where the chain ended. A row that fits
            // nowhere there may begin the following view, at that view's offset and with no
            // predecessor.
            const std::int64_t next = File->CurrentView().ViewIndex + 1;
            const std::uint64_t nextSize = next == File->ViewCount - 1 ? File->LastViewSize : File->ViewSize;
            // The next view takes the row only when it is long enough (the file's last view may be short).
            if (next < File->ViewCount && nextSize >= sizeNeeded) {
                place = {File->MapView(next).ViewOffset, 0, false, false};
                found = true;
            }
        }
        if (found) return place;
        // Nothing fits. The file grows, and the search row moves to the last row so that the next
        // pass starts where the new room begins.
        ExtendFile();
        File->Header->SearchRowId = File->Header->LastRowId;
    }
}

// Sets the new row's back offset to the distance from its predecessor, and its forward offset to
// the distance to the predecessor's old successor. Example: predecessor 88 with forward 60 and new
// row 124 gives back 36 and forward 88 + 60 - 124 = 24. A row with no predecessor gets 0 for both.
void TDBLiteTable::PrepareLinks(const TPlace& place, TDBLiteRowHeader* n) {
    n->BackOffset = n->ForwardOffset = 0;
    if (place.Predecessor == 0) return;
    const TDBLiteRowHeader* p = RowHeader(File->RowPointer(place.Predecessor));
    n->BackOffset = static_cast<std::uint16_t>(place.RowId - place.Predecessor);
    if (p->ForwardOffset != 0)
        n->ForwardOffset = static_cast<std::uint16_t>(place.Predecessor + p->ForwardOffset - place.RowId);
}

// The row is whole (PrepareLinks) before this: it joins the chain by its predecessor's
// forward offset, and the header learns of it last.
void TDBLiteTable::LinkRow(const TPlace& place) {
    TDBLiteTableHeader* header = File->Header;
    const std::uint64_t rowId = place.RowId;
    std::uint8_t* row = File->RowPointer(rowId);
    std::uint64_t successor = 0;
    if (place.Predecessor != 0) {
        // The predecessor is reached from the new row's pointer, so both must lie in the same
        // view.
        TDBLiteRowHeader* p = RowHeader(row - (rowId - place.Predecessor));
        if (p->ForwardOffset != 0) successor = place.Predecessor + p->ForwardOffset;
        // The predecessor points at the new row first; the successor's back offset is set only
        // after that write.
        p->ForwardOffset = static_cast<std::uint16_t>(rowId - place.Predecessor);
        OrderedWrites();
        if (successor) RowHeader(row + (successor - rowId))->BackOffset = RowHeader(row)->ForwardOffset;
        OrderedWrites();
    }
    // For the first row, the first and search ids are written before the last id, since the last
    // id is what marks the row as existing.
    if (place.IsFirst) {
        header->FirstRowId = BeginRows;
        header->SearchRowId = BeginRows;
        OrderedWrites();
        header->LastRowId = rowId; // the first row exists from here on
    } else if (rowId > header->LastRowId) {
        header->LastRowId = rowId;
    }
    OrderedWrites();
    header->SearchRowId = rowId;
    OrderedWrites();
    ++header->RowCount;
    OrderedWrites();
    if (successor) {
        const TDBLiteRowHeader* t = RowHeader(row + (successor - rowId));
        // When the new row's successor is an empty link row, FreeRowPlace is run on it, which can
        // fold its place into the new row's slack.
        if (t->Kind == rkLink && int(t->BackOffset) + t->ForwardOffset <= 65536) FreeRowPlace(successor);
    }
}

// Each step leaves a chain that the check at open accepts or mends: the row leaves the
// chain before its kind changes, and the header follows last.
void TDBLiteTable::FreeRowPlace(std::uint64_t rowId) {
    // Removing the last data row empties the header. A row with a predecessor and no successor is
    // unhooked from the predecessor and marked dead. A row with both whose joined offset fits is
    // bridged over and marked dead. Otherwise the place stays as a link row; one with no
    // predecessor becomes an empty link row. Only data rows lower RowCount.
    TDBLiteTableHeader* header = File->Header;
    std::uint8_t* row = File->RowPointer(rowId);
    TDBLiteRowHeader* h = RowHeader(row);
    const bool isRow = h->Kind == rkRow;
    if (isRow && header->RowCount == 1) {
        header->LastRowId = 0; // the table is empty from here on
        OrderedWrites();
        header->FirstRowId = header->SearchRowId = 0;
        OrderedWrites();
        header->RowCount = 0;
        OrderedWrites();
        return;
    }
    const int back = h->BackOffset, forward = h->ForwardOffset;
    const std::uint64_t predecessor = back ? rowId - back : 0;
    // The search row never passes the last row, so it moves first when both move back.
    if (header->SearchRowId >= rowId) header->SearchRowId = back ? predecessor : rowId;
    OrderedWrites();
    if (header->LastRowId == rowId && back) header->LastRowId = predecessor;
    OrderedWrites();
    if (back && !forward) {
        RowHeader(row - back)->ForwardOffset = 0;
        OrderedWrites();
        h->Kind = rkDead;
    } else if (back && forward && back + forward < 65536) {
        RowHeader(row + forward)->BackOffset = static_cast<std::uint16_t>(back + forward);
        OrderedWrites();
        RowHeader(row - back)->ForwardOffset = static_cast<std::uint16_t>(back + forward);
        OrderedWrites();
        h->Kind = rkDead;
    } else if (back && forward) {
        // The neighbours are too far apart to bridge, so the place stays in the chain as a link
        // row.
        if (isRow) h->Kind = rkLink;
    } else if (isRow) {
        // First of its view (with or without a successor): an empty link row in place.
        h->Kind = rkLink;
        OrderedWrites();
        h->Marker = kDBLiteRowMarker;
        h->DataSize = 0;
    }
    OrderedWrites();
    if (isRow) --header->RowCount;
    OrderedWrites();
}

// Copies the data after the header; null data leaves those bytes as they are. Then each counter
// field that lies wholly inside the written length gets the next value of the header's counter,
// overwriting the caller's bytes. Example: a Seq64 field at offset 16 with length 8 ends at 24 ≤
// 16 + 8, so it is written.
void TDBLiteTable::WriteRowData(std::uint8_t* row, const void* data, std::uint32_t length) {
    if (data) std::memcpy(row + kDBLiteRowHeaderSize, data, length);
    TDBLiteTableHeader* header = File->Header;
    for (std::uint32_t i = 0; i < FieldCount; ++i) {
        const TDBLiteFieldDesc& f = Fields[i];
        const std::int32_t offset = FieldOffsets[i];
        if (offset < 0 || offset + (f.Type & 0xFF) > std::int64_t(kDBLiteRowHeaderSize) + length) continue;
        if (f.AutoIncKind == TDBLiteAutoIncKind::Seq64 && f.Type == TDBLiteFieldType::uint64)
            StoreLE(row + offset, ++header->AutoInc64, 8);
        else if (f.AutoIncKind == TDBLiteAutoIncKind::Seq32 && f.Type == TDBLiteFieldType::uint32)
            StoreLE(row + offset, ++header->AutoInc32, 4);
    }
}

// Runs before a place is taken, so a clash on a unique column without a counter takes no space.
// data holds no row header, so the header size is subtracted from the field offset.
bool TDBLiteTable::UniqueKeyTaken(const std::uint8_t* data) {
    if (!Indexes || !data) return false;
    for (std::uint32_t i = 0; i < FieldCount; ++i) {
        const TDBLiteIndex* index = (*Indexes)[i].get();
        // A counter column gets its value in the row; the index itself refuses a clash there.
        if (!index || !index->Unique || Fields[i].AutoIncKind != TDBLiteAutoIncKind::None) continue;
        if (FieldOffsets[i] < 0) continue;
        if (index->Find(data + FieldOffsets[i] - kDBLiteRowHeaderSize).Found()) return true;
    }
    return false;
}

// Length 0 means the full data size, and a negative length means that much less: a full size of
// 100 with length -20 gives 80. Returns null when the table is not open, the length is out of
// range, a unique key is taken or an index refuses the row.
std::uint8_t* TDBLiteTable::InsertRow(const void* data, std::int32_t length, bool lock) {
    if (!File->Header || State != tsOpen) return nullptr;
    std::int64_t dataLength = length == 0  ? AbsDataSize()
                              : length < 0 ? std::int64_t(AbsDataSize()) + length
                                           : length;
    // A row holds at least the table's fixed part and at most its data size.
    const std::int64_t least = DataSize >= 0 ? DataSize : std::abs(MinRowSize) - kDBLiteRowHeaderSize;
    if (dataLength < least || dataLength > std::int64_t(AbsDataSize())) return nullptr;
    if (UniqueKeyTaken(static_cast<const std::uint8_t*>(data))) return nullptr;
    const TPlace place = FindPlace(kDBLiteRowHeaderSize + std::uint64_t(dataLength));
    std::uint8_t* row = File->RowPointer(place.RowId);
    TDBLiteRowHeader* h = RowHeader(row);
    // The whole row is written before it joins the chain (a link row: before its kind changes).
    WriteRowData(row, data, static_cast<std::uint32_t>(dataLength));
    h->LockOwner = lock ? DBLiteThreadId() : 0;
    h->DataSize = static_cast<std::uint16_t>(dataLength);
    // A new place needs its marker, kind and links. A link row keeps its own marker and its place
    // in the chain, and turns into a data row only by the later write of its kind.
    if (!place.IsLink) {
        h->Marker = kDBLiteRowMarker;
        h->Kind = rkRow;
        PrepareLinks(place, h);
    }
    OrderedWrites();
    if (place.IsLink) {
        h->Kind = rkRow;
        OrderedWrites();
        if (Reuse) File->Header->SearchRowId = place.RowId;
        OrderedWrites();
        ++File->Header->RowCount;
        OrderedWrites();
    } else {
        LinkRow(place);
    }
    if (lock) {
        std::lock_guard locks(rowLocksMutex_);
        // Listed under the owner, so UnregisterThread can clear the row locks of a thread that
        // ends.
        rowLocks_[h->LockOwner].insert(place.RowId);
    }
    // When an index refuses the row, it is taken out of the indexes before the refusing one. Its
    // lock entry is dropped and its place freed, and the call gives null.
    const int refused = AddRowToIndexes(row, -1);
    if (refused != -1) {
        for (int i = 0; i < refused; ++i)
            RemoveRowFromIndexes(row, i);
        if (lock) ForgetRowLock(place.RowId);
        FreeRowPlace(place.RowId);
        return nullptr;
    }
    return row;
}

void TDBLiteTable::ReadRow(const std::uint8_t* row, void* destination) {
    if (!row) return;
    // Copies DataSize bytes, so the destination must hold the table's largest data size.
    std::memcpy(destination, row + kDBLiteRowHeaderSize, RowHeader(const_cast<std::uint8_t*>(row))->DataSize);
}

// Counter fields ignore value and take the next counter value. Other counter kinds, and types that
// are neither integer classes nor ftValue32, give false. value is written at the width in the
// type's low byte.
bool TDBLiteTable::WriteIntField(std::uint8_t* row, int field, std::uint64_t value) {
    const TDBLiteFieldDesc& f = Fields[field];
    const std::int32_t offset = FieldOffsets[field];
    if (offset < 0) return false;
    std::uint8_t* p = row + offset;
    if (f.AutoIncKind == TDBLiteAutoIncKind::Seq64 && f.Type == TDBLiteFieldType::uint64)
        StoreLE(p, ++File->Header->AutoInc64, 8);
    else if (f.AutoIncKind == TDBLiteAutoIncKind::Seq32 && f.Type == TDBLiteFieldType::uint32)
        StoreLE(p, ++File->Header->AutoInc32, 4);
    else if (f.AutoIncKind != TDBLiteAutoIncKind::None)
        return false;
    else if ((f.Type >> 8) == 0x11 || (f.Type >> 8) == 0x12 || f.Type == TDBLiteFieldType::ftValue32)
        StoreLE(p, value, f.Type & 0xFF);
    else
        return false;
    return true;
}

// Refuses a value that a unique index already holds for another row. The field's index entry is
// taken out before the write and put back after it, so the index never holds the old key.
bool TDBLiteTable::SetFieldValue(std::uint8_t* row, int field, std::uint64_t value) {
    if (!row || field < 0 || std::uint32_t(field) >= FieldCount) return false;
    const bool indexed = Indexes && (*Indexes)[field];
    if (indexed && Fields[field].IndexKind == TDBLiteIndexKind::UNIQUE) {
        // A row id of 0 means no row holds the value yet.
        const TDBLiteKeyValue held = FindKeyValue(field, value);
        if (held.RowId != 0 && held.RowId != IndexRowId(row)) return false;
    }
    if (indexed) RemoveRowFromIndexes(row, field);
    WriteIntField(row, field, value);
    if (indexed) AddRowToIndexes(row, field);
    return true;
}

void TDBLiteTable::WriteBytesField(std::uint8_t* row, int field, const void* source) {
    const TDBLiteFieldDesc& f = Fields[field];
    const std::int32_t offset = FieldOffsets[field];
    // Only BINARY and CHAR fields are written; any other type leaves the row unchanged.
    if (offset < 0 || f.Size <= 0) return;
    std::uint8_t* p = row + offset;
    if (f.Type == TDBLiteFieldType::BINARY) {
        std::memcpy(p, source, f.Size);
    } else if (f.Type == TDBLiteFieldType::CHAR) {
        // At most size - 1 characters; the rest of the field, last byte included, is zero so the text always
        // ends.
        const char* text = static_cast<const char*>(source);
        // Example: Size 8 with text "abcdefghij" stores "abcdefg" and a zero byte.
        const std::size_t n = strnlen(text, f.Size - 1);
        std::memcpy(p, text, n);
        std::memset(p + n, 0, f.Size - n);
    }
}

void TDBLiteTable::SetFieldBytes(std::uint8_t* row, int field, const void* source) {
    if (!row || !source || field < 0 || std::uint32_t(field) >= FieldCount) return;
    WriteBytesField(row, field, source);
}

// The row leaves the indexes first, while its data still holds the keys to remove.
std::uint64_t TDBLiteTable::RemoveRow(std::uint8_t* row) {
    const std::uint64_t rowId = File->RowIdOf(row);
    RemoveRowFromIndexes(row, -1);
    FreeRowPlace(rowId);
    return rowId;
}

TDBLiteResult TDBLiteTable::DeleteRow(std::uint8_t* row) {
    // A locked row is not deleted, whichever thread holds it.
    if (!row || RowHeader(row)->LockOwner != 0) return dbrMissing;
    RemoveRow(row);
    return dbrOk;
}

std::uint64_t TDBLiteTable::DeleteRowsByKey(int field, std::uint64_t key) {
    if (field < 0 || std::uint32_t(field) >= FieldCount) return 0;
    std::uint64_t deleted = 0;
    const bool indexed = Indexes && (*Indexes)[field];
    if (indexed) {
        const TDBLiteKeyValue held = FindKeyValue(field, key);
        // Taken before any deletion: each deletion changes the key's list.
        std::vector<std::uint32_t> ids;
        if (held.RowId) ids.push_back(held.RowId);
        // A unique index fills RowId, a non-unique one Ids and Count; the other part is empty.
        ids.insert(ids.end(), held.Ids, held.Ids + held.Count);
        for (std::uint32_t id : ids) {
            std::uint8_t* row = IndexRowPointer(id);
            if (row && RowHeader(row)->LockOwner == 0) {
                RemoveRow(row);
                ++deleted;
            }
        }
        return deleted;
    }
    std::uint8_t* row = FindNextRowByKey(field, key, nullptr);
    while (row) {
        const std::uint64_t rowId = File->RowIdOf(row);
        std::uint8_t* next = FindNextRowByKey(field, key, row);
        const std::uint64_t nextId = next ? File->RowIdOf(next) : 0;
        // FindNextRowByKey may move the thread's view, so the row is reached again by its id
        // before it is used.
        row = File->RowPointer(rowId);
        if (RowHeader(row)->LockOwner == 0) {
            RemoveRow(row);
            ++deleted;
        }
        row = nextId ? File->RowPointer(nextId) : nullptr;
    }
    return deleted;
}

// Drops the row from the lock set of every thread.
void TDBLiteTable::ForgetRowLock(std::uint64_t rowId) {
    std::lock_guard locks(rowLocksMutex_);
    for (auto& [thread, rows] : rowLocks_)
        rows.erase(rowId);
}

// When another thread holds the row, -1 gives up at once, 0 yields and tries again, and a positive
// value sleeps that many milliseconds between tries. The owner is read under the read lock and
// claimed under the write lock.
bool TDBLiteTable::LockRow(std::uint64_t rowId, int milliseconds) {
    if (rowId == 0) return false;
    const std::uint32_t self = DBLiteThreadId();
    for (;;) {
        std::uint32_t owner;
        {
            TDBReadGuard guard(Lock);
            owner = RowHeader(File->RowPointer(rowId))->LockOwner;
        }
        // A thread that holds the row already does not wait for itself.
        if (owner == self) return true;
        if (owner != 0) {
            if (milliseconds == -1) return false;
            if (milliseconds > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
            else
                sched_yield();
            continue;
        }
        TDBWriteGuard guard(Lock);
        TDBLiteRowHeader* h = RowHeader(File->RowPointer(rowId));
        // Checked again because another thread may have claimed the row after the read lock was
        // released.
        if (h->LockOwner == 0) {
            h->LockOwner = self;
            std::lock_guard locks(rowLocksMutex_);
            rowLocks_[self].insert(rowId);
            return true;
        }
    }
}

// force frees a row held by any thread; otherwise only a row held by the caller is freed. The
// result is whether the row was locked, even when it stays locked; a place that is not a data row
// gives false.
bool TDBLiteTable::UnlockRow(std::uint64_t rowId, bool force) {
    if (rowId == 0) return false;
    TDBWriteGuard guard(Lock);
    TDBLiteRowHeader* h = RowHeader(File->RowPointer(rowId));
    if (h->Kind != rkRow) return false;
    const std::uint32_t owner = h->LockOwner;
    if (owner != 0 && (force || owner == DBLiteThreadId())) {
        h->LockOwner = 0;
        std::lock_guard locks(rowLocksMutex_);
        auto it = rowLocks_.find(owner);
        if (it != rowLocks_.end()) it->second.erase(rowId);
    }
    return owner != 0;
}
