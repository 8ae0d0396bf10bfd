// libjpeg-turbo behind DecodeJpeg. Errors leave the library by longjmp to the
// one setjmp below; no C++ object lives in the frames it jumps over.
#include "scan/analysers/ImageDecoders.h"

#include "core/ReadFailure.h"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#include <jpeglib.h>
#include <sys/stat.h>

#include <jerror.h> // after the library's settings, which choose its arithmetic coding's messages

namespace {

constexpr int kMaxScans = 1000;             // a progressive file needs a few dozen at most
constexpr std::int64_t kMemoryPerPixel = 8; // libjpeg's ceiling for its whole-picture coefficients
constexpr std::int64_t kOutputBytes = 3;    // our rows
constexpr std::int64_t kBlockBytes = DCTSIZE2 * sizeof(JCOEF);
constexpr std::int64_t kBitsPerByte = 8;
constexpr std::size_t kSourceBytes = 64 << 10;    // read from the file at a time
constexpr std::size_t kFirstRowsBytes = 16 << 20; // the rows reserved before the whole picture's
// What arithmetic-coded data may lack at a scan's end, filled with zero bytes: the decoder reads a few
// bytes ahead of its blocks, and the encoder leaves off the zero bytes its data would end in, many where
// the last blocks are uniform: such a block takes two decisions of at most 1/32768 bit each, so 2^17 of
// them fit in a byte.
constexpr std::int64_t kArithmeticEndBytes = 32;
constexpr std::int64_t kUniformBlocksPerByte = 1 << 17;
// A DC refinement scan codes each block's bit at a fixed probability, two decisions' worth of bits at most,
// which are all zero where the blocks are uniform and their bits set.
constexpr std::int64_t kRefinedBlocksPerByte = 4;

// The file handed to libjpeg in pieces that end where a marker begins, so that the arithmetic decoder
// meets every marker through FillInput. libjpeg lets arithmetic-coded data end early at any marker and
// fills the rest of the scan with zeros, without a warning; here a marker inside a scan's data (other
// than a restart marker) is kept back and the zeros are handed out instead, counted, until the scan has
// all its blocks: data that needs more of them than a scan's end can lack is cut short.
struct TJpegSource {
    jpeg_source_mgr Manager;
    std::FILE* File = nullptr;
    std::unique_ptr<JOCTET[]> Buffer{new JOCTET[kSourceBytes]};
    std::size_t Start = 0, End = 0; // read from the file and not handed out yet
    bool Eof = false;
    bool Started = false;
    JOCTET Zero = 0;
    JOCTET EndOfImage[2] = {0xFF, JPEG_EOI};
    int ZeroScan = 0; // the scan the zero bytes are handed to
    std::int64_t ZeroBytes = 0;
    std::int64_t ZeroAllowed = 0;
};

TJpegSource& SourceOf(j_decompress_ptr cinfo) {
    return *static_cast<TJpegSource*>(cinfo->client_data);
}

struct TJpegErrors {
    jpeg_error_mgr Manager;
    jpeg_progress_mgr Progress;
    std::jmp_buf Jump;
    char Reason[JMSG_LENGTH_MAX];
    int Stage; // 0 reading the header, 1 decoding
    const std::atomic<bool>* Cancel;
    unsigned Coded; // the components some scan coded, a bit each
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

[[noreturn]] void CutShort(j_decompress_ptr cinfo) {
    TJpegErrors* errors = reinterpret_cast<TJpegErrors*>(cinfo->err);
    std::snprintf(errors->Reason, sizeof errors->Reason, "Data cut short: scan %d ends at row %u of %u",
                  cinfo->input_scan_number, cinfo->input_iMCU_row, cinfo->total_iMCU_rows);
    JumpOut(reinterpret_cast<j_common_ptr>(cinfo));
}

// Corrupt-data warnings are let through, but data that ends early, at the file's end or at a marker
// that comes before the scan's data is done, is refused: the library would fill the rest of the picture.
// So is a scan that refines coefficients no earlier scan coded, or codes a component's higher
// frequencies before its DC, which no encoder writes; and arithmetic-coded data that goes wrong in the
// zeros standing for its end, which a valid scan's end decodes from without fault.
void EmitMessage(j_common_ptr cinfo, int level) {
    const int code = cinfo->err->msg_code;
    if (level == -1 && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER || code == JWRN_BOGUS_PROGRESSION))
        ErrorExit(cinfo);
    if (level == -1 && code == JWRN_ARITH_BAD_CODE) {
        const j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
        const TJpegSource& s = SourceOf(d);
        if (s.ZeroScan == d->input_scan_number && s.ZeroBytes > 0) CutShort(d);
    }
}

void OutputMessage(j_common_ptr) {}

// Adds the components of the scan being read to those coded.
void NoteScan(const jpeg_decompress_struct& info, unsigned& coded) {
    if (info.input_scan_number == 0) return;
    for (int i = 0; i < info.comps_in_scan; i++)
        coded |= 1u << info.cur_comp_info[i]->component_index;
}

// Called before each step of input, so at least once in every scan.
void Progress(j_common_ptr cinfo) {
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(cinfo);
    TJpegErrors* errors = reinterpret_cast<TJpegErrors*>(cinfo->err);
    NoteScan(*d, errors->Coded);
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

// Bytes read and not handed out yet, reading more (up to the buffer's size) until there are `want`.
std::size_t Available(TJpegSource& s, std::size_t want) {
    while (s.End - s.Start < want && !s.Eof) {
        if (s.Start > 0) {
            std::memmove(s.Buffer.get(), s.Buffer.get() + s.Start, s.End - s.Start);
            s.End -= s.Start;
            s.Start = 0;
        }
        if (s.End == kSourceBytes) break;
        const std::size_t n = std::fread(s.Buffer.get() + s.End, 1, kSourceBytes - s.End, s.File);
        if (n == 0) {
            if (std::ferror(s.File)) NoteReadFailure(errno);
            s.Eof = true;
        }
        s.End += n;
    }
    return s.End - s.Start;
}

// The offset from Start of the first marker at or after `from` (0xFF bytes, then a code other than 0:
// 0xFF 0 is a data byte), or of the end of the bytes available when none begins in them.
std::size_t NextMarker(TJpegSource& s, std::size_t from) {
    std::size_t i = from;
    while (i < Available(s, i + 1)) {
        if (s.Buffer[s.Start + i] == 0xFF) {
            std::size_t code = i + 1;
            while (code < Available(s, code + 1) && s.Buffer[s.Start + code] == 0xFF)
                code++;
            if (code >= Available(s, code + 1) || s.Buffer[s.Start + code] != 0) return i;
            i = code;
        }
        i++;
    }
    return i;
}

// Whether the arithmetic decoder is inside a scan's data, where this marker means the data ended early.
bool EndsArithmeticData(j_decompress_ptr cinfo, JOCTET code) {
    const bool restart = code >= JPEG_RST0 && code < JPEG_RST0 + 8;
    return cinfo->arith_code && !restart && cinfo->input_scan_number > 0 &&
           cinfo->input_iMCU_row < cinfo->total_iMCU_rows;
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
    TJpegSource& s = SourceOf(cinfo);
    jpeg_source_mgr& m = s.Manager;
    if (Available(s, 1) == 0) {
        if (!s.Started) ERREXIT(cinfo, JERR_INPUT_EMPTY);
        WARNMS(cinfo, JWRN_JPEG_EOF); // refused by EmitMessage
        m.next_input_byte = s.EndOfImage;
        m.bytes_in_buffer = sizeof s.EndOfImage;
        return TRUE;
    }
    s.Started = true;
    std::size_t end = NextMarker(s, 0);
    if (end == 0) { // a marker, or 0xFF bytes that the file ends in
        std::size_t code = 1;
        while (code < Available(s, code + 1) && s.Buffer[s.Start + code] == 0xFF)
            code++;
        const bool marker = code < Available(s, code + 1);
        if (marker && EndsArithmeticData(cinfo, s.Buffer[s.Start + code])) {
            if (s.ZeroScan != cinfo->input_scan_number) {
                s.ZeroScan = cinfo->input_scan_number;
                s.ZeroBytes = 0;
                const std::int64_t blocks = static_cast<std::int64_t>(cinfo->MCUs_per_row) *
                                            cinfo->MCU_rows_in_scan * cinfo->blocks_in_MCU;
                const std::int64_t left =
                    blocks * (cinfo->total_iMCU_rows - cinfo->input_iMCU_row) / cinfo->total_iMCU_rows;
                const bool dcRefinement = cinfo->progressive_mode && cinfo->Ss == 0 && cinfo->Ah != 0;
                s.ZeroAllowed = kArithmeticEndBytes +
                                left / (dcRefinement ? kRefinedBlocksPerByte : kUniformBlocksPerByte);
            }
            if (++s.ZeroBytes > s.ZeroAllowed) CutShort(cinfo);
            m.next_input_byte = &s.Zero;
            m.bytes_in_buffer = 1;
            return TRUE;
        }
        // The marker and what follows it up to the next one.
        end = marker ? NextMarker(s, code + 1) : code;
    }
    m.next_input_byte = s.Buffer.get() + s.Start;
    m.bytes_in_buffer = end;
    s.Start += end;
    return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr& m = *cinfo->src;
    if (count <= 0) return;
    while (count > static_cast<long>(m.bytes_in_buffer)) {
        count -= static_cast<long>(m.bytes_in_buffer);
        m.bytes_in_buffer = 0;
        FillInput(cinfo);
    }
    m.next_input_byte += count;
    m.bytes_in_buffer -= static_cast<std::size_t>(count);
}

void UseSource(j_decompress_ptr cinfo, TJpegSource& s, std::FILE* file) {
    s.File = file;
    s.Manager.init_source = InitSource;
    s.Manager.fill_input_buffer = FillInput;
    s.Manager.skip_input_data = SkipInput;
    s.Manager.resync_to_restart = jpeg_resync_to_restart;
    s.Manager.term_source = TermSource;
    s.Manager.next_input_byte = nullptr;
    s.Manager.bytes_in_buffer = 0;
    cinfo->client_data = &s;
    cinfo->src = &s.Manager;
}

// Whether some scan coded each of the frame's components, as every encoder must: a sequential scan codes
// the whole of its components, and a progressive file codes each component's DC first, but may leave
// their lower bits or higher frequencies uncoded.
bool EveryComponentCoded(const jpeg_decompress_struct& info, unsigned coded) {
    return coded == (1u << info.num_components) - 1;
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
int Decode(TDecompress& d, TJpegErrors& errors, TJpegSource& source, std::FILE* file, std::int64_t maxPixels,
           TDecodeMemory::TReservation& memory, TPixelRows& out, std::vector<std::uint8_t>& cmykRow,
           int fitSide) {
    j_decompress_ptr cinfo = &d.Info;
    if (setjmp(errors.Jump)) return errors.Stage;
    UseSource(cinfo, source, file);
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
    NoteScan(*cinfo, errors.Coded); // a file of one scan is read after this
    if (!EveryComponentCoded(*cinfo, errors.Coded)) {
        std::snprintf(errors.Reason, sizeof errors.Reason, "Data cut short: scans missing after scan %d",
                      cinfo->input_scan_number);
        return 1;
    }
    out.Width = static_cast<int>(cinfo->output_width);
    out.Height = static_cast<int>(cinfo->output_height);
    out.Channels = cmyk ? 3 : cinfo->output_components;
    // Grown a row at a time, within the first rows' worth and then within the whole picture's: data cut
    // short leaves the rows it never reaches untouched, and early on never has the whole reserved.
    const std::size_t stride = static_cast<std::size_t>(out.Stride());
    const std::size_t whole = stride * out.Height;
    out.Bytes.reserve(std::min(whole, kFirstRowsBytes));
    if (cmyk) cmykRow.resize(static_cast<std::size_t>(out.Width) * 4);
    while (cinfo->output_scanline < cinfo->output_height) {
        const int y = static_cast<int>(cinfo->output_scanline);
        if (out.Bytes.size() + stride > out.Bytes.capacity()) out.Bytes.reserve(whole);
        out.Bytes.resize(out.Bytes.size() + stride);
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
    TJpegSource source; // outlives the decompressor that reads from it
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
    const int failed = Decode(d, errors, source, file, maxPixels, memory, out, cmykRow, scaling.FitSide);
    if (failed == 0) throw EImageDecode(TDecodeFailure::dfLoad, errors.Reason);
    if (failed == 1) throw EImageDecode(TDecodeFailure::dfConvert, errors.Reason);
    if (failed == 2)
        throw EImageDecode(TDecodeFailure::dfTooLarge, std::to_string(d.Info.image_width) + "x" +
                                                           std::to_string(d.Info.image_height) +
                                                           " pixels, more than the cap");
}
