// The text preview's bounded reader: decoding, lines, and files it must not wait on.
#include "grid/TextPreview.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nsScan;

// Each case pairs raw bytes with the lines expected: CR, LF and CRLF each end a line, and a final
// newline adds no empty line; a byte order mark picks UTF-8 or either UTF-16 order; bytes that are
// not UTF-8 read as Windows-1252; a NUL ends the text, so "ab\0cd" gives only "ab"; empty input
// gives no lines.
TEST(TextPreview, Decoding) {
    struct TCase {
        QByteArray bytes;
        QStringList lines;
    };
    const TCase cases[] = {
        {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},       {"one\n\ntwo\n", {"one", "", "two"}},
        {"\xEF\xBB\xBFna\xC3\xAFve", {"na\u00EFve"}}, {QByteArray("\xFF\xFEh\0i\0\n\0x\0", 10), {"hi", "x"}},
        {QByteArray("\xFE\xFF\0h\0i", 6), {"hi"}},    {"caf\xC3\xA9", {"caf\u00E9"}},
        {"caf\xE9 \x80", {"caf\u00E9 \u20AC"}}, // not UTF-8: Windows-1252
        {QByteArray("ab\0cd\nef", 8), {"ab"}},        {"", {}},
    };
    // The bytes are printed as hex on failure, since several cases hold unprintable bytes.
    for (const TCase& c : cases)
        EXPECT_EQ(DecodePreviewText(c.bytes), c.lines) << c.bytes.toHex().toStdString();
}

TEST(TextPreview, KeepsTwentyFourLines) {
    QByteArray text;
    for (int i = 0; i < 100; ++i)
        text += "line " + QByteArray::number(i) + "\n";
    const QStringList lines = DecodePreviewText(text);
    ASSERT_EQ(lines.size(), 24);
    EXPECT_EQ(lines.last(), "line 23");
}

// A 2 GiB sparse file: only its first 64 KiB are read. A FIFO, a folder and a
// link are never opened; a missing file says why.
TEST(TextPreview, OnlyRegularFilesAndTheirStart) {
    QTemporaryDir dir;
    const QByteArray big = QFile::encodeName(dir.filePath("big.txt"));
    {
        QFile f(QString::fromUtf8(big));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("first\nsecond\n");
        // 2LL << 30 is 2 GiB; everything past the 13 written bytes is a sparse hole, and only the
        // first two lines are compared.
        ASSERT_TRUE(f.resize(2LL << 30));
    }
    QStringList lines;
    int opens = TextPreviewOpens();
    EXPECT_EQ(ReadTextPreview(big, lines), 0);
    EXPECT_EQ(lines.mid(0, 2), (QStringList{"first", "second"}));
    EXPECT_EQ(TextPreviewOpens(), opens + 1);

    const QByteArray fifo = QFile::encodeName(dir.filePath("pipe.txt"));
    ASSERT_EQ(mkfifo(fifo.constData(), 0600), 0);
    const QByteArray link = QFile::encodeName(dir.filePath("link.txt"));
    ASSERT_EQ(symlink(big.constData(), link.constData()), 0);
    // The count is taken again so that the FIFO, the link, the folder and the missing file are
    // each shown to open nothing.
    opens = TextPreviewOpens();
    EXPECT_EQ(ReadTextPreview(fifo, lines), EINVAL);
    // The lines left by the big file's read are cleared when a read is refused.
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(ReadTextPreview(link, lines), EINVAL);
    EXPECT_EQ(ReadTextPreview(QFile::encodeName(dir.path()), lines), EISDIR);
    EXPECT_EQ(ReadTextPreview(QFile::encodeName(dir.filePath("gone.txt")), lines), ENOENT);
    EXPECT_EQ(TextPreviewOpens(), opens);
}
