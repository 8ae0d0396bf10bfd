// Image loading: routing by extension, the decoders' bits per pixel, the size
// checks and the pixel cap, transparency, and damaged or hostile files.
#include "ImageFixtures.h"

#include "core/ExceptionEx.h"
#include "core/WinVersion.h"
#include "scan/analysers/ImageDecoders.h"
#include "scan/analysers/ImageLoad.h"
#include "tests/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

unsigned Grey(int x, int y, int) {
    return Pattern(x, y, 0);
}

// The same grey picture in every format that keeps it exactly.
TSampleFn GreyRgb = [](int x, int y, int s) { return s == 3 ? 255u : Pattern(x, y, 0); };

std::vector<std::uint8_t> GreyPalette(int entries = 256) {
    std::vector<std::uint8_t> p;
    for (int i = 0; i < entries; i++) {
        const auto v = static_cast<std::uint8_t>(i * 255 / (entries - 1));
        p.insert(p.end(), {v, v, v});
    }
    return p;
}

QImage QtPicture(int w, int h, const TSampleFn& sample) {
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            image.setPixel(x, y, qRgb(sample(x, y, 0), sample(x, y, 1), sample(x, y, 2)));
    return image;
}

std::vector<std::uint8_t> Png(int w, int h, int type = 2, int depth = 8, TSampleFn sample = Pattern) {
    TPngSpec shape{w, h, type, depth, sample, {}};
    if (type == 3) shape.Palette = GreyPalette(1 << depth);
    return PngBytes(shape);
}

class ImageLoad : public ::testing::Test {
protected:
    QString Make(const QString& name, const std::vector<std::uint8_t>& bytes) {
        const QString path = Dir.filePath(name);
        WriteFile(path, bytes);
        return path;
    }
    // A file of name and bytes is told to be content by what it holds.
    void ExpectContent(const QString& name, const std::vector<std::uint8_t>& bytes, TImageContent content) {
        const QString path = Make(name, bytes);
        std::string reason;
        const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
            OpenImageFile(QFile::encodeName(path), reason), std::fclose);
        ASSERT_TRUE(file) << reason;
        EXPECT_EQ(ImageContentOf(file.get(), QFile::encodeName(path)), content);
    }
    static QString Extension(const QString& path) {
        const QString name = path.mid(path.lastIndexOf('/') + 1);
        const int point = name.lastIndexOf('.');
        return point < 0 ? QString() : name.mid(point);
    }
    // The refusal, or nothing when the picture was hashed.
    std::optional<ExceptionEx> Load(const QString& path) {
        try {
            Hash = Loader.File2Hash(path, Extension(path));
            return std::nullopt;
        } catch (const ExceptionEx& e) {
            return e;
        }
    }
    void ExpectRefused(const QString& path, const char* message, const QString& detail = "*") {
        const std::optional<ExceptionEx> e = Load(path);
        ASSERT_TRUE(e.has_value()) << path.toStdString() << " was accepted";
        EXPECT_EQ(e->Message, message) << path.toStdString() << ": " << e->Detail.toStdString();
        EXPECT_EQ(e->SourceFile, "ScanFileImage");
        EXPECT_EQ(e->FunctionName, "File2Hash");
        EXPECT_EQ(e->Level, 32);
        EXPECT_EQ(e->ErrorCode, -1);
        if (detail != "*") {
            EXPECT_EQ(e->Detail, detail) << path.toStdString();
        }
    }
    void ExpectLoaded(const QString& path) {
        const std::optional<ExceptionEx> e = Load(path);
        EXPECT_FALSE(e.has_value()) << path.toStdString() << ": " << e->Message.toStdString() << " "
                                    << e->Detail.toStdString();
    }

    QTemporaryDir Dir;
    TImageLoader Loader;
    TImageHash Hash{};
};

// A picture of a given size in each decoder's format.
struct TFormat {
    const char* ext;
    std::function<std::vector<std::uint8_t>(int, int)> make;
};
const std::vector<TFormat>& Formats() {
    static const std::vector<TFormat> formats = {
        {".jpg", [](int w, int h) { return JpegBytes(w, h, 3, Pattern); }},
        {".png", [](int w, int h) { return Png(w, h); }},
        {".bmp", [](int w, int h) { return BmpBytes(w, h, 24, Pattern); }},
        {".gif", [](int w, int h) { return GifBytes(w, h, Grey); }},
        {".tif", [](int w, int h) { return QtBytes(QtPicture(w, h, Pattern), "tiff"); }},
        {".webp", [](int w, int h) { return QtBytes(QtPicture(w, h, Pattern), "webp"); }},
    };
    return formats;
}

} // namespace

TEST_F(ImageLoad, ExtensionChoosesTheDecoderWhateverItsCase) {
    const TPngSpec palette4{40, 30, 3, 4, [](int x, int y, int) { return (x + y) % 16u; }, GreyPalette(16)};
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int bits;
    } cases[] = {
        {"photo.JPG", JpegBytes(40, 30, 3, Pattern), 24},
        {"photo2.JpEg", JpegBytes(40, 30, 3, Pattern), 24},
        {"palette.Png", PngBytes(palette4), 4},
        {"deep.PNG", Png(40, 30, 2, 16), 48},
        {"mono.BMP", BmpBytes(40, 30, 1, Pattern), 1},
        {"anim.GIF", GifBytes(40, 30, Grey), 8},
        {"scan.TIFF", QtBytes(QtPicture(40, 30, Pattern), "tiff"), 24},
        {"scan2.Tif", QtBytes(QtPicture(40, 30, Pattern), "tiff"), 24},
        {"web.WEBP", QtBytes(QtPicture(40, 30, Pattern), "webp"), 24},
        // Other extensions are read by content, and report 24 bits whatever the picture.
        {"disguised.webp", PngBytes(palette4), 24},
        {"noextension", Png(40, 30, 2, 16), 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLoaded(Make(c.name, c.bytes));
        EXPECT_EQ(Loader.BitsPerPixel, c.bits);
        EXPECT_EQ(Loader.Width, 40);
        EXPECT_EQ(Loader.Height, 30);
    }
}

TEST_F(ImageLoad, NoOtherDecoderIsTriedAfterTheExtensionsOne) {
    const std::vector<std::uint8_t> png = Png(40, 30), jpeg = JpegBytes(40, 30, 3, Pattern);
    ExpectRefused(Make("png.jpg", png), "File skipped: Not real image file.");
    ExpectRefused(Make("text.JPG", {'h', 'e', 'l', 'l', 'o', '\n'}), "File skipped: Not real image file.");
    ExpectRefused(Make("jpeg.png", jpeg), "LoadFromFile failed!");
    ExpectRefused(Make("png.gif", png), "LoadFromFile failed!");
    ExpectRefused(Make("png.bmp", png), "LoadFromFile failed!");
    ExpectRefused(Make("gif.bmp", GifBytes(40, 30, Grey)), "LoadFromFile failed!");
}

TEST_F(ImageLoad, BitsPerPixelTable) {
    const TPngSpec palette4{20, 20, 3, 4, [](int x, int, int) { return x % 16u; }, GreyPalette(16)};
    const TPngSpec palette8{20, 20, 3, 8, Grey, GreyPalette()};
    const auto Deep = [](int x, int y, int s) { return Pattern(x, y, s) * 257; };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        int bits;
    } cases[] = {
        {"grey1.png", Png(20, 20, 0, 1, [](int x, int, int) { return x % 2u; }), 1},
        {"grey8.png", Png(20, 20, 0, 8), 8},
        {"grey16.png", Png(20, 20, 0, 16, Deep), 16},
        {"rgb8.png", Png(20, 20, 2, 8), 24},
        {"rgb16.png", Png(20, 20, 2, 16, Deep), 48},
        {"palette4.png", PngBytes(palette4), 4},
        {"palette8.png", PngBytes(palette8), 8},
        {"greyalpha8.png", Png(20, 20, 4, 8), 16},
        {"greyalpha16.png", Png(20, 20, 4, 16, Deep), 32},
        {"rgba8.png", Png(20, 20, 6, 8), 32},
        {"rgba16.png", Png(20, 20, 6, 16, Deep), 64},
        {"first.gif", GifBytes(20, 20, Grey), 8},
        {"b1.bmp", BmpBytes(20, 20, 1, Pattern), 1},
        {"b8.bmp", BmpBytes(20, 20, 8, Pattern), 8},
        {"b15.bmp", BmpBytes(20, 20, 16, Pattern), 15},
        {"b16.bmp", BmpBytes(20, 20, 16, Pattern, {0xF800, 0x07E0, 0x001F}), 16},
        {"b24.bmp", BmpBytes(20, 20, 24, Pattern), 24},
        {"b32.bmp", BmpBytes(20, 20, 32, Pattern), 32},
        {"colour.jpg", JpegBytes(20, 20, 3, Pattern), 24},
        {"grey.jpg", JpegBytes(20, 20, 1, Pattern), 24},
        {"t.tiff", QtBytes(QtPicture(20, 20, Pattern), "tiff"), 24},
        {"w.webp", QtBytes(QtPicture(20, 20, Pattern), "webp"), 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLoaded(Make(c.name, c.bytes));
        EXPECT_EQ(Loader.BitsPerPixel, c.bits);
    }
    // Masks of a layout of their own: read, then refused by their format.
    ExpectRefused(Make("b444.bmp", BmpBytes(20, 20, 16, Pattern, {0xF000, 0x0F00, 0x00F0})),
                  "Image: Bits/pixel not supported.");
    EXPECT_EQ(Loader.BitsPerPixel, 0);
}

// Every lossless format reduces the same colours to the same grid: rows found
// the right way up, each at its pixel size, palettes and grey levels as colours.
TEST_F(ImageLoad, LosslessFormatsOfOnePictureGiveOneGrid) {
    const int w = 61, h = 47;
    const auto Deep = [](int x, int y, int s) { return Pattern(x, y, s) * 257; };
    ExpectLoaded(Make("rgb.png", Png(w, h, 2, 8)));
    const TGridMatrix colour = Loader.Dct.X;
    const TImageHash colourHash = Hash;
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::vector<std::uint8_t>>>{
             {"rgb16.png", Png(w, h, 2, 16, Deep)},
             {"b24.bmp", BmpBytes(w, h, 24, Pattern)},
             {"b32.bmp", BmpBytes(w, h, 32, Pattern)},
             {"t.tiff", QtBytes(QtPicture(w, h, Pattern), "tiff")},
             {"w.webp", QtBytes(QtPicture(w, h, Pattern), "webp")},
         }) {
        SCOPED_TRACE(name);
        ExpectLoaded(Make(name, bytes));
        EXPECT_EQ(Loader.Dct.X, colour);
        EXPECT_EQ(Hash, colourHash);
    }
    // Grey levels count three times, as 24-bit colours.
    ExpectLoaded(Make("grey.png", Png(w, h, 0, 8, Grey)));
    const TGridMatrix grey = Loader.Dct.X;
    ExpectLoaded(Make("greyrgb.png", Png(w, h, 2, 8, GreyRgb)));
    EXPECT_EQ(grey, Loader.Dct.X);
    const TPngSpec palette{w, h, 3, 8, Grey, GreyPalette()};
    for (const auto& [name, bytes] : std::vector<std::pair<const char*, std::vector<std::uint8_t>>>{
             {"palette.png", PngBytes(palette)},
             {"grey.gif", GifBytes(w, h, Grey)},
             {"grey8.bmp", BmpBytes(w, h, 8, Grey)},
         }) {
        SCOPED_TRACE(name);
        ExpectLoaded(Make(name, bytes));
        EXPECT_EQ(Loader.Dct.X, grey);
    }
}

TEST_F(ImageLoad, TransparencyIsLaidOverGrey) {
    EXPECT_EQ(Loader.AlphaTable[0][0], 128);
    EXPECT_EQ(Loader.AlphaTable[0][255], 128);
    EXPECT_EQ(Loader.AlphaTable[255][77], 77);
    EXPECT_EQ(Loader.AlphaTable[128][255], 191);

    const int w = 50, h = 40;
    TCellGrid grid;
    const auto GridOf = [&](int P, const std::vector<std::uint8_t>& rows) {
        grid.Width = w;
        grid.Height = h;
        grid.RowStart = rows.data();
        grid.RowStride = w * P;
        TGridMatrix X;
        grid.BuildCellGrid(P, X);
        return X;
    };
    // Fully transparent: every byte 128, whatever the colours.
    ExpectLoaded(Make("clear.png",
                      Png(w, h, 6, 8, [](int x, int y, int s) { return s == 3 ? 0u : Pattern(x, y, s); })));
    EXPECT_EQ(Loader.Dct.X, GridOf(3, std::vector<std::uint8_t>(w * h * 3, 128)));
    const TImageHash clear = Hash;
    ExpectLoaded(Make("flat.png", Png(w, h, 2, 8, [](int, int, int) { return 128u; })));
    EXPECT_EQ(Hash, clear);
    // Fully opaque: each pixel's three bytes become their average.
    ExpectLoaded(Make("opaque.png",
                      Png(w, h, 6, 8, [](int x, int y, int s) { return s == 3 ? 255u : Pattern(x, y, s); })));
    std::vector<std::uint8_t> averaged(w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            for (int s = 0; s < 3; s++)
                averaged[(y * w + x) * 3 + s] =
                    static_cast<std::uint8_t>((Pattern(x, y, 0) + Pattern(x, y, 1) + Pattern(x, y, 2)) / 3);
    EXPECT_EQ(Loader.Dct.X, GridOf(3, averaged));
    // Grey with alpha at 8 bits: one byte per pixel; at 16 bits: converted to 24.
    ExpectLoaded(Make("half.png", Png(w, h, 4, 8, [](int, int, int s) { return s == 3 ? 128u : 255u; })));
    EXPECT_EQ(Loader.Dct.X, GridOf(1, std::vector<std::uint8_t>(w * h, 191)));
    ExpectLoaded(
        Make("half16.png", Png(w, h, 4, 16, [](int, int, int s) { return s == 3 ? 128u * 257 : 65535u; })));
    EXPECT_EQ(Loader.Dct.X, GridOf(3, std::vector<std::uint8_t>(w * h * 3, 191)));
}

TEST_F(ImageLoad, SidesBelowTheMinimumAreRefusedInEveryFormat) {
    for (const TFormat& f : Formats()) {
        SCOPED_TRACE(f.ext);
        const QString base = QString("size") + f.ext;
        Loader.ImageSizeMin = 0;
        ExpectRefused(Make("a" + base, f.make(15, 800)), "Image dimension too small", "15x800");
        EXPECT_EQ(Loader.Width, 15);
        EXPECT_EQ(Loader.Height, 800);
        ExpectRefused(Make("b" + base, f.make(800, 15)), "Image dimension too small", "800x15");
        ExpectLoaded(Make("c" + base, f.make(16, 16)));
        Loader.ImageSizeMin = 200;
        ExpectRefused(Make("d" + base, f.make(199, 1000)), "Image dimension too small", "199x1000");
        ExpectLoaded(Make("e" + base, f.make(200, 200)));
    }
}

TEST_F(ImageLoad, PixelCapAtItsEdgeInEveryFormat) {
    Loader.MaxPixels = 10000;
    for (const TFormat& f : Formats()) {
        SCOPED_TRACE(f.ext);
        const QString base = QString("cap") + f.ext;
        ExpectLoaded(Make("a" + base, f.make(100, 100)));
        ExpectRefused(Make("b" + base, f.make(100, 101)), "LoadFromFile failed!");
        ExpectRefused(Make("c" + base, f.make(101, 100)), "LoadFromFile failed!");
    }
}

TEST_F(ImageLoad, SidesPast65535SaturateWhenStored) {
    ExpectLoaded(Make("wide.png", Png(70000, 16, 0, 1, [](int x, int, int) { return x / 3 % 2u; })));
    EXPECT_EQ(Loader.Width, 70000);
    EXPECT_EQ(SaturatedSide(Loader.Width), 65535);
    EXPECT_EQ(SaturatedSide(Loader.Height), 16);
    EXPECT_EQ(SaturatedSide(65535), 65535);
    EXPECT_EQ(SaturatedSide(65536), 65535);
    EXPECT_EQ(SaturatedSide(0), 0);
}

// Sides up to the header's largest values are refused by the pixel cap without any arithmetic on them
// overflowing (the sanitizer build stops at the first overflow).
TEST_F(ImageLoad, PngSidesAtTheHeadersLargestValuesAreRefused) {
    const struct {
        const char* name;
        std::uint32_t width, height;
    } cases[] = {
        {"largest.png", 4294967295u, 4294967295u},
        {"past-signed.png", 2147483648u, 2147483648u},
        {"signed-largest.png", 2147483647u, 2147483647u},
        {"wide.png", 4294967295u, 1},
        {"tall.png", 1, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(Make(c.name, PngWithSides(Png(16, 16), c.width, c.height)), "LoadFromFile failed!");
    }
}

// Damaged, truncated and hostile files are refused with a reason; a refusal
// leaves nothing behind (the sanitizer build checks for leaks), and the next
// picture hashes as with a fresh loader.
TEST_F(ImageLoad, BrokenAndHostileFilesAreRefused) {
    const std::vector<std::uint8_t> jpeg = JpegBytes(64, 64, 3, Pattern), png = Png(64, 64);
    std::vector<std::uint8_t> badCrc = png;
    const auto idat = std::search(badCrc.begin(), badCrc.end(), std::begin("IDAT"), std::end("IDAT") - 1);
    ASSERT_NE(idat, badCrc.end());
    idat[10] ^= 0x55;
    std::vector<std::uint8_t> garbage = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (int i = 0; i < 500; i++)
        garbage.push_back(static_cast<std::uint8_t>(i * 37));
    // A JPEG whose frame header claims 60000 x 60000 pixels.
    std::vector<std::uint8_t> jpegBomb = jpeg;
    const std::uint8_t sof[] = {0xFF, 0xC0};
    const auto frame = std::search(jpegBomb.begin(), jpegBomb.end(), std::begin(sof), std::end(sof));
    ASSERT_NE(frame, jpegBomb.end());
    frame[5] = frame[7] = 0xEA;
    frame[6] = frame[8] = 0x60;
    const std::string xpm = "/* XPM */\nstatic const char* x[] = {\"16 16 1 1\", \". c #000000\",\n" + [] {
        std::string rows;
        for (int i = 0; i < 16; i++)
            rows += "\"................\",\n";
        return rows;
    }() + "};\n";
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* message;
    } cases[] = {
        {"empty.jpg", {}, "File skipped: Not real image file."},
        {"cut.jpg", std::vector<std::uint8_t>(jpeg.begin(), jpeg.begin() + jpeg.size() * 6 / 10),
         "Jpeg Bitmap assign error."},
        {"bomb.jpg", jpegBomb, "LoadFromFile failed!"},
        {"empty.png", {}, "LoadFromFile failed!"},
        {"crc.png", badCrc, "LoadFromFile failed!"},
        {"garbage.png", garbage, "LoadFromFile failed!"},
        {"cut.png", std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2),
         "LoadFromFile failed!"},
        {"bomb.png", PngBombBytes(30000, 30000), "LoadFromFile failed!"},
        {"empty.gif", {}, "LoadFromFile failed!"},
        {"empty.bmp", {}, "LoadFromFile failed!"},
        {"cut.bmp", std::vector<std::uint8_t>(20, 'B'), "LoadFromFile failed!"},
        {"empty.tiff", {}, "LoadFromFile failed!"},
        {"text.tif", {'t', 'e', 'x', 't'}, "LoadFromFile failed!"},
        {"picture.xyz", std::vector<std::uint8_t>(xpm.begin(), xpm.end()), "LoadFromFile failed!"},
    };
    const QString good = Make("good.png", Png(64, 64));
    TImageLoader fresh;
    const TImageHash expected = fresh.File2Hash(good, ".png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(Make(c.name, c.bytes), c.message);
        ExpectLoaded(good);
        EXPECT_EQ(Hash, expected);
    }
    EXPECT_LT(QFileInfo(Dir.filePath("bomb.png")).size(), 200000);
    // Not regular files, and links, are not followed.
    ASSERT_TRUE(QDir(Dir.path()).mkdir("folder.png"));
    ExpectRefused(Dir.filePath("folder.png"), "LoadFromFile failed!");
    ASSERT_TRUE(QFile::link(good, Dir.filePath("link.png")));
    ExpectRefused(Dir.filePath("link.png"), "LoadFromFile failed!");
    ExpectRefused(Dir.filePath("missing.jpg"), "File skipped: Not real image file.");
}

namespace {

const char* const kCutBitmaps = "CORVINA_CUT_BITMAPS";
const char* const kBitmapNames = "CORVINA_BITMAP_NAMES";

// The lines of the bitmap child run under one MALLOC_PERTURB_ value, for the named files of folder.
QByteArrayList BitmapChildLines(const QString& folder, const QStringList& names, const char* perturb) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kCutBitmaps, folder);
    env.insert(kBitmapNames, names.join(','));
    env.insert("MALLOC_PERTURB_", perturb);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ImageLoad.DISABLED_BitmapsChild", "--gtest_also_run_disabled_tests"});
    QByteArrayList lines;
    if (!child.waitForFinished(60000)) return lines;
    for (const QByteArray& line : child.readAllStandardOutput().split('\n'))
        if (line.startsWith("RESULT ")) lines << line;
    return lines;
}

} // namespace

// Run only as the child of the fresh-memory tests: one line per picture it is named, its refusal or
// its hash and grid.
TEST_F(ImageLoad, DISABLED_BitmapsChild) {
    const QString folder = qEnvironmentVariable(kCutBitmaps);
    if (folder.isEmpty()) GTEST_SKIP();
    for (const QString& name : qEnvironmentVariable(kBitmapNames).split(',')) {
        QByteArray line = "RESULT " + name.toUtf8();
        const std::optional<ExceptionEx> e = Load(folder + "/" + name);
        if (e) {
            line += " refused " + e->Message.toUtf8() + " " + e->Detail.toUtf8();
        } else {
            line += " " + QByteArray(reinterpret_cast<const char*>(Hash.data()), Hash.size()).toHex();
            for (const auto& row : Loader.Dct.X)
                for (const std::int64_t v : row)
                    line += " " + QByteArray::number(static_cast<qlonglong>(v));
        }
        std::printf("%s\n", line.constData());
    }
    std::fflush(stdout);
}

// Qt's bitmap reader calls a picture whose pixel data is cut short read, and leaves what it does not read
// as fresh memory held it: a 128 x 96 24-bit bitmap cut to 33,226 of its 36,918 bytes is refused, its
// copy padded with zeros to its full size is hashed, and so is a run-length one whose data ends after
// its first row, its other rows 0; each alike whatever fresh memory holds (MALLOC_PERTURB_ of a child
// run).
TEST_F(ImageLoad, NoBitmapResultDependsOnFreshMemory) {
    std::vector<std::uint8_t> bmp = BmpBytes(128, 96, 24, Pattern);
    ASSERT_EQ(bmp.size(), 36918u);
    bmp.resize(33226);
    const QString cut = Make("cut.bmp", bmp);
    bmp.resize(36918, 0);
    const QString padded = Make("padded.bmp", bmp);
    const QString rle = Make("rle.bmp", RleBitmapEndingEarly(128, 96));
    ExpectRefused(cut, "LoadFromFile failed!", "Pixel data cut short");
    ExpectLoaded(padded);
    ExpectLoaded(rle);
    EXPECT_EQ(Loader.BitsPerPixel, 8);
    // The rows the run-length data leaves are palette index 0.
    const TGridMatrix cleared = Loader.Dct.X;
    ExpectLoaded(
        Make("painted.bmp", BmpBytes(128, 96, 8, [](int, int y, int) { return y == 95 ? 200u : 0u; })));
    EXPECT_EQ(Loader.Dct.X, cleared);
    std::string first;
    for (const char* perturb : {"0", "1", "85", "170"}) {
        SCOPED_TRACE(perturb);
        const QByteArrayList lines =
            BitmapChildLines(Dir.path(), {"cut.bmp", "padded.bmp", "rle.bmp"}, perturb);
        ASSERT_EQ(lines.size(), 3);
        EXPECT_TRUE(lines[0].startsWith("RESULT cut.bmp refused LoadFromFile failed!")) << lines[0].data();
        const std::string results = lines.join('\n').toStdString();
        if (first.empty()) first = results;
        EXPECT_EQ(results, first);
    }
}

// A run-length bitmap stored top-down (a negative height) is read into a cleared picture as one stored
// bottom-up is: the pixels its data skips or ends before are palette index 0, whether the data ends
// the picture or runs into zeros (each pair of them ends a row), at 8 and at 4 bits; each alike
// whatever fresh memory holds (MALLOC_PERTURB_ of a child run).
TEST_F(ImageLoad, RunLengthBitmapsOfEitherDirectionDependOnNoFreshMemory) {
    const int w = 128, h = 96, kept = 12;
    std::vector<std::uint8_t> rows; // row r: one run of value 2r + 1, ended; then the end of the picture
    for (int r = 0; r < h; r++)
        rows.insert(rows.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(2 * r + 1), 0, 0});
    rows.insert(rows.end(), {0, 1});
    std::fill(rows.begin() + 4 * kept, rows.end(), 0); // zeroed after the first rows' data
    const auto keptRows = [&](bool topDown) {
        return [=](int, int y, int) {
            const int r = topDown ? y : h - 1 - y;
            return r < kept ? 2u * r + 1 : 0u;
        };
    };
    const auto topRow = [](unsigned v) { return [=](int, int y, int) { return y == 0 ? v : 0u; }; };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> painted; // the same picture, every pixel stored
    } cases[] = {
        {"rle8-top-ended.bmp", RleBitmap(w, -h, 8, {w, 200, 0, 1}), BmpBytes(w, h, 8, topRow(200))},
        {"rle8-top-zeroed.bmp", RleBitmap(w, -h, 8, rows), BmpBytes(w, h, 8, keptRows(true))},
        {"rle8-bottom-zeroed.bmp", RleBitmap(w, h, 8, rows), BmpBytes(w, h, 8, keptRows(false))},
        {"rle4-top-ended.bmp", RleBitmap(w, -h, 4, {w, 0xCC, 0, 1}), BmpBytes(w, h, 8, topRow(204))},
    };
    QStringList names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        names << c.name;
        ExpectLoaded(Make(QString("painted-") + c.name, c.painted));
        const TGridMatrix painted = Loader.Dct.X;
        ExpectLoaded(Make(c.name, c.bytes));
        EXPECT_EQ(Loader.Dct.X, painted);
    }
    std::string first;
    for (const char* perturb : {"0", "1", "85", "170"}) {
        SCOPED_TRACE(perturb);
        const QByteArrayList lines = BitmapChildLines(Dir.path(), names, perturb);
        ASSERT_EQ(lines.size(), names.size());
        const std::string results = lines.join('\n').toStdString();
        if (first.empty()) first = results;
        EXPECT_EQ(results, first);
    }
}

// Qt's readers serve the other formats on every system.
TEST_F(ImageLoad, OtherFormatsLoadThroughQtsReaders) {
    ExpectLoaded(Make("t.tif", QtBytes(QtPicture(20, 20, Pattern), "tiff")));
    ExpectLoaded(Make("p.png", Png(20, 20)));
}

// Grey JPEGs are reduced from 8-bit rows, CMYK ones from their colours:
// close to the lossless picture's grid, within the losses of compression and
// the truncation of each pixel's share.
TEST_F(ImageLoad, JpegColourSpaces) {
    const int w = 64, h = 48;
    const TSampleFn smooth = [](int x, int y, int s) { return s == 3 ? 255u : unsigned(x + 2 * y + 30 * s); };
    const TSampleFn smoothGrey = [&](int x, int y, int) { return smooth(x, y, 0); };
    const auto Near = [](const TGridMatrix& a, const TGridMatrix& b) {
        for (int r = 0; r < 16; r++)
            for (int c = 0; c < 16; c++)
                if (std::abs(a[r][c] - b[r][c]) > b[r][c] / 25 + 16) return false;
        return true;
    };
    ExpectLoaded(Make("rgb.png", Png(w, h, 2, 8, smooth)));
    const TGridMatrix colour = Loader.Dct.X;
    ExpectLoaded(Make("cmyk.jpg", JpegBytes(w, h, 4, smooth, 100)));
    EXPECT_EQ(Loader.BitsPerPixel, 24);
    EXPECT_TRUE(Near(Loader.Dct.X, colour));
    ExpectLoaded(Make("grey.png", Png(w, h, 0, 8, smoothGrey)));
    TGridMatrix greyThird = Loader.Dct.X;
    for (auto& row : greyThird)
        for (auto& v : row)
            v /= 3;
    ExpectLoaded(Make("grey.jpg", JpegBytes(w, h, 1, smoothGrey, 100)));
    EXPECT_EQ(Loader.BitsPerPixel, 24);
    EXPECT_TRUE(Near(Loader.Dct.X, greyThird));
}

// A GIF is hashed from its first frame, its transparent pixels left black.
TEST_F(ImageLoad, GifFirstFrameOverBlack) {
    const int w = 40, h = 30;
    const TSampleFn other = [](int x, int y, int) { return 255u - Pattern(x, y, 0); };
    ExpectLoaded(Make("one.gif", GifBytes(w, h, Grey)));
    const TGridMatrix first = Loader.Dct.X;
    ExpectLoaded(Make("two.gif", GifBytes(w, h, Grey, other)));
    EXPECT_EQ(Loader.Dct.X, first);
    ExpectLoaded(Make("clear.gif", GifBytes(
                                       w, h, [](int, int, int) { return 200u; }, {}, 200)));
    EXPECT_EQ(Loader.Dct.X, TGridMatrix(16, std::vector<std::int64_t>(16, 0)));
}

namespace {

const char* const kPeakFile = "CORVINA_PEAK_FILE";

struct TChildLoad {
    QByteArray Result;          // "refused <message> | <detail>" or "hashed"
    std::int64_t GrownKiB = -1; // how far the child's peak memory grew while it loaded the file
    std::int64_t ElapsedMs = -1;
};

// The file loaded alone in a child process.
TChildLoad LoadInChild(const QString& path) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(kPeakFile, path);
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=ImageLoad.DISABLED_PeakChild", "--gtest_also_run_disabled_tests"});
    TChildLoad load;
    if (!child.waitForFinished(280000)) {
        child.kill();
        child.waitForFinished();
        load.Result = "timed out";
        return load;
    }
    for (const QByteArray& line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("RESULT ")) load.Result = line.mid(7);
        if (line.startsWith("GROWN_KIB ")) load.GrownKiB = line.mid(10).toLongLong();
        if (line.startsWith("ELAPSED_MS ")) load.ElapsedMs = line.mid(11).toLongLong();
    }
    return load;
}

// No damaged picture below may take more than this while it is refused.
constexpr std::int64_t kDamagedPeakKiB = 64 << 10;

} // namespace

// Run only as the child of LoadInChild.
TEST_F(ImageLoad, DISABLED_PeakChild) {
    const QString path = qEnvironmentVariable(kPeakFile);
    if (path.isEmpty()) GTEST_SKIP();
    const std::int64_t before = PeakResidentKiB();
    QElapsedTimer timer;
    timer.start();
    const std::optional<ExceptionEx> e = Load(path);
    const std::int64_t elapsed = timer.elapsed();
    const std::int64_t grown = PeakResidentKiB() - before;
    const QByteArray result = e ? "refused " + e->Message.toUtf8() + " | " + e->Detail.toUtf8() : "hashed";
    std::printf("RESULT %s\nGROWN_KIB %lld\nELAPSED_MS %lld\n", result.constData(),
                static_cast<long long>(grown), static_cast<long long>(elapsed));
    std::fflush(stdout);
}

// A chunk the hash does not need is skipped unread, however long; one whose length runs past the file is
// refused before anything is read for it, whatever the file's name. A 120 x 90 picture whose text chunk after
// the header declares 0x7FFFFFF0 bytes and holds 3 (so it swallows the picture's data and end) is refused
// without the 2 GB the chunk asks for.
TEST_F(ImageLoad, APngChunkNeverTakesMoreThanTheReadersBound) {
    const std::vector<std::uint8_t> png = Png(120, 90);
    const QString plain = Make("plain.png", png);
    ExpectLoaded(plain);
    const TImageHash expected = Hash;
    // Chunks that fit the file: skipped, the picture hashed as without them.
    ExpectLoaded(
        Make("long-text.png",
             PngAfterHeader(png, PngChunkBytes("tEXt", std::vector<std::uint8_t>(9 << 20, 'a'), 9 << 20))));
    EXPECT_EQ(Hash, expected);
    ExpectLoaded(Make("private.png",
                      PngAfterHeader(png, PngChunkBytes("prVt", std::vector<std::uint8_t>(100, 7), 100))));
    EXPECT_EQ(Hash, expected);
    // Chunks that run past the file: refused by name.
    ExpectRefused(Make("past-end.png", PngAfterHeader(png, PngChunkBytes("tEXt", {'a', 0, 'b'}, 1000))),
                  "LoadFromFile failed!", "Chunk tEXt runs past the end of the file");
    std::vector<std::uint8_t> longData = png;
    const auto idat = std::search(longData.begin(), longData.end(), std::begin("IDAT"), std::end("IDAT") - 1);
    ASSERT_NE(idat, longData.end());
    idat[-3] = 0x7F; // its length grows past 8 MiB
    ExpectRefused(Make("long-data.png", longData), "LoadFromFile failed!",
                  "Chunk IDAT runs past the end of the file");
    // Read by content, by the same decoder.
    ExpectLoaded(Make("private.webp", PngAfterHeader(png, PngChunkBytes("prVt", {1, 2, 3}, 3))));
    EXPECT_EQ(Hash, expected);
    ExpectRefused(Make("past-end.webp", PngAfterHeader(png, PngChunkBytes("tEXt", {'a', 0, 'b'}, 1000))),
                  "LoadFromFile failed!", "Chunk tEXt runs past the end of the file");
    ExpectLoaded(
        Make("long-text.webp",
             PngAfterHeader(png, PngChunkBytes("tEXt", std::vector<std::uint8_t>(9 << 20, 'a'), 9 << 20))));
    EXPECT_EQ(Hash, expected);
    for (const char* name : {"swallowing.png", "swallowing.webp"}) {
        SCOPED_TRACE(name);
        const TChildLoad load = LoadInChild(Make(name, SwallowingPngBytes()));
        EXPECT_EQ(load.Result, "refused LoadFromFile failed! | Chunk tEXt runs past the end of the file");
        EXPECT_GE(load.GrownKiB, 0);
        EXPECT_LE(load.GrownKiB, kDamagedPeakKiB);
    }
}

// A JPEG whose data is cut short, at the file's end or at a marker that comes too early, is refused
// without the rest of its picture being made: a 280-byte progressive CMYK file of 14100 x 14100 pixels
// is refused within a few megabytes, whether its data ends in a marker or simply ends.
TEST_F(ImageLoad, AJpegCutShortIsRefusedWithoutTheRestOfItsPicture) {
    const std::vector<std::uint8_t> baseline = JpegBytes(64, 64, 3, Pattern),
                                    progressive = JpegBytes(64, 64, 3, Pattern, 90, true);
    ExpectLoaded(Make("progressive.jpg", progressive));
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"baseline-ended.jpg", JpegCutBytes(baseline, baseline.size() * 6 / 10, false)},
        {"baseline-marker.jpg", JpegCutBytes(baseline, baseline.size() * 6 / 10, true)},
        {"progressive-ended.jpg", JpegCutBytes(progressive, progressive.size() * 6 / 10, false)},
        {"progressive-marker.jpg", JpegCutBytes(progressive, progressive.size() * 6 / 10, true)},
        {"progressive-early-marker.jpg", JpegCutBytes(progressive, progressive.size() * 3 / 10, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(Make(c.name, c.bytes), "Jpeg Bitmap assign error.");
    }
    for (const bool marker : {true, false}) {
        SCOPED_TRACE(marker);
        const TChildLoad load =
            LoadInChild(Make(marker ? "huge-marker.jpg" : "huge-ended.jpg", HugeCutJpegBytes(marker)));
        EXPECT_TRUE(load.Result.startsWith("refused Jpeg Bitmap assign error.")) << load.Result.data();
        EXPECT_GE(load.GrownKiB, 0);
        EXPECT_LE(load.GrownKiB, kDamagedPeakKiB);
    }
}

namespace {

// A damaged picture is refused long before this even on a loaded machine; the faults it guards against
// took minutes.
constexpr std::int64_t kDamagedRefusalMs = 30000;

std::vector<std::uint8_t> IconOf(const std::vector<std::uint8_t>& entry, int type = 1) {
    return IconBytes({entry}, type);
}

// An icon whose first entry is the PNG cut inside its data and whose second entry is the rest of it.
std::vector<std::uint8_t> SplitPngIcon(const std::vector<std::uint8_t>& png) {
    const auto half = png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2);
    return IconBytes(
        {std::vector<std::uint8_t>(png.begin(), half), std::vector<std::uint8_t>(half, png.end())});
}

} // namespace

// An icon or cursor is read from its own directory, whose first entry is the picture: a PNG by the PNG
// decoder, a bitmap of 1, 4, 8, 24 or 32 bits by its palette or its colours (its alpha and mask kept out,
// as for every picture read by content). Each reduces to the grid of the same picture as a PNG file and
// reports 24 bits.
TEST_F(ImageLoad, IconsAndCursorsAreReadFromTheirOwnDirectory) {
    const int w = 40, h = 30;
    const TSampleFn grey4 = [](int x, int y, int) { return Pattern(x, y, 0) % 16; };
    const TSampleFn grey1 = [](int x, int y, int) { return Pattern(x, y, 0) % 2; };
    const TSampleFn anyAlpha = [](int x, int y, int s) { return Pattern(x, y, s); };
    const auto scaled = [](const TSampleFn& index, unsigned step) {
        return [=](int x, int y, int s) { return index(x, y, s) * step; };
    };
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> png; // the same picture
    } cases[] = {
        {"b1.ico", IconOf(IconBitmapBytes(w, h, 1, grey1)), Png(w, h, 0, 8, scaled(grey1, 255))},
        {"b4.ico", IconOf(IconBitmapBytes(w, h, 4, grey4)), Png(w, h, 0, 8, scaled(grey4, 17))},
        {"b8.ico", IconOf(IconBitmapBytes(w, h, 8, Grey)), Png(w, h, 0, 8, Grey)},
        {"b24.ico", IconOf(IconBitmapBytes(w, h, 24, Pattern)), Png(w, h, 2, 8, Pattern)},
        {"b32.ico", IconOf(IconBitmapBytes(w, h, 32, anyAlpha)), Png(w, h, 2, 8, Pattern)},
        {"b32.cur", IconOf(IconBitmapBytes(w, h, 32, anyAlpha), 2), Png(w, h, 2, 8, Pattern)},
        {"png.ico", IconOf(Png(w, h, 6, 8, anyAlpha)), Png(w, h, 2, 8, Pattern)},
        {"png16.cur", IconOf(Png(w, h, 2, 16, scaled(Pattern, 257)), 2), Png(w, h, 2, 8, Pattern)},
        {"first.ico", IconBytes({IconBitmapBytes(w, h, 24, Pattern), Png(64, 64)}), Png(w, h, 2, 8, Pattern)},
        {"large.ico", IconOf(Png(300, 256)), Png(300, 256)},
        {"qt.ico", QtBytes(QtPicture(w, h, Pattern), "ico"), Png(w, h, 2, 8, Pattern)},
        {"noextension", IconOf(IconBitmapBytes(w, h, 8, Grey)), Png(w, h, 0, 8, Grey)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLoaded(Make(QString("same-") + c.name + ".png", c.png));
        const TGridMatrix expected = Loader.Dct.X;
        ExpectLoaded(Make(c.name, c.bytes));
        EXPECT_EQ(Loader.BitsPerPixel, 24);
        EXPECT_EQ(Loader.Width, c.png[18] << 8 | c.png[19]);
        EXPECT_EQ(Loader.Height, c.png[22] << 8 | c.png[23]);
        EXPECT_EQ(Loader.Dct.X, expected);
    }
}

// A palette bitmap declares how many of its colours it uses: none (all of them) or more than its depth has
// both mean all of them; fewer leave the indices past them black. A damaged directory, entry or header is
// refused with its reason, before any pixel memory is taken.
TEST_F(ImageLoad, AnIconsFieldsAreCheckedAgainstItsFile) {
    const int w = 48, h = 48;
    const TSampleFn grey4 = [](int x, int y, int) { return Pattern(x, y, 0) % 16; };
    ExpectLoaded(Make("all.ico", IconOf(IconBitmapBytes(w, h, 4, grey4))));
    const TImageHash all = Hash;
    for (const std::uint32_t declared : {16u, 17u, 256u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(declared);
        ExpectLoaded(Make(QString("declared-%1.ico").arg(declared),
                          IconOf(IconBitmapBytes(w, h, 4, grey4, declared))));
        EXPECT_EQ(Hash, all);
    }
    ExpectLoaded(Make("eight.png", Png(w, h, 0, 8, [&](int x, int y, int s) {
                          const unsigned i = grey4(x, y, s);
                          return i < 8 ? i * 17 : 0u;
                      })));
    const TImageHash eight = Hash;
    ExpectLoaded(Make("eight.ico", IconOf(IconBitmapBytes(w, h, 4, grey4, 8))));
    EXPECT_EQ(Hash, eight);

    const std::vector<std::uint8_t> good = IconOf(IconBitmapBytes(w, h, 8, Grey));
    const auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        std::vector<std::uint8_t> icon = good;
        std::copy(bytes.begin(), bytes.end(), icon.begin() + static_cast<std::ptrdiff_t>(at));
        return icon;
    };
    const std::size_t entry = 22; // the directory of one entry
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* detail;
    } cases[] = {
        {"none.ico", with(4, {0, 0}), "No picture in the icon's directory"},
        {"many.ico", with(4, {0xFF, 0xFF}), "The icon's directory runs past the end of the file"},
        {"long-entry.ico", with(14, {0xFF, 0xFF, 0xFF, 0x7F}),
         "The icon's picture runs past the end of the file"},
        {"far-entry.ico", with(18, {0xFF, 0xFF, 0xFF, 0xFF}),
         "The icon's picture runs past the end of the file"},
        {"cut.ico", std::vector<std::uint8_t>(good.begin(), good.end() - 2500),
         "The icon's picture runs past the end of the file"},
        {"short-header.ico", with(entry, {12, 0, 0, 0}), "The icon's bitmap header is not one read here"},
        {"huge-header.ico", with(entry, {0, 0, 0, 0x40}), "The icon's bitmap header is not one read here"},
        {"no-width.ico", with(entry + 4, {0, 0, 0, 0}), "The icon's bitmap sides are out of range"},
        {"negative.ico", with(entry + 8, {0, 0, 0, 0x80}), "The icon's bitmap sides are out of range"},
        {"wide.ico", with(entry + 4, {0, 0, 0x10, 0}), "The icon's bitmap data runs past its entry"},
        {"deep.ico", with(entry + 14, {7, 0}), "The icon's bitmap has 7 bits per pixel"},
        {"packed.ico", with(entry + 16, {1, 0, 0, 0}), "The icon's bitmap compression 1 is not read here"},
        {"swallowing.ico", IconOf(SwallowingPngBytes()), "Chunk tEXt runs past the end of the file"},
        {"cut-png.ico", IconOf(JpegCutBytes(Png(w, h), Png(w, h).size() / 2, false)), "*"},
        // The PNG's reader stays within its entry, though the next one goes on with the rest of the PNG.
        {"split-png.ico", SplitPngIcon(Png(w, h)), "Chunk IDAT runs past the end of the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(Make(c.name, c.bytes), "LoadFromFile failed!", c.detail);
    }
}

// A file is an icon or cursor by content only when its whole directory is one: reserved 0, type 1 or 2,
// entries, each picture after the directory and within the file. Other files that begin as an icon does (a
// TGA without an ID field, which Pillow and ImageMagick write) go to the reader their content says; only an
// icon's name still sends them to the icon reader, which tells what is wrong with the directory.
TEST_F(ImageLoad, OnlyAWholeIconDirectoryMakesAFileAnIcon) {
    const std::vector<std::uint8_t> icon = IconOf(IconBitmapBytes(32, 32, 8, Grey));
    const auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        std::vector<std::uint8_t> changed = icon;
        std::copy(bytes.begin(), bytes.end(), changed.begin() + static_cast<std::ptrdiff_t>(at));
        return changed;
    };
    std::vector<std::uint8_t> secondPastEnd = IconBytes({IconBitmapBytes(32, 32, 8, Grey), Png(32, 32)});
    secondPastEnd.resize(secondPastEnd.size() - 10);
    const std::vector<std::uint8_t> tga = TgaBytes(40, 30, 24, Pattern, 0, false);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        TImageContent content;
    } cases[] = {
        {"icon.bin", icon, TImageContent::icIcon},
        {"cursor", IconOf(IconBitmapBytes(32, 32, 8, Grey), 2), TImageContent::icIcon},
        {"two.dat", IconBytes({IconBitmapBytes(32, 32, 8, Grey), Png(32, 32)}), TImageContent::icIcon},
        {"tga.tga", tga, TImageContent::icTga},
        {"tga", tga, TImageContent::icTga},
        {"tga32.tga", TgaBytes(40, 30, 32, Pattern, 0, true), TImageContent::icTga},
        {"tga.ico", tga, TImageContent::icIcon},
        {"none.bin", with(4, {0, 0}), TImageContent::icOther},
        {"none.ICO", with(4, {0, 0}), TImageContent::icIcon},
        {"none.cur", with(4, {0, 0}), TImageContent::icIcon},
        {"reserved.bin", with(0, {1, 0}), TImageContent::icOther},
        {"type3.ico", with(2, {3, 0}), TImageContent::icOther},
        {"many.bin", with(4, {0xFF, 0xFF}), TImageContent::icOther},
        {"empty-entry.bin", with(14, {0, 0, 0, 0}), TImageContent::icOther},
        {"long-entry.bin", with(14, {0xFF, 0xFF, 0xFF, 0x7F}), TImageContent::icOther},
        {"far-entry.bin", with(18, {0xFF, 0xFF, 0xFF, 0xFF}), TImageContent::icOther},
        {"inside-directory.bin", with(18, {6, 0, 0, 0}), TImageContent::icOther},
        {"second-past-end.bin", secondPastEnd, TImageContent::icOther},
        {"png.ico", Png(32, 32), TImageContent::icPng},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ExpectContent(c.name, c.bytes, c.content));
    }
}

// A file is a TGA by its header when the header is whole, with the TGA 2.0 footer or without it, or by its
// name when its second byte can be a TGA's colour map type; an icon's directory, or an icon's start under
// an icon's name, comes first.
TEST_F(ImageLoad, ATgaIsToldByItsHeaderOrItsName) {
    const std::vector<std::uint8_t> bare = TgaBytes(40, 30, 24, Pattern, 0, false, false);
    const auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::vector<std::uint8_t> put) {
        std::copy(put.begin(), put.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
        return bytes;
    };
    std::vector<std::uint8_t> cutRows = bare;
    cutRows.pop_back();
    // An unused colour map of two 24-bit entries, which the rows follow.
    std::vector<std::uint8_t> colourMap = with(bare, 1, {1, 2, 0, 0, 2, 0, 24});
    colourMap.insert(colourMap.begin() + 18, 6, 0);
    const std::vector<std::uint8_t> bare16 = TgaBytes(40, 30, 16, Pattern, 1, true, false);
    std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e'};
    text.resize(40 * 30 * 3 + 18, ' ');
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        TImageContent content;
    } cases[] = {
        {"bare", bare, TImageContent::icTga},
        {"bare16", bare16, TImageContent::icTga},
        {"bare32", TgaBytes(40, 30, 32, Pattern, 9, true, false), TImageContent::icTga},
        {"bare32-no-alpha", with(TgaBytes(40, 30, 32, Pattern, 0, false, false), 17, {0}),
         TImageContent::icTga},
        {"footer", TgaBytes(40, 30, 24, Pattern, 0, false), TImageContent::icTga},
        {"cut", cutRows, TImageContent::icOther},
        {"cut.TGA", cutRows, TImageContent::icTga},
        {"colour-map", colourMap, TImageContent::icOther},
        {"colour-map.tga", colourMap, TImageContent::icTga},
        {"run-length", with(bare, 2, {10}), TImageContent::icOther},
        {"run-length.tga", with(bare, 2, {10}), TImageContent::icTga},
        {"8-bits", with(bare, 16, {8}), TImageContent::icOther},
        {"alpha-at-24", with(bare, 17, {8}), TImageContent::icOther},
        {"alpha-at-16", with(bare16, 17, {0x24}), TImageContent::icOther},
        {"interleaved", with(bare, 17, {0x40}), TImageContent::icOther},
        {"no-width", with(bare, 12, {0, 0}), TImageContent::icOther},
        {"bare.ico", bare, TImageContent::icIcon},
        {"bare.cur", bare, TImageContent::icIcon},
        {"cursor.tga", IconOf(IconBitmapBytes(32, 32, 8, Grey), 2), TImageContent::icIcon},
        {"text.tga", text, TImageContent::icOther},
        {"bitmap.tga", BmpBytes(40, 30, 24, Pattern), TImageContent::icOther},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(ExpectContent(c.name, c.bytes, c.content));
    }
}

// An uncompressed TGA, with or without an ID field or the TGA 2.0 footer, is refused by the scan as the
// format it is (only its thumbnail is made, the platform's imaging component does not read it), not as an
// icon whose directory is damaged.
TEST_F(ImageLoad, ATgaIsNotTakenForAnIcon) {
    for (const int id : {0, 1})
        for (const int bits : {16, 24, 32})
            for (const bool footer : {true, false}) {
                const QString name = QString("p%1-%2-%3.xyz").arg(id).arg(bits).arg(footer);
                SCOPED_TRACE(name.toStdString());
                ExpectRefused(Make(name, TgaBytes(40, 30, bits, Pattern, id, bits == 32, footer)),
                              "LoadFromFile failed!", "Not a picture format read here");
            }
}

// A bitmap whose oldest header gives a 16-bit height of 0xFFF0, which Qt's reader takes for 16 rows
// top-down, is read at another size than its header gives: refused whatever its name.
TEST_F(ImageLoad, APictureQtReadsAtAnotherSizeThanItsHeaderIsRefused) {
    const std::vector<std::uint8_t> bytes = CoreBitmapBytes(16, 0xFFF0);
    for (const char* name : {"core.bmp", "core.xyz"}) {
        SCOPED_TRACE(name);
        ExpectRefused(Make(name, bytes), "LoadFromFile failed!", "Read at 16x16, its header gives 16x65520");
    }
    ExpectLoaded(Make("core16.bmp", CoreBitmapBytes(16, 16)));
}

// JPEG and PNG content under any other extension goes through the project's decoders, not Qt's: it
// reduces to the grid it has under its own extension (JPEG colours and PNG colours exactly, the alpha kept
// out), and reports 24 bits. A 16-bit PNG's transparent colour is not made alpha, as by the PNG decoder.
TEST_F(ImageLoad, JpegAndPngContentIsReadByTheProjectsDecodersUnderAnyName) {
    const int w = 64, h = 48;
    const std::vector<std::uint8_t> jpeg = JpegBytes(w, h, 3, Pattern, 90),
                                    cmyk = JpegBytes(w, h, 4, Pattern, 90, true),
                                    rgba =
                                        Png(w, h, 6, 8, [](int x, int y, int s) { return Pattern(x, y, s); });
    ExpectLoaded(Make("photo.jpg", jpeg));
    const TGridMatrix jpegGrid = Loader.Dct.X;
    ExpectLoaded(Make("cmyk.jpg", cmyk));
    const TGridMatrix cmykGrid = Loader.Dct.X;
    ExpectLoaded(Make("rgb.png", Png(w, h, 2, 8, Pattern)));
    const TGridMatrix pngGrid = Loader.Dct.X;
    ExpectLoaded(Make("rgb16.png", TransparentColourPngBytes(w, h)));
    const TGridMatrix png16Grid = Loader.Dct.X;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const TGridMatrix& grid;
    } cases[] = {
        {"photo.tif", jpeg, jpegGrid},
        {"photo.WEBP", jpeg, jpegGrid},
        {"photo", jpeg, jpegGrid},
        {"cmyk.tiff", cmyk, cmykGrid},
        {"rgba.tif", rgba, pngGrid},
        {"rgba.xyz", rgba, pngGrid},
        {"rgb16.tif", TransparentColourPngBytes(w, h), png16Grid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectLoaded(Make(c.name, c.bytes));
        EXPECT_EQ(Loader.BitsPerPixel, 24);
        EXPECT_EQ(Loader.Width, w);
        EXPECT_EQ(Loader.Height, h);
        EXPECT_EQ(Loader.Dct.X, c.grid);
    }
}

// A JPEG cut short is refused under any name as under its own, and a 280-byte progressive CMYK file of
// 14100 x 14100 pixels named .tif within a few megabytes and seconds; a PNG inside an icon or an Apple
// icon file whose text chunk declares 2 GB as well.
TEST_F(ImageLoad, CutJpegsAndSwallowingChunksAreRefusedWhereverTheySit) {
    const std::vector<std::uint8_t> baseline = JpegBytes(64, 64, 3, Pattern),
                                    progressive = JpegBytes(64, 64, 3, Pattern, 90, true);
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"baseline-ended.tif", JpegCutBytes(baseline, baseline.size() * 6 / 10, false)},
        {"baseline-marker.webp", JpegCutBytes(baseline, baseline.size() * 6 / 10, true)},
        {"progressive-ended", JpegCutBytes(progressive, progressive.size() * 6 / 10, false)},
        {"progressive-marker.tiff", JpegCutBytes(progressive, progressive.size() * 6 / 10, true)},
        {"progressive-early-marker.tif", JpegCutBytes(progressive, progressive.size() * 3 / 10, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectRefused(Make(c.name, c.bytes), "LoadFromFile failed!");
    }
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        const char* result;
    } children[] = {
        {"huge-marker.tif", HugeCutJpegBytes(true), "refused LoadFromFile failed! | "},
        {"huge-ended.tif", HugeCutJpegBytes(false), "refused LoadFromFile failed! | "},
        {"swallowing.ico", IconOf(SwallowingPngBytes()),
         "refused LoadFromFile failed! | Chunk tEXt runs past the end of the file"},
        {"swallowing.cur", IconOf(SwallowingPngBytes(), 2),
         "refused LoadFromFile failed! | Chunk tEXt runs past the end of the file"},
        {"swallowing.icns", IcnsBytes({{"ic08", SwallowingPngBytes()}}), "refused LoadFromFile failed! | "},
    };
    for (const auto& c : children) {
        SCOPED_TRACE(c.name);
        const TChildLoad load = LoadInChild(Make(c.name, c.bytes));
        EXPECT_TRUE(load.Result.startsWith(c.result)) << load.Result.data();
        EXPECT_GE(load.GrownKiB, 0);
        EXPECT_LE(load.GrownKiB, kDamagedPeakKiB);
        EXPECT_GE(load.ElapsedMs, 0);
        EXPECT_LE(load.ElapsedMs, kDamagedRefusalMs);
    }
}

// A TIFF whose JPEG-coded strip is cut short, at the data's end or by an end marker, is refused as a JPEG
// file would be, though libtiff decodes on; so is one whose strip also has bytes after its start, of which
// libjpeg warns first, its tables in the strip or in the file's own field, and one whose arithmetic-coded
// strip or tile ends early at an end marker, of which libjpeg gives no warning at all; also where the
// damaged strip is the second. The same TIFF whole is read, those bytes or not, as the strip is as a JPEG
// file.
TEST_F(ImageLoad, ATiffsJpegStripCutShortIsRefused) {
    const std::vector<std::uint8_t> jpeg = JpegBytes(64, 48, 3, Pattern),
                                    arithmetic = JpegBytes(64, 48, 3, Pattern, 90, false, true);
    const auto withJunk = [](std::vector<std::uint8_t> bytes) {
        bytes.insert(bytes.begin() + 2, {0x12, 0x34, 0x56});
        return bytes;
    };
    const auto cut = [](const std::vector<std::uint8_t>& whole, bool marker) {
        return JpegCutBytes(whole, whole.size() * 6 / 10, marker);
    };
    const std::vector<std::uint8_t> junk = withJunk(jpeg);
    const auto [tables, strip] = JpegTablesApart(jpeg);
    const std::vector<std::uint8_t> junkStrip = withJunk(strip);
    const char* const kPremature = "premature end";
    const char* const kScanEnds = "Data cut short: scan 1 ends at row";
    const struct {
        const char* name;
        std::vector<std::vector<std::uint8_t>> strips; // the last one also tried as a JPEG file
        std::vector<std::uint8_t> tables;
        bool tiled;
        const char* detail; // the refusal's start; null: read
        const char* words;  // what the refusal also says
    } cases[] = {
        {"whole", {jpeg}, {}, false, nullptr, nullptr},
        {"junk", {junk}, {}, false, nullptr, nullptr},
        {"cut-ended", {cut(jpeg, false)}, {}, false, "Data cut short", kPremature},
        {"cut-marker", {cut(jpeg, true)}, {}, false, "Data cut short", kPremature},
        {"junk-cut-ended", {cut(junk, false)}, {}, false, "JPEG strip 0: ", kPremature},
        {"junk-cut-marker", {cut(junk, true)}, {}, false, "JPEG strip 0: ", kPremature},
        {"tables", {strip}, tables, false, nullptr, nullptr},
        {"tables-junk", {junkStrip}, tables, false, nullptr, nullptr},
        {"tables-junk-cut-ended", {cut(junkStrip, false)}, tables, false, "JPEG strip 0: ", kPremature},
        {"tables-junk-cut-marker", {cut(junkStrip, true)}, tables, false, "JPEG strip 0: ", kPremature},
        {"two-strips", {jpeg, junk}, {}, false, nullptr, nullptr},
        {"second-junk-cut-ended", {jpeg, cut(junk, false)}, {}, false, "JPEG strip 1: ", kPremature},
        {"second-junk-cut-marker", {jpeg, cut(junk, true)}, {}, false, "JPEG strip 1: ", kPremature},
        {"arithmetic", {arithmetic}, {}, false, nullptr, nullptr},
        {"arithmetic-tile", {arithmetic}, {}, true, nullptr, nullptr},
        {"arithmetic-cut-ended", {cut(arithmetic, false)}, {}, false, "Data cut short", kPremature},
        {"arithmetic-cut-marker", {cut(arithmetic, true)}, {}, false, "JPEG strip 0: ", kScanEnds},
        {"arithmetic-tile-cut-marker", {cut(arithmetic, true)}, {}, true, "JPEG strip 0: ", kScanEnds},
        {"arithmetic-second-cut-marker",
         {arithmetic, cut(arithmetic, true)},
         {},
         false,
         "JPEG strip 1: ",
         kScanEnds},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.tables.empty()) {
            const std::optional<ExceptionEx> jpegFile = Load(Make(c.name + QString(".jpg"), c.strips.back()));
            EXPECT_EQ(jpegFile.has_value(), c.detail != nullptr);
        }
        const QString path =
            Make(c.name + QString(".tif"), JpegTiffBytes(c.strips, 64, 48, c.tables, c.tiled));
        if (!c.detail) {
            ExpectLoaded(path);
            EXPECT_EQ(Loader.Width, 64);
            EXPECT_EQ(Loader.Height, 48 * static_cast<int>(c.strips.size()));
            continue;
        }
        ExpectRefused(path, "LoadFromFile failed!");
        const std::optional<ExceptionEx> e = Load(path);
        if (e.has_value()) {
            EXPECT_TRUE(e->Detail.startsWith(c.detail)) << e->Detail.toStdString();
            EXPECT_TRUE(e->Detail.contains(c.words, Qt::CaseInsensitive)) << e->Detail.toStdString();
        }
    }
}

// An icon whose 4-bit bitmap declares 0xFFFFFFFF colours (as .ico and as .cur) and a 16-bit colour PNG with
// a transparent colour named .tif hash alike whatever fresh memory holds (MALLOC_PERTURB_ of a child run),
// and as the same pictures without the damage or the chunk.
TEST_F(ImageLoad, NoIconOrPngReadByContentDependsOnFreshMemory) {
    const int w = 48, h = 48;
    const TSampleFn grey4 = [](int x, int y, int) { return Pattern(x, y, 0) % 16; };
    const QStringList names = {"colours.ico", "colours.cur", "trns16.tif"};
    Make(names[0], IconOf(IconBitmapBytes(w, h, 4, grey4, 0xFFFFFFFFu)));
    Make(names[1], IconOf(IconBitmapBytes(w, h, 4, grey4, 0xFFFFFFFFu), 2));
    Make(names[2], TransparentColourPngBytes(160, 120));
    ExpectLoaded(Make("plain.ico", IconOf(IconBitmapBytes(w, h, 4, grey4))));
    const TImageHash plainIcon = Hash;
    ExpectLoaded(
        Make("plain16.png",
             PngBytes({160, 120, 2, 16, [](int x, int y, int s) { return Pattern(x, y, s) * 257; }, {}})));
    const TImageHash plainPng = Hash;
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i].toStdString());
        ExpectLoaded(Dir.filePath(names[i]));
        EXPECT_EQ(Hash, i < 2 ? plainIcon : plainPng);
    }
    std::string first;
    for (const char* perturb : {"0", "85", "170"}) {
        SCOPED_TRACE(perturb);
        const QByteArrayList lines = BitmapChildLines(Dir.path(), names, perturb);
        ASSERT_EQ(lines.size(), names.size());
        for (const QByteArray& line : lines)
            EXPECT_FALSE(line.contains(" refused ")) << line.data();
        const std::string results = lines.join('\n').toStdString();
        if (first.empty()) first = results;
        EXPECT_EQ(results, first);
    }
}

// A picture whose file is too small to hold its pixels is refused from its header, before its pixels are
// allocated: an uncompressed bitmap whose rows need more bytes than the file holds (a 24-bit 128 x 84
// bitmap of 32 KB whose width was changed to 1,048,696), and a PNG whose compressed data could not
// inflate to its pixels even at deflate's largest ratio, 1032:1 (a 14142 x 14142 header over the few
// hundred bytes of a 16 x 16 picture); by their name and by their content alike. A PNG of zeros
// compressed close to that ratio is still read.
TEST_F(ImageLoad, AFileTooSmallForItsPixelsIsRefusedBeforeTheyAreAllocated) {
    const std::vector<std::uint8_t> wide = WideBitmapBytes();
    ASSERT_EQ(wide.size(), 32310u);
    const std::vector<std::uint8_t> large = PngWithSides(Png(16, 16), 14142, 14142);
    ASSERT_LT(large.size(), 1000u);
    const struct {
        const char* name;
        const std::vector<std::uint8_t>& bytes;
        const char* result;
    } cases[] = {
        {"wide.bmp", wide, "refused LoadFromFile failed! | Pixel data cut short"},
        {"wide-bmp.webp", wide, "refused LoadFromFile failed! | Pixel data cut short"},
        {"large.png", large, "refused LoadFromFile failed! | "},
        {"large-png.webp", large, "refused LoadFromFile failed! | "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TChildLoad load = LoadInChild(Make(c.name, c.bytes));
        EXPECT_TRUE(load.Result.startsWith(c.result)) << load.Result.data();
        EXPECT_GE(load.GrownKiB, 0);
        EXPECT_LE(load.GrownKiB, kDamagedPeakKiB);
    }
    // Its one data chunk: the file less its signature, three chunk frames, the header's data.
    ExpectRefused(Make("large.png", large), "LoadFromFile failed!",
                  QString("%1 bytes of compressed data for %2 bytes of pixels, more than deflate can hold")
                      .arg(large.size() - 57)
                      .arg(14142ull * 14142 * 3));
    const std::vector<std::uint8_t> zeros = PngBombBytes(4000, 4000);
    EXPECT_GT(4000.0 * 4000 / 8 / static_cast<double>(zeros.size()), 900);
    ExpectLoaded(Make("zeros.png", zeros));
}

// Arithmetic coding may end a scan's data early at a marker, the decoder filling the rest with zeros; a
// valid picture lacks only a few bytes that way, more where its last blocks are uniform, while a file cut
// short lacks the rest of its picture. Cut arithmetic files are refused as Huffman-coded ones are,
// baseline or progressive, closed by an end-of-image marker or simply ending; so is a progressive file
// cut inside its second scan or lacking its first one, whatever its coding; and the 14100 x 14100 files
// cut 40 bytes into their data are refused within a few megabytes. A cut whose zeros decode to a fault is
// refused however few of them it takes. (A cut whose missing part the zeros stand for as cheaply as uniform
// blocks, mostly one close to a scan's end, cannot be told from a valid file.)
TEST_F(ImageLoad, AnArithmeticJpegCutShortIsRefused) {
    // The file up to the middle of its second scan's data, closed by an end-of-image marker.
    const auto inSecondScan = [](const std::vector<std::uint8_t>& jpeg) {
        const auto second = JpegScanSpans(jpeg).at(1);
        return JpegCutBytes(jpeg, (second.first + second.second) / 2 + 2, true);
    };
    // The file without its first scan: the next ones refine or add to coefficients never coded.
    const auto withoutFirstScan = [](std::vector<std::uint8_t> jpeg) {
        const std::uint8_t sos[] = {0xFF, 0xDA};
        const auto first = std::search(jpeg.begin(), jpeg.end(), std::begin(sos), std::end(sos));
        const auto second = std::search(first + 2, jpeg.end(), std::begin(sos), std::end(sos));
        jpeg.erase(first, second);
        return jpeg;
    };
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> cases;
    for (const int components : {1, 3, 4})
        for (const bool progressive : {false, true}) {
            const std::vector<std::uint8_t> jpeg =
                JpegBytes(160, 120, components, Pattern, 90, progressive, true);
            const std::string name =
                std::to_string(components) + (progressive ? "-progressive" : "-baseline");
            ExpectLoaded(Make(QString::fromStdString(name + ".jpg"), jpeg));
            for (const int tenths : {1, 3, 6})
                cases.push_back({name + "-" + std::to_string(tenths) + "-marker.jpg",
                                 JpegCutBytes(jpeg, jpeg.size() * tenths / 10, true)});
            cases.push_back({name + "-ended.jpg", JpegCutBytes(jpeg, jpeg.size() * 6 / 10, false)});
            if (progressive) {
                cases.push_back({name + "-in-second-scan.jpg", inSecondScan(jpeg)});
                cases.push_back({name + "-no-first-scan.jpg", withoutFirstScan(jpeg)});
            }
        }
    for (const bool progressive : {false, true}) { // restart markers every row of blocks
        const std::vector<std::uint8_t> jpeg = JpegBytes(160, 120, 3, Pattern, 90, progressive, true, 1);
        const std::string name = progressive ? "restarts-progressive" : "restarts";
        for (const int tenths : {3, 6})
            cases.push_back({name + "-" + std::to_string(tenths) + "-marker.jpg",
                             JpegCutBytes(jpeg, jpeg.size() * tenths / 10, true)});
    }
    const std::vector<std::uint8_t> huffman = JpegBytes(160, 120, 3, Pattern, 90, true);
    cases.push_back({"huffman-in-second-scan.jpg", inSecondScan(huffman)});
    cases.push_back({"huffman-no-first-scan.jpg", withoutFirstScan(huffman)});
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        ExpectRefused(Make(QString::fromStdString(name), bytes), "Jpeg Bitmap assign error.");
    }
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive);
        const TChildLoad load = LoadInChild(Make(progressive ? "huge-progressive.jpg" : "huge-baseline.jpg",
                                                 HugeCutArithmeticJpegBytes(progressive)));
        EXPECT_TRUE(load.Result.startsWith("refused Jpeg Bitmap assign error.")) << load.Result.data();
        EXPECT_GE(load.GrownKiB, 0);
        EXPECT_LE(load.GrownKiB, kDamagedPeakKiB);
    }
}

// Both codings store the same coefficients: an arithmetic-coded picture is read whole and hashes as its
// Huffman-coded twin, baseline or progressive, grey, colour or CMYK, also where its last blocks (or all of
// them) are uniform and its scans end early at their markers, with restart markers, and with segments
// between its scans.
TEST_F(ImageLoad, ArithmeticJpegsHashAsTheirHuffmanTwins) {
    const TSampleFn uniformBelow = [](int x, int y, int s) { return y >= 100 ? 200u : Pattern(x, y, s); };
    const TSampleFn uniform = [](int, int, int) { return 90u; };
    const struct {
        const char* name;
        int width, height;
        TSampleFn sample;
    } pictures[] = {
        {"pattern", 160, 120, Pattern}, {"below", 320, 240, uniformBelow}, {"uniform", 640, 480, uniform}};
    for (const auto& p : pictures)
        for (const int components : {1, 3, 4})
            for (const bool progressive : {false, true}) {
                const std::string name = std::string(p.name) + "-" + std::to_string(components) +
                                         (progressive ? "-progressive" : "");
                SCOPED_TRACE(name);
                ExpectLoaded(Make(QString::fromStdString(name + "-huffman.jpg"),
                                  JpegBytes(p.width, p.height, components, p.sample, 90, progressive)));
                const TGridMatrix huffman = Loader.Dct.X;
                ExpectLoaded(Make(QString::fromStdString(name + "-arithmetic.jpg"),
                                  JpegBytes(p.width, p.height, components, p.sample, 90, progressive, true)));
                EXPECT_EQ(Loader.Dct.X, huffman);
                EXPECT_EQ(Loader.Width, p.width);
            }
    // Restart markers inside the data of every scan.
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive);
        ExpectLoaded(Make("below-huffman.jpg", JpegBytes(320, 240, 3, uniformBelow, 90, progressive)));
        const TGridMatrix huffman = Loader.Dct.X;
        ExpectLoaded(
            Make("below-restarts.jpg", JpegBytes(320, 240, 3, uniformBelow, 90, progressive, true, 2)));
        EXPECT_EQ(Loader.Dct.X, huffman);
    }
    // Marker-like bytes inside an application segment, before the frame and between two scans, are the
    // segment's own.
    const std::vector<std::uint8_t> app = {0xFF, 0xE9, 0, 15,   0xFF, 0xD8, 0xFF, 0xD9, 0xFF,
                                           0xDA, 0,    5, 0xFF, 0,    0xFF, 0xFF, 0xC4};
    std::vector<std::uint8_t> jpeg = JpegBytes(160, 120, 3, Pattern, 90, true, true);
    const std::uint8_t sos[] = {0xFF, 0xDA};
    const auto first = std::search(jpeg.begin(), jpeg.end(), std::begin(sos), std::end(sos));
    const auto second = std::search(first + 2, jpeg.end(), std::begin(sos), std::end(sos));
    ASSERT_NE(second, jpeg.end());
    jpeg.insert(second, app.begin(), app.end());
    jpeg.insert(jpeg.begin() + 2, app.begin(), app.end());
    ExpectLoaded(Make("pattern-huffman.jpg", JpegBytes(160, 120, 3, Pattern, 90, true)));
    const TGridMatrix huffman = Loader.Dct.X;
    ExpectLoaded(Make("segments.jpg", jpeg));
    EXPECT_EQ(Loader.Dct.X, huffman);
}

namespace {

// The JPEG decoded as the loader's decoder gives it, full size: for the hash (fastest DCT, no fancy
// upsampling) or for a thumbnail (the library's finer defaults).
std::vector<std::uint8_t> DecodedRows(const QString& path, bool fine) {
    std::string reason;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenImageFile(QFile::encodeName(path), reason),
                                                               std::fclose);
    if (!file) throw std::runtime_error(reason);
    TDecodeMemory memory(1 << 30);
    TDecodeMemory::TReservation reservation(memory);
    TPixelRows rows;
    DecodeJpeg(file.get(), kMaxImagePixels, reservation, rows, {fine ? 1 << 16 : 0, nullptr});
    return rows.Bytes;
}

std::vector<int> FirstComponents(int count) {
    std::vector<int> components;
    for (int c = 0; c < count; c++)
        components.push_back(c);
    return components;
}

} // namespace

// A progressive script must code each component's DC before the rest of it and each refinement after what
// it refines, and may leave lower bits and higher frequencies uncoded: files made by such scripts (DC
// alone, whole or without its last bit, the library's usual script without its last refinements, the
// lowest frequencies alone) are read, grey or colour, Huffman or arithmetic, and decode to the picture the
// library's own decompressor gives them; without their end-of-image marker they are refused.
TEST_F(ImageLoad, ProgressiveJpegsWhoseScriptsLeaveBitsUncodedAreRead) {
    const auto dc = [](int count, int al) { return TJpegScan{FirstComponents(count), 0, 0, 0, al}; };
    const struct {
        const char* name;
        std::function<std::vector<TJpegScan>(int)> scans; // for the count of components
    } scripts[] = {
        {"dc", [&](int n) { return std::vector<TJpegScan>{dc(n, 0)}; }},
        {"dc-high-bits", [&](int n) { return std::vector<TJpegScan>{dc(n, 1)}; }},
        {"unrefined",
         [&](int n) {
             std::vector<TJpegScan> scans = {dc(n, 1), {{0}, 1, 5, 0, 2}};
             for (int c = 1; c < n; c++)
                 scans.push_back({{c}, 1, 63, 0, 1});
             scans.push_back({{0}, 6, 63, 0, 2});
             scans.push_back({{0}, 1, 63, 2, 1});
             return scans;
         }},
        {"low-frequencies",
         [&](int n) {
             std::vector<TJpegScan> scans = {dc(n, 0)};
             for (int c = 0; c < n; c++)
                 scans.push_back({{c}, 1, 5, 0, 0});
             return scans;
         }},
    };
    for (const auto& script : scripts)
        for (const int components : {1, 3})
            for (const bool arithmetic : {false, true}) {
                const std::string name = std::string(script.name) + "-" + std::to_string(components) +
                                         (arithmetic ? "-arithmetic" : "") + ".jpg";
                SCOPED_TRACE(name);
                const std::vector<std::uint8_t> jpeg =
                    JpegScansBytes(80, 56, components, Pattern, script.scans(components), true, arithmetic);
                const QString path = Make(QString::fromStdString(name), jpeg);
                ExpectLoaded(path);
                ExpectRefused(
                    Make(QString::fromStdString("ended-" + name), JpegCutBytes(jpeg, jpeg.size() - 2, false)),
                    "Jpeg Bitmap assign error.");
                for (const bool fine : {false, true})
                    try {
                        EXPECT_TRUE(DecodedRows(path, fine) == JpegDecompressed(jpeg, fine)) << fine;
                    } catch (const std::exception& e) {
                        ADD_FAILURE() << e.what();
                    }
            }
}

// Each component of a sequential frame is coded whole by one scan: a file of one scan per component that
// lacks some of them is cut short, Huffman or arithmetic, whether it ends after its first scan or lacks
// its luminance or its last scan; the whole file is read. So is a progressive file whose scans leave a
// component's DC uncoded.
TEST_F(ImageLoad, ASequentialJpegLackingAComponentsScanIsRefused) {
    for (const int kind : {0, 1, 2}) {
        const bool arithmetic = kind == 1, progressive = kind == 2;
        const std::string coding = progressive ? "progressive-" : arithmetic ? "arithmetic-" : "huffman-";
        const int se = progressive ? 0 : 63;
        const std::vector<std::uint8_t> jpeg = JpegScansBytes(
            80, 56, 3, Pattern, {{{0}, 0, se}, {{1}, 0, se}, {{2}, 0, se}}, progressive, arithmetic);
        const auto spans = JpegScanSpans(jpeg);
        ASSERT_EQ(spans.size(), 3u);
        ExpectLoaded(Make(QString::fromStdString(coding + "whole.jpg"), jpeg));
        const auto without = [&](std::size_t scan) {
            std::vector<std::uint8_t> bytes = jpeg;
            bytes.erase(bytes.begin() + spans[scan].first, bytes.begin() + spans[scan].second);
            return bytes;
        };
        const struct {
            const char* name;
            std::vector<std::uint8_t> bytes;
        } cases[] = {
            {"first-scan.jpg", JpegCutBytes(jpeg, spans[1].first + 2, true)},
            {"no-luminance.jpg", without(0)},
            {"no-last-scan.jpg", without(2)},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(coding + c.name);
            const QString path = Make(QString::fromStdString(coding + c.name), c.bytes);
            ExpectRefused(path, "Jpeg Bitmap assign error.");
            const std::optional<ExceptionEx> e = Load(path);
            if (e.has_value()) {
                EXPECT_TRUE(e->Detail.contains("scans missing")) << e->Detail.toStdString();
            }
        }
    }
}
