// The processor and the board. The processor is the first "model name" of
// /proc/cpuinfo; its clock cpu0's cpufreq cpuinfo_max_freq, else the first
// "cpu MHz". The firmware is UEFI when /sys/firmware/efi exists, else BIOS;
// the board and firmware texts come from /sys/class/dmi/id, an unreadable one empty.
#include "sysinfo/SystemReport.h"

#include "sysinfo/SysInfo.h"

#include <QFileInfo>

#include <cmath>

namespace {

constexpr int kFirmwareBios = 1, kFirmwareUefi = 2, kFirmwareMax = 3;
constexpr int kMaxCpuInfoBytes = 1 << 20;
constexpr qint64 kHertzPerMegahertz = 1000000;
constexpr qint64 kKilohertzPerMegahertz = 1000;

// The first value of a "key : value" line of cpuinfo; null when absent.
QString cpuInfoValue(const QString& text, const QString& key) {
    for (const QString& line : text.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed() == key) return line.mid(colon + 1);
    }
    return {};
}

// The clock in MHz; false when no readable value gives it.
bool clockMhz(const TReportSources& s, const QString& cpuInfo, qint64* mhz) {
    QByteArray max;
    bool ok = false;
    if (ReadSmallFile(s.SysRoot + "/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq", &max)) {
        const qint64 khz = max.trimmed().toLongLong(&ok);
        if (ok && khz >= 0) {
            *mhz = khz / kKilohertzPerMegahertz;
            return true;
        }
    }
    const double value = cpuInfoValue(cpuInfo, "cpu MHz").trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0 || value > 1e9) return false;
    *mhz = static_cast<qint64>(value);
    return true;
}

// A dmi text as stored, without the line end sysfs adds.
QString dmi(const TReportSources& s, const char* name) {
    QByteArray bytes;
    if (!ReadSmallFile(s.SysRoot + "/class/dmi/id/" + name, &bytes)) return {};
    if (bytes.endsWith('\n')) bytes.chop(1);
    return QString::fromUtf8(bytes);
}

} // namespace

UnicodeString GetCpuText(const TReportSources& s) {
    QByteArray bytes;
    ReadSmallFile(s.ProcRoot + "/cpuinfo", &bytes, kMaxCpuInfoBytes);
    const QString cpuInfo = QString::fromUtf8(bytes);
    qint64 mhz = 0;
    const QString clock = clockMhz(s, cpuInfo, &mhz) ? FormatFrequency(mhz * kHertzPerMegahertz, 0) : "?";
    return TrimmedControl(cpuInfoValue(cpuInfo, "model name")) + ", " + clock + "Hz";
}

UnicodeString FirmwareTypeText(int firmwareType) {
    switch (firmwareType) {
    case kFirmwareBios:
        return "(BIOS);";
    case kFirmwareUefi:
        return "(UEFI);";
    case kFirmwareMax:
        return "(MAX);";
    default:
        return "(?);";
    }
}

UnicodeString GetBiosText(bool compact, const TReportSources& s) {
    QString t;
    if (!compact)
        t = FirmwareTypeText(QFileInfo::exists(s.SysRoot + "/firmware/efi") ? kFirmwareUefi : kFirmwareBios);
    t += dmi(s, "board_vendor") + ";" + dmi(s, "board_name");
    if (!compact)
        t += ";" + dmi(s, "board_version") + ";" + dmi(s, "bios_date") + ";" + dmi(s, "bios_version");
    return t;
}
