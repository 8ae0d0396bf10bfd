#include "platform/ShareClose.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <libmount.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>

// ThreadSanitizer cannot follow a process that shares the program's memory: its build closes plainly.
#if (defined(__x86_64__) || defined(__aarch64__)) && defined(CLONE_PIDFD) && defined(SYS_pidfd_open) &&      \
    !defined(__SANITIZE_THREAD__)
#define CORVINA_CLOSE_HELPER 1
#endif

namespace {

#ifdef CORVINA_CLOSE_HELPER

constexpr std::size_t kHelperStack = 64 * 1024;
constexpr int kQuit = -1;

// Read by the helper, which shares the memory: written before it starts.
int RequestsIn = -1;   // the end of the requests' pipe it reads
int ProgramFd = -1;    // a pidfd of the program's process: the helper ends with it
int PendingCloses = 0; // through __atomic builtins: closes handed over that have not ended

// The helper runs in the program's memory on a stack of its own, with the thread-local storage of the
// thread that made it: it calls the kernel directly (no errno), and nothing of it is instrumented.
[[gnu::always_inline, gnu::no_sanitize("address", "thread", "undefined"),
  gnu::no_stack_protector]] inline long
KernelCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
    return x0;
#endif
}

// The helper: closes each descriptor it is sent, in order, until told to quit or the program's process
// is gone.
[[gnu::no_sanitize("address", "thread", "undefined"), gnu::no_stack_protector, gnu::noinline]] int
CloseRequests(void*) {
    struct pollfd watch[2];
    watch[0].fd = RequestsIn;
    watch[0].events = POLLIN;
    watch[1].fd = ProgramFd;
    watch[1].events = POLLIN;
    int fds[64];
    for (;;) {
        watch[0].revents = 0;
        watch[1].revents = 0;
        const long ready = KernelCall(SYS_ppoll, reinterpret_cast<long>(watch), 2, 0, 0, 0);
        if (ready == -EINTR) continue;
        if (ready < 0 || watch[1].revents != 0 || (watch[0].revents & POLLNVAL) != 0) break;
        const long got = KernelCall(SYS_read, RequestsIn, reinterpret_cast<long>(fds), sizeof fds);
        if (got == -EINTR) continue;
        if (got <= 0) break;
        bool quit = false;
        for (long i = 0; i < got / static_cast<long>(sizeof(int)); ++i) {
            if (fds[i] == kQuit) {
                quit = true;
                continue;
            }
            KernelCall(SYS_close, fds[i]);
            __atomic_sub_fetch(&PendingCloses, 1, __ATOMIC_SEQ_CST);
        }
        if (quit) break;
    }
    KernelCall(SYS_exit, 0);
    return 0;
}

struct THelper {
    pid_t Pid = 0;
    pid_t Owner = 0;   // the process that made it: a process forked from it has none
    int Requests = -1; // the end of the requests' pipe written to
    int HelperFd = -1; // a pidfd of the helper
    void* Stack = nullptr;
    bool Ended = false; // ended by the program's end, or never made: closes are plain
};

std::mutex& HelperLock() {
    static std::mutex lock;
    return lock;
}

THelper& Helper() {
    static THelper helper;
    return helper;
}

void CloseQuietly(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// The helper of this process, made at the first call; false when there is none.
bool HelperReady(THelper& helper) {
    if (helper.Owner != 0 && helper.Owner != getpid()) {
        // This process was forked from the helper's: its descriptors here are copies, and that helper closes
        // in the other process's table. This one makes its own.
        CloseQuietly(helper.Requests);
        CloseQuietly(helper.HelperFd);
        CloseQuietly(RequestsIn);
        CloseQuietly(ProgramFd);
        if (helper.Stack) munmap(helper.Stack, kHelperStack);
        helper = THelper{};
        __atomic_store_n(&PendingCloses, 0, __ATOMIC_SEQ_CST);
    }
    if (helper.Ended) return false;
    if (helper.Pid > 0) {
        // A helper gone before its time closes nothing more: the closes from then on are plain.
        struct pollfd gone {};
        gone.fd = helper.HelperFd;
        gone.events = POLLIN;
        if (poll(&gone, 1, 0) <= 0) return true;
        helper.Ended = true;
        return false;
    }
    helper.Owner = getpid();
    int requests[2] = {-1, -1};
    if (pipe2(requests, O_CLOEXEC) != 0) {
        helper.Ended = true;
        return false;
    }
    // A full pipe (a helper held for thousands of closes) is not waited on: that close is plain.
    fcntl(requests[1], F_SETFL, O_NONBLOCK);
    ProgramFd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    helper.Stack =
        mmap(nullptr, kHelperStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (ProgramFd < 0 || helper.Stack == MAP_FAILED) {
        helper.Stack = nullptr;
        CloseQuietly(ProgramFd);
        CloseQuietly(requests[0]);
        CloseQuietly(requests[1]);
        helper.Ended = true;
        return false;
    }
    RequestsIn = requests[0];
    helper.Requests = requests[1];
    // No signal reaches it (a terminal's Ctrl-C goes to the whole group); no exit signal: it is reaped
    // by its pidfd.
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    int helperFd = -1;
    const pid_t pid = clone(CloseRequests, static_cast<char*>(helper.Stack) + kHelperStack,
                            CLONE_VM | CLONE_FILES | CLONE_PIDFD, nullptr, &helperFd);
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    if (pid <= 0) {
        munmap(helper.Stack, kHelperStack);
        helper.Stack = nullptr;
        CloseQuietly(ProgramFd);
        CloseQuietly(RequestsIn);
        CloseQuietly(helper.Requests);
        helper.Ended = true;
        return false;
    }
    helper.Pid = pid;
    helper.HelperFd = helperFd;
    return true;
}

// File systems whose close asks a server: FUSE's (sshfs, virtiofs and the like), the network ones.
bool WaitingType(const std::string& type) {
    static const char* const kTypes[] = {"fuse",    "nfs",    "cifs",  "smb",    "9p",       "ceph", "afs",
                                         "gluster", "lustre", "davfs", "vboxsf", "virtiofs", "ncp"};
    for (const char* prefix : kTypes)
        if (type.rfind(prefix, 0) == 0) return true;
    return false;
}

// The devices of the mounts (/proc/self/mountinfo) and whether a close there may wait, under HelperLock.
std::unordered_map<dev_t, bool>& Devices() {
    static std::unordered_map<dev_t, bool> devices;
    return devices;
}

void ReadMounts() {
    libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
    if (!table) return;
    libmnt_iter* at = mnt_new_iter(MNT_ITER_FORWARD);
    libmnt_fs* fs = nullptr;
    while (at && mnt_table_next_fs(table, at, &fs) == 0) {
        const char* type = mnt_fs_get_fstype(fs);
        Devices()[mnt_fs_get_devno(fs)] = WaitingType(type ? type : "");
    }
    mnt_free_iter(at);
    mnt_unref_table(table);
}

// Whether the mounts changed since the last look: a freed device number is given out again to the next
// mount, of whatever type (tmpfs and FUSE draw from the same numbers). The kernel marks an open
// mountinfo with POLLPRI once after each change, to the next poll.
bool MountsChanged() {
    static const int watched = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (watched < 0) return true;
    struct pollfd change {};
    change.fd = watched;
    change.events = POLLPRI;
    return poll(&change, 1, 0) > 0 && (change.revents & (POLLPRI | POLLERR)) != 0;
}

// Whether a close on device may wait; a device no mount names may.
bool MayWait(dev_t device) {
    if (MountsChanged()) Devices().clear();
    auto known = Devices().find(device);
    if (known == Devices().end()) {
        ReadMounts();
        known = Devices().find(device);
    }
    return known == Devices().end() || known->second;
}

// The device of fd's file, learnt without asking its server; false when it cannot be (it is then taken as one
// whose close may wait).
bool OnAVolumeThatMayWait(int fd, dev_t& device) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &st) != 0) {
        device = 0;
        return true;
    }
    device = makedev(st.stx_dev_major, st.stx_dev_minor);
    {
        const std::lock_guard<std::mutex> guard(HelperLock());
        if (!MayWait(device)) return false;
    }
    return true;
}

#endif

} // namespace

void CloseReadFile(int fd) {
    if (fd < 0) return;
#ifdef CORVINA_CLOSE_HELPER
    dev_t device = 0;
    // A file on a local disk is closed here at once.
    if (OnAVolumeThatMayWait(fd, device)) {
        const std::lock_guard<std::mutex> guard(HelperLock());
        THelper& helper = Helper();
        if (HelperReady(helper)) {
            __atomic_add_fetch(&PendingCloses, 1, __ATOMIC_SEQ_CST);
            if (write(helper.Requests, &fd, sizeof fd) == static_cast<ssize_t>(sizeof fd)) return;
            __atomic_sub_fetch(&PendingCloses, 1, __ATOMIC_SEQ_CST);
        }
    }
#endif
    close(fd);
}

void CloseReadStream(std::FILE* stream) {
    if (!stream) return;
#ifdef __GLIBC__
    // The stream forgets its descriptor, so that fclose only frees it.
    const int fd = fileno(stream);
    stream->_fileno = -1;
    std::fclose(stream);
    CloseReadFile(fd);
#else
    std::fclose(stream);
#endif
}

int ReadFileClosesPending() {
#ifdef CORVINA_CLOSE_HELPER
    return __atomic_load_n(&PendingCloses, __ATOMIC_SEQ_CST);
#else
    return 0;
#endif
}

bool EndShareCloser(int waitMs) {
#ifdef CORVINA_CLOSE_HELPER
    const std::lock_guard<std::mutex> guard(HelperLock());
    THelper& helper = Helper();
    if (helper.Pid <= 0 || helper.Owner != getpid() || helper.Ended) {
        // None of this process's own.
        helper.Ended = true;
        return true;
    }
    const int quit = kQuit;
    if (write(helper.Requests, &quit, sizeof quit) != static_cast<ssize_t>(sizeof quit)) return false;
    struct pollfd gone {};
    gone.fd = helper.HelperFd;
    gone.events = POLLIN;
    int ready;
    do
        ready = poll(&gone, 1, waitMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false; // a close under way: the helper and its descriptors go with the closer
    waitpid(helper.Pid, nullptr, __WCLONE);
    helper.Ended = true;
    CloseQuietly(helper.HelperFd);
    CloseQuietly(helper.Requests);
    CloseQuietly(RequestsIn);
    CloseQuietly(ProgramFd);
    munmap(helper.Stack, kHelperStack);
    helper.Stack = nullptr;
    helper.Pid = 0;
#else
    (void)waitMs;
#endif
    return true;
}
