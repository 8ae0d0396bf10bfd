// The JPEG-coded strips of a TIFF behind CheckTiffJpegStrips: libtiff finds them, and DecodeJpeg reads
// each (or each arithmetic-coded one) from memory with every check a JPEG file gets.
#include "scan/analysers/ImageDecoders.h"

#include "core/ReadFailure.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <tiffio.h>
#include <unistd.h>

namespace {

constexpr int kFitSide = 1; // the smallest scale, an eighth: only the data's faults matter here

[[noreturn]] void Damaged(const std::string& reason) {
    throw EImageDecode(TDecodeFailure::dfLoad, reason);
}

// libtiff reads the file with pread, from a position of its own, never writing.
struct TTiffSource {
    int Fd = -1;
    toff_t Size = 0;
    toff_t At = 0;
};

tmsize_t ReadSource(thandle_t handle, void* data, tmsize_t size) {
    TTiffSource& s = *static_cast<TTiffSource*>(handle);
    const ssize_t n = pread(s.Fd, data, static_cast<std::size_t>(size), static_cast<off_t>(s.At));
    if (n < 0) NoteReadFailure(errno);
    if (n > 0) s.At += static_cast<toff_t>(n);
    return n;
}

tmsize_t WriteSource(thandle_t, void*, tmsize_t) {
    return -1;
}

toff_t SeekSource(thandle_t handle, toff_t offset, int whence) {
    TTiffSource& s = *static_cast<TTiffSource*>(handle);
    s.At = whence == SEEK_CUR ? s.At + offset : whence == SEEK_END ? s.Size + offset : offset;
    return s.At;
}

int CloseSource(thandle_t) {
    return 0;
}

toff_t SizeOfSource(thandle_t handle) {
    return static_cast<TTiffSource*>(handle)->Size;
}

int MapSource(thandle_t, void**, toff_t*) {
    return 0;
}

void UnmapSource(thandle_t, void*, toff_t) {}

struct TTiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

struct TFileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

bool IsJpegStream(const std::uint8_t* bytes, std::size_t size) {
    return size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8;
}

constexpr unsigned kJpegSoi = 0xD8, kJpegSos = 0xDA, kJpegDac = 0xCC, kJpegDht = 0xC4, kJpegJpg = 0xC8;
constexpr int kMostSegments = 1000; // before the frame's header; far more than any writer puts there

// Whether the JPEG stream at [at, at + size) of the file is surely Huffman-coded: its segments, walked from
// its start, reach a start-of-frame marker of Huffman coding (0xC0 to 0xC7 but 0xC4) before any scan. A
// stream whose segments cannot be walked so far may be coded either way.
bool HuffmanCoded(int fd, std::uint64_t at, std::uint64_t size) {
    unsigned char marker[4];
    if (size < 2 || pread(fd, marker, 2, static_cast<off_t>(at)) != 2 || marker[0] != 0xFF ||
        marker[1] != kJpegSoi)
        return false;
    std::uint64_t i = 2;
    for (int segments = 0; segments < kMostSegments && size - i >= sizeof marker; segments++) {
        if (pread(fd, marker, sizeof marker, static_cast<off_t>(at + i)) != sizeof marker ||
            marker[0] != 0xFF)
            return false;
        const unsigned code = marker[1];
        if (code >= 0xC0 && code <= 0xCF && code != kJpegDht && code != kJpegJpg && code != kJpegDac)
            return code < kJpegJpg;
        if (code == kJpegSos) return false;
        i += 2 + (std::uint64_t{marker[2]} << 8 | marker[3]);
        if (i > size) return false;
    }
    return false;
}

} // namespace

void CheckTiffJpegStrips(std::FILE* file, std::int64_t maxPixels, TDecodeMemory::TReservation& memory,
                         bool everyStrip) {
    TTiffSource source;
    source.Fd = fileno(file);
    source.Size = static_cast<toff_t>(TFileRange{}.EndIn(file));
    const std::unique_ptr<TIFF, TTiffCloser> tiff(TIFFClientOpen("", "rm", &source, ReadSource, WriteSource,
                                                                 SeekSource, CloseSource, SizeOfSource,
                                                                 MapSource, UnmapSource));
    if (!tiff) Damaged("The TIFF could not be opened again");
    std::uint16_t compression = 0;
    if (!TIFFGetField(tiff.get(), TIFFTAG_COMPRESSION, &compression) || compression != COMPRESSION_JPEG)
        return;
    // Tables shared by the strips, as a stream of their own: each strip's goes on from their end marker.
    std::uint32_t tablesSize = 0;
    const void* tablesData = nullptr;
    std::vector<std::uint8_t> tables;
    if (TIFFGetField(tiff.get(), TIFFTAG_JPEGTABLES, &tablesSize, &tablesData) && tablesData) {
        const auto* t = static_cast<const std::uint8_t*>(tablesData);
        if (IsJpegStream(t, tablesSize) && tablesSize >= 4 && t[tablesSize - 2] == 0xFF &&
            t[tablesSize - 1] == 0xD9)
            tables.assign(t, t + tablesSize - 2);
    }
    const std::uint32_t count =
        TIFFIsTiled(tiff.get()) ? TIFFNumberOfTiles(tiff.get()) : TIFFNumberOfStrips(tiff.get());
    for (std::uint32_t i = 0; i < count; i++) {
        const std::string strip = "JPEG strip " + std::to_string(i) + ": ";
        const std::uint64_t at = TIFFGetStrileOffset(tiff.get(), i);
        const std::uint64_t size = TIFFGetStrileByteCount(tiff.get(), i);
        if (at > source.Size || size > source.Size - at) Damaged(strip + "runs past the end of the file");
        if (!everyStrip && HuffmanCoded(source.Fd, at, size)) continue;
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
        if (pread(source.Fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) !=
            static_cast<ssize_t>(size))
            Damaged(strip + "the file changed while it was read");
        if (!tables.empty() && IsJpegStream(bytes.data(), bytes.size())) {
            bytes.erase(bytes.begin(), bytes.begin() + 2);
            bytes.insert(bytes.begin(), tables.begin(), tables.end());
        }
        const std::unique_ptr<std::FILE, TFileCloser> stream(fmemopen(bytes.data(), bytes.size(), "rb"));
        if (!stream) Damaged(strip + std::strerror(errno));
        TPixelRows rows;
        try {
            DecodeJpeg(stream.get(), maxPixels, memory, rows, {kFitSide, nullptr});
        } catch (const EImageDecode& e) {
            throw EImageDecode(TDecodeFailure::dfLoad, strip + e.what());
        }
    }
}
