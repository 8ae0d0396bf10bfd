#include "platform/ProcessEnd.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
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

// Notes the process's shared mappings of files, from /proc/self/maps.
void NoteSharedMaps(TCloserArgs& args) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line) && args.SharedMapCount < kMaxSharedMaps) {
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        if (!(fields >> range >> perms >> offset >> device >> inode) || perms.size() < 4 || perms[3] != 's' ||
            inode == "0")
            continue;
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos) continue;
        const std::uintptr_t from = std::stoull(range.substr(0, dash), nullptr, 16);
        const std::uintptr_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (to > from) args.SharedMaps[args.SharedMapCount++] = {from, to - from};
    }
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

void EndProcessLeavingOpenFiles(int code) {
    std::fflush(nullptr);
    {
        const std::lock_guard<std::mutex> guard(LocksLock());
        Args.Locks = Locks();
    }
    Args.Parent = getpid();
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        Args.Descriptors = static_cast<long>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
#ifdef SYS_pidfd_open
    Args.ParentFd = static_cast<int>(syscall(SYS_pidfd_open, Args.Parent, 0));
#endif
    try {
        NoteSharedMaps(Args);
    } catch (...) {
        // A line not understood: the mappings noted so far go first, the others with the closer.
    }
    void* stack =
        mmap(nullptr, kCloserStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    // The closer shares the descriptors, so that ending this process closes none of them, and the memory,
    // so that making it copies nothing.
    if (stack != MAP_FAILED)
        clone(Closer, static_cast<char*>(stack) + kCloserStack, CLONE_VM | CLONE_FILES | SIGCHLD, nullptr);
    _exit(code);
}
