// The network adapters of the report. An adapter is an interface with a
// link-layer address (getifaddrs, AF_PACKET). Its interface type, in the IANA
// numbers the report prints, comes from /sys/class/net/<name>/type (ARPHRD_*)
// and, for Ethernet framing, wireless/ or phy80211 (Wi-Fi). Its description is
// its name and, in parentheses, its driver, else its bus ("bluetooth" for a
// Bluetooth network), else "virtual" for an interface with no device under it
// (bridges, veth, tun, VPNs), which never stands for the machine.
#include "sysinfo/SystemReport.h"

#include <QFileInfo>

#include <bit>

namespace {

constexpr int kIfEthernet = 6;
constexpr int kIfWifi = 71;
constexpr int kIfOther = 1;
constexpr int kIfPpp = 23;
constexpr int kIfLoopback = 24;
constexpr int kIfTunnel = 131;
constexpr int kArpEther = 1;
constexpr int kArpPpp = 512;
constexpr int kArpLoopback = 772;
constexpr int kArpIeee80211First = 801, kArpIeee80211Last = 803;
const int kArpTunnels[] = {768, 769, 776, 778, 823};

constexpr int kMacBytes = 6;
// An Ethernet address with fewer one-bits is taken for a made-up one.
constexpr int kMinMacOneBits = 20;
// Descriptions of virtual adapters, matched with case.
const char* const kVirtualNames[] = {"VirtualBox", "VMware", "VMnet", "vboxnet", "vmnet", "(virtual)"};

struct TAdapter {
    QString Description;
    std::uint64_t Mac = 0;
    int IfType = kIfOther;
};

QString linkName(const QString& path) {
    const QString target = QFileInfo(path).canonicalFilePath();
    return target.isEmpty() ? QString() : QFileInfo(target).fileName();
}

int ifTypeOf(const QString& dir) {
    QByteArray text;
    if (!ReadSmallFile(dir + "/type", &text)) return kIfOther;
    const int arp = text.trimmed().toInt();
    if (arp == kArpEther)
        return QFileInfo::exists(dir + "/wireless") || QFileInfo::exists(dir + "/phy80211") ? kIfWifi
                                                                                            : kIfEthernet;
    if (arp >= kArpIeee80211First && arp <= kArpIeee80211Last) return kIfWifi;
    if (arp == kArpLoopback) return kIfLoopback;
    if (arp == kArpPpp) return kIfPpp;
    for (int t : kArpTunnels)
        if (arp == t) return kIfTunnel;
    return kIfOther;
}

QString descriptionOf(const QString& name, const QString& dir) {
    QString driver = linkName(dir + "/device/driver");
    if (driver.isEmpty()) driver = linkName(dir + "/device/subsystem");
    if (driver.isEmpty()) driver = "virtual";
    return name + " (" + driver + ")";
}

std::uint64_t macValue(const unsigned char* b) {
    std::uint64_t v = 0;
    for (int i = kMacBytes - 1; i >= 0; --i)
        v = v << 8 | b[i];
    return v;
}

std::vector<TAdapter> adaptersOf(const TReportSources& s) {
    std::vector<TLinkAddress> links;
    std::vector<TAdapter> out;
    if (!s.LinkAddresses || !s.LinkAddresses(&links)) return out;
    for (const TLinkAddress& l : links) {
        if (l.Address.size() != kMacBytes) continue;
        const QString dir = s.SysRoot + "/class/net/" + l.Name;
        out.push_back({descriptionOf(l.Name, dir), macValue(l.Address.data()), ifTypeOf(dir)});
    }
    return out;
}

std::uint64_t uuidNodeValue(const TReportSources& s) {
    unsigned char node[kMacBytes] = {};
    if (s.UuidNode) s.UuidNode(node);
    return macValue(node);
}

bool isVirtual(const QString& description) {
    for (const char* word : kVirtualNames)
        if (description.contains(QLatin1String(word))) return true;
    return false;
}

struct TCandidates {
    int count = 0;
    std::uint64_t mac = 0;
    void add(std::uint64_t m) {
        ++count;
        mac = m;
    }
};

} // namespace

UnicodeString MacText(std::uint64_t mac) {
    return HexText(mac & 0xFFFFFFFFFFFFull, 12);
}

UnicodeString GetMacsText(const TReportSources& s) {
    QString t;
    for (const TAdapter& a : adaptersOf(s)) {
        t += a.IfType == kIfEthernet ? "Ethernet (" : a.IfType == kIfWifi ? "Wifi (" : "Other (";
        t += QString::number(a.IfType) + ") : " + a.Description + ". MAC=0x" + MacText(a.Mac) + "\r\n";
    }
    return t + "MacUUID (?). MAC=0x" + MacText(uuidNodeValue(s));
}

std::uint64_t GetMacId(const TReportSources& s) {
    TCandidates ethernet, wifi, bluetooth;
    for (const TAdapter& a : adaptersOf(s)) {
        if (a.IfType == kIfEthernet) {
            if (std::popcount(a.Mac) < kMinMacOneBits || isVirtual(a.Description)) continue;
            (a.Description.toLower().contains("bluetooth") ? bluetooth : ethernet).add(a.Mac);
        } else if (a.IfType == kIfWifi && !a.Description.contains("Microsoft")) {
            wifi.add(a.Mac);
        }
    }
    if (ethernet.count == 1) return ethernet.mac;
    if (ethernet.count == 0 && wifi.count == 1) return wifi.mac;
    if (ethernet.count == 0 && bluetooth.count == 1) return bluetooth.mac;
    return uuidNodeValue(s);
}
