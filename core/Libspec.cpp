#include "core/Libspec.h"

#include "core/Charcrypt.h"
#include "platform/Folders.h"

namespace {

constexpr auto kComponentA = Charcrypt::MakeStoredText("Corvina", 0x3B);
constexpr auto kComponentB = Charcrypt::MakeStoredText("DuplicateFinder", 0xC4);
constexpr auto kProductName = Charcrypt::MakeStoredText("Corvina", 0x71);

} // namespace

UnicodeString ComposeProductPath(const UnicodeString& base, const UnicodeString& sep,
                                 const UnicodeString& last) {
    return base + sep + CharDecryptW(kComponentA.data()) + sep + CharDecryptW(kComponentB.data()) + sep +
           last;
}

UnicodeString GetRegistryKeyPath() {
    return ComposeProductPath("Software", "\\", "CVN");
}
UnicodeString GetDataFolder() {
    return ComposeProductPath(GetUserDataHome(), "/", "CVN");
}
UnicodeString GetMovedFolder() {
    return ComposeProductPath(GetUserDataHome(), "/", "Moved");
}
UnicodeString GetSettingsFilePath() {
    return ComposeProductPath(GetUserConfigHome(), "/", "CVN.ini");
}
UnicodeString GetProductName() {
    return CharDecryptW(kProductName.data());
}
