/*
 * GetWindowsVersion always returns kWinVerModern; WinVer holds zero until assigned.
 */
#include "core/WinVersion.h"

std::uint32_t WinVer = 0;

std::uint32_t GetWindowsVersion() {
    return kWinVerModern;
}
