/*
 * Tests the language layer: where each text id is read from for each text source, how "%0%" and
 * "%1%" parameters are substituted, how message box captions and buttons follow the icon, and how
 * a folder of language files is scanned, loaded and decoded through each file's code page. The
 * LangFolder fixture writes text tables into a temporary folder, builds a TLang over it and points
 * the global AppLang at it. GetText and the other free functions read through that global, so
 * AppLang must be set before they are called and cleared when the test ends.
 */
#include "core/Lang.h"
#include "platform/Folders.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Expected input for DecodeLangText with code page 1252; narrowing it back to single bytes and
// decoding those as UTF-8 gives kEllipsis.
const QString kEllipsisStored =
    QString::fromUtf8("\xC3\xA2\xE2\x82\xAC\xC2\xA6"); // "â€¦": E2 80 A6 read in 1252
const QString kEllipsis = QString(QChar(0x2026));

// A folder of language files, and AppLang pointing at a TLang over it while the test runs.
class LangFolder : public ::testing::Test {
protected:
    // A failed open aborts only this helper, not the calling test, which then goes on without the
    // file.
    void Write(const QString& name, const QByteArray& content) {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // A valid table with the given language name, code page line and extra lines.
    static QByteArray Table(const QByteArray& language, const QByteArray& codePage,
                            const QByteArray& extra = {}) {
        // Header lines as the scan checks them: 1 must be "<LANGUAGE>", 2 the application name
        // passed to TLang, 4 the language name, 8 the code page and 10 the primary language, which
        // LoadDll turns into PrimaryLanguage (12 here).
        QByteArray t = "1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"" + language + "\"\n";
        if (!codePage.isEmpty()) t += "8 \"" + codePage + "\"\n";
        return t + "10 \"12\"\n" + extra;
    }
    TLang& Open() {
        // The constructor scans dir at once, so every Write must come before Open for the file to
        // be listed.
        lang = std::make_unique<TLang>(dir.path(), "<Corvina>");
        AppLang = lang.get();
        return *lang;
    }
    // lang outlives TearDown as a fixture member, so AppLang is cleared here to keep later tests
    // from reading through a pointer to a destroyed TLang.
    void TearDown() override { AppLang = nullptr; }

    // Collects log entries so tests can look for the Warning text and file name of each refused
    // file.
    TTestLog log;
    QTemporaryDir dir;
    std::unique_ptr<TLang> lang;
};

// With no TLang, every lookup yields an empty string, and the message box is still shown with an
// empty caption.
TEST(Lang, WithoutLanguageObjectEverythingIsEmpty) {
    AppLang = nullptr;
    TMessageBoxRecorder boxes;
    EXPECT_EQ(GetText(100), "");
    EXPECT_EQ(GetTextFmt1(10133, "Corvina"), "");
    EXPECT_EQ(GetTextFmt2(11656, "a", "b"), "");
    LangMessageBox("text", MB_ICONERROR, MB_OK);
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.boxes[0].caption, "");
}

// Where a text comes from, for each source, with and without the language file
// holding the id, and with missing ids shown or not.
TEST_F(LangFolder, SourceTable) {
    // The file holds 10110 and an empty 11241, but not 11240, so each source meets a present id,
    // an absent id and an empty one.
    Write("LangFRx32.dll", Table("Français", "65001", "10110 \"Erreur inattendue\"\n11241 \"\"\n"));
    TLang& l = Open();
    // LoadLanguage returns the list index of the file, or -1 when it is not found.
    ASSERT_TRUE(l.LoadLanguage("LangFRx32.dll") >= 0);
    const QString builtin10110 = "An unexpected error occurred during program execution.";
    struct Case {
        TLangSource source;
        bool showMissing;
        int id;
        QString expected;
    } cases[] = {
        {lsNone, false, 10110, ""},
        {lsNone, true, 10110, "?10110?"},
        {lsMsgIdOnly, false, 10110, "<10110>"},
        {lsMsgIdOnly, false, 99999, "<99999>"},
        {lsDll, false, 10110, "Erreur inattendue"},
        {lsDll, false, 11240, ""},       // not in the file
        {lsDll, true, 11240, "?11240?"}, // shown missing
        {lsLocalResource, false, 10110, builtin10110},
        {lsLocalResource, false, 4, "English"},
        {lsLocalResource, true, 99999, "?99999?"},
        {lsDllThenLocal, false, 10110, "Erreur inattendue"},
        {lsDllThenLocal, false, 11240, "Searching" + kEllipsis}, // falls back to the built-in table
        {lsDllThenLocal, false, 11241, "No duplicates found!"},  // an empty text reads as missing
        {lsDllThenLocal, false, 99999, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("source %1 id %2").arg(c.source).arg(c.id).toStdString());
        l.TextSource = c.source;
        l.ShowMissingIds = c.showMissing;
        EXPECT_EQ(GetText(c.id), c.expected);
    }
    // lsMsgIdOnly shows only the id in angle brackets, so the parameter never appears.
    l.TextSource = lsMsgIdOnly;
    EXPECT_EQ(GetTextFmt1(10110, "ignored"), "<10110>");
}

TEST_F(LangFolder, SetSourceAcceptsOnlyAvailableSources) {
    Write("LangFRx32.dll", Table("Français", "65001"));
    TLang& l = Open();
    // A new TLang starts on lsNone even though a file is present in the folder.
    EXPECT_EQ(l.TextSource, lsNone);
    // True because "<Corvina>" has a built-in table; the "<Other>" instance below has none.
    EXPECT_TRUE(l.HasOwnLanguageTable());
    // lsDll needs a loaded file, while lsDllThenLocal and lsLocalResource need only the built-in
    // table.
    EXPECT_FALSE(l.SetSource(lsDll)); // no file loaded yet
    // The value 2, lsNone and out-of-range values such as 9 are all refused, and TextSource stays
    // as it was.
    EXPECT_FALSE(l.SetSource(static_cast<TLangSource>(2)));
    EXPECT_FALSE(l.SetSource(lsNone));
    EXPECT_FALSE(l.SetSource(static_cast<TLangSource>(9)));
    EXPECT_EQ(l.TextSource, lsNone);
    EXPECT_TRUE(l.SetSource(lsDllThenLocal));
    EXPECT_TRUE(l.SetSource(lsLocalResource));
    EXPECT_TRUE(l.SetSource(lsMsgIdOnly));
    ASSERT_EQ(l.LoadDll(0), true);
    EXPECT_TRUE(l.SetSource(lsDll));
    EXPECT_EQ(l.TextSource, lsDll);
    EXPECT_EQ(l.PrimaryLanguage, 12);

    TLang other(dir.path(), "<Other>");
    EXPECT_FALSE(other.HasOwnLanguageTable());
    EXPECT_FALSE(other.SetSource(lsLocalResource));
    EXPECT_FALSE(other.SetSource(lsDllThenLocal));
}

TEST(Lang, ReplaceParams) {
    // The folder does not exist, so the scan finds nothing and only the built-in table can serve
    // texts.
    TLang l(QDir::tempPath() + "/no-such-lang-folder", "<Corvina>");
    AppLang = &l;
    ASSERT_TRUE(l.SetSource(lsLocalResource));
    // 10220 "Result %0%", 11656 "...%0%.", 10899 "%0% ... %1% ...", 10133 "%0% will stop."
    EXPECT_EQ(GetTextFmt1(10220, "7"), "Result 7");
    // An empty parameter still replaces the marker, leaving "Result ".
    EXPECT_EQ(GetTextFmt1(10220, ""), "Result ");
    EXPECT_EQ(GetTextFmt2(10899, "3", "10"), "3 duplicate(s) out of 10 have been deleted.");
    // Every "%0%" is replaced, a "%1%" without parameter stays.
    EXPECT_EQ(GetTextFmt1(10132, "CVN"),
              "The memory cache version is not compatible with the current version of CVN.\r\n\r\n"
              "You need to accept the deletion of the memory cache to use CVN.\r\n\r\nDelete the cache?");
    EXPECT_EQ(GetTextFmt1(10899, "3"), "3 duplicate(s) out of %1% have been deleted.");
    // A later pass sees what an earlier parameter brought in.
    EXPECT_EQ(GetTextFmt2(10133, "%1%", "X"), "X will stop.");
    EXPECT_EQ(GetText(10220), "Result %0%"); // no parameters, nothing replaced
    AppLang = nullptr;
}

TEST(Lang, MessageBoxCaptionAndButtonsByIcon) {
    TLang l(QDir::tempPath() + "/no-such-lang-folder", "<Corvina>");
    AppLang = &l;
    ASSERT_TRUE(l.SetSource(lsLocalResource));
    TMessageBoxRecorder boxes;
    // Every box returns IDNO, so the test can check that LangMessageBox passes the answer through.
    boxes.answer = IDNO;
    struct Case {
        unsigned icon, buttons;
        QString caption, expectedCaption;
        unsigned expectedFlags;
    } cases[] = {
        {MB_ICONERROR, 0, "", "Error", MB_ICONERROR | MB_OK},
        {MB_ICONQUESTION, 0, "", "Question", MB_ICONQUESTION | MB_YESNO},
        {MB_ICONQUESTION, MB_OKCANCEL, "", "Question", MB_ICONQUESTION | MB_OKCANCEL},
        {MB_ICONWARNING, MB_YESNO, "", "Warning", MB_ICONWARNING | MB_YESNO},
        {MB_ICONINFORMATION, 0, "", "Information", MB_ICONINFORMATION},
        {0, 0, "", "Information", 0},
        {MB_ICONERROR, 0, "Mine", "Mine", MB_ICONERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LangMessageBox("text", c.icon, c.buttons, c.caption), IDNO);
    // One recorded box per call, in call order, so box i matches case i.
    ASSERT_EQ(boxes.boxes.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(boxes.boxes[i].caption, cases[i].expectedCaption) << i;
        EXPECT_EQ(boxes.boxes[i].flags, cases[i].expectedFlags) << i;
        EXPECT_EQ(boxes.boxes[i].text, "text");
    }
    AppLang = nullptr;
}

// Files that break the contract are not offered, each with its Warning; the
// scan goes on and the good files are listed, sorted by language name.
TEST_F(LangFolder, ScanSkipsInvalidFilesWithTheirWarning) {
    Write("LangPLx32.dll", Table("Polski", "1250"));
    Write("LangDEx32.dll", Table("deutsch", "1252"));
    // A missing code page draws a Warning but the file is still listed, which is why "Català" is
    // among the three results.
    Write("NoCodePagex32.dll", Table("Català", ""));
    Write("NotLangx32.dll", "1 \"<SOMETHING>\"\n2 \"<Corvina>\"\n4 \"X\"\n");
    Write("Otherx32.dll", "1 \"<LANGUAGE>\"\n2 \"<Other>\"\n4 \"X\"\n");
    Write("BadCodePagex32.dll", Table("Y", "12x"));
    Write("BadPrimaryx32.dll", "1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n4 \"Z\"\n8 \"1252\"\n10 \"nine\"\n");
    Write("NoNamex32.dll", "1 \"<LANGUAGE>\"\n2 \"<Corvina>\"\n8 \"1252\"\n");
    // Ten bytes with leading zero bytes; it is not listed, and no particular Warning text is
    // checked for it.
    Write("Garbagex32.dll", QByteArray("\x00\x01\x02 binary", 10));
    // Only names ending in "x32.dll" are scanned, and the folder made below is skipped even though
    // its name matches.
    Write("LangIT.txt", Table("Italiano", "1252")); // not a language file name
    ASSERT_TRUE(QDir(dir.path()).mkdir("Folderx32.dll"));
    TLang& l = Open();

    ASSERT_EQ(l.GetLanguageCount(), 3);
    // The order "Català", "deutsch", "Polski" puts lowercase "deutsch" before "Polski", so the
    // sort ignores letter case.
    EXPECT_EQ(l.GetLanguageName(0), "Català");
    EXPECT_EQ(l.GetLanguageName(1), "deutsch");
    EXPECT_EQ(l.GetLanguageName(2), "Polski");
    // Indexes outside 0 to count-1 give an empty name rather than failing.
    EXPECT_EQ(l.GetLanguageName(3), "");
    EXPECT_EQ(l.GetLanguageName(-1), "");

    const QString entries = log.Entries().join("\n");
    const struct {
        const char* text;
        const char* file;
    } warnings[] = {
        {"Not dll langue file.", "NotLangx32.dll"},
        {"Dll langue file not for this application.", "Otherx32.dll"},
        {"CodePage not found in Dll langue.", "NoCodePagex32.dll"},
        {"CodePage is not a number in Dll langue.", "BadCodePagex32.dll"},
        {"PrimaryLanguage is not a number in Dll langue.", "BadPrimaryx32.dll"},
        {"Dll langue error: language missing.", "NoNamex32.dll"},
    };
    for (const auto& w : warnings) {
        EXPECT_TRUE(entries.contains(w.text)) << w.text;
        EXPECT_TRUE(entries.contains(w.file)) << w.file;
    }
}

TEST_F(LangFolder, LoadDllAndLoadLanguage) {
    Write("LangDEx32.dll", Table("Deutsch", "65001", "100 \"Fehler\"\n"));
    Write("LangFRx32.dll", Table("Français", "65001", "100 \"Erreur\"\n"));
    TLang& l = Open();
    ASSERT_TRUE(l.SetSource(lsDllThenLocal));
    // Nothing is loaded yet, so lsDllThenLocal falls back to the built-in "Error".
    EXPECT_EQ(l.GetDllIndex(), -1);
    EXPECT_EQ(l.GetCurrentLanguageName(), "");
    EXPECT_EQ(GetText(100), "Error");

    EXPECT_EQ(l.LoadLanguage("langfrx32.dll"), -1); // names compare with letter case
    // Index 1 because "Deutsch" sorts before "Français".
    EXPECT_EQ(l.LoadLanguage("LangFRx32.dll"), 1);
    EXPECT_EQ(l.GetCurrentLanguageName(), "LangFRx32.dll");
    EXPECT_EQ(GetText(100), "Erreur");

    // Out-of-range indexes are refused and leave the loaded file and its texts unchanged.
    for (int bad : {-1, 2}) {
        EXPECT_FALSE(l.LoadDll(bad));
        EXPECT_EQ(l.GetDllIndex(), 1);
        EXPECT_EQ(GetText(100), "Erreur");
    }
    // A file that has gone since the scan: the current table stays.
    QFile::remove(dir.filePath("LangDEx32.dll"));
    // LoadDll reads the file again rather than using data from the scan, so a deleted file fails
    // and the French table stays loaded.
    EXPECT_FALSE(l.LoadDll(0));
    EXPECT_EQ(l.GetCurrentLanguageName(), "LangFRx32.dll");
    EXPECT_EQ(GetText(100), "Erreur");
    // Changed since the scan into a code page that is no number: refused with its Warning, nothing thrown.
    Write("LangDEx32.dll", Table("Deutsch", "abc", "100 \"Fehler\"\n"));
    EXPECT_FALSE(l.LoadDll(0));
    EXPECT_EQ(GetText(100), "Erreur");
    // Exactly one Warning: the scan ran before the file was rewritten, so only this load logged
    // it.
    EXPECT_EQ(log.Entries().filter("CodePage is not a number").size(), 1);
}

// Each table is read through its own code page; loading one never changes how
// another is read.
TEST_F(LangFolder, CodePageOfEachTable) {
    const QByteArray stored = kEllipsisStored.toUtf8();
    Write("Ax32.dll", Table("Alpha", "1252", "11240 \"Searching" + stored + "\"\n"));
    Write("Bx32.dll", Table("Beta", "65001", "11240 \"Searching" + stored + "\"\n"));
    // No code page: read as plain text, whatever was loaded before.
    Write("Cx32.dll", Table("Gamma", "", "11240 \"Plain " + kEllipsis.toUtf8() + "\"\n"));
    // A 1251 table: its name "Рус" is stored as its UTF-8 bytes D0 A0 D1 83 D1 81 read in 1251.
    const QString russianStored = QString(QChar(0x0420)) + QChar(0x00A0) + QChar(0x0421) + QChar(0x0453) +
                                  QChar(0x0421) + QChar(0x0403);
    // Listed at index 3: its decoded Cyrillic name sorts after "Alpha", "Beta" and "Gamma".
    Write("Dx32.dll", Table(russianStored.toUtf8(), "1251"));
    TLang& l = Open();
    ASSERT_EQ(l.GetLanguageCount(), 4);
    EXPECT_EQ(l.GetLanguageName(3), QString::fromUtf8("\xD0\xA0\xD1\x83\xD1\x81"));
    l.TextSource = lsDll;
    ASSERT_EQ(l.LoadLanguage("Ax32.dll"), 0);
    EXPECT_EQ(GetText(11240), "Searching" + kEllipsis);
    ASSERT_EQ(l.LoadLanguage("Bx32.dll"), 1);
    // With 65001 the stored text comes back unchanged, so the decoded ellipsis is not produced.
    EXPECT_EQ(GetText(11240), "Searching" + kEllipsisStored); // its own code page: as written
    ASSERT_EQ(l.LoadLanguage("Cx32.dll"), 2);
    // No code page means no narrowing, even right after the 1252 table was loaded.
    EXPECT_EQ(GetText(11240), "Plain " + kEllipsis);
    // Loading the 1252 table again gives the decoded ellipsis again, so nothing carries over from
    // B or C.
    ASSERT_EQ(l.LoadLanguage("Ax32.dll"), 0);
    EXPECT_EQ(GetText(11240), "Searching" + kEllipsis);
}

TEST(Lang, DecodeLangText) {
    // A unit the code page cannot hold becomes "?" before the UTF-8 decoding.
    EXPECT_EQ(DecodeLangText(kEllipsisStored + QChar(0x4E2D), 1252), kEllipsis + "?");
    EXPECT_EQ(DecodeLangText("plain", 1252), "plain");
    // Code pages 65001 and 0 both return the text unchanged.
    EXPECT_EQ(DecodeLangText(kEllipsisStored, 65001), kEllipsisStored);
    EXPECT_EQ(DecodeLangText(kEllipsisStored, 0), kEllipsisStored);
    // Cut to 4096 units before narrowing: a stored ellipsis split at the cut is no ellipsis.
    const QString longText = QString(4095, 'a') + kEllipsisStored;
    const QString decoded = DecodeLangText(longText, 1252);
    EXPECT_TRUE(decoded.startsWith(QString(4095, 'a')));
    EXPECT_FALSE(decoded.contains(kEllipsis));
    // Longer input is cut to exactly 4096 units.
    EXPECT_EQ(DecodeLangText(QString(5000, 'b'), 1252).size(), 4096);
}

TEST(Lang, LangFolderIsBesideTheExecutable) {
    TLang relative("Lang", "<Corvina>");
    // A relative folder is resolved against the executable's folder, not the current one.
    EXPECT_EQ(relative.LangFolder, GetExecutableFolder() + "/Lang");
    TLang absolute("/opt/somewhere/Lang", "<Corvina>");
    EXPECT_EQ(absolute.LangFolder, "/opt/somewhere/Lang");
}

TEST(Lang, FileNamesAndPrimaryLanguages) {
    const struct {
        unsigned primary;
        const char* base;
    } cases[] = {{7, "LangDE"},  {10, "LangES"}, {12, "LangFR"}, {16, "LangIT"},
                 {21, "LangPL"}, {9, "LangEN"},  {0, "LangEN"},  {0xFFFF, "LangEN"}};
    for (const auto& c : cases)
        EXPECT_EQ(LangDllNameOf(c.primary), c.base) << c.primary;
    EXPECT_EQ(LangFileNameOf("LangDE"), "LangDEx32.dll");
    EXPECT_EQ(LangBaseNameOf("LangDEx32.dll"), "LangDE");
    // Names without the "x32.dll" suffix, or with nothing before it, give an empty base name.
    EXPECT_EQ(LangBaseNameOf(".lang"), "");
    EXPECT_EQ(LangBaseNameOf("LangDE.dll"), "");
}

TEST(LangTable, ParsesEscapesAndSkipsMalformedLinesWithOneWarning) {
    TTestLog log;
    // The file begins with a UTF-8 byte order mark and uses both CRLF and LF line ends; comment
    // and blank lines are skipped without a Warning.
    const QByteArray data = "\xEF\xBB\xBF# comment\r\n"
                            "\r\n"
                            "100 \"a \\\"quoted\\\" \\\\ text\\r\\n\\tend\"  \r\n"
                            "101\t\"tab separated\"\n"
                            "102 \"unterminated\n"
                            "103 \"bad \\x escape\"\n"
                            "104 \"trailing\" junk\n"
                            "x105 \"no id\"\n"
                            "106\"no blank\"\n"
                            "107 \"first\"\n"
                            "107 \"second\"\n";
    const auto table = TLangTable::Parse(data, "samplex32.dll");
    QString text;
    ASSERT_TRUE(table->Read(100, text));
    EXPECT_EQ(text, "a \"quoted\" \\ text\r\n\tend");
    ASSERT_TRUE(table->Read(101, text));
    EXPECT_EQ(text, "tab separated");
    ASSERT_TRUE(table->Read(107, text));
    // When an id appears twice, the later line wins.
    EXPECT_EQ(text, "second");
    EXPECT_EQ(table->Ids(), (std::vector<int>{100, 101, 107}));
    const QStringList entries = log.Entries();
    // All malformed lines are reported together in one Warning that names the file.
    EXPECT_EQ(entries.filter("malformed lines").size(), 1);
    EXPECT_TRUE(entries.join("\n").contains("samplex32.dll"));
}

} // namespace
