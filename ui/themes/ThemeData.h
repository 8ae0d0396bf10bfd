// TThemeData: the current theme's colours and pictures.
//
// A theme is a folder under "Themes" beside the program: "Theme.ini" with 34
// colours in the sections "Common" and "Scan", and pictures under "Common"
// and "Scan". The one global ThemeData holds the theme last applied: its six
// image lists (filled by the picture phase, ThemePictures.h) and its colours
// (filled by LoadThemeColours). The window, the tab strips, the dialogs and
// the grid read it while they paint. GUI thread only, no lock.
//
// On this platform: the themes sit in "Themes" beside the executable and their
// relative paths use "/" in their exact case; "Theme.ini" is read by a reader
// of our own (Qt's INI reader matches names with case and treats "\", "," and
// quotes specially); the two system colours a theme can fall back to map to
// the palette's Button and WindowText. A theme without a readable "Theme.ini"
// takes the desktop palette's colours instead of black on black.
#pragma once

#include "core/gui/Canvas.h"
#include "platform/Types.h"

#include <QColor>
#include <QStringList>

#include <cstdint>
#include <map>

// A colour as the theme stores it: red in bits 0-7, green 8-15, blue 16-23.
// A high byte of 0xFF names a system colour by the index in its low byte.
struct TColor {
    std::uint32_t Value = 0;
    QColor toQColor() const;
    bool operator==(const TColor&) const = default;
};

inline constexpr TColor clBtnFace{0xFF00000F};
inline constexpr TColor clWindowText{0xFF000008};
// Only for the colours of a theme without its "Theme.ini".
inline constexpr TColor clWindow{0xFF000005};
inline constexpr TColor clHighlight{0xFF00000D};

// The run-time library's integer conversion: optional blanks, an optional sign,
// decimal digits or hexadecimal ones after "$", "0x", "0X", "x" or "X"; 64 bits.
bool TryStrToInt64(const QString& text, std::int64_t* value);
// The theme's colour rule: a red-first 0xRRGGBB number, its low 24 bits swapped
// into a TColor; anything that is not a number gives notNumber.
TColor ThemeColor(const QString& text, TColor notNumber = TColor{});

// A small INI reader: section and key names match without regard to case, the
// first of a repeated key wins, values are taken as written (trailing blanks dropped).
class TThemeIni {
public:
    // False when the file cannot be read; it then reads as empty.
    bool Load(const UnicodeString& fileName);
    UnicodeString ReadString(const UnicodeString& section, const UnicodeString& key,
                             const UnicodeString& defaultValue) const;

private:
    std::map<QString, std::map<QString, QString>> Sections; // lower-case names
};

struct TThemeData {
    TThemeData();

    TImageList ilStart;
    TImageList ilMainTabs;
    TColor ColorRibbonBack;
    TColor ColorTabSelectedFont;
    TColor ColorTabSelectedBack;
    TColor ColorTabNotSelectedFont;
    TColor ColorTabNotSelectedBack;
    TColor ColorModeFont;
    TColor ColorTabTitle2Font;
    TColor ColorPanelLeftBack;
    TColor ColorPanelRightBack;
    TColor ColorSelectDirsFont;
    TColor ColorSelectDirsBack;
    TColor ColorSensibilityFont;
    TColor ColorSensibilityLevelsFont;
    TColor ColorGroopPoolFont;
    TColor ColorMsgBoxTopBack;
    TColor ColorMsgBoxBottomBack;
    TImageList ilGroupNormal;
    TImageList ilGroupSmall;
    TImageList ilTabClose;
    TImageList ilCellIcons;
    TColor ColorStatsFont;
    TColor ColorStatsBack;
    TColor ColorGroupFont;
    TColor ColorColumnFont;
    TColor ColorColumnMasterFileFont;
    TColor ColorDataPathFont;
    TColor ColorDataFilenameFont;
    TColor ColorDataSizeFont;
    TColor ColorDataDateFont;
    TColor ColorDataExtraFont;
    TColor ColorDataBack;
    TColor ColorCellFixedBack;
    TColor ColorCellBack;
    TColor ColorCellMasterFileBack;
    TColor ColorCellSelectedBack;
    TColor ColorMessageFont;
    TColor ColorProgressBarFont;
    TColor ColorProgressBarBack;
};

// One colour key of "Theme.ini": its section, its name, its field and what a
// value that is not a number gives.
struct TThemeColorKey {
    const char* Section;
    const char* Key;
    TColor TThemeData::*Field;
    TColor NotNumber;
    TColor NoFile; // the desktop's colour when the theme has no "Theme.ini"
};
// The 34 keys in the order they are read.
const std::vector<TThemeColorKey>& ThemeColorKeys();

// Reads the 34 colours of the file into data. A file that cannot be read gives
// the desktop's colours; a value that is not a number its key's fallback. Each
// problem is one Warning in the log, unless warn is false.
void LoadThemeColours(const UnicodeString& iniFile, TThemeData& data, bool warn = true);

extern TThemeData ThemeData;
