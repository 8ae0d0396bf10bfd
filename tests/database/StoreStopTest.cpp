// Each row operation that takes several stores (insert, link into freed room, deletion,
// the row count) stopped after each of its stores in turn: a child process runs the
// operation and ends itself at the chosen store, as a kill there would. The table then
// opens as at start-up, without an Error, with both ways of its chain agreeing and every
// row the child had finished before the operation whole; the operation's own row is
// there or not, and once the operation ran to its end it is as asked.
#include "DBTestSupport.h"
#include "TestSupport.h"

#include "core/Logs.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

using namespace dbtest;

namespace {

constexpr int kStopped = 0;
constexpr int kFinished = 3;

int StopAt = 0;
int StoresSeen = 0;

void StopAfterStore() {
    if (++StoresSeen == StopAt) _exit(kStopped);
}

struct TScenario {
    const char* Name;
    bool Reuse;
    std::function<void(TFixture&)> Prepare; // on the open table
    std::function<void(TFixture&)> Operate; // the operation stopped
    std::uint64_t Key;                      // the row the operation inserts or deletes
    bool Inserts;
};

void Delete(TFixture& fx, std::uint64_t key) {
    TDBWriteGuard guard(fx.table->Lock);
    ASSERT_EQ(fx.table->DeleteRow(fx.table->FindRow(0, Key(key))), dbrOk);
}

void InsertRange(TFixture& fx, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t k = first; k <= last; ++k)
        ASSERT_NE(fx.Insert64(k, std::uint32_t(k % 5)), 0u);
}

// Deleting rows 2 to 862 in turn merges their room into row 1's; deleting 863 then
// would need an offset beyond 16 bits, so 863 stays in the chain as an empty link row.
void DeleteRun(TFixture& fx, std::uint64_t last) {
    for (std::uint64_t k = 2; k <= last; ++k)
        Delete(fx, k);
}

std::set<std::uint64_t> KeysOf(TFixture& fx) {
    std::set<std::uint64_t> keys;
    for (std::uint64_t k : WalkChain(fx.Bytes()).Keys)
        keys.insert(k);
    return keys;
}

// The table opened as at start-up after the child stopped; empty when all is well.
std::string Verify(TFixture& fx, const std::set<std::uint64_t>& before, const TScenario& s, bool finished) {
    fx.Define(s.Reuse);
    TTestLog log(2);
    if (fx.db->OpenDB() != dbrOk) return "the table does not open";
    if (!log.Entries().filter("[Error]").isEmpty()) return "an Error at open";
    const TChainWalk walk = WalkChain(fx.Bytes());
    if (!walk.Fault.empty()) return "chain after open: " + walk.Fault;
    if (fx.table->CheckTableIntegrity() != dbrOk) return "the check finds the table damaged";
    std::set<std::uint64_t> want = before;
    want.erase(s.Key);
    std::set<std::uint64_t> got(walk.Keys.begin(), walk.Keys.end());
    const bool has = got.erase(s.Key) > 0;
    if (got != want) return "rows lost or added";
    if (finished && has != s.Inserts) return "the finished operation is not there";
    for (std::uint64_t k : walk.Keys) {
        TRow row{};
        TDBReadGuard guard(fx.table->Lock);
        fx.table->ReadRow(fx.table->FindRow(0, Key(k)), &row);
        const TRow wanted = MakeRow(k, std::uint32_t(k % 5));
        if (std::memcmp(row.Key, wanted.Key, 32) != 0 || row.Group != wanted.Group ||
            std::memcmp(row.Payload, wanted.Payload, sizeof row.Payload) != 0)
            return "row " + std::to_string(k) + " not whole";
    }
    // The table goes on: a row in and out again keeps the chain sound.
    if (fx.Insert64(999999, 1) == 0) return "no insert after open";
    Delete(fx, 999999);
    const TChainWalk after = WalkChain(fx.Bytes());
    if (!after.Fault.empty()) return "chain after a further insert and delete: " + after.Fault;
    return {};
}

} // namespace

TEST(StoreStop, EveryStateBetweenTheStoresOpensWithNothingFinishedLost) {
    const std::vector<TScenario> scenarios = {
        {"first row of an empty table", false, [](TFixture&) {}, [](TFixture& fx) { fx.Insert64(1, 1); }, 1,
         true},
        {"a row after the last row", false, [](TFixture& fx) { InsertRange(fx, 1, 3); },
         [](TFixture& fx) { fx.Insert64(4, 4); }, 4, true},
        {"a row into freed room before a successor", true,
         [](TFixture& fx) {
             InsertRange(fx, 1, 4);
             Delete(fx, 2);
         },
         [](TFixture& fx) { fx.Insert64(5, 0); }, 5, true},
        {"a row into an empty link row", true,
         [](TFixture& fx) {
             InsertRange(fx, 1, 4);
             Delete(fx, 1);
         },
         [](TFixture& fx) { fx.Insert64(5, 0); }, 5, true},
        {"a row linked before an empty link row, which goes", true,
         [](TFixture& fx) {
             InsertRange(fx, 1, 1000);
             DeleteRun(fx, 863);
         },
         [](TFixture& fx) { fx.Insert64(1001, 1); }, 1001, true},
        {"the last row", false, [](TFixture& fx) { InsertRange(fx, 1, 3); },
         [](TFixture& fx) { Delete(fx, 3); }, 3, false},
        {"a row between two rows", false, [](TFixture& fx) { InsertRange(fx, 1, 3); },
         [](TFixture& fx) { Delete(fx, 2); }, 2, false},
        {"the first row of its view", false, [](TFixture& fx) { InsertRange(fx, 1, 3); },
         [](TFixture& fx) { Delete(fx, 1); }, 1, false},
        {"the only row", false, [](TFixture& fx) { InsertRange(fx, 1, 1); },
         [](TFixture& fx) { Delete(fx, 1); }, 1, false},
        {"a row whose room no offset reaches, kept as an empty link row", false,
         [](TFixture& fx) {
             InsertRange(fx, 1, 1000);
             DeleteRun(fx, 862);
         },
         [](TFixture& fx) { Delete(fx, 863); }, 863, false},
    };
    for (const TScenario& s : scenarios) {
        SCOPED_TRACE(s.Name);
        TFixture fx(s.Reuse);
        {
            TTestLog log(2);
            ASSERT_EQ(fx.db->OpenDB(), dbrOk);
            s.Prepare(fx);
        }
        // The bytes as they are while the table is open: what a kill at this moment leaves.
        const QByteArray prepared = fx.Bytes();
        const std::set<std::uint64_t> before = KeysOf(fx);
        ASSERT_EQ(WalkChain(prepared).Fault, "");
        bool finished = false;
        int stops = 0;
        for (int stop = 1; !finished; ++stop) {
            ASSERT_LT(stop, 50) << "the operation never ends";
            fx.db.reset();
            fx.WriteBytes(prepared);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                Logs = nullptr; // the parent's log is not ours to write
                fx.Define(s.Reuse);
                if (fx.db->OpenDB() != dbrOk) _exit(2);
                StopAt = stop;
                SetDBLiteStoreHook(StopAfterStore);
                s.Operate(fx);
                _exit(kFinished);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status)) << "stop " << stop;
            ASSERT_NE(WEXITSTATUS(status), 2) << "stop " << stop;
            finished = WEXITSTATUS(status) == kFinished;
            stops += finished ? 0 : 1;
            const std::string fault = Verify(fx, before, s, finished);
            EXPECT_EQ(fault, "") << "stopped after store " << stop << (finished ? " (finished)" : "");
        }
        EXPECT_GE(stops, 2) << "an operation of one store only";
    }
}
