// Icon and cursor files behind DecodeIcon, and Apple icon files' PNG entries (DecodeIcnsPng): the
// directory, the entries and the bitmaps read here, with pread, each field checked against the file before
// it is used; PNG entries go to DecodePng.
#include "scan/analysers/ImageDecoders.h"

#include <array>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

constexpr std::int64_t kDirectoryBytes = 6;
constexpr std::int64_t kEntryBytes = 16;
constexpr std::int64_t kInfoHeaderBytes = 40; // the bitmap info header; later ones are longer
constexpr std::int64_t kPaletteEntryBytes = 4;
constexpr std::int64_t kRowBytes = 3; // our RGB rows
constexpr std::uint32_t kNoCompression = 0;
constexpr int kPngColourType = 2;
constexpr std::int64_t kIcnsEntryHeaderBytes = 8; // the type and the entry's length, header included
const unsigned char kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

std::uint32_t Be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

std::uint32_t Le(const unsigned char* p, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

[[noreturn]] void Damaged(const std::string& reason) {
    throw EImageDecode(TDecodeFailure::dfLoad, reason);
}

// Exactly size bytes at offset, which the caller has checked lie within the file.
void ReadAt(int fd, void* data, std::int64_t size, std::int64_t offset) {
    const ssize_t n = pread(fd, data, static_cast<std::size_t>(size), offset);
    if (n < 0) Damaged(std::strerror(errno));
    if (n != size) Damaged("The icon file changed while it was read");
}

// One stored row of a bitmap entry turned into RGB.
void RowToRgb(const std::uint8_t* row, int width, int bits, const std::array<std::uint8_t, 3 * 256>& palette,
              std::uint8_t* rgb) {
    for (int x = 0; x < width; x++, rgb += 3) {
        switch (bits) {
        case 1:
        case 4:
        case 8: {
            const int perByte = 8 / bits;
            const unsigned index =
                (row[x / perByte] >> ((perByte - 1 - x % perByte) * bits)) & ((1u << bits) - 1);
            std::memcpy(rgb, palette.data() + 3 * index, 3);
            break;
        }
        case 16: { // 5-5-5
            const unsigned v = Le(row + 2 * x, 2);
            rgb[0] = static_cast<std::uint8_t>((v >> 10 & 31) * 255 / 31);
            rgb[1] = static_cast<std::uint8_t>((v >> 5 & 31) * 255 / 31);
            rgb[2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
            break;
        }
        default: { // 24 or 32: blue, green, red (, alpha)
            const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * (bits / 8);
            rgb[0] = p[2];
            rgb[1] = p[1];
            rgb[2] = p[0];
            break;
        }
        }
    }
}

// The bitmap entry at [offset, offset + size) of the file, the colour rows only.
void DecodeBitmapEntry(int fd, std::int64_t offset, std::int64_t size, std::int64_t maxPixels,
                       TDecodeMemory::TReservation& memory, TPixelRows& out) {
    unsigned char h[kInfoHeaderBytes];
    if (size < kInfoHeaderBytes) Damaged("The icon's bitmap header is not one read here");
    ReadAt(fd, h, kInfoHeaderBytes, offset);
    const std::int64_t headerBytes = Le(h, 4);
    if (headerBytes < kInfoHeaderBytes || headerBytes > size)
        Damaged("The icon's bitmap header is not one read here");
    const auto width = static_cast<std::int32_t>(Le(h + 4, 4));
    const auto height2 = static_cast<std::int32_t>(Le(h + 8, 4)); // the colour rows and the mask's
    if (width <= 0 || height2 < 2) Damaged("The icon's bitmap sides are out of range");
    const std::int64_t height = height2 / 2;
    const int bits = static_cast<int>(Le(h + 14, 2));
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        Damaged("The icon's bitmap has " + std::to_string(bits) + " bits per pixel");
    const std::uint32_t compression = Le(h + 16, 4);
    if (compression != kNoCompression)
        Damaged("The icon's bitmap compression " + std::to_string(compression) + " is not read here");
    // A palette's size: what the header declares, or all the depth's colours when it declares none or more.
    const std::int64_t depthColours = bits <= 8 ? std::int64_t{1} << bits : 0;
    const std::int64_t declared = Le(h + 32, 4);
    const std::int64_t colours = declared == 0 || declared > depthColours ? depthColours : declared;
    const std::int64_t stride = (static_cast<std::int64_t>(width) * bits + 31) / 32 * 4;
    const std::int64_t rowsAt = headerBytes + colours * kPaletteEntryBytes;
    if (rowsAt > size || height > (size - rowsAt) / stride)
        Damaged("The icon's bitmap data runs past its entry");
    if (static_cast<std::int64_t>(width) * height > maxPixels)
        throw EImageDecode(TDecodeFailure::dfTooLarge, std::to_string(width) + "x" + std::to_string(height) +
                                                           " pixels, more than the cap");
    memory.Take(static_cast<std::int64_t>(width) * height * kRowBytes + stride);

    std::array<std::uint8_t, 3 * 256> palette{}; // colours past the declared ones stay black
    if (colours > 0) {
        unsigned char quads[256 * kPaletteEntryBytes];
        ReadAt(fd, quads, colours * kPaletteEntryBytes, offset + headerBytes);
        for (std::int64_t i = 0; i < colours; i++) {
            palette[3 * i] = quads[4 * i + 2];
            palette[3 * i + 1] = quads[4 * i + 1];
            palette[3 * i + 2] = quads[4 * i];
        }
    }
    out.Width = width;
    out.Height = static_cast<int>(height);
    out.Channels = 3;
    out.Bytes.assign(static_cast<std::size_t>(out.Stride()) * out.Height, 0);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    for (int y = 0; y < out.Height; y++) { // stored bottom-up
        ReadAt(fd, row.data(), stride, offset + rowsAt + (height - 1 - y) * stride);
        RowToRgb(row.data(), width, bits, palette, out.Row(y));
    }
}

} // namespace

bool HoldsIconDirectory(std::FILE* file) {
    const int fd = fileno(file);
    const std::int64_t fileSize = TFileRange{}.EndIn(file);
    unsigned char directory[kDirectoryBytes];
    if (fileSize < kDirectoryBytes || pread(fd, directory, kDirectoryBytes, 0) != kDirectoryBytes)
        return false;
    const std::uint32_t type = Le(directory + 2, 2);
    const std::int64_t count = Le(directory + 4, 2);
    if (Le(directory, 2) != 0 || (type != 1 && type != 2) || count == 0) return false;
    const std::int64_t entriesEnd = kDirectoryBytes + count * kEntryBytes;
    if (entriesEnd > fileSize) return false;
    std::vector<unsigned char> entries(static_cast<std::size_t>(count * kEntryBytes));
    if (pread(fd, entries.data(), entries.size(), kDirectoryBytes) != static_cast<ssize_t>(entries.size()))
        return false;
    // Each picture lies after the directory and within the file.
    for (std::int64_t i = 0; i < count; i++) {
        const unsigned char* entry = entries.data() + i * kEntryBytes;
        const std::int64_t size = Le(entry + 8, 4), offset = Le(entry + 12, 4);
        if (size == 0 || offset < entriesEnd || offset + size > fileSize) return false;
    }
    return true;
}

void DecodeIcon(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                TPngHeader& header, TPixelRows& out) {
    const int fd = fileno(file);
    const std::int64_t fileSize = TFileRange{}.EndIn(file);
    unsigned char directory[kDirectoryBytes];
    if (fileSize < kDirectoryBytes) Damaged("No icon directory");
    ReadAt(fd, directory, kDirectoryBytes, 0);
    const std::uint32_t type = Le(directory + 2, 2);
    if (Le(directory, 2) != 0 || (type != 1 && type != 2)) Damaged("No icon directory");
    const std::int64_t count = Le(directory + 4, 2);
    if (count == 0) Damaged("No picture in the icon's directory");
    if (kDirectoryBytes + count * kEntryBytes > fileSize)
        Damaged("The icon's directory runs past the end of the file");
    // The first entry is the picture.
    unsigned char entry[kEntryBytes];
    ReadAt(fd, entry, kEntryBytes, kDirectoryBytes);
    const std::int64_t size = Le(entry + 8, 4), offset = Le(entry + 12, 4);
    if (offset + size > fileSize) Damaged("The icon's picture runs past the end of the file");
    unsigned char signature[sizeof kPngSignature] = {};
    if (size >= static_cast<std::int64_t>(sizeof signature)) ReadAt(fd, signature, sizeof signature, offset);
    if (std::memcmp(signature, kPngSignature, sizeof signature) == 0) {
        DecodePng(file, maxPixels, memory, header, out, TFileRange{offset, size});
        return;
    }
    header.ColorType = kPngColourType;
    header.BitDepth = 8;
    DecodeBitmapEntry(fd, offset, size, maxPixels, memory, out);
}

bool DecodeIcnsPng(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                   TPngHeader& header, TPixelRows& out) {
    const int fd = fileno(file);
    const std::int64_t fileSize = TFileRange{}.EndIn(file);
    unsigned char head[kIcnsEntryHeaderBytes];
    if (fileSize < kIcnsEntryHeaderBytes) Damaged("No ICNS header");
    ReadAt(fd, head, kIcnsEntryHeaderBytes, 0);
    if (std::memcmp(head, "icns", 4) != 0) Damaged("No ICNS header");
    for (std::int64_t at = kIcnsEntryHeaderBytes; at + kIcnsEntryHeaderBytes <= fileSize;) {
        ReadAt(fd, head, kIcnsEntryHeaderBytes, at);
        const std::int64_t length = Be32(head + 4);
        if (length < kIcnsEntryHeaderBytes || length > fileSize - at)
            Damaged("An ICNS entry runs past the end of the file");
        unsigned char signature[sizeof kPngSignature] = {};
        const std::int64_t dataBytes = length - kIcnsEntryHeaderBytes;
        if (dataBytes >= static_cast<std::int64_t>(sizeof signature))
            ReadAt(fd, signature, sizeof signature, at + kIcnsEntryHeaderBytes);
        if (std::memcmp(signature, kPngSignature, sizeof signature) == 0) {
            DecodePng(file, maxPixels, memory, header, out,
                      TFileRange{at + kIcnsEntryHeaderBytes, dataBytes});
            return true;
        }
        at += length;
    }
    return false;
}
