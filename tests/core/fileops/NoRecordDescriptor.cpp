#include "tests/core/fileops/NoRecordDescriptor.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<bool> Active{false};
std::atomic<int> RefusedCount{0};

// The opening of path, refused while active where it is a new record.
int Open(const char* path, int flags, mode_t mode) {
    if (Active && path) {
        const char* name = std::strrchr(path, '/');
        if (std::strncmp(name ? name + 1 : path, ".corvina-new-", 13) == 0) {
            ++RefusedCount;
            errno = EMFILE;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

mode_t ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int))
                                                                      : 0;
}

} // namespace

extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeOf(flags, args);
    va_end(args);
    return Open(path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) __attribute__((alias("open")));

TNoRecordDescriptor::TNoRecordDescriptor() {
    RefusedCount = 0;
    Active = true;
}

TNoRecordDescriptor::~TNoRecordDescriptor() {
    Active = false;
}

int TNoRecordDescriptor::Refused() const {
    return RefusedCount.load();
}
