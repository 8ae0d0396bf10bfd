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

#include <compare>
#include <cstdint>
#include <optional>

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

// --- Product-specific routines ---------------------------------------------

// The freedesktop thumbnail cache ($XDG_CACHE_HOME/thumbnails) for the start-up
// log: "Thumbnails cache location:" + the folder + "\r\n", then one line per
// folder of thumbnails (normal, large, fail, ...), in name order:
// name "\tDate=" its last write (UTC, "DD/MM/YYYY hh:mm:ss") "\tFilesize=" the
// bytes of its thumbnails "\r\n". "" when the cache holds no thumbnail.
UnicodeString GetThumbnailCacheListing();
UnicodeString GetThumbnailCacheListingIn(const UnicodeString& folder);

struct TVersion {
    std::int32_t Major = 0;
    std::int32_t Minor = 0;
    auto operator<=>(const TVersion&) const = default;
};
// "major.minor", both decimal: the minor part is a number, not a fraction
// ("3.003" is (3, 3), "3.10" above "3.9"). A text without a point gives (0, 0);
// a text that is not a version (it comes from the network) gives no version.
std::optional<TVersion> ParseVersion(const UnicodeString& text);

// Image format codes by extension, compared in lower case.
enum TImageFormat : int { ifJPEG = 1, ifPNG = 2, ifBMP = 3, ifTIFF = 4, ifGIF = 5, ifOther = 6 };
int GetImageFormatOfFile(const UnicodeString& path);

enum TPixelFormat : int { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };
// Bits per pixel; 0 for pfDevice, pfCustom and any other value.
int PixelFormatBits(int pixelFormat);
