// The version code that the program's paths test (WinVer). It stood for the
// running Windows edition; on this platform it is always the code of a
// current workstation, so that every test of it selects the modern paths.
// The system report prints it after "WinVer=0x".
#pragma once

#include <cstdint>

// The code of a current workstation (Windows 10).
constexpr std::uint32_t kWinVerModern = 0x100000;

std::uint32_t GetWindowsVersion();

// Set once by the program entry.
extern std::uint32_t WinVer;
