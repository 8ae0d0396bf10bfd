#include "core/LogReader.h"

#include "core/Charcrypt.h"

#include <QFile>

namespace {
constexpr char16_t kStart[3] = {0x1A8D, 0xDC6D, 0x8897};
constexpr char16_t kEnd[3] = {0x8897, 0xDC6D, 0x1A8D};

bool at(const std::u16string& s, size_t pos, const char16_t (&marker)[3]) {
    return pos + 3 <= s.size() && s[pos] == marker[0] && s[pos + 1] == marker[1] && s[pos + 2] == marker[2];
}
} // namespace

TLogFile ParseLog(const QByteArray& bytes) {
    TLogFile out;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qsizetype size = bytes.size();
    out.HasBom = size >= 2 && data[0] == 0xFF && data[1] == 0xFE;
    std::u16string units;
    units.reserve(static_cast<size_t>(size / 2));
    for (qsizetype i = out.HasBom ? 2 : 0; i + 1 < size; i += 2)
        units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

    size_t pos = 0;
    while (pos < units.size()) {
        if (!at(units, pos, kStart)) {
            ++out.BadRecords;
            // Resynchronise on the next start marker.
            while (pos < units.size() && !at(units, pos, kStart))
                ++pos;
            continue;
        }
        // The body may itself hold the end marker's units only by chance; the
        // header's length (modulo 65536) picks the right end.
        size_t end = pos + 3;
        bool found = false;
        while ((end = units.find(std::u16string(kEnd, 3), end)) != std::u16string::npos) {
            std::u16string text;
            if (CharUnencrypt(units.data() + pos + 3, end - pos - 3, text)) {
                out.Entries.append(QString::fromStdU16String(text));
                pos = end + 3;
                found = true;
                break;
            }
            ++end;
        }
        if (!found) {
            // A damaged record costs only itself: go on at the next start marker.
            ++out.BadRecords;
            pos += 3;
            while (pos < units.size() && !at(units, pos, kStart))
                ++pos;
        }
    }
    return out;
}

TLogFile ReadLogFile(const UnicodeString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return ParseLog(f.readAll());
}
