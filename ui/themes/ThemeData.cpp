/*
 * Turns a theme's "Theme.ini" into the colours of the global ThemeData. TThemeIni reads the file
 * into lower-cased sections and keys, ThemeColorKeys lists each key with its field and fallbacks,
 * and LoadThemeColours parses each value with TryStrToInt64 and reorders its bytes through
 * ThemeColor. TColor::toQColor turns a stored colour into a QColor when something paints.
 */
#include "ui/themes/ThemeData.h"

#include "core/Logs.h"

#include <QFile>
#include <QGuiApplication>
#include <QPalette>

TThemeData ThemeData;

QColor TColor::toQColor() const {
    // clWindow, clWindowText and clHighlight pick Base, WindowText and Highlight; every other
    // index, clBtnFace included, falls to Button. The palette is read on each call, so the result
    // follows palette changes.
    if ((Value >> 24) == 0xFF) {
        const QPalette palette = QGuiApplication::palette();
        switch (Value & 0xFF) {
        case 0x05:
            return palette.color(QPalette::Base);
        case 0x08:
            return palette.color(QPalette::WindowText);
        case 0x0D:
            return palette.color(QPalette::Highlight);
        default:
            return palette.color(QPalette::Button);
        }
    }
    // Otherwise bits 0-7, 8-15 and 16-23 give red, green and blue; the high byte is ignored.
    return QColor(Value & 0xFF, (Value >> 8) & 0xFF, (Value >> 16) & 0xFF);
}

bool TryStrToInt64(const QString& text, std::int64_t* value) {
    // Skips only spaces, not tabs, before an optional sign, then one hexadecimal prefix; the sign
    // comes before the prefix, as in "-$80", which gives -128.
    int i = 0;
    const int n = static_cast<int>(text.size());
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
    int base = 10;
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i < n && (text[i] == u'x' || text[i] == u'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    if (i >= n) return false;
    // Accumulated as the magnitude; the negative limit is one larger than the positive.
    const std::uint64_t limit = negative ? (std::uint64_t{1} << 63) : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (; i < n; ++i) {
        // Only ASCII 0-9 count as decimal digits, and a-f in either case only in base 16; any
        // other character, trailing blanks included, rejects the whole text.
        const int digit = QChar(text[i]).isDigit() && text[i] <= u'9' ? text[i].unicode() - u'0'
                          : base == 16 && text[i].toLower() >= u'a' && text[i].toLower() <= u'f'
                              ? text[i].toLower().unicode() - u'a' + 10
                              : -1;
        if (digit < 0 || digit >= base) return false;
        // Rejects before multiplying when magnitude * base + digit would pass the limit, so the
        // unsigned value never wraps: "-9223372036854775808" is accepted, "9223372036854775808" is
        // not.
        if (magnitude > (limit - digit) / base) return false;
        magnitude = magnitude * base + digit;
    }
    *value = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
    return true;
}

TColor ThemeColor(const QString& text, TColor notNumber) {
    std::int64_t number = 0;
    if (!TryStrToInt64(text, &number)) return notNumber;
    // Only the low 24 bits reach the result, so a theme number can never name a system colour:
    // "$FF8000" becomes Value 0x000080FF, painted as red 255, green 128, blue 0.
    const auto low = static_cast<std::uint32_t>(number);
    return TColor{((low >> 16) & 0xFF) | (low & 0xFF00) | ((low & 0xFF) << 16)};
}

bool TThemeIni::Load(const UnicodeString& fileName) {
    // Cleared first, so after a failed load every ReadString returns its default.
    Sections.clear();
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) return false;
    QString text = QString::fromUtf8(file.readAll());
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    std::map<QString, QString>* section = nullptr;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r')) line.chop(1);
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(u';')) continue;
        if (trimmed.startsWith(u'[')) {
            const qsizetype end = trimmed.indexOf(u']');
            // A header needs a "]"; text after it is ignored, and a header without one leaves no
            // current section, so keys up to the next valid header are dropped. A repeated section
            // name adds to the same map.
            section = end > 0 ? &Sections[trimmed.mid(1, end - 1).trimmed().toLower()] : nullptr;
            continue;
        }
        // Keys before any header are dropped too. The key ends at the first "=", so a value may
        // itself contain "=".
        const qsizetype equals = line.indexOf(u'=');
        if (!section || equals < 0) continue;
        const QString key = line.left(equals).trimmed().toLower();
        // Leading blanks of the value stay: TryStrToInt64 skips the spaces in "Key = $FFFFFF", but
        // a leading tab makes the value not a number.
        QString value = line.mid(equals + 1);
        while (!value.isEmpty() && value.back().isSpace())
            value.chop(1);
        // try_emplace keeps the first value of a key, also across repeated sections.
        section->try_emplace(key, value);
    }
    return true;
}

UnicodeString TThemeIni::ReadString(const UnicodeString& section, const UnicodeString& key,
                                    const UnicodeString& defaultValue) const {
    const auto s = Sections.find(section.toLower());
    if (s == Sections.end()) return defaultValue;
    const auto k = s->second.find(key.toLower());
    return k == s->second.end() ? defaultValue : k->second;
}

TThemeData::TThemeData() {
    ilStart = {140, 47, {}};
    ilMainTabs = {24, 24, {}};
    ilGroupNormal = {48, 60, {}};
    ilGroupSmall = {24, 30, {}};
    ilTabClose = {17, 16, {}};
    ilCellIcons = {16, 16, {}};
}

const std::vector<TThemeColorKey>& ThemeColorKeys() {
    using T = TThemeData;
    // Built once, at the first call. An empty NotNumber gives Value 0, black; the three keys with
    // a system colour there keep the desktop's colour when their value is missing or not a number.
    static const std::vector<TThemeColorKey> keys = {
        {"Common", "ColorTabSelectedFont", &T::ColorTabSelectedFont, {}, clWindowText},
        {"Common", "ColorTabSelectedBack", &T::ColorTabSelectedBack, {}, clWindow},
        {"Common", "ColorTabNotSelectedFont", &T::ColorTabNotSelectedFont, {}, clWindowText},
        {"Common", "ColorPanelLeftBack", &T::ColorPanelLeftBack, {}, clBtnFace},
        {"Common", "ColorPanelRightBack", &T::ColorPanelRightBack, {}, clBtnFace},
        {"Common", "ColorSelectDirsFont", &T::ColorSelectDirsFont, {}, clWindowText},
        {"Common", "ColorSelectDirsBack", &T::ColorSelectDirsBack, {}, clBtnFace},
        {"Common", "ColorSensibilityFont", &T::ColorSensibilityFont, {}, clWindowText},
        {"Common", "ColorSensibilityLevelsFont", &T::ColorSensibilityLevelsFont, {}, clWindowText},
        {"Common", "ColorGroopPoolFont", &T::ColorGroopPoolFont, {}, clWindowText},
        {"Common", "ColorTabTitle2Font", &T::ColorTabTitle2Font, {}, clWindowText},
        {"Common", "ColorMsgBoxTopBack", &T::ColorMsgBoxTopBack, {}, clWindow},
        {"Common", "ColorMsgBoxBottomBack", &T::ColorMsgBoxBottomBack, {}, clBtnFace},
        {"Common", "ColorRibbonBack", &T::ColorRibbonBack, clBtnFace, clBtnFace},
        {"Common", "ColorTabNotSelectedBack", &T::ColorTabNotSelectedBack, clBtnFace, clBtnFace},
        {"Common", "ColorModeFont", &T::ColorModeFont, clWindowText, clWindowText},
        {"Scan", "ColorStatsFont", &T::ColorStatsFont, {}, clWindowText},
        {"Scan", "ColorStatsBack", &T::ColorStatsBack, {}, clBtnFace},
        {"Scan", "ColorGroupFont", &T::ColorGroupFont, {}, clWindowText},
        {"Scan", "ColorColumnFont", &T::ColorColumnFont, {}, clWindowText},
        {"Scan", "ColorColumnMasterFileFont", &T::ColorColumnMasterFileFont, {}, clWindowText},
        {"Scan", "ColorDataPathFont", &T::ColorDataPathFont, {}, clWindowText},
        {"Scan", "ColorDataFilenameFont", &T::ColorDataFilenameFont, {}, clWindowText},
        {"Scan", "ColorDataSizeFont", &T::ColorDataSizeFont, {}, clWindowText},
        {"Scan", "ColorDataDateFont", &T::ColorDataDateFont, {}, clWindowText},
        {"Scan", "ColorDataExtraFont", &T::ColorDataExtraFont, {}, clWindowText},
        {"Scan", "ColorDataBack", &T::ColorDataBack, {}, clWindow},
        {"Scan", "ColorCellFixedBack", &T::ColorCellFixedBack, {}, clBtnFace},
        {"Scan", "ColorCellBack", &T::ColorCellBack, {}, clWindow},
        {"Scan", "ColorCellMasterFileBack", &T::ColorCellMasterFileBack, {}, clWindow},
        {"Scan", "ColorCellSelectedBack", &T::ColorCellSelectedBack, {}, clHighlight},
        {"Scan", "ColorMessageFont", &T::ColorMessageFont, {}, clWindowText},
        {"Scan", "ColorProgressBarFont", &T::ColorProgressBarFont, {}, clWindowText},
        {"Scan", "ColorProgressBarBack", &T::ColorProgressBarBack, {}, clBtnFace},
    };
    return keys;
}

void LoadThemeColours(const UnicodeString& iniFile, TThemeData& data, bool warn) {
    TThemeIni ini;
    // A failed load gives each colour its NoFile colour and reads no key.
    if (!ini.Load(iniFile)) {
        // Black on black would hide every text: the desktop's colours instead.
        for (const TThemeColorKey& k : ThemeColorKeys())
            data.*k.Field = k.NoFile;
        if (warn && Logs)
            Logs->Log("Theme", 101, "LoadThemeColours", "Theme colours unreadable, desktop colours used",
                      llWarning, iniFile, -1, false);
        return;
    }
    QStringList bad;
    for (const TThemeColorKey& k : ThemeColorKeys()) {
        // A missing key reads as "", which fails TryStrToInt64 and falls back to NotNumber without
        // being reported; only a non-empty value that does not parse is listed.
        const QString value = ini.ReadString(k.Section, k.Key, "");
        std::int64_t number = 0;
        if (!value.isEmpty() && !TryStrToInt64(value, &number)) bad << QString(k.Key) + "=" + value;
        // Every field is written, so no colour of a previously loaded theme survives.
        data.*k.Field = ThemeColor(value, k.NotNumber);
    }
    if (!bad.isEmpty())
        if (warn && Logs)
            Logs->Log("Theme", 102, "LoadThemeColours", "Theme colours that are not numbers", llWarning,
                      iniFile + "\r\n" + bad.join("\r\n"), -1, false);
}
