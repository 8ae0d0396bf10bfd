/*
 * Ties a row lock to a scope: Lock records the row only when taken, and the destructor unlocks it,
 * logging rather than throwing failures.
 */
#include "database/DBRowLockGuard.h"

#include "database/DBLite.h"
#include "database/DBLiteCaught.h"

namespace {

constexpr int kLineUnlockDropped = 3905;

} // namespace

TDBRowLockGuard::~TDBRowLockGuard() {
    if (RowId == 0) return;
    try {
        Table.UnlockRow(RowId, false);
    } catch (...) {
        LogDropped(kLineUnlockDropped, "UnlockRow");
    }
}

void TDBRowLockGuard::Lock(std::uint64_t rowId) {
    // A failed LockRow leaves RowId unchanged, so the destructor unlocks nothing.
    if (Table.LockRow(rowId, 0)) RowId = rowId;
}
