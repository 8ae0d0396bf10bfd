/*
 * Writes the disk section of the system report. GetDisksText reads the mount table and takes each
 * distinct mount point that is not pseudo, in sorted order. It reads each point's disk information
 * within kDiskInfoAnswerMs and joins one DiskLineText line per point. Compact lines keep only the
 * drive, type, product and serial.
 */
#include "sysinfo/SystemReport.h"

#include "core/Logs.h"
#include "sysinfo/DiskInfoReads.h"
#include "sysinfo/Mounts.h"
#include "sysinfo/SysInfo.h"

#include <algorithm>
#include <map>

namespace {

constexpr int kLineMountTable = 791;

QString ssdWord(int answer) {
    return answer == 1 ? "SSD " : answer == 0 ? "NOT_SSD " : "SSD? ";
}

} // namespace

UnicodeString DiskLineText(const TDiskInfo& d, bool compact) {
    QString t = d.Drive + ": " + DriveTypeName(d.DriveType);
    const bool onDisk = d.DriveType == DRIVE_REMOVABLE || d.DriveType == DRIVE_FIXED;
    // Only removable and fixed drives show their disk number; through the signed cast
    // kUnknownDiskNumber prints as -2, and other drive types print -1.
    if (!compact) t += "(" + QString::number(onDisk ? static_cast<std::int32_t>(d.DiskNumber) : -1) + ")";
    t += " ";
    if (!compact) {
        t += ssdWord(IsSSD(d)) + BusTypeName(d.BusType) + ".";
        t += QString(" (") + (d.Mounted ? "Mounted-" : "Not_Mounted") + d.FileSystem + "), available: ";
        t += FormatByteSize(static_cast<std::int64_t>(d.FreeBytes), 0) + "B / " +
             FormatByteSize(static_cast<std::int64_t>(d.TotalBytes), 0) + "B";
        // For example, 8 sectors of 512 bytes print 4096.
        const std::uint32_t cluster = d.SectorsPerCluster * d.BytesPerSector;
        t += "   (Cluster size=" + QString::number(static_cast<std::int32_t>(cluster)) + " bytes)";
        t += "\t\t\t\t" + TrimmedControl(d.VendorId) + ";";
    }
    t += TrimmedControl(d.ProductId) + ";";
    if (!compact) t += TrimmedControl(d.ProductRevision) + ";";
    t += TrimmedControl(d.SerialNumber) + "\r\n";
    return t;
}

UnicodeString GetDisksText(bool compact, const TReportSources& s) {
    std::vector<TMountEntry> mounts;
    int error = 0;
    if (!ReadMounts(s.Disks, &mounts, &error)) {
        if (Logs)
            Logs->Log("SysInfo", kLineMountTable, "GetDisksText", "Cannot read the mount table.", llWarning,
                      "", error, false);
        return {};
    }
    // One line per mount point that holds real files, by mount point.
    std::map<QString, bool> points;
    // Keyed by mount point: a point mounted more than once takes the flag of its last entry in the
    // table, and the map keeps the points sorted.
    for (const TMountEntry& m : mounts)
        points[m.Target] = !m.Pseudo;
    QStringList real;
    for (const auto& [point, isReal] : points)
        if (isReal) real << point;
    // A volume that does not answer within its bound is written as one whose information does not read.
    QString t;
    // No context is passed, so answers that come after the wait are not told; those points are
    // written from the mount table as Not_Mounted.
    for (const TDiskInfoRead& read : ReadDiskInfos(real, s.Disks, kDiskInfoAnswerMs))
        t += DiskLineText(read.Info, compact);
    return t;
}
