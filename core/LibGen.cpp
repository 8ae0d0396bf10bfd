/*
 * Wraps Linux system calls and Qt file APIs in helpers for file stats, timestamps, path
 * comparison, error text, cloud folder paths, delayed message posting, processor count and
 * thumbnail cache clearing. Timestamps become 100-nanosecond ticks since 1601 through
 * FileTimeFromTimespec, which GetFileInfo and StatAtWithBirth share. StatOfStatx turns a statx
 * result into a classic stat for StatAtWithBirth. ClearThumbnailCache passes the user cache's
 * thumbnails folder to ClearThumbnailCacheIn, whose true result means some deletion failed.
 */
#include "core/LibGen.h"

#include "core/Logs.h"
#include "core/Timerex.h"
#include "platform/Folders.h"
#include "platform/MessageFallback.h"
#include "platform/Thread.h"

#include <QDirIterator>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <unistd.h>

TFileTime FileTimeFromTimespec(const struct timespec& ts) {
    // Seconds from 1601-01-01 to 1970-01-01.
    constexpr std::int64_t kEpochDelta = 11644473600LL;
    // The Unix epoch {0, 0} gives 11644473600 * 10000000 = 116444736000000000 ticks; times before
    // 1601 come out negative and are clamped to 0.
    const std::int64_t ticks =
        (static_cast<std::int64_t>(ts.tv_sec) + kEpochDelta) * 10000000LL + ts.tv_nsec / 100;
    return ticks < 0 ? 0 : static_cast<TFileTime>(ticks);
}

// Returns -1 when a is an ancestor of b, 1 when b is an ancestor of a, 3 when equal, else 0. For
// example, "/x" and "/x/y" become "/x/" and "/x/y/", and the first three characters match, giving
// -1. The added slash keeps "/x" from matching "/xy".
int ComparePaths(const UnicodeString& a, const UnicodeString& b, bool caseInsensitive) {
    const Qt::CaseSensitivity cs = caseInsensitive ? Qt::CaseInsensitive : Qt::CaseSensitive;
    QString na = a, nb = b;
    if (na.isEmpty() || !na.endsWith('/')) na += '/';
    if (nb.isEmpty() || !nb.endsWith('/')) nb += '/';
    const qsizetype la = na.size(), lb = nb.size();
    if (la < lb) return QStringView(nb).left(la).compare(na, cs) == 0 ? -1 : 0;
    if (lb < la) return QStringView(na).left(lb).compare(nb, cs) == 0 ? 1 : 0;
    // With equal padded lengths, the unpadded inputs are compared.
    return a.compare(b, cs) == 0 ? 3 : 0;
}

UnicodeString SysErrorText(int code, int /*language*/) {
    // The language argument is ignored. A null result for an unknown code yields an empty string.
    const char* text = strerrordesc_np(code);
    return text ? QString::fromUtf8(text) : QString();
}

UnicodeString CloudFolderFrom(const UnicodeString& picturesFolder, const UnicodeString& name) {
    // Takes the parent of the pictures folder, so "/home/u/Pictures" gives "/home/u/OneDrive". A
    // path with no slash gives "/" plus the name.
    const qsizetype slash = picturesFolder.lastIndexOf('/');
    return (slash < 0 ? QString() : picturesFolder.left(slash)) + "/" + name;
}

UnicodeString GetOneDriveFolder() {
    return CloudFolderFrom(GetUserPicturesFolder(), "OneDrive");
}
UnicodeString GetDropBoxFolder() {
    return CloudFolderFrom(GetUserPicturesFolder(), "Dropbox");
}
UnicodeString GetGoogleDriveFolder() {
    return CloudFolderFrom(GetUserPicturesFolder(), "Google Drive");
}

bool PostMessageDelayed(HWND window, unsigned msg, WPARAM wParam, LPARAM lParam, unsigned delayMs,
                        std::function<void()> onFailure) {
    // A zero delay posts at once and returns that post's own result.
    if (delayMs == 0) {
        return PostMessage(window, msg, wParam, lParam, std::move(onFailure));
    }
    // From here the result of the eventual post is not known; a failure can only reach the caller
    // through onFailure handed to the timer.
    TTimerEx* timer = NewThread<TTimerEx>(delayMs, true);
    timer->SetTarget(window, msg, wParam, lParam);
    timer->SetOnPostFailed(std::move(onFailure));
    timer->Start(0);
    // The timer frees itself after its one post; it is not touched again.
    return true;
}

std::int64_t GetFileInfo(const UnicodeString& path, struct stat* info, TFileTime* creationTime,
                         TFileTime* lastWriteTime, TFileTime* lastAccessTime) {
    struct statx sx {};
    // Flags of 0 follow symlinks. Birth time is requested but may be absent, so stx_mask is
    // checked below. A failed call returns -1; otherwise the file size is returned.
    if (statx(AT_FDCWD, QFile::encodeName(path).constData(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
        return -1;
    if (info) {
        // Only the fields below are copied; rdev, blksize and blocks stay zero.
        std::memset(info, 0, sizeof *info);
        info->st_mode = sx.stx_mode;
        info->st_size = static_cast<off_t>(sx.stx_size);
        info->st_ino = sx.stx_ino;
        info->st_nlink = sx.stx_nlink;
        info->st_uid = sx.stx_uid;
        info->st_gid = sx.stx_gid;
        info->st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        info->st_mtim = {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
        info->st_atim = {sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec};
        info->st_ctim = {sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
    }
    auto toFileTime = [](const statx_timestamp& t) { return FileTimeFromTimespec({t.tv_sec, t.tv_nsec}); };
    if (creationTime)
        *creationTime = (sx.stx_mask & STATX_BTIME) ? toFileTime(sx.stx_btime) : toFileTime(sx.stx_mtime);
    if (lastWriteTime) *lastWriteTime = toFileTime(sx.stx_mtime);
    if (lastAccessTime) *lastAccessTime = toFileTime(sx.stx_atime);
    return static_cast<std::int64_t>(sx.stx_size);
}

// Unlike GetFileInfo, this fills every listed stat field, including rdev and block counts.
void StatOfStatx(const struct statx& sx, struct stat& st) {
    st = {};
    st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.st_ino = sx.stx_ino;
    st.st_mode = sx.stx_mode;
    st.st_nlink = sx.stx_nlink;
    st.st_uid = sx.stx_uid;
    st.st_gid = sx.stx_gid;
    st.st_rdev = makedev(sx.stx_rdev_major, sx.stx_rdev_minor);
    st.st_size = static_cast<off_t>(sx.stx_size);
    st.st_blksize = static_cast<blksize_t>(sx.stx_blksize);
    st.st_blocks = static_cast<blkcnt_t>(sx.stx_blocks);
    st.st_atim = {static_cast<time_t>(sx.stx_atime.tv_sec), static_cast<long>(sx.stx_atime.tv_nsec)};
    st.st_mtim = {static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    st.st_ctim = {static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
}

int StatAtWithBirth(int dirFd, const char* name, int flags, struct stat& st, TFileTime& birthTime) {
    struct statx sx {};
    if (statx(dirFd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return -1;
    StatOfStatx(sx, st);
    // Here a missing birth time gives 0 rather than the modification time.
    birthTime = (sx.stx_mask & STATX_BTIME) ? FileTimeFromTimespec({static_cast<time_t>(sx.stx_btime.tv_sec),
                                                                    static_cast<long>(sx.stx_btime.tv_nsec)})
                                            : 0;
    return 0;
}

int GetProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts only the CPUs this process may run on. The online count is the
    // fallback, then 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

bool ClearThumbnailCacheIn(const UnicodeString& folder) {
    struct stat st;
    const QByteArray f = QFile::encodeName(folder);
    // A missing folder returns false, meaning no failure.
    if (stat(f.constData(), &st) != 0) return false; // no cache: nothing to delete
    // A path that is not a directory, or cannot be read and searched, is logged and reported as a
    // failure.
    if (!S_ISDIR(st.st_mode) || access(f.constData(), R_OK | X_OK) != 0) {
        if (Logs)
            Logs->Log("LibGen", 56, "ClearThumbnailCache", "Clear Thumbnail Cache failed!", llError, "", -1,
                      false);
        return true;
    }
    bool failed = false;
    // normal/, large/, fail/<program>/ ...: every thumbnail is a PNG named by the MD5 of its URI.
    QDirIterator it(folder, {"*.png"}, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    // Only PNG files are removed; subdirectories and symlinks remain. One failed unlink does not
    // stop the loop.
    while (it.hasNext()) {
        const QString file = it.next();
        if (unlink(QFile::encodeName(file).constData()) != 0) failed = true;
    }
    return failed;
}

bool ClearThumbnailCache() {
    return ClearThumbnailCacheIn(GetUserCacheHome() + "/thumbnails");
}
