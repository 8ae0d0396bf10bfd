// DBLite: the program's own table engine.
//
// A table (TDBLiteTable) is a static list of fixed or variable columns
// (TDBLiteFieldDesc) stored in one file "<folder>/<name>.dbl" that is reached
// only through memory-mapped views (DBLiteFile.h); the bytes are described in
// FORMAT.md. Rows are chained in file order and addressed by row id, the file
// offset of their 16-byte header. Indexes are in-memory B-trees, built from the
// rows at every open and never stored.
//
// Use: construct a TDBLite with the folder, DefineTable each table, OpenDB;
// every thread that touches rows calls RegisterThread first and
// UnregisterThread when it ends. Readers bracket lookups and reads with the
// table's Lock (TDBReadGuard), writers bracket inserts, field writes and
// deletions with TDBWriteGuard. Opening, clearing and closing take no lock:
// they run while no other thread uses the table. A row pointer is valid for the
// thread that got it, until that thread's view of the table moves.
//
// Operations answer TDBLiteResult codes (0 success); failures of the system's
// file and mapping calls raise ExceptionEx (source "DBLite"), which creating
// and opening turn into the logged result 9. A failed create, open or check
// leaves its reason in the table's FailureText and the table in
// TDBLite::FailedTable. A file that cannot grow (a full disk) raises from the
// insert and leaves the table busy, readable at its old size; one that cannot
// even be mapped again at its old size is closed, with an Error in the log.
//
// The tables survive a killed process: row operations order their writes so
// that a kill leaves the old table or the new one with at most one torn row,
// which the check at open mends; compaction replaces the file by rename
// (FORMAT.md, "Write order").
#pragma once

#include "database/DBLiteFile.h"
#include "database/DBLiteFormat.h"
#include "database/RMWLock.h"
#include "platform/Types.h"

#include <QStringList>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class TDBLiteIndex;

// A 32-byte key, passed by value.
struct TDBLiteKey256 {
    std::array<std::uint8_t, 32> Bytes{};
};

// What an index holds under a key: one row id (unique) or the key's ascending row ids.
struct TDBLiteKeyValue {
    std::uint32_t RowId = 0;
    const std::uint32_t* Ids = nullptr;
    std::size_t Count = 0;
    bool Found() const { return RowId != 0 || Count != 0; }
};

// Called after each ordered store of a row's insert, link or deletion: the points
// between which a killed process leaves the table. Null in the program; the crash
// tests stop a child there.
using TDBLiteStoreHook = void (*)();
void SetDBLiteStoreHook(TDBLiteStoreHook hook);

class TDBLiteTable {
public:
    TDBLiteTable(UnicodeString name, const TDBLiteFieldDesc* fields, std::uint32_t fieldCount,
                 std::uint16_t version, bool reuse);
    ~TDBLiteTable();
    TDBLiteTable(const TDBLiteTable&) = delete;
    TDBLiteTable& operator=(const TDBLiteTable&) = delete;

    // File and header.
    static UnicodeString TableFilePath(const UnicodeString& name);
    bool TableFileExists() const;
    static int ExtendId(std::uint64_t fileSize, std::int32_t maxRowSize);
    static std::uint64_t NextSizeAfter(std::uint64_t fileSize, std::int32_t maxRowSize);
    std::uint64_t NextFileSize() const;
    TDBLiteResult CheckHeader();

    // Lifecycle.
    TDBLiteResult CreateTable(bool overwrite);
    TDBLiteResult OpenTable(std::uint64_t size);
    TDBLiteResult CheckTable();
    TDBLiteResult CheckTableIntegrity();
    TDBLiteResult ClearTable();
    TDBLiteResult CloseTable();
    int FreePlaceBetweenRows();
    TDBLiteResult CompactTable(bool rebuildIndexes);

    // Rows. The caller holds the write lock for changes and at least the read lock for reads.
    std::uint32_t RegisterThread();
    std::uint32_t UnregisterThread(std::uint32_t threadId = 0);
    std::uint8_t* InsertRow(const void* data, std::int32_t length, bool lock);
    void ReadRow(const std::uint8_t* row, void* destination);
    bool SetFieldValue(std::uint8_t* row, int field, std::uint64_t value);
    void SetFieldBytes(std::uint8_t* row, int field, const void* source);
    TDBLiteResult DeleteRow(std::uint8_t* row);
    std::uint64_t DeleteRowsByKey(int field, std::uint64_t key);
    bool LockRow(std::uint64_t rowId, int milliseconds);
    bool UnlockRow(std::uint64_t rowId, bool force);
    // Why the file could not grow for a new row since the table was opened (a full disk); "" when it
    // could. From then on rows that exist are still written and InsertRow refuses new ones. Any thread.
    UnicodeString WriteFailure() const;
    // The row ids that were locked when the table was opened: their owner died while it held them.
    // Each is given once (true, then forgotten); emptying the table forgets them all. Any thread.
    bool TakeRowLeftLocked(std::uint64_t rowId);

    // Indexes.
    void BuildIndexes();
    void FreeIndexes();
    int AddRowToIndexes(std::uint8_t* row, int field);
    void RemoveRowFromIndexes(std::uint8_t* row, int field);
    std::uint8_t* FindRow(int field, TDBLiteKey256 key);
    std::uint8_t* FindRowNth(int field, std::uint64_t key, std::uint32_t n, std::uint64_t* count);
    TDBLiteKeyValue FindKeyValue(int field, std::uint64_t key);
    std::uint8_t* FindNextRowByKey(int field, std::uint64_t key, std::uint8_t* row);
    std::uint64_t GetFieldValue(const std::uint8_t* row, int field) const;
    const std::uint8_t* GetFieldPtr(const std::uint8_t* row, int field) const;

    // Statistics.
    void GetDBStats(QStringList& list, bool shortForm);
    void CountRows(std::uint32_t& rows, std::uint32_t& links);
    void RowSizeStats(std::int32_t& smallest, std::int32_t& mean, std::int32_t& greatest);

    UnicodeString Name;
    // Why the last create, open or check failed, in words for the user and the log.
    UnicodeString FailureText;
    // The last create or open failed on the file's lock: another process has the table open.
    bool HeldElsewhere = false;
    bool Reuse;
    std::atomic<int> State{tsClosed};
    // One slot per column while built (null: no index); null while not built.
    std::unique_ptr<std::vector<std::unique_ptr<TDBLiteIndex>>> Indexes;
    const TDBLiteFieldDesc* Fields;
    std::vector<std::int32_t> FieldOffsets;
    TRMWLock Lock;
    std::uint32_t FieldCount;
    std::int32_t DataSize = 0;
    std::int32_t MaxRowSize = 0;
    std::int32_t MinRowSize = 0;
    std::uint32_t BeginRows = kDBLiteBeginRows;
    std::uint16_t Version;
    std::unique_ptr<TDBLiteFile> File;

private:
    void ComputeFieldOffsets();
    void WriteCompactedFile();
    void WriteFreshHeader();
    std::uint32_t AbsDataSize() const {
        return static_cast<std::uint32_t>(DataSize < 0 ? -DataSize : DataSize);
    }
    std::uint32_t AbsMaxRowSize() const {
        return static_cast<std::uint32_t>(MaxRowSize < 0 ? -MaxRowSize : MaxRowSize);
    }

    // Chain walks through the calling thread's view.
    std::uint8_t* FirstRow();
    std::uint8_t* NextRow(std::uint8_t* row);
    std::uint64_t ViewEndOf(const std::uint8_t* row);

    struct TPlace {
        std::uint64_t RowId = 0;
        std::uint64_t Predecessor = 0;
        bool IsLink = false;  // an 'L' row of the chain, taken in place
        bool IsFirst = false; // offset 88 of an empty table
    };
    TPlace FindPlace(std::uint64_t sizeNeeded);
    void PrepareLinks(const TPlace& place, TDBLiteRowHeader* row);
    void LinkRow(const TPlace& place);
    bool UniqueKeyTaken(const std::uint8_t* data);
    void FreeRowPlace(std::uint64_t rowId);
    std::int64_t FreeSpaceAfterRow(std::uint8_t* row);
    std::int64_t LinkRowRoom(std::uint8_t* row);
    void WriteRowData(std::uint8_t* row, const void* data, std::uint32_t length);
    bool WriteIntField(std::uint8_t* row, int field, std::uint64_t value);
    void WriteBytesField(std::uint8_t* row, int field, const void* source);
    void ExtendFile();
    void RestoreSize(std::uint64_t size);
    std::uint64_t RemoveRow(std::uint8_t* row);
    std::uint32_t IndexRowId(const std::uint8_t* row);
    std::uint8_t* IndexRowPointer(std::uint32_t rowId);
    void ForgetRowLock(std::uint64_t rowId);

    mutable std::mutex WriteFailureLock;
    UnicodeString WriteFailureText;
    std::mutex RowsLeftLockedLock;
    std::unordered_set<std::uint64_t> RowsLeftLocked;

    // Row locks held by each thread, so that a thread that ends releases its locks.
    std::mutex rowLocksMutex_;
    std::unordered_map<std::uint32_t, std::unordered_set<std::uint64_t>> rowLocks_;
};

class TDBLite {
public:
    explicit TDBLite(UnicodeString folder);
    ~TDBLite();
    TDBLite(const TDBLite&) = delete;
    TDBLite& operator=(const TDBLite&) = delete;

    // Null, logged, for a definition the engine cannot serve (a non-unique index on a table that reuses
    // room).
    TDBLiteTable* DefineTable(UnicodeString name, const TDBLiteFieldDesc* fields, std::uint32_t fieldCount,
                              std::uint16_t version, bool reuse);
    int MissingObjects();
    TDBLiteResult OpenDB();
    TDBLiteResult ClearAll(bool overwrite);
    void CloseAll();

    std::vector<std::unique_ptr<TDBLiteTable>> Tables;
    // The table that made the last OpenDB or ClearAll fail (its FailureText says why); null after success.
    TDBLiteTable* FailedTable = nullptr;
};

// The folder of every table file; set by the TDBLite constructor.
extern UnicodeString DBLiteFolder;
