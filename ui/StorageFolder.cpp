#include "ui/StorageFolder.h"

#include "core/FileOps.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/MovedList.h"
#include "platform/Folders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace {

QString Canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

constexpr char kSource[] = "StorageFolder";
constexpr int kLineLeadsOut = 60;
constexpr int kLineNotTrashed = 62;

// The owner's write right on the file itself (a link counts as writable: it goes, not its target).
bool OwnerMayWrite(const struct stat& st) {
    return S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
}

QByteArray RealPathOf(const QByteArray& path) {
    char real[PATH_MAX];
    return ::realpath(path.constData(), real) ? QByteArray(real) : QByteArray();
}

// Whole components: "/a" holds "/a/b", not "/ab".
bool Holds(const QByteArray& outer, const QByteArray& inner) {
    return !outer.isEmpty() && (inner == outer || inner.startsWith(outer == "/" ? outer : outer + "/"));
}

} // namespace

UnicodeString RefusedStorageFolder(const UnicodeString& folder) {
    if (folder.trimmed().isEmpty()) return QStringLiteral("empty path");
    if (QDir::isRelativePath(folder)) return QStringLiteral("relative path");
    const QString c = Canonical(folder);
    if (c == "/") return QStringLiteral("the root folder");
    if (QFileInfo(c).absolutePath() == "/") return QStringLiteral("a folder directly under the root");
    const QString home = GetUserHomeFolder();
    if (!home.isEmpty() && c == Canonical(home)) return QStringLiteral("the home folder");
    const QString data = GetDataFolder();
    if (!data.isEmpty() && c == Canonical(data)) return QStringLiteral("the data folder");
    if (QCoreApplication::instance() && c == Canonical(QCoreApplication::applicationDirPath()))
        return QStringLiteral("the program's folder");
    return {};
}

TEmptyResult EmptyStorageFolder(const UnicodeString& folder) {
    TEmptyResult result;
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable()) return result;
    result.FolderFound = true;
    const QByteArray root = QFile::encodeName(QDir::cleanPath(folder));
    const QByteArray realRoot = RealPathOf(root);
    const bool swept = SweepMovedFiles(root, [&](const QByteArray& relative) {
        const QByteArray path = root + "/" + relative;
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0) return errno != ENOENT && errno != ENOTDIR; // gone already
        if (S_ISDIR(st.st_mode)) return true;
        if (!Holds(realRoot, RealPathOf(path.left(path.lastIndexOf('/'))))) {
            if (Logs)
                Logs->Log(kSource, kLineLeadsOut, "EmptyStorageFolder",
                          "A listed file lies outside the storage folder", llWarning, QFile::decodeName(path),
                          -1, false);
            return false;
        }
        ++result.Tried;
        const TFileOpStatus status =
            OwnerMayWrite(st) ? TrashFile(path) : TFileOpStatus{TFileOpResult::ReadOnly};
        if (status.Ok()) {
            ++result.Trashed;
            return false;
        }
        if (Logs)
            Logs->Log(kSource, kLineNotTrashed, "EmptyStorageFolder",
                      "A listed file stays in the storage folder", llWarning,
                      QFile::decodeName(path) + " : " + FileOpReason(status), status.Error, false);
        return true; // and stays listed
    });
    result.ListFailed = !swept;
    return result;
}
