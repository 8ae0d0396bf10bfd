// The bytes of a table file: prefix, table header, row headers, and the
// definitions (field types, index and counter kinds, result codes) that the
// table object and its file share. FORMAT.md describes the layout in prose.
#pragma once

#include <cstddef>
#include <cstdint>

// Every table file is mapped in views of view units x this many bytes. Fixed
// (not the system page size) so that files and view sizes are alike everywhere.
constexpr std::uint64_t kDBLiteGranularity = 65536;
constexpr std::uint16_t kDBLiteViewUnits = 10;
constexpr std::uint32_t kDBLitePrefixSize = 24;
constexpr std::uint32_t kDBLiteBeginRows = 88; // prefix + table header
constexpr std::uint32_t kDBLiteRowHeaderSize = 16;
// Row ids and view offsets must stay below 2 GiB: the indexes keep 32-bit ids.
constexpr std::uint64_t kDBLiteFileLimit = 0x80000000ull;
constexpr std::uint64_t kDBLiteAllBits = ~0ull;

enum TDBLiteResult : int {
    dbrOk = 0,
    dbrMissing = 1,    // some table files missing, the table not in the needed state, or a row not deletable
    dbrNotDBLT = 3,    // the file does not begin with "DBLT"
    dbrBadType = 4,    // byte 5 is not 'T'
    dbrBadHeader = 5,  // format byte, version, field count or row sizes differ
    dbrIntegrity = 6,  // the row chain is inconsistent
    dbrWrongState = 7, // open an open table, create a table that is not closed
    dbrFileExists = 8, // the file exists and its replacement was not asked for
    dbrException = 9,  // an exception while creating or opening; logged
};

enum TDBLiteTableState : int { tsClosed = 1, tsBusy = 2, tsOpen = 3 };

enum TDBLiteRowKind : std::uint8_t {
    rkRow = 'C',  // a row with data
    rkLink = 'L', // an empty place that stays in the chain
    rkDead = 'D', // a deleted header merged into the previous row's slack
};
constexpr std::uint8_t kDBLiteRowMarker = 'X';

// Type codes; the high nibble is the class: 1 integer or key, 2 fixed text or bytes, 4 variable.
struct TDBLiteFieldType {
    enum : std::uint16_t {
        int8 = 0x1101,
        int16 = 0x1102,
        int32 = 0x1104,
        int64 = 0x1108,
        uint8 = 0x1201,
        uint16 = 0x1202,
        uint32 = 0x1204,
        uint64 = 0x1208,
        ftValue32 = 0x1304, // written like a 4-byte integer, read back as 0
        uint128 = 0x1410,
        uint256 = 0x1420,
        CHAR = 0x2100,
        UCHAR = 0x2200,
        BINARY = 0x2300,
        VARCHAR1 = 0x4101,
        VARUCHAR1 = 0x4201,
        VARBINARY1 = 0x4301,
        VARCHAR2 = 0x4402,
        VARUCHAR2 = 0x4502,
        VARBINARY2 = 0x4602,
    };
};

struct TDBLiteIndexKind {
    enum : std::uint32_t { None = 0, UNIQUE = 1, NON_UNIQUE = 2 };
};
struct TDBLiteAutoIncKind {
    enum : std::uint32_t { None = 0, Seq32 = 4, Seq64 = 8 };
};

// One column. Name: a stored scrambled text (core/Charcrypt.h), shown only by the statistics.
struct TDBLiteFieldDesc {
    const std::uint8_t* Name;
    std::uint16_t Type;
    std::int32_t Size;
    std::uint32_t IndexKind;
    std::uint32_t AutoIncKind;
};

// At file offset 24. Every field lies at its natural alignment in the mapped file.
struct TDBLiteTableHeader {
    std::uint64_t RowCount;
    std::uint16_t Reserved;
    std::uint16_t ViewUnits;
    std::uint16_t Version;
    std::uint16_t FieldCount;
    std::uint16_t MinRowSize;
    std::uint16_t MaxRowSize;
    std::uint32_t AutoInc32;
    std::uint64_t AutoInc64;
    std::uint64_t FirstRowId;
    std::uint64_t LastRowId;
    std::uint64_t SearchRowId;
    char Marker[8];
};
static_assert(sizeof(TDBLiteTableHeader) == 64);

// At each row id. Rows are packed without alignment, hence the packed layout.
struct __attribute__((packed, aligned(1))) TDBLiteRowHeader {
    std::uint8_t Marker;
    std::uint8_t Kind;
    std::uint8_t Reserved1[2];
    std::uint32_t LockOwner;
    std::uint16_t BackOffset;
    std::uint16_t ForwardOffset;
    std::uint16_t DataSize;
    std::uint8_t Reserved2[2];
};
static_assert(sizeof(TDBLiteRowHeader) == 16);

inline TDBLiteRowHeader* RowHeader(void* row) {
    return static_cast<TDBLiteRowHeader*>(row);
}
