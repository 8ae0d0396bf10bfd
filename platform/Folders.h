// Per-user folders: the data folder (log, tables, storage folder) under the XDG
// data home and the settings under the XDG config home. Folders the program
// creates for itself get mode 0700.
#pragma once

#include "platform/Types.h"

// $XDG_DATA_HOME, or ~/.local/share; no trailing "/".
UnicodeString GetUserDataHome();
// $XDG_CONFIG_HOME, or ~/.config; no trailing "/".
UnicodeString GetUserConfigHome();
// $XDG_CACHE_HOME, or ~/.cache; no trailing "/".
UnicodeString GetUserCacheHome();
// The user's Pictures folder (XDG user dirs, else ~/Pictures).
UnicodeString GetUserPicturesFolder();
// The folder of the running executable; no trailing "/".
UnicodeString GetExecutableFolder();

// Creates the folder and every missing parent with mode 0700; true when it exists afterwards.
bool ForceDirectories(const UnicodeString& path);
