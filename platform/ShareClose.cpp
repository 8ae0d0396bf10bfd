#include "platform/ShareClose.h"

#include "platform/KernelCall.h"
#include "platform/MountLayers.h"
#include "platform/ProcessEnd.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/futex.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// ThreadSanitizer cannot follow a process that shares the program's memory: its build closes plainly.
#if defined(CORVINA_KERNEL_CALL) && defined(CLONE_PIDFD) && defined(SYS_pidfd_open) &&                       \
    !defined(__SANITIZE_THREAD__)
#define CORVINA_CLOSE_HELPER 1
#endif

namespace {

// Whether a close on a mount of this type may wait, the type alone known: a share's, or a stacking
// volume's, whose layers may be on a share.
CORVINA_RAW bool WaitingType(const char* type, int size) {
    return ShareType(type, size) || StackingType(type, size);
}

#ifdef CORVINA_KERNEL_CALL

// One line of the mount table.
struct TMountLine {
    int Id;       // the mount's id, as statx gives it
    bool MayWait; // its type's closes may wait for a server
};

// Reads /proc/self/mountinfo with system calls only, for a closer at the process's end, and gives take
// each line; false when it cannot be read. A line is "id parent major:minor root mount-point
// options [optional fields] - type source super-options"; its paths may be long, so it is read as it
// comes, and of the type only the first bytes are kept (every share's name is short, or begins with "fuse.").
CORVINA_RAW bool ReadMountTable(void (*take)(void* context, const TMountLine& line), void* context) {
    static const char kTable[] = "/proc/self/mountinfo";
    const long fd = KernelCall(SYS_openat, AT_FDCWD, reinterpret_cast<long>(kTable), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[2048];
    char type[32];
    int typeSize = 0;
    TMountLine line{0, false};
    int field = 0;         // the field of the line at hand
    int fieldSize = 0;     // its bytes so far
    bool dash = false;     // its first byte is '-'
    bool typeNext = false; // the separator was passed: the next field is the type
    bool typeDone = false;
    for (;;) {
        const long n = KernelCall(SYS_read, fd, reinterpret_cast<long>(chunk), sizeof chunk);
        if (n == -EINTR) continue;
        if (n <= 0) break;
        for (long i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == ' ' || c == '\n') {
                if (typeNext && !typeDone && fieldSize > 0)
                    typeDone = true;
                else if (field >= 3 && !typeNext && fieldSize == 1 && dash)
                    typeNext = true;
                if (c == ' ') {
                    ++field;
                    fieldSize = 0;
                    continue;
                }
                if (typeDone) {
                    line.MayWait = WaitingType(type, typeSize);
                    take(context, line);
                }
                line = TMountLine{0, false};
                field = fieldSize = typeSize = 0;
                typeNext = typeDone = false;
                continue;
            }
            if (fieldSize++ == 0) dash = c == '-';
            if (field == 0 && c >= '0' && c <= '9') line.Id = line.Id * 10 + (c - '0');
            if (typeNext && !typeDone && typeSize < static_cast<int>(sizeof type)) type[typeSize++] = c;
        }
    }
    KernelCall(SYS_close, fd);
    return true;
}

#endif

#ifdef CORVINA_CLOSE_HELPER

constexpr std::size_t kTaskStack = 64 * 1024;
// The shares whose closes are counted apart; past them, the others share the last count.
constexpr int kShareCounts = 16;
constexpr int kCounts = kShareCounts + 1;
// The most closes handed over and not ended, all shares together: several shares' worth.
constexpr int kMostWaiting = 8 * kShareClosesWaitingAtMost;
// The closes under way beside each other: as many as may wait, so that a share's slow closes go on beside
// each other and a share that holds its own never keeps another's waiting.
constexpr int kClosers = kMostWaiting;
// A helper found gone before its time is made again, this many times in a process at most.
constexpr int kMaxHelpers = 4;
// How long a reader waits for room before it looks whether the helper is still there.
constexpr long kRoomWaitNs = 100 * 1000 * 1000;

// A slot of a close handed over: its state, its share's count and its descriptor in one word.
enum : std::uint64_t { kFree = 0, kTaken = 1, kHanded = 2, kClosing = 3 };
CORVINA_RAW constexpr std::uint64_t Slot(std::uint64_t state, int count, int fd) {
    return state << 40 | static_cast<std::uint64_t>(count) << 32 | static_cast<std::uint32_t>(fd);
}
CORVINA_RAW constexpr std::uint64_t SlotState(std::uint64_t slot) {
    return slot >> 40;
}
CORVINA_RAW constexpr int SlotCount(std::uint64_t slot) {
    return static_cast<int>((slot >> 32) & 0xff);
}
CORVINA_RAW constexpr int SlotFd(std::uint64_t slot) {
    return static_cast<int>(static_cast<std::uint32_t>(slot));
}

// What the helper's tasks share with the program, at the start of a mapping of their own that also holds
// their stacks (touched only by the closers made): all they touch once the program is gone.
struct TArea {
    std::uint64_t Slots[kMostWaiting]; // the closes handed over and not ended (kFree where none)
    int Counts[kCounts];               // futex each: the slots taken for one share's closes
    int Pending;                       // futex: the slots taken
    int Handed;                        // futex: bumped at each descriptor handed over, and at the quit
    int Quit;                          // the closers end once no descriptor is left
    int Running;                       // the closers made that have not ended
    int Made;                          // the closers made, each on a stack of its own
    int ProgramFd;                     // a pidfd of the program's process
    int WakeFd;                        // an eventfd: a closer wanted, the quit, and the last closer's end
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
        int at = -1;
        std::uint64_t slot = 0;
        for (int i = 0; i < kMostWaiting && at < 0; ++i) {
            slot = __atomic_load_n(&area->Slots[i], __ATOMIC_ACQUIRE);
            if (SlotState(slot) == kHanded &&
                __atomic_compare_exchange_n(&area->Slots[i], &slot,
                                            slot + (kClosing - kHanded) * (1ull << 40), false,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                at = i;
        }
        if (at >= 0) {
            KernelCall(SYS_close, SlotFd(slot));
            // The slot first, then the counts: room counted is always a slot free.
            __atomic_store_n(&area->Slots[at], kFree, __ATOMIC_RELEASE);
            int* count = &area->Counts[SlotCount(slot)];
            __atomic_sub_fetch(count, 1, __ATOMIC_ACQ_REL);
            Wake(count, INT_MAX);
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

// Makes closers while fewer run than closes wait: each close waiting then has a closer of its own. After
// the quit, only for closes handed over.
CORVINA_RAW void MakeClosers(TArea* area) {
    char* const stacks = reinterpret_cast<char*>(area) + kAreaHead;
    int wanted = __atomic_load_n(&area->Pending, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&area->Quit, __ATOMIC_ACQUIRE)) {
        wanted = 0;
        for (const std::uint64_t& slot : area->Slots)
            if (SlotState(__atomic_load_n(&slot, __ATOMIC_ACQUIRE)) == kHanded) ++wanted;
    }
    while (area->Made < kClosers && __atomic_load_n(&area->Running, __ATOMIC_ACQUIRE) < wanted) {
        __atomic_add_fetch(&area->Running, 1, __ATOMIC_ACQ_REL);
        ++area->Made;
        if (clone(CloseRequests, stacks + (area->Made + 1) * kTaskStack,
                  CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM,
                  area) <= 0) {
            __atomic_sub_fetch(&area->Running, 1, __ATOMIC_ACQ_REL);
            break;
        }
    }
}

// The helper's first task: makes the closers as they are wanted, and watches the program. At the quit it
// ends once the closers have; when the program's process is gone, it lets go what that left
// (ProcessEnd.h), closing the files on shares last, and ends.
CORVINA_RAW [[gnu::noinline]] int WatchProgram(void* arg) {
    TArea* area = static_cast<TArea*>(arg);
    MakeClosers(area);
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
        // At the quit too: a close handed over that no closer took yet is made before the end.
        MakeClosers(area);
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

// The share each count of the area is given to, under HelperLock. A count is given to another share
// once none of its closes waits and no reader holds it.
struct TShareCount {
    std::uint64_t Volume = 0;
    bool Given = false;
    std::atomic<int> Readers{0}; // between their look and their hand-over; the last one is the others'
};
TShareCount ShareCounts[kCounts];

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

// The closes a helper gone had taken are no more counted: the next one takes what it left handed over.
void ForgetClosesUnderWay() {
    for (std::uint64_t& at : Area->Slots) {
        const std::uint64_t slot = __atomic_load_n(&at, __ATOMIC_ACQUIRE);
        if (SlotState(slot) != kClosing) continue;
        __atomic_store_n(&at, kFree, __ATOMIC_RELEASE);
        __atomic_sub_fetch(&Area->Counts[SlotCount(slot)], 1, __ATOMIC_ACQ_REL);
        __atomic_sub_fetch(&Area->Pending, 1, __ATOMIC_ACQ_REL);
    }
    for (int& count : Area->Counts)
        Wake(&count, INT_MAX);
    Wake(&Area->Pending, INT_MAX);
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
        ForgetClosesUnderWay();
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
        ForgetClosesUnderWay();
    }
    if (helper.Made == kMaxHelpers) {
        helper.Ended = true;
        return false;
    }
    ++helper.Made;
    helper.Owner = getpid();
    if (!Area) {
        // The stacks are only reserved: a closer's is touched once it is made.
        void* area = mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
        if (area == MAP_FAILED) {
            helper.Ended = true;
            return false;
        }
        Area = static_cast<TArea*>(area);
        Area->ProgramFd = Area->WakeFd = -1;
    }
    Area->Quit = 0;
    Area->Running = 0;
    Area->Made = 0;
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

// A volume: a mount by its id, or, where the kernel gives no mount id, a device by its number.
constexpr std::uint64_t kDeviceVolume = 1ull << 63;
constexpr std::uint64_t kUnknownVolume = ~0ull;

// The watch of the mounts: an open mount table, which the kernel marks with POLLPRI once after each change
// of the mounts of the namespace it was opened in, to the next poll of that open file. It is the process's
// own, of its own namespace: a process forked from the program lets go of its copy (whose marks its parent's
// polls take), and one that entered another namespace opens it again there. Under HelperLock.
struct TMountWatch {
    int Fd = -1;
    dev_t NamespaceDevice = 0; // the mount namespace it watches
    ino_t Namespace = 0;
};

// Whether a close on each volume may wait, under HelperLock: learnt from the mount table (a stacking
// volume's from its layers, once one of its files is closed), or kept as it was found when the table did
// not name it.
struct TVolumes {
    std::unordered_map<std::uint64_t, bool> MayWait;
    std::shared_ptr<const std::vector<TMountRecord>> Table; // read since the mounts last changed
    bool TableRead = false;
    std::uint64_t Reading = 0;                // bumped at each change of the mounts: what is learnt is of it
    std::unordered_set<std::uint64_t> Walked; // the stacking volumes whose layers a reader follows now
    TMountWatch Watch;
};

TVolumes& Volumes() {
    static TVolumes volumes;
    return volumes;
}

std::atomic<int> TableReads{0};

// What was learnt of the mounts is forgotten.
void Forget(TVolumes& volumes) {
    volumes.MayWait.clear();
    volumes.Table.reset();
    volumes.TableRead = false;
    volumes.Walked.clear();
    ++volumes.Reading;
}

// In a process forked from this one: the watch is its parent's.
void LetGoOfTheParentsWatch() {
    TMountWatch& watch = Volumes().Watch;
    if (watch.Fd >= 0) close(watch.Fd);
    watch.Fd = -1;
}

// The mount namespace the process is in now (both 0 when it cannot be known).
struct stat MountNamespace() {
    struct stat st {};
    if (stat("/proc/self/ns/mnt", &st) != 0) st = {};
    return st;
}

// Whether watch is of the mount namespace the process is in now.
bool WatchesThisNamespace(const TMountWatch& watch) {
    const struct stat now = MountNamespace();
    return watch.Fd >= 0 && now.st_ino != 0 && now.st_dev == watch.NamespaceDevice &&
           now.st_ino == watch.Namespace;
}

// Opens the watch anew, in the process's namespace: what was learnt before is forgotten.
void WatchTheMounts(TVolumes& volumes) {
    static const bool forks = pthread_atfork(nullptr, nullptr, LetGoOfTheParentsWatch) == 0;
    (void)forks;
    TMountWatch& watch = volumes.Watch;
    if (watch.Fd >= 0) close(watch.Fd);
    const struct stat now = MountNamespace();
    watch.NamespaceDevice = now.st_dev;
    watch.Namespace = now.st_ino;
    watch.Fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    Forget(volumes);
}

// Whether the mounts changed since the last look: a freed mount id or device number is given out again to
// the next mount, of whatever type (tmpfs and FUSE draw from the same numbers).
bool MountsChanged(const TMountWatch& watch) {
    struct pollfd change {};
    change.fd = watch.Fd;
    change.events = POLLPRI;
    return poll(&change, 1, 0) > 0 && (change.revents & (POLLPRI | POLLERR)) != 0;
}

// A stacking volume whose layers are to be followed, with the table they are followed in.
struct TWalk {
    std::shared_ptr<const std::vector<TMountRecord>> Table;
    const TMountRecord* Mount = nullptr;
    std::uint64_t Reading = 0;
};

// Whether a close on volume may wait, under HelperLock: the table is read once after each change of the
// mounts, and a volume the table does not name is taken as one whose close may wait, and kept so. A
// stacking volume's layers are followed once, by the reader that first closes one of its files, and not
// here: that looks at volumes (MountLayers.h), and HelperLock is taken at every close. So for a stacking
// volume not learnt yet, walk is filled and false given; the reader follows the layers with no lock held
// and gives its answer to Learnt. Meanwhile a close of another reader on it is taken as one that may wait.
// A volume not known yet may be one of another namespace the process entered (a namespace's mounts take
// new ids; the old ones stay given out while the watch holds the old namespace): the watch is opened there
// first.
bool MayWait(std::uint64_t volume, TWalk& walk) {
    TVolumes& volumes = Volumes();
    if (volumes.Watch.Fd < 0) {
        WatchTheMounts(volumes);
    } else if (MountsChanged(volumes.Watch)) {
        Forget(volumes);
    }
    auto known = volumes.MayWait.find(volume);
    if (known != volumes.MayWait.end()) return known->second;
    if (!WatchesThisNamespace(volumes.Watch)) WatchTheMounts(volumes);
    if (!volumes.TableRead) {
        volumes.TableRead = true;
        TableReads.fetch_add(1);
        volumes.Table = std::make_shared<const std::vector<TMountRecord>>(ReadMountRecords());
        for (const TMountRecord& mount : *volumes.Table) {
            const bool share = ShareType(mount.Type.data(), static_cast<int>(mount.Type.size()));
            const bool stacking = StackingType(mount.Type.data(), static_cast<int>(mount.Type.size()));
            // A stacking volume's files have devices of its own that no line names.
            volumes.MayWait[kDeviceVolume | mount.Device] = share || stacking;
            if (!stacking) volumes.MayWait[static_cast<std::uint64_t>(mount.Id)] = share;
        }
        known = volumes.MayWait.find(volume);
        if (known != volumes.MayWait.end()) return known->second;
    }
    for (const TMountRecord& mount : *volumes.Table)
        if (static_cast<std::uint64_t>(mount.Id) == volume) {
            // Its layers followed by another reader now: this close is taken as one that may wait.
            if (!volumes.Walked.insert(volume).second) return true;
            walk.Table = volumes.Table;
            walk.Mount = &mount;
            walk.Reading = volumes.Reading;
            return false;
        }
    volumes.MayWait.emplace(volume, true);
    return true;
}

// The answer of a walk of volume's layers, under HelperLock: kept unless the mounts changed meanwhile.
void Learnt(std::uint64_t volume, const TWalk& walk, bool mayWait) {
    TVolumes& volumes = Volumes();
    if (volumes.Reading != walk.Reading) return;
    volumes.Walked.erase(volume);
    volumes.MayWait.emplace(volume, mayWait);
}

// The count of volume's closes, held by the caller until Release, under HelperLock.
int CountOf(std::uint64_t volume) {
    int free = -1;
    for (int i = 0; i < kShareCounts; ++i) {
        TShareCount& count = ShareCounts[i];
        if (count.Given && count.Volume == volume) {
            count.Readers.fetch_add(1);
            return i;
        }
        if (free < 0 && (!count.Given || (count.Readers.load() == 0 &&
                                          __atomic_load_n(&Area->Counts[i], __ATOMIC_ACQUIRE) == 0)))
            free = i;
    }
    if (free < 0) free = kShareCounts;
    ShareCounts[free].Volume = volume;
    ShareCounts[free].Given = true;
    ShareCounts[free].Readers.fetch_add(1);
    return free;
}

// The count of the share of fd's file when its close may wait and the helper is there, -1 when the file
// is closed at once. Its volume is learnt without asking its server; when it cannot be, its close may wait.
int ShareCountOf(int fd) {
    struct statx st;
    std::uint64_t volume = kUnknownVolume;
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &st) == 0)
        volume = (st.stx_mask & STATX_MNT_ID)
                     ? st.stx_mnt_id
                     : kDeviceVolume | static_cast<std::uint64_t>(st.stx_dev_major) << 32 | st.stx_dev_minor;
    TWalk walk;
    {
        const std::lock_guard<std::mutex> guard(HelperLock());
        const bool mayWait = MayWait(volume, walk);
        if (!walk.Mount) return mayWait && HelperReady() ? CountOf(volume) : -1;
    }
    // No lock held: a look at a layer may wait for a share, and holds this reader only.
    const bool mayWait = MountCloseMayWait(*walk.Table, *walk.Mount);
    const std::lock_guard<std::mutex> guard(HelperLock());
    Learnt(volume, walk, mayWait);
    return mayWait && HelperReady() ? CountOf(volume) : -1;
}

// Waits on word while it holds value, a step at most, as a read waits (no lock held); then false when the
// helper went meanwhile and none can be made again.
bool WaitForRoom(int* word, int value) {
    const struct timespec step { 0, kRoomWaitNs };
    syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, &step);
    const std::lock_guard<std::mutex> guard(HelperLock());
    return HelperReady();
}

// Takes a slot for a close of the share counted at count, once fewer than the most of that share, and of
// all shares together, wait: the slot, or -1 when the helper went meanwhile.
int TakeRoom(int count) {
    int* const share = &Area->Counts[count];
    for (;;) {
        int waiting = __atomic_load_n(share, __ATOMIC_ACQUIRE);
        if (waiting >= kShareClosesWaitingAtMost) {
            if (!WaitForRoom(share, waiting)) return -1;
            continue;
        }
        if (!__atomic_compare_exchange_n(share, &waiting, waiting + 1, false, __ATOMIC_ACQ_REL,
                                         __ATOMIC_ACQUIRE))
            continue;
        for (int pending = __atomic_load_n(&Area->Pending, __ATOMIC_ACQUIRE); pending < kMostWaiting;) {
            if (!__atomic_compare_exchange_n(&Area->Pending, &pending, pending + 1, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                continue;
            // Room counted is a slot free (a closer frees the slot before the counts).
            for (;;) {
                for (int i = 0; i < kMostWaiting; ++i) {
                    std::uint64_t free = kFree;
                    if (__atomic_compare_exchange_n(&Area->Slots[i], &free, Slot(kTaken, count, 0), false,
                                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                        return i;
                }
                sched_yield();
            }
        }
        // All shares together hold the most: the share's room is given back meanwhile.
        __atomic_sub_fetch(share, 1, __ATOMIC_ACQ_REL);
        Wake(share, INT_MAX);
        if (!WaitForRoom(&Area->Pending, kMostWaiting)) return -1;
    }
}

// Hands fd to the closers in the slot taken, and has a closer made when fewer run than closes wait.
void HandOver(int at, int count, int fd) {
    __atomic_store_n(&Area->Slots[at], Slot(kHanded, count, fd), __ATOMIC_RELEASE);
    __atomic_add_fetch(&Area->Handed, 1, __ATOMIC_ACQ_REL);
    Wake(&Area->Handed, 1);
    if (__atomic_load_n(&Area->Running, __ATOMIC_ACQUIRE) >=
        __atomic_load_n(&Area->Pending, __ATOMIC_ACQUIRE))
        return;
    const std::lock_guard<std::mutex> guard(HelperLock());
    if (Helper.Pid > 0 && Area->WakeFd >= 0) {
        // Full only while the helper has yet to read the last ones: it makes the closers wanted then.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(Area->WakeFd, &one, sizeof one);
    }
}

#endif

} // namespace

bool CloseMayWaitOnMountType(const std::string& type) {
    return WaitingType(type.data(), static_cast<int>(type.size()));
}

#ifdef CORVINA_KERNEL_CALL

namespace {

CORVINA_RAW void TakeMountAtTheEnd(void* context, const TMountLine& line) {
    TMountsAtTheEnd& mounts = *static_cast<TMountsAtTheEnd*>(context);
    if (mounts.Count == TMountsAtTheEnd::kMost) return;
    mounts.Ids[mounts.Count] = line.Id;
    mounts.MayWait[mounts.Count] = line.MayWait;
    ++mounts.Count;
}

} // namespace

#endif

CORVINA_RAW void ReadMountsAtTheEnd(TMountsAtTheEnd& mounts) {
    mounts.Count = 0;
#ifdef CORVINA_KERNEL_CALL
    mounts.Read = ReadMountTable(TakeMountAtTheEnd, &mounts);
#else
    mounts.Read = false;
#endif
}

CORVINA_RAW bool ClosingMayWait(int fd, const TMountsAtTheEnd& mounts) {
#ifdef CORVINA_KERNEL_CALL
    struct statx st;
    static const char kNoPath[] = "";
    if (KernelCall(SYS_statx, fd, reinterpret_cast<long>(kNoPath), AT_EMPTY_PATH | AT_STATX_DONT_SYNC,
                   STATX_TYPE | STATX_MNT_ID, reinterpret_cast<long>(&st)) != 0)
        return false; // no such descriptor
    const unsigned type = st.stx_mode & S_IFMT;
    if (type != S_IFREG && type != S_IFDIR) return false; // sockets, pipes, devices: no server to ask
    if (mounts.Read && (st.stx_mask & STATX_MNT_ID)) {
        for (int i = 0; i < mounts.Count; ++i)
            if (static_cast<std::uint64_t>(mounts.Ids[i]) == st.stx_mnt_id) return mounts.MayWait[i];
        return true; // a mount out of sight, or past those kept
    }
    // A device of its own (FUSE's, a network file system's, a btrfs subvolume's) may be a share's.
    return st.stx_dev_major == 0;
#else
    (void)fd;
    (void)mounts;
    return true;
#endif
}

void CloseReadFile(int fd) {
    if (fd < 0) return;
#ifdef CORVINA_CLOSE_HELPER
    // A file on a local volume is closed here at once.
    const int count = ShareCountOf(fd);
    if (count >= 0) {
        const int at = TakeRoom(count);
        if (at >= 0) HandOver(at, count, fd);
        ShareCounts[count].Readers.fetch_sub(1);
        if (at >= 0) return;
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

int ShareCloseMountTableReads() {
#ifdef CORVINA_CLOSE_HELPER
    return TableReads.load();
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
