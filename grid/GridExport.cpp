/*
 * Writes grid rows as CSV, HTML or XML. FillExportRow turns a scan item into a TExportRow.
 * WriteExport pulls rows from a TExportSource until it returns false and sends UTF-8 in pieces of
 * about kFlushChars characters. ExportInto is the making side: it writes into a TExportPipe
 * through TPipeDevice and always ends the pipe. WriteExportFile takes the pieces into a TSaveFile,
 * commits only after a complete end, and cancels when the maker failed. When its own write fails
 * it refuses the pipe, so later puts fail. TExportWriting keeps each file under way in a
 * process-wide table that JoinExportWriters waits on.
 */
#include "grid/GridExport.h"

#include "core/Logs.h"
#include "core/fileops/SaveFile.h"
#include "grid/FileCellTexts.h"
#include "platform/ScopeExit.h"
#include "scan/model/ScanItem.h"

#include <QFile>
#include <QXmlStreamWriter>

#include <array>
#include <cstdio>
#include <ctime>
#include <map>

namespace nsScan {

namespace {

constexpr int kLineNotWritten = 5104;

// The export files under way, by the id of their TExportWriting. Never freed: a writer may end while
// the process ends.
struct TExportWriters {
    std::mutex Lock;
    std::condition_variable Ended;
    // Each writing's id maps to its file name; Last is the counter the ids come from, so no two
    // writings share one.
    std::map<std::uint64_t, QString> Files;
    std::uint64_t Last = 0;
};

TExportWriters& Writers() {
    static auto* writers = new TExportWriters;
    return *writers;
}

// The one field order used by the headers of all three formats and by FieldTexts.
constexpr std::array<const char*, 8> kFields = {"group", "column", "path",  "size",
                                                "date",  "media",  "state", "uri"};
// 262144 UTF-16 characters: text is sent once the buffer reaches this size, and only at the end of
// a record.
constexpr qsizetype kFlushChars = 1 << 18;
constexpr int kWholeText = 1 << 20;                 // no cut of a cell's texts
constexpr std::int64_t kEpochDelta = 11644473600LL; // seconds from 1601-01-01 to 1970-01-01
// A file time counts 100-nanosecond ticks, so 10,000,000 make a second.
constexpr std::int64_t kTicksPerSecond = 10000000;

// The characters that XML 1.0 allows in the basic plane; 0xFFFE and 0xFFFF are left out, and
// surrogates are judged by the callers.
bool XmlHolds(char16_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xFFFD);
}

QString StateText(std::uint8_t state) {
    // Any other state, including the 0 given for an item without display info, is written as
    // present.
    switch (state) {
    case kDisplayDeleted:
        return QStringLiteral("deleted");
    case kDisplayMoved:
        return QStringLiteral("moved");
    case kDisplayError:
        return QStringLiteral("error");
    default:
        return QStringLiteral("present");
    }
}

// The eight fields of a row as texts, in the order of kFields.
std::array<QString, 8> FieldTexts(const TExportRow& row) {
    // A group of 0 or less leaves its field empty.
    return {row.Group > 0 ? QString::number(row.Group) : QString(), QString::number(row.Column),
            XmlSafeText(QFile::decodeName(row.Path)), QString::number(row.Size), ExportDateText(row.Date),
            XmlSafeText(row.Media), row.State,
            // What LocalFileUrl parses: every byte that is not unreserved or "/" percent-encoded.
            QString::fromLatin1("file://" + row.Path.toPercentEncoding("/"))};
}

// The maker's end of a pipe as a device that the formats write to.
class TPipeDevice : public QIODevice {
public:
    explicit TPipeDevice(TExportPipe& pipe) : Pipe(pipe) {}
    // The bytes themselves, shared rather than copied.
    bool Hand(const QByteArray& bytes) { return Pipe.Put(bytes); }

protected:
    // The device is only written to, so every read fails.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 size) override {
        return Pipe.Put(QByteArray(data, static_cast<qsizetype>(size))) ? size : -1;
    }

private:
    TExportPipe& Pipe;
};

// Writes bytes out whole; false when the device fails.
bool WriteOut(QIODevice& out, const QByteArray& bytes) {
    // A pipe device gets the byte array itself; any other device must take every byte for the
    // write to count.
    if (auto* pipe = dynamic_cast<TPipeDevice*>(&out)) return pipe->Hand(bytes);
    return out.write(bytes) == bytes.size();
}

// Collects text and writes it to the device as UTF-8 in large pieces.
class TChunkWriter {
public:
    // The reserve lies above the flush threshold because the buffer is checked only at record ends
    // and so passes it.
    explicit TChunkWriter(QIODevice& out) : Out(out) { Buffer.reserve(kFlushChars + 4096); }
    TChunkWriter& operator<<(const QString& text) {
        Buffer += text;
        return *this;
    }
    TChunkWriter& operator<<(QLatin1StringView text) {
        Buffer += text;
        return *this;
    }
    // Ends a record: the buffer goes out once it is large. False once a write has failed.
    bool EndRecord() {
        // Flushing only between records means no piece ends inside a record.
        if (Buffer.size() >= kFlushChars) Flush();
        return !Failed;
    }
    bool Flush() {
        const QByteArray bytes = Buffer.toUtf8();
        // Failed never resets, so EndRecord and Flush report false from the first failed write on.
        if (!bytes.isEmpty() && !WriteOut(Out, bytes)) Failed = true;
        Buffer.clear();
        return !Failed;
    }

private:
    QIODevice& Out;
    QString Buffer;
    bool Failed = false;
};

// A header of field names, CRLF line ends and every field passed through CsvField; it stops at the
// first failed record.
bool WriteCsv(QIODevice& out, const QString& delimiter, const TExportSource& next) {
    TChunkWriter writer(out);
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        if (i > 0) writer << delimiter;
        writer << QLatin1StringView(kFields[i]);
    }
    writer << QLatin1StringView("\r\n");
    TExportRow row;
    while (next(row)) {
        bool first = true;
        for (const QString& text : FieldTexts(row)) {
            if (!first) writer << delimiter;
            writer << CsvField(text, delimiter);
            first = false;
        }
        writer << QLatin1StringView("\r\n");
        if (!writer.EndRecord()) return false;
    }
    return writer.Flush();
}

bool WriteHtml(QIODevice& out, const TExportSource& next) {
    TChunkWriter writer(out);
    writer << QLatin1StringView("<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
                                "<title>Corvina</title>\n</head>\n<body>\n<table border=\"1\">\n<tr>");
    for (const char* field : kFields)
        writer << QLatin1StringView("<th>") << QLatin1StringView(field) << QLatin1StringView("</th>");
    writer << QLatin1StringView("</tr>\n");
    TExportRow row;
    while (next(row)) {
        writer << QLatin1StringView("<tr>");
        for (const QString& text : FieldTexts(row))
            writer << QLatin1StringView("<td>") << text.toHtmlEscaped() << QLatin1StringView("</td>");
        writer << QLatin1StringView("</tr>\n");
        if (!writer.EndRecord()) return false;
    }
    writer << QLatin1StringView("</table>\n</body>\n</html>\n");
    return writer.Flush();
}

bool WriteXml(QIODevice& out, const TExportSource& next) {
    // The writer fills a text that goes out in pieces; its own device output writes in small steps.
    QString text;
    QXmlStreamWriter xml(&text);
    // One file a line: the writer's own indentation costs a write per element.
    xml.writeStartDocument();
    xml.writeStartElement("files");
    // Each file element is followed by a newline, one file a line.
    xml.writeCharacters(QStringLiteral("\n"));
    bool failed = false;
    auto flush = [&] {
        const QByteArray bytes = text.toUtf8();
        if (!bytes.isEmpty() && !WriteOut(out, bytes)) failed = true;
        text.clear();
    };
    TExportRow row;
    while (next(row)) {
        // The fields as attributes: one element a file keeps the writer's work per file small.
        xml.writeEmptyElement(QLatin1StringView("file"));
        const std::array<QString, 8> texts = FieldTexts(row);
        for (std::size_t i = 0; i < kFields.size(); ++i)
            xml.writeAttribute(QLatin1StringView(kFields[i]), texts[i]);
        // This write also closes the empty element, so a flush after it sends whole elements only.
        xml.writeCharacters(QStringLiteral("\n"));
        if (text.size() >= kFlushChars) flush();
        if (failed) return false;
    }
    xml.writeEndElement();
    xml.writeEndDocument();
    flush();
    // A failure of the stream writer itself also counts as a failed export.
    return !failed && !xml.hasError();
}

} // namespace

void FillExportRow(TExportRow& row, const TScanItem& item, int group, int col) {
    row.Group = group;
    row.Column = col;
    row.Path = GetFilePath(item.File);
    row.Size = item.File.FindSize;
    row.Date = item.File.LastWriteTime;
    QString right;
    MakeMediaTexts(item, row.Media, right);
    if (!right.isEmpty()) row.Media += " " + right;
    // Media's left and right texts are joined by a space. An item without display info gets state
    // 0, written as present.
    row.State = StateText(item.DisplayInfo ? item.DisplayInfo->DisplayState : 0);
}

TExportWriting::TExportWriting(const QString& fileName) {
    TExportWriters& writers = Writers();
    const std::lock_guard<std::mutex> guard(writers.Lock);
    Id = ++writers.Last;
    // Registered under the lock with a new id, so JoinExportWriters sees it until the destructor
    // runs.
    writers.Files.emplace(Id, fileName);
}

TExportWriting::~TExportWriting() {
    TExportWriters& writers = Writers();
    {
        const std::lock_guard<std::mutex> guard(writers.Lock);
        writers.Files.erase(Id);
    }
    // Waiters are woken after the lock is let go, and they test again for an empty table.
    writers.Ended.notify_all();
}

// True when every writing ends before the deadline. Otherwise the names still left are copied
// under the lock, then logged outside it, and the result is false.
bool JoinExportWriters(std::chrono::steady_clock::time_point until) {
    TExportWriters& writers = Writers();
    std::map<std::uint64_t, QString> left;
    {
        std::unique_lock<std::mutex> guard(writers.Lock);
        if (writers.Ended.wait_until(guard, until, [&] { return writers.Files.empty(); })) return true;
        left = writers.Files;
    }
    for (const auto& [id, fileName] : left)
        LogEntry("GridExport", kLineNotWritten, "JoinExportWriters",
                 "The export was not written: its disk did not answer before the program's end", llError,
                 fileName, -1);
    return false;
}

bool ExportWritersAtWork() {
    TExportWriters& writers = Writers();
    const std::lock_guard<std::mutex> guard(writers.Lock);
    return !writers.Files.empty();
}

// Quoted when the text holds a quote, CR, LF or the delimiter, with inner quotes doubled: a"b,c
// with a comma delimiter becomes "a""b,c".
QString CsvField(const QString& text, const QString& delimiter) {
    const bool quote = text.contains('"') || text.contains('\r') || text.contains('\n') ||
                       (!delimiter.isEmpty() && text.contains(delimiter));
    if (!quote) return text;
    QString quoted = text;
    quoted.replace('"', "\"\"");
    return '"' + quoted + '"';
}

QString XmlSafeText(const QString& text) {
    qsizetype i = 0;
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (!XmlHolds(c.unicode()) || c.isSurrogate()) break;
    }
    if (i == text.size()) return text; // the common case: shared, not copied
    QString safe = text.left(i);
    for (; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            safe += c;
            safe += text[++i];
        } else if (XmlHolds(c.unicode()) && !c.isSurrogate()) {
            safe += c;
        } else {
            safe += QStringLiteral("\\u%1").arg(static_cast<uint>(c.unicode()), 4, 16, QLatin1Char('0'));
        }
    }
    return safe;
}

// Ticks become seconds since 1601, minus kEpochDelta gives Unix seconds, printed as UTC. For
// example, 116444736000000000 ticks give 0 seconds, "1970-01-01T00:00:00Z". A time gmtime_r cannot
// convert gives an empty text.
QString ExportDateText(TFileTime time) {
    const std::time_t seconds =
        static_cast<std::time_t>(static_cast<std::int64_t>(time / kTicksPerSecond) - kEpochDelta);
    std::tm utc{};
    if (!gmtime_r(&seconds, &utc)) return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return QString::fromLatin1(text);
}

// Any format but CSV and HTML is offered as XML; ExportSuffix and WriteExport choose the same way.
QString ExportFilter(TExportFormat format) {
    switch (format) {
    case TExportFormat::Csv:
        return QStringLiteral("CSV (*.csv)");
    case TExportFormat::Html:
        return QStringLiteral("HTML (*.html *.htm)");
    default:
        return QStringLiteral("XML (*.xml)");
    }
}

QString ExportSuffix(TExportFormat format) {
    switch (format) {
    case TExportFormat::Csv:
        return QStringLiteral("csv");
    case TExportFormat::Html:
        return QStringLiteral("html");
    default:
        return QStringLiteral("xml");
    }
}

bool WriteExport(QIODevice& out, TExportFormat format, const QString& csvDelimiter,
                 const TExportSource& next) {
    switch (format) {
    case TExportFormat::Csv: {
        // An empty delimiter, or one holding a quote, CR or LF, would break CsvField's quoting, so
        // a comma is used instead.
        const bool usable = !csvDelimiter.isEmpty() && !csvDelimiter.contains('"') &&
                            !csvDelimiter.contains('\r') && !csvDelimiter.contains('\n');
        return WriteCsv(out, usable ? csvDelimiter : QStringLiteral(","), next);
    }
    case TExportFormat::Html:
        return WriteHtml(out, next);
    default:
        return WriteXml(out, next);
    }
}

// False once refused. After End a piece is dropped but true is still returned, so a late maker
// does not report a failure.
bool TExportPipe::Put(QByteArray piece) {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        if (WasRefused) return false;
        if (Ended) return true;
        Pieces.push_back(std::move(piece));
    }
    Wake.notify_one();
    return true;
}

void TExportPipe::End(bool complete) {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        // Only the first End counts; it fixes whether the making was complete.
        if (Ended) return;
        Ended = true;
        WasComplete = complete;
    }
    Wake.notify_one();
}

bool TExportPipe::Take(QByteArray& piece) {
    std::unique_lock<std::mutex> guard(Lock);
    // Blocks until a piece or the end. Pieces queued before End are still delivered, and false
    // comes only once the pipe has ended and is empty.
    Wake.wait(guard, [this] { return !Pieces.empty() || Ended; });
    if (Pieces.empty()) return false;
    piece = std::move(Pieces.front());
    Pieces.pop_front();
    return true;
}

void TExportPipe::Refuse() {
    // Declared before the guard, so it is destroyed after the guard lets go.
    std::deque<QByteArray> dropped; // freed once the lock is let go
    const std::lock_guard<std::mutex> guard(Lock);
    WasRefused = true;
    dropped.swap(Pieces);
}

bool TExportPipe::Refused() {
    const std::lock_guard<std::mutex> guard(Lock);
    return WasRefused;
}

bool TExportPipe::MakerFailed() {
    const std::lock_guard<std::mutex> guard(Lock);
    // The maker ended incomplete, and not because the file side refused it.
    return Ended && !WasComplete && !WasRefused;
}

bool ExportInto(TExportPipe& pipe, TExportFormat format, const QString& csvDelimiter,
                const TExportSource& next, QString* error) {
    bool complete = false;
    // Ends the pipe on every return, telling it whether the whole export was made.
    const TScopeExit end([&] { pipe.End(complete); });
    TPipeDevice device(pipe);
    // Unbuffered, so each write goes straight to Put.
    device.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    complete = WriteExport(device, format, csvDelimiter, next);
    // A refusal returns true: the file side has already set its own error.
    if (complete || pipe.Refused()) return true;
    if (error) *error = device.errorString();
    return false;
}

bool WriteExportFile(const QString& fileName, TExportPipe& pipe, QString* error) {
    TSaveFile file(fileName);
    const auto refuse = [&] {
        if (error) *error = file.ErrorString();
        pipe.Refuse();
        return false;
    };
    // Refusing the pipe stops the maker, whose next Put then fails.
    if (!file.Open()) return refuse();
    QByteArray piece;
    while (pipe.Take(piece)) {
        if (!file.Write(piece.constData(), piece.size())) return refuse();
        piece.clear();
    }
    if (pipe.MakerFailed()) {
        // The maker did not finish, so the partial file is dropped; error is left unset here.
        file.Cancel();
        return false;
    }
    // The file is committed only after the maker ended complete.
    if (!file.Commit()) return refuse();
    return true;
}

} // namespace nsScan
