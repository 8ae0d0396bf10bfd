// Opening image files, Qt's image readers and the bitmap file header.
#include "scan/analysers/ImageDecoders.h"

#include "core/Libspec.h"
#include "core/ReadFailure.h"
#include "platform/ShareClose.h"

#include <QFile>
#include <QImageReader>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

namespace {

constexpr std::int64_t kQtBytesPerPixel = 4; // Qt decodes most pictures to 32 bits
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kHeldBytesPerPixel = 8; // the 32-bit picture and its 24 or 32-bit copy

// Qt's own ceiling for one decoded picture, process-wide: the pixel cap at 32 bits.
void SetQtAllocationLimit() {
    static std::once_flag once;
    std::call_once(once, [] {
        QImageReader::setAllocationLimit(
            static_cast<int>((kMaxImagePixels * kQtBytesPerPixel + kMiB - 1) / kMiB));
    });
}

std::uint32_t ReadLE(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::uint32_t kCoreHeaderSize = 12; // the oldest bitmap header: no compression, no masks
constexpr std::uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiAlphaBitfields = 6;

// The pixel format of 16 and 32-bit bitmaps follows their masks.
int BitfieldsFormat(int bitCount, const unsigned char* masks) {
    const std::uint32_t r = ReadLE(masks, 4), g = ReadLE(masks + 4, 4), b = ReadLE(masks + 8, 4);
    if (bitCount == 16 && r == 0x7C00 && g == 0x03E0 && b == 0x001F) return pf15bit;
    if (bitCount == 16 && r == 0xF800 && g == 0x07E0 && b == 0x001F) return pf16bit;
    if (bitCount == 32 && r == 0xFF0000 && g == 0xFF00 && b == 0xFF) return pf32bit;
    return pfCustom;
}

// The file as Qt's readers read it, unbuffered so that each read arrives as the reader asked it; notes a
// read that found fewer bytes than asked (the end of the file came first).
class TEndWatchingFile : public QFile {
public:
    bool ReadPastEnd = false;

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = QFile::readData(data, maxSize);
        if (n >= 0 && n < maxSize) ReadPastEnd = true;
        return n;
    }
};

// An uncompressed bitmap's rows, each padded to 4 bytes, must fit in the file after its headers: one whose
// header asks for more is refused before anything is allocated for its pixels.
void CheckRowsFit(std::FILE* file, std::uint64_t headersSize, std::uint64_t width, std::uint64_t height,
                  std::uint64_t bits) {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) throw EImageDecode(TDecodeFailure::dfLoad, std::strerror(errno));
    const std::uint64_t rowBytes = (width * bits + 31) / 32 * 4; // at most 2^31 x 2^16: no overflow
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t room = fileSize > headersSize ? fileSize - headersSize : 0;
    if (rowBytes > 0 && height > room / rowBytes)
        throw EImageDecode(TDecodeFailure::dfLoad, "Pixel data cut short");
}

// libjpeg's words for data cut short, at the data's end or at a marker, that libtiff's JPEG codecs pass on
// as warnings and decode on; the first seen on this thread since the last ReadQtImage began.
thread_local std::string TiffJpegCut;
// Whether libtiff's JPEG codec passed on any of libjpeg's warnings (under this module's name) since then. It
// passes on only the first of each strip, which may hide a later one of data cut short.
thread_local bool TiffJpegWarned = false;
constexpr char kTiffJpegModule[] = "JPEGLib";
std::atomic<TIFFErrorHandlerExt> PreviousTiffWarning{nullptr};

void NoteTiffWarning(thandle_t client, const char* module, const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char message[256];
    std::vsnprintf(message, sizeof message, format, copy);
    va_end(copy);
    const bool cut = std::strstr(message, "Premature end of JPEG file") != nullptr ||
                     std::strstr(message, "premature end of data segment") != nullptr;
    if (cut && TiffJpegCut.empty()) TiffJpegCut = message;
    if (module && std::strcmp(module, kTiffJpegModule) == 0) TiffJpegWarned = true;
    if (const TIFFErrorHandlerExt previous = PreviousTiffWarning.load())
        previous(client, module, format, args);
}

void WatchTiffWarnings() {
    static std::once_flag once;
    std::call_once(once, [] { PreviousTiffWarning.store(TIFFSetWarningHandlerExt(NoteTiffWarning)); });
}

// TGA 2.0 ends with this footer, after the extension and developer area offsets; Qt's reader reads only
// such files.
bool EndsWithTgaFooter(std::FILE* file) {
    static const char kFooter[] = "TRUEVISION-XFILE.";
    constexpr std::int64_t kFooterBytes = sizeof kFooter; // its closing zero included
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || st.st_size < kFooterBytes) return false;
    char tail[kFooterBytes];
    return pread(fileno(file), tail, kFooterBytes, st.st_size - kFooterBytes) == kFooterBytes &&
           std::memcmp(tail, kFooter, kFooterBytes) == 0;
}

} // namespace

QImage PictureOfRows(const TPixelRows& rows) {
    if (rows.Channels == 2) { // grey and alpha
        QImage picture(rows.Width, rows.Height, QImage::Format_RGBA8888);
        if (picture.isNull()) return picture;
        for (int y = 0; y < rows.Height; y++) {
            const std::uint8_t* from = rows.Bytes.data() + y * rows.Stride();
            std::uint8_t* to = picture.scanLine(y);
            for (int x = 0; x < rows.Width; x++, from += 2, to += 4)
                to[0] = to[1] = to[2] = from[0], to[3] = from[1];
        }
        return picture;
    }
    const QImage::Format format = rows.Channels == 1   ? QImage::Format_Grayscale8
                                  : rows.Channels == 3 ? QImage::Format_RGB888
                                                       : QImage::Format_RGBA8888;
    return QImage(rows.Bytes.data(), rows.Width, rows.Height, rows.Stride(), format).copy();
}

const std::vector<QByteArray> kQtContentFormats = {"bmp", "gif", "tiff", "webp"};

std::FILE* OpenImageFile(const QByteArray& path, std::string& reason) {
    const int fd = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        NoteReadFailure(errno);
        reason = std::strerror(errno);
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        NoteReadFailure(S_ISREG(st.st_mode) ? errno : EINVAL);
        reason = "Not a regular file";
        CloseReadFile(fd);
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "rb");
    if (!file) {
        NoteReadFailure(errno);
        reason = std::strerror(errno);
        CloseReadFile(fd);
    }
    return file;
}

TImageContent ImageContentOf(std::FILE* file, const QByteArray& path) {
    unsigned char head[8] = {};
    if (pread(fileno(file), head, sizeof head, 0) < 4) return TImageContent::icOther;
    static const unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (head[0] == 0xFF && head[1] == 0xD8) return TImageContent::icJpeg;
    if (std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0) return TImageContent::icPng;
    if (HoldsIconDirectory(file)) return TImageContent::icIcon;
    // Other formats begin with these four bytes too (a TGA without an ID field): only an icon's name sends a
    // file whose directory is no icon's to the icon reader, which tells what is wrong with it.
    const bool iconStart = head[0] == 0 && head[1] == 0 && (head[2] == 1 || head[2] == 2) && head[3] == 0;
    const QByteArray name = path.toLower();
    if (iconStart && (name.endsWith(".ico") || name.endsWith(".cur"))) return TImageContent::icIcon;
    // Qt's reader reads only a TGA that ends with the TGA 2.0 footer, which many writers leave out.
    if ((name.endsWith(".tga") && head[1] <= 1) || HoldsTgaHeader(file)) return TImageContent::icTga;
    return TImageContent::icOther;
}

QImage ReadQtImage(std::FILE* file, const char* format, const std::vector<QByteArray>& allowedFormats,
                   std::int64_t maxPixels, TDecodeMemory::TReservation& memory) {
    SetQtAllocationLimit();
    // Apple icon files are read by our own code only, before any reader of Qt's looks at the file.
    if (HoldsIcns(file)) {
        if (*format ||
            std::find(allowedFormats.begin(), allowedFormats.end(), "icns") == allowedFormats.end())
            throw EImageDecode(TDecodeFailure::dfLoad, "Not a picture format read here");
        TPixelRows rows;
        DecodeIcns(file, maxPixels, memory, rows);
        return PictureOfRows(rows);
    }
    TEndWatchingFile device;
    if (!device.open(fileno(file), QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        throw EImageDecode(TDecodeFailure::dfLoad, device.errorString().toStdString());
    QImageReader reader(&device, format);
    QByteArray found = format;
    if (!*format) {
        const auto allowed = [&](const QByteArray& f) {
            return std::find(allowedFormats.begin(), allowedFormats.end(), f) != allowedFormats.end();
        };
        reader.setDecideFormatFromContent(true);
        found = reader.format();
        // Qt's readers miss a TGA without an ID field, which begins as an icon does: its footer tells it.
        if (!allowed(found) && EndsWithTgaFooter(file)) found = "tga";
        if (!allowed(found)) throw EImageDecode(TDecodeFailure::dfLoad, "Not a picture format read here");
    }
    // Our own decoders read these, with checks Qt's readers do not make.
    if (found == "jpeg" || found == "png")
        throw EImageDecode(TDecodeFailure::dfLoad, "JPEG and PNG are read by the project's own decoders");
    if (found == "tga") {
        TPixelRows rows;
        DecodeTga(file, maxPixels, memory, rows);
        return PictureOfRows(rows);
    }
    const bool bitmap = found == "bmp";
    // A bitmap's sides come from its own header: Qt's reader gives a top-down one a negative height.
    TBitmapHeader header;
    if (bitmap) header = ReadBitmapHeader(file);
    const QSize size = bitmap ? QSize(header.Width, header.Height) : reader.size();
    if (size.isValid() && static_cast<std::int64_t>(size.width()) * size.height() > maxPixels)
        throw EImageDecode(TDecodeFailure::dfTooLarge, std::to_string(size.width()) + "x" +
                                                           std::to_string(size.height()) +
                                                           " pixels, more than the cap");
    // A reader that cannot tell the size before decoding takes the share of the largest picture allowed.
    memory.Take((size.isValid() ? static_cast<std::int64_t>(size.width()) * size.height() : maxPixels) *
                kHeldBytesPerPixel);
    // Qt's readers may leave the pixels their data skips or never reaches as they find them (the bitmap
    // reader does for run-length data); given a picture of the size and format they read, they read into
    // that one: a cleared one.
    QImage image;
    if (size.isValid() && reader.imageFormat() != QImage::Format_Invalid) {
        image = QImage(size, reader.imageFormat());
        image.fill(0);
    }
    const uchar* const cleared = image.isNull() ? nullptr : image.constBits();
    device.ReadPastEnd = false;
    WatchTiffWarnings();
    TiffJpegCut.clear();
    TiffJpegWarned = false;
    if (!reader.read(&image)) throw EImageDecode(TDecodeFailure::dfLoad, reader.errorString().toStdString());
    // A TIFF's JPEG-coded strips pass the same checks as a JPEG file.
    if (!TiffJpegCut.empty()) throw EImageDecode(TDecodeFailure::dfLoad, "Data cut short: " + TiffJpegCut);
    if (found == "tiff") CheckTiffJpegStrips(file, maxPixels, memory, TiffJpegWarned);
    // It also calls a picture whose rows the file cuts short read: refused.
    if (bitmap && device.ReadPastEnd) throw EImageDecode(TDecodeFailure::dfLoad, "Pixel data cut short");
    // Run-length data read into a picture of the reader's own may have left pixels unset.
    const bool runLength = header.Compression == kBiRle8 || header.Compression == kBiRle4;
    if (bitmap && runLength && image.constBits() != cleared)
        throw EImageDecode(TDecodeFailure::dfLoad, "Run-length data not read into a cleared picture");
    if (size.isValid() && image.size() != size)
        throw EImageDecode(TDecodeFailure::dfLoad, "Read at " + std::to_string(image.width()) + "x" +
                                                       std::to_string(image.height()) +
                                                       ", its header gives " + std::to_string(size.width()) +
                                                       "x" + std::to_string(size.height()));
    if (static_cast<std::int64_t>(image.width()) * image.height() > maxPixels)
        throw EImageDecode(TDecodeFailure::dfTooLarge, "More pixels than the cap");
    return image;
}

TBitmapHeader ReadBitmapHeader(std::FILE* file) {
    unsigned char h[kFileHeaderSize + 56] = {};
    const ssize_t n = pread(fileno(file), h, sizeof h, 0);
    if (n < static_cast<ssize_t>(kFileHeaderSize + kCoreHeaderSize) || h[0] != 'B' || h[1] != 'M')
        throw EImageDecode(TDecodeFailure::dfLoad, "No bitmap file header");
    TBitmapHeader header;
    const std::uint32_t infoSize = ReadLE(h + 14, 4);
    if (infoSize == kCoreHeaderSize) {
        header.Width = static_cast<int>(ReadLE(h + 18, 2));
        header.Height = static_cast<int>(ReadLE(h + 20, 2));
        const int bits = static_cast<int>(ReadLE(h + 24, 2));
        header.Format = bits == 1    ? pf1bit
                        : bits == 4  ? pf4bit
                        : bits == 8  ? pf8bit
                        : bits == 24 ? pf24bit
                                     : pfCustom;
        CheckRowsFit(file, kFileHeaderSize + kCoreHeaderSize, header.Width, header.Height, bits);
        return header;
    }
    if (infoSize < 40 || n < static_cast<ssize_t>(kFileHeaderSize + 40))
        throw EImageDecode(TDecodeFailure::dfLoad, "Short bitmap header");
    const auto width = static_cast<std::int32_t>(ReadLE(h + 18, 4));
    const auto height = static_cast<std::int32_t>(ReadLE(h + 22, 4));
    // A negative height stores the rows top-down; no picture has a negative width or 2^31 rows.
    if (width < 0 || height == std::numeric_limits<std::int32_t>::min())
        throw EImageDecode(TDecodeFailure::dfLoad, "Bitmap sides out of range");
    header.Width = width;
    header.Height = height < 0 ? -height : height;
    const int bits = static_cast<int>(ReadLE(h + 28, 2));
    header.Compression = ReadLE(h + 30, 4);
    if (header.Compression == kBiRgb || header.Compression == kBiBitfields ||
        header.Compression == kBiAlphaBitfields)
        CheckRowsFit(file, kFileHeaderSize + infoSize, static_cast<std::uint32_t>(width),
                     static_cast<std::uint32_t>(header.Height), static_cast<std::uint32_t>(bits));
    const bool masked = header.Compression == kBiBitfields || header.Compression == kBiAlphaBitfields;
    if (masked && (bits == 16 || bits == 32)) {
        if (n < static_cast<ssize_t>(kFileHeaderSize + 52))
            throw EImageDecode(TDecodeFailure::dfLoad, "No masks");
        header.Format = BitfieldsFormat(bits, h + kFileHeaderSize + 40);
        return header;
    }
    if (header.Compression != kBiRgb && !(header.Compression <= kBiRle4 && (bits == 8 || bits == 4)))
        return header; // pfCustom
    switch (bits) {
    case 1:
        header.Format = pf1bit;
        break;
    case 4:
        header.Format = pf4bit;
        break;
    case 8:
        header.Format = pf8bit;
        break;
    case 16:
        header.Format = pf15bit; // 5-5-5 without masks
        break;
    case 24:
        header.Format = pf24bit;
        break;
    case 32:
        header.Format = pf32bit;
        break;
    default:
        break;
    }
    return header;
}
