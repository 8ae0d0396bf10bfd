// The product's fixed names and locations.
//
// Two path components (A, B) and the product name are kept scrambled in the
// program's data. On this platform:
//   GetRegistryKeyPath  "Software\A\B\CVN", the settings key; the settings file
//                       is GetSettingsFilePath() (an INI file per user)
//   GetDataFolder       $XDG_DATA_HOME/A/B/CVN   (log, "DB" tables)
//   GetMovedFolder      $XDG_DATA_HOME/A/B/Moved (the storage folder)
// Nothing is cached, tested or created here.
#pragma once

#include "platform/Types.h"

UnicodeString GetRegistryKeyPath();
UnicodeString GetDataFolder();
UnicodeString GetMovedFolder();
// The INI file that stands for the settings key: $XDG_CONFIG_HOME/A/B/CVN.ini.
UnicodeString GetSettingsFilePath();
// The product name of the log's version line.
UnicodeString GetProductName();

// Joins a base with the key's components; exposed so that the rule can be tested
// with any base. sep is "\" for the key path and "/" for folders.
UnicodeString ComposeProductPath(const UnicodeString& base, const UnicodeString& sep,
                                 const UnicodeString& last);
