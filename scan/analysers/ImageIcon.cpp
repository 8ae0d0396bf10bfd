// Icon and cursor files behind DecodeIcon, and Apple icon files behind DecodeIcns: the directory or the
// entries, and the bitmaps, run-length and raw pictures read here, with pread, each field checked against the
// file before it is used and every size from a header computed without overflow; PNG entries go to
// DecodePng.
#include "scan/analysers/ImageDecoders.h"

#include "core/ReadFailure.h"

#include <algorithm>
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
    if (n < 0) {
        NoteReadFailure(errno);
        Damaged(std::strerror(errno));
    }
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

namespace {

// What the ICNS walk found of one entry that may be the picture.
enum class TIcnsKind { Png, Rle, Raw, Argb, Jpeg2000 };

struct TIcnsPicture {
    TIcnsKind Kind;
    std::int64_t DataAt; // the entry's data, after its header
    std::int64_t DataBytes;
    std::int64_t Pixels; // from the PNG's header or the type's side; 0 when a PNG has none
    int Side = 0;        // the run-length and raw kinds' side
    int Container = 0;   // 0 for the file's own entries, else the container's number
};

struct TIcnsMask {
    int Side;
    int Container;
    std::int64_t DataAt;
    std::int64_t DataBytes;
};

struct TIcnsTypeSide {
    char Type[5];
    int Side;
};

constexpr TIcnsTypeSide kRleTypes[] = {{"is32", 16}, {"il32", 32}, {"ih32", 48}, {"it32", 128}};
constexpr TIcnsTypeSide kMaskTypes[] = {{"s8mk", 16}, {"l8mk", 32}, {"h8mk", 48}, {"t8mk", 128}};
constexpr TIcnsTypeSide kArgbTypes[] = {{"ic04", 16}, {"ic05", 32}, {"icsb", 18}};
const char* const kContainerTypes[] = {"tile", "over", "open", "drop", "odrp"};
const unsigned char kJp2Signature[] = {0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', '\r', '\n', 0x87, '\n'};
const unsigned char kJ2kCodestream[] = {0xFF, 0x4F, 0xFF, 0x51};

constexpr int kIcnsMostEntries = 4096;   // far above any icon family; bounds the walk of a forged file
constexpr int kIcnsDeepestContainer = 2; // containers within containers, at most this deep
constexpr std::int64_t kIt32LeadingBytes = 4;
constexpr std::int64_t kRgbaBytes = 4;
constexpr std::int64_t kRawPixelBytes = 4;            // an unused byte, then red, green, blue
constexpr std::uint32_t kLargestPngSide = 0x7FFFFFFF; // the PNG format's bound on a side

template <std::size_t N> int SideOf(const TIcnsTypeSide (&table)[N], const unsigned char* type) {
    for (const TIcnsTypeSide& t : table)
        if (std::memcmp(type, t.Type, 4) == 0) return t.Side;
    return 0;
}

class TIcnsWalk {
public:
    explicit TIcnsWalk(int fd) : Fd(fd) {}

    // The entries of [from, end), end lying within the file.
    void Walk(std::int64_t from, std::int64_t end, int depth, int container) {
        for (std::int64_t at = from; at < end;) {
            unsigned char head[kIcnsEntryHeaderBytes];
            if (end - at < kIcnsEntryHeaderBytes) Damaged("An ICNS entry's header runs past its container");
            ReadAt(Fd, head, kIcnsEntryHeaderBytes, at);
            const std::int64_t length = Be32(head + 4);
            if (length < kIcnsEntryHeaderBytes) Damaged("An ICNS entry is shorter than its header");
            if (length > end - at) Damaged("An ICNS entry runs past its container");
            if (++Entries > kIcnsMostEntries) Damaged("More ICNS entries than an icon holds");
            if (depth == 0) TopLevel.push_back({Be32(head), length});
            Entry(head, at + kIcnsEntryHeaderBytes, length - kIcnsEntryHeaderBytes, depth, container);
            at += length;
        }
    }

    // A leading table of contents lists the file's entries after it, each by its type and length.
    void CheckTableOfContents() {
        if (TopLevel.empty() || TopLevel[0].Type != Be32(reinterpret_cast<const unsigned char*>("TOC ")))
            return;
        const std::int64_t tableBytes = TopLevel[0].Length - kIcnsEntryHeaderBytes;
        const std::size_t records = static_cast<std::size_t>(tableBytes / kIcnsEntryHeaderBytes);
        if (tableBytes % kIcnsEntryHeaderBytes != 0 || records > TopLevel.size() - 1)
            Damaged("The ICNS table of contents does not list the entries that follow it");
        std::vector<unsigned char> table(static_cast<std::size_t>(tableBytes));
        ReadAt(Fd, table.data(), tableBytes,
               2 * kIcnsEntryHeaderBytes); // the table's data, after the file's header and its own
        for (std::size_t i = 0; i < records; i++) {
            const unsigned char* record = table.data() + i * kIcnsEntryHeaderBytes;
            if (Be32(record) != TopLevel[i + 1].Type || Be32(record + 4) != TopLevel[i + 1].Length)
                Damaged("The ICNS table of contents does not list the entries that follow it");
        }
    }

    std::vector<TIcnsPicture> Pictures;
    std::vector<TIcnsMask> Masks;

private:
    struct TTopEntry {
        std::uint32_t Type;
        std::int64_t Length;
    };

    void Entry(const unsigned char* type, std::int64_t dataAt, std::int64_t dataBytes, int depth,
               int container) {
        for (const char* kind : kContainerTypes)
            if (std::memcmp(type, kind, 4) == 0) {
                if (depth >= kIcnsDeepestContainer) Damaged("ICNS containers nested too deep");
                // A container holds entries, after an ICNS header of its own where it has one.
                unsigned char head[kIcnsEntryHeaderBytes] = {};
                if (dataBytes >= kIcnsEntryHeaderBytes) ReadAt(Fd, head, kIcnsEntryHeaderBytes, dataAt);
                const bool ownHeader = dataBytes >= kIcnsEntryHeaderBytes &&
                                       std::memcmp(head, "icns", 4) == 0 && Be32(head + 4) == dataBytes;
                const std::int64_t skip = ownHeader ? kIcnsEntryHeaderBytes : 0;
                Walk(dataAt + skip, dataAt + dataBytes, depth + 1, ++Containers);
                return;
            }
        if (const int side = SideOf(kMaskTypes, type)) {
            Masks.push_back({side, container, dataAt, dataBytes});
            return;
        }
        unsigned char start[sizeof kJp2Signature] = {};
        const std::int64_t peek = std::min<std::int64_t>(dataBytes, sizeof start);
        if (peek > 0) ReadAt(Fd, start, peek, dataAt);
        if (std::memcmp(start, kPngSignature, sizeof kPngSignature) == 0) {
            // The IHDR chunk comes first: its length, its name, then the sides.
            unsigned char ihdr[16] = {};
            std::int64_t pixels = 0;
            if (dataBytes >= static_cast<std::int64_t>(sizeof kPngSignature + sizeof ihdr)) {
                ReadAt(Fd, ihdr, sizeof ihdr, dataAt + sizeof kPngSignature);
                if (std::memcmp(ihdr + 4, "IHDR", 4) == 0) {
                    // Sides run from 1 to 2^31 - 1: any other is no picture's. Two such sides' product
                    // fits a signed 64-bit count.
                    const std::uint32_t width = Be32(ihdr + 8), height = Be32(ihdr + 12);
                    if (width == 0 || height == 0 || width > kLargestPngSide || height > kLargestPngSide)
                        Damaged("An ICNS PNG entry's sides are no picture's: " + std::to_string(width) + "x" +
                                std::to_string(height));
                    pixels = static_cast<std::int64_t>(std::uint64_t{width} * height);
                }
            }
            Pictures.push_back({TIcnsKind::Png, dataAt, dataBytes, pixels, 0, container});
        } else if (std::memcmp(start, kJp2Signature, sizeof kJp2Signature) == 0 ||
                   std::memcmp(start, kJ2kCodestream, sizeof kJ2kCodestream) == 0) {
            Pictures.push_back({TIcnsKind::Jpeg2000, dataAt, dataBytes, 0, 0, container});
        } else if (const int side = SideOf(kRleTypes, type)) {
            // Four bytes a pixel, exactly, is a raw picture: run-length data of that length would spend
            // more on its runs than a coder that merges its literal runs ever does (a little over three
            // bytes a pixel).
            const std::int64_t pixels = std::int64_t{side} * side;
            const TIcnsKind kind = dataBytes == pixels * kRawPixelBytes ? TIcnsKind::Raw : TIcnsKind::Rle;
            Pictures.push_back({kind, dataAt, dataBytes, pixels, side, container});
        } else if (std::memcmp(start, "ARGB", 4) == 0 && SideOf(kArgbTypes, type) != 0) {
            const int argbSide = SideOf(kArgbTypes, type);
            Pictures.push_back(
                {TIcnsKind::Argb, dataAt, dataBytes, std::int64_t{argbSide} * argbSide, argbSide, container});
        }
    }

    const int Fd;
    int Entries = 0;
    int Containers = 0;
    std::vector<TTopEntry> TopLevel;
};

// One channel of count pixels, every step bytes in out, from the run-length data at *at: a byte below 0x80
// is followed by that many bytes and one more, taken as they are; one of 0x80 or above by one byte, repeated
// 125 times fewer than the byte says.
void DecodeRuns(const std::vector<std::uint8_t>& data, std::size_t& at, std::int64_t count, std::uint8_t* out,
                int step) {
    for (std::int64_t p = 0; p < count;) {
        if (at >= data.size()) Damaged("The ICNS run-length data is cut short");
        const unsigned control = data[at++];
        const std::int64_t run = control < 0x80 ? control + 1 : control - 125;
        if (run > count - p) Damaged("An ICNS run runs past its channel");
        if (control < 0x80) {
            if (static_cast<std::int64_t>(data.size() - at) < run)
                Damaged("The ICNS run-length data is cut short");
            for (std::int64_t i = 0; i < run; i++, p++)
                out[p * step] = data[at++];
        } else {
            if (at >= data.size()) Damaged("The ICNS run-length data is cut short");
            const std::uint8_t value = data[at++];
            for (std::int64_t i = 0; i < run; i++, p++)
                out[p * step] = value;
        }
    }
}

// A run-length entry (three channels, red, green, blue), a raw one (each pixel an unused byte, then red,
// green, blue), both with their mask's alpha or opaque, or an 'ARGB' run-length one (four channels, alpha
// first) into RGBA rows.
void DecodeIcnsPixels(int fd, const TIcnsPicture& picture, std::int64_t maskAt, std::int64_t maxPixels,
                      TDecodeMemory::TReservation& memory, TPixelRows& out) {
    const std::int64_t pixels = std::int64_t{picture.Side} * picture.Side;
    if (pixels > maxPixels)
        throw EImageDecode(TDecodeFailure::dfTooLarge, "An ICNS picture of more pixels than the cap");
    const bool argb = picture.Kind == TIcnsKind::Argb, raw = picture.Kind == TIcnsKind::Raw;
    const int channels = argb ? 4 : 3;
    // Runs take at most two bytes a pixel (a literal run of one): what lies past that is never read.
    const std::int64_t lead = argb ? 4 : (picture.Side == 128 && !raw ? kIt32LeadingBytes : 0);
    const std::int64_t wanted =
        raw ? pixels * kRawPixelBytes : std::min(picture.DataBytes, lead + 2 * channels * pixels);
    memory.Take(pixels * kRgbaBytes + wanted);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(wanted));
    ReadAt(fd, data.data(), wanted, picture.DataAt);
    out.Width = out.Height = picture.Side;
    out.Channels = 4;
    out.Bytes.assign(static_cast<std::size_t>(pixels * kRgbaBytes), 0);
    if (wanted < lead) Damaged("The ICNS run-length data is cut short");
    std::size_t at = static_cast<std::size_t>(lead);
    std::uint8_t* const rgba = out.Bytes.data();
    if (argb) {
        DecodeRuns(data, at, pixels, rgba + 3, 4);
        for (int c = 0; c < 3; c++)
            DecodeRuns(data, at, pixels, rgba + c, 4);
        return;
    }
    if (raw) {
        for (std::int64_t p = 0; p < pixels; p++)
            std::memcpy(rgba + p * kRgbaBytes, data.data() + p * kRawPixelBytes + 1, 3);
    } else {
        for (int c = 0; c < 3; c++)
            DecodeRuns(data, at, pixels, rgba + c, 4);
    }
    if (maskAt < 0) {
        for (std::int64_t p = 0; p < pixels; p++)
            rgba[p * 4 + 3] = 0xFF;
        return;
    }
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(pixels));
    ReadAt(fd, mask.data(), pixels, maskAt);
    for (std::int64_t p = 0; p < pixels; p++)
        rgba[p * 4 + 3] = mask[static_cast<std::size_t>(p)];
}

} // namespace

bool HoldsIcns(std::FILE* file) {
    unsigned char magic[4];
    return pread(fileno(file), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
           std::memcmp(magic, "icns", 4) == 0;
}

void DecodeIcns(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                TPixelRows& out) {
    const int fd = fileno(file);
    const std::int64_t fileSize = TFileRange{}.EndIn(file);
    unsigned char head[kIcnsEntryHeaderBytes];
    if (fileSize < kIcnsEntryHeaderBytes) Damaged("No ICNS header");
    ReadAt(fd, head, kIcnsEntryHeaderBytes, 0);
    if (std::memcmp(head, "icns", 4) != 0) Damaged("No ICNS header");
    const std::int64_t end = Be32(head + 4);
    if (end < kIcnsEntryHeaderBytes) Damaged("The ICNS header is shorter than itself");
    if (end > fileSize) Damaged("The ICNS file is shorter than its header says");
    TIcnsWalk walk(fd);
    walk.Walk(kIcnsEntryHeaderBytes, end, 0, 0);
    walk.CheckTableOfContents();
    // The largest picture of a kind read here, the first of equals.
    const TIcnsPicture* chosen = nullptr;
    bool jpeg2000 = false;
    for (const TIcnsPicture& picture : walk.Pictures) {
        if (picture.Kind == TIcnsKind::Jpeg2000) {
            jpeg2000 = true;
            continue;
        }
        if (!chosen || picture.Pixels > chosen->Pixels) chosen = &picture;
    }
    if (!chosen)
        Damaged(jpeg2000 ? "The ICNS file's pictures are JPEG 2000, not read here"
                         : "No ICNS picture of a kind read here");
    if (chosen->Kind == TIcnsKind::Png) {
        TPngHeader header;
        DecodePng(file, maxPixels, memory, header, out, TFileRange{chosen->DataAt, chosen->DataBytes});
        return;
    }
    // A run-length or raw picture's mask is the one of its side in the same container.
    std::int64_t maskAt = -1;
    if (chosen->Kind == TIcnsKind::Rle || chosen->Kind == TIcnsKind::Raw)
        for (const TIcnsMask& mask : walk.Masks)
            if (mask.Side == chosen->Side && mask.Container == chosen->Container) {
                if (mask.DataBytes < std::int64_t{mask.Side} * mask.Side)
                    Damaged("The ICNS mask is cut short");
                maskAt = mask.DataAt;
                break;
            }
    DecodeIcnsPixels(fd, *chosen, maskAt, maxPixels, memory, out);
}
