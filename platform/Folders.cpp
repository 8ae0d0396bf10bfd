/*
 * Finds the per-user folders from the environment, the password database and the XDG user-dirs
 * file, and creates folders with mode 0700. Each lookup is rebuilt from its sources on every call,
 * with nothing cached. The XDG folders and the Pictures folder fall back to paths under
 * GetUserHomeFolder, so an unknown home yields "".
 */
#include "platform/Folders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kPasswdBufferBytes = 16384;

// The home folder that the password database gives the user; "" when it has none that is absolute.
UnicodeString passwdHome() {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(kPasswdBufferBytes);
    // getpwuid_r writes the strings into buffer; found stays null when the user has no entry.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return {};
    return QDir::cleanPath(QFile::decodeName(found->pw_dir));
}

UnicodeString xdg(const char* var, const char* fallback) {
    const QByteArray v = qgetenv(var);
    // Relative values are to be ignored, as the XDG base directory rules say.
    if (!v.isEmpty() && v.startsWith('/')) {
        QString s = QFile::decodeName(v);
        // Strips trailing slashes but keeps a lone "/", so "/data//" becomes "/data".
        while (s.size() > 1 && s.endsWith('/'))
            s.chop(1);
        return s;
    }
    const UnicodeString home = GetUserHomeFolder();
    if (home.isEmpty()) return {};
    // Avoids a doubled slash: a home of "/" gives "/.config", not "//.config".
    return home == "/" ? home + fallback : home + "/" + fallback;
}

} // namespace

UnicodeString GetUserHomeFolder() {
    const QByteArray home = qgetenv("HOME");
    if (home.startsWith('/')) return QDir::cleanPath(QFile::decodeName(home));
    return passwdHome();
}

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
            // 17 is the length of "XDG_PICTURES_DIR=", so only the value is kept.
            QString value = line.mid(17);
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
                value = value.mid(1, value.size() - 2);
            if (value.contains("$HOME")) {
                const UnicodeString home = GetUserHomeFolder();
                // Without a home this line cannot be expanded; a later line may still give an
                // absolute path.
                if (home.isEmpty()) continue;
                value.replace("$HOME", home);
            }
            // A relative value is passed over and the search goes on, ending at ~/Pictures.
            if (value.startsWith('/')) return value;
        }
    }
    const UnicodeString home = GetUserHomeFolder();
    return home.isEmpty() ? home : home + "/Pictures";
}

UnicodeString GetExecutableFolder() {
    char buf[PATH_MAX];
    // readlink does not end the text with a zero byte, so one byte is left free for the one
    // written below.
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
    // slash > 0 stops at the root: for "/a" the slash is at index 0 and nothing above it is made.
    if (slash > 0 && !ForceDirectories(path.left(slash))) return false;
    // EEXIST covers a folder made by someone else between stat and mkdir; the second stat then
    // confirms it is a folder.
    if (mkdir(p.constData(), 0700) == 0 || errno == EEXIST)
        return stat(p.constData(), &st) == 0 && S_ISDIR(st.st_mode);
    return false;
}
