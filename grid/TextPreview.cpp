#include "grid/TextPreview.h"

#include "decoding/RegularFile.h"
#include "platform/ShareClose.h"

#include <QStringDecoder>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace nsScan {

namespace {

std::atomic<int> Opens{0};

// Bytes 0x80 to 0x9F of Windows-1252; the rest are Latin-1.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

QString DecodeCp1252(const QByteArray& bytes) {
    QStringDecoder decoder("Windows-1252");
    if (decoder.isValid()) return decoder.decode(bytes);
    QString text(bytes.size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        text[i] = b >= 0x80 && b < 0xA0 ? QChar(kCp1252High[b - 0x80]) : QChar(b);
    }
    return text;
}

QString DecodeText(const QByteArray& bytes) {
    if (bytes.startsWith("\xEF\xBB\xBF")) return QStringDecoder(QStringDecoder::Utf8).decode(bytes.mid(3));
    if (bytes.startsWith("\xFF\xFE")) return QStringDecoder(QStringDecoder::Utf16LE).decode(bytes.mid(2));
    if (bytes.startsWith("\xFE\xFF")) return QStringDecoder(QStringDecoder::Utf16BE).decode(bytes.mid(2));
    // Stateful: a character cut by the end of the read is left out, not an error.
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8.decode(bytes);
    return utf8.hasError() ? DecodeCp1252(bytes) : text;
}

} // namespace

QStringList DecodePreviewText(const QByteArray& bytes) {
    QString text = DecodeText(bytes);
    const qsizetype nul = text.indexOf(QChar(0));
    if (nul >= 0) text.truncate(nul);
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size() && lines.size() < kTextPreviewLines; ++i) {
        const QChar c = text[i];
        if (c != u'\r' && c != u'\n') continue;
        lines << text.mid(start, std::min<qsizetype>(i - start, kTextPreviewLineChars));
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
        start = i + 1;
    }
    // A last line without its end (or cut by the read).
    if (lines.size() < kTextPreviewLines && start < text.size())
        lines << text.mid(start, kTextPreviewLineChars);
    return lines;
}

int ReadTextPreview(const QByteArray& path, QStringList& lines) {
    lines.clear();
    struct stat st;
    if (lstat(path.constData(), &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    long long size = 0;
    Opens.fetch_add(1, std::memory_order_relaxed);
    const int fd = OpenRegularFile(path, &size);
    if (fd < 0) return -fd;
    QByteArray bytes(static_cast<qsizetype>(std::min<long long>(size, kTextPreviewBytes)), '\0');
    qsizetype done = 0;
    int error = 0;
    while (done < bytes.size()) {
        const ssize_t n = pread(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done), done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        done += n;
    }
    CloseReadFile(fd);
    if (error != 0) return error;
    bytes.truncate(done);
    lines = DecodePreviewText(bytes);
    return 0;
}

int TextPreviewOpens() {
    return Opens.load(std::memory_order_relaxed);
}

} // namespace nsScan
