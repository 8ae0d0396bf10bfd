/*
 * Checks that TIniFile gives back written texts unchanged, in the unnamed group and a named one,
 * and that it reads a hand-edited file with its comment, stray line and repeated group.
 */
#include "ui/IniFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

TEST(IniFile, TextsComeBackAsTheyWere) {
    QTemporaryDir dir;
    // The sub folder is never made here, so Write must create it.
    const QString path = dir.path() + "/sub/CVN.ini";
    const QString texts[] = {"C:\\\\share\\x", "two\r\nlines", "tab\there",     "  leading blanks",
                             "Übergröße ✓",    "a=b=c",        "[not a group]", ""};
    TIniFile out;
    for (int i = 0; i < int(std::size(texts)); ++i)
        out.SetValue(i % 2 ? "Group" : "", QString("V%1").arg(i), texts[i]);
    ASSERT_TRUE(out.Write(path, nullptr));
    TIniFile in;
    ASSERT_EQ(in.Read(path, nullptr), TIniFile::irOk);
    for (int i = 0; i < int(std::size(texts)); ++i)
        EXPECT_EQ(in.Value(i % 2 ? "Group" : "", QString("V%1").arg(i)).value_or("?"), texts[i]) << i;
    EXPECT_EQ(in.ValueCount(), int(std::size(texts)));
}

TEST(IniFile, ReadsWhatEditorsWrite) {
    QTemporaryDir dir;
    const QString path = dir.path() + "/CVN.ini";
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("\xEF\xBB\xBFVersion=3.003\r\n; a comment\r\n[Tips]\r\nTipMoveCell = 5\r\nnot a value\r\n"
            "[DarkExt]\r\nImageDarkExt=.gif|\\q\r\n[Tips]\r\nTipMoveCell=6\r\n");
    f.close();
    TIniFile in;
    ASSERT_EQ(in.Read(path, nullptr), TIniFile::irOk);
    EXPECT_EQ(in.Value("", "Version").value_or(""), "3.003");
    // A group named twice is one group; the later value wins.
    EXPECT_EQ(in.Value("Tips", "TipMoveCell").value_or(""), "6");
    EXPECT_EQ(in.Value("DarkExt", "ImageDarkExt").value_or(""), ".gif|\\q");
    EXPECT_FALSE(in.Value("", "not a value").has_value());
    // These are Version, TipMoveCell and ImageDarkExt: the comment and the line without '=' add
    // nothing, and the repeated key counts once.
    EXPECT_EQ(in.ValueCount(), 3);
    EXPECT_EQ(TIniFile().Read(dir.path() + "/none.ini", nullptr), TIniFile::irMissing);
}
