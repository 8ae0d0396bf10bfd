// libjpeg-turbo behind DecodeJpeg. Errors leave the library by longjmp to the
// one setjmp below; no C++ object lives in the frames it jumps over.
#include "scan/analysers/ImageDecoders.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <jerror.h>
#include <jpeglib.h>
#include <sys/stat.h>

namespace {

constexpr int kMaxScans = 1000;             // a progressive file needs a few dozen at most
constexpr std::int64_t kMemoryPerPixel = 8; // libjpeg's ceiling for its whole-picture coefficients
constexpr std::int64_t kOutputBytes = 3;    // our rows
constexpr std::int64_t kBlockBytes = DCTSIZE2 * sizeof(JCOEF);
constexpr std::int64_t kBitsPerByte = 8;

struct TJpegErrors {
    jpeg_error_mgr Manager;
    jpeg_progress_mgr Progress;
    std::jmp_buf Jump;
    char Reason[JMSG_LENGTH_MAX];
    int Stage; // 0 reading the header, 1 decoding
    const std::atomic<bool>* Cancel;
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

// Corrupt-data warnings are let through, but data that ends early, at the file's end or at a marker
// that comes before the scan's data is done, is refused: the library would fill the rest of the picture.
void EmitMessage(j_common_ptr cinfo, int level) {
    const int code = cinfo->err->msg_code;
    if (level == -1 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) ErrorExit(cinfo);
}

void OutputMessage(j_common_ptr) {}

void Progress(j_common_ptr cinfo) {
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    TJpegErrors* errors = reinterpret_cast<TJpegErrors*>(cinfo->err);
    if (d->input_scan_number > kMaxScans) {
        std::snprintf(errors->Reason, sizeof errors->Reason, "More than %d scans", kMaxScans);
        JumpOut(cinfo);
    }
    if (errors->Cancel && errors->Cancel->load(std::memory_order_relaxed)) {
        std::snprintf(errors->Reason, sizeof errors->Reason, "Cancelled");
        JumpOut(cinfo);
    }
}

// The smallest eighth of the picture whose longer side still reaches fitSide; 8 (full size) when none is
// smaller.
unsigned ScaleEighths(const jpeg_decompress_struct& info, int fitSide) {
    const std::int64_t longer = std::max(info.image_width, info.image_height);
    unsigned eighths = 8;
    while (eighths > 1 && (longer * (eighths - 1) + 7) / 8 >= fitSide)
        eighths--;
    return eighths;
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

struct TBlocks {
    std::int64_t Count = 0;       // the blocks of every component, each coded at least once
    std::int64_t BufferBytes = 0; // the coefficients of a file of several scans, held whole
};

// From the header: what the picture's components hold, as the library lays them out.
TBlocks BlocksOf(const jpeg_decompress_struct& info) {
    TBlocks blocks;
    for (int c = 0; c < info.num_components; c++) {
        const jpeg_component_info& component = info.comp_info[c];
        const auto roundUp = [](std::int64_t n, std::int64_t m) { return (n + m - 1) / m * m; };
        blocks.Count += static_cast<std::int64_t>(component.width_in_blocks) * component.height_in_blocks;
        blocks.BufferBytes += roundUp(component.width_in_blocks, component.h_samp_factor) *
                              roundUp(component.height_in_blocks, component.v_samp_factor) * kBlockBytes;
    }
    if (!info.progressive_mode && info.comps_in_scan == info.num_components) blocks.BufferBytes = 0;
    return blocks;
}

// The stage that failed, or -1; the decoded rows are in out.
int Decode(TDecompress& d, TJpegErrors& errors, std::FILE* file, std::int64_t maxPixels,
           TDecodeMemory::TReservation& memory, TPixelRows& out, std::vector<std::uint8_t>& cmykRow,
           int fitSide) {
    j_decompress_ptr cinfo = &d.Info;
    if (setjmp(errors.Jump)) return errors.Stage;
    jpeg_stdio_src(cinfo, file);
    jpeg_read_header(cinfo, TRUE);
    errors.Stage = 1;
    const std::int64_t pixels = static_cast<std::int64_t>(cinfo->image_width) * cinfo->image_height;
    if (pixels > maxPixels) return 2;
    // Huffman codes spend at least a bit on every block: data shorter than that is cut short, and is
    // refused before anything is allocated for the picture.
    const TBlocks blocks = BlocksOf(*cinfo);
    struct stat st;
    if (!cinfo->arith_code && fstat(fileno(file), &st) == 0 && blocks.Count > st.st_size * kBitsPerByte) {
        std::snprintf(errors.Reason, sizeof errors.Reason, "Data cut short: %lld bytes for %lld blocks",
                      static_cast<long long>(st.st_size), static_cast<long long>(blocks.Count));
        return 1;
    }
    // A picture to be shown keeps the library's finer defaults; scaled down, they cost next to nothing.
    cinfo->dct_method = fitSide > 0 ? JDCT_ISLOW : JDCT_IFAST;
    cinfo->do_fancy_upsampling = fitSide > 0 ? TRUE : FALSE;
    cinfo->scale_num = fitSide > 0 ? ScaleEighths(*cinfo, fitSide) : 1;
    cinfo->scale_denom = fitSide > 0 ? 8 : 1;
    jpeg_calc_output_dimensions(cinfo);
    memory.Take(static_cast<std::int64_t>(cinfo->output_width) * cinfo->output_height * kOutputBytes +
                blocks.BufferBytes);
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

void DecodeJpeg(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory, TPixelRows& out,
                const TJpegScaling& scaling) {
    TDecompress d;
    TJpegErrors errors;
    std::memset(&errors, 0, sizeof errors);
    d.Info.err = jpeg_std_error(&errors.Manager);
    errors.Manager.error_exit = ErrorExit;
    errors.Manager.emit_message = EmitMessage;
    errors.Manager.output_message = OutputMessage;
    errors.Cancel = scaling.Cancel;
    jpeg_create_decompress(&d.Info);
    errors.Progress.progress_monitor = Progress;
    d.Info.progress = &errors.Progress;
    std::vector<std::uint8_t> cmykRow;
    const int failed = Decode(d, errors, file, maxPixels, memory, out, cmykRow, scaling.FitSide);
    if (failed == 0) throw EImageDecode(TDecodeFailure::dfLoad, errors.Reason);
    if (failed == 1) throw EImageDecode(TDecodeFailure::dfConvert, errors.Reason);
    if (failed == 2)
        throw EImageDecode(TDecodeFailure::dfTooLarge, std::to_string(d.Info.image_width) + "x" +
                                                           std::to_string(d.Info.image_height) +
                                                           " pixels, more than the cap");
}
