// The in-memory index of one column, as the table sees it: keys of 1 to 32
// bytes read from the row (little-endian words, compared unsigned from the
// first word), each mapped to one row id or to an ascending list of row ids.
#pragma once

#include "database/DBLite.h"

#include <cstdint>
#include <memory>

class TDBLiteIndex {
public:
    virtual ~TDBLiteIndex() = default;
    // 0 added; 1 unique and the key is taken; 2 the row id is already listed under the key.
    virtual int Add(const std::uint8_t* key, std::uint32_t rowId) = 0;
    // 0 removed; 1 nothing to remove. Row id 0 removes a non-unique key with its list.
    virtual int Remove(const std::uint8_t* key, std::uint32_t rowId) = 0;
    virtual TDBLiteKeyValue Find(const std::uint8_t* key) const = 0;
    // Keys, and row ids over all keys (equal to the keys for a unique index).
    virtual void Count(std::int64_t& keys, std::int64_t& rows) const = 0;
    int Width = 0;
    bool Unique = false;
};

// Key width of a field type (1, 2, 4, 8, 16, 32), 0 for a type that is never indexed.
int DBLiteKeyWidth(std::uint16_t type);
std::unique_ptr<TDBLiteIndex> MakeDBLiteIndex(int width, bool unique);
