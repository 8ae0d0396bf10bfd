// The file decoders behind TImageLoader (ImageLoad.h): libjpeg-turbo, libpng
// and our own icon reader into pixel rows of our own, and Qt's image readers
// for the other formats, each with a pixel cap checked from the header before
// any pixel memory is taken.
//
// Each decoder takes what the picture will need from its reservation (see
// DecodeMemory.h) once the header is read, before the library allocates
// anything for the picture; a reader that cannot tell the size first takes
// the share of the largest picture allowed. A decoder throws EImageDecode with the stage that failed and the
// library's reason; the loader turns it into its own refusal. Everything runs on the calling thread and keeps
// no state between files.
#pragma once

#include "core/Libspec.h"
#include "platform/Types.h"
#include "scan/analysers/DecodeMemory.h"

#include <QByteArray>
#include <QImage>

#include <atomic>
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

// A part of a file holding one picture (an icon's entry): Size bytes from Offset; a Size below 0 runs
// to the file's end. A reader given a part reads nothing outside it.
struct TFileRange {
    std::int64_t Offset = 0;
    std::int64_t Size = -1;
    // The part's end in the file as it is now, cut at the file's end.
    std::int64_t EndIn(std::FILE* file) const;
};

// What a file holds by its first bytes, as Qt's readers would tell it by content. An icon or cursor is one
// whose directory is (HoldsIconDirectory), or whose first four bytes are an icon directory's and whose
// name (path) ends in .ico or .cur. Any other file is a TGA when its header is one DecodeTga reads, whole
// (HoldsTgaHeader), or its name ends in .tga and its second byte is a colour map type (0 or 1; any other
// is another format's). Every other file is icOther, for the reader its content says.
enum class TImageContent { icOther, icJpeg, icPng, icIcon, icTga };
TImageContent ImageContentOf(std::FILE* file, const QByteArray& path);

// An icon or cursor directory at the file's start: reserved 0, type 1 or 2, at least one entry, and every
// entry's picture, of at least one byte, after the directory and within the file.
bool HoldsIconDirectory(std::FILE* file);

// An uncompressed true-colour TGA header at the file's start, as its writers make it: no colour map, 15,
// 16, 24 or 32 bits with the alpha bits the depth holds (at most 1 for 15 and 16, none for 24, 0 or 8 for
// 32), no interleaving, sides above 0, and every row within the file after the ID field. The file need not
// end with the TGA 2.0 footer.
bool HoldsTgaHeader(std::FILE* file);

// Opens a regular file for reading without following a symbolic link; null
// when it cannot be opened or is not a regular file. The caller closes it.
std::FILE* OpenImageFile(const QByteArray& path, std::string& reason);

// A picture to be shown (a thumbnail): the smallest scale in eighths (libjpeg's DCT scaling) whose longer
// side still reaches FitSide, or the full size when that is smaller, decoded with the library's finer
// defaults; the decode ends as damaged data does once Cancel is set.
struct TJpegScaling {
    int FitSide = 0; // 0: full size, fastest DCT, no fancy upsampling
    const std::atomic<bool>* Cancel = nullptr;
};

// Decoding at full size with the fastest DCT and no fancy upsampling, unless
// scaled. Grey pictures give 1 channel, all others 3 (RGB; CMYK is converted).
// The share holds the rows and, for a file of several scans, the library's
// coefficients of the whole picture, at any scale. Data cut short, at the
// file's end or at a marker that comes before a scan's data is done, is
// refused where it is found, the rest of the picture unmade; Huffman-coded
// data of fewer bits than the picture has blocks is refused before anything
// is allocated for it. Arithmetic-coded data may end a scan early at a
// marker, the decoder filling the rest with zeros: more of them than a valid
// scan's end can lack (a few bytes, more where its last blocks are uniform) is
// data cut short. So is a file whose scans end before each component is coded
// at all, whatever its coding; a progressive file whose whole scans, closed by
// its end marker, code each component's DC and leave lower bits or higher
// frequencies uncoded is read, those coefficients zero. The rows grow as they
// are decoded.
// dfLoad: no JPEG header; dfConvert: damaged or truncated data.
void DecodeJpeg(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory, TPixelRows& out,
                const TJpegScaling& scaling = {});

// The IHDR colour type and bit depth, and the rows at 8 bits per sample:
// palettes and grey levels below 8 bits expanded, 16-bit samples reduced,
// alpha kept for colour types 4 and 6 (2 and 4 channels). A transparent
// colour (tRNS) is not turned into alpha. The chunks are checked first
// (ReadPngLayout); libpng then reads only the chunks of the pixels and skips
// every other one unread, whatever length it declares.
struct TPngHeader {
    int ColorType = 0;
    int BitDepth = 0;
};
void DecodePng(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
               TPngHeader& header, TPixelRows& out, TFileRange range = {});

// A PNG file's header sides, read with pread before any reader takes the file: every chunk up to the
// end chunk is checked to end within the file, and an ancillary one longer than longestAncillary is
// refused (dfLoad), so that no declared length is taken on trust. A chunk header cut by the file's end
// is the reader's to judge. A picture whose data chunks could not inflate to its pixels even at
// deflate's largest ratio is refused (dfLoad) before anything is allocated for it.
struct TPngLayout {
    std::uint32_t Width = 0;
    std::uint32_t Height = 0;
};
TPngLayout ReadPngLayout(std::FILE* file, std::uint32_t longestAncillary, TFileRange range = {});

// The first picture of an icon or cursor file, from the file's own directory, every field checked against
// the file's size before anything is read or allocated for it. A PNG entry goes to DecodePng over the
// entry's bytes (header: its IHDR); a bitmap entry of 1, 4, 8, 16 (5-5-5), 24 or 32 bits without
// compression is decoded here into RGB rows (header: colour type 2, depth 8), its alpha and mask left
// out. A palette bitmap that declares no colours, or more than its depth has, uses all the depth's
// colours; indices past those it declares are black.
// dfLoad: a directory, entry or bitmap header that is no icon's, or data that runs past its entry.
void DecodeIcon(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                TPngHeader& header, TPixelRows& out);

// An Apple icon file (ICNS): its magic at the file's start.
bool HoldsIcns(std::FILE* file);

// An Apple icon file's largest picture of a kind read here, the first of equals, into rows of its own. The
// entries are walked within the length the file's header gives, which the file must hold, each within its
// container: the file, or a 'tile', 'over', 'open', 'drop' or 'odrp' entry, whose data holds entries of its
// own; a leading table of contents ('TOC ') must list the entries after it by their types and lengths. A
// PNG entry, of any type, goes to DecodePng over its bytes, its IHDR's sides (1 to 2^31 - 1) telling its
// size; an is32, il32, ih32 or it32 entry of exactly four bytes a pixel is raw (an unused byte, then red,
// green, blue, as the format was first stored), any other is run-length coded (it32's after its four
// leading bytes): run-length data of that length would spend more on its runs than a coder that merges its
// literal runs ever does. Both are decoded here into RGBA with the alpha of the mask of its side in its
// container (s8mk, l8mk, h8mk, t8mk), opaque without one, and an 'ARGB' run-length entry (ic04, ic05, icsb)
// as well; every pixel of the picture is written. JPEG 2000 entries, the older 1, 4 and 8-bit pictures and
// other kinds are not read.
// dfLoad: no ICNS header, a file shorter than its header says, an entry shorter than its header or running
// past its container, a table of contents that lists other entries, a PNG entry whose sides are no
// picture's, no picture read here, run-length data cut short or running past its channel, a mask cut
// short.
void DecodeIcns(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                TPixelRows& out);

// An uncompressed true-colour TGA (the kind Qt's reader reads) of 15, 16, 24 or 32 bits, into RGB rows, or
// RGBA for 32 bits with alpha; its ID field and any colour map skipped, its rows turned by its origin.
// dfLoad: a header of another kind, or rows the file does not hold.
void DecodeTga(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory, TPixelRows& out);

// The JPEG-coded strips (or tiles) of a TIFF's first picture, each decoded by DecodeJpeg at an eighth of
// its size, after the file's JPEG tables when it has them, and thrown away; nothing for a TIFF of another
// compression. With everyStrip, every strip; without it, every strip but those surely Huffman-coded (whose
// start-of-frame marker says so). libtiff passes on only the first of libjpeg's warnings in a strip, which
// can hide a later one telling its data cut short; and libjpeg gives none where arithmetic-coded data ends
// early at a marker, filling the rest of the scan.
// dfLoad: a strip that runs past the end of the file, or one DecodeJpeg refuses (its reason given).
void CheckTiffJpegStrips(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                         bool everyStrip);

// The rows as a picture of Qt's, copied: grey, RGB, or RGBA (grey with alpha made RGBA); null when memory
// runs out.
QImage PictureOfRows(const TPixelRows& rows);

// The formats read by content through Qt's readers (ReadQtImage's allowedFormats): those the platform's
// imaging component reads, apart from JPEG, PNG and icons, which our own decoders read whatever the name.
extern const std::vector<QByteArray> kQtContentFormats;

// Reads the first picture of the file with Qt's reader for format (or the
// format found in the content, one of allowedFormats, when format is empty);
// never JPEG or PNG, which our own decoders read. A file ending with a TGA
// footer whose content Qt's readers do not tell apart (one without an ID field
// begins as an icon does) is a TGA; a TGA is read by DecodeTga, as Qt's
// reader takes an ID field's bytes for pixels. An Apple icon file never
// reaches Qt's readers: DecodeIcns reads it when allowedFormats holds "icns"
// and no format is given, and it is refused otherwise.
// The picture's size is checked against the cap before it is decoded; a
// bitmap's comes from its own header, whichever way its rows are stored. Qt's
// readers may leave unset what they do not read: every picture whose size and
// format the reader tells first is read into a cleared picture of its own, so
// that pixels its data skips or ends before are 0 (palette index 0, or
// black), and a picture read at another size than its header gives is
// refused (dfLoad). So is a bitmap whose pixel data the file does not hold to
// its end, or whose run-length data the reader read into a picture of its own,
// and a TIFF whose JPEG-coded data libtiff found cut short, at its end or at a
// marker (libtiff decodes on, as libjpeg does); a TIFF of whose JPEG-coded data
// libjpeg warned otherwise is read only when its strips pass the checks of a
// JPEG file (CheckTiffJpegStrips), and so is every TIFF's arithmetic-coded
// strips, whose data libjpeg lets end early at a marker without a warning.
QImage ReadQtImage(std::FILE* file, const char* format, const std::vector<QByteArray>& allowedFormats,
                   std::int64_t maxPixels, TDecodeMemory::TReservation& memory);

// A bitmap file's header: the pixel format (TPixelFormat) as the header gives it, 1, 4, 8, 15 (16 bits
// without masks), 16, 24 or 32 bits, or pfCustom for a layout of its own (other masks, other depths,
// embedded JPEG or PNG); its sides, a top-down bitmap's height made positive; its compression code.
// dfLoad when the header cannot be read or its sides are no picture's, and "Pixel data cut short" when
// an uncompressed bitmap's rows need more bytes than the file holds after its headers.
struct TBitmapHeader {
    int Format = pfCustom;
    int Width = 0;
    int Height = 0;
    std::uint32_t Compression = 0;
};
TBitmapHeader ReadBitmapHeader(std::FILE* file);
