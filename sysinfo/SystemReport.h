// The system report: what the log's "Computer" entry says about the machine.
//
// GetSystemInfoText builds it once per start: the processor and memory, the
// computer name, two machine ids (the MAC id and the install-disk id), the user,
// the operating system, the board, the user's language, one line per mounted
// disk, the network adapters and a compact computer summary. Every routine
// computes its text afresh and keeps nothing; none throws, and a value that
// cannot be read gives its empty or "?" text, so the report never stops the
// program from starting. The report goes only into the log.
//
// Every source is a member of TReportSources, so that tests compare the exact
// texts over fake trees; SystemReportSources() reads this machine.
#pragma once

#include "sysinfo/DiskInfo.h"

#include <cstdint>
#include <functional>
#include <vector>

// One network interface with a link-layer address, as getifaddrs lists it.
struct TLinkAddress {
    UnicodeString Name;
    std::vector<unsigned char> Address;
};

// The kernel's names of the running system (uname).
struct TUname {
    UnicodeString Release, Version, Machine;
};

struct TReportSources {
    TDiskSources Disks = SystemDiskSources();
    UnicodeString ProcRoot = "/proc";
    UnicodeString SysRoot = "/sys";
    UnicodeString OsReleaseFile = "/etc/os-release";
    // Every interface with a link-layer address; false when the list cannot be had.
    std::function<bool(std::vector<TLinkAddress>*)> LinkAddresses;
    // The node field (bytes 10 to 15) of a time-based UUID; zeros when none was made.
    std::function<void(unsigned char node[6])> UuidNode;
    std::function<int()> ProcessorCount;
    std::function<UnicodeString()> RamText;
    // Empty when the name cannot be read.
    std::function<UnicodeString()> ComputerName;
    std::function<bool(UnicodeString*)> UserName;
    std::function<bool()> IsAdmin;
    // The user's language as a locale name ("en_US.UTF-8", "fr-CA", "C").
    std::function<UnicodeString()> LocaleName;
    std::function<TUname()> Uname;
    // The path of the program's own executable file.
    std::function<UnicodeString()> ExecutablePath;
};

const TReportSources& SystemReportSources();

UnicodeString GetSystemInfoText(const TReportSources& s = SystemReportSources());

// "0x" primary " 0x" sub, the Windows language-id pair of the user's locale;
// stores the two numbers where given.
UnicodeString GetLanguageIdText(int* primary, int* sub, const TReportSources& s = SystemReportSources());
// The pair of a locale name; 0 and 0 for a language without one.
void LanguageIdOfLocale(const UnicodeString& localeName, int* primary, int* sub);

// One line per real mount, ordered by mount point; compact: type, product and serial only.
UnicodeString GetDisksText(bool compact, const TReportSources& s = SystemReportSources());
// The line of one disk information record.
UnicodeString DiskLineText(const TDiskInfo& info, bool compact);

// One line per adapter with a 6-byte address, then the UUID line.
UnicodeString GetMacsText(const TReportSources& s = SystemReportSources());
// The address that stands for the machine: the single Ethernet adapter, else the
// single Wi-Fi one, else the single Bluetooth one, else the UUID node.
std::uint64_t GetMacId(const TReportSources& s = SystemReportSources());
// 12 upper-case hexadecimal digits, the last address byte first.
UnicodeString MacText(std::uint64_t mac);

UnicodeString GetComputerSummaryText(const TReportSources& s = SystemReportSources());
// From the descriptor texts of the disk that holds the executable and a fixed salt.
std::uint64_t GetInstallDiskId(const TReportSources& s = SystemReportSources());
std::uint64_t InstallDiskIdOf(const TDiskInfo& info);

UnicodeString GetOsVersionText(const TReportSources& s = SystemReportSources());
UnicodeString GetOsProductText(bool compact, const TReportSources& s = SystemReportSources());

UnicodeString GetCpuText(const TReportSources& s = SystemReportSources());
UnicodeString GetBiosText(bool compact, const TReportSources& s = SystemReportSources());
// "(BIOS);", "(UEFI);", "(MAX);" or "(?);".
UnicodeString FirmwareTypeText(int firmwareType);

// Upper-case hexadecimal, at least minDigits digits.
UnicodeString HexText(std::uint64_t value, int minDigits);
