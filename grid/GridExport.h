// Exports of the grid's selected files: CSV, HTML and XML.
//
// One row per file: its group (the grid's row, 0 for a group hidden now), its
// column, its path, size in bytes, last-write time (UTC, ISO 8601), media
// details, display state, and a file: URI that keeps every byte of the path
// (the path field is text for reading; a name that is not UTF-8 shows there
// with replacement characters). The grid's rows are read and formatted on the
// window's thread, where its items live, each as it is produced; the bytes go
// through a pipe (TExportPipe) to a worker that writes the file, since a mount
// that stopped answering would hold the window. The maker never waits for the
// writer: a disk that keeps up holds a piece or two in memory, one that does
// not answer the whole file until it fails. The file goes through a TSaveFile
// (core/fileops/SaveFile.h): an unnamed file in the target's folder, put at the
// name once complete, so an export that fails or is killed leaves no
// half-written file and the file it would have replaced as it was, and a link
// at the name is replaced, never written through. The program's end waits for
// a writer still at work within its bound, and logs the export as not written
// when its disk does not answer by then.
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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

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

// Writes the rows that next gives (false at the end) onto an open device; false when a write fails.
using TExportSource = std::function<bool(TExportRow& row)>;
bool WriteExport(QIODevice& out, TExportFormat format, const QString& csvDelimiter,
                 const TExportSource& next);

// The bytes of one export, from the thread that makes them to the one that writes them.
class TExportPipe {
public:
    // The maker's side; it never waits on the writer. False once the writer has refused.
    bool Put(QByteArray piece);
    // No more pieces; complete: all of the export's bytes came.
    void End(bool complete);
    // The writer's side: the next piece, waiting for it; false once the pieces have ended.
    bool Take(QByteArray& piece);
    // The writer failed: the pieces put later are dropped, and the maker stops.
    void Refuse();
    bool Refused();
    // The pieces ended before all of the export's bytes came, and not for the writer's refusal.
    bool MakerFailed();

private:
    std::mutex Lock;
    std::condition_variable Wake;
    std::deque<QByteArray> Pieces;
    bool Ended = false;
    bool WasComplete = false;
    bool WasRefused = false;
};

// Writes the rows into the pipe and ends it, early once the writer refuses (the writer then tells why);
// false with the reason when the making itself fails.
bool ExportInto(TExportPipe& pipe, TExportFormat format, const QString& csvDelimiter,
                const TExportSource& next, QString* error);
// Writes what the pipe brings to fileName as the header says; false with the reason when it fails (the
// pipe then refused), or when the maker failed (it has told why). It waits as long as the disk and the
// maker do: never on the window's thread.
bool WriteExportFile(const QString& fileName, TExportPipe& pipe, QString* error);

// An export's file under way, from before its writer starts until it ends: the program's end waits for
// it (JoinExportWriters).
class TExportWriting {
public:
    explicit TExportWriting(const QString& fileName);
    ~TExportWriting();
    TExportWriting(const TExportWriting&) = delete;
    TExportWriting& operator=(const TExportWriting&) = delete;

private:
    std::uint64_t Id;
};

// Waits until every export's file under way is written or has failed, no later than until (the
// program's end): false when some are still being written then, each logged as not written.
bool JoinExportWriters(std::chrono::steady_clock::time_point until);
// True while an export's file is under way.
bool ExportWritersAtWork();

// The file dialog's filter and the default suffix of a format.
QString ExportFilter(TExportFormat format);
QString ExportSuffix(TExportFormat format);

// Parts of the formats.
QString CsvField(const QString& text, const QString& delimiter);
QString XmlSafeText(const QString& text);
QString ExportDateText(TFileTime time);

} // namespace nsScan
