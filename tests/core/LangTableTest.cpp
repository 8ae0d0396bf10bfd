#include "core/Lang.h"

#include "TestSupport.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>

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

// The message boxes whose text is written in the source instead of fetched by id: "file: call".
QStringList MessagesBesideTheTable() {
    QStringList found;
    const QRegularExpression fixed(
        R"(\bLangMessageBox\s*\(\s*(?:QStringLiteral\s*\(|QString\s*\(|u?")[^;]*)");
    const QString root = QDir(SourceRoot()).canonicalPath();
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(root).relativeFilePath(path);
        if (relative.startsWith("build") || relative.startsWith("tests/") || relative.startsWith("tools/") ||
            relative.startsWith("."))
            continue;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        for (const auto& m : fixed.globalMatch(QString::fromUtf8(file.readAll())))
            // The one fixed text: the box of a language that could not be loaded.
            if (!m.captured(0).contains("\"Error in loading dll language.\""))
                found << relative + ": " + m.captured(0).simplified();
    }
    return found;
}

TEST(BuiltinLangTable, EveryMessageBoxTextComesFromTheTable) {
    const QStringList found = MessagesBesideTheTable();
    EXPECT_TRUE(found.isEmpty()) << found.join("\n").toStdString();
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
