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
#include <string>
#include <vector>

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

// True when some entry contains every given text.
inline bool HasEntry(const QStringList& entries, std::initializer_list<QString> texts) {
    for (const QString& e : entries) {
        bool all = true;
        for (const QString& t : texts)
            all = all && e.contains(t);
        if (all) return true;
    }
    return false;
}

// The chain of a table file read from its bytes, without the engine: forward from the
// first row and, in each view, back from its last row by the back offsets. Empty when
// both ways agree, every back offset names the row before it in its view, and the
// header's last row and row count match the chain; else what is wrong.
struct TChainWalk {
    std::vector<std::uint64_t> Rows; // the 'C' rows in chain order
    std::vector<std::uint64_t> Keys; // their keys' first eight bytes
    std::string Fault;
};
inline TChainWalk WalkChain(const QByteArray& bytes) {
    TChainWalk walk;
    const auto fail = [&](const std::string& what, std::uint64_t at) {
        walk.Fault = what + " at " + std::to_string(at);
        return walk;
    };
    if (bytes.size() < int(kDBLiteBeginRows)) return fail("short file", 0);
    const auto header = Read<TDBLiteTableHeader>(bytes, kDBLitePrefixSize);
    const std::uint64_t viewSize = std::uint64_t(header.ViewUnits) * kDBLiteGranularity;
    const auto size = std::uint64_t(bytes.size());
    if (header.LastRowId == 0) {
        if (header.RowCount != 0) return fail("rows counted in an empty table", header.RowCount);
        return walk;
    }
    std::vector<std::uint64_t> view; // the rows of the current view, in forward order
    const auto backward = [&]() {
        // From the view's last row back to its first, by the back offsets alone.
        std::uint64_t id = view.back();
        for (auto it = view.rbegin(); it != view.rend(); ++it) {
            if (id != *it) return false;
            const auto back = Read<std::uint16_t>(bytes, int(id + 8));
            if ((it + 1 == view.rend()) != (back == 0)) return false;
            id -= back;
        }
        return true;
    };
    std::uint64_t id = header.FirstRowId;
    for (std::uint64_t steps = 0;; ++steps) {
        if (id < kDBLiteBeginRows || id + kDBLiteRowHeaderSize > size || steps > size)
            return fail("row outside the file", id);
        if (!view.empty() && id / viewSize != view.back() / viewSize) {
            if (!backward())
                return fail("back offsets disagree with the chain in the view ending", view.back());
            view.clear();
        }
        view.push_back(id);
        const std::uint8_t kind = std::uint8_t(bytes[int(id + 1)]);
        if (kind == rkRow) {
            walk.Rows.push_back(id);
            walk.Keys.push_back(Read<std::uint64_t>(bytes, int(id + kDBLiteRowHeaderSize)));
        } else if (kind != rkLink) {
            return fail("row of kind " + std::to_string(kind) + " on the chain", id);
        }
        const auto forward = Read<std::uint16_t>(bytes, int(id + 10));
        if (forward != 0) {
            id += forward;
        } else if (id == header.LastRowId) {
            break;
        } else {
            id = (id / viewSize + 1) * viewSize;
        }
    }
    if (!backward()) return fail("back offsets disagree with the chain in the view ending", view.back());
    if (walk.Rows.size() != header.RowCount)
        return fail("row count against the chain's rows", header.RowCount);
    return walk;
}

} // namespace dbtest
