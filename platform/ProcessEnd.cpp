#include "platform/ProcessEnd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr std::size_t kMaxLocks = 64;
constexpr std::size_t kMaxSharedMaps = 256;
constexpr std::size_t kCloserStack = 64 * 1024;
constexpr long kParentPollNs = 5 * 1000 * 1000;

std::mutex& LocksLock() {
    static std::mutex lock;
    return lock;
}

struct TLocks {
    std::array<int, kMaxLocks> Fds{};
    std::size_t Count = 0;
};

TLocks& Locks() {
    static TLocks locks;
    return locks;
}

// What the closer is given: it shares the memory, but reads only this, written before it starts.
struct TCloserArgs {
    pid_t Parent = 0;
    int ParentFd = -1; // a pidfd of the ending process; -1: its end is seen by the closer's parent changing
    TLocks Locks;
    long Descriptors = 65536; // how many descriptors the process may have
    // The shared mappings of files (the tables'): each holds its file open, and with it the file's lock.
    std::array<std::pair<std::uintptr_t, std::size_t>, kMaxSharedMaps> SharedMaps{};
    std::size_t SharedMapCount = 0;
};

// The start of a line of /proc/self/maps: a shared mapping of a file is noted.
void NoteMapLine(TCloserArgs& args, const char* line) {
    const auto hex = [&line](std::uintptr_t& value) {
        const char* from = line;
        value = 0;
        for (;; ++line) {
            const char c = *line;
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) break;
            value = value * 16 + static_cast<std::uintptr_t>(digit);
        }
        return line != from;
    };
    // The next field, after the blanks.
    const auto next = [&line] {
        while (*line && *line != ' ')
            ++line;
        while (*line == ' ')
            ++line;
        return *line != 0;
    };
    std::uintptr_t from = 0, to = 0;
    if (!hex(from) || *line++ != '-' || !hex(to) || *line != ' ' || !next()) return;
    const char* perms = line;
    for (int i = 0; i < 4; ++i)
        if (!perms[i]) return;
    if (perms[3] != 's' || !next() || !next() || !next()) return;   // its offset, device, inode
    if (line[0] == '0' && (line[1] == ' ' || line[1] == 0)) return; // no file
    if (to > from && args.SharedMapCount < kMaxSharedMaps)
        args.SharedMaps[args.SharedMapCount++] = {from, to - from};
}

// Notes the process's shared mappings of files, from /proc/self/maps, through system calls only (a fatal
// signal's handler calls it). Only the start of a line is kept: its path is not needed.
void NoteSharedMaps(TCloserArgs& args) {
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    static char chunk[4096];
    char line[160];
    std::size_t used = 0;
    bool rest = false; // the rest of a long line, skipped
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n' || (!rest && used + 1 == sizeof line)) {
                if (!rest) {
                    line[used] = 0;
                    NoteMapLine(args, line);
                }
                used = 0;
                rest = c != '\n';
                continue;
            }
            if (!rest) line[used++] = c;
        }
    }
    close(fd);
}

TCloserArgs Args;

// The closer: raw system calls only (it runs on a stack of its own in the ending process's memory).
int Closer(void*) {
    if (Args.ParentFd >= 0) {
        struct pollfd gone {};
        gone.fd = Args.ParentFd;
        gone.events = POLLIN;
        while (syscall(SYS_ppoll, &gone, 1, nullptr, nullptr, 0) < 0) {
        }
    } else {
        const struct timespec step { 0, kParentPollNs };
        while (static_cast<pid_t>(syscall(SYS_getppid)) == Args.Parent)
            syscall(SYS_nanosleep, &step, nullptr);
    }
    for (std::size_t i = 0; i < Args.SharedMapCount; ++i)
        syscall(SYS_munmap, Args.SharedMaps[i].first, Args.SharedMaps[i].second);
    for (std::size_t i = Args.Locks.Count; i-- > 0;)
        syscall(SYS_close, Args.Locks.Fds[i]);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 0u, ~0u, 0u) != 0)
#endif
        for (long fd = 0; fd < Args.Descriptors; ++fd)
            syscall(SYS_close, fd);
    syscall(SYS_exit, 0);
    return 0;
}

} // namespace

void NoteLockDescriptor(int fd) {
    const std::lock_guard<std::mutex> guard(LocksLock());
    TLocks& locks = Locks();
    if (fd >= 0 && locks.Count < kMaxLocks) locks.Fds[locks.Count++] = fd;
}

void ForgetLockDescriptor(int fd) {
    const std::lock_guard<std::mutex> guard(LocksLock());
    TLocks& locks = Locks();
    auto* end = locks.Fds.begin() + locks.Count;
    auto* at = std::find(locks.Fds.begin(), end, fd);
    if (at == end) return;
    std::move(at + 1, end, at);
    --locks.Count;
}

namespace {

// Makes the closer, with system calls only; false when none could be made.
bool StartCloser() {
    {
        // A crash may come while the lock is held: the list is then read as it is.
        const std::unique_lock<std::mutex> guard(LocksLock(), std::try_to_lock);
        Args.Locks = Locks();
    }
    Args.Parent = getpid();
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        Args.Descriptors = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
#ifdef SYS_pidfd_open
    Args.ParentFd = static_cast<int>(syscall(SYS_pidfd_open, Args.Parent, 0));
#endif
    Args.SharedMapCount = 0;
    NoteSharedMaps(Args);
    void* stack =
        mmap(nullptr, kCloserStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // The closer shares the descriptors, so that ending this process closes none of them, and the memory,
    // so that making it copies nothing.
    return stack != MAP_FAILED && clone(Closer, static_cast<char*>(stack) + kCloserStack,
                                        CLONE_VM | CLONE_FILES | SIGCHLD, nullptr) > 0;
}

} // namespace

void EndProcessLeavingOpenFiles(int code) {
    // Only what the program writes itself: another stream's lock may be held by a thread let go in a read.
    std::fflush(stdout);
    std::fflush(stderr);
    StartCloser();
    _exit(code);
}

void LeaveOpenFilesToACloser() {
    static volatile sig_atomic_t made = 0;
    if (made) return;
    made = 1;
    StartCloser();
}
