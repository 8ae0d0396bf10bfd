// Uncompressed true-colour TGA files behind DecodeTga and HoldsTgaHeader: the header and the rows read with
// pread, every field checked against the file before anything is allocated for the picture.
#include "scan/analysers/ImageDecoders.h"

#include "core/ReadFailure.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

constexpr std::int64_t kHeaderBytes = 18;
constexpr unsigned kTrueColour = 2;
constexpr unsigned kColourMap = 1;
constexpr unsigned kTopDown = 0x20, kRightToLeft = 0x10, kAlphaBits = 0x0F, kInterleaving = 0xC0;

[[noreturn]] void Damaged(const std::string& reason) {
    throw EImageDecode(TDecodeFailure::dfLoad, reason);
}

struct TTgaHeader {
    unsigned MapType = 0, Type = 0, Bits = 0, Descriptor = 0;
    int Width = 0, Height = 0;
    std::int64_t PixelBytes = 0;
    std::int64_t RowsAt = 0; // after the ID field and the colour map, which a true-colour picture may carry
};

// The header of a file of fileSize bytes; false when the file is shorter than a header.
bool ReadHeader(int fd, std::int64_t fileSize, TTgaHeader& header) {
    unsigned char h[kHeaderBytes];
    if (fileSize < kHeaderBytes || pread(fd, h, kHeaderBytes, 0) != kHeaderBytes) return false;
    header.MapType = h[1];
    header.Type = h[2];
    header.Bits = h[16];
    header.Descriptor = h[17];
    header.Width = h[12] | h[13] << 8;
    header.Height = h[14] | h[15] << 8;
    header.PixelBytes = (header.Bits + 7) / 8;
    const std::int64_t idBytes = h[0], mapLength = h[5] | h[6] << 8, mapEntryBytes = (h[7] + 7) / 8;
    header.RowsAt = kHeaderBytes + idBytes + (header.MapType == kColourMap ? mapLength * mapEntryBytes : 0);
    return true;
}

// Whether the rows, of a width above 0, lie within the file.
bool RowsFit(const TTgaHeader& header, std::int64_t fileSize) {
    return header.RowsAt <= fileSize &&
           header.Height <= (fileSize - header.RowsAt) / (header.Width * header.PixelBytes);
}

} // namespace

bool HoldsTgaHeader(std::FILE* file) {
    const std::int64_t fileSize = TFileRange{}.EndIn(file);
    TTgaHeader header;
    if (!ReadHeader(fileno(file), fileSize, header)) return false;
    const unsigned alphaBits = header.Descriptor & kAlphaBits;
    bool alphaFits = false;
    switch (header.Bits) {
    case 15:
    case 16:
        alphaFits = alphaBits <= 1;
        break;
    case 24:
        alphaFits = alphaBits == 0;
        break;
    case 32:
        alphaFits = alphaBits == 0 || alphaBits == 8;
        break;
    default:
        return false;
    }
    return header.Type == kTrueColour && header.MapType == 0 && alphaFits &&
           (header.Descriptor & kInterleaving) == 0 && header.Width > 0 && header.Height > 0 &&
           RowsFit(header, fileSize);
}

void DecodeTga(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
               TPixelRows& out) {
    const int fd = fileno(file);
    const std::int64_t fileSize = TFileRange{}.EndIn(file);
    TTgaHeader header;
    if (!ReadHeader(fd, fileSize, header)) Damaged("No TGA header");
    const unsigned bits = header.Bits, descriptor = header.Descriptor;
    const int width = header.Width, height = header.Height;
    if (header.Type != kTrueColour || header.MapType > kColourMap)
        Damaged("TGA image type " + std::to_string(header.Type) + " is not read here");
    if (bits != 15 && bits != 16 && bits != 24 && bits != 32)
        Damaged("TGA of " + std::to_string(bits) + " bits per pixel");
    if (width == 0 || height == 0) Damaged("TGA sides out of range");
    const std::int64_t pixelBytes = header.PixelBytes, rowsAt = header.RowsAt;
    const std::int64_t stride = width * pixelBytes;
    if (!RowsFit(header, fileSize)) Damaged("Pixel data cut short");
    if (static_cast<std::int64_t>(width) * height > maxPixels)
        throw EImageDecode(TDecodeFailure::dfTooLarge, std::to_string(width) + "x" + std::to_string(height) +
                                                           " pixels, more than the cap");
    const bool alpha = bits == 32 && (descriptor & kAlphaBits) != 0;
    out.Width = width;
    out.Height = height;
    out.Channels = alpha ? 4 : 3;
    memory.Take(static_cast<std::int64_t>(width) * height * out.Channels + stride);
    out.Bytes.assign(static_cast<std::size_t>(out.Stride()) * out.Height, 0);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
    for (int r = 0; r < height; r++) {
        const ssize_t n = pread(fd, row.data(), row.size(), rowsAt + r * stride);
        if (n < 0) {
            NoteReadFailure(errno);
            Damaged(std::strerror(errno));
        }
        if (n != stride) Damaged("The TGA file changed while it was read");
        std::uint8_t* to = out.Row((descriptor & kTopDown) != 0 ? r : height - 1 - r);
        for (int i = 0; i < width; i++) {
            const std::uint8_t* p = row.data() + i * pixelBytes;
            std::uint8_t* q =
                to + static_cast<std::ptrdiff_t>((descriptor & kRightToLeft) != 0 ? width - 1 - i : i) *
                         out.Channels;
            if (pixelBytes == 2) { // 5-5-5, its top bit no colour
                const unsigned v = p[0] | p[1] << 8;
                q[0] = static_cast<std::uint8_t>((v >> 10 & 31) * 255 / 31);
                q[1] = static_cast<std::uint8_t>((v >> 5 & 31) * 255 / 31);
                q[2] = static_cast<std::uint8_t>((v & 31) * 255 / 31);
                continue;
            }
            q[0] = p[2]; // stored blue, green, red (, alpha)
            q[1] = p[1];
            q[2] = p[0];
            if (alpha) q[3] = p[3];
        }
    }
}
