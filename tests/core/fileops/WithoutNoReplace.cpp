/*
 * Replaces renameat2, renameat, rename and linkat for the test program, each ending in a direct
 * syscall. While a TWithoutNoReplace lives, renameat2 refuses any flags with EINVAL, counts
 * renames onto an existing entry and can first write a named entry in place. A successful linkat
 * can set off one armed save. Arming is guarded by SaveLock and cleared by the destructor.
 */
#include "tests/core/fileops/WithoutNoReplace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Set only between the constructor and destructor; while false every call here just passes
// through.
std::atomic<bool> Active{false};
std::atomic<int> OverAName{0};
// Guards SavePath, SaveBytes, SaveArmed, WriteName and WriteBytes; the flags read outside it are
// atomic.
std::mutex SaveLock;
QByteArray SavePath, SaveBytes;
bool SaveArmed = false;
std::atomic<bool> SaveMade{false};
QByteArray WriteName, WriteBytes;
std::atomic<bool> WriteMade{false};

// Goes straight to the kernel, so renames made from here are neither refused nor counted, and
// never re-enter the override below.
int RealRename(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

// One-shot: disarmed before writing, so only the first successful link after arming saves, through
// a sibling .editor-save file renamed over the path.
void SaveIfArmed() {
    const std::lock_guard<std::mutex> lock(SaveLock);
    if (!SaveArmed) return;
    SaveArmed = false;
    const QByteArray tmp = SavePath + ".editor-save";
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && ::write(fd, SaveBytes.constData(), SaveBytes.size()) == SaveBytes.size();
    if (fd >= 0) ::close(fd);
    // SaveMade stays false if the open, a short write or the rename fails.
    SaveMade = written && RealRename(AT_FDCWD, tmp.constData(), AT_FDCWD, SavePath.constData(), 0) == 0;
}

} // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    // Any flag, RENAME_NOREPLACE included, fails here before anything is written or counted.
    if (Active && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    if (Active) {
        {
            const std::lock_guard<std::mutex> lock(SaveLock);
            // Only the last path component is compared, so from a/b/x.txt gives x.txt and matches
            // in any folder.
            const QByteArray name = QByteArray(from).mid(QByteArray(from).lastIndexOf('/') + 1);
            if (!WriteName.isEmpty() && name == WriteName) {
                WriteName.clear();
                const int fd = ::openat(fromDir, from, O_WRONLY | O_CLOEXEC);
                // Written at offset 0 without truncating, so a file longer than the bytes keeps
                // its tail.
                WriteMade = fd >= 0 &&
                            ::pwrite(fd, WriteBytes.constData(), WriteBytes.size(), 0) == WriteBytes.size();
                if (fd >= 0) ::close(fd);
            }
        }
        struct stat there {};
        // Counted before the rename runs, even if it then fails; a symbolic link at the target
        // counts too.
        if (::fstatat(toDir, to, &there, AT_SYMLINK_NOFOLLOW) == 0) ++OverAName;
    }
    return RealRename(fromDir, from, toDir, to, flags);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to) {
    return renameat2(fromDir, from, toDir, to, 0);
}

extern "C" int rename(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    const int rc = static_cast<int>(::syscall(SYS_linkat, fromDir, from, toDir, to, flags));
    if (rc == 0 && Active) SaveIfArmed();
    return rc;
}

TWithoutNoReplace::TWithoutNoReplace() {
    OverAName = 0;
    SaveMade = false;
    Active = true;
}

TWithoutNoReplace::~TWithoutNoReplace() {
    Active = false;
    const std::lock_guard<std::mutex> lock(SaveLock);
    SaveArmed = false;
    WriteName.clear();
}

int TWithoutNoReplace::RenamesOverAName() const {
    return OverAName.load();
}

void TWithoutNoReplace::SaveAfterNextLink(const QByteArray& path, const QByteArray& bytes) {
    const std::lock_guard<std::mutex> lock(SaveLock);
    SavePath = path;
    SaveBytes = bytes;
    SaveArmed = true;
    SaveMade = false;
}

bool TWithoutNoReplace::Saved() const {
    return SaveMade.load();
}

void TWithoutNoReplace::WriteAtNextRename(const QByteArray& name, const QByteArray& bytes) {
    const std::lock_guard<std::mutex> lock(SaveLock);
    WriteName = name;
    WriteBytes = bytes;
    WriteMade = false;
}

bool TWithoutNoReplace::Written() const {
    return WriteMade.load();
}
