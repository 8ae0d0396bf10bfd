#include "scan/analysers/PictureHeader.h"

#include "decoding/RegularFile.h"
#include "platform/ScopeExit.h"
#include "platform/ShareClose.h"

#include <QFile>

#include <limits>
#include <unistd.h>

namespace nsScan {

namespace {

constexpr qint64 kHeaderBytes = 64;
constexpr qint64 kJpegScanLimit = 1 << 20; // markers before the frame header
constexpr int kFormatJpeg = 1;
constexpr int kFormatPng = 2;
constexpr int kFormatBmp = 3;
constexpr int kFormatGif = 5;
constexpr std::uint32_t kLargestSide = std::numeric_limits<std::int32_t>::max();

std::uint32_t Be16(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 8) | p[1];
}
std::uint32_t Be32(const unsigned char* p) {
    return (Be16(p) << 16) | Be16(p + 2);
}
std::uint32_t Le16(const unsigned char* p) {
    return (std::uint32_t{p[1]} << 8) | p[0];
}
std::uint32_t Le32(const unsigned char* p) {
    return (Le16(p + 2) << 16) | Le16(p);
}

bool ReadPng(const QByteArray& head, TPictureHeader& header) {
    static const char kSignature[] = "\x89PNG\r\n\x1a\n";
    if (head.size() < 29 || !head.startsWith(QByteArray(kSignature, 8)) || head.mid(12, 4) != "IHDR")
        return false;
    const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
    // The standard's sides end at 2^31 - 1; a larger one is no picture.
    const std::uint32_t width = Be32(p + 16), height = Be32(p + 20);
    if (width > kLargestSide || height > kLargestSide) return false;
    header.Width = static_cast<std::int32_t>(width);
    header.Height = static_cast<std::int32_t>(height);
    const int depth = p[24];
    switch (p[25]) { // colour type
    case 0:
        header.BitsPerPixel = depth;
        break;
    case 2:
        header.BitsPerPixel = 3 * depth;
        break;
    case 3:
        header.BitsPerPixel = depth;
        break;
    case 4:
        header.BitsPerPixel = 2 * depth;
        break;
    case 6:
        header.BitsPerPixel = 4 * depth;
        break;
    default:
        header.BitsPerPixel = 0;
        break;
    }
    return true;
}

bool ReadBmp(const QByteArray& head, TPictureHeader& header) {
    if (head.size() < 30 || !head.startsWith("BM")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
    const std::uint32_t infoSize = Le32(p + 14);
    if (infoSize == 12) { // OS/2 core header
        header.Width = static_cast<std::int32_t>(Le16(p + 18));
        header.Height = static_cast<std::int32_t>(Le16(p + 20));
        header.BitsPerPixel = static_cast<std::int32_t>(Le16(p + 24));
    } else {
        const auto width = static_cast<std::int32_t>(Le32(p + 18));
        const auto height = static_cast<std::int32_t>(Le32(p + 22));
        // A negative height is a top-down picture; a negative width, or a height of -2^31 (no
        // picture has 2^31 rows), is none.
        if (width < 0 || height == std::numeric_limits<std::int32_t>::min()) return false;
        header.Width = width;
        header.Height = height < 0 ? -height : height;
        header.BitsPerPixel = static_cast<std::int32_t>(Le16(p + 28));
    }
    return true;
}

bool ReadGif(const QByteArray& head, TPictureHeader& header) {
    if (head.size() < 10 || !head.startsWith("GIF8")) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(head.constData());
    header.Width = static_cast<std::int32_t>(Le16(p + 6));
    header.Height = static_cast<std::int32_t>(Le16(p + 8));
    header.BitsPerPixel = 8;
    return true;
}

// Walks the markers to the first start-of-frame.
bool ReadJpeg(QFile& file, TPictureHeader& header) {
    unsigned char marker[4];
    if (file.read(reinterpret_cast<char*>(marker), 2) != 2 || marker[0] != 0xFF || marker[1] != 0xD8)
        return false;
    while (file.pos() < kJpegScanLimit) {
        if (file.read(reinterpret_cast<char*>(marker), 4) != 4 || marker[0] != 0xFF) return false;
        const unsigned code = marker[1];
        const std::uint32_t length = Be16(marker + 2);
        if (length < 2) return false;
        const bool frame = code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
        if (frame) {
            unsigned char sof[6];
            if (file.read(reinterpret_cast<char*>(sof), 6) != 6) return false;
            header.Height = static_cast<std::int32_t>(Be16(sof + 1));
            header.Width = static_cast<std::int32_t>(Be16(sof + 3));
            header.BitsPerPixel = sof[5] == 1 ? 8 : 24; // one component: grey
            return true;
        }
        if (!file.seek(file.pos() + length - 2)) return false;
    }
    return false;
}

} // namespace

THeaderResult ReadPictureHeader(const QByteArray& path, int format, TPictureHeader& header) {
    if (format != kFormatJpeg && format != kFormatPng && format != kFormatBmp && format != kFormatGif)
        return THeaderResult::NoReader;
    // Opened by its bytes (a name need not be UTF-8), as the other readers open: no link followed, no
    // wait on a pipe, a regular file only.
    long long size = 0;
    const int fd = OpenRegularFile(path, &size);
    if (fd < 0) return THeaderResult::Unreadable;
    const TScopeExit closeFd([fd] { CloseReadFile(fd); });
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) return THeaderResult::Unreadable;
    if (format == kFormatJpeg)
        return ReadJpeg(file, header) ? THeaderResult::Read : THeaderResult::Unreadable;
    const QByteArray head = file.read(kHeaderBytes);
    bool read = false;
    if (format == kFormatPng) read = ReadPng(head, header);
    if (format == kFormatBmp) read = ReadBmp(head, header);
    if (format == kFormatGif) read = ReadGif(head, header);
    return read ? THeaderResult::Read : THeaderResult::Unreadable;
}

} // namespace nsScan
