// The system counters the system report reads: process and system memory, the
// firmware type and the network adapters, from /proc, /sys and getifaddrs.
// They keep the names of optional system functions looked up once at start-up,
// and tell a missing source apart from a failed call.
//
// Results: -1 the function is missing (its /proc file cannot be read at
// start-up); 0 success; otherwise an errno value.
#pragma once

#include <cstddef>
#include <cstdint>

// Process memory, in bytes.
struct TProcessMemoryCounters {
    std::uint64_t PrivateUsage = 0;       // anonymous resident + swapped (RssAnon + VmSwap)
    std::uint64_t PeakPagefileUsage = 0;  // peak virtual size (VmPeak)
    std::uint64_t WorkingSetSize = 0;     // resident (VmRSS)
    std::uint64_t PeakWorkingSetSize = 0; // peak resident (VmHWM)
};

// System memory, counts of pages of PageSize bytes.
struct TPerformanceInformation {
    std::uint64_t CommitTotal = 0; // Committed_AS
    std::uint64_t CommitLimit = 0; // CommitLimit
    std::uint64_t CommitPeak = 0;  // no peak is kept here: the current commit
    std::uint64_t PhysicalTotal = 0;
    std::uint64_t PhysicalAvailable = 0;
    std::uint64_t PageSize = 0;
};

// One network adapter address.
struct TAdapterAddress {
    char Name[64];
    int Family;       // AF_INET, AF_INET6 or AF_PACKET
    char Address[64]; // numeric text; the hardware address for AF_PACKET
    unsigned Flags;   // IFF_*
};
constexpr int ERROR_BUFFER_OVERFLOW = 111;

int GetProcessMemoryInfoOpt(TProcessMemoryCounters* counters);
int GetPerformanceInfoOpt(TPerformanceInformation* info);
// 1 BIOS, 2 UEFI; 0 when it cannot be told; -1 missing.
int GetFirmwareTypeOpt();
// Fills up to *size bytes of TAdapterAddress records; ERROR_BUFFER_OVERFLOW and
// the size needed in *size when they do not fit.
int GetAdaptersAddressesOpt(int family, unsigned flags, void* reserved, TAdapterAddress* addresses,
                            unsigned long* size);

// Test seam: parses /proc-style text.
bool ParseProcessStatus(const char* text, TProcessMemoryCounters* counters);
bool ParseMemInfo(const char* text, std::uint64_t pageSize, TPerformanceInformation* info);
