// libpng behind DecodePng. Errors leave the library by longjmp to the one
// setjmp below; no C++ object lives in the frames it jumps over.
#include "scan/analysers/ImageDecoders.h"

#include "core/ReadFailure.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr png_uint_32 kMaxSide = 1000000;            // libpng's own default, set on purpose
constexpr png_alloc_size_t kMaxChunkBytes = 8 << 20; // a text or profile chunk, inflated
constexpr png_uint_32 kMaxChunks = 1000;             // ancillary chunks kept in memory
constexpr std::int64_t kBytesPerPixel = 4;           // RGBA rows, or grey made 24-bit
constexpr std::uint32_t kLargestChunk = 0x7FFFFFFF;  // the format's bound on a chunk's length
constexpr std::int64_t kSignatureBytes = 8;
constexpr std::int64_t kChunkHeaderBytes = 8; // length and type; the CRC follows the data
constexpr std::int64_t kChunkCrcBytes = 4;
constexpr std::int64_t kIhdrBytes = 13;
constexpr unsigned char kAncillaryBit = 0x20; // in the type's first letter: lower case
// Deflate's largest ratio: a 258-byte match in two bits, one for its length and one for its distance.
constexpr long double kDeflateLargestRatio = 1032;

struct TPngErrors {
    std::jmp_buf Jump;
    char Reason[200];
};

void PngError(png_structp png, png_const_charp message) {
    TPngErrors* errors = static_cast<TPngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->Reason, sizeof errors->Reason, "%s", message);
    std::longjmp(errors->Jump, 1);
}

// Warnings (a damaged ancillary chunk, an odd colour profile) do not stop the picture.
void PngWarning(png_structp, png_const_charp) {}

std::uint32_t Be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Samples per pixel of an IHDR colour type; 0 for a type the format does not have.
int SamplesPerPixel(unsigned colorType) {
    switch (colorType) {
    case 0:
    case 3:
        return 1;
    case 2:
        return 3;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 0;
    }
}

// A chunk's type as text, its bytes that are no letters shown as '?'.
std::string ChunkName(const unsigned char* type) {
    std::string name(4, '?');
    for (int i = 0; i < 4; i++)
        if (std::isalpha(type[i])) name[i] = static_cast<char>(type[i]);
    return name;
}

// The picture's bytes for libpng, read with pread from its part of the file and never past it.
struct TRangeReader {
    int Fd = -1;
    std::int64_t At = 0;
    std::int64_t End = 0;
};

void ReadRange(png_structp png, png_bytep data, png_size_t length) {
    TRangeReader* source = static_cast<TRangeReader*>(png_get_io_ptr(png));
    const std::int64_t want = static_cast<std::int64_t>(length);
    if (want > source->End - source->At) png_error(png, "Read past the end of the picture");
    const ssize_t n = pread(source->Fd, data, length, source->At);
    if (n < 0) NoteReadFailure(errno);
    if (n != static_cast<ssize_t>(length)) png_error(png, "Read error");
    source->At += want;
}

struct TPngRead {
    png_structp Png = nullptr;
    png_infop Info = nullptr;
    ~TPngRead() { png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr); }
};

void SetTransforms(png_structp png, int colorType, int bitDepth) {
    if (bitDepth == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // A palette with transparent entries would gain an alpha channel: drop it.
    if (colorType == PNG_COLOR_TYPE_PALETTE || colorType == PNG_COLOR_TYPE_GRAY) png_set_strip_alpha(png);
    png_set_interlace_handling(png);
}

// False when libpng or the checks below refused the file; the reason is in errors.
bool Decode(TPngRead& r, TPngErrors& errors, TRangeReader& source, const TPngLayout& layout,
            TPngHeader& header, TPixelRows& out, std::vector<png_bytep>& rows) {
    if (setjmp(errors.Jump)) return false;
    png_set_user_limits(r.Png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(r.Png, kMaxChunkBytes);
    png_set_chunk_cache_max(r.Png, kMaxChunks);
    // Only the chunks of the pixels are read: every other one is skipped unread, whatever it declares.
    png_set_keep_unknown_chunks(r.Png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    png_set_read_fn(r.Png, &source, ReadRange);
    png_read_info(r.Png, r.Info);
    const png_uint_32 width = png_get_image_width(r.Png, r.Info),
                      height = png_get_image_height(r.Png, r.Info);
    if (width != layout.Width || height != layout.Height) {
        std::snprintf(errors.Reason, sizeof errors.Reason, "The header changed while it was read");
        return false;
    }
    header.ColorType = png_get_color_type(r.Png, r.Info);
    header.BitDepth = png_get_bit_depth(r.Png, r.Info);
    SetTransforms(r.Png, header.ColorType, header.BitDepth);
    png_read_update_info(r.Png, r.Info);
    out.Width = static_cast<int>(width);
    out.Height = static_cast<int>(height);
    out.Channels = png_get_channels(r.Png, r.Info);
    if (png_get_rowbytes(r.Png, r.Info) != static_cast<std::size_t>(out.Stride())) {
        std::snprintf(errors.Reason, sizeof errors.Reason, "Unexpected row size");
        return false;
    }
    out.Bytes.resize(static_cast<std::size_t>(out.Stride()) * out.Height);
    rows.resize(out.Height);
    for (int y = 0; y < out.Height; y++)
        rows[y] = out.Row(y);
    png_read_image(r.Png, rows.data());
    return true;
}

} // namespace

std::int64_t TFileRange::EndIn(std::FILE* file) const {
    struct stat st;
    if (fstat(fileno(file), &st) != 0) {
        NoteReadFailure(errno);
        throw EImageDecode(TDecodeFailure::dfLoad, std::strerror(errno));
    }
    const std::int64_t fileSize = st.st_size;
    return Size < 0 ? fileSize : std::min(fileSize, Offset + Size);
}

TPngLayout ReadPngLayout(std::FILE* file, std::uint32_t longestAncillary, TFileRange range) {
    const int fd = fileno(file);
    const std::int64_t fileSize = range.EndIn(file); // the picture's end, called the file's here
    unsigned char head[kSignatureBytes + kChunkHeaderBytes + kIhdrBytes];
    static const unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // A read that fails is noted; the file then reads as no PNG, or as one cut short.
    const auto readAt = [fd](void* into, std::size_t size, std::int64_t at) {
        const ssize_t n = pread(fd, into, size, at);
        if (n < 0) NoteReadFailure(errno);
        return n == static_cast<ssize_t>(size);
    };
    if (range.Offset + static_cast<std::int64_t>(sizeof head) > fileSize ||
        !readAt(head, sizeof head, range.Offset) || std::memcmp(head, kSignature, sizeof kSignature) != 0)
        throw EImageDecode(TDecodeFailure::dfLoad, "Not a PNG file");
    if (Be32(head + 8) != kIhdrBytes || std::memcmp(head + 12, "IHDR", 4) != 0)
        throw EImageDecode(TDecodeFailure::dfLoad, "No header chunk first");
    const TPngLayout layout{Be32(head + 16), Be32(head + 20)};
    std::int64_t dataBytes = 0;
    for (std::int64_t at = range.Offset + kSignatureBytes;;) {
        unsigned char chunk[kChunkHeaderBytes];
        if (at + kChunkHeaderBytes > fileSize || !readAt(chunk, sizeof chunk, at)) break;
        const std::uint32_t length = Be32(chunk);
        if (length > kLargestChunk || at + kChunkHeaderBytes + length + kChunkCrcBytes > fileSize)
            throw EImageDecode(TDecodeFailure::dfLoad,
                               "Chunk " + ChunkName(chunk + 4) + " runs past the end of the file");
        const bool ancillary = (chunk[4] & kAncillaryBit) != 0;
        if (ancillary && length > longestAncillary)
            throw EImageDecode(TDecodeFailure::dfLoad, "Chunk " + ChunkName(chunk + 4) + " of " +
                                                           std::to_string(length) +
                                                           " bytes, more than the bound");
        if (std::memcmp(chunk + 4, "IEND", 4) == 0) break;
        if (std::memcmp(chunk + 4, "IDAT", 4) == 0) dataBytes += length;
        at += kChunkHeaderBytes + length + kChunkCrcBytes;
    }
    // The pixels' bits, without the rows' filter bytes, are the least the data inflates to. Computed
    // in long double, whose mantissa holds two 32-bit sides' product exactly.
    const long double pixelBytes =
        static_cast<long double>(layout.Width) * layout.Height * head[24] * SamplesPerPixel(head[25]) / 8;
    if (static_cast<long double>(dataBytes) * kDeflateLargestRatio < pixelBytes) {
        char reason[160];
        std::snprintf(reason, sizeof reason,
                      "%lld bytes of compressed data for %.0Lf bytes of pixels, more than deflate can hold",
                      static_cast<long long>(dataBytes), pixelBytes);
        throw EImageDecode(TDecodeFailure::dfLoad, reason);
    }
    return layout;
}

void DecodePng(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
               TPngHeader& header, TPixelRows& out, TFileRange range) {
    // Every chunk but the pixels' is skipped unread, whatever its length.
    const TPngLayout layout = ReadPngLayout(file, kLargestChunk, range);
    // Two 32-bit sides multiply without overflow only unsigned.
    if (static_cast<std::uint64_t>(layout.Width) * layout.Height > static_cast<std::uint64_t>(maxPixels))
        throw EImageDecode(TDecodeFailure::dfTooLarge, std::to_string(layout.Width) + "x" +
                                                           std::to_string(layout.Height) +
                                                           " pixels, more than the cap");
    // Held before the library allocates anything.
    memory.Take(static_cast<std::int64_t>(layout.Width) * layout.Height * kBytesPerPixel);
    TPngErrors errors;
    std::memset(&errors, 0, sizeof errors);
    TPngRead r;
    r.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    if (r.Png) r.Info = png_create_info_struct(r.Png);
    if (!r.Png || !r.Info) throw EImageDecode(TDecodeFailure::dfLoad, "Cannot create the PNG reader");
    std::vector<png_bytep> rows;
    TRangeReader source{fileno(file), range.Offset, range.EndIn(file)};
    if (!Decode(r, errors, source, layout, header, out, rows))
        throw EImageDecode(TDecodeFailure::dfLoad, errors.Reason);
}
