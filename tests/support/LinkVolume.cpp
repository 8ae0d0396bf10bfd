// Serves a backing folder through libfuse on threads of the test process. Each request maps to the
// matching *at call on one descriptor of the backing folder. TState is reached from every callback
// through the FUSE context and holds switches the test may flip at any time. Holds make listing,
// lookup, statfs, read and flush requests sleep on one condition variable until ReleaseHeld frees
// them or FailHeld, the destructor or the watchdog fails them with ENOTCONN. Other switches shift
// inode numbers, hide change times or types, round set times, or slip a write into the next rename
// or link.
#define FUSE_USE_VERSION 312

#include "tests/support/LinkVolume.h"

#include "tests/support/DeadFuse.h"

#include <fuse.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>

// Everything the callbacks share with the test's thread. The plain fields above Server are set
// before the server thread starts. The atomics may change while requests run. The hold modes,
// their counts, OneClose, ReadsFrom and the save and write fields are used under Lock.
struct TLinkVolume::TState {
    QByteArray At;
    int Backing = -1;
    struct fuse* Fuse = nullptr;
    bool Mounted = false;
    double KeepSeconds = 0;       // how long the kernel keeps what it learnt of an entry's attributes
    bool ServerNumbers = true;    // the server gives the inode numbers
    unsigned long long Shift = 0; // added to the backing's inode numbers
    bool NoChangeTimes = false;   // every entry shows 0 as its change time
    std::thread Server;
    std::mutex Lock;
    // Armed by SaveAfterNextLink: the next successful link writes SaveBytes under a temporary name
    // and renames it over SaveName.
    QByteArray SaveName, SaveBytes;
    bool SaveArmed = false;
    std::atomic<bool> Saved{false};
    QByteArray WriteName, WriteBytes; // written in place at the next rename of WriteName
    std::atomic<bool> Written{false};
    // RENAME_EXCHANGE requests reach the backing only once AllowExchange has set this.
    std::atomic<bool> Exchange{false};
    std::atomic<bool> NoReplace{false}; // renames with RENAME_NOREPLACE are made
    std::atomic<int> Syncs{0};
    std::atomic<bool> ListInodes{false}; // listings give each name's inode number
    std::atomic<bool> NoTypes{false};    // listings give no name's type
    std::atomic<int> KeptSeconds{0};     // not 0: renames set the time, and set times keep multiples of it
    // Files and folders the kernel has open: it tells of their close on its own time, after close() returned.
    std::atomic<int> OpenHandles{0};
    // What a server that stops answering holds, under Lock.
    enum { Free, Held, Failed } Listings = Free, Lookups = Free, Volume = Free, Reads = Free, Closes = Free;
    // Each counts the requests that found their kind held, once each, when they start to wait.
    // They are never reset, so they count every hold since the mount.
    int HeldListings = 0;
    int HeldReads = 0;
    int HeldFlushes = 0;
    // Delays in milliseconds added to every flush and every read; 0 means none. LateReads counts
    // the delayed reads.
    std::atomic<int> LateCloseMs{0};
    std::atomic<int> LateReadMs{0};
    std::atomic<int> LateReads{0};
    std::atomic<int> OpenError{0};                      // every opening of a file fails with it
    enum { NoOne, OneArmed, OneHeld } OneClose = NoOne; // HoldOneClose, under Lock
    off_t ReadsFrom = 0;                                // reads that begin before it are not held
    int HeldLookups = 0;
    std::atomic<bool> TopLookups{false}; // the looks held include the top's
    std::condition_variable Wake;
    // The watchdog thread. GuardStop, under Lock, ends its wait early.
    std::thread Guard;
    bool GuardStop = false;
    std::atomic<bool> FailedByWatchdog{false};
};

namespace {

// Callbacks run on libfuse worker threads. The TState pointer given to fuse_new comes back as the
// context's private data, which Init returns unchanged.
TLinkVolume::TState& State() {
    return *static_cast<TLinkVolume::TState*>(fuse_get_context()->private_data);
}

// The path below the backing folder: "." for the top.
const char* Below(const char* path) {
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

int Result(int rc) {
    // Turns a libc -1 into the negative errno that libfuse expects. Non-negative results, such as
    // byte counts, pass through.
    return rc < 0 ? -errno : rc;
}

enum class THeld { Listing, Lookup, Volume, Read, Flush };

// Waits while what is asked is held: 0 to go on, or -ENOTCONN once it failed.
int WaitWhileHeld(THeld what) {
    TLinkVolume::TState& state = State();
    std::unique_lock<std::mutex> lock(state.Lock);
    const bool listing = what == THeld::Listing;
    // Flushes share the reads' mode, so HoldReads holds closes too. Only for a flush does `closes`
    // name the separate Closes mode; for other kinds it is the same mode again.
    auto& mode = listing                                       ? state.Listings
                 : what == THeld::Lookup                       ? state.Lookups
                 : what == THeld::Read || what == THeld::Flush ? state.Reads
                                                               : state.Volume;
    if (listing && mode == TLinkVolume::TState::Held) ++state.HeldListings;
    if (what == THeld::Read && mode == TLinkVolume::TState::Held) ++state.HeldReads;
    // A flush is counted once. It is counted here when the reads are held, or at the next check
    // when only the closes are held.
    if (what == THeld::Flush && mode == TLinkVolume::TState::Held) ++state.HeldFlushes;
    if (what == THeld::Lookup && mode == TLinkVolume::TState::Held) ++state.HeldLookups;
    // A close waits while the reads are held, or the closes alone.
    auto& closes = what == THeld::Flush ? state.Closes : mode;
    if (what == THeld::Flush && mode != TLinkVolume::TState::Held && closes == TLinkVolume::TState::Held)
        ++state.HeldFlushes;
    // The predicate is tested under Lock, so a release or failure set before the wait begins is
    // not missed. Failed also ends the wait.
    state.Wake.wait(lock,
                    [&] { return mode != TLinkVolume::TState::Held && closes != TLinkVolume::TState::Held; });
    // Failed wins over Free, so a waiter woken by FailHeld, and every later request of a failed
    // kind, gets -ENOTCONN.
    return mode == TLinkVolume::TState::Failed || closes == TLinkVolume::TState::Failed ? -ENOTCONN : 0;
}

// With use_ino set, libfuse passes on the backing's (shifted) inode numbers instead of numbering
// entries itself. Entry and negative timeouts of 0 make the kernel look every name up again, so
// lookups keep reaching GetAttr, where they can be held. hard_remove drops unlinked open files at
// once instead of renaming them. Attributes are kept for KeepSeconds.
void* Init(struct fuse_conn_info*, struct fuse_config* config) {
    config->use_ino = State().ServerNumbers ? 1 : 0;
    config->hard_remove = 1;
    config->entry_timeout = 0;
    config->attr_timeout = State().KeepSeconds;
    config->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

// What the server shows of an entry the backing gave st for.
int Shown(int rc, struct stat* st) {
    if (rc != 0) return rc;
    st->st_ino += State().Shift;
    if (State().NoChangeTimes) st->st_ctim = {};
    return rc;
}

// A request made on an open file answers from its descriptor and is never held. A lookup by path
// waits under HoldLookups. A lookup of the top is exempt unless HoldLookups(true) asked for it
// too.
int GetAttr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi) return Shown(Result(::fstat(static_cast<int>(fi->fh), st)), st);
    if (std::strcmp(Below(path), ".") != 0 || State().TopLookups.load())
        if (const int held = WaitWhileHeld(THeld::Lookup)) return held;
    return Shown(Result(::fstatat(State().Backing, Below(path), st, AT_SYMLINK_NOFOLLOW)), st);
}

int ReadLink(const char* path, char* buffer, size_t size) {
    // size - 1 leaves room for the NUL that readlink does not write; a longer target is cut short.
    const ssize_t n = ::readlinkat(State().Backing, Below(path), buffer, size - 1);
    if (n < 0) return -errno;
    buffer[n] = 0;
    return 0;
}

// What another user makes is theirs, as on a volume shared between users (the server makes it as its own).
int MadeByCaller(const char* path, int rc) {
    const struct fuse_context* caller = fuse_get_context();
    if (rc != 0 || caller->uid == ::geteuid()) return rc;
    return Result(::fchownat(State().Backing, Below(path), caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW));
}

int MakeDir(const char* path, mode_t mode) {
    return MadeByCaller(path, Result(::mkdirat(State().Backing, Below(path), mode)));
}

int Unlink(const char* path) {
    return Result(::unlinkat(State().Backing, Below(path), 0));
}

int RemoveDir(const char* path) {
    return Result(::unlinkat(State().Backing, Below(path), AT_REMOVEDIR));
}

int SymLink(const char* target, const char* path) {
    return MadeByCaller(path, Result(::symlinkat(target, State().Backing, Below(path))));
}

int Rename(const char* from, const char* to, unsigned int flags) {
    // Exchange and no-replace reach the backing only when switched on; otherwise they fall through
    // to EINVAL.
    if (flags == RENAME_EXCHANGE && State().Exchange.load())
        return Result(::renameat2(State().Backing, Below(from), State().Backing, Below(to), RENAME_EXCHANGE));
    if (flags == RENAME_NOREPLACE && State().NoReplace.load())
        return Result(
            ::renameat2(State().Backing, Below(from), State().Backing, Below(to), RENAME_NOREPLACE));
    if (flags != 0) return -EINVAL; // no rename with flags on this volume
    TLinkVolume::TState& state = State();
    {
        const std::lock_guard<std::mutex> lock(state.Lock);
        const QByteArray below(Below(from));
        // Matches only the last path component, so "/d/x" fires for WriteName "x". The name is
        // cleared first, so only one rename writes. The bytes overwrite the start of the source
        // without truncating it, before it is renamed.
        if (!state.WriteName.isEmpty() && state.WriteName == below.mid(below.lastIndexOf('/') + 1)) {
            state.WriteName.clear();
            const int fd = ::openat(state.Backing, Below(from), O_WRONLY | O_CLOEXEC);
            state.Written = fd >= 0 && ::pwrite(fd, state.WriteBytes.constData(), state.WriteBytes.size(),
                                                0) == state.WriteBytes.size();
            if (fd >= 0) ::close(fd);
        }
    }
    if (::renameat(state.Backing, Below(from), state.Backing, Below(to)) != 0) return -errno;
    // With SetTimeAtRename on, the renamed entry's times become now (nullptr sets both), as FAT
    // does. A failure here is ignored.
    if (state.KeptSeconds.load() != 0) ::utimensat(state.Backing, Below(to), nullptr, AT_SYMLINK_NOFOLLOW);
    return 0;
}

int Link(const char* from, const char* to) {
    TLinkVolume::TState& state = State();
    // The link is made first; a failed link leaves the armed save for the next one.
    if (::linkat(state.Backing, Below(from), state.Backing, Below(to), 0) != 0) return -errno;
    const std::lock_guard<std::mutex> lock(state.Lock);
    if (state.SaveArmed) {
        state.SaveArmed = false;
        // Going through a temporary name and a rename replaces SaveName whole. Saved is true only
        // when both the write and the rename succeeded.
        const int fd =
            ::openat(state.Backing, ".editor-save", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool written = fd >= 0 && ::write(fd, state.SaveBytes.constData(), state.SaveBytes.size()) ==
                                            state.SaveBytes.size();
        if (fd >= 0) ::close(fd);
        state.Saved = written && ::renameat(state.Backing, ".editor-save", state.Backing,
                                            state.SaveName.constData()) == 0;
    }
    return 0;
}

int ChangeMode(const char* path, mode_t mode, struct fuse_file_info* fi) {
    // With an open file (fi), the change goes through its descriptor; otherwise it goes by path.
    // The path form follows symlinks (flag 0), unlike chown below.
    if (fi) return Result(::fchmod(static_cast<int>(fi->fh), mode));
    return Result(::fchmodat(State().Backing, Below(path), mode, 0));
}

int ChangeOwner(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* fi) {
    if (fi) return Result(::fchown(static_cast<int>(fi->fh), uid, gid));
    return Result(::fchownat(State().Backing, Below(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

int Truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (fi) return Result(::ftruncate(static_cast<int>(fi->fh), size));
    // A truncate by path opens the file for writing just for this call.
    const int fd = ::openat(State().Backing, Below(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    const int rc = Result(::ftruncate(fd, size));
    ::close(fd);
    return rc;
}

int SetTimes(const char* path, const struct timespec asked[2], struct fuse_file_info* fi) {
    // Works on a copy, since asked is const. Example: with kept 2, 1001.7 s becomes 1000 s.
    // UTIME_NOW and UTIME_OMIT pass unchanged.
    struct timespec times[2] = {asked[0], asked[1]};
    if (const int kept = State().KeptSeconds.load())
        for (struct timespec& time : times)
            if (time.tv_nsec != UTIME_NOW && time.tv_nsec != UTIME_OMIT) {
                time.tv_sec -= time.tv_sec % kept;
                time.tv_nsec = 0;
            }
    if (fi) return Result(::futimens(static_cast<int>(fi->fh), times));
    return Result(::utimensat(State().Backing, Below(path), times, AT_SYMLINK_NOFOLLOW));
}

int Create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    // The descriptor lives in fi->fh until Release closes it. OpenHandles counts it so that the
    // destructor can wait for the kernel's release.
    const int fd = ::openat(State().Backing, Below(path), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    ++State().OpenHandles;
    return MadeByCaller(path, 0);
}

int Open(const char* path, struct fuse_file_info* fi) {
    // FailOpens makes every open fail with that errno before the backing is touched. Create does
    // not check it.
    if (const int error = State().OpenError.load()) return -error;
    const int fd = ::openat(State().Backing, Below(path), (fi->flags & ~O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0) return -errno;
    fi->fh = static_cast<uint64_t>(fd);
    ++State().OpenHandles;
    return 0;
}

int Read(const char*, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    bool before = false;
    {
        const std::lock_guard<std::mutex> lock(State().Lock);
        // Reads that start before ReadsFrom skip the hold. For example, after HoldReads(4096), a
        // read at offset 0 passes and a read at 4096 waits.
        before = offset < State().ReadsFrom;
    }
    if (!before)
        if (const int held = WaitWhileHeld(THeld::Read)) return held;
    // The delay comes after any hold, so a held read is also late once it is freed.
    if (const int late = State().LateReadMs.load()) {
        ++State().LateReads;
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
    }
    return Result(static_cast<int>(::pread(static_cast<int>(fi->fh), buffer, size, offset)));
}

// A close of the kernel's (every close() of a descriptor): a real share answers it once what the file has
// asked of the server is done, so it waits as long as the reads do.
int Flush(const char*, struct fuse_file_info*) {
    TLinkVolume::TState& state = State();
    // This delay comes before any hold and is counted nowhere.
    if (const int late = state.LateCloseMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(late));
    {
        std::unique_lock<std::mutex> lock(state.Lock);
        // HoldOneClose catches only the first flush to arrive; later flushes go on to the general
        // holds. The caught flush leaves when ReleaseHeld, FailHeld or the watchdog sets OneClose
        // back to NoOne. It fails only if Closes became Failed; otherwise it still passes through
        // the general holds.
        if (state.OneClose == TLinkVolume::TState::OneArmed) {
            state.OneClose = TLinkVolume::TState::OneHeld;
            ++state.HeldFlushes;
            state.Wake.wait(lock, [&] { return state.OneClose != TLinkVolume::TState::OneHeld; });
            if (state.Closes == TLinkVolume::TState::Failed) return -ENOTCONN;
        }
    }
    if (const int held = WaitWhileHeld(THeld::Flush)) return held;
    return 0;
}

int Write(const char*, const char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    return Result(static_cast<int>(::pwrite(static_cast<int>(fi->fh), buffer, size, offset)));
}

int StatFs(const char*, struct statvfs* st) {
    if (const int held = WaitWhileHeld(THeld::Volume)) return held;
    return Result(::fstatvfs(State().Backing, st));
}

int Release(const char*, struct fuse_file_info* fi) {
    ::close(static_cast<int>(fi->fh));
    --State().OpenHandles;
    return 0;
}

// Listings are held at opendir, not at readdir, so a held listing blocks the opening of the
// folder. A failed hold returns before OpenHandles grows.
int OpenDir(const char*, struct fuse_file_info*) {
    if (const int held = WaitWhileHeld(THeld::Listing)) return held;
    ++State().OpenHandles;
    return 0;
}

int ReleaseDir(const char*, struct fuse_file_info*) {
    --State().OpenHandles;
    return 0;
}

int Sync(const char*, int, struct fuse_file_info* fi) {
    // Counts every fsync request, failed ones included, for Syncs().
    ++State().Syncs;
    return Result(::fsync(static_cast<int>(fi->fh)));
}

// The offset is ignored and every entry is filled with offset 0, so libfuse collects the whole
// listing itself.
int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, struct fuse_file_info*,
            enum fuse_readdir_flags) {
    const int fd = ::openat(State().Backing, Below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        if (fd >= 0) ::close(fd);
        return -error;
    }
    const bool inodes = State().ListInodes.load(), types = !State().NoTypes.load();
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        // Without ListInodes the stat is not passed on, and libfuse gives its own numbers. Without
        // types, mode 0 gives no type. DTTOIF turns d_type into S_IF bits.
        st.st_ino = entry->d_ino + State().Shift;
        st.st_mode = types ? DTTOIF(entry->d_type) : 0;
        // A non-zero fill ends the listing, and the entries given so far are still answered.
        if (fill(buffer, entry->d_name, inodes ? &st : nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0)
            break;
    }
    ::closedir(dir);
    return 0;
}

// Operations not set here are answered by libfuse as unsupported.
struct fuse_operations Operations() {
    struct fuse_operations ops {};
    ops.getattr = GetAttr;
    ops.readlink = ReadLink;
    ops.mkdir = MakeDir;
    ops.unlink = Unlink;
    ops.rmdir = RemoveDir;
    ops.symlink = SymLink;
    ops.rename = Rename;
    ops.link = Link;
    ops.chmod = ChangeMode;
    ops.chown = ChangeOwner;
    ops.truncate = Truncate;
    ops.open = Open;
    ops.read = Read;
    ops.write = Write;
    ops.flush = Flush;
    ops.statfs = StatFs;
    ops.release = Release;
    ops.fsync = Sync;
    ops.readdir = ReadDir;
    ops.opendir = OpenDir;
    ops.releasedir = ReleaseDir;
    ops.init = Init;
    ops.create = Create;
    ops.utimens = SetTimes;
    return ops;
}

} // namespace

TLinkVolume::TLinkVolume(const QByteArray& at, const QByteArray& backing, double keepAttributesSeconds)
    : TLinkVolume(at, backing, keepAttributesSeconds, TOptions{}) {}

TLinkVolume::TLinkVolume(const QByteArray& at, const QByteArray& backing, TUsers users)
    : TLinkVolume(at, backing, 0, TOptions{users}) {}

TLinkVolume::TLinkVolume(const QByteArray& at, const QByteArray& backing, const TOptions& options)
    : TLinkVolume(at, backing, 0, options) {}

// Every other constructor ends here. The backing folder is opened once, and each callback resolves
// paths against that descriptor, so moving the backing folder later does not change what is
// served.
TLinkVolume::TLinkVolume(const QByteArray& at, const QByteArray& backing, double keepAttributesSeconds,
                         const TOptions& options)
    : State(std::make_unique<TState>()) {
    const TUsers users = options.Users;
    State->At = at;
    State->KeepSeconds = keepAttributesSeconds;
    State->ServerNumbers = options.Numbers == TNumbers::Server;
    State->Shift = options.Shift;
    State->ListInodes = options.ListInodes;
    State->NoReplace = options.NoReplace;
    State->NoChangeTimes = options.NoChangeTimes;
    State->Backing = ::open(backing.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Without the backing or a private namespace, the volume stays unmounted, Mounted() is false,
    // and the destructor only closes what was opened.
    if (State->Backing < 0 || !TestMountNamespace()) return;
    char name[] = "corvina-links";
    char option[] = "-o";
    char shared[] = "allow_other,default_permissions";
    char* argv[] = {name, option, shared, nullptr, nullptr, nullptr};
    // argc 3 takes the "-o allow_other,default_permissions" pair, which lets other users in and
    // has the kernel check modes; argc 1 keeps only the program name. A subtype adds one more -o
    // pair, and the nullptr after it still ends argv.
    int argc = users == TUsers::OthersToo ? 3 : 1;
    const QByteArray subtype = QByteArray("subtype=") + options.Subtype;
    char subtypeOption[] = "-o";
    if (*options.Subtype) {
        argv[argc++] = subtypeOption;
        argv[argc++] = const_cast<char*>(subtype.constData());
    }
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    const struct fuse_operations ops = Operations();
    State->Fuse = fuse_new(&args, &ops, sizeof ops, State.get());
    fuse_opt_free_args(&args); // what the parse added to them
    if (!State->Fuse) return;
    // A failed mount leaves Fuse for the destructor to destroy.
    if (fuse_mount(State->Fuse, at.constData()) != 0) return;
    State->Mounted = true;
    struct fuse* served = State->Fuse;
    // Several threads, more than a program's closes held at once: a request held does not hold the others.
    State->Server = std::thread([served] {
        struct fuse_loop_config* config = fuse_loop_cfg_create();
        // fuse_loop_mt returns once fuse_exit has been called and the connection ends, which the
        // destructor brings about.
        fuse_loop_cfg_set_max_threads(config, 64);
        fuse_loop_mt(served, config);
        fuse_loop_cfg_destroy(config);
    });
}

// The order of steps matters. The watchdog is stopped first, so it cannot fail holds during
// teardown. FailHeld then wakes every waiting request with ENOTCONN, so the worker threads can
// finish. Up to 5 s (500 × 10 ms) is given for the kernel's releases. Only after that are the loop
// ended, the mount detached and the server thread joined.
TLinkVolume::~TLinkVolume() {
    {
        const std::lock_guard<std::mutex> lock(State->Lock);
        // GuardStop is set under Lock, so the watchdog's predicate cannot miss it between its
        // check and its sleep.
        State->GuardStop = true;
    }
    State->Wake.notify_all();
    if (State->Guard.joinable()) State->Guard.join();
    if (State->Mounted) {
        FailHeld();
        // What libfuse keeps for an open file or folder goes with its release: wait for the kernel's last.
        for (int i = 0; i < 500 && State->OpenHandles.load() > 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fuse_exit(State->Fuse);
        ::umount2(State->At.constData(), MNT_DETACH); // the connection ends, and with it the loop
        if (State->Server.joinable()) State->Server.join();
        fuse_unmount(State->Fuse); // frees what the mount kept; the mount is gone already
    }
    // Also destroyed when fuse_new worked but the mount failed.
    if (State->Fuse) fuse_destroy(State->Fuse);
    if (State->Backing >= 0) ::close(State->Backing);
}

bool TLinkVolume::Mounted() const {
    return State->Mounted;
}

void TLinkVolume::AllowExchange() {
    State->Exchange.store(true);
}

void TLinkVolume::AllowNoReplace() {
    State->NoReplace.store(true);
}

int TLinkVolume::Syncs() const {
    return State->Syncs.load();
}

void TLinkVolume::ListInodes() {
    State->ListInodes.store(true);
}

void TLinkVolume::ListNoTypes() {
    State->NoTypes.store(true);
}

// Arming also clears Saved, so a test reads the result of this save alone.
void TLinkVolume::SaveAfterNextLink(const QByteArray& name, const QByteArray& bytes) {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->SaveName = name;
    State->SaveBytes = bytes;
    State->SaveArmed = true;
    State->Saved = false;
}

// Clears Written. The next rename whose source has name as its last component writes bytes; an
// empty name arms nothing.
void TLinkVolume::WriteAtNextRename(const QByteArray& name, const QByteArray& bytes) {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->WriteName = name;
    State->WriteBytes = bytes;
    State->Written = false;
}

void TLinkVolume::SetTimeAtRename(int keptSeconds) {
    State->KeptSeconds.store(keptSeconds);
}

bool TLinkVolume::Written() const {
    return State->Written.load();
}

bool TLinkVolume::Saved() const {
    return State->Saved.load();
}

void TLinkVolume::HoldListings() {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->Listings = TState::Held;
}

// top chooses whether lookups of the volume's top are held too; otherwise they stay free.
void TLinkVolume::HoldLookups(bool top) {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->TopLookups.store(top);
    State->Lookups = TState::Held;
}

// Holds listings, lookups and statfs together. Reads and closes stay as they were.
void TLinkVolume::HoldVolume() {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->Listings = State->Lookups = State->Volume = TState::Held;
}

// Also holds flushes, since they share the reads' mode in WaitWhileHeld.
void TLinkVolume::HoldReads(long long fromOffset) {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->Reads = TState::Held;
    State->ReadsFrom = static_cast<off_t>(fromOffset);
}

void TLinkVolume::HoldCloses() {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->Closes = TState::Held;
}

void TLinkVolume::AnswerClosesLate(int ms) {
    State->LateCloseMs.store(ms);
}

void TLinkVolume::FailOpens(int error) {
    State->OpenError.store(error);
}

void TLinkVolume::AnswerReadsLate(int ms) {
    State->LateReadMs.store(ms);
}

int TLinkVolume::LateReads() const {
    return State->LateReads.load();
}

void TLinkVolume::HoldOneClose() {
    const std::lock_guard<std::mutex> lock(State->Lock);
    State->OneClose = TState::OneArmed;
}

// Frees every hold, the one-close hold included, and wakes all waiters. The held counts are kept.
void TLinkVolume::ReleaseHeld() {
    {
        const std::lock_guard<std::mutex> lock(State->Lock);
        State->TopLookups.store(false);
        State->OneClose = TState::NoOne;
        State->Listings = State->Lookups = State->Volume = State->Reads = State->Closes = TState::Free;
    }
    State->Wake.notify_all();
}

// Every hold becomes Failed and stays so, until a later ReleaseHeld. Waiting requests, and later
// requests of those kinds that pass through WaitWhileHeld, get ENOTCONN.
void TLinkVolume::FailHeld() {
    {
        const std::lock_guard<std::mutex> lock(State->Lock);
        State->OneClose = TState::NoOne;
        State->Listings = State->Lookups = State->Volume = State->Reads = State->Closes = TState::Failed;
    }
    State->Wake.notify_all();
}

int TLinkVolume::HeldListings() const {
    const std::lock_guard<std::mutex> lock(State->Lock);
    return State->HeldListings;
}

int TLinkVolume::HeldReads() const {
    const std::lock_guard<std::mutex> lock(State->Lock);
    return State->HeldReads;
}

int TLinkVolume::HeldFlushes() const {
    const std::lock_guard<std::mutex> lock(State->Lock);
    return State->HeldFlushes;
}

int TLinkVolume::HeldLookups() const {
    const std::lock_guard<std::mutex> lock(State->Lock);
    return State->HeldLookups;
}

// After ms, fails everything, but only if some hold is still in place at that moment; otherwise
// the thread just ends. The thread is kept in Guard, which the destructor stops and joins.
void TLinkVolume::Watchdog(int ms) {
    TState* state = State.get();
    State->Guard = std::thread([state, ms] {
        std::unique_lock<std::mutex> lock(state->Lock);
        // wait_for with a predicate returns true when GuardStop was set, so the destructor's stop
        // ends it without failing anything.
        if (state->Wake.wait_for(lock, std::chrono::milliseconds(ms), [state] { return state->GuardStop; }))
            return;
        if (state->Listings != TState::Held && state->Lookups != TState::Held &&
            state->Volume != TState::Held && state->Reads != TState::Held && state->Closes != TState::Held &&
            state->OneClose != TState::OneHeld)
            return;
        // Does what FailHeld does, but under the lock this thread already holds, and also marks
        // FailedByWatchdog.
        state->OneClose = TState::NoOne;
        state->FailedByWatchdog = true;
        state->Listings = state->Lookups = state->Volume = state->Reads = state->Closes = TState::Failed;
        state->Wake.notify_all();
    });
}

bool TLinkVolume::FailedByWatchdog() const {
    return State->FailedByWatchdog.load();
}
