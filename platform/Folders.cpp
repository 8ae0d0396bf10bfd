#include "platform/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

UnicodeString home() {
    const QByteArray h = qgetenv("HOME");
    return h.isEmpty() ? QDir::homePath() : QString::fromLocal8Bit(h);
}

UnicodeString xdg(const char* var, const char* fallback) {
    const QByteArray v = qgetenv(var);
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (!v.isEmpty() && v.startsWith('/')) {
        QString s = QString::fromLocal8Bit(v);
        while (s.size() > 1 && s.endsWith('/'))
            s.chop(1);
        return s;
    }
    return home() + "/" + fallback;
}

} // namespace

UnicodeString GetUserDataHome() {
    return xdg("XDG_DATA_HOME", ".local/share");
}
UnicodeString GetUserConfigHome() {
    return xdg("XDG_CONFIG_HOME", ".config");
}
UnicodeString GetUserCacheHome() {
    return xdg("XDG_CACHE_HOME", ".cache");
}

UnicodeString GetUserPicturesFolder() {
    // user-dirs.dirs holds lines like XDG_PICTURES_DIR="$HOME/Pictures".
    QFile f(GetUserConfigHome() + "/user-dirs.dirs");
    if (f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        QTextStream in(&f);
        while (!in.atEnd()) {
            const QString line = in.readLine().trimmed();
            if (!line.startsWith("XDG_PICTURES_DIR=")) continue;
            QString value = line.mid(17);
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            value.replace("$HOME", home());
            if (value.startsWith('/')) return value;
        }
    }
    return home() + "/Pictures";
}

UnicodeString GetExecutableFolder() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return QDir::currentPath();
    buf[n] = 0;
    return QFileInfo(QString::fromLocal8Bit(buf)).absolutePath();
}

bool ForceDirectories(const UnicodeString& path) {
    if (path.isEmpty()) return false;
    const QByteArray p = QFile::encodeName(path);
    struct stat st;
    if (stat(p.constData(), &st) == 0) return S_ISDIR(st.st_mode);
    const int slash = path.lastIndexOf('/');
    if (slash > 0 && !ForceDirectories(path.left(slash))) return false;
    if (mkdir(p.constData(), 0700) == 0 || errno == EEXIST)
        return stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}
