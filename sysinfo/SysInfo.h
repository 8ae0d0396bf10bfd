// The system report: memory snapshots and the size and frequency texts.
//
// GetMemorySnapshot gives the labelled block of memory counters that the log's
// first and last entries and the scans' status entries carry as their dump.
#pragma once

#include "platform/Types.h"

#include <cstdint>

struct TPerformanceInformation;
struct TProcessMemoryCounters;

// The global memory status, as GlobalMemoryStatusEx gives it.
struct TMemoryStatus {
    std::uint32_t MemoryLoad = 0; // per cent of physical memory in use
    std::uint64_t TotalPhys = 0, AvailPhys = 0, TotalPageFile = 0, AvailPageFile = 0;
};
TMemoryStatus GlobalMemoryStatus();

UnicodeString GetMemorySnapshot();
// The snapshot from given counters; perfResult and procResult are the wrappers' results.
UnicodeString FormatMemorySnapshot(int perfResult, const TPerformanceInformation& perf,
                                   const TMemoryStatus& status, int procResult,
                                   const TProcessMemoryCounters& proc);
UnicodeString GetRamText();

// Count with a power-of-1024 prefix (" Ki" ... " Pi"); the caller appends the unit.
UnicodeString FormatByteSize(std::int64_t count, int decimals);
// Count with a power-of-1000 prefix (" K" ... " P").
UnicodeString FormatFrequency(std::int64_t count, int decimals);
// The same with a given decimal separator (the user's locale's in the two above).
UnicodeString FormatByteSize(std::int64_t count, int decimals, QChar separator);
UnicodeString FormatFrequency(std::int64_t count, int decimals, QChar separator);

// The number of processors available to the process, asked at each call; at least 1.
int GetNumberOfProcessors();
