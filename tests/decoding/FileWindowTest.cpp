/*
 * Tests TMemoryMappedFile: the size and contents of the window Map returns at various offsets, the
 * exception and closed state left by a failed Open, and the error when a file shrinks while it is
 * open. The files hold a pattern whose bytes depend on their index. Comparing the first and last
 * bytes of a window against the pattern checks where the window really starts and ends.
 */
#include "DecodingTestSupport.h"

#include "core/ExceptionEx.h"
#include "decoding/FileWindow.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <cerrno>
#include <unistd.h>

namespace {

// Byte i of the pattern files.
std::uint8_t PatternByte(std::uint64_t i) {
    // Each byte is computed from its index alone, so a test can predict the byte at any offset
    // without reading the file.
    return static_cast<std::uint8_t>((i * 2654435761u) >> 13);
}

QByteArray Pattern(std::uint64_t size) {
    QByteArray b(static_cast<qsizetype>(size), '\0');
    for (std::uint64_t i = 0; i < size; i++)
        b[static_cast<qsizetype>(i)] = static_cast<char>(PatternByte(i));
    return b;
}

struct TWindowFiles : ::testing::Test {
    QTemporaryDir dir;
    // Converts the path to its local file-system encoding, the byte form Open takes.
    QByteArray Path(const char* name) const { return QFile::encodeName(dir.filePath(name)); }
};

} // namespace

TEST_F(TWindowFiles, WindowGeometry) {
    const std::uint64_t big = 10000000, small = 1000;
    WriteFile(dir.filePath("big"), Pattern(big));
    WriteFile(dir.filePath("small"), Pattern(small));
    // Windows are expected to start at multiples of 65536. Offset 70000 falls in the window
    // starting at 65536, 4464 bytes in. Offset big-70000 falls in the window at 9895936, and that
    // window would run past the file's end, so only the 70000 bytes up to the end are available.
    struct Case {
        const char* file;
        std::uint64_t offset;
        std::uint64_t available; // 0: no window
    } cases[] = {
        {"big", 70000, 327680 - 4464}, // the window at 65536
        {"big", 0, 327680},            // a whole window
        {"big", 65536, 327680},        // at a window start
        {"big", big - 10, 10},         // cut at the end
        {"big", big - 70000, 70000},   // the window runs to the end
        {"big", big, 0},               // at the end
        {"big", big + 12345, 0},       // past the end
        {"small", 0, small},           // a file smaller than a window
        {"small", 999, 1},
    };
    // With the argument 5 the window is expected to be 327680 bytes, five times 65536.
    TMemoryMappedFile file(5);
    EXPECT_EQ(file.WindowSize, 327680u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " @ " + std::to_string(c.offset));
        // One object is reopened for every case, so Close must return it to a state where Open
        // works again.
        file.Open(Path(c.file), 0);
        const TMappedWindow w = file.Map(c.offset);
        ASSERT_EQ(w.Available, c.available);
        if (c.available == 0) {
            EXPECT_EQ(w.Data, nullptr);
        } else {
            ASSERT_NE(w.Data, nullptr);
            EXPECT_EQ(w.Data[0], PatternByte(c.offset));
            EXPECT_EQ(w.Data[w.Available - 1], PatternByte(c.offset + w.Available - 1));
        }
        file.Close();
    }
}

TEST_F(TWindowFiles, OpenFailuresLeaveTheObjectClosed) {
    WriteFile(dir.filePath("empty"), {});
    // The link is made before its target exists; once the target is written, Open is still
    // expected to refuse the link with ELOOP.
    ASSERT_EQ(symlink("big", dir.filePath("link").toLocal8Bit().constData()), 0);
    WriteFile(dir.filePath("big"), Pattern(100));
    struct Case {
        QByteArray path;
        const char* message;
        int code;
    } cases[] = {
        {Path("missing"), "CreateFile error", ENOENT},
        {Path("empty"), "CreateFileMapping error", EINVAL},
        {Path(""), "CreateFile error", EISDIR},    // the folder itself
        {Path("link"), "CreateFile error", ELOOP}, // never through a link
    };
    // Every case is expected to throw an ExceptionEx with level 4 and the path as its detail.
    TMemoryMappedFile file(5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            file.Open(c.path, 0);
            ADD_FAILURE() << "opened";
        } catch (const ExceptionEx& e) {
            EXPECT_EQ(e.Message, c.message);
            EXPECT_EQ(e.SourceFile, "MemoryMappedFile");
            EXPECT_EQ(e.FunctionName, "Open");
            EXPECT_EQ(e.ErrorCode, c.code);
            EXPECT_EQ(e.Detail, QString::fromLocal8Bit(c.path));
            EXPECT_EQ(e.Level, 4);
        }
        // After each failed Open the handle must be back at INVALID_HANDLE_VALUE.
        EXPECT_EQ(file.FileHandle, INVALID_HANDLE_VALUE);
    }
    // Closing twice an object that is already closed must not throw.
    file.Close();
    file.Close();
}

TEST_F(TWindowFiles, AFileCutShortWhileReadGivesAnError) {
    WriteFile(dir.filePath("big"), Pattern(1000000));
    TMemoryMappedFile file(5);
    file.Open(Path("big"), 0);
    EXPECT_EQ(file.Map(0).Available, 327680u);
    // The file is cut to 400000 bytes after it is opened. Offset 600000 lies past the new end, so
    // Map must throw with EIO as its detail, and the file must be closed afterwards.
    ASSERT_EQ(truncate(Path("big").constData(), 400000), 0);
    try {
        file.Map(600000);
        ADD_FAILURE() << "read past the new end";
    } catch (const ExceptionEx& e) {
        EXPECT_EQ(e.FunctionName, "Map");
        EXPECT_EQ(e.Detail, QString::number(EIO));
        EXPECT_EQ(e.ErrorCode, -1);
    }
    EXPECT_EQ(file.FileHandle, INVALID_HANDLE_VALUE);
}
