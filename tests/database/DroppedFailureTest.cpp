// Failures that the table code cannot pass on: the clean-up after a first
// failure, and the destructors. Each is injected through a faulty table file
// and must leave its log entry; nothing escapes.
#include "DBTestSupport.h"
#include "TestSupport.h"
#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "database/Dblitedesc.h"
#include "tests/support/FaultyTableFile.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace dbtest;

namespace {

// A hook that fails the first `times` calls with std::runtime_error(text).
std::function<void(std::uint64_t)> FailFirst(int times, const char* text) {
    // The counter is shared, so every copy of the returned function draws on the same budget.
    // Example FailFirst(2, …): the first call sees 2 and the second sees 1, so both decrement and
    // throw; the third sees 0, the && skips the decrement, and the call returns.
    auto left = std::make_shared<int>(times);
    return [left, text](std::uint64_t) {
        if (*left > 0 && (*left)--) throw std::runtime_error(text);
    };
}

// One scenario: a name for the trace, the actions run on a fresh fixture, and the texts HasEntry
// must find in the log.
struct TCase {
    const char* name;
    std::function<void(TFixture& fx)> run;
    QStringList entry;
};

} // namespace

TEST(DroppedFailures, EachIsLogged) {
    const TCase cases[] = {
        {"a create whose clean-up close fails too",
         [](TFixture& fx) {
             // Two close failures in a row, so the close in CreateTable's clean-up fails as well.
             // The table must still end closed.
             UseFaultyFile(*fx.table).OnClose = FailFirst(2, "injected close failure");
             EXPECT_EQ(fx.table->CreateTable(true), dbrException);
             EXPECT_EQ(fx.table->State, tsClosed);
         },
         {"Ln:3776", "Fct:\"CreateTable\"", "injected close failure", "[Error]"}},
        {"an open whose clean-up close fails too",
         [](TFixture& fx) {
             // Opened with the database, then closed, so OpenTable starts from a closed table that
             // reads through the faulty file.
             ASSERT_EQ(fx.db->OpenDB(), dbrOk);
             fx.table->CloseTable();
             TFaultyTableFile& file = UseFaultyFile(*fx.table);
             file.OnOpen = FailFirst(1, "injected open failure");
             // One open failure, then one close failure in the clean-up. The logged entry is the
             // second failure.
             file.OnClose = FailFirst(1, "injected close failure");
             EXPECT_EQ(fx.table->OpenTable(0), dbrException);
         },
         {"Ln:3817", "Fct:\"OpenTable\"", "injected close failure", "[Error]"}},
        {"an extension on a full disk whose remap at the old size fails",
         [](TFixture& fx) {
             TFaultyTableFile& file = UseFaultyFile(*fx.table);
             ASSERT_EQ(fx.db->OpenDB(), dbrOk);
             // Every open throws a full-disk error shaped like the table code's own, so the remap
             // at the old size fails too.
             file.OnOpen = [](std::uint64_t) {
                 throw ExceptionEx("DBLite", 523, "OpenTable", "Error Opening table", llError, "", ENOSPC);
             };
             std::uint64_t key = 1;
             // key is captured by reference, so after the throw it holds the key whose insert
             // failed. The insert below reuses it.
             auto fill = [&] {
                 for (; key < 100000; ++key)
                     fx.Insert(key, 0);
             };
             EXPECT_THROW(fill(), ExceptionEx);
             // Closed, not half mapped: a later insert is refused, a lookup raises.
             EXPECT_EQ(fx.table->State, tsClosed);
             EXPECT_EQ(fx.table->File->FileHandle, -1);
             EXPECT_EQ(fx.Insert(key, 0), nullptr);
             EXPECT_NE(fx.table->FailureText, "");
         },
         {"Ln:3696", "Fct:\"ExtendFile\"", "Table closed: it cannot be mapped again", "Table=T", "[Error]"}},
        {"the final close of a table",
         [](TFixture& fx) {
             TFaultyTableFile& file = UseFaultyFile(*fx.table);
             ASSERT_EQ(fx.db->OpenDB(), dbrOk);
             file.OnClose = FailFirst(1, "injected close failure");
             // Destroying the database runs the table's destructor. Its close failure must reach
             // the log and not leave the destructor.
             fx.db.reset();
         },
         {"Ln:3560", "Fct:\"~TDBLiteTable\"", "injected close failure", "[Error]"}},
        {"the final close of a table file",
         [](TFixture& fx) {
             auto file = std::make_unique<TFaultyTableFile>(fx.Path(), kDBLiteBeginRows);
             file->CreateTable(1 << 16);
             // Set after the create, so only the close that reset runs in the destructor is
             // expected to report the CloseHandle error.
             file->LoseDescriptor = true;
             file.reset();
         },
         {"Ln:471", "Fct:\"CloseTable\"", "CloseHandle error", "[Error]"}},
        {"the close of the program's database",
         [](TFixture& fx) {
             auto desc = std::make_unique<TDBLiteDesc>();
             desc->DefineTables(fx.dir.path());
             // Hooked before the open, so the file the descriptor opens is the faulty one.
             TFaultyTableFile& file = UseFaultyFile(*desc->TF);
             ASSERT_EQ(desc->OpenOrCreateDB(), dbrOk);
             file.OnClose = FailFirst(1, "injected close failure");
             desc.reset();
         },
         {"Ln:1489", "Fct:\"~TDBLiteDesc\"", "injected close failure", "[Error]"}},
    };
    // Each case gets its own log and fixture. The fixture's scope ends before the log is read, so
    // entries written by destructors are counted too.
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        {
            TFixture fx;
            EXPECT_NO_THROW(c.run(fx));
        }
        const QStringList entries = log.Entries();
        EXPECT_TRUE(HasEntry(entries, c.entry)) << entries.join("\n").toStdString();
    }
}
