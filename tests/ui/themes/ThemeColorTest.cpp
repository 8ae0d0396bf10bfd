/*
 * Checks how ThemeColor reads colour text, how system colours map to the application palette, how
 * LoadThemeColours fills TThemeData from a Theme.ini, and how SetGridTheme copies a theme into a
 * grid. Ini files are written into temporary folders through WriteFile. Warnings are counted from
 * the entries TTestLog captures.
 */
#include "ui/themes/ThemeData.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPalette>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

void WriteFile(const QString& path, const QByteArray& text) {
    // An ASSERT inside a void helper returns only from the helper, so after a failed open the
    // calling test still goes on.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
}

// Text is read as a signed 64-bit number, either decimal or hex after $, 0x, 0X or x, with leading
// spaces and a sign allowed. Only its low three bytes are kept, swapped into TColor order:
// 16744448 is 0xFF8000, which becomes 0x000080FF, and -1 keeps FFFFFF. Text that does not parse,
// or that is out of the 64-bit range, gives 0.
TEST(ThemeColor, ValuesFollowTheColourRule) {
    struct Case {
        const char* text;
        std::uint32_t color;
    } const cases[] = {
        {"$FF8000", 0x000080FF},
        {"0xFF8000", 0x000080FF},
        {"0XFF8000", 0x000080FF},
        {"xFF8000", 0x000080FF},
        {"16744448", 0x000080FF},
        {"$FF00000F", 0x000F0000}, // the fourth byte is dropped: no system colour from a theme
        {"-1", 0x00FFFFFF},
        {"   +255", 0x00FF0000},
        {"  -$1", 0x00FFFFFF},
        {"9223372036854775807", 0x00FFFFFF},
        {"-9223372036854775808", 0x00000000},
        {"clRed", 0},
        {"$12 34", 0},
        {"12345678901234567890", 0}, // twenty digits overflow 64 bits
        {"9223372036854775808", 0},
        {"", 0},
        {"$", 0},
        {"0x", 0},
        {"+", 0},
        {"12a", 0},
        {"$fG", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ThemeColor(c.text).Value, c.color) << c.text;
    // With a default given, text that does not parse returns that default unchanged rather than 0.
    EXPECT_EQ(ThemeColor("clRed", clWindowText), clWindowText);
    EXPECT_EQ(ThemeColor("$FF8000", clWindowText).Value, 0x000080FFu);
}

// A system colour such as clBtnFace resolves through toQColor to the current palette's role, not
// to a fixed RGB value.
TEST(ThemeColor, SystemColoursTakeThePalettes) {
    const QPalette palette = QGuiApplication::palette();
    EXPECT_EQ(clBtnFace.toQColor(), palette.color(QPalette::Button));
    EXPECT_EQ(clWindowText.toQColor(), palette.color(QPalette::WindowText));
    EXPECT_EQ(TColor{0x000080FF}.toQColor(), QColor(0xFF, 0x80, 0x00));
}

// Both CRLF and LF line ends are read, and spaces after a value are dropped. What a missing or
// non-numeric value gives depends on the key: clWindowText or clBtnFace for some, 0 for others
// such as ColorGroupFont, ColorCellBack and ColorPanelLeftBack.
TEST(ThemeColor, IniNamesMatchWithoutCaseAndValuesStayAsWritten) {
    QTemporaryDir dir;
    const QString ini = dir.path() + "/Theme.ini";
    WriteFile(ini, "[common]\r\ncolortabselectedfont = $FF8000\r\nColorModeFont=clRed\r\n"
                   "ColorRibbonBack=\"$00FF00\"\r\nColorTabSelectedBack=$0000FF  \r\n"
                   "[SCAN]\nColorGroupFont=clRed\nColorCellBack=$12 34\nColorDataBack=$ABCDEF\n"
                   "ColorDataBack=$000000\n");
    TThemeData data;
    LoadThemeColours(ini, data);
    EXPECT_EQ(data.ColorTabSelectedFont.Value, 0x000080FFu);
    EXPECT_EQ(data.ColorTabSelectedBack.Value, 0x00FF0000u);
    EXPECT_EQ(data.ColorModeFont, clWindowText);
    EXPECT_EQ(data.ColorRibbonBack, clBtnFace); // quotes are part of the value: not a number
    EXPECT_EQ(data.ColorTabNotSelectedBack, clBtnFace);
    EXPECT_EQ(data.ColorGroupFont.Value, 0u);
    EXPECT_EQ(data.ColorCellBack.Value, 0u);
    EXPECT_EQ(data.ColorDataBack.Value, 0x00EFCDABu); // the first of a repeated key
    EXPECT_EQ(data.ColorPanelLeftBack.Value, 0u);     // a missing key
}

// Without a file every key takes a colour whose top byte is 0xFF, which marks a system colour. The
// font and back pairs checked here must still differ, so that text stays readable. The missing
// file is exactly one warning.
TEST(ThemeColor, MissingFileGivesTheDesktopsColoursNotBlackOnBlack) {
    TTestLog log(3);
    TThemeData data;
    LoadThemeColours(QDir::tempPath() + "/no such theme/Theme.ini", data);
    for (const TThemeColorKey& k : ThemeColorKeys())
        EXPECT_EQ((data.*k.Field).Value >> 24, 0xFFu) << k.Key;
    EXPECT_EQ(data.ColorModeFont, clWindowText);
    EXPECT_EQ(data.ColorRibbonBack, clBtnFace);
    EXPECT_NE(data.ColorTabTitle2Font.toQColor(), data.ColorPanelLeftBack.toQColor());
    EXPECT_NE(data.ColorStatsFont.toQColor(), data.ColorStatsBack.toQColor());
    EXPECT_NE(data.ColorProgressBarFont.toQColor(), data.ColorProgressBarBack.toQColor());
    EXPECT_EQ(log.Entries().filter("[Warning]").size(), 1);
}

// Two non-numeric values in one file produce a single warning, and its text quotes the bad entry
// as written.
TEST(ThemeColor, GarbageKeysAreOneWarning) {
    TTestLog log(3);
    QTemporaryDir dir;
    WriteFile(dir.path() + "/Theme.ini", "[Common]\nColorModeFont=clRed\nColorPanelLeftBack=zz\n");
    TThemeData data;
    LoadThemeColours(dir.path() + "/Theme.ini", data);
    const QStringList warnings = log.Entries().filter("[Warning]");
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings[0].contains("ColorPanelLeftBack=zz"));
}

// Each of the 34 keys must hold a number under the same Int64 rule, so the shipped theme never
// falls back to a default colour.
TEST(ThemeColor, ShippedThemeIniHasItsKeysAllNumbers) {
    TThemeIni ini;
    ASSERT_TRUE(ini.Load(CORVINA_SOURCE_DIR "/assets/themes/Theme.ini"));
    EXPECT_EQ(ThemeColorKeys().size(), 34u);
    for (const TThemeColorKey& k : ThemeColorKeys()) {
        std::int64_t number = 0;
        EXPECT_TRUE(TryStrToInt64(ini.ReadString(k.Section, k.Key, ""), &number)) << k.Key;
    }
}

} // namespace

#include "ui/themes/GridTheme.h"

namespace {

// clHighlight is resolved through the palette when SetGridTheme converts it. The grid's own
// ilProgress of three frames must come through unchanged, while the cell icon list is taken from
// the theme, one entry at width 16.
TEST(GridTheme, GridTakesTheThemesColoursAndListsButKeepsItsAnimation) {
    TThemeData theme;
    theme.ColorCellMasterFileBack = ThemeColor("$FFF0C8");
    theme.ColorCellSelectedBack = clHighlight;
    theme.ColorDataSizeFont = ThemeColor("$146B9A");
    theme.ilCellIcons.Images.resize(1);
    nsScan::TGridTheme grid;
    grid.ilProgress = {66, 66, std::vector<QPixmap>(3)};
    SetGridTheme(theme, grid);
    EXPECT_EQ(grid.ColorCellMasterFileBack, QColor(0xFF, 0xF0, 0xC8));
    EXPECT_EQ(grid.ColorCellSelectedBack, QGuiApplication::palette().color(QPalette::Highlight));
    EXPECT_EQ(grid.ColorDataSizeFont, QColor(0x14, 0x6B, 0x9A));
    EXPECT_EQ(grid.ilCellIcons.Count(), 1);
    EXPECT_EQ(grid.ilCellIcons.Width, 16);
    EXPECT_EQ(grid.ilProgress.Count(), 3);
}

} // namespace
