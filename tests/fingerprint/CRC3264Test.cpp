/*
 * Tests the CRC-64 and CRC-32 routines and the file reader TFileCRC3264 against a CRC-64 computed
 * in memory with the byte table. The FileCRC fixture writes random bytes from the fixed TLcg
 * sequence into a temporary directory. Its Compute builds a reader with a byte limit and a
 * sampling percentage, then continues a running CRC from a start offset. The cases cover
 * continuation across splits, agreement of the fast and table paths, 1 MiB views, two readers
 * alive on one thread, sampled chunks, and the exceptions for unreadable or cut files.
 */
#include "FingerprintTestSupport.h"

#include "core/ExceptionEx.h"
#include "fingerprint/CRC3264.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each byte is the top 8 bits of a 32-bit TLcg value, as the high bits of a power-of-two linear
// congruential sequence vary more than the low ones. The same seed always gives the same bytes.
std::vector<std::uint8_t> RandomBytes(std::size_t n, std::uint32_t seed) {
    TLcg rng(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(rng.Next() >> 24);
    return bytes;
}

class FileCRC : public ::testing::Test {
protected:
    // The QFile closes when it leaves scope at return, so the data is on disk before a reader
    // opens the path. WriteOnly truncates, so writing an existing name replaces its earlier
    // contents.
    QString Write(const QString& name, const std::vector<std::uint8_t>& bytes) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
        return path;
    }
    // A fresh reader per call keeps views and sampling from carrying over. Limit caps the bytes
    // read, with 0 used here for the whole file. Start is the file offset to begin at, and running
    // is the CRC to continue from, so a first-block CRC fed back with start 4096 reaches the
    // whole-file value.
    static std::uint64_t Compute(const QString& path, std::int64_t limit, std::int64_t start,
                                 std::uint64_t running, int percent = 100, bool crc32 = false) {
        TFileCRC3264 crc(path, crc32, limit);
        crc.SetSampling(percent);
        return crc.ComputeCRC(start, running);
    }
    // Returns the thrown ExceptionEx so each field can be checked. If nothing is thrown, it
    // records a failure and returns an empty exception, and the later field comparisons fail as
    // well.
    static ExceptionEx Failure(const std::function<void()>& work) {
        try {
            work();
        } catch (const ExceptionEx& e) {
            return e;
        }
        ADD_FAILURE() << "no exception";
        return ExceptionEx("", 0, "", "", 0, "", 0);
    }

    // Removed with its files when the fixture is destroyed, so every test starts with an empty
    // directory.
    QTemporaryDir dir;
};

} // namespace

// Checks the three routines on the nine-byte input 123456789. Feeding the CRC of the first 4 bytes
// in as the running value over the last 5 must give the one-pass value.
TEST(CRC3264, CheckValuesAndContinuation) {
    const char* check = "123456789";
    EXPECT_EQ(Crc64UpdateTable(0, check, 9), 0xE9C6D914C4B8D9CAULL);
    EXPECT_EQ(Crc64Update(0, check, 9), 0xE9C6D914C4B8D9CAULL);
    EXPECT_EQ(Crc32Update(0, check, 9), 0xCBF43926u);
    EXPECT_EQ(Crc64Update(Crc64Update(0, check, 4), check + 4, 5), 0xE9C6D914C4B8D9CAULL);
    EXPECT_EQ(Crc32Update(Crc32Update(0, check, 4), check + 4, 5), 0xCBF43926u);
    // Long enough for the folding path: a split anywhere gives the same value.
    const std::vector<std::uint8_t> bytes = RandomBytes(100000, 1);
    const std::uint64_t whole = Crc64UpdateTable(0, bytes.data(), bytes.size());
    // The splits include 0 and the full length, where one call gets no bytes and must return its
    // running value unchanged.
    for (const std::size_t split : {0, 1, 127, 128, 4096, 50001, 99999, 100000})
        EXPECT_EQ(
            Crc64Update(Crc64Update(0, bytes.data(), split), bytes.data() + split, bytes.size() - split),
            whole)
            << split;
}

// The folding CRC-64 agrees with the byte table at every length and alignment.
TEST(CRC3264, FastAndTableCRC64Agree) {
    // Only a message is printed when the fast path is absent; the comparisons still run.
    if (!Crc64HasFastPath()) std::cout << "No carry-less multiplication here: the table serves both.\n";
    const std::vector<std::uint8_t> bytes = RandomBytes(4096 + 64, 2);
    TLcg rng(3);
    for (std::size_t length = 0; length <= 4096; length++) {
        // Start cycles through 0..60 as the length grows, so each length meets a different
        // misalignment. The extra 64 bytes leave room for start 60 plus length 4096.
        const std::size_t start = length % 61;
        // A random 64-bit running value checks that both paths continue a nonzero CRC in the same
        // way.
        const std::uint64_t running = (std::uint64_t{rng.Next()} << 32) | rng.Next();
        ASSERT_EQ(Crc64Update(running, bytes.data() + start, length),
                  Crc64UpdateTable(running, bytes.data() + start, length))
            << "length " << length << " start " << start;
    }
    // The full 4096-byte length is then checked at each of 64 starting offsets.
    for (std::size_t start = 0; start < 64; start++)
        ASSERT_EQ(Crc64Update(0, bytes.data() + start, 4096), Crc64UpdateTable(0, bytes.data() + start, 4096))
            << start;
}

TEST_F(FileCRC, FirstBlockContinuedEqualsWholeFile) {
    // Sizes just past one 4096-byte block, around 1 MiB and past 3 MiB, so the continuation
    // crosses view boundaries.
    for (const std::size_t size : {4097, 5000, 1 << 20, (1 << 20) + 1, (3 << 20) + 17}) {
        const std::vector<std::uint8_t> bytes = RandomBytes(size, static_cast<std::uint32_t>(size));
        const QString path = Write("f", bytes);
        // Limit 4096 from offset 0 reads the first block alone.
        const std::uint64_t first = Compute(path, 4096, 0, 0);
        EXPECT_EQ(first, Crc64UpdateTable(0, bytes.data(), 4096)) << size;
        const std::uint64_t whole = Crc64UpdateTable(0, bytes.data(), bytes.size());
        EXPECT_EQ(Compute(path, 0, 4096, first), whole) << size;
        EXPECT_EQ(Compute(path, 0, 0, 0), whole) << size;
        // The last argument selects CRC-32, which follows the same first-block-then-continue path.
        const std::uint64_t first32 = Compute(path, 4096, 0, 0, 100, true);
        EXPECT_EQ(Compute(path, 0, 4096, first32, 100, true), Crc32Update(0, bytes.data(), bytes.size()))
            << size;
    }
}

TEST_F(FileCRC, LimitsAndViews) {
    const std::vector<std::uint8_t> ten = RandomBytes(10, 4);
    const QString small = Write("ten", ten);
    // A 4096 limit on a 10-byte file reads just the 10 bytes that exist.
    EXPECT_EQ(Compute(small, 4096, 0, 0), Crc64UpdateTable(0, ten.data(), 10));
    // A start past the data reads nothing.
    EXPECT_EQ(Compute(small, 0, 4096, 77), 77u);
    // CRC-32 leaves the high half 0 and uses the low half of the running value only.
    EXPECT_EQ(Compute(small, 0, 0, 0xFFFFFFFF00000000ULL, 100, true), Crc32Update(0, ten.data(), 10));

    struct Case {
        std::size_t size;
        std::vector<std::int64_t> views; // sizes of the sequential views
    };
    // Views hold at most 1 MiB. A file of 1 MiB + 1 maps as 1 MiB and then 1 byte, and 2 MiB + 5
    // maps as two full views and 5 bytes.
    const Case cases[] = {
        {1 << 20, {1 << 20}}, {(1 << 20) + 1, {1 << 20, 1}}, {(2 << 20) + 5, {1 << 20, 1 << 20, 5}}};
    for (const Case& k : cases) {
        TFileCRC3264 crc(Write("views", RandomBytes(k.size, 5)), false, 0);
        for (std::size_t v = 0; v < k.views.size(); v++) {
            // MapNext returns true only for the last view; viewSize and dataLength both equal that
            // view's expected size.
            const bool last = crc.MapNext(0);
            EXPECT_EQ(crc.viewSize, k.views[v]) << k.size;
            EXPECT_EQ(crc.dataLength, k.views[v]) << k.size;
            EXPECT_EQ(last, v + 1 == k.views.size()) << k.size << " view " << v;
        }
    }
}

// Readers share their thread's buffer only one at a time: a reader that reads
// while another holds a view leaves that view's bytes alone.
TEST_F(FileCRC, ReadersAliveTogetherKeepTheirViews) {
    const std::vector<std::uint8_t> a = RandomBytes((1 << 20) + 300, 11);
    const std::vector<std::uint8_t> b = RandomBytes((2 << 20) + 7, 12);
    const QString pathA = Write("a", a);
    const QString pathB = Write("b", b);
    TFileCRC3264 first(pathA, false, 0);
    // The first view is 1 MiB and not the last, since 300 bytes remain.
    EXPECT_FALSE(first.MapNext(0));
    {
        TFileCRC3264 second(pathB, false, 0);
        // second reads a whole 2 MiB + 7 file on the same thread while first still holds its view.
        EXPECT_EQ(second.ComputeCRC(0, 0), Crc64UpdateTable(0, b.data(), b.size()));
    }
    ASSERT_EQ(first.dataLength, 1 << 20);
    // After second is gone, first's view must still hold file a's bytes.
    EXPECT_TRUE(std::equal(first.data, first.data + first.dataLength, a.begin()));
    // The next and last view is the remaining 300 bytes.
    EXPECT_TRUE(first.MapNext(0));
    ASSERT_EQ(first.dataLength, 300);
    EXPECT_TRUE(std::equal(first.data, first.data + 300, a.begin() + (1 << 20)));
    // Both gone, a reader on the thread reads as before.
    EXPECT_EQ(Compute(pathA, 0, 0, 0), Crc64UpdateTable(0, a.data(), a.size()));
}

// Sampling reads 4096 bytes out of every 4096 + skip from the start offset, the last chunk maybe shorter.
TEST_F(FileCRC, SamplingReadsOnlyItsChunks) {
    struct Case {
        int percent;
        std::size_t size;
        std::int64_t start;
        std::int64_t skip; // above 100 the percentage counts as 100
    };
    // The skips follow 4096 × (100 − percent) / 100 rounded down. For example, 10% gives 3686.4 →
    // 3686, 1% gives 4055, −20% gives 4915.2 → 4915, and 100 or more gives 0.
    const Case cases[] = {
        {50, 10000, 4096, 2048}, // the next chunk would be at 10240: bytes 8192 .. 9999 are not read
        {10, 100000, 4096, 3686}, {99, 50000, 4096, 40},    {1, 70000, 0, 4055},
        {0, 70000, 0, 4096},      {-20, 70000, 4096, 4915}, {50, (2 << 20) + 333, 4096, 2048},
        {100, 30000, 4096, 0},    {250, 30000, 4096, 0}, // never a negative skip and an endless loop
    };
    for (const Case& k : cases) {
        const std::vector<std::uint8_t> bytes =
            RandomBytes(k.size, static_cast<std::uint32_t>(k.percent + 1000));
        // Starting from 1234 rather than 0 checks that sampling continues the given running value.
        std::uint64_t expected = 1234;
        std::vector<bool> read(k.size, false);
        // Rebuilds the expected CRC by walking the same chunks, marking every byte that counts.
        for (std::int64_t at = k.start; at < static_cast<std::int64_t>(k.size); at += 4096 + k.skip) {
            const std::int64_t n = std::min<std::int64_t>(4096, static_cast<std::int64_t>(k.size) - at);
            expected = Crc64UpdateTable(expected, bytes.data() + at, static_cast<std::size_t>(n));
            std::fill(read.begin() + at, read.begin() + at + n, true);
        }
        EXPECT_EQ(Compute(Write("s", bytes), 0, k.start, 1234, k.percent), expected)
            << k.percent << " " << k.size;
        // Bytes outside the chunks do not count.
        std::vector<std::uint8_t> changed = bytes;
        // Every byte outside a chunk is flipped; the CRC must not change, so skipped bytes never
        // enter it.
        for (std::size_t i = 0; i < k.size; i++)
            if (!read[i]) changed[i] ^= 0x5A;
        EXPECT_EQ(Compute(Write("s", changed), 0, k.start, 1234, k.percent), expected)
            << k.percent << " " << k.size;
    }
}

TEST_F(FileCRC, FilesThatCannotBeReadRaise) {
    const QString missing = dir.filePath("missing");
    const QString empty = Write("empty", {});
    const QString target = Write("target", RandomBytes(100, 6));
    const QString link = dir.filePath("link");
    // A symbolic link to a readable file is refused with ELOOP, so links are not followed.
    ASSERT_EQ(symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    const QString fifo = dir.filePath("fifo");
    // A FIFO is refused with EINVAL rather than opened; a POSIX open for reading on a FIFO can
    // block until a writer appears.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    struct Case {
        QString path;
        std::int64_t limit;
        int line;
        const char* message;
        int errorCode;
    };
    // The missing file, link, FIFO and directory fail while opening. The empty file opens but
    // fails at mapping, with or without a limit.
    const Case cases[] = {
        {missing, 0, 408, "CRC Error: CreateFile", ENOENT},
        {link, 0, 408, "CRC Error: CreateFile", ELOOP},
        {fifo, 0, 408, "CRC Error: CreateFile", EINVAL},
        {dir.path(), 0, 408, "CRC Error: CreateFile", EISDIR},
        {empty, 0, 424, "CRC Error: CreateFileMapping", EINVAL},
        {empty, 4096, 424, "CRC Error: CreateFileMapping", EINVAL},
    };
    for (const Case& k : cases) {
        // Only the constructor runs: it raises before any CRC is computed.
        const ExceptionEx e = Failure([&] { TFileCRC3264 crc(k.path, false, k.limit); });
        EXPECT_EQ(e.SourceFile, "CRC3264") << k.path.toStdString();
        EXPECT_EQ(e.Line, k.line) << k.path.toStdString();
        EXPECT_EQ(e.FunctionName, "TFileCRC3264");
        EXPECT_EQ(e.Message, k.message) << k.path.toStdString();
        // Detail carries the path that failed.
        EXPECT_EQ(e.Detail, k.path);
        EXPECT_EQ(e.Level, 4);
        EXPECT_EQ(e.ErrorCode, k.errorCode) << k.path.toStdString();
    }
}

// A file cut short by another program while it is read gives an error, not a fault.
TEST_F(FileCRC, FileCutWhileReadRaises) {
    struct Case {
        int percent;
        int line;
        const char* function;
    };
    // The whole-file read fails in MapNext and the sampled read in Map. Both fail with EIO and an
    // empty detail.
    const Case cases[] = {{100, 296, "MapNext"}, {30, 252, "Map"}};
    for (const Case& k : cases) {
        const QString path = Write("cut", RandomBytes(3 << 20, 7));
        TFileCRC3264 crc(path, false, 0);
        crc.SetSampling(k.percent);
        // The 3 MiB file is cut to 1 MiB after the reader was built, so the bytes the reader
        // expects past the new end are gone.
        ASSERT_EQ(truncate(QFile::encodeName(path).constData(), 1 << 20), 0);
        const ExceptionEx e = Failure([&] { crc.ComputeCRC(4096, 0); });
        EXPECT_EQ(e.Line, k.line);
        EXPECT_EQ(e.FunctionName, k.function);
        EXPECT_EQ(e.Message, "CRC Error: MapViewOfFile");
        EXPECT_EQ(e.Detail, "");
        EXPECT_EQ(e.ErrorCode, EIO);
    }
}
