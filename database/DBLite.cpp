// The table object: layout of its columns, its file's header, and its lifecycle
// (create, open with checks, clear in place, close with compaction and cut);
// the database object over all tables.
#include "database/DBLite.h"

#include "core/LibGen.h"
#include "core/Logs.h"
#include "database/DBLiteCaught.h"
#include "database/DBLiteIndex.h"

#include <QFileInfo>

#include <cerrno>
#include <cmath>
#include <cstring>

UnicodeString DBLiteFolder;

namespace {

const char kPrefix[] = "DBLT";
constexpr int kLineDefinitionRefused = 3740;
constexpr int kLineCloseDropped = 3560;
constexpr int kLineCreateCloseDropped = 3776;
constexpr int kLineOpenCloseDropped = 3817;
const char kMarker[8] = {'<', '=', 'D', 'A', 'T', 'A', '=', '>'};

void DBLog(int line, const char* function, const UnicodeString& description, int level,
           const UnicodeString& dump) {
    if (Logs) Logs->Log("DBLite", line, function, description, level, dump, -1, false);
}

} // namespace

TDBLiteTable::TDBLiteTable(UnicodeString name, const TDBLiteFieldDesc* fields, std::uint32_t fieldCount,
                           std::uint16_t version, bool reuse)
    : Name(std::move(name)), Reuse(reuse), Fields(fields), FieldOffsets(fieldCount), FieldCount(fieldCount),
      Version(version) {
    ComputeFieldOffsets();
    File = std::make_unique<TDBLiteFile>(TableFilePath(Name), BeginRows);
}

TDBLiteTable::~TDBLiteTable() {
    try {
        CloseTable();
    } catch (...) {
        // The file object's destructor releases what is left.
        LogDropped(kLineCloseDropped, "~TDBLiteTable");
    }
    FreeIndexes();
}

void TDBLiteTable::ComputeFieldOffsets() {
    std::int32_t maxSize = kDBLiteRowHeaderSize, minSize = kDBLiteRowHeaderSize;
    bool variable = false;
    for (std::uint32_t i = 0; i < FieldCount; ++i) {
        const TDBLiteFieldDesc& f = Fields[i];
        switch (f.Type >> 12) {
        case 0x1:
            maxSize += f.Type & 0xFF;
            minSize += f.Type & 0xFF;
            break;
        case 0x2:
            maxSize += f.Size;
            minSize += f.Size;
            break;
        case 0x4: {
            const int prefix = (f.Type & 0xFF) == 1 ? 1 : (f.Type & 0xFF) == 2 ? 2 : 0;
            maxSize += f.Size + prefix;
            minSize += prefix;
            variable = true;
            break;
        }
        default:
            break;
        }
    }
    MaxRowSize = maxSize;
    MinRowSize = minSize;
    DataSize = maxSize - kDBLiteRowHeaderSize;
    if (variable) {
        DataSize = kDBLiteRowHeaderSize - maxSize;
        MaxRowSize = -maxSize;
    }
    bool afterVariable = false;
    for (std::uint32_t i = 0; i < FieldCount; ++i) {
        if (i == 0)
            FieldOffsets[i] = kDBLiteRowHeaderSize;
        else if (afterVariable)
            FieldOffsets[i] = -1;
        else
            FieldOffsets[i] = FieldOffsets[i - 1] + Fields[i - 1].Size;
        if ((Fields[i].Type >> 12) == 0x4) afterVariable = true;
    }
    BeginRows = kDBLiteBeginRows;
}

UnicodeString TDBLiteTable::TableFilePath(const UnicodeString& name) {
    return DBLiteFolder + "/" + name + ".dbl";
}

bool TDBLiteTable::TableFileExists() const {
    const QFileInfo info(File->Path);
    return info.exists() && GetFileInfo(File->Path) > 0;
}

int TDBLiteTable::ExtendId(std::uint64_t fileSize, std::int32_t maxRowSize) {
    const std::int64_t unit = std::int64_t(maxRowSize < 0 ? -maxRowSize : maxRowSize) * 1000;
    if (fileSize == 0) return 0;
    if (static_cast<std::int64_t>(fileSize) < unit) return 1;
    const float step = std::log(1.5f);
    const long double quotient =
        (std::log(static_cast<long double>(fileSize)) - std::log(static_cast<long double>(unit))) / step;
    // Rounded to single precision before and after the ceiling, so the series' own sizes give exact steps.
    const float plusOne = static_cast<float>(quotient + 1);
    const float ceiling = static_cast<float>(std::ceil(static_cast<long double>(plusOne)));
    return static_cast<int>(ceiling);
}

std::uint64_t TDBLiteTable::NextSizeAfter(std::uint64_t fileSize, std::int32_t maxRowSize) {
    const long double unit =
        static_cast<long double>(std::int64_t(maxRowSize < 0 ? -maxRowSize : maxRowSize) * 1000);
    return static_cast<std::uint64_t>(unit * std::pow(1.5L, ExtendId(fileSize, maxRowSize)));
}

std::uint64_t TDBLiteTable::NextFileSize() const {
    return NextSizeAfter(File->MappedSize, MaxRowSize);
}

TDBLiteResult TDBLiteTable::CheckHeader() {
    // A file shorter than its header, or with no view size, is refused before any row is looked at.
    if (!File->Header) return dbrNotDBLT;
    const std::uint8_t* p = File->HeaderView;
    if (std::memcmp(p, kPrefix, 4) != 0) return dbrNotDBLT;
    if (p[4] != 1) return dbrBadHeader;
    if (p[5] != 'T') return dbrBadType;
    const TDBLiteTableHeader& h = *File->Header;
    if (h.Version != Version || h.FieldCount != FieldCount) return dbrBadHeader;
    if (h.MinRowSize != static_cast<std::uint16_t>(std::abs(MinRowSize))) return dbrBadHeader;
    if (h.MaxRowSize != static_cast<std::uint16_t>(AbsMaxRowSize())) return dbrBadHeader;
    if (h.ViewUnits == 0 || File->ViewSize == 0) return dbrBadHeader;
    return dbrOk;
}

void TDBLiteTable::WriteFreshHeader() {
    std::uint8_t* p = File->HeaderView;
    std::memset(p, 'X', kDBLitePrefixSize);
    std::memcpy(p, kPrefix, 4);
    p[4] = 1;
    p[5] = 'T';
    TDBLiteTableHeader& h = *File->Header;
    h.RowCount = 0;
    h.ViewUnits = kDBLiteViewUnits;
    h.Version = Version;
    h.FieldCount = static_cast<std::uint16_t>(FieldCount);
    h.MinRowSize = static_cast<std::uint16_t>(std::abs(MinRowSize));
    h.MaxRowSize = static_cast<std::uint16_t>(AbsMaxRowSize());
    h.AutoInc32 = 0;
    h.AutoInc64 = 0;
    h.FirstRowId = h.LastRowId = h.SearchRowId = 0;
    std::memcpy(h.Marker, kMarker, 8);
}

TDBLiteResult TDBLiteTable::CreateTable(bool overwrite) {
    if (State != tsClosed) {
        FailureText = "The table is open.";
        return dbrWrongState;
    }
    if (TableFileExists() && !overwrite) {
        FailureText = "The file exists already.";
        return dbrFileExists;
    }
    State = tsBusy;
    HeldElsewhere = false;
    try {
        File->CreateTable(NextFileSize());
        WriteFreshHeader();
        File->CloseTable(kDBLiteAllBits);
        State = tsClosed;
        return dbrOk;
    } catch (...) {
        FailureText = LogCaught(3772, "CreateTable");
        HeldElsewhere = CaughtLockHeld();
    }
    try {
        File->CloseTable(kDBLiteAllBits);
    } catch (...) {
        LogDropped(kLineCreateCloseDropped, "CreateTable");
    }
    State = tsClosed;
    return dbrException;
}

TDBLiteResult TDBLiteTable::OpenTable(std::uint64_t size) {
    if (State == tsOpen) return dbrWrongState;
    HeldElsewhere = false;
    try {
        File->OpenTable(size);
        const TDBLiteResult r = CheckTable();
        if (r != dbrOk) {
            File->CloseTable(kDBLiteAllBits);
            return r;
        }
        BuildIndexes();
        State = tsOpen;
        return dbrOk;
    } catch (...) {
        FailureText = LogCaught(3813, "OpenTable");
        HeldElsewhere = CaughtLockHeld();
    }
    // A failed open releases what it opened.
    FreeIndexes();
    try {
        File->CloseTable(kDBLiteAllBits);
    } catch (...) {
        LogDropped(kLineOpenCloseDropped, "OpenTable");
    }
    return dbrException;
}

TDBLiteResult TDBLiteTable::CheckTable() {
    const TDBLiteResult r = CheckHeader();
    if (r != dbrOk) {
        FailureText = r == dbrNotDBLT   ? "The file is not a table file."
                      : r == dbrBadType ? "The file is not a table of this program."
                                        : "The table was written for another version of its definition.";
        DBLog(4014, "CheckTable", "DBLite: Header error", llError, "Table = " + Name);
        return r;
    }
    return CheckTableIntegrity();
}

TDBLiteResult TDBLiteTable::ClearTable() {
    if (State != tsOpen) return dbrMissing;
    WriteFreshHeader();
    FreeIndexes();
    BuildIndexes();
    // The rows are gone, and with them their locks: this run's and those a killed run left, whose
    // ids new rows now take.
    {
        std::lock_guard guard(rowLocksMutex_);
        rowLocks_.clear();
    }
    std::lock_guard leftLocked(RowsLeftLockedLock);
    RowsLeftLocked.clear();
    return dbrOk;
}

TDBLiteResult TDBLiteTable::CloseTable() {
    if (State == tsClosed) return dbrMissing;
    if (State == tsBusy) {
        // Interrupted extension or compaction: the rows may be half moved, so neither compact nor cut.
        File->CloseTable(kDBLiteAllBits);
        FreeIndexes();
        return dbrOk;
    }
    File->RegisterThread();
    if (FreePlaceBetweenRows() > 20) {
        try {
            CompactTable(false);
        } catch (const ExceptionEx& e) {
            // The table stays as it was, with its holes; the close goes on.
            if (Logs) Logs->LogExceptionEx(e, false);
        }
    }
    std::uint64_t end = BeginRows;
    if (File->Header && File->Header->LastRowId != 0) {
        const std::uint64_t last = File->Header->LastRowId;
        TDBLiteRowHeader* h = RowHeader(File->RowPointer(last));
        h->ForwardOffset = 0; // whatever followed the last row is cut off
        end = last + kDBLiteRowHeaderSize + h->DataSize;
    }
    if (end > File->MappedSize) end = File->MappedSize;
    File->CloseTable(end);
    FreeIndexes();
    State = tsClosed;
    {
        std::lock_guard guard(rowLocksMutex_);
        rowLocks_.clear();
    }
    return dbrOk;
}

TDBLite::TDBLite(UnicodeString folder) {
    DBLiteFolder = std::move(folder);
}

TDBLite::~TDBLite() {
    Tables.clear();
}

TDBLiteTable* TDBLite::DefineTable(UnicodeString name, const TDBLiteFieldDesc* fields,
                                   std::uint32_t fieldCount, std::uint16_t version, bool reuse) {
    // A table that reuses room places rows before others, but a non-unique index lists row ids in
    // the order they come: such a table is refused now rather than found out of order later.
    for (std::uint32_t i = 0; reuse && i < fieldCount; ++i)
        if (fields[i].IndexKind == TDBLiteIndexKind::NON_UNIQUE) {
            DBLog(kLineDefinitionRefused, "DefineTable", "DBLite: Table definition refused", llError,
                  QString("Table = %1. Field %2 has a non-unique index and the table reuses free room.")
                      .arg(name)
                      .arg(i));
            return nullptr;
        }
    Tables.push_back(std::make_unique<TDBLiteTable>(std::move(name), fields, fieldCount, version, reuse));
    return Tables.back().get();
}

int TDBLite::MissingObjects() {
    int missing = 0;
    for (const auto& t : Tables)
        if (!t->TableFileExists()) {
            DBLog(4046, "MissingObjects", "DBLite: Missing DB file", llError, "Table = " + t->Name);
            ++missing;
        }
    return missing;
}

TDBLiteResult TDBLite::OpenDB() {
    // Each missing table is logged once.
    FailedTable = nullptr;
    const int missing = MissingObjects();
    if (missing != static_cast<int>(Tables.size())) {
        if (missing != 0) {
            DBLog(4088, "OpenDB", "DBLite error: Missing object", llError, "");
            for (const auto& t : Tables)
                if (!t->TableFileExists() && !FailedTable) {
                    t->FailureText = "The file is missing.";
                    FailedTable = t.get();
                }
            return dbrMissing;
        }
    } else {
        // A new database; a file that cannot be made is the failure to report, not the open after it.
        for (const auto& t : Tables) {
            const TDBLiteResult r = t->CreateTable(false);
            if (r != dbrOk) {
                FailedTable = t.get();
                return r;
            }
        }
    }
    for (const auto& t : Tables) {
        const TDBLiteResult r = t->OpenTable(0);
        if (r != dbrOk) {
            FailedTable = t.get();
            CloseAll();
            return r;
        }
    }
    return dbrOk;
}

TDBLiteResult TDBLite::ClearAll(bool overwrite) {
    FailedTable = nullptr;
    for (const auto& t : Tables) {
        const TDBLiteResult r = t->CreateTable(overwrite);
        if (r != dbrOk) {
            FailedTable = t.get();
            return r;
        }
    }
    return dbrOk;
}

void TDBLite::CloseAll() {
    for (const auto& t : Tables)
        t->CloseTable();
}
