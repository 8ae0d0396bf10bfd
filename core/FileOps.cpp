#include "core/FileOps.h"

#include "core/Trash.h"

#include "platform/ScopeExit.h"

#include <QFile>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<TFileOpStepHook> StepHook{nullptr};

void Step(TFileOpStep step) {
    if (TFileOpStepHook hook = StepHook.load()) hook(step);
}

TFileOpStatus Fail(TFileOpResult result, int error = 0) {
    return {result, error};
}
TFileOpStatus FailErrno() {
    return {errno == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Failed, errno};
}

// Closes a descriptor on every path out of a function.
class TFd {
public:
    explicit TFd(int fd = -1) : Fd(fd) {}
    ~TFd() {
        if (Fd >= 0) ::close(Fd);
    }
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    int Get() const { return Fd; }
    void Reset(int fd) {
        if (Fd >= 0) ::close(Fd);
        Fd = fd;
    }
    int Disown() {
        const int fd = Fd;
        Fd = -1;
        return fd;
    }

private:
    int Fd;
};

bool SameIdentity(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameVersion(const struct stat& a, const struct stat& b) {
    return SameIdentity(a, b) && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

QByteArray FolderOf(const QByteArray& path) {
    const int slash = path.lastIndexOf('/');
    if (slash < 0) return ".";
    if (slash == 0) return "/";
    return path.left(slash);
}

// A name in the folder that no file has now: ".corvina-<tag>-<random hex>".
QByteArray TemporaryName(const QByteArray& folder, const char* tag) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return folder + "/.corvina-" + tag + "-" + QByteArray::number(static_cast<qulonglong>(random()), 16);
}

// Makes the rename into a name that stays free: renameat2 with RENAME_NOREPLACE,
// or a hard link and the old name's removal where the volume lacks the flag.
int RenameNoReplace(const QByteArray& from, const QByteArray& to) {
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.constData(), to.constData()) != 0) return -1;
    if (::unlink(from.constData()) != 0) return -1; // both names stand: nothing is lost
    return 0;
}

void SyncFolder(const QByteArray& folder) {
    const TFd dir(::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() >= 0) ::fsync(dir.Get());
}

bool WriteAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Reads up to size bytes; fewer only at the end of the file. -1 on error.
ssize_t ReadFull(int fd, char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

constexpr size_t kBufferSize = 256 * 1024;

// A buffer for a file of this size, not cleared: small files take small buffers.
struct TBuffer {
    explicit TBuffer(off_t fileSize)
        : Size(std::clamp<size_t>(static_cast<size_t>(std::max<off_t>(fileSize, 0)) + 1, 1, kBufferSize)),
          Data(new char[Size]) {}
    char* data() { return Data.get(); }
    size_t size() const { return Size; }
    size_t Size;
    std::unique_ptr<char[]> Data;
};

// Copies the regular file open as in (lstat source) to a new temporary file in
// folder; on success tmp names it, synced, with the source's size, mode and times.
TFileOpStatus CopyToTemporary(int in, const struct stat& source, const QByteArray& folder, QByteArray& tmp) {
    TFd out;
    for (int attempt = 0; attempt < 16 && out.Get() < 0; ++attempt) {
        tmp = TemporaryName(folder, "copy");
        out.Reset(::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.Get() < 0 && errno != EEXIST) return Fail(TFileOpResult::Failed, errno);
    }
    if (out.Get() < 0) return Fail(TFileOpResult::Failed, EEXIST);
    bool keep = false;
    const TScopeExit removeTmp([&] {
        if (!keep) ::unlink(tmp.constData());
    });
    TBuffer buffer(source.st_size);
    for (;;) {
        const ssize_t n = ReadFull(in, buffer.data(), buffer.size());
        if (n < 0) return Fail(TFileOpResult::Failed, errno);
        if (n == 0) break;
        if (!WriteAll(out.Get(), buffer.data(), n)) return Fail(TFileOpResult::Failed, errno);
    }
    Step(fsCopyWritten);
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::fchmod(out.Get(), source.st_mode & 07777) != 0 || ::futimens(out.Get(), times) != 0 ||
        ::fsync(out.Get()) != 0)
        return Fail(TFileOpResult::Failed, errno);
    struct stat written {};
    if (::fstat(out.Get(), &written) != 0) return Fail(TFileOpResult::Failed, errno);
    if (written.st_size != source.st_size) return Fail(TFileOpResult::Failed, EIO);
    if (::close(out.Disown()) != 0) return Fail(TFileOpResult::Failed, errno);
    Step(fsCopySynced);
    keep = true;
    return {};
}

// A symbolic link made again as a link with the same target under a temporary name.
TFileOpStatus LinkToTemporary(const QByteArray& from, const QByteArray& folder, QByteArray& tmp) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlink(from.constData(), target.data(), target.size() - 1);
    if (n < 0) return FailErrno();
    target[static_cast<size_t>(n)] = 0;
    for (int attempt = 0; attempt < 16; ++attempt) {
        tmp = TemporaryName(folder, "copy");
        if (::symlink(target.data(), tmp.constData()) == 0) {
            SyncFolder(folder);
            Step(fsCopySynced);
            return {};
        }
        if (errno != EEXIST) return Fail(TFileOpResult::Failed, errno);
    }
    return Fail(TFileOpResult::Failed, EEXIST);
}

// Copies from to the free name to; keepSource false removes the source once the
// copy has its name and the source is the version that was copied.
TFileOpStatus CopyFile(const QByteArray& from, const QByteArray& to, bool keepSource) {
    struct stat source {};
    if (::lstat(from.constData(), &source) != 0) return FailErrno();
    const QByteArray folder = FolderOf(to);
    QByteArray tmp;
    TFileOpStatus made;
    if (S_ISLNK(source.st_mode)) {
        made = LinkToTemporary(from, folder, tmp);
    } else if (S_ISREG(source.st_mode)) {
        const TFd in(::open(from.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.Get() < 0) return FailErrno();
        struct stat opened {};
        if (::fstat(in.Get(), &opened) != 0) return Fail(TFileOpResult::Failed, errno);
        if (!SameVersion(opened, source)) return Fail(TFileOpResult::Changed);
        made = CopyToTemporary(in.Get(), source, folder, tmp);
    } else {
        return Fail(TFileOpResult::NotRegular);
    }
    if (!made.Ok()) return made;
    if (RenameNoReplace(tmp, to) != 0) {
        const int error = errno;
        ::unlink(tmp.constData());
        return Fail(error == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, error);
    }
    if (!keepSource) SyncFolder(folder); // the new name is on the disk before the source goes
    Step(fsCopyRenamed);
    if (keepSource) return {};
    // The source goes only when it is still the file that was copied.
    struct stat now {};
    if (::lstat(from.constData(), &now) != 0 || !SameVersion(now, source)) {
        ::unlink(to.constData()); // our own copy of an older version; the source stays
        return Fail(TFileOpResult::Changed);
    }
    if (::unlink(from.constData()) != 0) return Fail(TFileOpResult::Failed, errno);
    Step(fsSourceRemoved);
    return {};
}

// Compares the two open files byte for byte.
TFileOpStatus CompareBytes(int a, int b, off_t size) {
    TBuffer bufferA(size), bufferB(size);
    for (;;) {
        const ssize_t na = ReadFull(a, bufferA.data(), bufferA.size());
        const ssize_t nb = ReadFull(b, bufferB.data(), bufferB.size());
        if (na < 0 || nb < 0) return Fail(TFileOpResult::Failed, errno);
        if (na != nb || std::memcmp(bufferA.data(), bufferB.data(), static_cast<size_t>(na)) != 0)
            return Fail(TFileOpResult::Differs);
        if (na == 0) return {};
    }
}

} // namespace

void SetFileOpStepHook(TFileOpStepHook hook) {
    StepHook.store(hook);
}

void FileOpStepReached(TFileOpStep step) {
    Step(step);
}

QString FileOpReason(const TFileOpStatus& status) {
    static const char* const kReasons[] = {
        "done",
        "the file no longer exists",
        "changed since the scan",
        "the file is read-only",
        "the same file as the kept file",
        "not a regular file",
        "the target name is taken",
        "the name cannot be used",
        "the trash refused the file",
        "the contents differ from the file in column 1",
        "the files are on different file systems",
        "the operation failed",
        "cancelled",
    };
    QString reason = QString::fromLatin1(kReasons[static_cast<int>(status.Result)]);
    if (status.Detail) reason += QStringLiteral(": ") + QString::fromLatin1(status.Detail);
    if (status.Error != 0)
        reason += QStringLiteral(" (errno %1: %2)")
                      .arg(status.Error)
                      .arg(QString::fromLocal8Bit(std::strerror(status.Error)));
    return reason;
}

TFileOpStatus CheckBeforeActing(const QByteArray& path, std::uint64_t size, TFileTime lastWriteTime,
                                bool ignoreReadOnly, struct stat* out) {
    struct stat st {};
    if (::lstat(path.constData(), &st) != 0) return FailErrno();
    if (out) *out = st;
    if (static_cast<std::uint64_t>(st.st_size) != size || FileTimeFromTimespec(st.st_mtim) != lastWriteTime)
        return Fail(TFileOpResult::Changed);
    if (!S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0 && !ignoreReadOnly)
        return Fail(TFileOpResult::ReadOnly);
    return {};
}

bool IsSameFile(const QByteArray& a, const QByteArray& b) {
    struct stat la {
    }, lb{};
    if (::lstat(a.constData(), &la) != 0 || ::lstat(b.constData(), &lb) != 0) return false;
    if (SameIdentity(la, lb)) return true;
    struct stat sa = la, sb = lb;
    if (S_ISLNK(la.st_mode) && ::stat(a.constData(), &sa) != 0) sa = la;
    if (S_ISLNK(lb.st_mode) && ::stat(b.constData(), &sb) != 0) sb = lb;
    return SameIdentity(sa, lb) || SameIdentity(la, sb) || SameIdentity(sa, sb);
}

bool IsValidFileNameBytes(const QByteArray& name) {
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

bool MakeFolders(const QByteArray& path, mode_t mode, int* error) {
    struct stat st {};
    if (::stat(path.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        if (error) *error = ENOTDIR;
        return false;
    }
    const QByteArray parent = FolderOf(path);
    if (parent != path && !MakeFolders(parent, mode, error)) return false;
    if (::mkdir(path.constData(), mode) != 0 && errno != EEXIST) {
        if (error) *error = errno;
        return false;
    }
    if (::stat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    if (error) *error = ENOTDIR;
    return false;
}

QByteArray PlaceUnder(const QByteArray& root, const QByteArray& path) {
    QByteArray base = root;
    while (base.size() > 1 && base.endsWith('/'))
        base.chop(1);
    return path.startsWith('/') ? base + path : base + "/" + path;
}

TFileOpStatus TrashFile(const QByteArray& path) {
    QByteArray name = path;
    while (name.size() > 1 && name.endsWith('/'))
        name.chop(1);
    const QByteArray folder = FolderOf(name);
    name = name.mid(name.lastIndexOf('/') + 1);
    if (!IsValidFileNameBytes(name)) return Fail(TFileOpResult::BadName);
    char real[PATH_MAX];
    if (!::realpath(folder.constData(), real)) return FailErrno();
    const TFd dir(::open(real, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.Get() < 0) return FailErrno();
    return TrashAt(dir.Get(), QByteArray(real), name);
}

TFileOpStatus MoveNoReplace(const QByteArray& from, const QByteArray& to) {
    struct stat source {};
    if (::lstat(from.constData(), &source) != 0) return FailErrno();
    // Within one file system a rename is atomic: one name or the other, without a sync.
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return Fail(TFileOpResult::Taken, EEXIST);
    if (errno == EINVAL || errno == ENOSYS) {
        if (RenameNoReplace(from, to) == 0) return {};
        if (errno == EEXIST) return Fail(TFileOpResult::Taken, EEXIST);
    }
    if (errno != EXDEV) return FailErrno();
    return CopyFile(from, to, false);
}

TFileOpStatus CopyNoReplace(const QByteArray& from, const QByteArray& to) {
    struct stat st {};
    if (::lstat(to.constData(), &st) == 0) return Fail(TFileOpResult::Taken, EEXIST);
    return CopyFile(from, to, true);
}

TFileOpStatus ReplaceWithLink(const QByteArray& master, const QByteArray& duplicate, bool hard) {
    struct stat dup {};
    if (::lstat(duplicate.constData(), &dup) != 0) return FailErrno();
    if (!S_ISREG(dup.st_mode)) return Fail(TFileOpResult::NotRegular);
    char real[PATH_MAX];
    if (!::realpath(master.constData(), real)) return FailErrno();
    const QByteArray target(real);
    if (IsSameFile(target, duplicate)) return Fail(TFileOpResult::SameFile);
    {
        const TFd a(::open(target.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (a.Get() < 0) return FailErrno();
        const TFd b(::open(duplicate.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (b.Get() < 0) return FailErrno();
        struct stat sa {
        }, sb{};
        if (::fstat(a.Get(), &sa) != 0 || ::fstat(b.Get(), &sb) != 0)
            return Fail(TFileOpResult::Failed, errno);
        if (!S_ISREG(sa.st_mode)) return Fail(TFileOpResult::NotRegular);
        if (!SameVersion(sb, dup)) return Fail(TFileOpResult::Changed);
        if (sa.st_size != sb.st_size) return Fail(TFileOpResult::Differs);
        const TFileOpStatus compared = CompareBytes(a.Get(), b.Get(), sa.st_size);
        if (!compared.Ok()) return compared;
    }
    Step(fsLinkCompared);
    const QByteArray folder = FolderOf(duplicate);
    QByteArray tmp;
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        tmp = TemporaryName(folder, "link");
        made = (hard ? ::link(target.constData(), tmp.constData())
                     : ::symlink(target.constData(), tmp.constData())) == 0;
        if (!made && errno != EEXIST)
            return Fail(errno == EXDEV ? TFileOpResult::OtherVolume : TFileOpResult::Failed, errno);
    }
    if (!made) return Fail(TFileOpResult::Failed, EEXIST);
    Step(fsLinkMade);
    // The duplicate is replaced only while it is still the version compared.
    struct stat now {};
    if (::lstat(duplicate.constData(), &now) != 0 || !SameVersion(now, dup)) {
        const int error = errno;
        ::unlink(tmp.constData());
        return Fail(error == ENOENT ? TFileOpResult::Vanished : TFileOpResult::Changed);
    }
    if (::rename(tmp.constData(), duplicate.constData()) != 0) {
        const int error = errno;
        ::unlink(tmp.constData());
        return Fail(TFileOpResult::Failed, error);
    }
    Step(fsLinkRenamed);
    return {};
}
