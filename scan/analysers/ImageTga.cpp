// Uncompressed true-colour TGA files behind DecodeTga: the header and the rows read with pread, every
// field checked against the file before anything is allocated for the picture.
#include "scan/analysers/ImageDecoders.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace {

constexpr std::int64_t kHeaderBytes = 18;
constexpr unsigned kTrueColour = 2;
constexpr unsigned kColourMap = 1;
constexpr unsigned kTopDown = 0x20, kRightToLeft = 0x10, kAlphaBits = 0x0F;

[[noreturn]] void Damaged(const std::string& reason) {
    throw EImageDecode(TDecodeFailure::dfLoad, reason);
}

} // namespace

void DecodeTga(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
               TPixelRows& out) {
    const int fd = fileno(file);
    const std::int64_t fileSize = TFileRange{}.EndIn(file);
    unsigned char h[kHeaderBytes];
    if (fileSize < kHeaderBytes || pread(fd, h, kHeaderBytes, 0) != kHeaderBytes) Damaged("No TGA header");
    const unsigned mapType = h[1], type = h[2], bits = h[16], descriptor = h[17];
    const std::int64_t idBytes = h[0], mapLength = h[5] | h[6] << 8, mapEntryBytes = (h[7] + 7) / 8;
    const int width = h[12] | h[13] << 8, height = h[14] | h[15] << 8;
    if (type != kTrueColour || mapType > kColourMap)
        Damaged("TGA image type " + std::to_string(type) + " is not read here");
    if (bits != 15 && bits != 16 && bits != 24 && bits != 32)
        Damaged("TGA of " + std::to_string(bits) + " bits per pixel");
    if (width == 0 || height == 0) Damaged("TGA sides out of range");
    // The rows follow the ID field and the colour map, which a true-colour picture may carry unused.
    const std::int64_t pixelBytes = (bits + 7) / 8;
    const std::int64_t rowsAt =
        kHeaderBytes + idBytes + (mapType == kColourMap ? mapLength * mapEntryBytes : 0);
    const std::int64_t stride = width * pixelBytes;
    if (rowsAt > fileSize || height > (fileSize - rowsAt) / stride) Damaged("Pixel data cut short");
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
        if (n < 0) Damaged(std::strerror(errno));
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
