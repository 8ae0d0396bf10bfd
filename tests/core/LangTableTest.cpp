#include "core/Lang.h"
#include "core/fileops/ReasonTexts.h"

#include "TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace {

// The source tree, as the build names it (a compiler cache may make __FILE__ relative).
QString SourceRoot() {
    return QStringLiteral(CORVINA_SOURCE_DIR);
}

// Every id the program's sources ask for, with a place: the literal id of a GetText, GetTextFmt1 or
// GetTextFmt2 call, and every named id of core/TextIds.h.
std::map<int, QString> IdsAskedByTheCode() {
    std::map<int, QString> ids;
    const QRegularExpression call(R"(\bGetText(?:Fmt1|Fmt2)?\s*\(\s*(\d+)\s*[,)])");
    const QString root = QDir(SourceRoot()).canonicalPath();
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative.startsWith("build") || relative.startsWith("tests/") || relative.startsWith("."))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QString source = QString::fromUtf8(file.readAll());
        for (const auto& m : call.globalMatch(source))
            ids.emplace(m.captured(1).toInt(), relative);
    }
    // The named ids the code fetches through.
    QFile named(root + "/core/TextIds.h");
    if (named.open(QIODevice::ReadOnly)) {
        const QRegularExpression constant(R"(constexpr\s+int\s+(k\w+)\s*=\s*(\d+)\s*;)");
        for (const auto& m : constant.globalMatch(QString::fromUtf8(named.readAll())))
            ids.emplace(m.captured(2).toInt(), "TextId::" + m.captured(1));
    }
    return ids;
}

// A source file read as the compiler does: its code with every comment blanked out
// (string literals kept), the same with the literals blanked too, and its string
// literals, their escapes undone.
struct TSource {
    QString Path; // relative to the root
    QString Code;
    QString Bare; // Code with each literal's characters blanked, at the same places
    struct TLiteral {
        int At; // where it starts in Code
        QString Text;
    };
    std::vector<TLiteral> Literals;
};

QString Unescaped(const QString& body) {
    QString text;
    for (int i = 0; i < body.size(); ++i) {
        if (body[i] != '\\' || i + 1 == body.size()) {
            text += body[i];
            continue;
        }
        const QChar c = body[++i];
        text += c == 'n' ? QChar('\n') : c == 'r' ? QChar('\r') : c == 't' ? QChar('\t') : c;
    }
    return text;
}

TSource ReadSource(const QString& root, const QString& relative) {
    TSource source{relative, {}, {}, {}};
    QFile file(root + "/" + relative);
    if (!file.open(QIODevice::ReadOnly)) return source;
    const QString text = QString::fromUtf8(file.readAll());
    QString& code = source.Code;
    code.reserve(text.size());
    const QRegularExpression raw(R"(^(?:u8|u|U|L)?R"([^(\s]{0,16})\()");
    for (int i = 0; i < text.size();) {
        if (text.mid(i, 2) == "//") {
            const int end = text.indexOf('\n', i);
            i = end < 0 ? text.size() : end;
            continue;
        }
        if (text.mid(i, 2) == "/*") {
            const int end = text.indexOf("*/", i + 2);
            i = end < 0 ? text.size() : end + 2;
            code += ' ';
            source.Bare += ' ';
            continue;
        }
        const bool wordBefore = i > 0 && (text[i - 1].isLetterOrNumber() || text[i - 1] == '_');
        if (const auto m = raw.match(QStringView(text).mid(i, 24)); m.hasMatch() && !wordBefore) {
            const QString close = ")" + m.captured(1) + "\"";
            const int start = i + int(m.capturedLength());
            int end = text.indexOf(close, start);
            if (end < 0) end = text.size();
            source.Literals.push_back({int(code.size()), text.mid(start, end - start)});
            source.Bare += QString(int(end + close.size() - i), ' ');
            code += text.mid(i, end + close.size() - i);
            i = end + int(close.size());
            continue;
        }
        if (text[i] == '"' || text[i] == '\'') {
            const QChar quote = text[i];
            int j = i + 1;
            while (j < text.size() && text[j] != quote && text[j] != '\n')
                j += text[j] == '\\' ? 2 : 1;
            if (quote == '"')
                source.Literals.push_back({int(code.size()), Unescaped(text.mid(i + 1, j - i - 1))});
            source.Bare += quote + QString(std::max(0, std::min(j, int(text.size())) - i - 1), ' ') + quote;
            code += text.mid(i, j + 1 - i);
            i = j + 1;
            continue;
        }
        source.Bare += text[i];
        code += text[i++];
    }
    return source;
}

// Every .cpp and .h of the program (no tests, tools or benchmarks), read.
const std::vector<TSource>& ProgramSources() {
    static const std::vector<TSource> sources = [] {
        std::vector<TSource> all;
        const QString root = QDir(SourceRoot()).canonicalPath();
        QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString relative = QDir(root).relativeFilePath(it.next());
            if (relative.startsWith("build") || relative.startsWith("tests/") ||
                relative.startsWith("tools/") || relative.startsWith("bench/") || relative.startsWith("."))
                continue;
            all.push_back(ReadSource(root, relative));
        }
        return all;
    }();
    return sources;
}

// The code from an opening bracket at open to its closing one (literals blanked); to
// the end when unbalanced.
QString Bracketed(const QString& code, int open) {
    int depth = 0;
    for (int i = open; i < code.size(); ++i) {
        if (code[i] == '(') ++depth;
        if (code[i] == ')' && --depth == 0) return code.mid(open, i + 1 - open);
    }
    return code.mid(open);
}

// The name of the call whose brackets hold the place at, or "" when none does.
QString EnclosingCall(const QString& code, int from, int at) {
    int depth = 0;
    for (int i = at - 1; i >= from; --i) {
        if (code[i] == ')') ++depth;
        if (code[i] != '(' || depth-- > 0) continue;
        int end = i;
        while (end > from && code[end - 1].isSpace())
            --end;
        int start = end;
        while (start > from && (code[start - 1].isLetterOrNumber() || code[start - 1] == '_'))
            --start;
        return code.mid(start, end - start);
    }
    return {};
}

// A place whose text reaches the user as it is: inside no call, or inside one that
// passes its text on (the language table's fillers, Qt's string makers).
bool ShownAsItIs(const QString& code, int from, int at) {
    static const std::set<QString> passing = {"",
                                              "GetTextFmt1",
                                              "GetTextFmt2",
                                              "LangMessageBox",
                                              "ShowMessageBox",
                                              "QString",
                                              "QStringLiteral",
                                              "UnicodeString",
                                              "arg",
                                              "QStringList"};
    return passing.count(EnclosingCall(code, from, at)) > 0;
}

// English words in a piece of code: a literal with two letters in a row that is not a
// reason the window puts in the user's language, or a call of a function that gives a
// fixed English reason (for the logs).
QStringList EnglishIn(const TSource& source, int from, int length) {
    static const QRegularExpression word(R"([A-Za-z]{2})");
    static const QRegularExpression english(
        R"(\b(FileOpReason|MovedListReason|FileLockReason|FileOpResultText|MovedListResultText)\s*\()");
    QStringList found;
    for (const auto& literal : source.Literals)
        if (literal.At >= from && literal.At < from + length && word.match(literal.Text).hasMatch() &&
            ReasonTextId(literal.Text.toUtf8().constData()) == 0 &&
            ShownAsItIs(source.Bare, from, literal.At))
            found << "\"" + QString(literal.Text).replace("\r", "\\r").replace("\n", "\\n") + "\"";
    for (const auto& m : english.globalMatch(QStringView(source.Bare).mid(from, length)))
        found << m.captured(1) + "()";
    return found;
}

// The names of the exceptions a file catches: their texts are the engine's own, for diagnosis.
const std::set<QString>& CaughtNames(const TSource& source) {
    static std::map<const TSource*, std::set<QString>> names;
    const auto at = names.find(&source);
    if (at != names.end()) return at->second;
    static const QRegularExpression caught(R"(\bcatch\s*\(\s*(?:const\s+)?[\w:]+\s*&?\s*(\w+)\s*\))");
    std::set<QString> found;
    for (const auto& m : caught.globalMatch(source.Bare))
        found.insert(m.captured(1));
    return names.emplace(&source, std::move(found)).first->second;
}

// The functions that show a message box with a text they are given (one of their
// text parameters reaches the box's call): LangMessageBox, ShowMessageBox, and any
// function whose body calls one of them with a parameter of its own, and so on.
std::set<QString> BoxShowers() {
    std::set<QString> showers{"LangMessageBox", "ShowMessageBox"};
    const QRegularExpression definition(R"(\b([A-Za-z_]\w*)\s*\(([^()]*)\)\s*(?:const\s*)?\{)");
    const QRegularExpression parameter(R"(([A-Za-z_]\w*)\s*(?:=[^,]*)?$)");
    const std::set<QString> keywords{"if", "for", "while", "switch", "catch", "return"};
    for (bool grew = true; grew;) {
        grew = false;
        for (const TSource& source : ProgramSources())
            for (const auto& d : definition.globalMatch(source.Bare)) {
                if (keywords.count(d.captured(1)) || showers.count(d.captured(1))) continue;
                QStringList params;
                for (const QString& part : d.captured(2).split(',')) // the texts it is given
                    if (const auto m = parameter.match(part.trimmed());
                        m.hasMatch() && (part.contains("String") || part.contains("char")))
                        params << m.captured(1);
                if (params.isEmpty()) continue;
                // The body, from its brace to the matching one.
                const int open = int(d.capturedEnd()) - 1;
                int depth = 0, end = open;
                for (; end < source.Bare.size(); ++end)
                    if (source.Bare[end] == '{')
                        ++depth;
                    else if (source.Bare[end] == '}' && --depth == 0)
                        break;
                const QString body = source.Bare.mid(open, end - open);
                for (const QString& shower : showers) {
                    const QRegularExpression call("\\b" + shower + R"(\s*\()");
                    for (const auto& c : call.globalMatch(body)) {
                        const QString args = Bracketed(body, int(c.capturedEnd()) - 1);
                        for (const QString& param : params)
                            if (args.contains(QRegularExpression("\\b" + param + "\\b"))) {
                                showers.insert(d.captured(1));
                                grew = true;
                            }
                    }
                    if (showers.count(d.captured(1))) break;
                }
            }
    }
    return showers;
}

// What the user reads in a message box, followed through the names it is built from:
// the arguments of a call of LangMessageBox, ShowMessageBox or a function that passes
// its text on to them (BoxShowers); for each name in them whose text is shown as it is, what the
// same file gives that name (name = ..., name += ..., name << ..., *name = ...), or,
// for a member (x.Name, x->Name), what any file gives it; and so on for the names
// found there. Not followed: a pointer to an object (w->text()), the object of a
// member, a caught exception, the arguments of a call that makes its own text
// (PathText(path), UserFileOpReason(status)). Each English text found is returned
// as "file: the call <- file: what".
QStringList EnglishReachingTheBoxes() {
    const std::vector<TSource>& sources = ProgramSources();
    QStringList showers;
    for (const QString& shower : BoxShowers())
        showers << shower;
    const QRegularExpression box("\\b(?:" + showers.join('|') + R"()\s*\()");
    const QRegularExpression token(R"(\b[A-Za-z_]\w*)");
    const QRegularExpression after(R"(^\s*(->|::|\.\s*[A-Za-z_]\w*\s*(\()?|\()?)");
    using TPiece = std::tuple<const TSource*, int, int>; // a file, a start and a length in its code
    std::map<QString, std::vector<TPiece>> givenTo;      // by name, what it is given
    const auto given = [&](const QString& key, const QString& id, bool member, const TSource* file) {
        const auto at = givenTo.find(key);
        if (at != givenTo.end()) return at->second;
        std::vector<TPiece> pieces;
        const QRegularExpression assignment((member ? R"((?:\.|->)\s*)" : R"((?:^|[^\w.>])\*?\s*)") +
                                            QRegularExpression::escape(id) +
                                            R"(\s*(?:=(?!=)|\+=|<<)([^;]*);)");
        for (const TSource& other : sources) {
            if ((!member && &other != file) || !other.Bare.contains(id)) continue;
            for (const auto& g : assignment.globalMatch(other.Bare))
                pieces.emplace_back(&other, int(g.capturedStart(1)), int(g.capturedLength(1)));
        }
        return givenTo.emplace(key, std::move(pieces)).first->second;
    };
    QStringList found;
    for (const TSource& source : sources) {
        // The boxes of the lowest layer come before the language table exists.
        if (source.Path.startsWith("platform/") || source.Path == "core/Lang.cpp") continue;
        for (const auto& call : box.globalMatch(source.Bare)) {
            const int open = int(call.capturedEnd()) - 1;
            const QString args = Bracketed(source.Bare, open);
            const QString where =
                source.Path + ": " + source.Code.mid(open, args.size()).simplified().left(100);
            std::vector<TPiece> pieces{{&source, open, int(args.size())}};
            std::set<QString> followed;
            for (std::size_t p = 0; p < pieces.size() && p < 400; ++p) {
                const auto [file, from, length] = pieces[p];
                const QString& code = file->Bare;
                for (const QString& english : EnglishIn(*file, from, length))
                    found << where + " <- " + file->Path + ": " + english;
                for (const auto& m : token.globalMatch(QStringView(code).mid(from, length))) {
                    const int at = from + int(m.capturedStart());
                    const QString id = m.captured();
                    int before = at;
                    while (before > from && code[before - 1].isSpace())
                        --before;
                    const bool member =
                        before > from && (code[before - 1] == '.' || code.mid(before - 2, 2) == "->");
                    if (before > from + 1 && code.mid(before - 2, 2) == "::") continue; // a qualified name
                    const auto next = after.match(QStringView(code).mid(at + id.size(), 80));
                    const QString follows = next.captured(1);
                    // A call, a pointer's object, a scope, an object whose member is read.
                    if (follows == "(" || follows == "->" || follows == "::" ||
                        (follows.startsWith('.') && next.captured(2).isEmpty()))
                        continue;
                    if (!ShownAsItIs(code, from, at)) continue;
                    if (member) {
                        int object = before - (code[before - 1] == '.' ? 1 : 2);
                        while (object > from && code[object - 1].isSpace())
                            --object;
                        int start = object;
                        while (start > from && (code[start - 1].isLetterOrNumber() || code[start - 1] == '_'))
                            --start;
                        if (CaughtNames(*file).count(code.mid(start, object - start))) continue;
                    } else if (CaughtNames(*file).count(id)) {
                        continue;
                    }
                    const QString key = member ? "." + id : file->Path + ":" + id;
                    if (!followed.insert(key).second) continue;
                    for (const TPiece& g : given(key, id, member, file))
                        pieces.push_back(g);
                }
            }
        }
    }
    found.removeDuplicates();
    return found;
}

// The texts the program shows in English on purpose: the product's name, the boxes of
// the start before any language table exists, and the two boxes about a language file
// that cannot be loaded.
const std::set<QString> kFixedTexts = {
    "\"Corvina\"", "\"Error\"", "\"An error occurred.\"", "\"Error in loading dll language.\"",
    "\"Cannot load language dll. Default language ressource will be used!\""};

TEST(BuiltinLangTable, EveryMessageBoxTextComesFromTheTable) {
    const QStringList found = EnglishReachingTheBoxes();
    ASSERT_FALSE(ProgramSources().empty()) << "no source found under " << SourceRoot().toStdString();
    QStringList unexpected;
    for (const QString& f : found)
        if (!kFixedTexts.count(f.mid(f.lastIndexOf(": ") + 2))) unexpected << f;
    EXPECT_TRUE(unexpected.isEmpty()) << unexpected.join("\n").toStdString();
}

// A reason is a fixed English phrase, written lower case, that an engine's status
// carries (TFileOpStatus::Detail and its kin): every one in a file that makes or
// reads statuses has its text id, and the table's text of that id is the same English.
TEST(BuiltinLangTable, EveryReasonOfTheSourcesHasItsText) {
    const QRegularExpression status(R"(\bT(?:FileOp|MovedList|FileLock)(?:Status|Result)\b)");
    const QRegularExpression phrase(R"(^[a-z][a-z0-9 ,'./()-]* [a-z0-9 ,'./()-]*$)");
    const TLangTable& table = TLangTable::Builtin();
    int files = 0;
    for (const TSource& source : ProgramSources()) {
        if (!status.match(source.Code).hasMatch()) continue;
        ++files;
        for (const auto& literal : source.Literals) {
            if (!phrase.match(literal.Text).hasMatch()) continue;
            const int id = ReasonTextId(literal.Text.toLatin1().constData());
            QString text;
            EXPECT_TRUE(id != 0 && table.Read(id, text) && text == literal.Text)
                << source.Path.toStdString() << ": \"" << literal.Text.toStdString() << "\" has "
                << (id == 0 ? "no text id"
                            : "id " + std::to_string(id) + " reading \"" + text.toStdString() + "\"");
        }
    }
    EXPECT_GE(files, 6); // the engine's files and the window's that show their reasons
}

TEST(BuiltinLangTable, HoldsEveryIdTheCodeAsksFor) {
    const std::vector<int> held = TLangTable::Builtin().Ids();
    const auto ids = IdsAskedByTheCode();
    ASSERT_FALSE(ids.empty()) << "no call found under " << SourceRoot().toStdString();
    for (const auto& [id, where] : ids)
        EXPECT_TRUE(std::binary_search(held.begin(), held.end(), id))
            << id << " asked in " << where.toStdString();
    // The message box captions, chosen by icon.
    for (int id : {100, 101, 102, 103})
        EXPECT_TRUE(std::binary_search(held.begin(), held.end(), id)) << id;
}

TEST(BuiltinLangTable, FollowsTheTableContract) {
    TTestLog log;
    const QFileInfo asset(SourceRoot() + "/assets/lang/en.lang");
    QFile file(asset.filePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The compiled-in table is the asset, and every line of it parses.
    const auto parsed = TLangTable::Parse(file.readAll(), "en.lang");
    EXPECT_EQ(parsed->Ids(), TLangTable::Builtin().Ids());
    EXPECT_TRUE(log.Entries().filter("malformed").isEmpty());

    const TLangTable& table = TLangTable::Builtin();
    const std::map<int, QString> contract = {
        {1, "<LANGUAGE>"},    {2, "<Corvina>"},  {4, "English"}, {5, "3.003"},   {6, "0"},
        {7, "43250"},         {8, "1252"},       {10, "9"},      {100, "Error"}, {101, "Warning"},
        {102, "Information"}, {103, "Question"}, {213, ":"}};
    for (const auto& [id, expected] : contract) {
        QString text;
        EXPECT_TRUE(table.Read(id, text) && text == expected) << id;
    }
    QString text;
    EXPECT_FALSE(table.Read(3, text));
    EXPECT_FALSE(table.Read(9, text));
    for (int id : table.Ids())
        EXPECT_TRUE(id >= 1 && id <= 12202) << id;
    // Ids that read empty in the built-in table.
    for (int id : {10544, 10546, 10550, 10552})
        EXPECT_FALSE(table.Read(id, text)) << id;
}

TEST(BuiltinLangTable, TextsAsTheUserSeesThem) {
    TLang lang(QDir::tempPath() + "/no-such-lang-folder", "<Corvina>");
    AppLang = &lang;
    ASSERT_TRUE(lang.SetSource(lsDllThenLocal));
    const QString ellipsis(QChar(0x2026));
    const struct {
        int id;
        QString text;
    } cases[] = {
        {10110, "An unexpected error occurred during program execution."},
        {11240, "Searching" + ellipsis},
        {11500, "Identification of files to analyze" + ellipsis},
        {10803, "Field delimiters:  | , ;  \t for TAB " + ellipsis},
        {11180, "      Start"},
        {10583, "Restore default configuration values "},
        {10900, "Cannot find \"%0%\" the storage folder."},
        {11113,
         "The search for duplicates is impossible\r\nCheck at least one folder containing files to analyze."},
        {11914, "\tDid you know?\r\n\r\n\r\nYou can manage each tab \"%0%\" by right clicking on the title."},
        {11040, "bytes"},
        // Worded for this platform.
        {10904, "Follow the symbolic links"},
        {11201, "Open in the file manager"},
        {10895, "Open the file manager"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetText(c.id), c.text) << c.id;
    // Tip 4: the tab name is "Result " between double quotes.
    EXPECT_EQ(
        GetTextFmt1(11914, GetTextFmt1(10220, "")),
        "\tDid you know?\r\n\r\n\r\nYou can manage each tab \"Result \" by right clicking on the title.");
    // The refusals keep their English wording, the reason in its place.
    EXPECT_EQ(GetTextFmt2(10901, "/srv", GetText(10913)),
              "The storage folder \"/srv\" cannot be emptied: a folder directly under the root.");
    EXPECT_EQ(GetTextFmt1(10855, GetTextFmt1(10857, "3")),
              "The cache could not be erased: a table could not be emptied (code 3).");
    EXPECT_EQ(GetTextFmt1(11562, ".."), "\"..\" is not a valid file name.");
    // No text names the other platform.
    for (int id : TLangTable::Builtin().Ids()) {
        const QString t = GetText(id);
        EXPECT_FALSE(t.contains("windows", Qt::CaseInsensitive) || t.contains("NTFS") ||
                     t.contains("Microsoft") || t.contains("32 bits") || t.contains("x32"))
            << id << " " << t.toStdString();
    }
    AppLang = nullptr;
}

} // namespace
