// Picture files written by the tests: PNG and JPEG through their libraries,
// bitmaps, icons and GIFs byte by byte, TIFF and WebP through Qt's writers.
#pragma once

#include <QImage>
#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// Sample s (0 = red or grey, 1 green, 2 blue, 3 alpha) of pixel (x, y), 0..65535 at 16 bits.
using TSampleFn = std::function<unsigned(int x, int y, int s)>;

struct TPngSpec {
    int Width = 16, Height = 16;
    int ColorType = 2; // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
    int BitDepth = 8;
    TSampleFn Sample;                  // palette pictures: the index in sample 0
    std::vector<std::uint8_t> Palette; // RGB triplets
};
std::vector<std::uint8_t> PngBytes(const TPngSpec& shape);

// A 1-bit grey PNG of zeros, deflated: a few kilobytes for millions of pixels.
std::vector<std::uint8_t> PngBombBytes(int width, int height);

// A PNG chunk of the given type and data with a valid CRC, its length field as declared.
std::vector<std::uint8_t> PngChunkBytes(const char* type, const std::vector<std::uint8_t>& data,
                                        std::uint32_t declared);
// The picture with bytes inserted right after its header chunk.
std::vector<std::uint8_t> PngAfterHeader(std::vector<std::uint8_t> png,
                                         const std::vector<std::uint8_t>& bytes);
// A valid 120 x 90 colour picture whose text chunk after the header declares 0x7FFFFFF0 bytes and holds
// 3, so that it swallows the picture's data and end.
std::vector<std::uint8_t> SwallowingPngBytes();

// Quality 90: RGB, grey (components 1) or CMYK as stored in Adobe files (components 4); baseline, or
// progressive in the library's usual scans; Huffman or arithmetic coding; a restart marker every
// restartRows rows of blocks when not 0.
std::vector<std::uint8_t> JpegBytes(int width, int height, int components, const TSampleFn& sample,
                                    int quality = 90, bool progressive = false, bool arithmetic = false,
                                    int restartRows = 0);

// One scan of a JPEG's script: its components by index, its band of coefficients Ss..Se, and the bit
// positions before (Ah) and after (Al) it.
struct TJpegScan {
    std::vector<int> Components;
    int Ss = 0, Se = 63, Ah = 0, Al = 0;
};
// Quality 90, coded in the scans given: progressive, or sequential (each scan Ss 0, Se 63, Ah and Al 0).
std::vector<std::uint8_t> JpegScansBytes(int width, int height, int components, const TSampleFn& sample,
                                         const std::vector<TJpegScan>& scans, bool progressive,
                                         bool arithmetic = false);
// The picture as the library's own decompressor gives it, in grey or RGB rows: with its finer defaults
// when fine is set, else with the fastest DCT and no fancy upsampling.
std::vector<std::uint8_t> JpegDecompressed(const std::vector<std::uint8_t>& jpeg, bool fine);
// Where each scan of the JPEG lies: its start-of-scan marker up to the marker after its data.
std::vector<std::pair<std::size_t, std::size_t>> JpegScanSpans(const std::vector<std::uint8_t>& jpeg);

// The JPEG's first `size` bytes, the last two of them an end-of-image marker when marker is set.
std::vector<std::uint8_t> JpegCutBytes(const std::vector<std::uint8_t>& jpeg, std::size_t size, bool marker);
// 280 bytes of a progressive CMYK JPEG whose header says 14100 x 14100 pixels, its data ending in an
// end-of-image marker or simply ending.
std::vector<std::uint8_t> HugeCutJpegBytes(bool marker);
// An arithmetic-coded CMYK JPEG, baseline or progressive, whose header says 14100 x 14100 pixels, cut
// 40 bytes into its first scan's data and closed by an end-of-image marker.
std::vector<std::uint8_t> HugeCutArithmeticJpegBytes(bool progressive);

// The PNG with the sides of its header chunk changed, its CRC made again.
std::vector<std::uint8_t> PngWithSides(std::vector<std::uint8_t> png, std::uint32_t width,
                                       std::uint32_t height);

// Bottom-up bitmap with 1, 8, 24 or 32 bits per pixel (1 and 8: a grey palette,
// the sample taken as the index), or 16 bits with the given masks (none: 5-5-5).
std::vector<std::uint8_t> BmpBytes(int width, int height, int bits, const TSampleFn& sample,
                                   std::vector<std::uint32_t> masks = {});

// A run-length bitmap (4 or 8 bits) over a grey palette (16 or 256 levels) whose pixel data is the given
// codes; a negative height stores it top-down.
std::vector<std::uint8_t> RleBitmap(int width, int height, int bits, const std::vector<std::uint8_t>& data);
// An 8-bit run-length bitmap whose data paints its bottom row and ends the picture, leaving the other
// rows to the reader. width: at most 255, one run.
std::vector<std::uint8_t> RleBitmapEndingEarly(int width, int height);

// An icon's bitmap entry: its info header (the height doubled for the mask), for 1, 4 and 8 bits a grey
// palette of the depth's colours, colourCount of them declared and written (0 or more than the depth
// has: all of them written), the colour rows
// bottom-up (1, 4 and 8 bits: the sample taken as the index; 24 and 32 bits: blue, green, red, alpha) and
// a mask of zeros.
std::vector<std::uint8_t> IconBitmapBytes(int width, int height, int bits, const TSampleFn& sample,
                                          std::uint32_t colourCount = 0);
// An icon (type 1) or cursor (type 2) file whose entries are the given PNG files or bitmap entries, in
// order, each directory entry giving its picture's sides.
std::vector<std::uint8_t> IconBytes(const std::vector<std::vector<std::uint8_t>>& entries, int type = 1);
// An uncompressed true-colour TGA of 16 bits (alpha bit set, 5 bits of each colour's top), 24 or 32 bits
// (blue, green, red, alpha 255) as the usual writers make it: an ID field of idBytes bytes (0: none), rows
// bottom-up or top-down, and the TGA 2.0 footer when footer is set.
std::vector<std::uint8_t> TgaBytes(int width, int height, int bits, const TSampleFn& sample, int idBytes,
                                   bool topDown, bool footer = true);
// A TIFF of one strip, the given JPEG of the given sides coded in YCbCr with its chroma halved both ways
// (libjpeg's default), as libtiff's JPEG compression stores it; its tables shared in the file's own field
// when given (the strip then without them).
std::vector<std::uint8_t> JpegTiffBytes(const std::vector<std::uint8_t>& jpeg, int width, int height,
                                        const std::vector<std::uint8_t>& tables = {});
// The same with several JPEG strips, each of width x stripHeight, one below the other; or as tiles of that
// size when tiled (the sides multiples of 16).
std::vector<std::uint8_t> JpegTiffBytes(const std::vector<std::vector<std::uint8_t>>& strips, int width,
                                        int stripHeight, const std::vector<std::uint8_t>& tables = {},
                                        bool tiled = false);
// The JPEG's quantisation and Huffman tables as a stream of their own, and the JPEG without them.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>
JpegTablesApart(const std::vector<std::uint8_t>& jpeg);
// An Apple icon file (ICNS) of the given entries, each a four-letter type and its data, in order.
std::vector<std::uint8_t>
IcnsBytes(const std::vector<std::pair<const char*, std::vector<std::uint8_t>>>& entries);
// The same entries without the file's header, as a container entry ('tile') holds them.
std::vector<std::uint8_t>
IcnsEntryBytes(const std::vector<std::pair<const char*, std::vector<std::uint8_t>>>& entries);
// One channel as an ICNS run-length entry stores it: three to 130 equal bytes as a repeated run, the rest in
// literal runs of up to 128 bytes.
std::vector<std::uint8_t> IcnsRuns(const std::vector<std::uint8_t>& channel);

// A 16-bit colour PNG whose tRNS chunk names one colour transparent.
std::vector<std::uint8_t> TransparentColourPngBytes(int width, int height);
// A 24-bit bitmap with the oldest (12-byte) info header, its 16-bit sides as given, and rows of the
// pattern for every row its height gives.
std::vector<std::uint8_t> CoreBitmapBytes(std::uint16_t width, std::uint16_t height);
// A 24-bit 128 x 84 bitmap of 32 KB whose header says it is 1,048,696 pixels wide.
std::vector<std::uint8_t> WideBitmapBytes();

// Frames of 8-bit indices over a grey palette, LZW codes kept at 9 bits; a
// second frame when given, a transparent index when not negative.
std::vector<std::uint8_t> GifBytes(int width, int height, const TSampleFn& sample,
                                   const TSampleFn& second = {}, int transparentIndex = -1);

// TIFF or WebP (lossless) through Qt.
std::vector<std::uint8_t> QtBytes(const QImage& image, const char* format);

void WriteFile(const QString& path, const std::vector<std::uint8_t>& bytes);

// A smooth gradient with a little texture, the same on every run.
unsigned Pattern(int x, int y, int s);
