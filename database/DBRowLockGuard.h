// TDBRowLockGuard: a row lock of a table (TDBLiteTable::LockRow) held by the
// calling thread for a scope, given back on every way out. It sits beside the
// table's read and write guards (RMWLock.h). Its destructor never throws: a
// failing unlock is logged, and the thread's end gives the row back at the
// latest (TDBLiteTable::UnregisterThread).
#pragma once

#include <cstdint>

class TDBLiteTable;

class TDBRowLockGuard {
public:
    explicit TDBRowLockGuard(TDBLiteTable& table) : Table(table) {}
    ~TDBRowLockGuard();
    TDBRowLockGuard(const TDBRowLockGuard&) = delete;
    TDBRowLockGuard& operator=(const TDBRowLockGuard&) = delete;

    // Waits, yielding, while another thread holds the row; row id 0 takes nothing.
    void Lock(std::uint64_t rowId);
    // A row that this thread's insert locked.
    void Adopt(std::uint64_t rowId) { RowId = rowId; }

private:
    TDBLiteTable& Table;
    std::uint64_t RowId = 0;
};
