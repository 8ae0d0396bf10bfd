// An entry's whole identity: read from the volume, compared, and written in a record's lines.
#include "core/fileops/FileOpsInternal.h"

#include <QList>

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace nsFileOps {
namespace {

// The generation of the folder or file open as fd (not O_PATH); false where the volume gives none.
bool Generation(int fd, std::int64_t& generation) {
    long version = 0; // the volumes write an int
    if (::ioctl(fd, FS_IOC_GETVERSION, &version) != 0) return false;
    generation = static_cast<std::uint32_t>(version);
    return true;
}

} // namespace

TIdentity IdentityOfStat(const struct stat& st) {
    TIdentity id;
    id.Device = static_cast<std::uint64_t>(st.st_dev);
    id.Inode = static_cast<std::uint64_t>(st.st_ino);
    id.Type = static_cast<std::uint32_t>(st.st_mode & S_IFMT);
    id.Owner = static_cast<std::uint32_t>(st.st_uid);
    return id;
}

bool ReadIdentity(int dirFd, const QByteArray& name, TIdentity& id) {
    const bool self = name.isEmpty();
    struct statx sx {};
    if (::statx(dirFd, self ? "" : name.constData(),
                (self ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW) | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_MODE | STATX_UID | STATX_INO | STATX_BTIME, &sx) != 0)
        return false;
    id = {};
    id.Device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    id.Inode = sx.stx_ino;
    id.Type = sx.stx_mode & S_IFMT;
    id.Owner = sx.stx_uid;
    if ((sx.stx_mask & STATX_BTIME) != 0) {
        id.Mark = 'b';
        id.Birth[0] = sx.stx_btime.tv_sec;
        id.Birth[1] = sx.stx_btime.tv_nsec;
        return true;
    }
    // Only a folder or a file is opened for its generation, never a device or a pipe.
    if (!S_ISDIR(id.Type) && !S_ISREG(id.Type)) return true;
    std::int64_t generation = 0;
    if (self && Generation(dirFd, generation)) {
        id.Mark = 'g';
        id.Birth[0] = generation;
        return true;
    }
    constexpr int kOpen = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    TFd fd;
    if (!self)
        fd.Reset(::openat(dirFd, name.constData(), kOpen | O_NOFOLLOW));
    else if (S_ISDIR(id.Type))
        fd.Reset(::openat(dirFd, ".", kOpen | O_DIRECTORY));
    else
        fd.Reset(::open(("/proc/self/fd/" + QByteArray::number(dirFd)).constData(), kOpen));
    struct stat st {};
    if (fd.Get() >= 0 && ::fstat(fd.Get(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == id.Device &&
        static_cast<std::uint64_t>(st.st_ino) == id.Inode && Generation(fd.Get(), generation)) {
        id.Mark = 'g';
        id.Birth[0] = generation;
    }
    return true;
}

void WithoutCopiedMarks(int fd, TIdentity& id) {
    struct statfs fs {};
    if (id.Mark == 0 || ::fstatfs(fd, &fs) != 0 || fs.f_type != OVERLAYFS_SUPER_MAGIC) return;
    id.Mark = 0;
    id.Birth[0] = id.Birth[1] = 0;
}

bool SameMarks(const TIdentity& noted, const TIdentity& now) {
    if (noted.Type == 0) return true;
    return noted.Type == now.Type && noted.Owner == now.Owner &&
           (noted.Mark == 0 ||
            (noted.Mark == now.Mark && noted.Birth[0] == now.Birth[0] && noted.Birth[1] == now.Birth[1]));
}

bool HasMarks(int dirFd, const QByteArray& name, const struct stat& st, const TIdentity& noted) {
    if (noted.Type == 0 || noted.Mark == 0) return SameMarks(noted, IdentityOfStat(st));
    TIdentity now;
    return ReadIdentity(dirFd, name, now) && static_cast<std::uint64_t>(st.st_dev) == now.Device &&
           static_cast<std::uint64_t>(st.st_ino) == now.Inode && SameMarks(noted, now);
}

QByteArray IdentityField(const TIdentity& id) {
    const auto number = [](auto value) { return QByteArray::number(static_cast<qlonglong>(value)); };
    return number(id.Type) + ':' + number(id.Owner) + ':' + (id.Mark ? QByteArray(1, id.Mark) : "n") + ':' +
           number(id.Birth[0]) + ':' + number(id.Birth[1]);
}

bool ReadIdentityField(const QByteArray& field, TIdentity& id) {
    const QList<QByteArray> parts = field.split(':');
    if (parts.size() != 5 || parts[2].size() != 1) return false;
    bool ok[4] = {};
    const qulonglong type = parts[0].toULongLong(&ok[0]), owner = parts[1].toULongLong(&ok[1]);
    const qlonglong a = parts[3].toLongLong(&ok[2]), b = parts[4].toLongLong(&ok[3]);
    const char mark = parts[2][0];
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || (mark != 'b' && mark != 'g' && mark != 'n') ||
        (type & ~static_cast<qulonglong>(S_IFMT)) != 0 || owner > 0xffffffffULL)
        return false;
    id.Type = static_cast<std::uint32_t>(type);
    id.Owner = static_cast<std::uint32_t>(owner);
    id.Mark = mark == 'n' ? 0 : mark;
    id.Birth[0] = a;
    id.Birth[1] = b;
    return true;
}

} // namespace nsFileOps
