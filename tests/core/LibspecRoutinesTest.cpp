/*
 * Checks small helper routines with tables of cases: parsing version text and comparing versions,
 * choosing an image format from a file name, giving the bits of a pixel format, and listing a
 * thumbnail cache folder. The listing tests build a real cache in a temporary folder. WriteFile
 * and utimes give every file and folder fixed sizes and times, so the listing can be compared
 * exactly.
 */
#include "core/Libspec.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <QLocale>

#include <sys/time.h>

namespace {

// Text with only a major part, and the empty string, still parse, to version 0.0. Whitespace
// around the text, such as a trailing newline, does not stop parsing.
TEST(ParseVersion, MajorAndMinorAsNumbers) {
    const struct {
        const char* text;
        int major, minor;
    } cases[] = {
        {"3.003", 3, 3}, {"3.3", 3, 3}, {"12.5", 12, 5},    {"3.10", 3, 10},
        {"3", 0, 0},     {"", 0, 0},    {" 3.004\n", 3, 4}, // as it may come over the network
    };
    for (const auto& c : cases) {
        const auto v = ParseVersion(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(v->Major, c.major) << c.text;
        EXPECT_EQ(v->Minor, c.minor) << c.text;
    }
    // Parts compare as numbers, not as text: minor 10 beats 9, and "3.003" equals "3.3" because
    // leading zeros drop.
    EXPECT_GT(*ParseVersion("3.10"), *ParseVersion("3.9"));
    EXPECT_GT(*ParseVersion("4.0"), *ParseVersion("3.999"));
    EXPECT_EQ(*ParseVersion("3.003"), *ParseVersion("3.3"));
}

// The text comes from the network: malformed text is no version, never an exception.
TEST(ParseVersion, MalformedTextIsNoVersion) {
    const char* cases[] = {
        "3.",    ".5",  "a.b",  "3.x", "3.4.5", "3 .4x", "99999999999.1", "1.99999999999", "<html>3.1</html>",
        "3,5.1", "-.-", "0x3.1"};
    for (const char* text : cases) {
        std::optional<TVersion> v;
        EXPECT_NO_THROW(v = ParseVersion(text)) << text;
        EXPECT_FALSE(v.has_value()) << text;
    }
    // A very long minor part is read on its first 999 characters only.
    EXPECT_FALSE(ParseVersion("3." + QString(5000, '1')).has_value());
    // 998 zeros and a "7" make exactly 999 characters, so the "x" characters after them are never
    // read and the minor part is 7.
    EXPECT_EQ(ParseVersion("3." + QString(998, '0') + "7" + QString(50, 'x'))->Minor, 7);
}

// Only the extension of the last path component counts. "archive.jpg.zip" is other, and so is
// "/data/photos.jpg/file", whose dot is in a folder name. ".png" alone still counts as PNG.
TEST(GetImageFormatOfFile, ByLowerCasedExtension) {
    const struct {
        const char* path;
        int format;
    } cases[] = {
        {"/home/u/Pics/IMG_0001.JPG", ifJPEG},
        {"a.jpeg", ifJPEG},
        {"b.png", ifPNG},
        {"c.Bmp", ifBMP},
        {"scan.TIFF", ifTIFF},
        {"d.tif", ifTIFF},
        {"e.gif", ifGIF},
        {"archive.jpg.zip", ifOther},
        {"noextension", ifOther},
        {"/data/photos.jpg/file", ifOther},
        {".png", ifPNG},
        {"f.webp", ifOther},
        {"trailing.", ifOther},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetImageFormatOfFile(c.path), c.format) << c.path;
}

TEST(GetImageFormatOfFile, CapitalsFoldTheSameInEveryLocale) {
    // Turkish lower-cases "I" to a dotless i.
    const QLocale saved;
    // The default locale is saved first and restored at the end. EXPECT does not return on
    // failure, so later tests always get the saved locale back.
    QLocale::setDefault(QLocale(QLocale::Turkish, QLocale::Turkey));
    EXPECT_EQ(GetImageFormatOfFile("ANIM.GIF"), ifGIF);
    EXPECT_EQ(GetImageFormatOfFile("SCAN.TIF"), ifTIFF);
    QLocale::setDefault(saved);
}

// Device, custom and unknown codes such as -1 and 99 all give 0 bits.
TEST(PixelFormatBits, Table) {
    const struct {
        int format, bits;
    } cases[] = {{pfDevice, 0}, {pf1bit, 1},   {pf4bit, 4},   {pf8bit, 8}, {pf15bit, 15}, {pf16bit, 16},
                 {pf24bit, 24}, {pf32bit, 32}, {pfCustom, 0}, {-1, 0},     {99, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(PixelFormatBits(c.format), c.bits) << c.format;
}

// Resizing makes a file of the given size without writing its bytes. An ASSERT in this void helper
// returns only from the helper, not from the calling test.
void WriteFile(const QString& path, qint64 size, const QDateTime& written) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
    file.close();
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    ASSERT_TRUE(file.setFileTime(written, QFileDevice::FileModificationTime));
}

TEST(ThumbnailCacheListing, EmptyOrMissingCacheGivesNothing) {
    QTemporaryDir dir;
    EXPECT_EQ(GetThumbnailCacheListingIn(dir.path() + "/missing"), "");
    QDir(dir.path()).mkpath("normal");
    QFile(dir.path() + "/normal/readme.txt").open(QIODevice::WriteOnly);
    // A folder whose only file is readme.txt gets no line, the same as a missing cache.
    EXPECT_EQ(GetThumbnailCacheListingIn(dir.path()), "");
}

TEST(ThumbnailCacheListing, OneLinePerFolderOfThumbnails) {
    QTemporaryDir dir;
    const QDir cache(dir.path());
    cache.mkpath("normal");
    cache.mkpath("large");
    cache.mkpath("fail/gnome-thumbnail-factory");
    const QDateTime t(QDate(2018, 3, 5), QTime(14, 7, 9), Qt::UTC);
    WriteFile(cache.filePath("normal/0123.png"), 1048576, t);
    WriteFile(cache.filePath("normal/4567.png"), 5000000000LL, t); // sparse; sizes are 64-bit
    WriteFile(cache.filePath("large/89ab.png"), 10, t);
    // Folder times are set last: writing files changes them.
    for (const char* name : {"normal", "large"}) {
        QFile folder(cache.filePath(name));
        // utimes takes the access time and the modification time; both are set to t.
        const struct timeval times[2] = {{t.toSecsSinceEpoch(), 0}, {t.toSecsSinceEpoch(), 0}};
        ASSERT_EQ(utimes(QFile::encodeName(folder.fileName()).constData(), times), 0);
    }
    const QString listing = GetThumbnailCacheListingIn(dir.path());
    const QStringList lines = listing.split("\r\n");
    ASSERT_EQ(lines.size(), 4) << listing.toStdString(); // three lines, each ending in "\r\n"
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[0], "Thumbnails cache location:" + dir.path());
    // "fail" holds only an empty subfolder and gets no line. Folders come sorted by name, and the
    // date is written day/month/year.
    EXPECT_EQ(lines[1], "large\tDate=05/03/2018 14:07:09\tFilesize=10");
    // The size is the folder's total: 1048576 + 5000000000 = 5001048576, which does not fit in 32
    // bits.
    EXPECT_EQ(lines[2], "normal\tDate=05/03/2018 14:07:09\tFilesize=5001048576");
}

} // namespace
