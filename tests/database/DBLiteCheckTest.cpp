// The integrity check at open, free space and compaction at close, and the statistics text.
#include "DBTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

using namespace dbtest;

namespace {

// A closed table file with rows of keys 1..n (ids 88 + 76 k), first deleting the given keys.
QByteArray MakeFile(TFixture& fx, int n, std::initializer_list<std::uint64_t> deleted = {}) {
    // EXPECT rather than ASSERT, so a failed open is reported but the helper still returns the
    // file bytes. Each key k is inserted with group k % 3, so keys 1, 2 and 3 land in groups 1, 2
    // and 0.
    EXPECT_EQ(fx.db->OpenDB(), dbrOk);
    for (int k = 1; k <= n; ++k)
        fx.Insert64(k, k % 3);
    // Each deletion holds the table's write guard for its own FindRow and DeleteRow; a return of 0
    // counts as success.
    for (std::uint64_t k : deleted) {
        TDBWriteGuard guard(fx.table->Lock);
        EXPECT_EQ(fx.table->DeleteRow(fx.table->FindRow(0, Key(k))), 0);
    }
    // The table is closed before the bytes are read, so the returned image is the file as the next
    // open will find it.
    fx.table->CloseTable();
    return fx.Bytes();
}

// These are the offsets of the rows with keys 2 and 3 in a file with no deletions. Key 1 sits at
// 88, where rows begin (BeginRows 0x58 in the statistics), and each later row follows one row size
// on.
constexpr int kRow2 = 88 + kRowSize, kRow3 = 88 + 2 * kRowSize;
// These are the header offsets of FirstRowId, LastRowId, SearchRowId and RowCount. Row fields are
// written at +1 (kind), +4 (lock), +8 (back offset), +10 (forward offset), +12 (data size) and +16
// (key).
constexpr int kFirst = 56, kLast = 64, kSearch = 72, kCount = 24; // header fields in the file

} // namespace

// Each case damages one field of a three-row file. The open must then fail with dbrIntegrity and
// log an error naming the message, the Ln: field, table T and CheckTableIntegrity. Faults of this
// size are rejected, not mended: a row count of 5 against 3 rows fails here, while 4 is mended in
// TornRowsAreMended.
TEST(Integrity, DamagedFiles) {
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> damage;
        const char* logged;
        int line;
    };
    const std::vector<Case> cases = {
        {"first > last", [](QByteArray& b) { Write<std::uint64_t>(b, kFirst, kRow3 + kRowSize); },
         "DBLite integrity error: First row > Last row.", 2708},
        {"forward offset shorter than the row", [](QByteArray& b) { Write<std::uint16_t>(b, 88 + 10, 75); },
         "DBLite integrity error: row size error.", 2727},
        {"data size below the row size", [](QByteArray& b) { Write<std::uint16_t>(b, kRow3 + 12, 59); },
         "DBLite integrity error: row size error.", 2727},
        {"data size above the row size", [](QByteArray& b) { Write<std::uint16_t>(b, kRow2 + 12, 61); },
         "DBLite integrity error: row size error.", 2727},
        {"forward offset past the view", [](QByteArray& b) { Write<std::uint16_t>(b, kRow2 + 10, 300); },
         "DBLite integrity error: NextRow.", 2746},
        {"row count two off", [](QByteArray& b) { Write<std::uint64_t>(b, kCount, 5); },
         "DBLite integrity error: mismatch row count.", 2755},
        {"no first row but a row count",
         [](QByteArray& b) {
             // Empty head pointers leave the stored count of 3 with no chain to count, so the
             // count check fails.
             for (int at : {kFirst, kLast, kSearch})
                 Write<std::uint64_t>(b, at, 0);
         },
         "DBLite integrity error: mismatch row count.", 2755},
        {"back offset", [](QByteArray& b) { Write<std::uint16_t>(b, kRow2 + 8, 10); },
         "DBLite integrity error: back offset.", 2731},
        {"two rows past the last row",
         [](QByteArray& b) {
             // LastRowId and SearchRowId are pulled back to row 1 while rows 2 and 3 still follow
             // it. Two trailing rows are an error; a single one is kept as a torn deletion below.
             Write<std::uint64_t>(b, kLast, 88);
             Write<std::uint64_t>(b, kSearch, 88);
         },
         "DBLite integrity error: Last row.", 2757},
        {"chain ends before the last row", [](QByteArray& b) { Write<std::uint16_t>(b, kRow2 + 10, 0); },
         "DBLite integrity error: Last row.", 2757},
        {"row id beyond the file", [](QByteArray& b) { Write<std::uint64_t>(b, kLast, 100000); },
         "DBLite integrity error: row id out of file.", 2716},
        {"truncated inside the last row", [](QByteArray& b) { b.truncate(kRow3 + 40); },
         "DBLite integrity error: row size error.", 2727},
        {"dead header in the chain", [](QByteArray& b) { b[kRow2 + 1] = 'D'; },
         "DBLite integrity error: row kind.", 2722},
        {"zero kind", [](QByteArray& b) { b[kRow2 + 1] = 0; }, "DBLite integrity error: row kind.", 2722},
    };
    // Each case gets a fresh log and fixture, so neither entries nor files carry over between
    // cases.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        TFixture fx;
        // The order matters: build and close a sound file, damage its bytes, write them back, then
        // Define the table again before opening.
        QByteArray b = MakeFile(fx, 3);
        c.damage(b);
        fx.WriteBytes(b);
        fx.Define();
        EXPECT_EQ(fx.table->OpenTable(0), dbrIntegrity);
        // A failed open must leave the table in tsClosed, not half open.
        EXPECT_EQ(fx.table->State, tsClosed);
        EXPECT_TRUE(HasEntry(log.Entries(), {c.logged, "Ln:" + QString::number(c.line), "Table: T", "[Error]",
                                             "Fct:\"CheckTableIntegrity\""}));
    }
}

// What a process killed inside an insert or a deletion leaves: the table opens with a Warning,
// every committed row kept.
TEST(Integrity, TornRowsAreMended) {
    // A fourth row would start here, one row size past row 3.
    constexpr int kRow4 = 88 + 3 * kRowSize;
    // A whole fourth row linked after row 3, the header not yet told (insert cut short).
    auto linkFourth = [](QByteArray& b) {
        b.append(b.mid(kRow3, kRowSize));
        b[kRow4 + 16] = 4; // its own key
        Write<std::uint16_t>(b, kRow4 + 8, kRowSize);
        Write<std::uint16_t>(b, kRow3 + 10, kRowSize);
    };
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> damage;
        std::vector<const char*> warnings;
        std::uint64_t rows, last;
    };
    // Each case lists the warnings the open must log and the RowCount and LastRowId the mended
    // header must hold.
    const std::vector<Case> cases = {
        {"insert linked, header not yet", linkFourth, {"torn last row kept", "row count one off"}, 4, kRow4},
        {"insert linked and counted, last row not yet",
         [&](QByteArray& b) {
             linkFourth(b);
             Write<std::uint64_t>(b, kCount, 4);
         },
         {"torn last row kept"},
         4,
         kRow4},
        {"row count one over",
         [](QByteArray& b) { Write<std::uint64_t>(b, kCount, 4); },
         {"row count one off"},
         3,
         kRow3},
        {"half a row linked after the last row (kind 0)",
         [](QByteArray& b) {
             b.append(QByteArray(kRowSize, '\0'));
             Write<std::uint16_t>(b, kRow3 + 10, kRowSize);
         },
         {"torn last row dropped"},
         3,
         kRow3},
        {"half a row linked after the last row (data size 0)",
         [&](QByteArray& b) {
             linkFourth(b);
             Write<std::uint16_t>(b, kRow4 + 12, 0);
         },
         {"torn last row dropped"},
         3,
         kRow3},
        {"deletion of the last row: last row moved, link not yet",
         [](QByteArray& b) {
             // LastRowId and SearchRowId move to row 2 while row 2 still links to row 3. The chain
             // wins: row 3 is kept, and the header goes back to three rows ending at kRow3.
             Write<std::uint64_t>(b, kLast, kRow2);
             Write<std::uint64_t>(b, kSearch, kRow2);
         },
         {"torn last row kept"},
         3,
         kRow3},
        {"deletion of the last row: unlinked, count not yet",
         [](QByteArray& b) {
             Write<std::uint64_t>(b, kLast, kRow2);
             Write<std::uint64_t>(b, kSearch, kRow2);
             // With the link from row 2 also cut, only the stored count of 3 is stale. It drops to
             // 2, and row 2 becomes the last row.
             Write<std::uint16_t>(b, kRow2 + 10, 0);
         },
         {"row count one off"},
         2,
         kRow2},
        {"deletion in the middle: back offset moved, link not yet",
         [](QByteArray& b) { Write<std::uint16_t>(b, kRow3 + 8, 2 * kRowSize); },
         {"back offset mended"},
         3,
         kRow3},
        {"search row past the last row",
         [](QByteArray& b) { Write<std::uint64_t>(b, kSearch, kRow3 + 1); },
         {"Search row > Last row."},
         3,
         kRow3},
        {"first row of an empty table, last row not yet",
         [](QByteArray& b) {
             // FirstRowId still points at 88 while count and LastRowId read 0. The first row is
             // dropped and the table opens empty.
             Write<std::uint64_t>(b, kCount, 0);
             Write<std::uint64_t>(b, kLast, 0);
         },
         {"torn first row dropped"},
         0,
         0},
        {"deletion of the only row, count not yet",
         [](QByteArray& b) {
             for (int at : {kFirst, kLast, kSearch})
                 Write<std::uint64_t>(b, at, 0);
             Write<std::uint64_t>(b, kCount, 1);
         },
         {"row count one off"},
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        TFixture fx;
        QByteArray b = MakeFile(fx, 3);
        c.damage(b);
        fx.WriteBytes(b);
        fx.Define();
        ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
        const QStringList entries = log.Entries();
        for (const char* w : c.warnings)
            EXPECT_TRUE(HasEntry(entries, {w, "[Warning]", "Table: T", "Fct:\"CheckTableIntegrity\""})) << w;
        // The exact count of warnings rules out any warning beyond those listed.
        EXPECT_EQ(entries.filter("[Warning]").size(), int(c.warnings.size()));
        EXPECT_EQ(fx.Header().RowCount, c.rows);
        EXPECT_EQ(fx.Header().LastRowId, c.last);
        // Every key up to the mended row count must still be found, so no committed row was lost.
        for (std::uint64_t k = 1; k <= c.rows; ++k)
            EXPECT_NE(fx.IdOfKey(k), 0u) << k;
        // Mended for good: the next open is silent, and the table takes rows again.
        fx.table->CloseTable();
        // Reopening must add no warning, which shows the mend was written to the file.
        fx.Define();
        ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
        EXPECT_EQ(log.Entries().filter("[Warning]").size(), int(c.warnings.size()));
        // A new key 9 must insert, and a full check must pass, on the mended table.
        EXPECT_NE(fx.Insert64(9, 0), 0u);
        EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
    }
}

// An empty table must open cleanly. Deleting keys 1, 10 and 5 of 10 leaves 7 rows whose chain
// still passes the check.
TEST(Integrity, SoundVariantsPass) {
    TTestLog log;
    TFixture fx;
    EXPECT_EQ(fx.table->CreateTable(false), dbrOk);
    EXPECT_EQ(fx.table->OpenTable(0), dbrOk); // empty table
    fx.table->CloseTable();
    MakeFile(fx, 10, {1, 10, 5}); // link row first, dead header in the middle, last row moved back
    fx.Define();
    EXPECT_EQ(fx.table->OpenTable(0), dbrOk);
    EXPECT_EQ(fx.Header().RowCount, 7u);
}

TEST(Integrity, StaleLocksAreCleared) {
    TTestLog log;
    TFixture fx;
    QByteArray b = MakeFile(fx, 3);
    // A nonzero value is written into the lock field (+4) of each of the three rows.
    for (int row : {88, kRow2, kRow3})
        Write<std::uint32_t>(b, row + 4, 0x1234);
    fx.WriteBytes(b);
    fx.Define();
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    const QStringList entries = log.Entries();
    // Each of the three stale locks gives one warning; the one at row 88 logs as RowId=0x58.
    EXPECT_EQ(entries.filter("Row unlocked opening table.").size(), 3);
    EXPECT_TRUE(
        HasEntry(entries, {"Row unlocked opening table.", "Table: TRowId=0x58", "[Warning]", "Ln:2741"}));
    fx.table->CloseTable();
    const QByteArray after = fx.Bytes();
    // After the close, every cleared lock field reads 0 on disk.
    for (int row : {88, kRow2, kRow3})
        EXPECT_EQ(Read<std::uint32_t>(after, row + 4), 0u);

    // A lock before a fault stays cleared although the open fails.
    b = after;
    // Row 1 gets a lock and the count becomes 9, a fault the open rejects. The lock must still
    // read 0 afterwards, so the clearing reaches the file before the count check fails.
    Write<std::uint32_t>(b, 88 + 4, 7);
    Write<std::uint64_t>(b, kCount, 9);
    fx.WriteBytes(b);
    fx.Define();
    EXPECT_EQ(fx.table->OpenTable(0), dbrIntegrity);
    EXPECT_EQ(Read<std::uint32_t>(fx.Bytes(), 88 + 4), 0u);
}

// The free share between rows, read before the close, decides whether the close compacts. With
// these cases, 20 keeps the file and 22 or 30 compacts it.
TEST(Compaction, FreeShareDecidesAtClose) {
    struct Case {
        int rows;
        std::vector<std::uint64_t> deleted;
        int freeShare;
        bool compacted;
    };
    // Keys 30 to 50 make 21 deletions; twentyTwo adds key 51.
    std::vector<std::uint64_t> twentyOne;
    for (std::uint64_t k = 30; k < 51; ++k)
        twentyOne.push_back(k);
    std::vector<std::uint64_t> twentyTwo = twentyOne;
    twentyTwo.push_back(51);
    const std::vector<Case> cases = {
        {100, {}, 0, false},
        {10, {4, 5, 6}, 30, true},
        // The share is computed in extended precision from a single-precision row count:
        // 8 of 10 rows measure 19, 79 of 100 measure 20, 78 of 100 measure 22.
        {10, {4, 5}, 19, false},
        {100, twentyOne, 20, false},
        {100, twentyTwo, 22, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freeShare);
        TTestLog log;
        TFixture fx;
        ASSERT_EQ(fx.db->OpenDB(), dbrOk);
        for (int k = 1; k <= c.rows; ++k)
            fx.Insert64(k, 0);
        for (std::uint64_t k : c.deleted) {
            TDBWriteGuard guard(fx.table->Lock);
            fx.table->DeleteRow(fx.table->FindRow(0, Key(k)));
        }
        EXPECT_EQ(fx.table->FreePlaceBetweenRows(), c.freeShare);
        fx.table->CloseTable();
        // Compaction packs the kept rows from 88; without it the file keeps every slot. Deleting
        // 4, 5 and 6 of 10 gives 7 slots, 88 + 7 * kRowSize bytes, and a last row at 88 + 6 *
        // kRowSize.
        const int kept = c.rows - int(c.deleted.size());
        const int lastSlot = c.compacted ? kept : c.rows;
        EXPECT_EQ(QFileInfo(fx.Path()).size(), 88 + lastSlot * kRowSize);
        fx.Define();
        ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
        EXPECT_EQ(fx.Header().FirstRowId, 88u);
        EXPECT_EQ(fx.Header().LastRowId, 88u + (lastSlot - 1) * kRowSize);
        EXPECT_EQ(fx.Header().RowCount, std::uint64_t(kept));
        if (c.compacted) {
            // After compaction the search row is the last row.
            EXPECT_EQ(fx.Header().SearchRowId, fx.Header().LastRowId);
        }
        // Each key must be found exactly when it was not deleted.
        for (int k = 1; k <= c.rows; ++k)
            EXPECT_EQ(fx.IdOfKey(k) != 0,
                      std::find(c.deleted.begin(), c.deleted.end(), std::uint64_t(k)) == c.deleted.end());
    }
}

TEST(Compaction, SpansViewsAndKeepsLocks) {
    TTestLog log;
    TFixture fx;
    ASSERT_EQ(fx.db->OpenDB(), dbrOk);
    // Deleting every odd key leaves 10000 rows and a free share well over the threshold.
    constexpr int kRows = 20000; // about two and a third views
    for (int k = 1; k <= kRows; ++k)
        fx.Insert64(k, k % 5);
    for (int k = 1; k <= kRows; k += 2) {
        TDBWriteGuard guard(fx.table->Lock);
        fx.table->DeleteRow(fx.table->FindRow(0, Key(k)));
    }
    // Keep a row of the second view locked across the close.
    ASSERT_TRUE(fx.table->LockRow(fx.IdOfKey(15000), 0));
    EXPECT_GT(fx.table->FreePlaceBetweenRows(), 20);
    ASSERT_EQ(fx.table->CompactTable(true), dbrOk);
    // Rows are dense from 88; a row that does not fit starts the next view.
    const std::uint64_t perView = (655360 - 88) / kRowSize;
    EXPECT_EQ(fx.IdOfKey(2), 88u);
    EXPECT_EQ(fx.IdOfKey(2 * perView), 88u + (perView - 1) * kRowSize);
    EXPECT_EQ(fx.At(88 + (perView - 1) * kRowSize)->ForwardOffset, 0);
    EXPECT_EQ(fx.IdOfKey(2 * perView + 2), 655360u);
    EXPECT_EQ(fx.At(655360)->BackOffset, 0);
    EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
    fx.table->CloseTable();
    fx.Define();
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    // Only a lock carried into the compacted file can produce this warning on reopen.
    EXPECT_TRUE(HasEntry(log.Entries(), {"Row unlocked opening table."}));
    EXPECT_EQ(fx.Header().RowCount, std::uint64_t(kRows / 2));
    for (int k = 2; k <= kRows; k += 2)
        ASSERT_NE(fx.IdOfKey(k), 0u) << k;
}

// Compaction writes a new file and renames it over the table: a new file left by a kill is
// dropped at open, and a compaction that fails leaves the table whole.
TEST(Compaction, NewFileReplacesTheTable) {
    TTestLog log;
    TFixture fx;
    const QString spare = fx.Path() + ".compact";
    MakeFile(fx, 10);
    fx.WriteBytes(fx.Bytes()); // keep the file
    {
        // A partial spare file, as a killed compaction would leave, must be deleted by the next
        // open.
        QFile junk(spare);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write("half a table");
    }
    fx.Define();
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    EXPECT_FALSE(QFileInfo::exists(spare));
    // Deleting keys 2 to 5 of 10 frees 40 percent, so the next close tries to compact.
    for (std::uint64_t k : {2, 3, 4, 5}) {
        TDBWriteGuard guard(fx.table->Lock);
        fx.table->DeleteRow(fx.table->FindRow(0, Key(k)));
    }
    // The new file cannot be made: logged, and the table is closed as it was.
    ASSERT_TRUE(QDir().mkdir(spare));
    EXPECT_EQ(fx.table->CloseTable(), dbrOk);
    EXPECT_TRUE(HasEntry(log.Entries(), {"Error creating compacted table", "Fct:\"CompactTable\""}));
    EXPECT_EQ(QFileInfo(fx.Path()).size(), 88 + 10 * kRowSize);
    ASSERT_TRUE(QDir().rmdir(spare));
    fx.Define();
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    // The inode shows whether the table's name now belongs to a different file.
    auto inode = [&] {
        struct stat st {};
        stat(QFile::encodeName(fx.Path()).constData(), &st);
        return st.st_ino;
    };
    const auto before = inode();
    EXPECT_EQ(fx.table->CloseTable(), dbrOk);
    EXPECT_NE(inode(), before); // a new file took the table's name
    EXPECT_FALSE(QFileInfo::exists(spare));
    // Only 6 slots remain, keys 1 and 6 to 10, packed from 88.
    EXPECT_EQ(QFileInfo(fx.Path()).size(), 88 + 6 * kRowSize);
    fx.Define();
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    for (std::uint64_t k = 1; k <= 10; ++k)
        EXPECT_EQ(fx.IdOfKey(k) != 0, k < 2 || k > 5) << k;
}

TEST(Statistics, FullAndShortForms) {
    TTestLog log;
    TFixture fx;
    QStringList list;
    fx.table->GetDBStats(list, false);
    // A closed table yields this single line and nothing else.
    EXPECT_EQ(list, QStringList{"Error: Table closed!!!"});
    ASSERT_EQ(fx.db->OpenDB(), dbrOk);
    list.clear();
    fx.table->GetDBStats(list, false);
    ASSERT_GE(list.size(), 23);
    EXPECT_EQ(list[0], "CaptureExclusiveWriteProcessID: OFF");
    EXPECT_EQ(list[1], "Filesize: 76000 bytes");
    EXPECT_EQ(list[2], "# Row normal (Header/Count): 0/0");
    EXPECT_EQ(list[3], "# Row link (Count): 0");
    EXPECT_EQ(list[4], "Row Header size: 16 bytes");
    EXPECT_EQ(list[5], "Row size (min/max): 76/76 bytes");
    // With no rows measured, the minimum shows as the largest int and the mean and maximum as 0.
    EXPECT_EQ(list[6], "Row size (min/mean/max): 2147483647/0/0 bytes");
    EXPECT_EQ(list[7], "BeginRows:    0x000058");
    EXPECT_EQ(list[8], "First rowID:  0x000000");
    EXPECT_EQ(list[11], "# ExtendId: 1");
    EXPECT_EQ(list[12], "File size: 76000 bytes. 74 kb. (1 MapViews)");
    EXPECT_EQ(list[13], "Free place b/t rows: 0%");
    // The end space is the file minus the 88-byte header, 76000 - 88 = 75912 bytes, which holds
    // 998 rows.
    EXPECT_EQ(list[14], "Free place at end of file: 75912 bytes. (998 rows.)");
    EXPECT_EQ(list[16], "Mapping:");
    EXPECT_EQ(list[19], "Index:");
    EXPECT_EQ(list[20], "Idx on FieldID:0 \"Key\" UNIQUE # Keys=0");
    EXPECT_EQ(list[21], "Idx on FieldID:1 \"Group\" NON UNIQUE # Keys=0.  # Rows=0");
    EXPECT_EQ(list.last(), "# locked rows=0");

    for (int k = 1; k <= 3; ++k)
        fx.Insert64(k, 4);
    // Locking key 2's row makes the short form end with "# LR=1".
    fx.table->LockRow(fx.IdOfKey(2), 0);
    // A header row count of 5 against 3 rows on the chain is flagged.
    const_cast<TDBLiteTableHeader&>(fx.Header()).RowCount = 5;
    list.clear();
    fx.table->GetDBStats(list, true);
    EXPECT_EQ(list, (QStringList{"CaptureExclusiveWriteProcessID: OFF", "Filesize: 76000 bytes",
                                 "# Row normal (Header/Count): 5/3 !!!!!", "# Row link (Count): 0",
                                 "BFLS=0000580000580000F00000F0", "# ExtendId: 1",
                                 "File size: 76000 bytes. 74 kb. (1 MapViews)", "Free place b/t rows: -66%",
                                 "Free place at end of file: 75684 bytes. (995 rows.)", "", "# LR=1"}));
    // The true count is put back so the header again agrees with the chain.
    const_cast<TDBLiteTableHeader&>(fx.Header()).RowCount = 3;
}

// Two rows of a file with one unique key: the first in file order is indexed, and
// deleting the other one leaves it findable.
TEST(Indexes, DuplicateUniqueKeyInFile) {
    TTestLog log;
    TFixture fx;
    QByteArray b = MakeFile(fx, 3);
    // Row 3's eight key bytes at +16 are overwritten with row 2's, so two rows carry key 2.
    b.replace(kRow3 + 16, 8, b.mid(kRow2 + 16, 8)); // row 3 takes row 2's key
    fx.WriteBytes(b);
    fx.Define();
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    // The index built at open keeps row 2, the first of the two in file order.
    EXPECT_EQ(fx.IdOfKey(2), std::uint64_t(kRow2));
    TDBWriteGuard guard(fx.table->Lock);
    // Deleting the duplicate row 3 by its position must not remove key 2 from the index.
    EXPECT_EQ(fx.table->DeleteRow(fx.table->File->RowPointer(kRow3)), 0);
    EXPECT_EQ(fx.IdOfKey(2), std::uint64_t(kRow2));
    std::uint64_t count = 0;
    fx.table->FindRowNth(1, 0, 0, &count); // the clash at build left row 3 (group 0) out of later indexes
    EXPECT_EQ(count, 0u);
}
