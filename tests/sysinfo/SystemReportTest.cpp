/*
 * Tests each section of the system report, and the whole report, against a fake machine:
 * BuildFakeMachine gives a file tree standing in for /proc, /sys and /etc, plus the disk sources,
 * and the other answers come from lambdas in TReportSources. The lambdas for links, user name and
 * admin state read fixture fields when called, so a test changes those fields between calls
 * instead of rebuilding the sources. Table-driven tests rewrite or remove the fake files before
 * each case, so no case sees the previous one's files.
 */
#include "sysinfo/SystemReport.h"
#include "core/WinVersion.h"

#include "FakeMachine.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

// The fake machine, with fixed answers for everything the report asks.
class SystemReportTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuildFakeMachine(fake);
        s.Disks = fake.Sources();
        s.ProcRoot = fake.root("proc");
        s.SysRoot = fake.root("sys");
        s.OsReleaseFile = fake.root("etc/os-release");
        // Copies the fixture's links on each call and returns linksOk, so setting linksOk to false
        // makes the listing fail.
        s.LinkAddresses = [this](std::vector<TLinkAddress>* out) {
            *out = links;
            return linksOk;
        };
        // The first of the six bytes is read as least significant, so the fallback id is
        // 0x665544332211.
        s.UuidNode = [](unsigned char node[6]) {
            const unsigned char n[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
            std::copy(n, n + 6, node);
        };
        s.ProcessorCount = [] { return 1; };
        s.RamText = [] { return QString("3 GiBytes. / 8 GiBytes."); };
        s.ComputerName = [] { return QString("desk"); };
        s.UserName = [this](UnicodeString* name) {
            *name = "ann";
            return userOk;
        };
        s.IsAdmin = [this] { return admin; };
        s.LocaleName = [] { return QString("en_US.UTF-8"); };
        s.Uname = [] { return TUname{"6.1.0-18-amd64", "#1 SMP Debian 6.1.76-1", "x86_64"}; };
        s.ExecutablePath = [] { return QString("/var/opt/corvina/corvina"); };
        // The model name is trimmed of its spaces and tab, and cpuinfo_max_freq, in kHz, wins over
        // cpu MHz: 3400000 kHz shows as 3 GHz at no decimals, not the 800 of cpu MHz.
        fake.write("proc/cpuinfo",
                   "processor\t: 0\nmodel name\t:   Example Processor 3.40GHz \t\ncpu MHz\t\t: 800.000\n");
        fake.write("sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", "3400000\n");
        fake.write("etc/os-release",
                   "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                   "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n");
        // Each DMI value ends in a newline, which the firmware texts drop.
        for (const auto& [name, value] :
             std::initializer_list<std::pair<const char*, const char*>>{{"board_vendor", "M"},
                                                                        {"board_name", "P"},
                                                                        {"board_version", "V"},
                                                                        {"bios_date", "D"},
                                                                        {"bios_version", "F"}})
            fake.write(QString("sys/class/dmi/id/") + name, QByteArray(value) + "\n");
    }
    // An interface under the fake /sys/class/net.
    void addInterface(const QString& name, int arpType, const QString& driver, bool wireless = false) {
        // The type file holds the ARP hardware type (772 loopback, 1 Ethernet, 32 InfiniBand); a
        // wireless folder marks Wi-Fi, and the driver is a device/driver link whose target folder
        // bears the driver's name.
        const QString dir = "sys/class/net/" + name;
        fake.write(dir + "/type", QByteArray::number(arpType) + "\n");
        if (wireless) QDir().mkpath(fake.root(dir + "/wireless"));
        if (!driver.isEmpty()) {
            QDir().mkpath(fake.root("sys/bus/drivers/" + driver));
            QDir().mkpath(fake.root(dir + "/device"));
            QFile::link(fake.root("sys/bus/drivers/" + driver), fake.root(dir + "/device/driver"));
        }
    }
    TFakeDisks fake;
    TTestLog log;
    TReportSources s;
    std::vector<TLinkAddress> links;
    bool linksOk = true, userOk = true, admin = false;
};

std::vector<unsigned char> mac(std::initializer_list<int> bytes) {
    return std::vector<unsigned char>(bytes.begin(), bytes.end());
}

// Every fake disk whose queries succeed reports these sizes; DiskLines puts them in place of %1.
const char* const kSizes = "available: 1000 KiB / 4 MiB   (Cluster size=4096 bytes)";

} // namespace

TEST_F(SystemReportTest, ProcessorLine) {
    EXPECT_EQ(GetCpuText(s), "Example Processor 3.40GHz, 3 GHz");
    struct {
        const char *maxFreq, *cpuInfo, *text;
    } const cases[] = {
        {nullptr, "model name : A  B\ncpu MHz : 3400.000\n", "A  B, 3 GHz"},
        {nullptr, "model name : A\ncpu MHz : 2649.998\n", "A, 3 GHz"},
        {"0", "model name : A\n", "A, 0 Hz"},
        {"fast", "model name : A\ncpu MHz : 1000\n", "A, 1 GHz"},
        {nullptr, "model name : A\ncpu MHz : fast\n", "A, ?Hz"},
        {nullptr, "model name : A\n", "A, ?Hz"},
        {nullptr, "processor : 0\n", ", ?Hz"},
        {nullptr, nullptr, ", ?Hz"},
    };
    const QString freq = "sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq";
    // Without a max frequency, cpu MHz is used and rounded: 2649.998 MHz gives 3 GHz. A max
    // frequency of "0" shows as 0 Hz, while an unreadable "fast" yields to cpu MHz; with no usable
    // frequency the text is "?Hz", and a missing model name leaves the part before the comma
    // empty.
    for (const auto& c : cases) {
        QFile::remove(fake.root(freq));
        QFile::remove(fake.root("proc/cpuinfo"));
        if (c.maxFreq) fake.write(freq, c.maxFreq);
        if (c.cpuInfo) fake.write("proc/cpuinfo", c.cpuInfo);
        EXPECT_EQ(GetCpuText(s), c.text) << (c.cpuInfo ? c.cpuInfo : "none");
    }
}

TEST_F(SystemReportTest, FirmwareTexts) {
    // Codes 1 to 3 have names; 0, negatives and 4 all give "(?)".
    const std::pair<int, const char*> codes[] = {{1, "(BIOS);"}, {2, "(UEFI);"}, {3, "(MAX);"},
                                                 {0, "(?);"},    {-1, "(?);"},   {4, "(?);"}};
    for (const auto& [code, text] : codes)
        EXPECT_EQ(FirmwareTypeText(code), text) << code;
    // The long form is the firmware type, then vendor, board name, board version, BIOS date and
    // BIOS version; the compact form keeps only the first two values.
    EXPECT_EQ(GetBiosText(false, s), "(BIOS);M;P;V;D;F");
    EXPECT_EQ(GetBiosText(true, s), "M;P");
    // The type turns to UEFI once sys/firmware/efi exists.
    QDir().mkpath(fake.root("sys/firmware/efi"));
    EXPECT_EQ(GetBiosText(false, s), "(UEFI);M;P;V;D;F");
    // Unreadable values are empty and keep their separators.
    QFile::remove(fake.root("sys/class/dmi/id/board_name"));
    QFile::remove(fake.root("sys/class/dmi/id/bios_date"));
    EXPECT_EQ(GetBiosText(false, s), "(UEFI);M;;V;;F");
    // With the whole DMI folder gone, all five values are empty: five separators remain in the
    // long form and one in the compact form.
    QDir(fake.root("sys/class/dmi")).removeRecursively();
    EXPECT_EQ(GetBiosText(false, s), "(UEFI);;;;;");
    EXPECT_EQ(GetBiosText(true, s), ";");
}

TEST_F(SystemReportTest, OperatingSystemLines) {
    // The expected version lines are completed with this code and a closing parenthesis.
    const QString code = HexText(GetWindowsVersion(), 1);
    struct {
        const char* osRelease; // null: no file
        const char* machine;
        const char *version, *longProduct, *compactProduct;
    } const cases[] = {
        {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n", "x86_64",
         "Debian GNU/Linux 12 (bookworm) 64 bits.   (WinVer=0x",
         "Debian GNU/Linux 12 (bookworm) 64 bits|Kernel=6.1.0-18-amd64|ReleaseId=12|Build=#1 SMP Debian "
         "6.1.76-1",
         "Debian GNU/Linux 12 (bookworm) 64 bits|6.1.0-18-amd64|12|#1 SMP Debian 6.1.76-1"},
        {"# comment\nPRETTY_NAME='Arch Linux'\nVERSION_ID=rolling\n", "i686",
         "Arch Linux 32 bits.   (WinVer=0x",
         "Arch Linux 32 bits|Kernel=6.1.0-18-amd64|ReleaseId=rolling|Build=#1 SMP Debian 6.1.76-1",
         "Arch Linux 32 bits|6.1.0-18-amd64|rolling|#1 SMP Debian 6.1.76-1"},
        {"PRETTY_NAME=\"A \\\"quoted\\\" \\\\ name\"\n", "", "A \"quoted\" \\ name 0 bits.   (WinVer=0x",
         "A \"quoted\" \\ name 0 bits|Kernel=|ReleaseId=|Build=", "A \"quoted\" \\ name 0 bits|||"},
        {nullptr, "aarch64", "Linux ??? 64 bits.   (WinVer=0x",
         " 64 bits|Kernel=6.1.0-18-amd64|ReleaseId=|Build=#1 SMP Debian 6.1.76-1",
         " 64 bits|6.1.0-18-amd64||#1 SMP Debian 6.1.76-1"},
        {"PRETTY_NAME\nVERSION_ID=\n=x\n", "x86_64", "Linux ??? 64 bits.   (WinVer=0x",
         " 64 bits|Kernel=6.1.0-18-amd64|ReleaseId=|Build=#1 SMP Debian 6.1.76-1",
         " 64 bits|6.1.0-18-amd64||#1 SMP Debian 6.1.76-1"},
    };
    for (const auto& c : cases) {
        QFile::remove(fake.root("etc/os-release"));
        if (c.osRelease) fake.write("etc/os-release", c.osRelease);
        const QString machine = c.machine;
        // An empty machine returns a default TUname, so kernel and build come out empty as well.
        s.Uname = [machine] {
            return machine.isEmpty() ? TUname{} : TUname{"6.1.0-18-amd64", "#1 SMP Debian 6.1.76-1", machine};
        };
        SCOPED_TRACE(c.version);
        EXPECT_EQ(GetOsVersionText(s), c.version + code + ")");
        EXPECT_EQ(GetOsProductText(false, s), c.longProduct);
        EXPECT_EQ(GetOsProductText(true, s), c.compactProduct);
    }
    // Uppercase digits, padded with zeros up to the given width: 0x8000001 keeps its seven digits
    // at width 1.
    EXPECT_EQ(HexText(0x8000001, 1), "8000001");
    EXPECT_EQ(HexText(0xABC, 1), "ABC");
    EXPECT_EQ(HexText(0, 1), "0");
    EXPECT_EQ(HexText(0xABC, 16), "0000000000000ABC");
}

TEST_F(SystemReportTest, DiskLines) {
    struct {
        const char *path, *line, *compact;
    } const cases[] = {
        {"/",
         "/: FIXED(271581184) SSD Unknown bus. (Mounted-ext4), %1\t\t\t\t;Samsung SSD 970 EVO "
         "1TB;2B2QEXE7;S467NX0M",
         "/: FIXED Samsung SSD 970 EVO 1TB;S467NX0M"},
        {"/home",
         "/home: FIXED(8388608) NOT_SSD SATA bus. (Mounted-ext4), %1\t\t\t\tATA;WDC "
         "WD40EFRX-68N;0A82;WD-WCC7K1234567",
         "/home: FIXED WDC WD40EFRX-68N;WD-WCC7K1234567"},
        {"/media/usb",
         "/media/usb: REMOVABLE(8388624) NOT_SSD USB bus. (Mounted-vfat), %1\t\t\t\tSanDisk;Cruzer "
         "Blade;;4C530001",
         "/media/usb: REMOVABLE Cruzer Blade;4C530001"},
        {"/media/cdrom", "/media/cdrom: CDROM(-1) NOT_SSD ATAPI bus. (Mounted-iso9660), %1\t\t\t\t;;;",
         "/media/cdrom: CDROM ;"},
        // No descriptor and no extents: the disk of its own, unknown bus, no SSD answer.
        {"/mnt/lost", "/mnt/lost: FIXED(-2) SSD? Unknown bus. (Mounted-ext4), %1\t\t\t\t;;;",
         "/mnt/lost: FIXED ;"},
        {"/mnt/music", "/mnt/music: REMOTE(-1) SSD? Unknown bus. (Mounted-cifs), %1\t\t\t\t;;;",
         "/mnt/music: REMOTE ;"},
        {"/srv", "/srv: FIXED(8388640) NOT_SSD Unknown bus. (Mounted-ext4), %1\t\t\t\t;;;", "/srv: FIXED ;"},
        {"/tmp", "/tmp: RAMDISK(-1) NOT_SSD Unknown bus. (Mounted-tmpfs), %1\t\t\t\t;;;", "/tmp: RAMDISK ;"},
    };
    // A long line is the mount point, drive type and number, solid-state answer, bus, mount state
    // with file system, sizes, four tabs, then vendor, product, revision and serial separated by
    // semicolons; the compact line keeps the type, product and serial.
    for (const auto& c : cases) {
        const TDiskInfo d = GetDiskInfo(c.path, s.Disks);
        EXPECT_EQ(DiskLineText(d, false), QString(c.line).arg(kSizes) + "\r\n");
        EXPECT_EQ(DiskLineText(d, true), QString(c.compact) + "\r\n");
    }
    // A share that does not answer: not mounted, no sizes, not solid-state; its compact line is unchanged.
    fake.Mount("/mnt/dead", "//gone/x", "cifs", 0, 41);
    fake.SetStat("/mnt/dead", {EIO});
    const TDiskInfo dead = GetDiskInfo("/mnt/dead", s.Disks);
    EXPECT_EQ(DiskLineText(dead, false),
              "/mnt/dead: REMOTE(-1) NOT_SSD Unknown bus. (Not_Mounted), available: 0 B / 0 B"
              "   (Cluster size=0 bytes)\t\t\t\t;;;\r\n");
    EXPECT_EQ(DiskLineText(dead, true), "/mnt/dead: REMOTE ;\r\n");
    // The cluster query alone fails: no cluster size. The free-space query fails: not mounted, no sizes.
    TFakeDisks::TStat clusterFails;
    clusterFails.failCall = 2;
    fake.SetStat("/home", clusterFails);
    EXPECT_EQ(
        DiskLineText(GetDiskInfo("/home", s.Disks), false),
        "/home: FIXED(8388608) NOT_SSD SATA bus. (Mounted-ext4), available: 1000 KiB / 4 MiB   (Cluster "
        "size=0 bytes)\t\t\t\tATA;WDC WD40EFRX-68N;0A82;WD-WCC7K1234567\r\n");
    TFakeDisks::TStat spaceFails;
    // With only the free-space query failing, the cluster size of 4096 still shows and the file
    // system name stays.
    spaceFails.failCall = 3;
    fake.SetStat("/home", spaceFails);
    EXPECT_EQ(DiskLineText(GetDiskInfo("/home", s.Disks), false),
              "/home: FIXED(8388608) NOT_SSD SATA bus. (Not_Mountedext4), available: 0 B / 0 B   (Cluster "
              "size=4096 bytes)\t\t\t\tATA;WDC WD40EFRX-68N;0A82;WD-WCC7K1234567\r\n");
    // A record that was never filled.
    TDiskInfo none;
    none.Drive = "/x";
    EXPECT_EQ(DiskLineText(none, false),
              "/x: ??? (Type 0)(-1) NOT_SSD Unknown bus. (Mounted-), available: 0 B / 0 B"
              "   (Cluster size=0 bytes)\t\t\t\t;;;\r\n");
    // Texts around the descriptor fields are trimmed at both ends.
    none.VendorId = " \tAcme ";
    none.SerialNumber = "  12 34 ";
    // Only the ends are trimmed: the blank inside "12 34" stays.
    EXPECT_TRUE(DiskLineText(none, false).endsWith("\t\t\t\tAcme;;;12 34\r\n"));
}

TEST_F(SystemReportTest, DisksSectionListsRealMountsByMountPoint) {
    QStringList points;
    // The mount point is the text before the first ": ", so "/mnt/my data" keeps its space.
    for (const QString& line : GetDisksText(false, s).split("\r\n", Qt::SkipEmptyParts))
        points << line.section(": ", 0, 0);
    // The expected points come in this order, and the tmpfs at /tmp, which GetDiskInfo reports as
    // RAMDISK, is not among them.
    EXPECT_EQ(points, QStringList({"/", "/home", "/media/cdrom", "/media/usb", "/mnt/lost", "/mnt/music",
                                   "/mnt/my data", "/srv", "/var"}));
    const QString compact = GetDisksText(true, s);
    EXPECT_EQ(compact.count("\r\n"), 9);
    EXPECT_TRUE(compact.endsWith("/var: FIXED Samsung SSD 970 EVO 1TB;S467NX0M\r\n"));
    // Without the mount table there are no disk lines, long or compact.
    QFile::remove(fake.root("proc/self/mountinfo"));
    EXPECT_EQ(GetDisksText(false, s), "");
    EXPECT_EQ(GetDisksText(true, s), "");
}

TEST_F(SystemReportTest, Adapters) {
    addInterface("lo", 772, "");
    addInterface("enp3s0", 1, "r8169");
    addInterface("enp4s0", 1, "igb");
    addInterface("wlp2s0", 1, "iwlwifi", true);
    addInterface("bnep0", 1, "");
    QDir().mkpath(fake.root("sys/bus/bluetooth"));
    QDir().mkpath(fake.root("sys/class/net/bnep0/device"));
    QFile::link(fake.root("sys/bus/bluetooth"), fake.root("sys/class/net/bnep0/device/subsystem"));
    addInterface("docker0", 1, "");
    addInterface("vmnet1", 1, "vmxnet");
    addInterface("ib0", 32, "mlx4");
    const auto lo = TLinkAddress{"lo", mac({0, 0, 0, 0, 0, 0})};
    const auto eth = TLinkAddress{"enp3s0", mac({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})};   // 32 one-bits
    const auto eth19 = TLinkAddress{"enp4s0", mac({0xFF, 0xFF, 0x07, 0x00, 0x00, 0x00})}; // 19 one-bits
    const auto eth20 = TLinkAddress{"enp4s0", mac({0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00})}; // 20 one-bits
    const auto wifi = TLinkAddress{"wlp2s0", mac({0x01, 0x02, 0x03, 0x04, 0x05, 0x06})};
    const auto wifi2 = TLinkAddress{"wlp2s0", mac({0x01, 0x02, 0x03, 0x04, 0x05, 0x07})};
    const auto bt = TLinkAddress{"bnep0", mac({0xF0, 0xF1, 0xF2, 0xF3, 0x50, 0x60})}; // 24 one-bits
    const auto docker = TLinkAddress{"docker0", mac({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})};
    const auto vm = TLinkAddress{"vmnet1", mac({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x02})};
    const auto ib = TLinkAddress{"ib0", std::vector<unsigned char>(20, 0xAB)};
    const auto odd = TLinkAddress{"enp3s0", mac({1, 2, 3, 4, 5, 6, 7, 8})};
    // MAC values read byte 0 as least significant: AA BB CC DD EE FF gives 0xFFEEDDCCBBAA.
    const std::uint64_t uuid = 0x665544332211ull, ethMac = 0xFFEEDDCCBBAAull;
    struct {
        std::vector<TLinkAddress> links;
        std::uint64_t id;
    } const cases[] = {
        {{}, uuid},
        {{lo, eth}, ethMac},
        {{eth19}, uuid}, // too few one-bits for a real address
        {{eth20}, 0x0F'FFFFull},
        {{eth, eth20, wifi}, uuid}, // two Ethernet adapters: neither
        {{eth, wifi}, ethMac},
        {{wifi}, 0x060504030201ull},
        {{wifi, wifi2, bt}, 0x6050F3F2F1F0ull},
        {{wifi, bt}, 0x060504030201ull},
        {{bt}, 0x6050F3F2F1F0ull},
        {{docker, vm}, uuid}, // virtual adapters
        {{docker, eth}, ethMac},
        {{ib, odd}, uuid}, // not 6-byte addresses
    };
    // The expected ids pass over the loopback, virtual adapters, and addresses not six bytes long
    // or with fewer than 20 one-bits. A single Ethernet adapter wins over Wi-Fi, and Wi-Fi wins
    // over the Bluetooth link; two Ethernet adapters give the UUID even with Wi-Fi present, while
    // two Wi-Fi adapters fall through to Bluetooth.
    for (size_t i = 0; i < std::size(cases); ++i) {
        links = cases[i].links;
        EXPECT_EQ(GetMacId(s), cases[i].id) << i;
    }
    // Each adapter with a six-byte address gets a line with its type name and code, its name, its
    // driver (or "virtual" without one, "bluetooth" from bnep0's subsystem link) and its MAC; ib0
    // and the eight-byte address are left out, and the MacUUID line ends the text without a line
    // break.
    links = {lo, eth, wifi, bt, docker, vm, ib, odd};
    EXPECT_EQ(GetMacsText(s).toStdString(), "Other (24) : lo (virtual). MAC=0x000000000000\r\n"
                                            "Ethernet (6) : enp3s0 (r8169). MAC=0xFFEEDDCCBBAA\r\n"
                                            "Wifi (71) : wlp2s0 (iwlwifi). MAC=0x060504030201\r\n"
                                            "Ethernet (6) : bnep0 (bluetooth). MAC=0x6050F3F2F1F0\r\n"
                                            "Ethernet (6) : docker0 (virtual). MAC=0x01FFFFFFFFFE\r\n"
                                            "Ethernet (6) : vmnet1 (vmxnet). MAC=0x02FFFFFFFFFE\r\n"
                                            "MacUUID (?). MAC=0x665544332211");
    // When listing links fails, only the UUID line remains and the id falls back to the UUID node.
    linksOk = false;
    EXPECT_EQ(GetMacsText(s), "MacUUID (?). MAC=0x665544332211");
    EXPECT_EQ(GetMacId(s), uuid);
    // MacText pads to 12 uppercase hex digits.
    EXPECT_EQ(MacText(0xABC), "000000000ABC");
}

TEST_F(SystemReportTest, InstallDiskId) {
    // The executable on the NVMe disk: its texts, the serial's leading blanks included, then the salt.
    EXPECT_EQ(HexText(GetInstallDiskId(s), 16), "BBB125CE67055D7B");
    // A disk that gives no texts, or no path at all: the salt alone.
    s.ExecutablePath = [] { return QString("/mnt/lost/corvina"); };
    EXPECT_EQ(HexText(GetInstallDiskId(s), 16), "3E61984C187566CE");
    s.ExecutablePath = [] { return QString(); };
    EXPECT_EQ(HexText(GetInstallDiskId(s), 16), "3E61984C187566CE");
}

// The part after '_' or '-' picks the sub id, a codeset after '.' or a modifier after '@' is
// ignored, a bare language takes sub 0x01, and C, POSIX and an empty locale count as en_US; an
// unknown language gives 0x00 0x00.
TEST(SystemReport, LanguageIdPairs) {
    struct {
        const char* locale;
        int primary, sub;
        const char* text;
    } const cases[] = {
        {"en_US.UTF-8", 0x09, 0x01, "0x09 0x01"},
        {"en-GB", 0x09, 0x02, "0x09 0x02"},
        {"fr_CA.UTF-8", 0x0C, 0x03, "0x0C 0x03"},
        {"fr_FR@euro", 0x0C, 0x01, "0x0C 0x01"},
        {"de_AT", 0x07, 0x03, "0x07 0x03"},
        {"de", 0x07, 0x01, "0x07 0x01"},
        {"es_ES", 0x0A, 0x03, "0x0A 0x03"},
        {"it_IT", 0x10, 0x01, "0x10 0x01"},
        {"pl_PL", 0x15, 0x01, "0x15 0x01"},
        {"pt_BR", 0x16, 0x01, "0x16 0x01"},
        {"zh-Hans-CN", 0x04, 0x02, "0x04 0x02"},
        {"C", 0x09, 0x01, "0x09 0x01"},
        {"POSIX", 0x09, 0x01, "0x09 0x01"},
        {"", 0x09, 0x01, "0x09 0x01"},
        {"tlh_XX", 0, 0, "0x00 0x00"},
    };
    for (const auto& c : cases) {
        TReportSources s;
        const QString locale = c.locale;
        s.LocaleName = [locale] { return locale; };
        int primary = -1, sub = -1;
        EXPECT_EQ(GetLanguageIdText(&primary, &sub, s), c.text) << c.locale;
        EXPECT_EQ(primary, c.primary) << c.locale;
        EXPECT_EQ(sub, c.sub) << c.locale;
        // Only the addressed value is written.
        int only = -1;
        GetLanguageIdText(nullptr, &only, s);
        EXPECT_EQ(only, c.sub);
    }
}

TEST_F(SystemReportTest, WholeReport) {
    // One Ethernet adapter with its interface, so the MAC line reads FFEEDDCCBBAA with driver
    // r8169.
    links = {{"enp3s0", mac({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF})}};
    addInterface("enp3s0", 1, "r8169");
    // The disk sections are built separately and spliced in, so this test checks their place in
    // the report, not their lines.
    const QString disks = GetDisksText(false, s);
    const QString compactDisks = GetDisksText(true, s);
    const QString expected =
        "Example Processor 3.40GHz, 3 GHz, 1 core(s), RAM: available 3 GiBytes. / 8 GiBytes.\r\n"
        "Computer name:desk\r\n"
        "MAC:FFEEDDCCBBAA\r\n"
        "InstallDisk:BBB125CE67055D7B\r\n"
        "ann is an user.\r\n"
        "Debian GNU/Linux 12 (bookworm) 64 bits.   (WinVer=0x" +
        HexText(GetWindowsVersion(), 1) +
        ")\r\n"
        "Debian GNU/Linux 12 (bookworm) 64 bits|Kernel=6.1.0-18-amd64|ReleaseId=12|Build=#1 SMP Debian "
        "6.1.76-1\r\n"
        "Motherboard:(BIOS);M;P;V;D;F\r\n"
        "Primary/Sub language Identifier:0x09 0x01\r\n"
        "\r\nDisks\r\n=====\r\n" +
        disks +
        "\r\nMACs\r\n====\r\n"
        "Ethernet (6) : enp3s0 (r8169). MAC=0xFFEEDDCCBBAA\r\n"
        "MacUUID (?). MAC=0x665544332211\r\n"
        "\r\nComputer Summary\r\n================\r\n"
        "CVN 3.003 (64 bits)|\r\n"
        "FFEEDDCCBBAA|BBB125CE67055D7B|\r\n"
        "Debian GNU/Linux 12 (bookworm) 64 bits|6.1.0-18-amd64|12|#1 SMP Debian 6.1.76-1|\r\n"
        "desk|\r\n"
        "M;P|\r\n" +
        compactDisks + "\r\n";
    // Expected order: processor with core count and RAM, computer name, MAC id, install disk id,
    // user line, both OS lines, motherboard and language; then the Disks and MACs sections, and a
    // Computer Summary of compact lines each ending in '|', followed by the compact disks and a
    // final line break.
    EXPECT_EQ(GetSystemInfoText(s), expected);
    // An empty disk section would let the comparison above pass without any disk lines.
    EXPECT_TRUE(disks.startsWith("/: FIXED(271581184) SSD "));
    // A failed user name keeps the admin state.
    userOk = false;
    admin = true;
    EXPECT_TRUE(GetSystemInfoText(s).contains("\r\n??? is an admin.\r\n"));
}

// Runs on this machine's real sources, so only the shape of the report is checked.
TEST(SystemReport, ThisMachine) {
    TTestLog log;
    const QString report = GetSystemInfoText();
    EXPECT_TRUE(report.contains(" core(s), RAM: available "));
    EXPECT_TRUE(report.endsWith("\r\n"));
    EXPECT_TRUE(GetMacsText().contains("MacUUID (?). MAC=0x"));
}
