/*
 * Builds the process-wide TReportSources, whose fields point at functions that read the running
 * system: link-layer addresses, a time-based UUID's node, the host name, the effective user and
 * whether it administers the machine, the locale, uname and the executable's path. The table is
 * built once, on the first call, and every call returns that same table.
 */
#include "sysinfo/SystemReport.h"

#include "sysinfo/SysInfo.h"

#include <QFile>
#include <QLocale>

#include <climits>
#include <cstring>
#include <grp.h>
#include <ifaddrs.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

namespace {

// Groups whose members may administer the machine.
const char* const kAdminGroups[] = {"sudo", "wheel", "admin"};
constexpr int kMaxGroups = 1024;
constexpr int kUserBufferBytes = 16384;

// Keeps only AF_PACKET entries, which carry an interface's hardware address; out is cleared first,
// so a failure leaves it empty.
bool linkAddresses(std::vector<TLinkAddress>* out) {
    out->clear();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    // The whole list, however long.
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET || !a->ifa_name) continue;
        const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // The reported length is clamped to the size of sll_addr, so a bad length cannot read past
        // it.
        const int length = std::min<int>(ll->sll_halen, sizeof ll->sll_addr);
        out->push_back({QString::fromLocal8Bit(a->ifa_name),
                        std::vector<unsigned char>(ll->sll_addr, ll->sll_addr + length)});
    }
    freeifaddrs(list);
    return true;
}

void uuidNode(unsigned char node[6]) {
    uuid_t uuid{}; // zeros, should no UUID be made
    uuid_generate_time(uuid);
    // Bytes 10 to 15 of a time-based UUID hold its node field.
    std::memcpy(node, uuid + 10, 6);
}

UnicodeString computerName() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back so that the terminator written below always fits.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    name[sizeof name - 1] = 0; // a truncated name may come without its terminator
    return QString::fromLocal8Bit(name);
}

bool userName(UnicodeString* name) {
    passwd entry{};
    passwd* result = nullptr;
    std::vector<char> buffer(kUserBufferBytes);
    // Fails when the 16 KiB buffer is too small or when the user has no entry.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || !result) return false;
    *name = QString::fromLocal8Bit(result->pw_name);
    return true;
}

bool isAdmin() {
    // Root counts as an administrator; any other user counts only through membership in one of the
    // named groups.
    if (geteuid() == 0) return true;
    gid_t groups[kMaxGroups];
    // A failure, including more than 1024 groups, returns -1, so the loop is skipped and the user
    // is not an administrator.
    const int count = getgroups(kMaxGroups, groups);
    for (int i = 0; i < count; ++i) {
        const group* g = getgrgid(groups[i]);
        if (!g || !g->gr_name) continue;
        for (const char* admin : kAdminGroups)
            if (std::strcmp(g->gr_name, admin) == 0) return true;
    }
    return false;
}

UnicodeString localeName() {
    const QStringList ui = QLocale::system().uiLanguages();
    // The first UI language, or the locale's name when the system gives none.
    return ui.isEmpty() ? QLocale::system().name() : ui.first();
}

TUname unameOf() {
    utsname u{};
    // On failure every field is empty, so the bit count in the report becomes 0.
    if (uname(&u) != 0) return {};
    return {QString::fromLocal8Bit(u.release), QString::fromLocal8Bit(u.version),
            QString::fromLocal8Bit(u.machine)};
}

UnicodeString executablePath() {
    char path[PATH_MAX] = {};
    // readlink writes no terminator, so only its n bytes are used; a result of 0 or -1 gives an
    // empty path.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? QFile::decodeName(QByteArray(path, static_cast<int>(n))) : QString();
}

} // namespace

const TReportSources& SystemReportSources() {
    // The lambda runs once, with a static's thread-safe initialisation.
    static const TReportSources sources = [] {
        TReportSources s;
        s.LinkAddresses = linkAddresses;
        s.UuidNode = uuidNode;
        s.ProcessorCount = GetNumberOfProcessors;
        s.RamText = GetRamText;
        s.ComputerName = computerName;
        s.UserName = userName;
        s.IsAdmin = isAdmin;
        s.LocaleName = localeName;
        s.Uname = unameOf;
        s.ExecutablePath = executablePath;
        return s;
    }();
    return sources;
}
