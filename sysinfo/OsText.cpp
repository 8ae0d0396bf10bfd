// The operating system lines. Linux has no names in the version-code table,
// so the report keeps its layout and fills it with Linux's own names:
//   version line  PRETTY_NAME of os-release, the bit count, the version code
//   product text  PRETTY_NAME, the bit count, then the kernel release
//                 ("|Kernel=" in the long form), os-release's VERSION_ID
//                 ("|ReleaseId=") and the kernel build ("|Build=", uname's version)
// The bit count is that of the system (uname's machine): 64, 32, or 0 when unknown.
#include "sysinfo/SystemReport.h"

#include "core/WinVersion.h"

#include <QHash>
#include <QRegularExpression>

namespace {

constexpr int kMaxOsReleaseBytes = 65536;

// KEY=value lines of os-release, the value unquoted and unescaped as a shell would.
QHash<QString, QString> osRelease(const QString& file) {
    QHash<QString, QString> out;
    QByteArray bytes;
    if (!ReadSmallFile(file, &bytes, kMaxOsReleaseBytes)) return out;
    for (const QString& raw : QString::fromUtf8(bytes).split('\n')) {
        const QString line = raw.trimmed();
        const int eq = line.indexOf('=');
        if (line.startsWith('#') || eq <= 0) continue;
        QString v = line.mid(eq + 1);
        const QChar quote = v.isEmpty() ? QChar() : v[0];
        if ((quote == '"' || quote == '\'') && v.size() >= 2 && v.endsWith(quote)) {
            v = v.mid(1, v.size() - 2);
            if (quote == '"') v.replace(QRegularExpression(R"(\\([\\$"`]))"), "\\1");
        }
        out.insert(line.left(eq), v);
    }
    return out;
}

int bitCount(const TReportSources& s) {
    const QString machine = s.Uname ? s.Uname().Machine : QString();
    if (machine.isEmpty()) return 0;
    return machine.contains("64") || machine == "s390x" ? 64 : 32;
}

QString productName(const TReportSources& s) {
    return osRelease(s.OsReleaseFile).value("PRETTY_NAME");
}

} // namespace

UnicodeString GetOsVersionText(const TReportSources& s) {
    QString name = productName(s);
    if (name.isEmpty()) name = "Linux ???";
    return name + " " + QString::number(bitCount(s)) + " bits.   (WinVer=0x" +
           HexText(GetWindowsVersion(), 1) + ")";
}

UnicodeString GetOsProductText(bool compact, const TReportSources& s) {
    const QHash<QString, QString> release = osRelease(s.OsReleaseFile);
    const TUname u = s.Uname ? s.Uname() : TUname();
    QString t = release.value("PRETTY_NAME") + " " + QString::number(bitCount(s)) + " bits";
    t += (compact ? "|" : "|Kernel=") + u.Release;
    t += (compact ? "|" : "|ReleaseId=") + release.value("VERSION_ID");
    t += (compact ? "|" : "|Build=") + u.Version;
    return t;
}
