// The version code that other subsystems test (WinVer & 0x2000100 selects the
// older user-interface paths, and so on).
//
// ClassifyWindowsVersion is the classification of the code from the facts of a
// system (product type, version, service pack, product name, suite). This
// platform reports the facts of a current workstation, so that the code selects
// the modern paths everywhere.
#pragma once

#include <QString>
#include <cstdint>

struct TVersionFacts {
    bool workstation = true;
    unsigned major = 0, minor = 0, servicePack = 0;
    QString productName;     // empty when it cannot be read
    bool homeServer = false; // suite mask has VER_SUITE_WH_SERVER
    bool serverR2 = false;   // SM_SERVERR2
};

std::uint32_t ClassifyWindowsVersion(const TVersionFacts& facts);
std::uint32_t GetWindowsVersion();

// Set once by the program entry.
extern std::uint32_t WinVer;

constexpr std::uint32_t kWinVerXpFamilyMask = 0x2000100;
