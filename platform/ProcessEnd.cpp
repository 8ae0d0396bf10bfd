#include "platform/ProcessEnd.h"

#include "platform/KernelCall.h"
#include "platform/ShareClose.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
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

// A plain global, so that a closer reads it once the process is gone without any guard of the C++ runtime.
TLocks NotedLocks;

// What the closer is given: it shares the memory, but reads only this, written before it starts.
struct TCloserArgs {
    pid_t Parent = 0;
    int ParentFd = -1; // a pidfd of the ending process; -1: its end is seen by the closer's parent changing
    std::uintptr_t Stack = 0;
};

TCloserArgs Args;

#ifdef CORVINA_KERNEL_CALL

// A sanitizer's own memory is among the process's anonymous mappings: its build keeps the memory.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
constexpr bool kLetGoOfMemory = true;
#else
constexpr bool kLetGoOfMemory = false;
#endif

// Reads a hexadecimal number at at, which is moved past it; false when there is none.
CORVINA_RAW bool Hex(const char*& at, std::uintptr_t& value) {
    const char* from = at;
    value = 0;
    for (;; ++at) {
        const char d = *at;
        const int digit = d >= '0' && d <= '9' ? d - '0' : d >= 'a' && d <= 'f' ? d - 'a' + 10 : -1;
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uintptr_t>(digit);
    }
    return at != from;
}

// Moves at to the next field, past the blanks; false at the line's end.
CORVINA_RAW bool Next(const char*& at) {
    while (*at && *at != ' ')
        ++at;
    while (*at == ' ')
        ++at;
    return *at != 0;
}

enum class TUnmap { SharedFiles, OwnMemory };

// One line of /proc/self/maps ("from-to perms offset device inode name"): unmaps its range when it is of
// what is let go, and not in [keep, keep + keepSize).
CORVINA_RAW void UnmapLine(const char* at, TUnmap what, std::uintptr_t keep, std::size_t keepSize) {
    std::uintptr_t from = 0, to = 0;
    if (!Hex(at, from) || *at++ != '-' || !Hex(at, to) || *at != ' ' || !Next(at)) return;
    if (!at[0] || !at[1] || !at[2] || !at[3]) return;
    const bool shared = at[3] == 's';
    if (!Next(at) || !Next(at) || !Next(at)) return; // its offset, device, inode
    const bool file = !(at[0] == '0' && (at[1] == ' ' || at[1] == 0));
    Next(at);
    if (to <= from || (from < keep + keepSize && keep < to)) return;
    if (what == TUnmap::SharedFiles ? !(shared && file)
                                    : file || (at[0] == '[' && at[1] == 'v')) // the kernel's pages (vdso)
        return;
    KernelCall(SYS_munmap, static_cast<long>(from), static_cast<long>(to - from));
}

// Unmaps what is let go among the mappings of the calling task's memory, read from /proc/self/maps; a
// line's end past the buffer is not needed.
CORVINA_RAW void Unmap(TUnmap what, std::uintptr_t keep, std::size_t keepSize) {
    static const char kMaps[] = "/proc/self/maps";
    const long fd = KernelCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(kMaps), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[2048];
    char line[256];
    std::size_t used = 0;
    bool rest = false; // the rest of a long line, skipped
    for (;;) {
        const long n = KernelCall(SYS_read, fd, reinterpret_cast<long>(chunk), sizeof chunk);
        if (n == -EINTR) continue;
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\n' || (!rest && used + 1 == sizeof line)) {
                if (!rest) {
                    line[used] = 0;
                    UnmapLine(line, what, keep, keepSize);
                }
                used = 0;
                rest = c != '\n';
                continue;
            }
            if (!rest) line[used++] = c;
        }
    }
    KernelCall(SYS_close, fd);
}

// Closes every descriptor whose close cannot wait for a share, listed in /proc/self/fd, whatever its number:
// each one's mount is looked up in the mount table, read here once.
CORVINA_RAW void CloseAllButShareFiles() {
    TMountsAtTheEnd mounts;
    ReadMountsAtTheEnd(mounts);
    static const char kFds[] = "/proc/self/fd";
    const long dir =
        KernelCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(kFds), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) char entries[2048];
    for (;;) {
        const long n = KernelCall(SYS_getdents64, dir, reinterpret_cast<long>(entries), sizeof entries);
        if (n == -EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const struct dirent64*>(entries + at);
            at += entry->d_reclen;
            long fd = 0;
            const char* digit = entry->d_name;
            if (*digit < '0' || *digit > '9') continue;
            for (; *digit >= '0' && *digit <= '9'; ++digit)
                fd = fd * 10 + (*digit - '0');
            if (fd != dir && !ClosingMayWait(static_cast<int>(fd), mounts)) KernelCall(SYS_close, fd);
        }
    }
    KernelCall(SYS_close, dir);
}

#endif

} // namespace

#ifdef CORVINA_KERNEL_CALL

CORVINA_RAW void LetGoOfWhatTheProcessLeft(std::uintptr_t keep, std::size_t keepSize) {
    // The locks first, the last noted first: each may be what the next start takes first.
    for (std::size_t i = NotedLocks.Count; i-- > 0;)
        KernelCall(SYS_close, NotedLocks.Fds[i]);
    // A shared mapping of a file (a table's) holds the file open, and with it the file's lock.
    Unmap(TUnmap::SharedFiles, keep, keepSize);
    // Every descriptor whose close never waits for a share (the log, the display's connection, pipes),
    // before any that may: a close that waits would hold the others behind it.
    CloseAllButShareFiles();
    // The process's own memory: the closes that wait keep none of it but their stacks and the code.
    if (kLetGoOfMemory) Unmap(TUnmap::OwnMemory, keep, keepSize);
        // The files on shares last.
#ifdef SYS_close_range
    if (KernelCall(SYS_close_range, 0, ~0u, 0) == 0) return;
#endif
    for (long fd = 0; fd < 65536; ++fd)
        KernelCall(SYS_close, fd);
}

#else

void LetGoOfWhatTheProcessLeft(std::uintptr_t, std::size_t) {
    for (std::size_t i = NotedLocks.Count; i-- > 0;)
        syscall(SYS_close, NotedLocks.Fds[i]);
    syscall(SYS_close_range, 0u, ~0u, 0u);
}

#endif

namespace {

// The closer: raw system calls only (it runs on a stack of its own in the ending process's memory).
[[gnu::no_sanitize("address", "thread", "undefined"), gnu::no_stack_protector, gnu::noinline]] int
Closer(void*) {
#ifdef CORVINA_KERNEL_CALL
    if (Args.ParentFd >= 0) {
        struct pollfd gone {};
        gone.fd = Args.ParentFd;
        gone.events = POLLIN;
        while (KernelCall(SYS_ppoll, reinterpret_cast<long>(&gone), 1, 0, 0, 0) < 0) {
        }
    } else {
        const struct timespec step { 0, kParentPollNs };
        while (static_cast<pid_t>(KernelCall(SYS_getppid)) == Args.Parent)
            KernelCall(SYS_nanosleep, reinterpret_cast<long>(&step), 0);
    }
    LetGoOfWhatTheProcessLeft(Args.Stack, kCloserStack);
    KernelCall(SYS_exit, 0);
#else
    (void)kParentPollNs;
    if (Args.ParentFd >= 0) {
        struct pollfd gone {};
        gone.fd = Args.ParentFd;
        gone.events = POLLIN;
        while (syscall(SYS_ppoll, &gone, 1, nullptr, nullptr, 0) < 0) {
        }
    }
    LetGoOfWhatTheProcessLeft(Args.Stack, kCloserStack);
    syscall(SYS_exit, 0);
#endif
    return 0;
}

} // namespace

void NoteLockDescriptor(int fd) {
    const std::lock_guard<std::mutex> guard(LocksLock());
    TLocks& locks = NotedLocks;
    if (fd >= 0 && locks.Count < kMaxLocks) locks.Fds[locks.Count++] = fd;
}

void ForgetLockDescriptor(int fd) {
    const std::lock_guard<std::mutex> guard(LocksLock());
    TLocks& locks = NotedLocks;
    auto* end = locks.Fds.begin() + locks.Count;
    auto* at = std::find(locks.Fds.begin(), end, fd);
    if (at == end) return;
    std::move(at + 1, end, at);
    --locks.Count;
}

namespace {

// Makes the closer, with system calls only; false when none could be made. The close helper of the shares
// does what it would once the process is gone: no other is made beside it.
bool StartCloser() {
    if (ShareCloserWatchesTheEnd()) return true;
    Args.Parent = getpid();
#ifdef SYS_pidfd_open
    Args.ParentFd = static_cast<int>(syscall(SYS_pidfd_open, Args.Parent, 0));
#endif
    void* stack =
        mmap(nullptr, kCloserStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return false;
    Args.Stack = reinterpret_cast<std::uintptr_t>(stack);
    // The closer shares the descriptors, so that ending this process closes none of them, and the memory,
    // so that making it copies nothing.
    return clone(Closer, static_cast<char*>(stack) + kCloserStack, CLONE_VM | CLONE_FILES | SIGCHLD,
                 nullptr) > 0;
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
