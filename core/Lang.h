// User texts by id.
//
// Every text the user sees is fetched by a numeric id through GetText and its
// siblings. The texts come from a language table: a language file chosen by the
// user in the folder "Lang" beside the executable, or the built-in English table
// compiled into the program (assets/lang/en.lang). The free functions work
// without a language object (giving ""), so that the error boxes of the program
// entry work at any time. LangMessageBox shows a message box whose caption, when
// none is given, is chosen by its icon.
//
// A language file is data, never code. Its format (assets/lang/FORMAT.md): UTF-8
// lines `<id> "<text>"` with the escapes \" \\ \r \n \t; blank lines and lines
// starting with "#" are ignored. A language table holds:
//   1 "<LANGUAGE>"   2 the application id ("<Corvina>")   4 the language name
//   5, 6, 7 version, revision, date   8 the code page   10 the primary language id
//   100.. common words, 10000..12202 the user-interface texts.
// Texts are stored as UTF-8 bytes widened through the table's code page: a
// lookup narrows the text with that same code page (iconv) and decodes the bytes
// as UTF-8. Each table is decoded with its own code page; nothing process-wide
// changes. A table without string 8 is read as plain text (the system's UTF-8).
// The built-in table holds its texts already decoded.
//
// Language files are named by a base name (the "LangDll" setting, such as
// "LangDE") plus "x32.dll": LangFileNameOf and LangBaseNameOf convert.
#pragma once

#include "platform/Types.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

// Where texts come from; the numbering is stored in the settings.
enum TLangSource : std::int32_t {
    lsNone = 0,          // every text is missing
    lsMsgIdOnly = 1,     // every text reads "<id>"
    lsDll = 3,           // the loaded language file only
    lsLocalResource = 4, // the built-in table only
    lsDllThenLocal = 5,  // the language file, then the built-in table
};

// One language table: id -> stored text (still in its code page's widened form).
class TLangTable {
public:
    // Reads a language file; null when it cannot be read. Malformed lines are
    // skipped with one Warning for the file.
    static std::unique_ptr<TLangTable> LoadFile(const UnicodeString& path);
    static std::unique_ptr<TLangTable> Parse(const QByteArray& data, const UnicodeString& origin);
    // The built-in English table, parsed once.
    static const TLangTable& Builtin();

    // The stored text of id, cut to 4096 units; false when missing or empty.
    bool Read(int id, UnicodeString& text) const;
    std::vector<int> Ids() const;

private:
    std::unordered_map<int, UnicodeString> Texts;
};

// Applies the text rule: narrows stored (at most 4096 units) with the code page
// and decodes the bytes as UTF-8. Code page 0 and 65001 leave the text as it is.
UnicodeString DecodeLangText(const UnicodeString& stored, int codePage);

class TLang {
public:
    // folder: searched for language files, relative to the executable's folder
    // unless absolute ("Lang"); appId: the table's string 2 ("<Corvina>").
    TLang(const UnicodeString& folder, const UnicodeString& appId);
    ~TLang();
    TLang(const TLang&) = delete;
    TLang& operator=(const TLang&) = delete;

    int GetLanguageCount() const;
    UnicodeString GetLanguageName(int index) const;
    int GetDllIndex() const { return DllIndex; }
    // The file name of the loaded table ("LangFRx32.dll"); "" when none.
    UnicodeString GetCurrentLanguageName() const;
    // Loads the listed file whose name equals fileName exactly; its index or -1.
    int LoadLanguage(const UnicodeString& fileName);
    bool LoadDll(int index);
    bool SetSource(TLangSource source);
    bool HasOwnLanguageTable() const;
    UnicodeString LookupText(int id, const UnicodeString* params, int paramCount) const;

    UnicodeString LangFolder;
    UnicodeString AppId;
    TLangSource TextSource = lsNone;
    int PrimaryLanguage = 0;
    bool ShowMissingIds = false;

private:
    struct TLangEntry {
        UnicodeString Name;     // the language name (string 4, decoded)
        UnicodeString FileName; // without folder
    };

    void ScanLanguageDlls();
    UnicodeString RetriveLangName(const UnicodeString& path) const;
    bool FindTextInSources(int id, UnicodeString& text) const;
    static void ReplaceParams(UnicodeString& text, const UnicodeString* params, int paramCount);

    std::unique_ptr<TLangTable> DllHandle; // the loaded language file; null when none
    int DllCodePage = 0;                   // its string 8
    int DllIndex = -1;
    std::vector<TLangEntry> DllList;
};

// The one language object; null while there is none. Whoever frees it sets it back to null.
extern TLang* AppLang;

UnicodeString GetText(int id);
UnicodeString GetTextFmt1(int id, const UnicodeString& p0);
UnicodeString GetTextFmt2(int id, const UnicodeString& p0, const UnicodeString& p1);

// icon: MB_ICONERROR and its siblings; buttons: MB_OK and its siblings (0 gives
// Yes and No for the question icon, OK otherwise). Returns the answer (IDOK,
// IDYES, IDNO, IDCANCEL).
int LangMessageBox(const UnicodeString& text, unsigned icon, unsigned buttons, UnicodeString caption = {});

// The base name of the language file for a primary language id ("LangDE" for 7).
UnicodeString LangDllNameOf(unsigned primaryLanguage);
UnicodeString LangFileNameOf(const UnicodeString& baseName);
// The base name of a language file name; "" when it does not end in "x32.dll".
UnicodeString LangBaseNameOf(const UnicodeString& fileName);
