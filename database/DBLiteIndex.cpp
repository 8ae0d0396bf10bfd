// Indexes of a table: which fields get one, the build from the rows at open,
// their upkeep by the row operations, and the lookups by key.
#include "database/DBLiteIndex.h"

#include <cstring>

namespace {

// Reads width bytes at p as a little-endian unsigned number, starting from the last, most
// significant byte; for width 2 and bytes 0x34 0x12 the result is 0x1234. Its one caller passes
// only 1, 2, 4 or 8.
std::uint64_t LoadLE(const std::uint8_t* p, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

// Gives the key width of each integer or key type code. Fixed or variable text and bytes, and any
// other code, give 0, which BuildIndexes reads as "no index". ftValue32 counts as a 4-byte key.
int DBLiteKeyWidth(std::uint16_t type) {
    switch (type) {
    case 0x1101:
    case 0x1201:
        return 1;
    case 0x1102:
    case 0x1202:
        return 2;
    case 0x1104:
    case 0x1204:
    case 0x1304:
        return 4;
    case 0x1108:
    case 0x1208:
        return 8;
    case 0x1410:
        return 16;
    case 0x1420:
        return 32;
    default:
        return 0;
    }
}

// A row id is the row's offset in the file: the calling thread's view offset plus the pointer's
// distance from that view's start. So the row must lie in the thread's current view. The id is cut
// to 32 bits, which ids below the 2 GiB file limit survive.
std::uint32_t TDBLiteTable::IndexRowId(const std::uint8_t* row) {
    const TDBLiteThreadView& v = File->CurrentView();
    return static_cast<std::uint32_t>(v.ViewOffset + static_cast<std::uint64_t>(row - v.MappedPointer));
}

std::uint8_t* TDBLiteTable::IndexRowPointer(std::uint32_t rowId) {
    return File->RowPointer(rowId);
}

// Builds only once: a call while indexes exist does nothing. Slot i of the vector belongs to field
// i and is null when the field has no index kind or no key width, so lookups go straight to the
// slot by field number.
void TDBLiteTable::BuildIndexes() {
    if (Indexes) return;
    Indexes = std::make_unique<std::vector<std::unique_ptr<TDBLiteIndex>>>();
    for (std::uint32_t i = 0; i < FieldCount; ++i) {
        const int width = DBLiteKeyWidth(Fields[i].Type);
        if (Fields[i].IndexKind != TDBLiteIndexKind::None && width != 0)
            Indexes->push_back(MakeDBLiteIndex(width, Fields[i].IndexKind == TDBLiteIndexKind::UNIQUE));
        else
            Indexes->push_back(nullptr);
    }
    // Walks the whole row chain and indexes only rows of kind rkRow; link and dead places are
    // passed over.
    for (std::uint8_t* row = FirstRow(); row; row = NextRow(row))
        if (RowHeader(row)->Kind == rkRow) AddRowToIndexes(row, -1);
}

void TDBLiteTable::FreeIndexes() {
    Indexes.reset();
}

// Field -1 means every field, any other value only that field. Returns the first field whose index
// refused the row (key taken or row already listed), or -1. The indexes before the refusing one
// keep the row, so the caller must take it out of them, as InsertRow does.
int TDBLiteTable::AddRowToIndexes(std::uint8_t* row, int field) {
    if (!Indexes) return -1;
    const int from = field < 0 ? 0 : field;
    const int to = field < 0 ? static_cast<int>(FieldCount) : field + 1;
    for (int i = from; i < to; ++i) {
        TDBLiteIndex* index = (*Indexes)[i].get();
        if (index && index->Add(GetFieldPtr(row, i), IndexRowId(row)) != 0) return i;
    }
    return -1;
}

// Selects fields like AddRowToIndexes; a key the index does not hold is passed over, since
// Remove's result is not checked.
void TDBLiteTable::RemoveRowFromIndexes(std::uint8_t* row, int field) {
    if (!Indexes) return;
    const int from = field < 0 ? 0 : field;
    const int to = field < 0 ? static_cast<int>(FieldCount) : field + 1;
    for (int i = from; i < to; ++i)
        if (TDBLiteIndex* index = (*Indexes)[i].get()) index->Remove(GetFieldPtr(row, i), IndexRowId(row));
}

// Answers only for a unique index on a uint256 field, whose key is all 32 bytes; every other field
// gives null. A row id of 0 means no match, since rows begin after the 88-byte prefix and header.
std::uint8_t* TDBLiteTable::FindRow(int field, TDBLiteKey256 key) {
    if (!Indexes || field < 0 || std::uint32_t(field) >= FieldCount) return nullptr;
    const TDBLiteIndex* index = (*Indexes)[field].get();
    if (!index || !index->Unique || Fields[field].Type != TDBLiteFieldType::uint256) return nullptr;
    const TDBLiteKeyValue held = index->Find(key.Bytes.data());
    return held.RowId ? IndexRowPointer(held.RowId) : nullptr;
}

// Only an index of width 8 or less can take a 64-bit key; a 16- or 32-byte index, or a field with
// no index, gives an empty value.
TDBLiteKeyValue TDBLiteTable::FindKeyValue(int field, std::uint64_t key) {
    if (!Indexes || field < 0 || std::uint32_t(field) >= FieldCount) return {};
    const TDBLiteIndex* index = (*Indexes)[field].get();
    if (!index || index->Width > 8) return {};
    // Packed little-endian like the stored fields: key 0x0102 becomes bytes 02 01 00 00 00 00 00
    // 00.
    std::uint8_t bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(key >> (8 * i));
    return index->Find(bytes); // the index reads only its width: the key is cut to it
}

// Returns the n-th row (from 0) under a non-unique key and, when count is given, the number of
// rows under that key; count stays 0 for any field that is not NON_UNIQUE. An n past the list
// gives null, so a caller can step n up from 0 until null.
std::uint8_t* TDBLiteTable::FindRowNth(int field, std::uint64_t key, std::uint32_t n, std::uint64_t* count) {
    if (count) *count = 0;
    if (!Indexes || field < 0 || std::uint32_t(field) >= FieldCount) return nullptr;
    if (Fields[field].IndexKind != TDBLiteIndexKind::NON_UNIQUE) return nullptr;
    const TDBLiteKeyValue held = FindKeyValue(field, key);
    if (count) *count = held.Count;
    if (n >= held.Count) return nullptr;
    return IndexRowPointer(held.Ids[n]);
}

// Linear scan that uses no index: starts after row, or at the first row when row is null, and
// returns the next data row whose integer field equals key. GetFieldValue gives 0 for a
// non-integer field, so key 0 matches every row on such a field.
std::uint8_t* TDBLiteTable::FindNextRowByKey(int field, std::uint64_t key, std::uint8_t* row) {
    std::uint8_t* r = row ? NextRow(row) : FirstRow();
    for (; r; r = NextRow(r))
        if (RowHeader(r)->Kind == rkRow && GetFieldValue(r, field) == key) return r;
    return nullptr;
}

// Reads only the signed and unsigned integer classes (high byte 0x11 or 0x12). Keys of 16 or 32
// bytes, ftValue32 and text all give 0, as do a null row and an out-of-range field.
std::uint64_t TDBLiteTable::GetFieldValue(const std::uint8_t* row, int field) const {
    if (!row || field < 0 || std::uint32_t(field) >= FieldCount) return 0;
    const std::uint16_t type = Fields[field].Type;
    if ((type >> 8) != 0x11 && (type >> 8) != 0x12) return 0;
    const int width = type & 0xFF;
    if (width != 1 && width != 2 && width != 4 && width != 8) return 0;
    const std::uint8_t* p = GetFieldPtr(row, field);
    return p ? LoadLE(p, width) : 0;
}

// A non-negative FieldOffsets entry is a fixed offset from the row start, header included. A
// negative one means the field's place depends on the stored lengths before it. In that case the
// code steps back to the nearest field with a fixed offset and walks forward over each field's
// stored size. Example: a VARCHAR1 at 16 whose length byte is 5 puts the next field at 16 + 1 + 5
// = 22.
const std::uint8_t* TDBLiteTable::GetFieldPtr(const std::uint8_t* row, int field) const {
    if (FieldOffsets[field] >= 0) return row + FieldOffsets[field];
    int i = field;
    while (i > 0 && FieldOffsets[i] < 0)
        --i;
    const std::uint8_t* p = row + FieldOffsets[i];
    for (; i < field; ++i) {
        const std::uint16_t type = Fields[i].Type;
        // Class 2 (fixed text or bytes) advances by the declared Size. Class 4 (variable) advances
        // by its 1- or 2-byte little-endian length prefix plus that length. Integers and keys
        // advance by the width in the low byte.
        switch (type >> 12) {
        case 0x2:
            p += Fields[i].Size;
            break;
        case 0x4:
            if ((type & 0xFF) == 1)
                p += 1 + p[0];
            else if ((type & 0xFF) == 2)
                p += 2 + (p[0] | (p[1] << 8));
            break;
        default:
            p += type & 0xFF;
            break;
        }
    }
    return p;
}
