#include "platform/ShareClose.h"

#include "platform/KernelCall.h"
#include "platform/ProcessEnd.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <libmount.h>
#include <linux/futex.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>

// ThreadSanitizer cannot follow a process that shares the program's memory: its build closes plainly.
#if defined(CORVINA_KERNEL_CALL) && defined(CLONE_PIDFD) && defined(SYS_pidfd_open) &&                       \
    !defined(__SANITIZE_THREAD__)
#define CORVINA_CLOSE_HELPER 1
#endif

namespace {

// File systems whose close asks a server: FUSE's (sshfs, virtiofs and the like), the network ones. A type
// is its name, or "fuse." and the FUSE server's name.
bool WaitingType(const std::string& type) {
    static const char* const kTypes[] = {"fuse",      "fuseblk",  "nfs",    "nfs4",   "cifs",
                                         "smb3",      "smbfs",    "9p",     "ceph",   "afs",
                                         "glusterfs", "lustre",   "davfs",  "vboxsf", "virtiofs",
                                         "ncpfs",     "orangefs", "beegfs", "gpfs",   "pvfs2"};
    for (const char* name : kTypes)
        if (type == name) return true;
    return type.rfind("fuse.", 0) == 0 || type.rfind("fuseblk.", 0) == 0;
}

// The devices learnt from the mount table and whether a close there may wait, kept for a closer at the
// process's end, which reads them without a lock: an entry is written whole before the count takes it in.
struct TDeviceNote {
    std::uint64_t Device; // its major number in the high half, its minor in the low, as statx gives them
    int MayWait;
};
constexpr int kMaxDeviceNotes = 512;
TDeviceNote DeviceNotes[kMaxDeviceNotes];
int DeviceNoteCount = 0;

#ifdef CORVINA_CLOSE_HELPER

// Under HelperLock (the only writer).
void NoteDevice(dev_t number, bool mayWait) {
    const std::uint64_t device = (static_cast<std::uint64_t>(major(number)) << 32) | minor(number);
    const int count = __atomic_load_n(&DeviceNoteCount, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count; ++i)
        if (DeviceNotes[i].Device == device) {
            __atomic_store_n(&DeviceNotes[i].MayWait, mayWait ? 1 : 0, __ATOMIC_RELEASE);
            return;
        }
    if (count == kMaxDeviceNotes) return; // an unknown device is taken as one whose close may wait
    DeviceNotes[count].Device = device;
    DeviceNotes[count].MayWait = mayWait ? 1 : 0;
    __atomic_store_n(&DeviceNoteCount, count + 1, __ATOMIC_RELEASE);
}

constexpr std::size_t kTaskStack = 64 * 1024;
// The closes under way beside each other: as many as may wait, so that a share's slow closes go on beside
// each other.
constexpr int kClosers = kShareClosesWaitingAtMost;
constexpr int kMaxWaiting = kShareClosesWaitingAtMost;
// A helper found gone before its time is made again, this many times in a process at most.
constexpr int kMaxHelpers = 4;
// How long a reader waits for room before it looks whether the helper is still there.
constexpr long kRoomWaitNs = 100 * 1000 * 1000;

// What the helper's tasks share with the program, at the start of a mapping of their own that also holds
// their stacks: all they touch once the program is gone.
struct TArea {
    int Slots[kMaxWaiting]; // descriptors handed over and not taken, -1 where none
    int Pending;            // futex: the closes handed over that have not ended
    int Handed;             // futex: bumped at each descriptor handed over, and at the quit
    int Quit;               // the closers end once no descriptor is left
    int Running;            // the closers that have not ended
    int ProgramFd;          // a pidfd of the program's process
    int WakeFd;             // an eventfd: the quit, and the last closer's end
};
constexpr std::size_t kAreaHead = 4096;
static_assert(sizeof(TArea) <= kAreaHead);
constexpr std::size_t kAreaSize = kAreaHead + (kClosers + 1) * kTaskStack;

CORVINA_RAW inline void Wake(int* word, int count) {
    KernelCall(SYS_futex, reinterpret_cast<long>(word), FUTEX_WAKE_PRIVATE, count);
}

// A closer: a thread of the helper, which takes the descriptors handed over one at a time and closes
// them, until the quit once none is left.
CORVINA_RAW [[gnu::noinline]] int CloseRequests(void* arg) {
    TArea* area = static_cast<TArea*>(arg);
    for (;;) {
        const int handed = __atomic_load_n(&area->Handed, __ATOMIC_ACQUIRE);
        int fd = -1;
        for (int i = 0; i < kMaxWaiting && fd < 0; ++i)
            if (__atomic_load_n(&area->Slots[i], __ATOMIC_ACQUIRE) >= 0)
                fd = __atomic_exchange_n(&area->Slots[i], -1, __ATOMIC_ACQ_REL);
        if (fd >= 0) {
            KernelCall(SYS_close, fd);
            __atomic_sub_fetch(&area->Pending, 1, __ATOMIC_ACQ_REL);
            Wake(&area->Pending, INT_MAX);
            continue;
        }
        if (__atomic_load_n(&area->Quit, __ATOMIC_ACQUIRE)) break;
        KernelCall(SYS_futex, reinterpret_cast<long>(&area->Handed), FUTEX_WAIT_PRIVATE, handed, 0);
    }
    if (__atomic_sub_fetch(&area->Running, 1, __ATOMIC_ACQ_REL) == 0) {
        const std::uint64_t one = 1;
        KernelCall(SYS_write, area->WakeFd, reinterpret_cast<long>(&one), sizeof one);
    }
    KernelCall(SYS_exit, 0);
    return 0;
}

// The helper's first task: makes the closers, then watches the program. At the quit it ends once the
// closers have; when the program's process is gone, it lets go what that left (ProcessEnd.h), closing
// the files on shares last, and ends.
CORVINA_RAW [[gnu::noinline]] int WatchProgram(void* arg) {
    TArea* area = static_cast<TArea*>(arg);
    char* const stacks = reinterpret_cast<char*>(area) + kAreaHead;
    for (int i = 1; i <= kClosers; ++i) {
        __atomic_add_fetch(&area->Running, 1, __ATOMIC_ACQ_REL);
        if (clone(CloseRequests, stacks + (i + 1) * kTaskStack,
                  CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM,
                  area) <= 0)
            __atomic_sub_fetch(&area->Running, 1, __ATOMIC_ACQ_REL);
    }
    struct pollfd watch[2];
    for (;;) {
        watch[0].fd = area->ProgramFd;
        watch[0].events = POLLIN;
        watch[0].revents = 0;
        watch[1].fd = area->WakeFd;
        watch[1].events = POLLIN;
        watch[1].revents = 0;
        const long ready = KernelCall(SYS_ppoll, reinterpret_cast<long>(watch), 2, 0, 0, 0);
        if (ready == -EINTR) continue;
        if (ready < 0) break;
        if (watch[0].revents != 0) {
            __atomic_store_n(&area->Quit, 1, __ATOMIC_RELEASE);
            __atomic_add_fetch(&area->Handed, 1, __ATOMIC_ACQ_REL);
            Wake(&area->Handed, INT_MAX);
            LetGoOfWhatTheProcessLeft(reinterpret_cast<std::uintptr_t>(area), kAreaSize);
            break;
        }
        std::uint64_t count = 0;
        KernelCall(SYS_read, area->WakeFd, reinterpret_cast<long>(&count), sizeof count);
        if (__atomic_load_n(&area->Quit, __ATOMIC_ACQUIRE) &&
            __atomic_load_n(&area->Running, __ATOMIC_ACQUIRE) == 0)
            break;
    }
    KernelCall(SYS_exit, 0);
    return 0;
}

struct THelper {
    pid_t Pid = 0;
    pid_t Owner = 0;    // the process that made it: a process forked from it has none
    int HelperFd = -1;  // a pidfd of the helper
    int Made = 0;       // helpers made in this process
    bool Ended = false; // ended by the program's end, or none can be made: closes are plain
};

// A plain global: a fatal signal's handler reads it.
THelper Helper;
TArea* Area = nullptr; // made once per process, never freed while a helper may run on it

std::mutex& HelperLock() {
    static std::mutex lock;
    return lock;
}

void CloseQuietly(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

bool Gone(int pidFd) {
    struct pollfd gone {};
    gone.fd = pidFd;
    gone.events = POLLIN;
    return poll(&gone, 1, 0) > 0;
}

// Closes handed over that no closer took: counted again for the helper made next.
void CountSlots() {
    int filled = 0;
    for (int& slot : Area->Slots)
        if (__atomic_load_n(&slot, __ATOMIC_ACQUIRE) >= 0) ++filled;
    __atomic_store_n(&Area->Pending, filled, __ATOMIC_RELEASE);
}

// The helper of this process, made when there is none; false when there is none. Under HelperLock.
bool HelperReady() {
    THelper& helper = Helper;
    if (helper.Owner != 0 && helper.Owner != getpid()) {
        // This process was forked from the helper's: its descriptors here are copies, and that helper closes
        // in the other process's table. This one makes its own, and hands it what was left to close here.
        CloseQuietly(helper.HelperFd);
        CloseQuietly(Area->ProgramFd);
        CloseQuietly(Area->WakeFd);
        helper = THelper{};
        CountSlots();
    }
    if (helper.Ended) return false;
    if (helper.Pid > 0) {
        if (!Gone(helper.HelperFd)) return true;
        // Gone before its time (killed from outside): what it had not taken goes to the next one.
        waitpid(helper.Pid, nullptr, __WCLONE);
        CloseQuietly(helper.HelperFd);
        CloseQuietly(Area->ProgramFd);
        CloseQuietly(Area->WakeFd);
        helper.Pid = 0;
        CountSlots();
    }
    if (helper.Made == kMaxHelpers) {
        helper.Ended = true;
        return false;
    }
    ++helper.Made;
    helper.Owner = getpid();
    if (!Area) {
        void* area = mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) {
            helper.Ended = true;
            return false;
        }
        Area = static_cast<TArea*>(area);
        for (int& slot : Area->Slots)
            slot = -1;
        Area->ProgramFd = Area->WakeFd = -1;
    }
    Area->Quit = 0;
    Area->Running = 0;
    Area->ProgramFd = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
    Area->WakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (Area->ProgramFd < 0 || Area->WakeFd < 0) {
        CloseQuietly(Area->ProgramFd);
        CloseQuietly(Area->WakeFd);
        helper.Ended = true;
        return false;
    }
    // No signal reaches it (a terminal's Ctrl-C goes to the whole group); no exit signal: it is reaped
    // by its pidfd.
    sigset_t all, kept;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    int helperFd = -1;
    const pid_t pid = clone(WatchProgram, reinterpret_cast<char*>(Area) + kAreaHead + kTaskStack,
                            CLONE_VM | CLONE_FILES | CLONE_PIDFD, Area, &helperFd);
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    if (pid <= 0) {
        CloseQuietly(Area->ProgramFd);
        CloseQuietly(Area->WakeFd);
        helper.Ended = true;
        return false;
    }
    helper.Pid = pid;
    helper.HelperFd = helperFd;
    return true;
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
        const bool mayWait = WaitingType(type ? type : "");
        Devices()[mnt_fs_get_devno(fs)] = mayWait;
        NoteDevice(mnt_fs_get_devno(fs), mayWait);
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
        if (known == Devices().end()) NoteDevice(device, true);
    }
    return known == Devices().end() || known->second;
}

// Whether fd's file is on a volume whose close may wait, learnt without asking its server; when it cannot
// be learnt, it may.
bool OnAVolumeThatMayWait(int fd) {
    struct statx st;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, 0, &st) != 0) return true;
    const std::lock_guard<std::mutex> guard(HelperLock());
    return MayWait(makedev(st.stx_dev_major, st.stx_dev_minor));
}

// Takes one of the closes waiting at most for the caller, as a read waits (no lock held): false when the
// helper went meanwhile.
bool TakeRoom() {
    for (;;) {
        const int pending = __atomic_load_n(&Area->Pending, __ATOMIC_ACQUIRE);
        if (pending < kMaxWaiting) {
            int expected = pending;
            if (__atomic_compare_exchange_n(&Area->Pending, &expected, pending + 1, false, __ATOMIC_ACQ_REL,
                                            __ATOMIC_ACQUIRE))
                return true;
            continue;
        }
        const struct timespec step { 0, kRoomWaitNs };
        syscall(SYS_futex, &Area->Pending, FUTEX_WAIT_PRIVATE, pending, &step);
        const std::lock_guard<std::mutex> guard(HelperLock());
        if (!HelperReady()) return false;
    }
}

// Hands fd to the closers, once room was taken.
void HandOver(int fd) {
    for (;;) {
        for (int& slot : Area->Slots) {
            int none = -1;
            if (__atomic_compare_exchange_n(&slot, &none, fd, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
                __atomic_add_fetch(&Area->Handed, 1, __ATOMIC_ACQ_REL);
                Wake(&Area->Handed, 1);
                return;
            }
        }
        // Every slot is taken only while a helper made again counts what the last one left.
        sched_yield();
    }
}

#endif

} // namespace

bool ShareMountType(const std::string& type) {
    return WaitingType(type);
}

CORVINA_RAW bool ClosingMayWait(int fd) {
#ifdef CORVINA_KERNEL_CALL
    struct statx st;
    static const char kNoPath[] = "";
    if (KernelCall(SYS_statx, fd, reinterpret_cast<long>(kNoPath), AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                   STATX_TYPE, reinterpret_cast<long>(&st)) != 0)
        return false; // no such descriptor
    const unsigned type = st.stx_mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR) return false; // sockets, pipes, devices: no server to ask
    const std::uint64_t device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
    const int count = __atomic_load_n(&DeviceNoteCount, __ATOMIC_ACQUIRE);
    for (int i = 0; i < count; ++i) {
        if (DeviceNotes[i].Device == device)
            return __atomic_load_n(&DeviceNotes[i].MayWait, __ATOMIC_ACQUIRE) != 0;
    }
    // A device of its own (FUSE's, a network file system's) unless it was seen as local.
    return st.stx_dev_major == 0;
#else
    (void)fd;
    return true;
#endif
}

void CloseReadFile(int fd) {
    if (fd < 0) return;
#ifdef CORVINA_CLOSE_HELPER
    // A file on a local disk is closed here at once.
    if (OnAVolumeThatMayWait(fd)) {
        bool ready;
        {
            const std::lock_guard<std::mutex> guard(HelperLock());
            ready = HelperReady();
        }
        if (ready && TakeRoom()) {
            HandOver(fd);
            return;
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
    return Area ? __atomic_load_n(&Area->Pending, __ATOMIC_ACQUIRE) : 0;
#else
    return 0;
#endif
}

int ShareCloserProcess() {
#ifdef CORVINA_CLOSE_HELPER
    const std::lock_guard<std::mutex> guard(HelperLock());
    return Helper.Owner == getpid() && !Helper.Ended ? Helper.Pid : 0;
#else
    return 0;
#endif
}

bool ShareCloserWatchesTheEnd() {
#ifdef CORVINA_CLOSE_HELPER
    const THelper& helper = Helper;
    return helper.Pid > 0 && helper.Owner == getpid() && !helper.Ended && !Gone(helper.HelperFd);
#else
    return false;
#endif
}

bool EndShareCloser(int waitMs) {
#ifdef CORVINA_CLOSE_HELPER
    const std::lock_guard<std::mutex> guard(HelperLock());
    THelper& helper = Helper;
    if (helper.Pid <= 0 || helper.Owner != getpid() || helper.Ended || Gone(helper.HelperFd)) {
        // None of this process's own at work.
        helper.Ended = true;
        return true;
    }
    __atomic_store_n(&Area->Quit, 1, __ATOMIC_RELEASE);
    __atomic_add_fetch(&Area->Handed, 1, __ATOMIC_ACQ_REL);
    Wake(&Area->Handed, INT_MAX);
    const std::uint64_t one = 1;
    if (write(Area->WakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) return false;
    struct pollfd gone {};
    gone.fd = helper.HelperFd;
    gone.events = POLLIN;
    int ready;
    do
        ready = poll(&gone, 1, waitMs);
    while (ready < 0 && errno == EINTR);
    // A close under way: the helper stays, and lets go what the process leaves once it is gone.
    if (ready <= 0) return false;
    waitpid(helper.Pid, nullptr, __WCLONE);
    helper.Ended = true;
    helper.Pid = 0;
    CloseQuietly(helper.HelperFd);
    CloseQuietly(Area->ProgramFd);
    CloseQuietly(Area->WakeFd);
#else
    (void)waitMs;
#endif
    return true;
}
