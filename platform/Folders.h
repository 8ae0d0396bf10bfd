// Per-user folders: the data folder (log, tables, storage folder) under the XDG
// data home and the settings under the XDG config home. Folders the program
// creates for itself get mode 0700.
//
// The home folder "~" is $HOME when it is an absolute path, else the one the
// password database gives the user (getpwuid_r), as login does; a folder is
// never made relative to the current folder or under "/" for want of a home.
// Where neither is known, the folders below that need it are "" and the
// program refuses to start.
#pragma once

#include "platform/Types.h"

// The user's home folder, cleaned; "" when none is known.
UnicodeString GetUserHomeFolder();
// $XDG_DATA_HOME, or ~/.local/share; no trailing "/"; "" without either.
UnicodeString GetUserDataHome();
// $XDG_CONFIG_HOME, or ~/.config; no trailing "/"; "" without either.
UnicodeString GetUserConfigHome();
// $XDG_CACHE_HOME, or ~/.cache; no trailing "/"; "" without either.
UnicodeString GetUserCacheHome();
// The user's Pictures folder (XDG user dirs, else ~/Pictures); "" without a home.
UnicodeString GetUserPicturesFolder();
// The folder of the running executable; no trailing "/".
UnicodeString GetExecutableFolder();

// Creates the folder and every missing parent with mode 0700; true when it exists afterwards.
bool ForceDirectories(const UnicodeString& path);
