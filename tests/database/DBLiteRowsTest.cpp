// Rows: placement in the chain, deletion, reuse of room, growth, unique clashes and row locks.
#include "DBTestSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include "core/ExceptionEx.h"
#include "core/Logs.h"

#include <QFileInfo>

#include <csignal>
#include <cstring>
#include <random>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dbtest;

namespace {

struct TOpen : TFixture {
    TTestLog log;
    explicit TOpen(bool reuse = false) : TFixture(reuse) { EXPECT_EQ(db->OpenDB(), dbrOk); }
    int Delete(std::uint64_t key) {
        TDBWriteGuard guard(table->Lock);
        return table->DeleteRow(table->FindRow(0, Key(key)));
    }
    std::uint32_t Rows() {
        std::uint32_t rows, links;
        table->CountRows(rows, links);
        return rows;
    }
};

} // namespace

// One table through the placement cases, each step checked against the header and the row headers.
TEST(Rows, PlacementScenario) {
    TOpen fx;
    const int R = kRowSize;

    // First insert: at 88, alone in its view.
    EXPECT_EQ(fx.Insert64(1, 0), 88u);
    EXPECT_EQ(fx.Header().RowCount, 1u);
    EXPECT_EQ(fx.Header().FirstRowId, 88u);
    EXPECT_EQ(fx.Header().LastRowId, 88u);
    EXPECT_EQ(fx.Header().SearchRowId, 88u);
    EXPECT_EQ(fx.At(88)->BackOffset, 0);
    EXPECT_EQ(fx.At(88)->ForwardOffset, 0);

    // Deleting the only row empties the header; the next row goes to 88 again.
    EXPECT_EQ(fx.Delete(1), 0);
    EXPECT_EQ(fx.Header().RowCount, 0u);
    EXPECT_EQ(fx.Header().FirstRowId + fx.Header().LastRowId + fx.Header().SearchRowId, 0u);
    EXPECT_EQ(fx.IdOfKey(1), 0u);
    EXPECT_EQ(fx.Insert64(2, 0), 88u);

    // Rows follow one another; deleting the last of the view makes its predecessor the last row.
    EXPECT_EQ(fx.Insert64(3, 0), 88u + R);
    EXPECT_EQ(fx.Insert64(4, 0), 88u + 2 * R);
    EXPECT_EQ(fx.At(88 + R)->ForwardOffset, R);
    EXPECT_EQ(fx.At(88 + 2 * R)->BackOffset, R);
    EXPECT_EQ(fx.Delete(4), 0);
    EXPECT_EQ(fx.Header().LastRowId, 88u + R);
    EXPECT_EQ(fx.At(88 + R)->ForwardOffset, 0);
    EXPECT_EQ(fx.Insert64(5, 0), 88u + 2 * R); // right after the predecessor

    // Deleting in the middle merges the room into the previous row (a dead header).
    EXPECT_EQ(fx.Delete(3), 0);
    EXPECT_EQ(fx.At(88)->ForwardOffset, 2 * R);
    EXPECT_EQ(fx.At(88 + 2 * R)->BackOffset, 2 * R);
    EXPECT_EQ(fx.Rows(), 2u);

    // Deleting the first row of a view that has a successor leaves an empty link row.
    EXPECT_EQ(fx.Delete(2), 0);
    EXPECT_EQ(fx.At(88)->Kind, rkLink);
    EXPECT_EQ(fx.At(88)->DataSize, 0);
    EXPECT_EQ(fx.Header().FirstRowId, 88u);
    EXPECT_EQ(fx.Header().RowCount, 1u);

    // A unique clash leaves nothing behind: no row, no count, no index entry, no lock.
    const std::uint64_t before = fx.Header().LastRowId;
    EXPECT_EQ(fx.Insert(5, 9, true), nullptr);
    EXPECT_EQ(fx.Header().RowCount, 1u);
    EXPECT_EQ(fx.Header().LastRowId, before);
    EXPECT_EQ(fx.Rows(), 1u);
    EXPECT_EQ(fx.table->FindRowNth(1, 9, 0, nullptr), nullptr);
    EXPECT_EQ(fx.IdOfKey(5), before);
    EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
}

TEST(Rows, ReuseOfFreedRoom) {
    TOpen fx(true);
    for (std::uint64_t k = 1; k <= 4; ++k)
        fx.Insert64(k, 0);
    EXPECT_EQ(fx.Delete(1), 0); // first row: an empty link row
    EXPECT_EQ(fx.Header().SearchRowId, 88u);
    const std::uint64_t count = fx.Header().RowCount;
    EXPECT_EQ(fx.Insert64(9, 0), 88u); // taken in place without relinking
    EXPECT_EQ(fx.Header().RowCount, count + 1);
    EXPECT_EQ(fx.At(88)->ForwardOffset, kRowSize);
    EXPECT_EQ(fx.Delete(3), 0);              // middle row: room merged into its predecessor's slack
    EXPECT_EQ(fx.Header().SearchRowId, 88u); // moves back only for a deletion at or before it
    EXPECT_EQ(fx.Insert64(10, 0), 88u + 2 * kRowSize);
    EXPECT_EQ(fx.Rows(), 4u);
    EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
}

// Random inserts and deletions; after each step the chain is walked both ways from the file's
// bytes, so that a stale back offset is seen at once and not mended later by the check at open.
// A row linked into freed room has its successor deleted next, which follows that back offset.
TEST(Rows, RandomStepsKeepTheChainBothWays) {
    for (const bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "reusing room" : "appending");
        TOpen fx(reuse);
        std::mt19937 random(reuse ? 11 : 7);
        std::set<std::uint64_t> keys;
        std::uint64_t next = 1;
        int successorsDeleted = 0;
        // Each operation is followed by the walk, the deletion of a successor too.
        const auto walked = [&](int step) {
            const TChainWalk walk = WalkChain(fx.Bytes());
            EXPECT_EQ(walk.Fault, "") << "step " << step;
            EXPECT_EQ(std::set<std::uint64_t>(walk.Keys.begin(), walk.Keys.end()), keys) << "step " << step;
            return walk.Fault.empty();
        };
        for (int step = 0; step < 3000; ++step) {
            if (keys.empty() || random() % 100 < 55) {
                const std::uint64_t last = fx.Header().LastRowId;
                const std::uint64_t id = fx.Insert64(next, 0);
                ASSERT_NE(id, 0u);
                keys.insert(next++);
                ASSERT_TRUE(walked(step));
                const TDBLiteRowHeader* h = fx.At(id);
                const std::uint64_t successor = h->ForwardOffset ? id + h->ForwardOffset : 0;
                if (id < last && successor && fx.At(successor)->Kind == rkRow) {
                    std::uint64_t key;
                    std::memcpy(&key, fx.table->File->RowPointer(successor) + kDBLiteRowHeaderSize, 8);
                    ASSERT_EQ(fx.Delete(key), 0);
                    keys.erase(key);
                    ++successorsDeleted;
                    ASSERT_TRUE(walked(step));
                }
            } else {
                auto it = keys.begin();
                std::advance(it, random() % keys.size());
                ASSERT_EQ(fx.Delete(*it), 0);
                keys.erase(it);
                ASSERT_TRUE(walked(step));
            }
        }
        if (reuse) {
            EXPECT_GT(successorsDeleted, 50);
        }
        EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
    }
}

// Growth of the file and the jump to the next view, with their log entries.
TEST(Rows, ExtensionAndViewOverflow) {
    TOpen fx;
    const std::uint64_t perFirstView = (655360 - 88) / kRowSize; // 8621 rows fit in view 0
    for (std::uint64_t k = 1; k <= 998; ++k)
        ASSERT_NE(fx.Insert64(k, 0), 0u);
    EXPECT_EQ(fx.table->File->MappedSize, 76000u);
    EXPECT_TRUE(fx.log.Entries().filter("Extending table").isEmpty());
    ASSERT_NE(fx.Insert64(999, 0), 0u); // 88 + 999 x 76 > 76000
    EXPECT_EQ(fx.table->File->MappedSize, 114000u);
    const QStringList entries = fx.log.Entries();
    EXPECT_TRUE(
        HasEntry(entries, {"Extending table Begin", "Table=T.  Prev file size=76000 bytes.  PrevExtendId=1",
                           "Ln:3683", "[Info]"}));
    EXPECT_TRUE(HasEntry(
        entries, {"Extending table End", "Table=T.  New file size=114000 bytes.  NewExtendId=2", "Ln:3692"}));
    for (std::uint64_t k = 1000; k <= perFirstView; ++k)
        ASSERT_NE(fx.Insert64(k, 0), 0u);
    const std::uint64_t lastOfView0 = 88 + (perFirstView - 1) * kRowSize;
    EXPECT_EQ(fx.Header().LastRowId, lastOfView0);
    EXPECT_EQ(fx.Insert64(perFirstView + 1, 0), 655360u); // does not fit: first byte of view 1
    EXPECT_EQ(fx.At(655360)->BackOffset, 0);
    EXPECT_EQ(fx.At(lastOfView0)->ForwardOffset, 0);
    EXPECT_EQ(fx.IdOfKey(1), 88u);
    EXPECT_EQ(fx.IdOfKey(perFirstView + 1), 655360u);
    EXPECT_EQ(fx.Rows(), perFirstView + 1);
    // Deleting the only row of view 1 leaves an empty link row there and the last row in view 0.
    EXPECT_EQ(fx.Delete(perFirstView + 1), 0);
    EXPECT_EQ(fx.At(655360)->Kind, rkLink);
    EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
}

TEST(Rows, FieldsAndLookups) {
    TOpen fx;
    std::uint8_t* row = fx.Insert(1, 7);
    ASSERT_NE(row, nullptr);
    TDBWriteGuard guard(fx.table->Lock);
    // Counter column: the given value is ignored, the next counter value is stored.
    EXPECT_EQ(fx.table->GetFieldValue(row, 2), 1u);
    EXPECT_TRUE(fx.table->SetFieldValue(row, 2, 500));
    EXPECT_EQ(fx.table->GetFieldValue(row, 2), 2u);
    // An indexed field is found under its new value only.
    EXPECT_TRUE(fx.table->SetFieldValue(row, 1, 0xFFFFFFFF));
    EXPECT_EQ(fx.table->GetFieldValue(row, 1), 4294967295u);
    EXPECT_EQ(fx.table->FindRowNth(1, 7, 0, nullptr), nullptr);
    EXPECT_EQ(fx.table->FindRowNth(1, 0xFFFFFFFF, 0, nullptr), row);
    EXPECT_EQ(fx.table->GetFieldValue(row, 0), 0u); // a key field has no integer value
    // Rows of one key in ascending row id order, and the count in every call.
    auto insert = [&](std::uint64_t key) {
        const TRow r = MakeRow(key, 3);
        return fx.table->File->RowIdOf(fx.table->InsertRow(&r, 0, false));
    };
    const std::uint64_t ids[] = {insert(2), insert(3), insert(4)};
    const std::uint64_t b = ids[1], c = ids[2];
    std::uint64_t count = 0;
    for (std::uint32_t n = 0; n < 3; ++n) {
        std::uint8_t* r = fx.table->FindRowNth(1, 3, n, &count);
        EXPECT_EQ(fx.table->File->RowIdOf(r), ids[n]);
        EXPECT_EQ(count, 3u);
    }
    EXPECT_EQ(fx.table->FindRowNth(1, 3, 3, &count), nullptr);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(fx.table->FindRowNth(0, 3, 0, &count), nullptr); // a unique index
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(fx.table->FindRow(0, Key(99)), nullptr);
    EXPECT_EQ(fx.table->FindNextRowByKey(2, 5, nullptr), fx.table->File->RowPointer(c));
    EXPECT_EQ(fx.table->FindNextRowByKey(2, 5, fx.table->File->RowPointer(c)), nullptr);
    // Null rows are refused, never written through.
    EXPECT_FALSE(fx.table->SetFieldValue(nullptr, 1, 1));
    EXPECT_EQ(fx.table->DeleteRow(nullptr), 1);
    fx.table->SetFieldBytes(nullptr, 3, "x");
    fx.table->ReadRow(nullptr, nullptr);
    TRow back{};
    fx.table->ReadRow(fx.table->File->RowPointer(b), &back);
    EXPECT_EQ(back.Payload[0], 3);
}

// What the engine cannot serve is refused when it is asked, not found out later.
TEST(Rows, RefusedAtInsertAndDefinition) {
    TOpen fx;
    const TRow r = MakeRow(1, 2);
    {
        TDBWriteGuard guard(fx.table->Lock);
        for (std::int32_t length : {-1, -59, 59, 1, 61})
            EXPECT_EQ(fx.table->InsertRow(&r, length, false), nullptr) << length;
        EXPECT_EQ(fx.table->InsertRow(&r, kDataSize, false), fx.table->File->RowPointer(88));
    }
    EXPECT_EQ(fx.Header().RowCount, 1u);
    EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);

    // A non-unique index on a table that reuses room: refused, and the log says why.
    EXPECT_EQ(fx.db->DefineTable("R", kFields, 4, 1, true), nullptr);
    EXPECT_TRUE(
        HasEntry(fx.log.Entries(), {"DBLite: Table definition refused", "Table = R. Field 1", "[Error]"}));
    EXPECT_NE(fx.db->DefineTable("R", kReuseFields, 4, 1, true), nullptr);
    EXPECT_NE(fx.db->DefineTable("N", kFields, 4, 1, false), nullptr);
}

TEST(Rows, CharFieldAlwaysEndsItsText) {
    static constexpr auto n = Charcrypt::MakeStoredText("C", 1);
    const TDBLiteFieldDesc fields[] = {{n.data(), TDBLiteFieldType::CHAR, 8, 0, 0},
                                       {n.data(), TDBLiteFieldType::BINARY, 4, 0, 0}};
    TTestLog log;
    TFixture fx;
    TDBLiteTable* t = fx.db->DefineTable("C", fields, 2, 1, false);
    ASSERT_EQ(t->CreateTable(false), dbrOk);
    ASSERT_EQ(t->OpenTable(0), dbrOk);
    const char image[12] = {'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 'Z', 1, 2, 3, 4};
    TDBWriteGuard guard(t->Lock);
    std::uint8_t* row = t->InsertRow(image, 0, false);
    struct Case {
        const char* text;
        QByteArray stored;
    };
    for (const Case& c : {Case{"abcdefghijk", QByteArray("abcdefg\0", 8)},
                          Case{"ab", QByteArray("ab\0\0\0\0\0\0", 8)}, Case{"", QByteArray(8, '\0')}}) {
        t->SetFieldBytes(row, 0, c.text);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(row + 16), 8), c.stored) << c.text;
        EXPECT_EQ(row[24], 1); // the next field is untouched
    }
    t->SetFieldBytes(row, 1, "wxyz");
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(row + 24), 4), "wxyz");
}

TEST(Rows, DeleteRowsByKeyReportsWhatItDeleted) {
    TOpen fx;
    for (std::uint64_t k = 1; k <= 3; ++k)
        fx.Insert64(k, 5);
    fx.Insert64(4, 6);
    const std::uint64_t locked = fx.IdOfKey(2);
    ASSERT_TRUE(fx.table->LockRow(locked, 0));
    TDBWriteGuard guard(fx.table->Lock);
    EXPECT_EQ(fx.table->DeleteRowsByKey(1, 5), 2u);
    std::uint64_t count = 0;
    EXPECT_EQ(fx.table->File->RowIdOf(fx.table->FindRowNth(1, 5, 0, &count)), locked); // still indexed
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(fx.table->DeleteRowsByKey(1, 77), 0u);
    // Without an index: a scan of the chain (field 2 is the counter: row of key 4 holds 4).
    EXPECT_EQ(fx.table->DeleteRowsByKey(2, 4), 1u);
    EXPECT_EQ(fx.table->DeleteRowsByKey(2, 2), 0u); // the locked row stays
    EXPECT_EQ(fx.Rows(), 1u);
    EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
}

// Row locks between threads; a thread that ends gives its locks back.
TEST(Rows, RowLocksAcrossThreads) {
    TOpen fx;
    const std::uint64_t id = fx.Insert64(1, 0);
    ASSERT_TRUE(fx.table->LockRow(id, 0));
    EXPECT_TRUE(fx.table->LockRow(id, 0)); // its own row: no wait for itself
    EXPECT_EQ(fx.Delete(1), 1);            // a locked row is not deleted
    std::thread other([&] {
        fx.table->RegisterThread();
        EXPECT_FALSE(fx.table->LockRow(id, -1));
        EXPECT_TRUE(fx.table->UnlockRow(id, false)); // was locked; not ours: stays
        EXPECT_FALSE(fx.table->LockRow(id, -1));
        fx.table->UnregisterThread();
    });
    other.join();
    EXPECT_FALSE(fx.table->LockRow(0, 0));

    std::atomic<bool> waiting{false}, got{false};
    std::thread waiter([&] {
        fx.table->RegisterThread();
        waiting = true;
        got = fx.table->LockRow(id, 0); // waits until the row is free
        fx.table->UnregisterThread();   // ends holding the row: gives it back
    });
    while (!waiting)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(got);
    EXPECT_TRUE(fx.table->UnlockRow(id, false));
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(fx.At(id)->LockOwner, 0u);
    EXPECT_FALSE(fx.table->UnlockRow(id, false));

    // A lock taken at insertion, released by force by another thread.
    const std::uint64_t second = fx.Insert64(2, 0, true);
    EXPECT_EQ(fx.At(second)->LockOwner, DBLiteThreadId());
    std::thread forcer([&] {
        fx.table->RegisterThread();
        EXPECT_TRUE(fx.table->UnlockRow(second, true));
        fx.table->UnregisterThread();
    });
    forcer.join();
    EXPECT_EQ(fx.At(second)->LockOwner, 0u);
}

// Several threads change rows while one walks the chain; at the end chain, header and indexes agree.
TEST(Rows, ThreadedStress) {
    TOpen fx;
    constexpr int kWriters = 4, kPerWriter = 1500;
    std::atomic<bool> done{false};
    std::atomic<int> walks{0}, badWalks{0};
    std::thread checker([&] {
        fx.table->RegisterThread();
        while (!done) {
            TDBReadGuard guard(fx.table->Lock);
            std::uint32_t rows, links;
            fx.table->CountRows(rows, links);
            if (rows != fx.Header().RowCount) ++badWalks;
            ++walks;
        }
        fx.table->UnregisterThread();
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            fx.table->RegisterThread();
            for (int i = 0; i < kPerWriter; ++i) {
                const std::uint64_t key = std::uint64_t(w) << 32 | i;
                std::uint64_t id;
                {
                    TDBWriteGuard guard(fx.table->Lock);
                    const TRow r = MakeRow(key, i % 7);
                    id = fx.table->File->RowIdOf(fx.table->InsertRow(&r, 0, false));
                }
                fx.table->LockRow(id, 0);
                {
                    TDBReadGuard guard(fx.table->Lock);
                    TRow back{};
                    std::uint8_t* row = fx.table->FindRow(0, Key(key));
                    fx.table->ReadRow(row, &back);
                    EXPECT_EQ(back.Group, std::uint32_t(i % 7));
                }
                {
                    TDBWriteGuard guard(fx.table->Lock);
                    fx.table->SetFieldValue(fx.table->File->RowPointer(id), 1, 100 + w);
                }
                fx.table->UnlockRow(id, false);
                if (i % 3 == 0) {
                    TDBWriteGuard guard(fx.table->Lock);
                    EXPECT_EQ(fx.table->DeleteRow(fx.table->FindRow(0, Key(key))), 0);
                }
            }
            fx.table->UnregisterThread();
        });
    for (auto& t : writers)
        t.join();
    done = true;
    checker.join();
    EXPECT_GT(walks, 0);
    EXPECT_EQ(badWalks, 0);
    const std::uint64_t expected = kWriters * (kPerWriter - (kPerWriter + 2) / 3);
    EXPECT_EQ(fx.Header().RowCount, expected);
    EXPECT_EQ(fx.Rows(), expected);
    std::uint64_t listed = 0, count = 0;
    for (int w = 0; w < kWriters; ++w) {
        fx.table->FindRowNth(1, 100 + w, 0, &count);
        listed += count;
    }
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(fx.table->CheckTableIntegrity(), dbrOk);
}

// A file that cannot grow (here: a file size limit) makes the insert fail with an error, not a fault;
// the rows already there stay readable.
TEST(Rows, FileThatCannotGrow) {
    TFixture fx;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Logs = nullptr;
        signal(SIGXFSZ, SIG_IGN);
        if (fx.db->OpenDB() != dbrOk) _exit(2);
        const rlimit limit{200000, 200000};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::uint64_t k = 1;
        try {
            for (; k < 100000; ++k)
                fx.Insert(k, 0);
            _exit(3);
        } catch (const ExceptionEx& e) {
            if (e.Message != "Error Opening table" || e.ErrorCode != EFBIG) _exit(4);
        }
        if (fx.table->State != tsBusy || fx.Insert(k, 0) != nullptr) _exit(5);
        TDBReadGuard guard(fx.table->Lock);
        if (fx.IdOfKey(1) != 88 || fx.IdOfKey(k - 1) == 0) _exit(6);
        fx.table->CloseTable(); // busy: neither compacted nor cut
        _exit(QFileInfo(fx.Path()).size() == 171000 ? 0 : 7);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
