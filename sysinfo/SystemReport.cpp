#include "sysinfo/SystemReport.h"

#include "core/Md5.h"
#include "core/Version.h"
#include "sysinfo/DiskInfoReads.h"

#include <QRegularExpression>

namespace {

// Hashed after the install disk's texts.
constexpr const char* kInstallDiskSalt = "PLUM HOOK WANDERERS 8031";
// Leads the summary's first line, before the version number and bits.
constexpr const char* kShortName = "CVN ";
constexpr int kMacDigits = 12;
// Sixteen digits hold any 64-bit id, so both id texts have the same width.
constexpr int kIdDigits = 16;
// Each language number takes at least two digits, so 9 gives "09".
constexpr int kLanguageDigits = 2;

// Windows primary language ids by ISO 639 code.
const struct {
    const char* code;
    int id;
} kPrimaryLanguages[] = {
    {"ar", 0x01}, {"bg", 0x02}, {"ca", 0x03}, {"zh", 0x04}, {"cs", 0x05}, {"da", 0x06}, {"de", 0x07},
    {"el", 0x08}, {"en", 0x09}, {"es", 0x0A}, {"fi", 0x0B}, {"fr", 0x0C}, {"he", 0x0D}, {"hu", 0x0E},
    {"is", 0x0F}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14}, {"nn", 0x14},
    {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ro", 0x18}, {"ru", 0x19}, {"hr", 0x1A}, {"sr", 0x1A},
    {"sk", 0x1B}, {"sq", 0x1C}, {"sv", 0x1D}, {"th", 0x1E}, {"tr", 0x1F}, {"ur", 0x20}, {"id", 0x21},
    {"uk", 0x22}, {"be", 0x23}, {"sl", 0x24}, {"et", 0x25}, {"lv", 0x26}, {"lt", 0x27}, {"fa", 0x29},
    {"vi", 0x2A}, {"hy", 0x2B}, {"eu", 0x2D}, {"mk", 0x2F}, {"af", 0x36}, {"ka", 0x37}, {"hi", 0x39},
    {"ga", 0x3C}, {"ms", 0x3E}, {"sw", 0x41}, {"gl", 0x56},
};

// Windows sub-language ids of a language in a territory; any other territory is the default, 1.
const struct {
    const char *code, *territory;
    int id;
} kSubLanguages[] = {
    {"en", "GB", 2},  {"en", "AU", 3},  {"en", "CA", 4}, {"en", "NZ", 5}, {"en", "IE", 6}, {"en", "ZA", 7},
    {"en", "IN", 16}, {"fr", "BE", 2},  {"fr", "CA", 3}, {"fr", "CH", 4}, {"fr", "LU", 5}, {"de", "CH", 2},
    {"de", "AT", 3},  {"de", "LU", 4},  {"de", "LI", 5}, {"es", "ES", 3}, {"es", "MX", 2}, {"es", "CO", 9},
    {"es", "AR", 11}, {"es", "CL", 13}, {"it", "CH", 2}, {"pt", "PT", 2}, {"zh", "TW", 1}, {"zh", "CN", 2},
    {"zh", "HK", 3},  {"zh", "SG", 4},  {"nl", "BE", 2}, {"sv", "FI", 2}, {"nn", "NO", 2},
};

} // namespace

UnicodeString HexText(std::uint64_t value, int minDigits) {
    // For example, HexText(255, 4) gives "00FF". rightJustified does not truncate by default, so a
    // longer value keeps all its digits.
    return QString::number(value, 16).toUpper().rightJustified(minDigits, '0');
}

void LanguageIdOfLocale(const UnicodeString& localeName, int* primary, int* sub) {
    // "ll_CC.encoding@modifier" or "ll-CC"; the C locale speaks US English.
    QString name = localeName.section('.', 0, 0).section('@', 0, 0);
    // An empty name counts as the C locale, which is US English.
    if (name.isEmpty() || name == "C" || name == "POSIX") name = "en_US";
    // For example, "fr_CA.UTF-8" is cut to "fr_CA" above and then split into "fr" and "CA".
    const QStringList parts = name.split(QRegularExpression("[_-]"));
    const QString code = parts.value(0).toLower();
    // The territory is the last part, so a three-part name such as "sr_Latn_RS" gives "RS".
    const QString territory = parts.size() > 1 ? parts.last().toUpper() : QString();
    *primary = *sub = 0;
    for (const auto& l : kPrimaryLanguages)
        if (code == QLatin1String(l.code)) *primary = l.id;
    // A code missing from the table leaves both primary and sub at 0.
    if (*primary == 0) return;
    *sub = 1;
    // For example, "fr-CA" gives primary 0x0C and sub 3, while "fr_FR" matches no row and keeps
    // sub 1.
    for (const auto& l : kSubLanguages)
        if (code == QLatin1String(l.code) && territory == QLatin1String(l.territory)) *sub = l.id;
}

UnicodeString GetLanguageIdText(int* primary, int* sub, const TReportSources& s) {
    int p = 0, b = 0;
    // An unset LocaleName reads as empty, so the pair becomes US English: "0x09 0x01".
    LanguageIdOfLocale(s.LocaleName ? s.LocaleName() : QString(), &p, &b);
    if (primary) *primary = p;
    if (sub) *sub = b;
    return "0x" + HexText(static_cast<unsigned>(p), kLanguageDigits) + " 0x" +
           HexText(static_cast<unsigned>(b), kLanguageDigits);
}

std::uint64_t InstallDiskIdOf(const TDiskInfo& info) {
    // The four texts are joined with no separator, so a change in any one of them changes the id.
    const QString text = info.VendorId + info.ProductId + info.ProductRevision + info.SerialNumber;
    TMD5* md5 = nullptr;
    // The MD5 object lives only around this one hash. The hashed bytes are the texts in the local
    // 8-bit encoding, followed by the salt.
    CreateMD5(&md5);
    const std::uint64_t id =
        static_cast<std::uint64_t>(StringHash64(md5, text.toLocal8Bit() + kInstallDiskSalt, true));
    FreeMD5(&md5);
    return id;
}

std::uint64_t GetInstallDiskId(const TReportSources& s) {
    const QString path = s.ExecutablePath ? s.ExecutablePath() : QString();
    // The texts of the disk are the descriptor's own: without trailing blanks, with leading ones.
    TDiskInfo info;
    // Only the first record of the one-path read is used. Without a path, the default TDiskInfo is
    // hashed, so an id is still returned.
    if (!path.isEmpty()) info = ReadDiskInfos({path}, s.Disks, kDiskInfoAnswerMs).front().Info;
    return InstallDiskIdOf(info);
}

UnicodeString GetComputerSummaryText(const TReportSources& s) {
    // Each summary field ends with "|". The first line holds the short name, version number and
    // bits.
    QString t = QString(kShortName) + Version::kNumber + Version::kBits + "|\r\n";
    // The MAC text and the disk id share one line.
    t += MacText(GetMacId(s)) + "|";
    t += HexText(GetInstallDiskId(s), kIdDigits) + "|\r\n";
    t += GetOsProductText(true, s) + "|\r\n";
    t += (s.ComputerName ? s.ComputerName() : QString()) + "|\r\n";
    t += GetBiosText(true, s) + "|\r\n";
    t += GetDisksText(true, s);
    return t;
}

UnicodeString GetSystemInfoText(const TReportSources& s) {
    // An unset ProcessorCount reads as 0 cores.
    QString t = GetCpuText(s) + ", " + QString::number(s.ProcessorCount ? s.ProcessorCount() : 0) +
                " core(s), RAM: available " + (s.RamText ? s.RamText() : QString()) + "\r\n";
    t += "Computer name:" + (s.ComputerName ? s.ComputerName() : QString()) + "\r\n";
    t += "MAC:" + MacText(GetMacId(s)) + "\r\n";
    t += "InstallDisk:" + HexText(GetInstallDiskId(s), kIdDigits) + "\r\n";
    // An unset IsAdmin counts as not an admin.
    const bool admin = s.IsAdmin && s.IsAdmin();
    QString user;
    if (!s.UserName || !s.UserName(&user)) user = "???";
    t += user + (admin ? " is an admin." : " is an user.");
    t += "\r\n" + GetOsVersionText(s);
    t += "\r\n" + GetOsProductText(false, s);
    t += "\r\nMotherboard:" + GetBiosText(false, s);
    t += "\r\nPrimary/Sub language Identifier:" + GetLanguageIdText(nullptr, nullptr, s);
    t += "\r\n\r\nDisks\r\n=====\r\n" + GetDisksText(false, s);
    t += "\r\nMACs\r\n====\r\n" + GetMacsText(s);
    // The summary is built afresh here, so GetMacId and GetInstallDiskId run a second time.
    t += "\r\n\r\nComputer Summary\r\n================\r\n" + GetComputerSummaryText(s);
    t += "\r\n";
    return t;
}
