/*
 * Reads the machine's memory counters and turns them into texts. GlobalMemoryStatus combines the
 * performance-info wrapper's page counts with the swap figures from sysinfo. GetMemorySnapshot
 * gathers those counters and the process counters, warns through the log when a wrapper fails, and
 * hands everything to FormatMemorySnapshot for the labelled kB block. FormatByteSize and
 * FormatFrequency share formatScaled, which picks a power-of-1024 or power-of-1000 prefix from the
 * count's size. The separator is the system locale's decimal point unless a caller passes one.
 */
#include "sysinfo/SysInfo.h"

#include "core/Format.h"
#include "core/Logs.h"
#include "core/SystemCounters.h"

#include <QLocale>

#include <cmath>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace {

QString u(std::uint64_t v) {
    return QString::number(v);
}

// The log may not exist yet (its own constructor takes the first snapshot):
// then the warning goes nowhere.
void warn(int line, const char* description, int code) {
    // The error code goes into the entry's dump text as a decimal number, and the entry's own
    // error argument is -1.
    if (Logs)
        Logs->Log("SysInfo", line, "GetMemorySnapshot", description, llWarning, QString::number(code), -1,
                  false);
}

QString formatScaled(std::int64_t n, int decimals, QChar separator, bool binary) {
    // Zero and negative counts take no prefix: 0 gives "0 " and -5 gives "-5 ".
    if (n <= 0) return n == 0 ? QStringLiteral("0 ") : QString::number(n) + " ";
    static const char* const kBinary[] = {"", " Ki", " Mi", " Gi", " Ti", " Pi"};
    static const char* const kDecimal[] = {"", " K", " M", " G", " T", " P"};
    int h = 0;
    if (binary) {
        // h is the index of the highest set bit, floor(log2 n); n is positive here, so the count
        // of leading zeros is defined. For example, 1536 gives h = 10.
        h = 63 - __builtin_clzll(static_cast<unsigned long long>(n));
    } else {
        // h counts the decimal digits after the first, floor(log10 n): 2500000 gives h = 6.
        for (std::int64_t v = n; v >= 10; v /= 10)
            ++h;
    }
    const int step = binary ? 10 : 3;
    // Below the first step (under 1024 in binary, under 1000 in decimal) the count is printed
    // whole, without decimals or prefix.
    if (h < step) return QString::number(n) + " ";
    // k is the prefix index, capped at 5 (P). For example, 1536 in binary gives k = 1 and q = 1.5
    // with " Ki", and 2500000 in decimal gives k = 2 and q = 2.5 with " M".
    const int k = std::min(h / step, 5);
    const long double divisor = binary ? std::ldexp(1.0L, 10 * k) : std::pow(1000.0L, k);
    long double q = static_cast<long double>(n) / divisor;
    if (k >= 2) q = static_cast<float>(q); // single precision from the second step on
    return FormatFixed(q, decimals, separator) + (binary ? kBinary[k] : kDecimal[k]);
}

QChar localeSeparator() {
    const QString s = QLocale::system().decimalPoint();
    // Only the first character of the locale's decimal point is used, and an empty one falls back
    // to '.'.
    return s.isEmpty() ? QChar('.') : s.at(0);
}

} // namespace

UnicodeString FormatByteSize(std::int64_t count, int decimals, QChar separator) {
    return formatScaled(count, decimals, separator, true);
}
UnicodeString FormatFrequency(std::int64_t count, int decimals, QChar separator) {
    return formatScaled(count, decimals, separator, false);
}
UnicodeString FormatByteSize(std::int64_t count, int decimals) {
    return FormatByteSize(count, decimals, localeSeparator());
}
UnicodeString FormatFrequency(std::int64_t count, int decimals) {
    return FormatFrequency(count, decimals, localeSeparator());
}

TMemoryStatus GlobalMemoryStatus() {
    TMemoryStatus s;
    TPerformanceInformation perf;
    struct sysinfo si {};
    // Both sources must answer; otherwise every field stays zero, MemoryLoad included.
    if (GetPerformanceInfoOpt(&perf) == 0 && sysinfo(&si) == 0) {
        s.TotalPhys = perf.PhysicalTotal * perf.PageSize;
        s.AvailPhys = perf.PhysicalAvailable * perf.PageSize;
        const std::uint64_t swapTotal = static_cast<std::uint64_t>(si.totalswap) * si.mem_unit;
        const std::uint64_t swapFree = static_cast<std::uint64_t>(si.freeswap) * si.mem_unit;
        // The page-file figures are physical memory plus swap.
        s.TotalPageFile = s.TotalPhys + swapTotal;
        s.AvailPageFile = s.AvailPhys + swapFree;
        // The zero-total guard avoids a division by zero. For example, 8 GiB total with 2 GiB
        // available gives a load of 75.
        if (s.TotalPhys)
            s.MemoryLoad = static_cast<std::uint32_t>((s.TotalPhys - s.AvailPhys) * 100 / s.TotalPhys);
    }
    return s;
}

UnicodeString FormatMemorySnapshot(int perfResult, const TPerformanceInformation& perf,
                                   const TMemoryStatus& status, int procResult,
                                   const TProcessMemoryCounters& proc) {
    // A failed performance read gives an empty text.
    if (perfResult != 0) return {};
    // Pages are divided by 1024 first, then multiplied by the page size: steps of PageSize kB.
    auto kb = [&](std::uint64_t pages) { return u(pages / 1024 * perf.PageSize); };
    QString s = "Memory snapshot:";
    s += "CommitTotal=\t\t" + kb(perf.CommitTotal) + " kB\r\n";
    s += "CommitLimit=\t\t" + kb(perf.CommitLimit) + " kB\r\n";
    s += "CommitPeak=\t\t\t" + kb(perf.CommitPeak) + " kB\r\n";
    s += "PhysicalTotal=\t\t" + kb(perf.PhysicalTotal) + " kB\r\n";
    s += "PhysicalAvailable=\t" + kb(perf.PhysicalAvailable) + " kB\r\n";
    s += "MemoryLoad=\t\t\t" + u(status.MemoryLoad) + " %\r\n";
    s += "TotalPhys=\t\t\t" + u(status.TotalPhys / 1024) + " kB\r\n";
    s += "AvailPhys=\t\t\t" + u(status.AvailPhys / 1024) + " kB\r\n";
    s += "TotalPageFile=\t\t" + u(status.TotalPageFile / 1024) + " kB\r\n";
    s += "AvailPageFile=\t\t" + u(status.AvailPageFile / 1024) + " kB\r\n";
    // Without process counters, the block ends after the system figures.
    if (procResult != 0) return s;
    s += "VirtualMemory.PrivateUsage=\t\t" + u(proc.PrivateUsage / 1024) +
         " kB \tPeak=" + u(proc.PeakPagefileUsage / 1024) + " kB\r\n";
    s += "PhysicalMemory.WorkingSetSize=\t" + u(proc.WorkingSetSize / 1024) +
         " kB \tPeak=" + u(proc.PeakWorkingSetSize / 1024) + " kB\r\n";
    return s;
}

UnicodeString GetMemorySnapshot() {
    TPerformanceInformation perf;
    const int perfResult = GetPerformanceInfoOpt(&perf);
    // Only a failed performance read ends the snapshot early. A failed process read just warns,
    // and FormatMemorySnapshot then leaves out the two process lines.
    if (perfResult != 0) {
        warn(1027, "Cannot access to function GetPerformanceInfo in Psapi.dll.", perfResult);
        return {};
    }
    const TMemoryStatus status = GlobalMemoryStatus();
    TProcessMemoryCounters proc;
    const int procResult = GetProcessMemoryInfoOpt(&proc);
    if (procResult != 0)
        warn(1057, "Cannot access to function GetProcessMemoryInfo in Psapi.dll.", procResult);
    return FormatMemorySnapshot(perfResult, perf, status, procResult, proc);
}

UnicodeString GetRamText() {
    const TMemoryStatus s = GlobalMemoryStatus();
    // Both sizes have no decimals, and the prefix runs straight into "Bytes.".
    return FormatByteSize(static_cast<std::int64_t>(s.AvailPhys), 0) + "Bytes." + " / " +
           FormatByteSize(static_cast<std::int64_t>(s.TotalPhys), 0) + "Bytes.";
}

int GetNumberOfProcessors() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on error, so any result below 1 is reported as 1.
    return n > 0 ? static_cast<int>(n) : 1;
}
