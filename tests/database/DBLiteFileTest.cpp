// Table files: fresh bytes, header validation, growth series, views per thread.
#include "DBTestSupport.h"
#include "TestSupport.h"

#include "core/ExceptionEx.h"

#include <gtest/gtest.h>

#include "core/Logs.h"

#include <QFileInfo>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace dbtest;

// The fresh-file layout by offset: a 6-byte signature and type, filler up to 24, header fields
// from 24 to 44, zeroed counters and row ids, the data marker at 80, and rows from 88 onward. The
// file starts with room for 1000 rows of maximum size, all zero after the header.
TEST(TableFile, FreshFileBytes) {
    TFixture fx;
    ASSERT_EQ(fx.table->CreateTable(false), dbrOk);
    const QByteArray b = fx.Bytes();
    ASSERT_EQ(b.size(), kRowSize * 1000);
    // Byte 3 belongs to the signature, byte 4 is the format byte and byte 5 is the table type;
    // CheckHeaderCases damages each of these and gets a different result code.
    EXPECT_EQ(b.left(6), QByteArray("DBLT\x01T", 6));
    EXPECT_EQ(b.mid(6, 18), QByteArray(18, 'X'));
    EXPECT_EQ(Read<std::uint64_t>(b, 24), 0u);       // row count
    EXPECT_EQ(Read<std::uint16_t>(b, 32), 0u);       // reserved
    EXPECT_EQ(Read<std::uint16_t>(b, 34), 10u);      // view units
    EXPECT_EQ(Read<std::uint16_t>(b, 36), 1u);       // version
    EXPECT_EQ(Read<std::uint16_t>(b, 38), 4u);       // field count
    EXPECT_EQ(Read<std::uint16_t>(b, 40), kRowSize); // minimum row size
    EXPECT_EQ(Read<std::uint16_t>(b, 42), kRowSize); // maximum row size
    EXPECT_EQ(b.mid(44, 36), QByteArray(36, '\0'));  // counters and row ids
    EXPECT_EQ(b.mid(80, 8), QByteArray("<=DATA=>"));
    EXPECT_EQ(b.mid(88), QByteArray(b.size() - 88, '\0'));

    // Opening maps view 0, which writes the first empty link row at 88.
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    ASSERT_EQ(fx.table->CloseTable(), dbrOk);
    const QByteArray c = fx.Bytes();
    ASSERT_EQ(c.size(), 88); // an empty table is cut after its header
    // Reopened at 88 bytes, it grows to its next size at the first insert.
    TTestLog log;
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    // The first row always lands at 88, right after the header, whatever the file size.
    EXPECT_EQ(fx.Insert64(1, 1), 88u);
    // Growth follows NextSizeAfter: 1000 rows times 1.5 gives 1500 rows. The file on disk grows
    // with the mapping.
    EXPECT_EQ(fx.table->File->MappedSize, std::uint64_t(kRowSize) * 1500);
    EXPECT_EQ(QFileInfo(fx.Path()).size(), kRowSize * 1500);
}

// The row header occupies 16 bytes at the row id: a signature byte, a kind byte ('C' for a row),
// the lock owner at +4, back and forward offsets at +8 and +10, and the data size at +12. Field
// data starts at +16.
TEST(TableFile, FirstRowHeader) {
    TFixture fx;
    TTestLog log;
    EXPECT_EQ(fx.table->OpenTable(0), dbrException); // never created
    ASSERT_EQ(fx.db->OpenDB(), dbrOk);
    const std::uint64_t id = fx.Insert64(7, 1);
    EXPECT_EQ(id, 88u);
    fx.table->CloseTable();
    const QByteArray b = fx.Bytes();
    // Closing cuts the file after the last row, so one row leaves 88 plus one row size.
    ASSERT_EQ(b.size(), 88 + kRowSize);
    EXPECT_EQ(b[88], 'X');
    EXPECT_EQ(b[89], 'C');
    EXPECT_EQ(Read<std::uint32_t>(b, 92), 0u); // lock owner
    EXPECT_EQ(Read<std::uint16_t>(b, 96), 0u); // back
    EXPECT_EQ(Read<std::uint16_t>(b, 98), 0u); // forward
    EXPECT_EQ(Read<std::uint16_t>(b, 100), kDataSize);
    EXPECT_EQ(Read<std::uint64_t>(b, 24), 1u);
    EXPECT_EQ(Read<std::uint64_t>(b, 56), 88u); // first
    EXPECT_EQ(Read<std::uint64_t>(b, 64), 88u); // last
    EXPECT_EQ(Read<std::uint32_t>(b, 44), 1u);  // 32-bit counter drawn by the insert
    // The counter column sits 36 bytes into the row data and holds the same value as the header's
    // 32-bit counter at 44.
    EXPECT_EQ(Read<std::uint32_t>(b, 88 + 16 + 36), 1u);
}

// Each case damages a freshly created file and checks three things: the open result, the table
// state, and whether the header error is logged.
TEST(TableFile, CheckHeaderCases) {
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> damage;
        int result;
    };
    // The results show what is actually validated. The filler bytes and the data marker are not
    // checked. A wrong signature, or a file shorter than the header, gives dbrNotDBLT. When both
    // the format and the type are wrong, dbrBadHeader wins, so the format is checked before the
    // type.
    const std::vector<Case> cases = {
        {"sound", [](QByteArray&) {}, dbrOk},
        {"prefix filler and marker are not checked",
         [](QByteArray& b) {
             b[6] = 'Q';
             b[23] = 0;
             b[84] = '?';
         },
         dbrOk},
        {"not DBLT", [](QByteArray& b) { b[3] = 'X'; }, dbrNotDBLT},
        {"format byte 2", [](QByteArray& b) { b[4] = 2; }, dbrBadHeader},
        {"format byte 2 and type U",
         [](QByteArray& b) {
             b[4] = 2;
             b[5] = 'U';
         },
         dbrBadHeader},
        {"type U", [](QByteArray& b) { b[5] = 'U'; }, dbrBadType},
        {"version", [](QByteArray& b) { Write<std::uint16_t>(b, 36, 2); }, dbrBadHeader},
        {"field count", [](QByteArray& b) { Write<std::uint16_t>(b, 38, 5); }, dbrBadHeader},
        {"minimum row size", [](QByteArray& b) { Write<std::uint16_t>(b, 40, 75); }, dbrBadHeader},
        {"maximum row size", [](QByteArray& b) { Write<std::uint16_t>(b, 42, 77); }, dbrBadHeader},
        {"zero view units", [](QByteArray& b) { Write<std::uint16_t>(b, 34, 0); }, dbrBadHeader},
        {"shorter than the header", [](QByteArray& b) { b.truncate(50); }, dbrNotDBLT},
        {"one byte", [](QByteArray& b) { b.truncate(1); }, dbrNotDBLT},
    };
    // Each case gets its own log and fixture, so one case's damage cannot carry into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTestLog log;
        TFixture fx;
        ASSERT_EQ(fx.table->CreateTable(false), dbrOk);
        QByteArray b = fx.Bytes();
        c.damage(b);
        fx.WriteBytes(b);
        EXPECT_EQ(fx.table->OpenTable(0), c.result);
        // A failed open leaves the table closed, not half open.
        EXPECT_EQ(fx.table->State, c.result == dbrOk ? tsOpen : tsClosed);
        EXPECT_EQ(HasEntry(log.Entries(), {"DBLite: Header error", "Table = T"}), c.result != dbrOk);
    }
}

// ExtendId counts the growth step a size belongs to. With row size 288, step 1 ends at 1000 rows
// (288000) and each later step is 1.5 times the one before. So 288001 is step 2, 432001 is step 3,
// and 2187000 is step 6.
TEST(TableFile, ExtendIdAndNextSize) {
    struct Case {
        std::uint64_t size;
        int extendId;
    };
    for (const Case& c : std::vector<Case>{{0, 0},
                                           {1, 1},
                                           {287999, 1},
                                           {288000, 1},
                                           {288001, 2},
                                           {432000, 2},
                                           {432001, 3},
                                           {648000, 3},
                                           {2187000, 6}})
        EXPECT_EQ(TDBLiteTable::ExtendId(c.size, 288), c.extendId) << c.size;

    // The growth series for maximum row size 28, and for 288 with sizes cut at close.
    std::uint64_t size = 0;
    // Each size is the previous one times 1.5, rounded down. For example, 212625 × 1.5 = 318937.5
    // is stored as 318937.
    for (std::uint64_t expected : {28000, 42000, 63000, 94500, 141750, 212625, 318937, 478406}) {
        size = TDBLiteTable::NextSizeAfter(size, 28);
        EXPECT_EQ(size, expected);
    }
    size = 0;
    for (std::uint64_t expected : {288000, 432000, 648000, 972000, 1458000, 2187000}) {
        size = TDBLiteTable::NextSizeAfter(size, 288);
        EXPECT_EQ(size, expected);
    }
    // NextSizeAfter returns the step after the one ExtendId gives. 300000 is in step 2 (at most
    // 432000), so the result is step 3, 648000. 200000 is in step 1, so the result is 432000.
    EXPECT_EQ(TDBLiteTable::NextSizeAfter(300000, 288), 648000u);
    EXPECT_EQ(TDBLiteTable::NextSizeAfter(200000, 288), 432000u);
    // A negative row size marks variable-length rows; its absolute value sets the sizes.
    EXPECT_EQ(TDBLiteTable::NextSizeAfter(0, -288), 288000u); // variable rows: absolute size
}

// A file counts as existing only when it has at least one byte.
TEST(TableFile, ExistsOnlyWithBytes) {
    TFixture fx;
    EXPECT_FALSE(fx.table->TableFileExists());
    fx.WriteBytes("");
    EXPECT_FALSE(fx.table->TableFileExists());
    fx.WriteBytes("x");
    EXPECT_TRUE(fx.table->TableFileExists());
}

// Without overwrite, an existing non-empty file gives dbrFileExists. While the table is open, both
// create and a second open give dbrWrongState, and the table stays open.
TEST(TableFile, CreateTableStates) {
    TTestLog log;
    TFixture fx;
    fx.WriteBytes(""); // a zero-length file is missing: created without overwrite
    EXPECT_EQ(fx.table->CreateTable(false), dbrOk);
    EXPECT_EQ(fx.table->CreateTable(false), dbrFileExists);
    EXPECT_EQ(fx.table->CreateTable(true), dbrOk);
    ASSERT_EQ(fx.table->OpenTable(0), dbrOk);
    EXPECT_EQ(fx.table->CreateTable(true), dbrWrongState);
    EXPECT_EQ(fx.table->OpenTable(0), dbrWrongState);
    EXPECT_EQ(fx.table->State, tsOpen);
}

// Geometry of the views for the sizes a file is opened at.
TEST(TableFile, ViewGeometry) {
    // The expected values follow from views of 655360 bytes (10 units of 65536). 1000000 bytes
    // need 2 views, the last of 344640 bytes. 1310720 fills exactly 2 views. 2000000 needs 4
    // views, with a last view of 2000000 − 3 × 655360 = 33920. Opening below the file size maps
    // only 500000 and logs the warning.
    struct Case {
        std::uint64_t fileSize, openSize, mapped, views, lastView;
        bool warning;
    };
    const std::vector<Case> cases = {
        {1000000, 0, 1000000, 2, 344640, false},
        {1310720, 0, 1310720, 2, 655360, false},
        {1000000, 2000000, 2000000, 4, 33920, false},
        {1000000, 500000, 500000, 1, 500000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.openSize);
        TTestLog log;
        QTemporaryDir dir;
        const QString path = dir.path() + "/G.dbl";
        {
            TDBLiteFile f(path, 88);
            f.CreateTable(c.fileSize);
            // The view units are written into the header before closing, so the reopened file uses
            // 655360-byte views.
            f.Header->ViewUnits = 10;
            f.CloseTable(kDBLiteAllBits);
        }
        TDBLiteFile f(path, 88);
        f.OpenTable(c.openSize);
        EXPECT_EQ(f.MappedSize, c.mapped);
        EXPECT_EQ(f.ViewSize, 655360u);
        EXPECT_EQ(std::uint64_t(f.ViewCount), c.views);
        EXPECT_EQ(f.LastViewSize, c.lastView);
        // A larger open size grows the file on disk; a smaller one leaves the file at its own
        // size.
        EXPECT_EQ(QFileInfo(path).size(), qint64(std::max(c.fileSize, c.openSize)));
        EXPECT_EQ(
            HasEntry(log.Entries(), {"DBlite warning: Table mapped with smaller size than real file size!!"}),
            c.warning);
        // New bytes read as zeros, and the last view ends with the mapping.
        const TDBLiteThreadView& v = f.MapView(f.ViewCount - 1);
        EXPECT_EQ(v.ViewOffset + v.ViewSize, c.mapped);
        EXPECT_EQ(v.MappedPointer[v.ViewSize - 1], 0);
        f.CloseTable(88);
        // CloseTable(88) leaves the file at 88 bytes.
        EXPECT_EQ(QFileInfo(path).size(), 88);
    }
}

TEST(TableFile, MapViewAndSlots) {
    TTestLog log;
    QTemporaryDir dir;
    const QString path = dir.path() + "/V.dbl";
    TDBLiteFile f(path, 88);
    // Opening a missing file throws rather than returning a code, with the path as the detail. The
    // file is then not open.
    try {
        f.OpenTable(0);
        FAIL() << "opened a missing file";
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.Message, "DBlite error: Cannot open DB file.");
        EXPECT_EQ(e.Detail, path);
        EXPECT_EQ(e.Line, 508);
    }
    EXPECT_FALSE(f.IsOpen());
    f.CreateTable(5 * 655360);
    f.Header->ViewUnits = 10;
    f.CloseTable(kDBLiteAllBits);
    f.OpenTable(0);
    // The thread that opens the table is registered already; a second registration returns 1.
    EXPECT_EQ(f.RegisterThread(), 1); // the opener is registered already
    std::uint8_t* v3 = f.MapView(3).MappedPointer;
    // A view that is already mapped returns the same pointer. Mapping view 3 again after view 4
    // only makes it the current view again.
    EXPECT_EQ(f.MapView(3).MappedPointer, v3); // the same view is not mapped again
    f.MapView(4);
    EXPECT_EQ(f.MapView(3).ViewOffset, 3u * 655360);
    EXPECT_EQ(f.CurrentView().ViewIndex, 3);
    try {
        // ViewCount is one past the last view index. After the throw, the current view has no
        // mapping, and RowPointer then gives null.
        f.MapView(f.ViewCount);
        FAIL() << "mapped past the file";
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.Message, "Error mapping allocation");
        EXPECT_EQ(e.Line, 281);
    }
    EXPECT_EQ(f.CurrentView().MappedPointer, nullptr);
    EXPECT_EQ(f.RowPointer(0), nullptr);
    // A first unregister returns 0; unregistering a thread that is no longer registered returns 1.
    EXPECT_EQ(f.UnregisterThread(0), 0);
    EXPECT_EQ(f.UnregisterThread(0), 1);
    // Without a registered slot, the thread cannot map and gets out_of_range. Registering again
    // returns 0 the first time.
    EXPECT_THROW(f.MapView(0), std::out_of_range);
    EXPECT_EQ(f.RegisterThread(), 0);
    EXPECT_EQ(f.RegisterThread(), 1);
}

// Mapping a view writes an empty link row ('X', 'L', forward offset 0) at the view's first row
// position, but only when the view starts beyond LastRowId. In view 0 that position is 88; in
// later views it is offset 0. View 1 starts exactly at LastRowId here, so it stays zero.
TEST(TableFile, EmptyLinkRowOnlyBeyondLastRow) {
    QTemporaryDir dir;
    TDBLiteFile f(dir.path() + "/E.dbl", 88);
    f.CreateTable(3 * 655360);
    f.Header->ViewUnits = 10;
    f.CloseTable(kDBLiteAllBits);
    f.OpenTable(0);
    std::uint8_t* p = f.MapView(0).MappedPointer;
    EXPECT_EQ(p[88], 'X');
    EXPECT_EQ(p[89], 'L');
    EXPECT_EQ(RowHeader(p + 88)->ForwardOffset, 0);
    f.Header->LastRowId = 655360; // view 1 starts at the last row: not beyond it
    p = f.MapView(1).MappedPointer;
    EXPECT_EQ(p[0], 0);
    p = f.MapView(2).MappedPointer;
    EXPECT_EQ(p[1], 'L');
}

// Two threads each keep their own view of one file.
TEST(TableFile, ThreadsHaveTheirOwnViews) {
    TTestLog log;
    TFixture fx;
    ASSERT_EQ(fx.db->OpenDB(), dbrOk);
    TDBLiteFile& f = *fx.table->File;
    {
        TDBWriteGuard guard(fx.table->Lock);
        // Grow the file to three views for the test.
        f.UnmapAll(false);
        f.OpenTable(3 * 655360);
    }
    f.MapView(0);
    // The step handshake keeps the other thread holding view 2 while the main thread inspects the
    // mappings. Both views must exist at the same time.
    std::atomic<int> step{0};
    std::uint8_t* seenByOther = nullptr;
    std::thread other([&] {
        fx.table->RegisterThread();
        {
            TDBReadGuard guard(fx.table->Lock);
            seenByOther = f.MapView(2).MappedPointer;
            step = 1;
            while (step != 2)
                std::this_thread::yield();
            EXPECT_EQ(f.CurrentView().ViewIndex, 2);
        }
        fx.table->UnregisterThread();
    });
    while (step != 1)
        std::this_thread::yield();
    {
        TDBReadGuard guard(fx.table->Lock);
        // The other thread mapping view 2 does not change this thread's current view. ThreadViews
        // holds one entry per registered thread.
        EXPECT_EQ(f.CurrentView().ViewIndex, 0);
        EXPECT_EQ(f.ThreadViews.size(), 2u);
        const QString info = f.MappingInfo();
        EXPECT_TRUE(info.startsWith("MapViewSize=655360  LastMapViewSize=655360  # Views=3\r\npMapH=0x"));
        EXPECT_TRUE(info.contains("# Threads registered=2"));
        // BeginView also shows the offset in 65536-byte units: 1310720 / 65536 = 20.
        EXPECT_TRUE(info.contains(" ViewID=2 BeginView=1310720(20) SizeView=655360 EndView=1966080 pMap=0x" +
                                  QString::number(reinterpret_cast<quintptr>(seenByOther), 16).toUpper()));
    }
    step = 2;
    other.join();
    // Unregistering removes the thread's entry.
    EXPECT_EQ(f.ThreadViews.size(), 1u);
}

TEST(TableFile, MappingInfoOfShortLastView) {
    QTemporaryDir dir;
    TDBLiteFile f(dir.path() + "/M.dbl", 88);
    f.CreateTable(1000000);
    f.Header->ViewUnits = 10;
    f.CloseTable(kDBLiteAllBits);
    f.OpenTable(0);
    f.MapView(1);
    const QString info = f.MappingInfo();
    EXPECT_TRUE(info.startsWith("MapViewSize=655360  LastMapViewSize=344640  # Views=2"))
        << info.toStdString();
    // A short last view reports its own size, 1000000 − 655360 = 344640, and its end at the file
    // size.
    EXPECT_TRUE(info.contains(" ViewID=1 BeginView=655360(10) SizeView=344640 EndView=1000000 pMap=0x"));
}

// A second opener (another process, or another database object) is refused.
TEST(TableFile, SecondOpenerIsRefused) {
    TTestLog log;
    TFixture fx;
    ASSERT_EQ(fx.db->OpenDB(), dbrOk);
    // A second table object for the same file is refused while the first one holds it open. This
    // holds for both open and overwrite-create. Once the first closes, the second opens.
    TDBLiteTable second("T", kFields, 4, 1, false);
    EXPECT_EQ(second.OpenTable(0), dbrException);
    EXPECT_EQ(second.CreateTable(true), dbrException);
    EXPECT_FALSE(second.File->IsOpen());
    EXPECT_TRUE(HasEntry(log.Entries(), {"DBlite error: Cannot open DB file.", "T.dbl"}));
    fx.table->CloseTable();
    EXPECT_EQ(second.OpenTable(0), dbrOk);
}

// A negative MaxRowSize or DataSize marks variable-length rows. VARCHAR1 takes 40 bytes plus one
// length byte, and VARBINARY2 takes 100 plus two. MinRowSize counts the variable fields as empty.
// Only fields before the second variable field have a fixed offset; the others are -1.
TEST(TableObject, FieldLayout) {
    EXPECT_EQ(TFixture().table->MaxRowSize, kRowSize);
    static constexpr auto n = Charcrypt::MakeStoredText("V", 1);
    const TDBLiteFieldDesc variable[] = {
        {n.data(), TDBLiteFieldType::uint16, 2, 0, 0},
        {n.data(), TDBLiteFieldType::VARCHAR1, 40, 0, 0},
        {n.data(), TDBLiteFieldType::VARBINARY2, 100, 0, 0},
        {n.data(), TDBLiteFieldType::CHAR, 10, 0, 0},
    };
    TFixture fx;
    TDBLiteTable* t = fx.db->DefineTable("V", variable, 4, 1, false);
    EXPECT_EQ(t->MaxRowSize, -(16 + 2 + 41 + 102 + 10));
    EXPECT_EQ(t->DataSize, -(2 + 41 + 102 + 10));
    EXPECT_EQ(t->MinRowSize, 16 + 2 + 1 + 2 + 10);
    EXPECT_EQ(t->FieldOffsets, (std::vector<std::int32_t>{16, 18, -1, -1}));
    EXPECT_EQ(t->File->Path, fx.dir.path() + "/V.dbl");
}

// An open that fails after the file was opened releases the file and its lock.
TEST(TableFile, FailedOpenClosesWhatItOpened) {
    TFixture fx;
    ASSERT_EQ(fx.table->CreateTable(false), dbrOk);
    // The size limit applies only in the forked child, so the test process is unaffected. The exit
    // code tells which step failed.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Logs = nullptr;
        // By default, exceeding RLIMIT_FSIZE kills the process with SIGXFSZ. Ignoring the signal
        // makes the write fail with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 100000 bytes is below the 1000000 the open asks for, so growing the file must fail.
        if (fx.table->OpenTable(1000000) != dbrException) _exit(2); // the file cannot grow to that size
        if (fx.table->File->IsOpen() || fx.table->State != tsClosed) _exit(3);
        TDBLiteTable other("T", kFields, 4, 1, false);
        // A fresh table object can open the file, so the failed open released it.
        _exit(other.OpenTable(0) == dbrOk ? 0 : 4);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The child must exit normally; a crash fails here instead of reporting a step.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
