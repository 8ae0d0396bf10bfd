#include "scan/control/GroupsJson.h"

#include "scan/model/ScanItem.h"

namespace nsScan {

namespace {

constexpr char16_t kEscapedByteFirst = 0xDC80; // PathText writes a stray byte b as U+DC00 + b, b >= 0x80
constexpr char16_t kEscapedByteLast = 0xDCFF;
constexpr char16_t kFirstPrintable = 0x20;

// JSON's short forms for the control characters that have one.
const char* ShortEscape(char16_t u) {
    switch (u) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

void AppendString(QByteArray& json, const QByteArray& path) {
    QString text;
    for (const QChar c : PathText(path)) {
        const char16_t u = c.unicode();
        if (const char* escape = ShortEscape(u))
            text += QLatin1String(escape);
        else if (u < kFirstPrintable || (u >= kEscapedByteFirst && u <= kEscapedByteLast))
            text += QString("\\u%1").arg(static_cast<unsigned>(u), 4, 16, QChar('0'));
        else
            text += c; // a pair of surrogates stays whole in the text
    }
    // The text is encoded as UTF-8 only after escaping, so each stray byte is a six-character
    // ASCII escape.
    json += '"' + text.toUtf8() + '"';
}

} // namespace

QByteArray GroupsJson(const QList<QList<QByteArray>>& groups) {
    // An empty list gives "[\n]\n", the two-line form of an empty array.
    if (groups.isEmpty()) return "[\n]\n";
    QByteArray json = "[\n";
    for (qsizetype g = 0; g < groups.size(); ++g) {
        json += "    [\n";
        const QList<QByteArray>& members = groups[g];
        for (qsizetype m = 0; m < members.size(); ++m) {
            json += "        ";
            AppendString(json, members[m]);
            // Every member but the last takes a comma; the groups do the same.
            json += m + 1 < members.size() ? ",\n" : "\n";
        }
        json += g + 1 < groups.size() ? "    ],\n" : "    ]\n";
    }
    json += "]\n";
    return json;
}

} // namespace nsScan
