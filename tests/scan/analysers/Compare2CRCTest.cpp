#include "scan/analysers/ScanCompare2CRC.h"

#include "core/ExceptionEx.h"
#include "scan/analysers/ScanFileX.h"
#include "tests/scan/analysers/AnalyserTestSupport.h"

#include <gtest/gtest.h>

using namespace analysertest;

namespace {

struct TCompareFixture : TDBFolder {
    TTestHost host{Env()};
    TScanFileX pool{&host, mtAnyFile};
    TCompareFixture() { pool.AddDevice("0-/", 1); }
    TScanItem* Item(const QByteArray& name, const QByteArray& content) {
        return pool.AddItem(0, Write(name, content));
    }
};

QByteArray Bytes(int size, char fill, int seed = 0) {
    QByteArray b(size, fill);
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 131 + seed) & 0xFF);
    return b;
}

} // namespace

TEST(Compare2CRC, StagesDecideInOrder) {
    struct TCase {
        const char* name;
        QByteArray a, b;
        bool same;
        bool wholeStored; // the whole-file stage was needed
    };
    QByteArray last1 = Bytes(4097, 0), last2 = last1;
    last2[4096] = static_cast<char>(last2[4096] ^ 1);
    const std::vector<TCase> cases = {
        {"empty", QByteArray(), QByteArray(), true, false},
        {"small equal", Bytes(4096, 0), Bytes(4096, 0), true, false},
        {"small different", Bytes(100, 0, 1), Bytes(100, 0, 2), false, false},
        {"last byte", last1, last2, false, true},
        {"large equal", Bytes(70000, 0), Bytes(70000, 0), true, true},
        {"sizes differ", Bytes(10, 0), Bytes(11, 0), false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TCompareFixture f;
        TScanItem* a = f.Item("a", c.a);
        TScanItem* b = f.Item("b", c.b);
        EXPECT_EQ(Compare2CRC(a, b, 100), c.same);
        EXPECT_EQ(a->Row.Crc2Set == 1, c.wholeStored);
        if (c.a.size() != c.b.size()) {
            EXPECT_FALSE(f.HasRow(*a)); // nothing read
            EXPECT_FALSE(f.HasRow(*b));
        } else if (!c.a.isEmpty()) {
            // The stage is in the row, with its flag, and the row is unlocked.
            const TDBTFRow stored = f.StoredRow(*a);
            EXPECT_EQ(stored.Crc1Set, 1);
            EXPECT_EQ(stored.Crc1, a->Row.Crc1);
            EXPECT_EQ(stored.Crc2Set, a->Row.Crc2Set);
            EXPECT_TRUE(f.desc->TF->LockRow(a->RowId, -1)); // not left locked
            EXPECT_TRUE(f.desc->TF->UnlockRow(a->RowId, false));
        }
    }
}

TEST(Compare2CRC, EmptyFilesAreNeverOpened) {
    TCompareFixture f;
    TScanItem* a = f.Item("a", {});
    TScanItem* b = f.Item("b", {});
    QFile::remove(QFile::decodeName(GetFilePath(a->File)));
    QFile::remove(QFile::decodeName(GetFilePath(b->File)));
    EXPECT_TRUE(Compare2CRC(a, b, 100));
}

// A later scan reads nothing: the stages come from the rows.
TEST(Compare2CRC, StoredStagesAreReused) {
    TCompareFixture f;
    const QByteArray data = Bytes(9000, 0);
    TScanItem* a = f.Item("a", data);
    TScanItem* b = f.Item("b", data);
    ASSERT_TRUE(Compare2CRC(a, b, 100));
    TScanFileX second(&f.host, mtAnyFile);
    second.AddDevice("0-/", 1);
    TScanItem* a2 = second.AddItem(0, f.Write("a", data));
    TScanItem* b2 = second.AddItem(0, f.Write("b", data));
    a2->LoadRow();
    b2->LoadRow();
    QFile::remove(QFile::decodeName(GetFilePath(a2->File))); // would fail if read
    ASSERT_EQ(a2->Row.Crc2Set, 1);
    EXPECT_TRUE(Compare2CRC(a2, b2, 100));
}

// Sampled values decide only at an equal percentage.
TEST(Compare2CRC, SampledValuesKeepTheirPercentage) {
    const QByteArray data = Bytes(200000, 0);
    {
        SCOPED_TRACE("stored at different percentages: the whole file decides");
        TCompareFixture f;
        TScanItem* a = f.Item("a", data);
        TScanItem* b = f.Item("b", data);
        ASSERT_TRUE(Compare2CRC(a, b, 100)); // rows and heads
        a->Row.Crc3Set = b->Row.Crc3Set = 1;
        a->Row.Crc3 = 1;
        a->Row.Reserved = 30;
        b->Row.Crc3 = 2;
        b->Row.Reserved = 60;
        EXPECT_TRUE(Compare2CRC(a, b, 100));
    }
    {
        SCOPED_TRACE("stored at the same percentage and different: no whole-file read");
        TCompareFixture f;
        TScanItem* a = f.Item("a", data);
        TScanItem* b = f.Item("b", data);
        RetreiveData(a, csHead, 100);
        RetreiveData(b, csHead, 100);
        a->Row.Crc3Set = b->Row.Crc3Set = 1;
        a->Row.Crc3 = 1;
        b->Row.Crc3 = 2;
        a->Row.Reserved = b->Row.Reserved = 50;
        EXPECT_FALSE(Compare2CRC(a, b, 100));
        EXPECT_EQ(a->Row.Crc2Set, 0);
    }
    {
        SCOPED_TRACE("a value sampled at another percentage is sampled again");
        TCompareFixture f;
        TScanItem* a = f.Item("a", data);
        TScanItem* b = f.Item("b", data);
        RetreiveData(a, csHead, 100);
        RetreiveData(b, csHead, 100);
        RetreiveData(a, csSampled, 20);
        a->Row.Crc3 ^= 1; // a stale value
        EXPECT_TRUE(Compare2CRC(a, b, 40));
        EXPECT_EQ(a->Row.Reserved, 40);
        EXPECT_EQ(f.StoredRow(*a).Reserved, 40);
    }
    {
        SCOPED_TRACE("below 100 with both whole values: they decide, nothing sampled");
        TCompareFixture f;
        TScanItem* a = f.Item("a", data);
        TScanItem* b = f.Item("b", data);
        ASSERT_TRUE(Compare2CRC(a, b, 100));
        EXPECT_TRUE(Compare2CRC(a, b, 50));
        EXPECT_EQ(a->Row.Crc3Set, 0);
    }
}

TEST(Compare2CRC, PercentagesAreClamped) {
    EXPECT_EQ(ClampCrcPercent(0), 1);
    EXPECT_EQ(ClampCrcPercent(-20), 1);
    EXPECT_EQ(ClampCrcPercent(150), 100);
    EXPECT_EQ(ClampCrcPercent(37), 37);
    TCompareFixture f;
    QByteArray x = Bytes(300000, 0), y = x;
    y[250000] = static_cast<char>(y[250000] ^ 1);
    TScanItem* a = f.Item("a", x);
    TScanItem* b = f.Item("b", y);
    EXPECT_FALSE(Compare2CRC(a, b, 250)); // taken as the whole file
}

TEST(Compare2CRC, UnreadableSecondFile) {
    TCompareFixture f;
    const QByteArray data = Bytes(5000, 0);
    TScanItem* a = f.Item("a", data);
    TScanItem* b = f.Item("b", data);
    QFile::remove(QFile::decodeName(GetFilePath(b->File)));
    try {
        Compare2CRC(a, b, 100);
        FAIL() << "no exception";
    } catch (const ExceptionEx& e) {
        EXPECT_TRUE(e.Detail.endsWith("\r\nFilename:" + GetFullFileName(b->File))) << e.Detail.toStdString();
    }
    EXPECT_EQ(a->Row.Crc1Set, 1);
    EXPECT_EQ(f.StoredRow(*a).Crc1Set, 1);
    EXPECT_EQ(b->Row.Status, isExcludedThisScan);
    EXPECT_EQ(f.StoredRow(*b).Status, 0); // never stored
    EXPECT_EQ(f.StoredRow(*b).Crc1Set, 0);
}

// A file changed since its stages were stored is read again.
TEST(Compare2CRC, ChangedFileIsReadAgain) {
    TCompareFixture f;
    const QByteArray data = Bytes(9000, 0);
    TScanItem* a = f.Item("a", data);
    TScanItem* b = f.Item("b", data);
    ASSERT_TRUE(Compare2CRC(a, b, 100));
    TScanFileX second(&f.host, mtAnyFile);
    second.AddDevice("0-/", 1);
    QByteArray changed = data;
    changed[8000] = 'x';
    TFoundFile found = f.Write("a", changed);
    found.LastWriteTime += 1;
    TScanItem* a2 = second.AddItem(0, found);
    TScanItem* b2 = second.AddItem(0, f.Write("b", data));
    second.LoadRows(false);
    EXPECT_EQ(a2->RowId, 0u);
    EXPECT_FALSE(Compare2CRC(a2, b2, 100));
}

// In a batch, new rows wait in the copies and are written together.
TEST(Compare2CRC, NewRowsOfABatch) {
    TCompareFixture f;
    const QByteArray data = Bytes(9000, 0);
    TScanItem* a = f.Item("a", data);
    TScanItem* b = f.Item("b", data);
    {
        TNewRowBatch batch;
        ASSERT_TRUE(Compare2CRC(a, b, 100));
        EXPECT_FALSE(f.HasRow(*a));
        QFile::remove(QFile::decodeName(GetFilePath(a->File))); // the copy is trusted: not read again
        EXPECT_TRUE(Compare2CRC(a, b, 100));
        batch.Flush();
    }
    const TDBTFRow stored = f.StoredRow(*a);
    EXPECT_EQ(stored.Crc1Set, 1);
    EXPECT_EQ(stored.Crc2Set, 1);
    EXPECT_EQ(stored.Crc2, b->Row.Crc2);
}
