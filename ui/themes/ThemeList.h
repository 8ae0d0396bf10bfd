// The installed themes: the folders under "Themes" beside the program.
#pragma once

#include "platform/Types.h"

#include <QStringList>

// The folder that holds the themes.
UnicodeString ThemesFolder();
// The names of the theme folders, hidden ones included, sorted by name; empty without the folder.
QStringList ThemeFolderNames(const UnicodeString& themesFolder);
// The entry equal to the saved name (letter case included), else 0; -1 for an empty list.
int ThemeIndexOf(const QStringList& names, const UnicodeString& saved);
// The theme's folder; empty when the name would lead out of the themes folder.
UnicodeString ThemeFolderOf(const UnicodeString& themesFolder, const UnicodeString& name);
