// libjpeg-turbo behind DecodeJpeg. Errors leave the library by longjmp to the
// one setjmp below; no C++ object lives in the frames it jumps over.
#include "scan/analysers/ImageDecoders.h"

#include <csetjmp>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>

namespace {

constexpr int kMaxScans = 1000;             // a progressive file needs a few dozen at most
constexpr std::int64_t kMemoryPerPixel = 8; // libjpeg's own buffers (progressive coefficients)
constexpr std::int64_t kOutputBytes = 3;    // our rows

struct TJpegErrors {
    jpeg_error_mgr Manager;
    jpeg_progress_mgr Progress;
    std::jmp_buf Jump;
    char Reason[JMSG_LENGTH_MAX];
    int Stage; // 0 reading the header, 1 decoding
};

[[noreturn]] void JumpOut(j_common_ptr cinfo) {
    TJpegErrors* errors = reinterpret_cast<TJpegErrors*>(cinfo->err);
    std::longjmp(errors->Jump, 1);
}

void ErrorExit(j_common_ptr cinfo) {
    TJpegErrors* errors = reinterpret_cast<TJpegErrors*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, errors->Reason);
    JumpOut(cinfo);
}

// Corrupt-data warnings are let through, but data that ends early is refused:
// the library would fill the rest of the picture with grey.
void EmitMessage(j_common_ptr cinfo, int level) {
    if (level == -1 && cinfo->err->msg_code == JWRN_JPEG_EOF) ErrorExit(cinfo);
}

void OutputMessage(j_common_ptr) {}

void Progress(j_common_ptr cinfo) {
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    if (d->input_scan_number > kMaxScans) {
        TJpegErrors* errors = reinterpret_cast<TJpegErrors*>(cinfo->err);
        std::snprintf(errors->Reason, sizeof errors->Reason, "More than %d scans", kMaxScans);
        JumpOut(cinfo);
    }
}

struct TDecompress {
    jpeg_decompress_struct Info;
    ~TDecompress() { jpeg_destroy_decompress(&Info); }
};

// Adobe CMYK files store the inks inverted: each channel times black.
void CmykToRgb(const std::uint8_t* cmyk, std::uint8_t* rgb, int width) {
    for (int x = 0; x < width; x++, cmyk += 4, rgb += 3) {
        const unsigned k = cmyk[3];
        rgb[0] = static_cast<std::uint8_t>(cmyk[0] * k / 255);
        rgb[1] = static_cast<std::uint8_t>(cmyk[1] * k / 255);
        rgb[2] = static_cast<std::uint8_t>(cmyk[2] * k / 255);
    }
}

// The stage that failed, or -1; the decoded rows are in out.
int Decode(TDecompress& d, TJpegErrors& errors, std::FILE* file, std::int64_t maxPixels,
           TDecodeMemory::TReservation& memory, TPixelRows& out, std::vector<std::uint8_t>& cmykRow) {
    j_decompress_ptr cinfo = &d.Info;
    if (setjmp(errors.Jump)) return errors.Stage;
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);
    errors.Stage = 1;
    const std::int64_t pixels = static_cast<std::int64_t>(cinfo->image_width) * cinfo->image_height;
    if (pixels > maxPixels) return 2;
    memory.Take(pixels * (kOutputBytes + (cinfo->progressive_mode ? kMemoryPerPixel : 0)));
    cinfo->dct_method = JDCT_IFAST;
    cinfo->do_fancy_upsampling = FALSE;
    cinfo->scale_num = cinfo->scale_denom = 1;
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cinfo->jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE
                             : cmyk                                   ? JCS_CMYK
                                                                      : JCS_RGB;
    cinfo->mem->max_memory_to_use = static_cast<long>(maxPixels * kMemoryPerPixel);
    jpeg_start_decompress(cinfo);
    out.Width = static_cast<int>(cinfo->output_width);
    out.Height = static_cast<int>(cinfo->output_height);
    out.Channels = cmyk ? 3 : cinfo->output_components;
    out.Bytes.resize(static_cast<std::size_t>(out.Stride()) * out.Height);
    if (cmyk) cmykRow.resize(static_cast<std::size_t>(out.Width) * 4);
    while (cinfo->output_scanline < cinfo->output_height) {
        const int y = static_cast<int>(cinfo->output_scanline);
        JSAMPROW row = cmyk ? cmykRow.data() : out.Row(y);
        jpeg_read_scanlines(cinfo, &row, 1);
        if (cmyk) CmykToRgb(cmykRow.data(), out.Row(y), out.Width);
    }
    jpeg_finish_decompress(cinfo);
    return -1;
}

} // namespace

void DecodeJpeg(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                TPixelRows& out) {
    TDecompress d;
    TJpegErrors errors;
    std::memset(&errors, 0, sizeof errors);
    d.Info.err = jpeg_std_error(&errors.Manager);
    errors.Manager.error_exit = ErrorExit;
    errors.Manager.emit_message = EmitMessage;
    errors.Manager.output_message = OutputMessage;
    jpeg_create_decompress(&d.Info);
    errors.Progress.progress_monitor = Progress;
    d.Info.progress = &errors.Progress;
    std::vector<std::uint8_t> cmykRow;
    const int failed = Decode(d, errors, file, maxPixels, memory, out, cmykRow);
    if (failed == 0) throw EImageDecode(TDecodeFailure::dfLoad, errors.Reason);
    if (failed == 1) throw EImageDecode(TDecodeFailure::dfConvert, errors.Reason);
    if (failed == 2)
        throw EImageDecode(TDecodeFailure::dfTooLarge, std::to_string(d.Info.image_width) + "x" +
                                                           std::to_string(d.Info.image_height) +
                                                           " pixels, more than the cap");
}
