/*
 * Reads mountinfo through libmount and answers questions about it. ForEachMount parses the first
 * listed file that parses and hands each entry to a callback in table order. ReadMounts turns
 * entries into TMountEntry with decoded texts, device numbers and read-only, network and pseudo
 * flags, while ReadMountPoints keeps ids and raw bytes from the calling thread's table.
 * FindMountOfPath and GetMountPointOfPath choose the longest mount point that holds a path, and
 * NetworkServerOf takes the server from a network mount. MountPointsBelow lists the mounts under a
 * folder, including those placed in the folder's file system through another mount of the same
 * device.
 */
#include "sysinfo/Mounts.h"

#include "core/Logs.h"

#include <QDir>
#include <QFile>

#include <libmount/libmount.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sys/sysmacros.h>
#include <unordered_map>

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

// Compares whole components of an already cleaned path: "/mnt" holds "/mnt" and "/mnt/x" but not
// "/mnt2", and "/" holds every absolute path.
bool holds(const QString& mountPoint, const QString& path) {
    if (mountPoint == "/") return path.startsWith('/');
    return path == mountPoint || path.startsWith(mountPoint + '/');
}

TMountEntry entryOf(libmnt_fs* fs) {
    TMountEntry e;
    e.Target = decoded(mnt_fs_get_target(fs));
    // The raw bytes are kept beside the decoded text for byte-exact comparisons.
    e.TargetBytes = QByteArray(mnt_fs_get_target(fs));
    e.Root = decoded(mnt_fs_get_root(fs));
    e.Source = decoded(mnt_fs_get_source(fs));
    e.FsType = decoded(mnt_fs_get_fstype(fs));
    const dev_t dev = mnt_fs_get_devno(fs);
    e.Major = major(dev);
    e.Minor = minor(dev);
    const char* options = mnt_fs_get_vfs_options(fs);
    // Only the per-mount options are searched; a zero return means "ro" is present.
    e.ReadOnly = options && mnt_optstr_get_option(options, "ro", nullptr, nullptr) == 0;
    e.Network = mnt_fs_is_netfs(fs) || isNetworkType(e.FsType);
    // A network mount is never pseudo, so shares stay in the lists that drop pseudo mounts.
    e.Pseudo = !e.Network && mnt_fs_is_pseudofs(fs);
    return e;
}

// Whole components of the mount points' own bytes: "/a" holds "/a" and "/a/b", not "/ab".
bool holdsBytes(const QByteArray& outer, const QByteArray& inner) {
    if (outer == "/") return inner.startsWith('/');
    return inner.startsWith(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

bool strictlyBelow(const QByteArray& outer, const QByteArray& inner) {
    return inner != outer && holdsBytes(outer, inner);
}

// The path, inside the file system mounted at mount, of a path at or below its point.
QByteArray inFileSystem(const TMountPoint& mount, const QByteArray& path) {
    // With Target "/mnt/b" and Root "/data", "/mnt/b/x" maps to "/data/x" and "/mnt/b" maps to
    // "/data"; with Root "/", the point itself maps to "/".
    const QByteArray below = mount.Target == "/" ? path : path.mid(mount.Target.size());
    if (mount.Root == "/" || mount.Root.isEmpty()) return below.isEmpty() ? QByteArray("/") : below;
    return mount.Root + (below == "/" ? QByteArray() : below);
}

// "server=nas" or "host=nas" in a desktop share mount's first component below its mount point.
QString desktopShareServer(const TMountEntry& mount, const QString& path) {
    // From "smb-share:server=nas,share=music", the component right below the point, the fields
    // after the colon give "nas".
    const QString below = path.mid(mount.Target.size()).section('/', 0, 0, QString::SectionSkipEmpty);
    for (const QString& field : below.section(':', 1).split(',')) {
        if (field.startsWith("server=")) return field.mid(7);
        if (field.startsWith("host=")) return field.mid(5);
    }
    return {};
}

// Hands each mount of the first of files that parses to each, in the table's order.
bool ForEachMount(std::initializer_list<const char*> files, const std::function<void(libmnt_fs*)>& each,
                  int* error) {
    std::unique_ptr<libmnt_table, void (*)(libmnt_table*)> table(nullptr, mnt_unref_table);
    int rc = -ENOMEM;
    for (const char* file : files) {
        table.reset(mnt_new_table());
        // Each file gets a fresh table, so a failed parse of one file does not carry over to the
        // next.
        rc = table ? mnt_table_parse_file(table.get(), file) : -ENOMEM;
        if (rc == 0) break;
    }
    std::unique_ptr<libmnt_iter, void (*)(libmnt_iter*)> iter(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    if (rc == 0 && !iter) rc = -ENOMEM;
    // A negative libmount code becomes its errno, and any other failure becomes EIO.
    if (rc != 0) {
        *error = rc < 0 ? -rc : EIO;
        return false;
    }
    libmnt_fs* fs = nullptr;
    // Entries belong to the table, which is released on return, so callbacks copy what they need.
    while (mnt_table_next_fs(table.get(), iter.get(), &fs) == 0)
        each(fs);
    *error = 0;
    return true;
}

} // namespace

bool ReadMounts(const TDiskSources& sources, std::vector<TMountEntry>* mounts, int* error) {
    mounts->clear();
    const QByteArray file = QFile::encodeName(sources.ProcRoot + "/self/mountinfo");
    return ForEachMount(
        {file.constData()}, [&](libmnt_fs* fs) { mounts->push_back(entryOf(fs)); }, error);
}

const TMountEntry* FindMountOfPath(const std::vector<TMountEntry>& mounts, const UnicodeString& path) {
    if (!path.startsWith('/')) return nullptr;
    // Cleaning makes "/mnt/a/../b" match "/mnt/b". With >=, a later entry for the same point wins
    // over an earlier one.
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
    // A share source such as "//nas/music" gives "nas".
    if (s.startsWith("//")) return s.mid(2).section('/', 0, 0);
    const int colon = s.indexOf(':');
    if (colon <= 0) return {};
    s = s.left(colon);
    // From "user@host:/export", the part before the colon, past its last '@', gives "host". A
    // source with no colon, or one that starts with a colon, has no server.
    return s.mid(s.lastIndexOf('@') + 1);
}

UnicodeString GetMountPointOfPath(const TDiskSources& sources, const UnicodeString& path) {
    std::vector<TMountEntry> mounts;
    int error = 0;
    if (!ReadMounts(sources, &mounts, &error)) {
        LogEntry("SysInfo", kLineMountTable, "GetMountPointOfPath", "Cannot read the mount table.", llWarning,
                 "Path=" + path, error, false);
        // An unreadable table returns the same empty text as a path that no mount holds.
        return {};
    }
    const TMountEntry* m = FindMountOfPath(mounts, path);
    return m ? m->Target : QString();
}

bool ReadMountPoints(std::vector<TMountPoint>* mounts, int* error) {
    mounts->clear();
    // The thread's own: a thread may have a mount namespace of its own (unshare).
    return ForEachMount(
        {"/proc/thread-self/mountinfo", "/proc/self/mountinfo"},
        [&](libmnt_fs* fs) {
            TMountPoint m;
            m.Id = mnt_fs_get_id(fs);
            m.ParentId = mnt_fs_get_parent_id(fs);
            m.Device = mnt_fs_get_devno(fs);
            m.Root = QByteArray(mnt_fs_get_root(fs));
            m.Target = QByteArray(mnt_fs_get_target(fs));
            mounts->push_back(std::move(m));
        },
        error);
}

std::vector<QByteArray> MountPointsBelow(const std::vector<TMountPoint>& mounts, const QByteArray& folder) {
    // The mount that holds the folder: the longest point, the last one mounted there.
    const TMountPoint* holder = nullptr;
    for (const TMountPoint& m : mounts)
        if (holdsBytes(m.Target, folder) && (!holder || m.Target.size() >= holder->Target.size()))
            holder = &m;
    // Where the folder lies inside the holder's file system; empty when no mount holds it.
    const QByteArray folderInFs = holder ? inFileSystem(*holder, folder) : QByteArray();
    std::unordered_map<int, const TMountPoint*> byId;
    for (const TMountPoint& m : mounts)
        byId.emplace(m.Id, &m);
    std::vector<QByteArray> below;
    for (const TMountPoint& m : mounts) {
        bool under = strictlyBelow(folder, m.Target);
        if (!under && holder) {
            // Its point in its parent's file system, when that is the folder's.
            const auto parent = byId.find(m.ParentId);
            // A mount whose parent is on the holder's device counts when its place in that file
            // system is below the folder's. For example, take the folder "/srv/x" on a mount of
            // "/" at "/srv", and a mount of the same device at "/mnt/d" with a child at
            // "/mnt/d/x/y". The child maps to "/x/y", which is below "/x", so it is listed.
            if (parent != byId.end() && parent->second != &m && parent->second->Device == holder->Device &&
                holdsBytes(parent->second->Target, m.Target))
                under = strictlyBelow(folderInFs, inFileSystem(*parent->second, m.Target));
        }
        if (under) below.push_back(m.Target);
    }
    return below;
}
