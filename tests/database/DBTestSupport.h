// A small table for the engine's tests, in a fresh temporary folder.
#pragma once

#include "core/Charcrypt.h"
#include "database/DBLite.h"
#include "tests/TestSupport.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <ostream>

// Readable failure output for texts.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace dbtest {

inline constexpr auto kKeyName = Charcrypt::MakeStoredText("Key", 11);
inline constexpr auto kGroupName = Charcrypt::MakeStoredText("Group", 12);
inline constexpr auto kIdName = Charcrypt::MakeStoredText("Id", 13);
inline constexpr auto kPayloadName = Charcrypt::MakeStoredText("Payload", 14);

// Row data 60 bytes, rows 76: a unique 32-byte key, a non-unique group, a counter, a payload.
inline const TDBLiteFieldDesc kFields[] = {
    {kKeyName.data(), TDBLiteFieldType::uint256, 32, TDBLiteIndexKind::UNIQUE, TDBLiteAutoIncKind::None},
    {kGroupName.data(), TDBLiteFieldType::uint32, 4, TDBLiteIndexKind::NON_UNIQUE, TDBLiteAutoIncKind::None},
    {kIdName.data(), TDBLiteFieldType::uint32, 4, TDBLiteIndexKind::None, TDBLiteAutoIncKind::Seq32},
    {kPayloadName.data(), TDBLiteFieldType::BINARY, 20, TDBLiteIndexKind::None, TDBLiteAutoIncKind::None},
};
// The same row for a table that reuses room, which takes no non-unique index.
inline const TDBLiteFieldDesc kReuseFields[] = {
    kFields[0],
    {kGroupName.data(), TDBLiteFieldType::uint32, 4, TDBLiteIndexKind::None, TDBLiteAutoIncKind::None},
    kFields[2],
    kFields[3],
};
constexpr int kRowSize = 76;
constexpr int kDataSize = 60;

#pragma pack(push, 1)
struct TRow {
    std::uint8_t Key[32];
    std::uint32_t Group;
    std::uint32_t Id;
    std::uint8_t Payload[20];
};
#pragma pack(pop)
static_assert(sizeof(TRow) == kDataSize);

inline TRow MakeRow(std::uint64_t key, std::uint32_t group) {
    TRow r{};
    std::memcpy(r.Key, &key, 8);
    r.Group = group;
    std::memset(r.Payload, int(key & 0xFF), sizeof r.Payload);
    return r;
}

inline TDBLiteKey256 Key(std::uint64_t key) {
    TDBLiteKey256 k;
    std::memcpy(k.Bytes.data(), &key, 8);
    return k;
}

// A database of one table "T" in its own temporary folder.
struct TFixture {
    QTemporaryDir dir;
    std::unique_ptr<TDBLite> db;
    TDBLiteTable* table = nullptr;

    explicit TFixture(bool reuse = false) { Define(reuse); }
    void Define(bool reuse = false) {
        table = nullptr;
        db.reset();
        db = std::make_unique<TDBLite>(dir.path());
        table = db->DefineTable("T", reuse ? kReuseFields : kFields, 4, 1, reuse);
    }
    QString Path() const { return dir.path() + "/T.dbl"; }
    QByteArray Bytes() const {
        QFile f(Path());
        f.open(QIODevice::ReadOnly);
        return f.readAll();
    }
    void WriteBytes(const QByteArray& bytes) const {
        QFile f(Path());
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(bytes);
    }
    std::uint8_t* Insert(std::uint64_t key, std::uint32_t group, bool lock = false) {
        const TRow r = MakeRow(key, group);
        TDBWriteGuard guard(table->Lock);
        return table->InsertRow(&r, 0, lock);
    }
    std::uint64_t Insert64(std::uint64_t key, std::uint32_t group, bool lock = false) {
        std::uint8_t* row = Insert(key, group, lock);
        return row ? table->File->RowIdOf(row) : 0;
    }
    std::uint64_t IdOfKey(std::uint64_t key) {
        std::uint8_t* row = table->FindRow(0, Key(key));
        return row ? table->File->RowIdOf(row) : 0;
    }
    const TDBLiteTableHeader& Header() const { return *table->File->Header; }
    TDBLiteRowHeader* At(std::uint64_t rowId) { return RowHeader(table->File->RowPointer(rowId)); }
};

template <class T> T Read(const QByteArray& bytes, int offset) {
    T v;
    std::memcpy(&v, bytes.constData() + offset, sizeof v);
    return v;
}
template <class T> void Write(QByteArray& bytes, int offset, T v) {
    std::memcpy(bytes.data() + offset, &v, sizeof v);
}

} // namespace dbtest
