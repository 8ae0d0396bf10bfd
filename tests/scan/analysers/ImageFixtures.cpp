#include "ImageFixtures.h"

#include <QBuffer>
#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace {

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void PngFlush(png_structp) {}

void Put(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; i++)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

} // namespace

unsigned Pattern(int x, int y, int s) {
    const unsigned base = (x * 7 + y * 3 + s * 60) % 256;
    return (base + ((x * 31 + y * 17) % 13)) % 256;
}

std::vector<std::uint8_t> PngBytes(const TPngSpec& shape) {
    std::vector<std::uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write");
    png_set_write_fn(png, &out, PngWrite, PngFlush);
    png_set_IHDR(png, info, shape.Width, shape.Height, shape.BitDepth, shape.ColorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (shape.ColorType == 3) {
        std::vector<png_color> colors(shape.Palette.size() / 3);
        for (std::size_t i = 0; i < colors.size(); i++)
            colors[i] = {shape.Palette[3 * i], shape.Palette[3 * i + 1], shape.Palette[3 * i + 2]};
        png_set_PLTE(png, info, colors.data(), static_cast<int>(colors.size()));
    }
    png_write_info(png, info);
    const int channels = shape.ColorType == 2 ? 3 : shape.ColorType == 6 ? 4 : shape.ColorType == 4 ? 2 : 1;
    const int gi[4][4] = {{0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}}; // sample of each channel
    std::vector<std::uint8_t> row((shape.Width * channels * shape.BitDepth + 7) / 8 + 8);
    for (int y = 0; y < shape.Height; y++) {
        std::fill(row.begin(), row.end(), 0);
        for (int x = 0; x < shape.Width; x++)
            for (int c = 0; c < channels; c++) {
                const unsigned v = shape.Sample(x, y, gi[channels - 1][c]);
                const long bit = static_cast<long>(x * channels + c) * shape.BitDepth;
                if (shape.BitDepth == 16) {
                    row[bit / 8] = static_cast<std::uint8_t>(v >> 8);
                    row[bit / 8 + 1] = static_cast<std::uint8_t>(v);
                } else if (shape.BitDepth == 8) {
                    row[bit / 8] = static_cast<std::uint8_t>(v);
                } else {
                    const int shift = 8 - shape.BitDepth - static_cast<int>(bit % 8);
                    row[bit / 8] |= static_cast<std::uint8_t>((v & ((1u << shape.BitDepth) - 1)) << shift);
                }
            }
        png_write_row(png, row.data());
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {

// The library's defaults at quality 90, with the settings only some files take.
struct TJpegSettings {
    int Quality = 90;
    bool Progressive = false;
    bool Arithmetic = false;
    int RestartRows = 0;
    const std::vector<TJpegScan>* Scans = nullptr;
};

std::vector<std::uint8_t> EncodeJpeg(int width, int height, int components, const TSampleFn& sample,
                                     const TJpegSettings& settings) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 4 ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, settings.Quality, TRUE);
    if (settings.Progressive) jpeg_simple_progression(&cinfo);
    cinfo.arith_code = settings.Arithmetic ? TRUE : FALSE;
    cinfo.restart_in_rows = settings.RestartRows;
    std::vector<jpeg_scan_info> scans;
    if (settings.Scans) {
        for (const TJpegScan& scan : *settings.Scans) {
            jpeg_scan_info info{};
            info.comps_in_scan = static_cast<int>(scan.Components.size());
            for (std::size_t i = 0; i < scan.Components.size(); i++)
                info.component_index[i] = scan.Components[i];
            info.Ss = scan.Ss;
            info.Se = scan.Se;
            info.Ah = scan.Ah;
            info.Al = scan.Al;
            scans.push_back(info);
        }
        cinfo.scan_info = scans.data();
        cinfo.num_scans = static_cast<int>(scans.size());
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * components);
    while (cinfo.next_scanline < cinfo.image_height) {
        const int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < width; x++)
            for (int c = 0; c < components; c++)
                row[x * components + c] = static_cast<std::uint8_t>(sample(x, y, c));
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&cinfo, &p, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<std::uint8_t> out(buffer, buffer + size);
    std::free(buffer);
    return out;
}

} // namespace

std::vector<std::uint8_t> JpegBytes(int width, int height, int components, const TSampleFn& sample,
                                    int quality, bool progressive, bool arithmetic, int restartRows) {
    return EncodeJpeg(width, height, components, sample, {quality, progressive, arithmetic, restartRows});
}

std::vector<std::uint8_t> JpegScansBytes(int width, int height, int components, const TSampleFn& sample,
                                         const std::vector<TJpegScan>& scans, bool progressive,
                                         bool arithmetic) {
    return EncodeJpeg(width, height, components, sample, {90, progressive, arithmetic, 0, &scans});
}

std::vector<std::uint8_t> JpegDecompressed(const std::vector<std::uint8_t>& jpeg, bool fine) {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
    cinfo.dct_method = fine ? JDCT_ISLOW : JDCT_IFAST;
    cinfo.do_fancy_upsampling = fine ? TRUE : FALSE;
    jpeg_start_decompress(&cinfo);
    const std::size_t stride = static_cast<std::size_t>(cinfo.output_width) * cinfo.output_components;
    std::vector<std::uint8_t> out(stride * cinfo.output_height);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.data() + stride * cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

std::vector<std::pair<std::size_t, std::size_t>> JpegScanSpans(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t i = 2; // after the start of image
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xFF && jpeg[i + 1] != 0xD9) {
        const std::size_t start = i;
        i += 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
        if (jpeg[start + 1] != 0xDA) continue;
        // Entropy-coded data up to the next marker other than a restart marker; 0xFF 0 is a data byte.
        while (i + 1 < jpeg.size() &&
               !(jpeg[i] == 0xFF && jpeg[i + 1] != 0 && (jpeg[i + 1] < 0xD0 || jpeg[i + 1] > 0xD7)))
            i++;
        spans.push_back({start, i});
    }
    return spans;
}

std::vector<std::uint8_t> BmpBytes(int width, int height, int bits, const TSampleFn& sample,
                                   std::vector<std::uint32_t> masks) {
    const int paletteSize = bits <= 8 ? (1 << bits) : 0;
    const int stride = ((width * bits + 31) / 32) * 4;
    const int maskBytes = masks.empty() ? 0 : 12;
    const int offset = 14 + 40 + maskBytes + paletteSize * 4;
    std::vector<std::uint8_t> out;
    out.push_back('B');
    out.push_back('M');
    Put(out, offset + stride * height, 4);
    Put(out, 0, 4);
    Put(out, offset, 4);
    Put(out, 40, 4);
    Put(out, width, 4);
    Put(out, height, 4);
    Put(out, 1, 2);
    Put(out, bits, 2);
    Put(out, masks.empty() ? 0 : 3, 4);
    Put(out, stride * height, 4);
    Put(out, 2835, 4);
    Put(out, 2835, 4);
    Put(out, paletteSize, 4);
    Put(out, 0, 4);
    for (std::uint32_t m : masks)
        Put(out, m, 4);
    for (int i = 0; i < paletteSize; i++) {
        const int g = paletteSize == 2 ? i * 255 : i;
        Put(out, g | g << 8 | g << 16, 4);
    }
    for (int y = height - 1; y >= 0; y--) {
        std::vector<std::uint8_t> row(stride, 0);
        for (int x = 0; x < width; x++) {
            if (bits == 1)
                row[x / 8] |= static_cast<std::uint8_t>((sample(x, y, 0) & 1) << (7 - x % 8));
            else if (bits == 8)
                row[x] = static_cast<std::uint8_t>(sample(x, y, 0));
            else if (bits == 16) {
                const unsigned v = sample(x, y, 0) * 0x0101u;
                row[2 * x] = static_cast<std::uint8_t>(v);
                row[2 * x + 1] = static_cast<std::uint8_t>(v >> 8);
            } else
                for (int c = 0; c < bits / 8; c++) // blue, green, red, (alpha)
                    row[x * bits / 8 + c] = static_cast<std::uint8_t>(sample(x, y, c < 3 ? 2 - c : 3));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

std::vector<std::uint8_t> IconBitmapBytes(int width, int height, int bits, const TSampleFn& sample,
                                          std::uint32_t colourCount) {
    const int depthColours = bits <= 8 ? (1 << bits) : 0;
    const int paletteSize = colourCount == 0 || colourCount > static_cast<std::uint32_t>(depthColours)
                                ? depthColours
                                : static_cast<int>(colourCount);
    const int stride = ((width * bits + 31) / 32) * 4, maskStride = ((width + 31) / 32) * 4;
    std::vector<std::uint8_t> out;
    Put(out, 40, 4);
    Put(out, static_cast<std::uint32_t>(width), 4);
    Put(out, static_cast<std::uint32_t>(2 * height), 4);
    Put(out, 1, 2);
    Put(out, static_cast<std::uint32_t>(bits), 2);
    Put(out, 0, 4); // no compression
    Put(out, static_cast<std::uint32_t>((stride + maskStride) * height), 4);
    Put(out, 0, 4);
    Put(out, 0, 4);
    Put(out, colourCount, 4);
    Put(out, 0, 4);
    for (int i = 0; i < paletteSize; i++) {
        const std::uint32_t g = static_cast<std::uint32_t>(i * 255 / (depthColours - 1));
        Put(out, g | g << 8 | g << 16, 4);
    }
    for (int y = height - 1; y >= 0; y--) {
        std::vector<std::uint8_t> row(stride, 0);
        for (int x = 0; x < width; x++) {
            if (bits < 8) {
                const int shift = 8 - bits - (x * bits) % 8;
                row[x * bits / 8] |=
                    static_cast<std::uint8_t>((sample(x, y, 0) & ((1u << bits) - 1)) << shift);
            } else if (bits == 8) {
                row[x] = static_cast<std::uint8_t>(sample(x, y, 0));
            } else {
                for (int c = 0; c < bits / 8; c++)
                    row[x * bits / 8 + c] = static_cast<std::uint8_t>(sample(x, y, c < 3 ? 2 - c : 3));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    out.insert(out.end(), static_cast<std::size_t>(maskStride) * height, 0);
    return out;
}

std::vector<std::uint8_t> TgaBytes(int width, int height, int bits, const TSampleFn& sample, int idBytes,
                                   bool topDown, bool footer) {
    std::vector<std::uint8_t> out;
    out.push_back(static_cast<std::uint8_t>(idBytes));
    out.push_back(0);            // no colour map
    out.push_back(2);            // uncompressed true colour
    out.insert(out.end(), 5, 0); // colour map: first entry, length, entry size
    Put(out, 0, 2);              // origin
    Put(out, 0, 2);
    Put(out, static_cast<std::uint32_t>(width), 2);
    Put(out, static_cast<std::uint32_t>(height), 2);
    out.push_back(static_cast<std::uint8_t>(bits));
    const int alphaBits = bits == 32 ? 8 : bits == 16 ? 1 : 0;
    out.push_back(static_cast<std::uint8_t>(alphaBits | (topDown ? 0x20 : 0)));
    for (int i = 0; i < idBytes; i++)
        out.push_back(static_cast<std::uint8_t>('A' + i % 26));
    for (int row = 0; row < height; row++) {
        const int y = topDown ? row : height - 1 - row;
        for (int x = 0; x < width; x++) {
            if (bits == 16) { // alpha, then 5 bits of red, green and blue
                const unsigned v = 0x8000 | (sample(x, y, 0) >> 3) << 10 | (sample(x, y, 1) >> 3) << 5 |
                                   sample(x, y, 2) >> 3;
                Put(out, v, 2);
                continue;
            }
            for (int s = 2; s >= 0; s--)
                out.push_back(static_cast<std::uint8_t>(sample(x, y, s)));
            if (bits == 32) out.push_back(255);
        }
    }
    if (!footer) return out;
    out.insert(out.end(), 8, 0); // no extension or developer area
    for (const char c : std::string("TRUEVISION-XFILE."))
        out.push_back(static_cast<std::uint8_t>(c));
    out.push_back(0);
    return out;
}

std::vector<std::uint8_t> CoreBitmapBytes(std::uint16_t width, std::uint16_t height) {
    const std::uint32_t rowBytes = (width * 24u + 31) / 32 * 4, headers = 14 + 12;
    std::vector<std::uint8_t> out = {'B', 'M'};
    Put(out, headers + rowBytes * height, 4);
    Put(out, 0, 4);
    Put(out, headers, 4);
    Put(out, 12, 4);
    Put(out, width, 2);
    Put(out, height, 2);
    Put(out, 1, 2);  // planes
    Put(out, 24, 2); // bits
    for (std::uint32_t y = 0; y < height; y++)
        for (std::uint32_t x = 0; x < rowBytes; x++)
            out.push_back(static_cast<std::uint8_t>(Pattern(static_cast<int>(x), static_cast<int>(y), 0)));
    return out;
}

std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>
JpegTablesApart(const std::vector<std::uint8_t>& jpeg) {
    std::vector<std::uint8_t> tables = {0xFF, 0xD8}, rest = {0xFF, 0xD8};
    std::size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF && jpeg[at + 1] != 0xDA) {
        const std::size_t end = at + 2 + (jpeg[at + 2] << 8 | jpeg[at + 3]);
        std::vector<std::uint8_t>& to = jpeg[at + 1] == 0xDB || jpeg[at + 1] == 0xC4 ? tables : rest;
        to.insert(to.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at),
                  jpeg.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    rest.insert(rest.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(at), jpeg.end());
    tables.insert(tables.end(), {0xFF, 0xD9});
    return {tables, rest};
}

std::vector<std::uint8_t> JpegTiffBytes(const std::vector<std::uint8_t>& jpeg, int width, int height,
                                        const std::vector<std::uint8_t>& tables) {
    return JpegTiffBytes(std::vector<std::vector<std::uint8_t>>{jpeg}, width, height, tables);
}

std::vector<std::uint8_t> JpegTiffBytes(const std::vector<std::vector<std::uint8_t>>& strips, int width,
                                        int stripHeight, const std::vector<std::uint8_t>& tables,
                                        bool tiled) {
    struct TEntry {
        std::uint16_t Tag, Type;
        std::uint32_t Count, Value;
    };
    const auto n = static_cast<std::uint32_t>(strips.size());
    const std::uint32_t entryCount = (tables.empty() ? 11 : 12) + (tiled ? 1 : 0), folderAt = 8,
                        bitsAt = folderAt + 2 + 12 * entryCount + 4, offsetsAt = bitsAt + 6,
                        countsAt = offsetsAt + (n > 1 ? 4 * n : 0), tablesAt = countsAt + (n > 1 ? 4 * n : 0);
    std::vector<std::uint32_t> offsets, counts;
    std::uint32_t at = tablesAt + static_cast<std::uint32_t>(tables.size());
    for (const std::vector<std::uint8_t>& strip : strips) {
        offsets.push_back(at);
        counts.push_back(static_cast<std::uint32_t>(strip.size()));
        at += counts.back();
    }
    const auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(stripHeight);
    // One value is held in the entry itself, several where the entry points.
    const std::uint32_t offsetsValue = n > 1 ? offsetsAt : offsets[0],
                        countsValue = n > 1 ? countsAt : counts[0];
    std::vector<TEntry> entries = {
        {256, 3, 1, w}, {257, 3, 1, h * n}, {258, 3, 3, bitsAt},      {259, 3, 1, 7}, // JPEG
        {262, 3, 1, 6},                                                               // YCbCr
        {277, 3, 1, 3}, {284, 3, 1, 1},     {530, 3, 2, 2 | 2 << 16}, // chroma halved both ways
    };
    if (tiled) {
        entries.insert(entries.end() - 1,
                       {{322, 3, 1, w}, {323, 3, 1, h}, {324, 4, n, offsetsValue}, {325, 4, n, countsValue}});
    } else {
        entries.insert(entries.begin() + 5, {273, 4, n, offsetsValue});
        entries.insert(entries.begin() + 7, {{278, 3, 1, h}, {279, 4, n, countsValue}});
    }
    if (!tables.empty())
        entries.insert(entries.end() - 1, {347, 7, static_cast<std::uint32_t>(tables.size()), tablesAt});
    if (entries.size() != entryCount) throw std::logic_error("TIFF entries miscounted");
    std::vector<std::uint8_t> out = {'I', 'I', 42, 0};
    Put(out, folderAt, 4);
    Put(out, entryCount, 2);
    for (const TEntry& e : entries) {
        Put(out, e.Tag, 2);
        Put(out, e.Type, 2);
        Put(out, e.Count, 4);
        Put(out, e.Value, 4);
    }
    Put(out, 0, 4); // no next folder
    for (int i = 0; i < 3; i++)
        Put(out, 8, 2);
    for (const std::vector<std::uint32_t>* values : {&offsets, &counts})
        for (const std::uint32_t v : *values)
            if (n > 1) Put(out, v, 4);
    out.insert(out.end(), tables.begin(), tables.end());
    for (const std::vector<std::uint8_t>& strip : strips)
        out.insert(out.end(), strip.begin(), strip.end());
    return out;
}

namespace {

void PutBe32(std::vector<std::uint8_t>& out, std::size_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(v >> shift));
}

} // namespace

std::vector<std::uint8_t>
IcnsEntryBytes(const std::vector<std::pair<const char*, std::vector<std::uint8_t>>>& entries) {
    std::vector<std::uint8_t> body;
    for (const auto& [type, data] : entries) {
        body.insert(body.end(), type, type + 4);
        PutBe32(body, data.size() + 8);
        body.insert(body.end(), data.begin(), data.end());
    }
    return body;
}

std::vector<std::uint8_t>
IcnsBytes(const std::vector<std::pair<const char*, std::vector<std::uint8_t>>>& entries) {
    const std::vector<std::uint8_t> body = IcnsEntryBytes(entries);
    std::vector<std::uint8_t> out = {'i', 'c', 'n', 's'};
    PutBe32(out, body.size() + 8);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<std::uint8_t> IcnsRuns(const std::vector<std::uint8_t>& channel) {
    std::vector<std::uint8_t> out;
    std::size_t literalAt = 0, at = 0;
    const auto flushLiterals = [&](std::size_t end) {
        for (std::size_t from = literalAt; from < end; from += 128) {
            const std::size_t n = std::min<std::size_t>(128, end - from);
            out.push_back(static_cast<std::uint8_t>(n - 1));
            out.insert(out.end(), channel.begin() + static_cast<std::ptrdiff_t>(from),
                       channel.begin() + static_cast<std::ptrdiff_t>(from + n));
        }
    };
    while (at < channel.size()) {
        std::size_t same = 1;
        while (at + same < channel.size() && same < 130 && channel[at + same] == channel[at])
            same++;
        if (same < 3) {
            at++;
            continue;
        }
        flushLiterals(at);
        out.push_back(static_cast<std::uint8_t>(same + 125));
        out.push_back(channel[at]);
        at += same;
        literalAt = at;
    }
    flushLiterals(channel.size());
    return out;
}

std::vector<std::uint8_t> IconBytes(const std::vector<std::vector<std::uint8_t>>& entries, int type) {
    std::vector<std::uint8_t> out;
    Put(out, 0, 2);
    Put(out, static_cast<std::uint32_t>(type), 2);
    Put(out, static_cast<std::uint32_t>(entries.size()), 2);
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * entries.size());
    const auto be32 = [](const std::uint8_t* p) {
        return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    };
    const auto le32 = [](const std::uint8_t* p) {
        return std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
    };
    for (const std::vector<std::uint8_t>& e : entries) {
        const bool png = e.size() > 24 && e[0] == 0x89 && e[1] == 'P';
        const std::uint32_t w = png ? be32(e.data() + 16) : le32(e.data() + 4);
        const std::uint32_t h = png ? be32(e.data() + 20) : le32(e.data() + 8) / 2;
        out.push_back(static_cast<std::uint8_t>(w >= 256 ? 0 : w));
        out.push_back(static_cast<std::uint8_t>(h >= 256 ? 0 : h));
        out.push_back(0); // colours
        out.push_back(0);
        Put(out, 1, 2);  // planes, or the cursor's hot spot
        Put(out, 32, 2); // bits, or the cursor's hot spot
        Put(out, static_cast<std::uint32_t>(e.size()), 4);
        Put(out, offset, 4);
        offset += static_cast<std::uint32_t>(e.size());
    }
    for (const std::vector<std::uint8_t>& e : entries)
        out.insert(out.end(), e.begin(), e.end());
    return out;
}

std::vector<std::uint8_t> TransparentColourPngBytes(int width, int height) {
    const std::vector<std::uint8_t> png =
        PngBytes({width, height, 2, 16, [](int x, int y, int s) { return Pattern(x, y, s) * 257; }, {}});
    // The colour of pixel (0, 0), each sample as two bytes.
    std::vector<std::uint8_t> colour;
    for (int s = 0; s < 3; s++)
        colour.insert(colour.end(), 2, static_cast<std::uint8_t>(Pattern(0, 0, s)));
    return PngAfterHeader(png, PngChunkBytes("tRNS", colour, 6));
}

namespace {

// One image block: descriptor and 9-bit LZW codes in sub-blocks.
void GifFrame(std::vector<std::uint8_t>& out, int width, int height, const TSampleFn& sample) {
    out.push_back(0x2C);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, width, 2);
    Put(out, height, 2);
    out.push_back(0);
    out.push_back(8); // minimum code size
    std::vector<std::uint8_t> data;
    std::uint32_t acc = 0;
    int nbits = 0;
    auto code = [&](unsigned c) {
        acc |= c << nbits;
        nbits += 9;
        while (nbits >= 8) {
            data.push_back(static_cast<std::uint8_t>(acc));
            acc >>= 8;
            nbits -= 8;
        }
    };
    int run = 0;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            if (run++ % 250 == 0) code(256); // clear before the table grows past 9 bits
            code(sample(x, y, 0) & 255);
        }
    code(257);
    if (nbits > 0) data.push_back(static_cast<std::uint8_t>(acc));
    for (std::size_t i = 0; i < data.size(); i += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - i);
        out.push_back(static_cast<std::uint8_t>(n));
        out.insert(out.end(), data.begin() + i, data.begin() + i + n);
    }
    out.push_back(0);
}

} // namespace

std::vector<std::uint8_t> GifBytes(int width, int height, const TSampleFn& sample, const TSampleFn& second,
                                   int transparentIndex) {
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    Put(out, width, 2);
    Put(out, height, 2);
    out.push_back(0xF7); // global table of 256 colours
    out.push_back(0);
    out.push_back(0);
    for (int i = 0; i < 256; i++)
        for (int c = 0; c < 3; c++)
            out.push_back(static_cast<std::uint8_t>(i));
    if (transparentIndex >= 0) // graphic control extension
        out.insert(out.end(), {0x21, 0xF9, 4, 1, 0, 0, static_cast<std::uint8_t>(transparentIndex), 0});
    GifFrame(out, width, height, sample);
    if (second) GifFrame(out, width, height, second);
    out.push_back(0x3B);
    return out;
}

std::vector<std::uint8_t> QtBytes(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, format, 100)) throw std::runtime_error(std::string("cannot write ") + format);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

void WriteFile(const QString& path, const std::vector<std::uint8_t>& bytes) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write " + path.toStdString());
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size()));
}

std::vector<std::uint8_t> PngChunkBytes(const char* type, const std::vector<std::uint8_t>& data,
                                        std::uint32_t declared) {
    std::vector<std::uint8_t> c;
    for (int i = 3; i >= 0; i--)
        c.push_back(static_cast<std::uint8_t>(declared >> (8 * i)));
    c.insert(c.end(), type, type + 4);
    c.insert(c.end(), data.begin(), data.end());
    const uLong crc = crc32(0, c.data() + 4, static_cast<uInt>(c.size() - 4));
    for (int i = 3; i >= 0; i--)
        c.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
    return c;
}

std::vector<std::uint8_t> PngAfterHeader(std::vector<std::uint8_t> png,
                                         const std::vector<std::uint8_t>& bytes) {
    const std::size_t headerEnd = 8 + 12 + 13; // signature, IHDR
    png.insert(png.begin() + headerEnd, bytes.begin(), bytes.end());
    return png;
}

std::vector<std::uint8_t> SwallowingPngBytes() {
    return PngAfterHeader(PngBytes({120, 90, 2, 8, Pattern, {}}),
                          PngChunkBytes("tEXt", {'a', 0, 'b'}, 0x7FFFFFF0));
}

std::vector<std::uint8_t> JpegCutBytes(const std::vector<std::uint8_t>& jpeg, std::size_t size, bool marker) {
    std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + (marker ? size - 2 : size));
    if (marker) cut.insert(cut.end(), {0xFF, 0xD9});
    return cut;
}

std::vector<std::uint8_t> HugeCutJpegBytes(bool marker) {
    std::vector<std::uint8_t> jpeg = JpegBytes(64, 64, 4, Pattern, 90, true);
    const std::uint8_t sof2[] = {0xFF, 0xC2};
    const auto frame = std::search(jpeg.begin(), jpeg.end(), std::begin(sof2), std::end(sof2));
    if (frame == jpeg.end()) throw std::runtime_error("no progressive frame header");
    frame[5] = frame[7] = 0x37; // 0x3714 = 14100 rows and columns
    frame[6] = frame[8] = 0x14;
    return JpegCutBytes(jpeg, 280, marker);
}

std::vector<std::uint8_t> HugeCutArithmeticJpegBytes(bool progressive) {
    std::vector<std::uint8_t> jpeg = JpegBytes(64, 64, 4, Pattern, 90, progressive, true);
    const std::uint8_t frameMarker[] = {0xFF, static_cast<std::uint8_t>(progressive ? 0xCA : 0xC9)};
    const auto frame = std::search(jpeg.begin(), jpeg.end(), std::begin(frameMarker), std::end(frameMarker));
    const std::uint8_t scanMarker[] = {0xFF, 0xDA};
    const auto scan = std::search(jpeg.begin(), jpeg.end(), std::begin(scanMarker), std::end(scanMarker));
    if (frame == jpeg.end() || scan == jpeg.end()) throw std::runtime_error("no arithmetic frame or scan");
    frame[5] = frame[7] = 0x37; // 0x3714 = 14100 rows and columns
    frame[6] = frame[8] = 0x14;
    const std::size_t dataStart =
        static_cast<std::size_t>(scan - jpeg.begin()) + 2 + (scan[2] << 8 | scan[3]);
    return JpegCutBytes(jpeg, dataStart + 40 + 2, true);
}

std::vector<std::uint8_t> PngWithSides(std::vector<std::uint8_t> png, std::uint32_t width,
                                       std::uint32_t height) {
    const std::vector<std::uint8_t> sides = {
        static_cast<std::uint8_t>(width >> 24),  static_cast<std::uint8_t>(width >> 16),
        static_cast<std::uint8_t>(width >> 8),   static_cast<std::uint8_t>(width),
        static_cast<std::uint8_t>(height >> 24), static_cast<std::uint8_t>(height >> 16),
        static_cast<std::uint8_t>(height >> 8),  static_cast<std::uint8_t>(height)};
    std::vector<std::uint8_t> data(png.begin() + 16, png.begin() + 29);
    std::copy(sides.begin(), sides.end(), data.begin());
    const std::vector<std::uint8_t> header = PngChunkBytes("IHDR", data, 13);
    std::copy(header.begin(), header.end(), png.begin() + 8);
    return png;
}

std::vector<std::uint8_t> WideBitmapBytes() {
    std::vector<std::uint8_t> bmp = BmpBytes(128, 84, 24, Pattern);
    const std::uint32_t width = 1048696;
    for (int i = 0; i < 4; i++)
        bmp[18 + i] = static_cast<std::uint8_t>(width >> (8 * i));
    return bmp;
}

std::vector<std::uint8_t> PngBombBytes(int width, int height) {
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    auto chunk = [&out](const char* type, const std::vector<std::uint8_t>& data) {
        const std::vector<std::uint8_t> c =
            PngChunkBytes(type, data, static_cast<std::uint32_t>(data.size()));
        out.insert(out.end(), c.begin(), c.end());
    };
    std::vector<std::uint8_t> ihdr;
    for (int v : {width, height})
        for (int i = 3; i >= 0; i--)
            ihdr.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    ihdr.insert(ihdr.end(), {1, 0, 0, 0, 0}); // 1-bit grey
    chunk("IHDR", ihdr);
    z_stream z{};
    deflateInit(&z, 9);
    const std::vector<std::uint8_t> row(1 + (width + 7) / 8, 0);
    std::vector<std::uint8_t> idat, buffer(1 << 16);
    for (int y = 0; y <= height; y++) {
        z.next_in = const_cast<Bytef*>(row.data());
        z.avail_in = y < height ? static_cast<uInt>(row.size()) : 0;
        do {
            z.next_out = buffer.data();
            z.avail_out = static_cast<uInt>(buffer.size());
            deflate(&z, y < height ? Z_NO_FLUSH : Z_FINISH);
            idat.insert(idat.end(), buffer.data(), z.next_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    chunk("IDAT", idat);
    chunk("IEND", {});
    return out;
}

std::vector<std::uint8_t> RleBitmap(int width, int height, int bits, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> b = {'B', 'M'};
    const auto put = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    const std::uint32_t colours = 1u << bits;
    const std::uint32_t offset = 14 + 40 + colours * 4;
    put(offset + static_cast<std::uint32_t>(data.size()), 4);
    put(0, 4);
    put(offset, 4);
    for (const std::uint32_t v : {40u, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
        put(v, 4);
    put(1, 2);
    put(static_cast<std::uint32_t>(bits), 2);
    const std::uint32_t compression = bits == 8 ? 1 : 2; // RLE8, RLE4
    for (const std::uint32_t v : {compression, static_cast<std::uint32_t>(data.size()), 0u, 0u, colours, 0u})
        put(v, 4);
    for (std::uint32_t i = 0; i < colours; i++)
        put(i * (255 / (colours - 1)) * 0x010101u, 4);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

std::vector<std::uint8_t> RleBitmapEndingEarly(int width, int height) {
    return RleBitmap(width, height, 8, {static_cast<std::uint8_t>(width), 200, 0, 1}); // a run, the end
}
