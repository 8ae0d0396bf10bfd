/*
 * Reads language tables of ids and quoted texts from language files or compiled-in bytes, and
 * serves user texts by id from them. Constructing a TLang scans its folder, keeps the files that
 * pass RetriveLangName's checks and lists them by decoded language name. LoadDll makes one listed
 * file the current table, together with its code page. SetSource then chooses whether lookups use
 * that file, the built-in table, both, or only ids. LookupText goes through FindTextInSources,
 * decodes file texts with the table's code page through iconv and fills %0%-style parameters,
 * while the free functions reach the one TLang through AppLang and give empty texts while it is
 * null.
 */
#include "core/Lang.h"

#include "core/Logs.h"
#include "core/TextIds.h"
#include "platform/Folders.h"
#include "platform/MessageBox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <iconv.h>

// The bytes of assets/lang/en.lang, compiled in by the build.
extern const unsigned char BuiltinLangData[];
extern const std::size_t BuiltinLangSize;

TLang* AppLang = nullptr;

namespace {

// The cut applied both by TLangTable::Read and by DecodeLangText.
constexpr int kMaxTextUnits = 4096;
// The code page number that IconvName maps to "UTF-8" and for which DecodeLangText leaves the text
// as it is.
constexpr int kUtf8CodePage = 65001;
// A table's file name is its base name + "x32" + ".dll", as the settings name it;
// the folder scan takes every "*.dll". The files are data all the same.
const char* const kLangFileSuffix = "x32.dll";
const char* const kLangFilePattern = "*.dll";

// Reads `"text"` from line at pos, with its escapes; false on a malformed text.
bool ParseQuoted(const QByteArray& line, int pos, QByteArray& text) {
    // The text must open with a quote at pos. After the closing quote only spaces and tabs may
    // follow; a text with no closing quote falls through to the final false.
    if (pos >= line.size() || line[pos] != '"') return false;
    for (int i = pos + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            for (int j = i + 1; j < line.size(); ++j)
                if (line[j] != ' ' && line[j] != '\t') return false;
            return true;
        }
        if (c != '\\') {
            text += c;
            continue;
        }
        // A backslash as the last byte has no escape letter, so the line is malformed.
        if (++i >= line.size()) return false;
        switch (line[i]) {
        case '"':
            text += '"';
            break;
        case '\\':
            text += '\\';
            break;
        case 'r':
            text += '\r';
            break;
        case 'n':
            text += '\n';
            break;
        case 't':
            text += '\t';
            break;
        default:
            return false;
        }
    }
    return false;
}

// The id takes one to nine digits, so toInt cannot overflow int. At least one space or tab must
// then separate it from the quote.
bool ParseLine(const QByteArray& line, int& id, QByteArray& text) {
    int pos = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9')
        ++pos;
    if (pos == 0 || pos > 9) return false;
    id = line.left(pos).toInt();
    if (pos >= line.size() || (line[pos] != ' ' && line[pos] != '\t')) return false;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t'))
        ++pos;
    return ParseQuoted(line, pos, text);
}

// A decimal number of a table (strings 8 and 10).
bool ParseTableNumber(const UnicodeString& text, int& value) {
    bool ok = false;
    // Surrounding spaces are allowed: " 42 " gives 42, while an empty or non-numeric text gives
    // false.
    value = text.trimmed().toInt(&ok, 10);
    return ok;
}

QByteArray IconvName(int codePage) {
    // Any other number becomes an iconv name such as "CP850".
    if (codePage == kUtf8CodePage) return "UTF-8";
    return "CP" + QByteArray::number(codePage);
}

// Narrows UTF-16 to the code page; what the code page cannot hold becomes "?".
bool NarrowToCodePage(const UnicodeString& text, int codePage, QByteArray& out) {
    // The source is UTF-16 in the machine's byte order, matching the memory that utf16() exposes.
    // If iconv does not know the target, the result is false and the caller keeps the text
    // undecoded.
    iconv_t cd = iconv_open(IconvName(codePage).constData(),
                            QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    const QByteArray input(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    char* in = const_cast<char*>(input.constData());
    size_t inLeft = input.size();
    // The output starts at twice the input bytes plus 16. grow doubles it and recomputes o and
    // outLeft from the used count, because resize may move the buffer.
    out.resize(input.size() * 2 + 16);
    char* outStart = out.data();
    char* o = outStart;
    size_t outLeft = out.size();
    const auto grow = [&] {
        const auto used = o - outStart;
        out.resize(out.size() * 2);
        outStart = out.data();
        o = outStart + used;
        outLeft = out.size() - used;
    };
    while (inLeft > 0) {
        // A call that does not fail has converted all remaining input, so the loop ends.
        if (iconv(cd, &in, &inLeft, &o, &outLeft) != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            grow();
            continue;
        }
        // EILSEQ or EINVAL: one unit (or a surrogate pair) that has no byte form.
        const char16_t unit = *reinterpret_cast<const char16_t*>(in);
        // A high surrogate skips its pair (4 bytes), otherwise one unit (2 bytes), never more than
        // what is left. Each skipped unit or pair becomes a single '?'.
        const size_t skip = std::min<size_t>((unit >= 0xD800 && unit < 0xDC00) ? 4 : 2, inLeft);
        in += skip;
        inLeft -= skip;
        if (outLeft == 0) grow();
        *o++ = '?';
        --outLeft;
    }
    // Flushes any shift state that the target encoding needs to close.
    iconv(cd, nullptr, nullptr, &o, &outLeft);
    // Shrinks the buffer to the bytes actually written.
    out.resize(o - outStart);
    iconv_close(cd);
    return true;
}

void LogLang(int line, const char* function, const char* description, const UnicodeString& dump) {
    // Logs may be null; warnings are dropped then.
    if (Logs) Logs->Log("Lang", line, function, description, llWarning, dump, -1, false);
}

} // namespace

// ---------------------------------------------------------------------------
// TLangTable

std::unique_ptr<TLangTable> TLangTable::Parse(const QByteArray& data, const UnicodeString& origin) {
    // Splits on '\n', drops a UTF-8 byte order mark on the first line and a trailing '\r', and
    // skips blank and '#' lines. A later line with the same id replaces the earlier text.
    auto table = std::make_unique<TLangTable>();
    int badLines = 0, firstBad = 0, lineNo = 0;
    for (QByteArray line : data.split('\n')) {
        ++lineNo;
        if (lineNo == 1 && line.startsWith("\xEF\xBB\xBF")) line.remove(0, 3);
        if (line.endsWith('\r')) line.chop(1);
        const QByteArray trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#')) continue;
        int id = 0;
        QByteArray text;
        if (!ParseLine(trimmed, id, text)) {
            // Only the count and the first bad line number are kept, for the single warning below.
            if (badLines++ == 0) firstBad = lineNo;
            continue;
        }
        table->Texts[id] = QString::fromUtf8(text);
    }
    if (badLines > 0)
        LogLang(0, "ParseLangFile", "Language file: malformed lines skipped.",
                origin + "\r\nLines: " + QString::number(badLines) + ", first: " + QString::number(firstBad));
    return table;
}

std::unique_ptr<TLangTable> TLangTable::LoadFile(const UnicodeString& path) {
    QFile file(path);
    // The path must be a regular file; anything else, or a failed open, gives null.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) return nullptr;
    return Parse(file.readAll(), path);
}

const TLangTable& TLangTable::Builtin() {
    // The static is set up once, on first use. fromRawData does not copy the compiled-in bytes,
    // but fromUtf8 in Parse makes new strings, so the table does not keep pointing into them.
    static const std::unique_ptr<TLangTable> table =
        Parse(QByteArray::fromRawData(reinterpret_cast<const char*>(BuiltinLangData),
                                      static_cast<qsizetype>(BuiltinLangSize)),
              "built-in");
    return *table;
}

bool TLangTable::Read(int id, UnicodeString& text) const {
    const auto it = Texts.find(id);
    // An empty text counts as missing, so under lsDllThenLocal the built-in text is used in its
    // place.
    if (it == Texts.end() || it->second.isEmpty()) return false;
    text = it->second.left(kMaxTextUnits);
    return true;
}

std::vector<int> TLangTable::Ids() const {
    std::vector<int> ids;
    ids.reserve(Texts.size());
    for (const auto& [id, text] : Texts)
        ids.push_back(id);
    // The map has no order, so the ids are sorted ascending.
    std::sort(ids.begin(), ids.end());
    return ids;
}

UnicodeString DecodeLangText(const UnicodeString& stored, int codePage) {
    const UnicodeString text = stored.left(kMaxTextUnits);
    // Cut first, so narrowing never handles more than 4096 units.
    if (codePage == 0 || codePage == kUtf8CodePage) return text;
    QByteArray bytes;
    if (!NarrowToCodePage(text, codePage, bytes)) return text; // a code page iconv does not know
    return QString::fromUtf8(bytes);
}

// ---------------------------------------------------------------------------
// TLang

TLang::TLang(const UnicodeString& folder, const UnicodeString& appId) : AppId(appId) {
    // Relative to the executable, never to the current directory.
    LangFolder = QDir::isAbsolutePath(folder) ? folder : GetExecutableFolder() + "/" + folder;
    // The list is built once here and can be read at once through GetLanguageCount and
    // GetLanguageName.
    ScanLanguageDlls();
}

TLang::~TLang() = default;

void TLang::ScanLanguageDlls() {
    DllList.clear();
    const QDir dir(LangFolder);
    const QStringList names =
        dir.entryList({QString(kLangFilePattern)}, QDir::Files | QDir::Hidden | QDir::System, QDir::NoSort);
    for (const QString& name : names) {
        const UnicodeString language = RetriveLangName(LangFolder + "/" + name);
        if (!language.isEmpty()) DllList.push_back({language, name});
    }
    // Case-folded, locale-aware order by language name; a stable sort keeps equal names in
    // directory order.
    std::stable_sort(DllList.begin(), DllList.end(), [](const TLangEntry& a, const TLangEntry& b) {
        return QString::localeAwareCompare(a.Name.toCaseFolded(), b.Name.toCaseFolded()) < 0;
    });
}

UnicodeString TLang::RetriveLangName(const UnicodeString& path) const {
    const auto table = TLangTable::LoadFile(path);
    if (!table) return {};
    UnicodeString text;
    // The checks run in order: marker, application id, code page, primary language, name. The
    // first failure skips the file with a warning.
    if (!table->Read(TextId::kLanguageMarker, text) || text != "<LANGUAGE>") {
        LogLang(656, "RetriveLangName", "Not dll langue file.", path);
        return {};
    }
    if (!table->Read(TextId::kApplicationId, text) || text != AppId) {
        LogLang(663, "RetriveLangName", "Dll langue file not for this application.", path);
        return {};
    }
    int codePage = 0;
    if (!table->Read(TextId::kCodePage, text)) {
        // A missing code page is only logged; the name is then decoded with code page 0, that is,
        // as it is.
        LogLang(690, "RetriveLangName", "CodePage not found in Dll langue.", path);
    } else if (!ParseTableNumber(text, codePage)) {
        // A file of texts must not stop the start: it is skipped.
        LogLang(692, "RetriveLangName", "CodePage is not a number in Dll langue.", path);
        return {};
    }
    int primary = 0;
    if (table->Read(TextId::kPrimaryLanguage, text) && !ParseTableNumber(text, primary)) {
        LogLang(696, "RetriveLangName", "PrimaryLanguage is not a number in Dll langue.", path);
        return {};
    }
    if (!table->Read(TextId::kLanguageName, text)) {
        LogLang(704, "RetriveLangName", "Dll langue error: language missing.", path);
        return {};
    }
    // The name is decoded with the file's own code page, as its texts will be.
    return DecodeLangText(text, codePage);
}

int TLang::GetLanguageCount() const {
    return static_cast<int>(DllList.size());
}

UnicodeString TLang::GetLanguageName(int index) const {
    if (index < 0 || index >= GetLanguageCount()) return {};
    return DllList[index].Name;
}

UnicodeString TLang::GetCurrentLanguageName() const {
    if (DllIndex < 0 || DllIndex >= GetLanguageCount()) return {};
    // Gives the file name, not the language name, of the loaded entry.
    return DllList[DllIndex].FileName;
}

int TLang::LoadLanguage(const UnicodeString& fileName) {
    int index = -1;
    for (int i = 0; i < GetLanguageCount(); ++i) {
        // The match is exact and case-sensitive. When no entry matches, index stays -1, LoadDll
        // refuses it and -1 is returned.
        if (DllList[i].FileName == fileName) {
            index = i;
            break;
        }
    }
    return LoadDll(index) ? index : -1;
}

bool TLang::LoadDll(int index) {
    if (index < 0 || index >= GetLanguageCount()) return false;
    const UnicodeString path = LangFolder + "/" + DllList[index].FileName;
    // The file is read again here, because the scan keeps only names.
    auto table = TLangTable::LoadFile(path);
    if (!table) return false;
    UnicodeString text;
    int codePage = 0, primary = 0;
    const bool hasCodePage = table->Read(TextId::kCodePage, text);
    if (hasCodePage && !ParseTableNumber(text, codePage)) {
        LogLang(422, "LoadDll", "CodePage is not a number in Dll langue.", path);
        return false;
    }
    const bool hasPrimary = table->Read(TextId::kPrimaryLanguage, text);
    if (hasPrimary && !ParseTableNumber(text, primary)) {
        LogLang(433, "LoadDll", "PrimaryLanguage is not a number in Dll langue.", path);
        return false;
    }
    // State changes only after every check has passed, so a failed load leaves the previous table,
    // index and code page in place.
    DllHandle = std::move(table);
    DllIndex = index;
    DllCodePage = codePage;
    if (!hasCodePage) LogLang(424, "LoadDll", "CodePage not found in Dll langue!", "");
    // Without string 10, PrimaryLanguage keeps its earlier value.
    if (hasPrimary)
        PrimaryLanguage = primary;
    else
        LogLang(435, "LoadDll", "PrimaryLanguage not found in Dll langue!", "");
    return true;
}

bool TLang::HasOwnLanguageTable() const {
    UnicodeString text;
    const TLangTable& own = TLangTable::Builtin();
    // The built-in table must carry the marker and this application's id to count as available.
    return own.Read(TextId::kLanguageMarker, text) && text == "<LANGUAGE>" &&
           own.Read(TextId::kApplicationId, text) && text == AppId;
}

bool TLang::SetSource(TLangSource source) {
    bool available = false;
    switch (source) {
    case lsMsgIdOnly:
        // Needs no table, so it is always accepted.
        available = true;
        break;
    case lsDll:
        available = DllHandle != nullptr;
        break;
    case lsLocalResource:
        available = HasOwnLanguageTable();
        break;
    case lsDllThenLocal:
        available = DllHandle != nullptr || HasOwnLanguageTable();
        break;
    default:
        break;
    }
    // An unavailable or unknown source, lsNone included, returns false and leaves TextSource
    // unchanged.
    if (available) TextSource = source;
    return available;
}

bool TLang::FindTextInSources(int id, UnicodeString& text) const {
    if (TextSource == lsNone) return false;
    UnicodeString stored;
    // The loaded file is tried first and its text decoded with its code page; the built-in table
    // is tried only when the file has no text for the id.
    if ((TextSource == lsDll || TextSource == lsDllThenLocal) && DllHandle && DllHandle->Read(id, stored)) {
        text = DecodeLangText(stored, DllCodePage);
        return true;
    }
    if ((TextSource == lsLocalResource || TextSource == lsDllThenLocal) &&
        TLangTable::Builtin().Read(id, stored)) {
        text = stored; // kept decoded
        return true;
    }
    return false;
}

void TLang::ReplaceParams(UnicodeString& text, const UnicodeString* params, int paramCount) {
    for (int i = 0; i < paramCount; ++i)
        text.replace("%" + QString::number(i) + "%", params[i]);
}

UnicodeString TLang::LookupText(int id, const UnicodeString* params, int paramCount) const {
    // Id 12 reads "<12>"; no table is consulted and no parameters are filled.
    if (TextSource == lsMsgIdOnly) return "<" + QString::number(id) + ">";
    UnicodeString text;
    if (FindTextInSources(id, text)) {
        if (params) ReplaceParams(text, params, paramCount);
        return text;
    }
    // A missing id 12 gives "?12?" when ShowMissingIds is set, otherwise "".
    return ShowMissingIds ? "?" + QString::number(id) + "?" : UnicodeString();
}

// ---------------------------------------------------------------------------
// Free functions

UnicodeString GetText(int id) {
    // While AppLang is null every text is "".
    return AppLang ? AppLang->LookupText(id, nullptr, 0) : UnicodeString();
}

UnicodeString GetTextFmt1(int id, const UnicodeString& p0) {
    return AppLang ? AppLang->LookupText(id, &p0, 1) : UnicodeString();
}

UnicodeString GetTextFmt2(int id, const UnicodeString& p0, const UnicodeString& p1) {
    // The two parameters are put side by side in an array because LookupText takes them as one
    // array.
    const UnicodeString params[2] = {p0, p1};
    return AppLang ? AppLang->LookupText(id, params, 2) : UnicodeString();
}

int LangMessageBox(const UnicodeString& text, unsigned icon, unsigned buttons, UnicodeString caption) {
    int captionId = TextId::kCaptionInformation;
    unsigned defaultButtons = MB_OK;
    // The icon picks the caption id. Only the question icon changes the default buttons, to Yes
    // and No.
    switch (icon) {
    case MB_ICONERROR:
        captionId = TextId::kCaptionError;
        break;
    case MB_ICONQUESTION:
        captionId = TextId::kCaptionQuestion;
        defaultButtons = MB_YESNO;
        break;
    case MB_ICONWARNING:
        captionId = TextId::kCaptionWarning;
        break;
    default:
        break;
    }
    // The caption is looked up only when none is given and a language object exists; otherwise the
    // given or empty caption is shown.
    if (caption.isEmpty() && AppLang) caption = AppLang->LookupText(captionId, nullptr, 0);
    // Non-zero buttons are used as given; zero takes the icon's default.
    return ShowMessageBox(text, caption, icon | (buttons != 0 ? buttons : defaultButtons));
}

UnicodeString LangDllNameOf(unsigned primaryLanguage) {
    switch (primaryLanguage) {
    case 7:
        return "LangDE";
    case 10:
        return "LangES";
    case 12:
        return "LangFR";
    case 16:
        return "LangIT";
    case 21:
        return "LangPL";
    default:
        // Any id not listed gives the English base name.
        return "LangEN";
    }
}

UnicodeString LangFileNameOf(const UnicodeString& baseName) {
    // "LangDE" gives "LangDEx32.dll".
    return baseName + kLangFileSuffix;
}

UnicodeString LangBaseNameOf(const UnicodeString& fileName) {
    const QString ext = kLangFileSuffix;
    // The suffix test is case-sensitive: "LangDEx32.dll" gives "LangDE", while "LangDEX32.DLL"
    // gives "".
    return fileName.endsWith(ext) ? fileName.chopped(ext.size()) : UnicodeString();
}
