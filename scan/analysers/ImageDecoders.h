// The file decoders behind TImageLoader (ImageLoad.h): libjpeg-turbo and
// libpng into pixel rows of our own, and Qt's image readers for the other
// formats, each with a pixel cap checked from the header before any pixel
// memory is taken.
//
// Each decoder takes what the picture will need from its reservation (see
// DecodeMemory.h) once the header is read. A decoder throws EImageDecode with the stage that failed and the
// library's reason; the loader turns it into its own refusal. Everything runs on the calling thread and keeps
// no state between files.
#pragma once

#include "platform/Types.h"
#include "scan/analysers/DecodeMemory.h"

#include <QByteArray>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

// Pixels of the largest picture decoded (about 600 MB at 24 bits); the
// loader's cap can be lowered, not raised past Qt's allocation limit.
constexpr std::int64_t kMaxImagePixels = 200000000;

enum class TDecodeFailure {
    dfLoad,     // the file is not a picture of its format, or it is damaged
    dfConvert,  // the header was read but the pixels could not be decoded
    dfTooLarge, // more pixels than the cap, or more memory than the decoder may take
};

class EImageDecode : public std::runtime_error {
public:
    EImageDecode(TDecodeFailure failure, const std::string& reason)
        : std::runtime_error(reason), Failure(failure) {}
    TDecodeFailure Failure;
};

// Decoded rows, top-down and packed: Channels bytes per pixel.
struct TPixelRows {
    int Width = 0;
    int Height = 0;
    int Channels = 0;
    std::vector<std::uint8_t> Bytes;

    std::ptrdiff_t Stride() const { return static_cast<std::ptrdiff_t>(Width) * Channels; }
    std::uint8_t* Row(int y) { return Bytes.data() + y * Stride(); }
};

// Opens a regular file for reading without following a symbolic link; null
// when it cannot be opened or is not a regular file. The caller closes it.
std::FILE* OpenImageFile(const QByteArray& path, std::string& reason);

// Full-size decoding with the fastest DCT and no fancy upsampling. Grey
// pictures give 1 channel, all others 3 (RGB; CMYK is converted).
// dfLoad: no JPEG header; dfConvert: damaged or truncated data.
void DecodeJpeg(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                TPixelRows& out);

// The IHDR colour type and bit depth, and the rows at 8 bits per sample:
// palettes and grey levels below 8 bits expanded, 16-bit samples reduced,
// alpha kept for colour types 4 and 6 (2 and 4 channels). A transparent
// colour (tRNS) is not turned into alpha.
struct TPngHeader {
    int ColorType = 0;
    int BitDepth = 0;
};
void DecodePng(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
               TPngHeader& header, TPixelRows& out);

// Reads the first picture of the file with Qt's reader for format (or the
// format found in the content, one of allowedFormats, when format is empty).
// The picture's size is checked against the cap before it is decoded. Qt's
// bitmap reader leaves unset what it does not read: a bitmap is read into a
// cleared picture, so that pixels its run-length data skips or ends before
// are 0 (palette index 0, or black), and one whose pixel data the file does
// not hold to its end is refused (dfLoad).
QImage ReadQtImage(std::FILE* file, const char* format, const std::vector<QByteArray>& allowedFormats,
                   std::int64_t maxPixels, TDecodeMemory::TReservation& memory);

// The pixel format (TPixelFormat, core/Libspec.h) of a bitmap file as its
// header gives it: 1, 4, 8, 15 (16 bits without masks), 16, 24 or 32 bits,
// or pfCustom for a layout of its own (other masks, other depths, embedded
// JPEG or PNG). dfLoad when the header cannot be read.
int BitmapFileBits(std::FILE* file);
