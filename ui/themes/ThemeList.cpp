/*
 * Finds the installed themes and maps a saved theme name to its folder: a name that is not found
 * falls back to the first theme, and a name holding a separator or a dot entry is refused.
 */
#include "ui/themes/ThemeList.h"

#include "platform/Folders.h"

#include <QDir>

UnicodeString ThemesFolder() {
    return GetExecutableFolder() + "/Themes";
}

QStringList ThemeFolderNames(const UnicodeString& themesFolder) {
    return QDir(themesFolder).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

int ThemeIndexOf(const QStringList& names, const UnicodeString& saved) {
    if (names.isEmpty()) return -1;
    const qsizetype i = names.indexOf(saved);
    return i < 0 ? 0 : static_cast<int>(i);
}

UnicodeString ThemeFolderOf(const UnicodeString& themesFolder, const UnicodeString& name) {
    // A theme is one folder directly under "Themes"; the empty name is "Themes" itself.
    if (name.contains(u'/') || name.contains(u'\\') || name == "." || name == "..") return {};
    return name.isEmpty() ? themesFolder : themesFolder + "/" + name;
}
