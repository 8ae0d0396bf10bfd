// The picture header reader on real files: it opens as the other readers do, so
// that a pipe, a link or a folder in a picture's place is refused, never waited on;
// and it takes every header field, whatever its value, without overflow.
#include "scan/analysers/PictureHeader.h"

#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace nsScan;

constexpr int kPng = 2;
constexpr int kBmp = 3;
constexpr int kWrongSize = 10;

// The header read in a child that is ended after 5 s: a call that blocks fails the test instead of hanging
// it. The result as a number, or -1 when the child did not end by itself.
int ReadInChild(const QByteArray& path) {
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(5);
        TPictureHeader header;
        const THeaderResult result = ReadPictureHeader(path, kPng, header);
        if (result == THeaderResult::Read && (header.Width != 40 || header.Height != 30)) ::_exit(kWrongSize);
        ::_exit(static_cast<int>(result));
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PictureHeader, OnlyARegularFileIsRead) {
    QTemporaryDir dir;
    const QByteArray d = QFile::encodeName(dir.path());
    ASSERT_TRUE(QImage(40, 30, QImage::Format_RGB888).save(QFile::decodeName(d + "/p.png"), "PNG"));
    ASSERT_EQ(::mkfifo((d + "/pipe.png").constData(), 0644), 0);
    ASSERT_EQ(::symlink("p.png", (d + "/link.png").constData()), 0);
    ASSERT_EQ(::mkdir((d + "/folder.png").constData(), 0755), 0);
    const struct {
        const char* name;
        THeaderResult result;
    } cases[] = {
        {"p.png", THeaderResult::Read},
        {"pipe.png", THeaderResult::Unreadable},
        {"link.png", THeaderResult::Unreadable},
        {"folder.png", THeaderResult::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReadInChild(d + "/" + c.name), static_cast<int>(c.result)) << "-1: the call did not end";
    }
}

void PutLe(QByteArray& b, int at, std::uint32_t v, int bytes = 4) {
    for (int i = 0; i < bytes; i++)
        b[at + i] = static_cast<char>(v >> (8 * i));
}

void PutBe(QByteArray& b, int at, std::uint32_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}

// A 24-bit bitmap's file and info headers (infoSize 40) or its file and core headers (infoSize 12).
QByteArray BmpHead(std::uint32_t width, std::uint32_t height, std::uint32_t infoSize = 40) {
    QByteArray b(54, '\0');
    b[0] = 'B';
    b[1] = 'M';
    PutLe(b, 10, 54);
    PutLe(b, 14, infoSize);
    if (infoSize == 12) {
        PutLe(b, 18, width, 2);
        PutLe(b, 20, height, 2);
        PutLe(b, 22, 1, 2);
        PutLe(b, 24, 24, 2);
    } else {
        PutLe(b, 18, width);
        PutLe(b, 22, height);
        PutLe(b, 26, 1, 2);
        PutLe(b, 28, 24, 2);
    }
    return b;
}

// A PNG signature and the IHDR of an 8-bit colour picture.
QByteArray PngHead(std::uint32_t width, std::uint32_t height) {
    QByteArray b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    b.append(QByteArray(17, '\0'));
    PutBe(b, 16, width);
    PutBe(b, 20, height);
    b[24] = 8;
    b[25] = 2;
    return b;
}

} // namespace

// Sides at the ends of their range: a negative bitmap height is a top-down picture, but a negative
// width, a height of -2^31 or a PNG side past 2^31 - 1 is no picture's, and the file is unreadable.
TEST(PictureHeader, SidesAtTheEndsOfTheirRange) {
    QTemporaryDir dir;
    const struct {
        const char* name;
        int format;
        QByteArray head;
        THeaderResult result;
        std::int32_t width, height;
    } cases[] = {
        {"height -2^31", kBmp, BmpHead(128, 0x80000000u), THeaderResult::Unreadable, 0, 0},
        {"height -96", kBmp, BmpHead(128, 0xFFFFFFA0u), THeaderResult::Read, 128, 96},
        {"height -(2^31 - 1)", kBmp, BmpHead(128, 0x80000001u), THeaderResult::Read, 128, 0x7FFFFFFF},
        {"height 2^31 - 1", kBmp, BmpHead(128, 0x7FFFFFFFu), THeaderResult::Read, 128, 0x7FFFFFFF},
        {"width -2^31", kBmp, BmpHead(0x80000000u, 96), THeaderResult::Unreadable, 0, 0},
        {"width -128", kBmp, BmpHead(0xFFFFFF80u, 96), THeaderResult::Unreadable, 0, 0},
        {"core header 65535", kBmp, BmpHead(0xFFFF, 0xFFFF, 12), THeaderResult::Read, 65535, 65535},
        {"png width 2^31", kPng, PngHead(0x80000000u, 96), THeaderResult::Unreadable, 0, 0},
        {"png height 2^32 - 1", kPng, PngHead(128, 0xFFFFFFFFu), THeaderResult::Unreadable, 0, 0},
        {"png 2^31 - 1", kPng, PngHead(0x7FFFFFFF, 1), THeaderResult::Read, 0x7FFFFFFF, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath("p");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.head);
        file.close();
        TPictureHeader header;
        EXPECT_EQ(ReadPictureHeader(QFile::encodeName(path), c.format, header), c.result);
        if (c.result != THeaderResult::Read) continue;
        EXPECT_EQ(header.Width, c.width);
        EXPECT_EQ(header.Height, c.height);
        EXPECT_EQ(header.BitsPerPixel, 24);
    }
}
