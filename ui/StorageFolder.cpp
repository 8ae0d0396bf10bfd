#include "ui/StorageFolder.h"

#include "core/Libspec.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>

namespace {

QString Canonical(const QString& path) {
    const QString c = QFileInfo(path).canonicalFilePath();
    return c.isEmpty() ? QDir::cleanPath(path) : c;
}

QStringList ReadList(const QString& folder) {
    QFile f(folder + "/" + kMovedListName);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QStringList names;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QString name = QString::fromUtf8(line);
        // A name with a separator or a dot entry names nothing in the folder itself.
        if (name.isEmpty() || name.contains('/') || name == "." || name == ".." || name == kMovedListName) continue;
        if (!names.contains(name)) names << name;
    }
    return names;
}

bool WriteList(const QString& folder, const QStringList& names) {
    const QString path = folder + "/" + kMovedListName;
    if (names.isEmpty()) return !QFileInfo::exists(path) || QFile::remove(path);
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    for (const QString& n : names)
        f.write(n.toUtf8() + '\n');
    return f.commit();
}

// The owner's write right on the file itself (a link counts as writable: it goes, not its target).
bool OwnerMayWrite(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISLNK(st.st_mode) || (st.st_mode & S_IWUSR) != 0;
}

} // namespace

UnicodeString RefusedStorageFolder(const UnicodeString& folder) {
    if (folder.trimmed().isEmpty()) return QStringLiteral("empty path");
    if (QDir::isRelativePath(folder)) return QStringLiteral("relative path");
    const QString c = Canonical(folder);
    if (c == "/") return QStringLiteral("the root folder");
    if (QFileInfo(c).absolutePath() == "/") return QStringLiteral("a folder directly under the root");
    if (c == Canonical(QDir::homePath())) return QStringLiteral("the home folder");
    const QString data = GetDataFolder();
    if (!data.isEmpty() && c == Canonical(data)) return QStringLiteral("the data folder");
    if (QCoreApplication::instance() && c == Canonical(QCoreApplication::applicationDirPath()))
        return QStringLiteral("the program's folder");
    return {};
}

bool AddMovedFile(const UnicodeString& folder, const UnicodeString& name) {
    QStringList names = ReadList(folder);
    if (!names.contains(name)) names << name;
    return WriteList(folder, names);
}

TEmptyResult EmptyStorageFolder(const UnicodeString& folder) {
    TEmptyResult result;
    const QFileInfo info(folder);
    if (!info.isDir() || !info.isReadable()) return result;
    result.FolderFound = true;
    QStringList kept;
    for (const QString& name : ReadList(folder)) {
        const QString path = folder + "/" + name;
        const QFileInfo f(path);
        if (!f.exists() && !f.isSymLink()) continue; // gone already: nothing to try
        if (f.isDir() && !f.isSymLink()) {
            kept << name;
            continue;
        }
        ++result.Tried;
        if (OwnerMayWrite(path) && QFile::moveToTrash(path))
            ++result.Trashed;
        else
            kept << name;
    }
    WriteList(folder, kept);
    return result;
}
