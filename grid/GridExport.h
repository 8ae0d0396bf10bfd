// Exports of the grid's selected files: CSV, HTML and XML.
//
// One row per file: its group (the grid's row, 0 for a group hidden now), its
// column, its path, size in bytes, last-write time (UTC, ISO 8601), media
// details, display state, and a file: URI that keeps every byte of the path
// (the path field is text for reading; a name that is not UTF-8 shows there
// with replacement characters). Rows are written as they are produced, so the
// memory stays that of one buffer however many files go out, and through a
// QSaveFile, so an export that fails leaves no half-written file behind.
//
// CSV: the delimiter of the settings (one that is empty or holds a quote or a
// line end is replaced by ","), fields quoted as RFC 4180 says, CRLF between
// records, a header record first. HTML: one table, every text through
// QString::toHtmlEscaped, UTF-8. XML: QXmlStreamWriter, UTF-8, one element
// "file" a file with the fields as its attributes; characters
// that XML 1.0 cannot hold (controls other than tab, line feed and carriage
// return, lone surrogates, U+FFFE and U+FFFF) are written as "\uXXXX", in
// every format alike.
#pragma once

#include "core/LibGen.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>

class QIODevice;

namespace nsScan {

class TScanItem;

enum class TExportFormat { Csv, Html, Xml };

struct TExportRow {
    int Group = 0; // 0: a hidden group
    int Column = 0;
    QByteArray Path; // the real bytes
    std::uint64_t Size = 0;
    TFileTime Date = 0;
    QString Media;
    QString State;
};

// The row of an item shown in group row and column col.
void FillExportRow(TExportRow& row, const TScanItem& item, int group, int col);

// Writes the rows that next gives (false at the end) to fileName; false with the reason when it fails.
using TExportSource = std::function<bool(TExportRow& row)>;
bool WriteExportFile(const QString& fileName, TExportFormat format, const QString& csvDelimiter,
                     const TExportSource& next, QString* error);
// The same onto an open device, without the header's file handling.
bool WriteExport(QIODevice& out, TExportFormat format, const QString& csvDelimiter,
                 const TExportSource& next);

// The file dialog's filter and the default suffix of a format.
QString ExportFilter(TExportFormat format);
QString ExportSuffix(TExportFormat format);

// Parts of the formats.
QString CsvField(const QString& text, const QString& delimiter);
QString XmlSafeText(const QString& text);
QString ExportDateText(TFileTime time);

} // namespace nsScan
