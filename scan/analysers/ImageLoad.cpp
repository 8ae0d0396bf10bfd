#include "scan/analysers/ImageLoad.h"

#include <QFile>

#include "core/ExceptionEx.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "platform/ShareClose.h"
#include "scan/analysers/ImageDecoders.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

const char* const kSourceFile = "ScanFileImage";
const char* const kFunction = "File2Hash";

// Fixed lines of the refusals.
constexpr int kLineNotRealImage = 1041;
constexpr int kLineJpegAssign = 1042;
constexpr int kLineLoadFailed = 1043;
constexpr int kLineTooSmall = 1044;
constexpr int kLineBitsPerPixel = 1045;

const char* const kNotRealImage = "File skipped: Not real image file.";
const char* const kJpegAssign = "Jpeg Bitmap assign error.";
const char* const kLoadFailed = "LoadFromFile failed!";
const char* const kTooSmall = "Image dimension too small";
const char* const kBitsPerPixel = "Image: Bits/pixel not supported.";
const char* const kOutOfMemory = "Out of memory";

constexpr std::uint16_t kMaxStoredSide = 65535;
constexpr int kGrey = 128;

[[noreturn]] void Refuse(int line, const char* message, const UnicodeString& detail = UnicodeString()) {
    throw ExceptionEx(kSourceFile, line, kFunction, message, llInfoData, detail, -1);
}

// The decoder's reason stays in the detail; a picture over the cap is refused
// as a failed load whatever its format.
[[noreturn]] void RefuseDecode(const EImageDecode& e, int loadLine, const char* loadMessage) {
    const UnicodeString reason = QString::fromStdString(e.what());
    switch (e.Failure) {
    case TDecodeFailure::dfTooLarge:
        Refuse(kLineLoadFailed, kLoadFailed, reason);
    case TDecodeFailure::dfConvert:
        Refuse(kLineJpegAssign, kJpegAssign, reason);
    default:
        Refuse(loadLine, loadMessage, reason);
    }
}

struct TFileCloser {
    void operator()(std::FILE* f) const { CloseReadStream(f); }
};
using TFilePtr = std::unique_ptr<std::FILE, TFileCloser>;

TFilePtr OpenOrRefuse(const QByteArray& fileName, int line, const char* message) {
    std::string reason;
    TFilePtr file(OpenImageFile(fileName, reason));
    if (!file) Refuse(line, message, QString::fromStdString(reason));
    return file;
}

// The first picture of the file through Qt's readers; a bitmap's pixel format
// from its header as well.
QImage ReadWithQt(const QByteArray& fileName, const char* format, const std::vector<QByteArray>& allowed,
                  std::int64_t maxPixels, TDecodeMemory::TReservation& memory, int* bitmapFormat = nullptr) {
    TFilePtr file = OpenOrRefuse(fileName, kLineLoadFailed, kLoadFailed);
    try {
        if (bitmapFormat) *bitmapFormat = ReadBitmapHeader(file.get()).Format;
        return ReadQtImage(file.get(), format, allowed, maxPixels, memory);
    } catch (const EImageDecode& e) {
        RefuseDecode(e, kLineLoadFailed, kLoadFailed);
    }
}

// Keeps the first `keep` bytes of each pixel, in place.
void DropChannels(TPixelRows& pic, int keep) {
    const std::size_t pixels = static_cast<std::size_t>(pic.Width) * pic.Height;
    std::uint8_t* bytes = pic.Bytes.data();
    for (std::size_t i = 0; i < pixels; i++)
        for (int k = 0; k < keep; k++)
            bytes[i * keep + k] = bytes[i * pic.Channels + k];
    pic.Channels = keep;
    pic.Bytes.resize(pixels * keep);
}

// Grey rows become 3-byte colour rows, in place from the end.
void ConvertTo24(TPixelRows& pic) {
    if (pic.Channels == 3) return;
    const std::size_t pixels = static_cast<std::size_t>(pic.Width) * pic.Height;
    pic.Bytes.resize(pixels * 3);
    std::uint8_t* bytes = pic.Bytes.data();
    for (std::size_t i = pixels; i-- > 0;)
        bytes[i * 3] = bytes[i * 3 + 1] = bytes[i * 3 + 2] = bytes[i];
    pic.Channels = 3;
}

} // namespace

std::uint16_t SaturatedSide(int side) {
    return static_cast<std::uint16_t>(std::clamp(side, 0, static_cast<int>(kMaxStoredSide)));
}

TImageLoader::TImageLoader() : MaxPixels(kMaxImagePixels), Memory(&TDecodeMemory::Shared()) {
    for (int a = 0; a < 256; a++)
        for (int v = 0; v < 256; v++)
            AlphaTable[a][v] = static_cast<std::uint8_t>((255 - a) * kGrey / 255 + a * v / 255);
}

TImageHash TImageLoader::File2Hash(const UnicodeString& fileName, const UnicodeString& extension) {
    return File2Hash(QFile::encodeName(fileName), extension);
}

TImageHash TImageLoader::File2Hash(const QByteArray& path, const UnicodeString& extension) {
    try {
        LoadByExtension(path, extension);
    } catch (const std::bad_alloc&) {
        // Passed on as the platform's own failure, which the caller wraps and logs.
        throw EOutOfMemory(kOutOfMemory);
    }
    return Dct.ImageHash();
}

void TImageLoader::LoadByExtension(const QByteArray& fileName, const UnicodeString& extension) {
    switch (GetImageFormatOfFile(extension)) {
    case ifJPEG:
        LoadJpeg(fileName);
        break;
    case ifPNG:
        LoadPng(fileName);
        break;
    case ifBMP:
        LoadBitmap(fileName);
        break;
    case ifGIF:
        LoadGif(fileName);
        break;
    default:
        LoadWic(fileName);
        break;
    }
}

void TImageLoader::CheckSize() {
    const int least = std::max(kMinSide, ImageSizeMin);
    if (Width < least || Height < least)
        Refuse(kLineTooSmall, kTooSmall, QString::number(Width) + "x" + QString::number(Height));
}

void TImageLoader::BuildCellGrid(int bytesPerPixel, const std::uint8_t* rowStart, std::ptrdiff_t rowStride) {
    Grid.Width = Width;
    Grid.Height = Height;
    Grid.RowStart = rowStart;
    Grid.RowStride = Height >= 2 ? rowStride : 0;
    Grid.BuildCellGrid(bytesPerPixel, Dct.X);
}

// Decoded at full size into 24-bit rows, or 8-bit grey rows for a grey JPEG.
void TImageLoader::LoadJpeg(const QByteArray& fileName) {
    TDecodeMemory::TReservation memory(*Memory);
    TPixelRows pic;
    {
        TFilePtr file = OpenOrRefuse(fileName, kLineNotRealImage, kNotRealImage);
        try {
            DecodeJpeg(file.get(), MaxPixels, memory, pic);
        } catch (const EImageDecode& e) {
            RefuseDecode(e, kLineNotRealImage, kNotRealImage);
        }
    }
    BitsPerPixel = 24;
    Width = pic.Width;
    Height = pic.Height;
    CheckSize();
    BuildCellGrid(pic.Channels, pic.Bytes.data(), pic.Stride());
}

// 8-bit colour rows (with or without alpha) and 8-bit grey with alpha are
// reduced as decoded; every other kind goes through 24-bit rows.
void TImageLoader::LoadPng(const QByteArray& fileName) {
    TDecodeMemory::TReservation memory(*Memory);
    TPngHeader header;
    TPixelRows pic;
    {
        TFilePtr file = OpenOrRefuse(fileName, kLineLoadFailed, kLoadFailed);
        try {
            DecodePng(file.get(), MaxPixels, memory, header, pic);
        } catch (const EImageDecode& e) {
            RefuseDecode(e, kLineLoadFailed, kLoadFailed);
        }
    }
    Width = pic.Width;
    Height = pic.Height;
    CheckSize();
    const int d = header.BitDepth;
    switch (header.ColorType) {
    case 2:
        BitsPerPixel = static_cast<std::uint8_t>(3 * d);
        break;
    case 4:
        BitsPerPixel = static_cast<std::uint8_t>(2 * d);
        BlendGreyAlpha(pic);
        break;
    case 6:
        BitsPerPixel = static_cast<std::uint8_t>(4 * d);
        BlendRgbAlpha(pic);
        break;
    default: // grey, palette
        BitsPerPixel = static_cast<std::uint8_t>(d);
        break;
    }
    if (pic.Channels == 2 || pic.Channels == 4) DropChannels(pic, pic.Channels - 1);
    const bool ownRows = d == 8 && (header.ColorType == 2 || header.ColorType == 4 || header.ColorType == 6);
    if (!ownRows) ConvertTo24(pic);
    BuildCellGrid(pic.Channels, pic.Bytes.data(), pic.Stride());
}

// Grey with alpha: each grey byte laid over grey by its opacity, written back
// as one byte per pixel.
void TImageLoader::BlendGreyAlpha(TPixelRows& pic) {
    const std::size_t pixels = static_cast<std::size_t>(pic.Width) * pic.Height;
    std::uint8_t* bytes = pic.Bytes.data();
    for (std::size_t i = 0; i < pixels; i++)
        bytes[i] = AlphaTable[bytes[2 * i + 1]][bytes[2 * i]];
    pic.Channels = 1;
    pic.Bytes.resize(pixels);
}

// Colour with alpha: the average of the three colours laid over grey, so
// every pixel becomes grey; written back as 3 bytes per pixel.
void TImageLoader::BlendRgbAlpha(TPixelRows& pic) {
    const std::size_t pixels = static_cast<std::size_t>(pic.Width) * pic.Height;
    std::uint8_t* bytes = pic.Bytes.data();
    for (std::size_t i = 0; i < pixels; i++) {
        const std::uint8_t* p = bytes + 4 * i;
        const unsigned grey = (static_cast<unsigned>(p[0]) + p[1] + p[2]) / 3;
        const std::uint8_t v = AlphaTable[p[3]][grey];
        bytes[3 * i] = bytes[3 * i + 1] = bytes[3 * i + 2] = v;
    }
    pic.Channels = 3;
    pic.Bytes.resize(pixels * 3);
}

// Qt decodes the pixels; the header gives the bits per pixel as stored.
void TImageLoader::LoadBitmap(const QByteArray& fileName) {
    TDecodeMemory::TReservation memory(*Memory);
    int format = pfCustom;
    QImage image = ReadWithQt(fileName, "bmp", {}, MaxPixels, memory, &format);
    BitsPerPixel = static_cast<std::uint8_t>(PixelFormatBits(format));
    Width = image.width();
    Height = image.height();
    CheckSize();
    if (format == pfCustom) Refuse(kLineBitsPerPixel, kBitsPerPixel);
    const int bytesPerPixel = format == pf32bit ? 4 : 3;
    if (format == pf32bit && image.format() != QImage::Format_RGB32) image.convertTo(QImage::Format_ARGB32);
    if (format != pf32bit) image.convertTo(QImage::Format_RGB888);
    if (image.isNull()) Refuse(kLineLoadFailed, kLoadFailed, kOutOfMemory);
    BuildCellGrid(bytesPerPixel, image.constBits(), image.bytesPerLine());
}

// The first frame, drawn on a black 24-bit picture: transparent pixels stay black.
void TImageLoader::LoadGif(const QByteArray& fileName) {
    TDecodeMemory::TReservation memory(*Memory);
    QImage frame = ReadWithQt(fileName, "gif", {}, MaxPixels, memory);
    BitsPerPixel = 8;
    Width = frame.width();
    Height = frame.height();
    CheckSize();
    frame.convertTo(QImage::Format_ARGB32);
    QImage bitmap(Width, Height, QImage::Format_RGB888);
    if (bitmap.isNull() || frame.isNull()) Refuse(kLineLoadFailed, kLoadFailed, kOutOfMemory);
    bitmap.fill(0);
    for (int y = 0; y < Height; y++) {
        const QRgb* src = reinterpret_cast<const QRgb*>(frame.constScanLine(y));
        std::uint8_t* dst = bitmap.scanLine(y);
        for (int x = 0; x < Width; x++, dst += 3)
            if (qAlpha(src[x]) != 0) {
                dst[0] = static_cast<std::uint8_t>(qRed(src[x]));
                dst[1] = static_cast<std::uint8_t>(qGreen(src[x]));
                dst[2] = static_cast<std::uint8_t>(qBlue(src[x]));
            }
    }
    BuildCellGrid(3, bitmap.constBits(), bitmap.bytesPerLine());
}

// Every other extension, by content: JPEG, PNG and icons through our own decoders into 24-bit rows, the
// other formats through Qt's readers into 32-bit colours; the alpha is ignored.
void TImageLoader::LoadWic(const QByteArray& fileName) {
    TDecodeMemory::TReservation memory(*Memory);
    TPixelRows pic;
    {
        TFilePtr file = OpenOrRefuse(fileName, kLineLoadFailed, kLoadFailed);
        try {
            TPngHeader header;
            switch (ImageContentOf(file.get(), fileName)) {
            case TImageContent::icJpeg:
                DecodeJpeg(file.get(), MaxPixels, memory, pic);
                break;
            case TImageContent::icPng:
                DecodePng(file.get(), MaxPixels, memory, header, pic);
                break;
            case TImageContent::icIcon:
                DecodeIcon(file.get(), MaxPixels, memory, header, pic);
                break;
            default:
                break;
            }
        } catch (const EImageDecode& e) {
            // Whatever the decoder, a picture read by content that fails is a failed load.
            Refuse(kLineLoadFailed, kLoadFailed, QString::fromStdString(e.what()));
        }
    }
    if (pic.Channels != 0) {
        BitsPerPixel = 24;
        Width = pic.Width;
        Height = pic.Height;
        CheckSize();
        if (pic.Channels == 2 || pic.Channels == 4) DropChannels(pic, pic.Channels - 1);
        ConvertTo24(pic);
        BuildCellGrid(3, pic.Bytes.data(), pic.Stride());
        return;
    }
    QImage image = ReadWithQt(fileName, "", kQtContentFormats, MaxPixels, memory);
    BitsPerPixel = 24;
    Width = image.width();
    Height = image.height();
    CheckSize();
    if (image.format() != QImage::Format_RGB32) image.convertTo(QImage::Format_ARGB32);
    if (image.isNull()) Refuse(kLineLoadFailed, kLoadFailed, kOutOfMemory);
    BuildCellGrid(4, image.constBits(), image.bytesPerLine());
}
