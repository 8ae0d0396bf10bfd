// libpng behind DecodePng. Errors leave the library by longjmp to the one
// setjmp below; no C++ object lives in the frames it jumps over.
#include "scan/analysers/ImageDecoders.h"

#include <csetjmp>
#include <cstring>

#include <png.h>

namespace {

constexpr png_uint_32 kMaxSide = 1000000;            // libpng's own default, set on purpose
constexpr png_alloc_size_t kMaxChunkBytes = 8 << 20; // a text or profile chunk, inflated
constexpr png_uint_32 kMaxChunks = 1000;             // ancillary chunks kept in memory
constexpr std::int64_t kBytesPerPixel = 4;           // RGBA rows, or grey made 24-bit

struct TPngErrors {
    std::jmp_buf Jump;
    char Reason[200];
    int Stage; // 0 reading, 1 too large
};

void PngError(png_structp png, png_const_charp message) {
    TPngErrors* errors = static_cast<TPngErrors*>(png_get_error_ptr(png));
    std::snprintf(errors->Reason, sizeof errors->Reason, "%s", message);
    std::longjmp(errors->Jump, 1);
}

// Warnings (a damaged ancillary chunk, an odd colour profile) do not stop the picture.
void PngWarning(png_structp, png_const_charp) {}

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

// -1 when decoded, else the stage that failed.
int Decode(TPngRead& r, TPngErrors& errors, std::FILE* file, std::int64_t maxPixels,
           TDecodeMemory::TReservation& memory, TPngHeader& header, TPixelRows& out,
           std::vector<png_bytep>& rows) {
    if (setjmp(errors.Jump)) return errors.Stage;
    png_set_user_limits(r.Png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(r.Png, kMaxChunkBytes);
    png_set_chunk_cache_max(r.Png, kMaxChunks);
    png_init_io(r.Png, file);
    png_read_info(r.Png, r.Info);
    const png_uint_32 width = png_get_image_width(r.Png, r.Info),
                      height = png_get_image_height(r.Png, r.Info);
    header.ColorType = png_get_color_type(r.Png, r.Info);
    header.BitDepth = png_get_bit_depth(r.Png, r.Info);
    if (static_cast<std::int64_t>(width) * height > maxPixels) {
        std::snprintf(errors.Reason, sizeof errors.Reason, "%ux%u pixels, more than the cap", width, height);
        return 1;
    }
    memory.Take(static_cast<std::int64_t>(width) * height * kBytesPerPixel);
    SetTransforms(r.Png, header.ColorType, header.BitDepth);
    png_read_update_info(r.Png, r.Info);
    out.Width = static_cast<int>(width);
    out.Height = static_cast<int>(height);
    out.Channels = png_get_channels(r.Png, r.Info);
    if (png_get_rowbytes(r.Png, r.Info) != static_cast<std::size_t>(out.Stride())) {
        std::snprintf(errors.Reason, sizeof errors.Reason, "Unexpected row size");
        return 0;
    }
    out.Bytes.resize(static_cast<std::size_t>(out.Stride()) * out.Height);
    rows.resize(out.Height);
    for (int y = 0; y < out.Height; y++)
        rows[y] = out.Row(y);
    png_read_image(r.Png, rows.data());
    return -1;
}

} // namespace

void DecodePng(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
               TPngHeader& header, TPixelRows& out) {
    TPngErrors errors;
    std::memset(&errors, 0, sizeof errors);
    TPngRead r;
    r.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors, PngError, PngWarning);
    if (r.Png) r.Info = png_create_info_struct(r.Png);
    if (!r.Png || !r.Info) throw EImageDecode(TDecodeFailure::dfLoad, "Cannot create the PNG reader");
    std::vector<png_bytep> rows;
    const int failed = Decode(r, errors, file, maxPixels, memory, header, out, rows);
    if (failed == 0) throw EImageDecode(TDecodeFailure::dfLoad, errors.Reason);
    if (failed == 1) throw EImageDecode(TDecodeFailure::dfTooLarge, errors.Reason);
}
