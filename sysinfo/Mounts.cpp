#include "sysinfo/Mounts.h"

#include "core/Logs.h"

#include <QDir>
#include <QFile>

#include <libmount/libmount.h>

#include <cerrno>
#include <memory>
#include <sys/sysmacros.h>

namespace {

constexpr int kLineMountTable = 790;

// File systems served by another machine besides those libmount knows.
const char* const kNetworkTypes[] = {"cifs", "smb3",       "smbfs", "nfs",
                                     "nfs4", "fuse.sshfs", "sshfs", "fuse.gvfsd-fuse"};

QString decoded(const char* text) {
    return text ? QFile::decodeName(text) : QString();
}

bool isNetworkType(const QString& type) {
    for (const char* t : kNetworkTypes)
        if (type == QLatin1String(t)) return true;
    return false;
}

bool holds(const QString& mountPoint, const QString& path) {
    if (mountPoint == "/") return path.startsWith('/');
    return path == mountPoint || path.startsWith(mountPoint + '/');
}

TMountEntry entryOf(libmnt_fs* fs) {
    TMountEntry e;
    e.Target = decoded(mnt_fs_get_target(fs));
    e.TargetBytes = QByteArray(mnt_fs_get_target(fs));
    e.Root = decoded(mnt_fs_get_root(fs));
    e.Source = decoded(mnt_fs_get_source(fs));
    e.FsType = decoded(mnt_fs_get_fstype(fs));
    const dev_t dev = mnt_fs_get_devno(fs);
    e.Major = major(dev);
    e.Minor = minor(dev);
    const char* options = mnt_fs_get_vfs_options(fs);
    e.ReadOnly = options && mnt_optstr_get_option(options, "ro", nullptr, nullptr) == 0;
    e.Network = mnt_fs_is_netfs(fs) || isNetworkType(e.FsType);
    e.Pseudo = !e.Network && mnt_fs_is_pseudofs(fs);
    return e;
}

// "server=nas" or "host=nas" in a desktop share mount's first component below its mount point.
QString desktopShareServer(const TMountEntry& mount, const QString& path) {
    const QString below = path.mid(mount.Target.size()).section('/', 0, 0, QString::SectionSkipEmpty);
    for (const QString& field : below.section(':', 1).split(',')) {
        if (field.startsWith("server=")) return field.mid(7);
        if (field.startsWith("host=")) return field.mid(5);
    }
    return {};
}

} // namespace

bool ReadMounts(const TDiskSources& sources, std::vector<TMountEntry>* mounts, int* error) {
    mounts->clear();
    std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(mnt_new_table(), mnt_unref_table);
    std::unique_ptr<libmnt_iter, void (*)(libmnt_iter*)> iter(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    if (!table || !iter) {
        *error = ENOMEM;
        return false;
    }
    const QByteArray file = QFile::encodeName(sources.ProcRoot + "/self/mountinfo");
    const int rc = mnt_table_parse_file(table.get(), file.constData());
    if (rc != 0) {
        *error = rc < 0 ? -rc : EIO;
        return false;
    }
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0)
        mounts->push_back(entryOf(fs));
    *error = 0;
    return true;
}

const TMountEntry* FindMountOfPath(const std::vector<TMountEntry>& mounts, const UnicodeString& path) {
    if (!path.startsWith('/')) return nullptr;
    const QString clean = QDir::cleanPath(path);
    const TMountEntry* best = nullptr;
    for (const TMountEntry& m : mounts)
        if (holds(m.Target, clean) && (!best || m.Target.size() >= best->Target.size())) best = &m;
    return best;
}

UnicodeString NetworkServerOf(const TMountEntry& mount, const UnicodeString& path) {
    if (!mount.Network) return {};
    if (mount.FsType == "fuse.gvfsd-fuse") return desktopShareServer(mount, QDir::cleanPath(path));
    QString s = mount.Source;
    if (s.startsWith("//")) return s.mid(2).section('/', 0, 0);
    const int colon = s.indexOf(':');
    if (colon <= 0) return {};
    s = s.left(colon);
    return s.mid(s.lastIndexOf('@') + 1);
}

UnicodeString GetMountPointOfPath(const TDiskSources& sources, const UnicodeString& path) {
    std::vector<TMountEntry> mounts;
    int error = 0;
    if (!ReadMounts(sources, &mounts, &error)) {
        if (Logs)
            Logs->Log("SysInfo", kLineMountTable, "GetMountPointOfPath", "Cannot read the mount table.",
                      llWarning, "Path=" + path, error, false);
        return {};
    }
    const TMountEntry* m = FindMountOfPath(mounts, path);
    return m ? m->Target : QString();
}
