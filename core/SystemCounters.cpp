/*
 * Gathers process and system memory from /proc, the firmware type from /sys and interface
 * addresses from getifaddrs. A static Bound, built at load, records which of these sources were
 * there. GetProcessMemoryInfoOpt, GetPerformanceInfoOpt and GetFirmwareTypeOpt return -1 at once
 * when their source was missing, and otherwise read it afresh on each call. Both parsers find
 * values with the line scanner field and scale its kB values, to bytes or to pages.
 */
#include "core/SystemCounters.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <string>
#include <unistd.h>

namespace {

// Reads in 4096-byte chunks until fread returns 0, so a read error part-way through still returns
// true with what was read.
bool readFile(const char* path, std::string& out) {
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out.clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return true;
}

// The value in kB of "Name:   1234 kB"; false when absent.
bool field(const char* text, const char* name, std::uint64_t& kb) {
    const size_t len = std::strlen(name);
    // Tests text itself, then each character after a newline, so only line starts match, and the
    // ':' check keeps "Rss" from matching "RssAnon:". strtoull skips the blanks and stops at "
    // kB". When the name is absent, kb keeps whatever the caller preset.
    for (const char* p = text; p && *p; p = std::strchr(p, '\n')) {
        if (*p == '\n') ++p;
        if (std::strncmp(p, name, len) == 0 && p[len] == ':') {
            kb = std::strtoull(p + len + 1, nullptr, 10);
            return true;
        }
    }
    return false;
}

struct Bound {
    bool processStatus, memInfo, firmware;
    Bound() {
        std::string s;
        processStatus = readFile("/proc/self/status", s);
        memInfo = readFile("/proc/meminfo", s);
        firmware = access("/sys/firmware", F_OK) == 0;
    }
};

// Looked up once, before anything else runs.
const Bound bound;

} // namespace

bool ParseProcessStatus(const char* text, TProcessMemoryCounters* c) {
    std::uint64_t rssAnon = 0, swap = 0, peak = 0, rss = 0, hwm = 0;
    // Only VmRSS is required, and missing optional fields stay 0; for example, RssAnon 1000 and
    // VmSwap 24 give a PrivateUsage of 1024 * 1024 bytes.
    if (!field(text, "VmRSS", rss)) return false;
    field(text, "RssAnon", rssAnon);
    field(text, "VmSwap", swap);
    field(text, "VmPeak", peak);
    field(text, "VmHWM", hwm);
    c->PrivateUsage = (rssAnon + swap) * 1024;
    c->PeakPagefileUsage = peak * 1024;
    c->WorkingSetSize = rss * 1024;
    c->PeakWorkingSetSize = hwm * 1024;
    return true;
}

bool ParseMemInfo(const char* text, std::uint64_t pageSize, TPerformanceInformation* info) {
    std::uint64_t total = 0, avail = 0, committed = 0, limit = 0;
    if (!field(text, "MemTotal", total) || !field(text, "MemAvailable", avail)) return false;
    field(text, "Committed_AS", committed);
    field(text, "CommitLimit", limit);
    // Holds the page size in kB, at least 1 so a page under 1024 bytes never divides by zero; with
    // 4096 it is 4, and MemTotal 16384000 kB becomes 4096000 pages.
    const std::uint64_t kbPerPage = pageSize / 1024 ? pageSize / 1024 : 1;
    info->PageSize = pageSize;
    info->CommitTotal = committed / kbPerPage;
    info->CommitLimit = limit / kbPerPage;
    info->CommitPeak = info->CommitTotal;
    info->PhysicalTotal = total / kbPerPage;
    info->PhysicalAvailable = avail / kbPerPage;
    return true;
}

int GetProcessMemoryInfoOpt(TProcessMemoryCounters* counters) {
    if (!bound.processStatus) return -1;
    std::string s;
    // EIO covers a failure that left errno at 0.
    if (!readFile("/proc/self/status", s)) return errno ? errno : EIO;
    return ParseProcessStatus(s.c_str(), counters) ? 0 : EIO;
}

int GetPerformanceInfoOpt(TPerformanceInformation* info) {
    if (!bound.memInfo) return -1;
    std::string s;
    if (!readFile("/proc/meminfo", s)) return errno ? errno : EIO;
    const long page = sysconf(_SC_PAGESIZE);
    // A failed sysconf (-1) falls back to 4096-byte pages.
    return ParseMemInfo(s.c_str(), page > 0 ? static_cast<std::uint64_t>(page) : 4096, info) ? 0 : EIO;
}

int GetFirmwareTypeOpt() {
    if (!bound.firmware) return -1;
    return access("/sys/firmware/efi", F_OK) == 0 ? 2 : 1;
}

int GetAdaptersAddressesOpt(int family, unsigned /*flags*/, void* /*reserved*/, TAdapterAddress* addresses,
                            unsigned long* size) {
    if (!size) return EINVAL;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return errno;
    unsigned long count = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next)
        if (a->ifa_addr && (family == 0 || a->ifa_addr->sa_family == family)) ++count;
    // Counting and filling apply the same filter to the same list, so the fill never writes past
    // count records. A null buffer always gets ERROR_BUFFER_OVERFLOW, even when needed is 0.
    const unsigned long needed = count * sizeof(TAdapterAddress);
    if (!addresses || *size < needed) {
        *size = needed;
        freeifaddrs(list);
        return ERROR_BUFFER_OVERFLOW;
    }
    unsigned long i = 0;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || (family != 0 && a->ifa_addr->sa_family != family)) continue;
        TAdapterAddress& out = addresses[i++];
        std::memset(&out, 0, sizeof out);
        // A name longer than 63 bytes is cut and still ends in NUL.
        std::snprintf(out.Name, sizeof out.Name, "%s", a->ifa_name);
        out.Family = a->ifa_addr->sa_family;
        out.Flags = a->ifa_flags;
        if (out.Family == AF_INET || out.Family == AF_INET6) {
            const socklen_t len = out.Family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
            // A failed lookup leaves Address empty from the memset, as do families other than
            // these three.
            getnameinfo(a->ifa_addr, len, out.Address, sizeof out.Address, nullptr, 0, NI_NUMERICHOST);
        } else if (out.Family == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
            int pos = 0;
            // Writes at most 8 hex bytes joined by '-'; a 6-byte address gives
            // "00-1A-2B-3C-4D-5E", 17 characters.
            for (int b = 0; b < ll->sll_halen && b < 8; ++b)
                pos += std::snprintf(out.Address + pos, sizeof out.Address - pos, b ? "-%02X" : "%02X",
                                     ll->sll_addr[b]);
        }
    }
    *size = needed;
    freeifaddrs(list);
    return 0;
}
