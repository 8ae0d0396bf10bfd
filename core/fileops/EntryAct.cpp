#include "core/fileops/EntryAct.h"

#include "core/fileops/FileOpsInternal.h"

#include "platform/ScopeExit.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

using namespace nsFileOps;

namespace {

constexpr const char* kPrivateFolderShared =
    "others may write the folders made on the file's volume: no private place to take it";

// The volume has no rename without replace (NFS, sshfs, many FUSE volumes).
bool LacksNoReplace(int error) {
    return error == EINVAL || error == ENOSYS;
}

// The volume has no hard links (FAT or exFAT through FUSE).
bool LacksLinks(int error) {
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// The folder dir is the runner's and no one else may write it.
bool NoOneElseMayWrite(int dir) {
    struct stat st {};
    return ::fstat(dir, &st) == 0 && RunnersAlone(st);
}

// A plain rename into a name seen free in toDir, which no one else may write:
// the name stays free until the rename. Refused (EINVAL) anywhere else.
int RenameIntoSeenFree(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    if (!NoOneElseMayWrite(toDir)) {
        errno = EINVAL;
        return -1;
    }
    struct stat there {};
    if (::fstatat(toDir, to.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(fromDir, from.constData(), toDir, to.constData());
}

// renameat2 with RENAME_NOREPLACE, and nothing else.
int RenameWithoutReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    return ::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE);
}

// Renames into a folder that no one else may write. Where the volume has no
// rename without replace, a name seen free there stays free until the plain rename.
int RenameIntoPrivate(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (!LacksNoReplace(errno)) return -1;
    return RenameIntoSeenFree(fromDir, from, toDir, to);
}

// TakeEntry with the rename given.
TTakeResult TakeWith(int (*rename)(int, const QByteArray&, int, const QByteArray&), int fromDir,
                     const QByteArray& fromName, int toDir, const QByteArray& toName,
                     const TLandedCheck& check) {
    TTakeResult result;
    if (rename(fromDir, fromName, toDir, toName) != 0) {
        const int error = errno;
        result.Status = Fail(error == EEXIST   ? TFileOpResult::Taken
                             : error == ENOENT ? TFileOpResult::Vanished
                                               : TFileOpResult::Failed,
                             error);
        return result;
    }
    Step(fsEntryTaken);
    if (::fstatat(toDir, toName.constData(), &result.Landed, AT_SYMLINK_NOFOLLOW) != 0)
        result.Status = Fail(TFileOpResult::Failed, errno);
    else
        result.Status = check ? check(toDir, toName, result.Landed) : TFileOpStatus{};
    if (result.Status.Ok()) {
        result.How = TTaken::Kept;
        return result;
    }
    Step(fsTakeRefused);
    const TPutBackResult back = PutBackNoReplace(toDir, toName, fromDir, fromName);
    result.How = back.How == TPutBack::UnderName ? TTaken::PutBack
                 : back.How == TPutBack::Beside  ? TTaken::Beside
                                                 : TTaken::Stranded;
    result.PutBackError = back.Error;
    result.BesideName = back.Name;
    return result;
}

// Whether the volume of the private folder dir gives a renamed file the time of
// the rename: a file of the runner's made there with a time long past, renamed
// there, and looked at again. False when the probe cannot be made.
bool ProbeRenameSetsTime(int dir) {
    const QByteArray made = TemporaryName(kProbeTag), renamed = TemporaryName(kProbeTag);
    TFd fd(::openat(dir, made.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return false;
    const struct timespec longAgo[2] = {{kProbeSeconds, 0}, {kProbeSeconds, 0}};
    const bool set = ::futimens(fd.Get(), longAgo) == 0;
    // Held while it is looked at: a FAT volume would number it anew were it read again in between.
    const TFd held(::openat(dir, made.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    fd.Reset();
    struct stat before {
    }, after{};
    const bool timed = set && ::fstatat(dir, made.constData(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    Step(fsTimeProbeMade);
    bool setsTime = false;
    if (timed && RenameIntoPrivate(dir, made, dir, renamed) == 0) {
        setsTime = ::fstatat(dir, renamed.constData(), &after, AT_SYMLINK_NOFOLLOW) == 0 &&
                   SameIdentity(before, after) && !SameTime(before.st_mtim, after.st_mtim);
        ::unlinkat(dir, renamed.constData(), 0);
    } else {
        ::unlinkat(dir, made.constData(), 0);
    }
    return setsTime;
}

// TakeEntry on a volume without a rename that never replaces: the entry is
// taken with one plain rename into a private folder made beside it and checked
// there; only then is it linked to toName and unlinked, both inside that folder.
// Its own name is never unlinked, so a save made over it meanwhile stays. Where
// the volume gives a renamed entry the time of the rename (FAT through
// fusefat, found by a probe), the file that landed (device, inode, size) is
// checked with the modification time it had at its name just before the
// rename; anywhere else with the time it landed with.
TTakeResult TakeThroughPrivate(int fromDir, const QByteArray& fromName, int toDir, const QByteArray& toName,
                               const TLandedCheck& check, const TTakeNotes& notes) {
    TPrivateFolder own;
    TPrivateFolder* kept = notes.Place ? notes.Place(fromDir) : nullptr;
    if (!kept) {
        const TFileOpStatus made = own.Make(fromDir, "take");
        if (!made.Ok()) {
            TTakeResult refused;
            refused.Status = made;
            return refused;
        }
    }
    TPrivateFolder& place = kept ? *kept : own;
    if (notes.BeforeTake) {
        TTakeResult refused;
        refused.Status = notes.BeforeTake(place.Fd(), place.Name(), place.Secret(), !kept);
        if (!refused.Status.Ok()) return refused;
    }
    struct stat before {};
    const bool seen = ::fstatat(fromDir, fromName.constData(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    bool timeSetByRename = false;
    TTakeResult taken =
        place.Take(fromDir, fromName, [&](int dir, const QByteArray& name, const struct stat& landed) {
            const TFileOpStatus checked = check ? check(dir, name, landed) : TFileOpStatus{};
            if (checked.Ok() || !seen || !SameIdentity(before, landed) || before.st_size != landed.st_size ||
                SameTime(before.st_mtim, landed.st_mtim))
                return checked;
            const bool setsTime =
                notes.Volumes ? notes.Volumes->RenameSetsTime(dir) : ProbeRenameSetsTime(dir);
            if (!setsTime) return checked;
            timeSetByRename = true;
            struct stat timed = landed;
            timed.st_mtim = before.st_mtim;
            return check(dir, name, timed);
        });
    if (taken.How == TTaken::Kept) {
        if (notes.BeforeHandOver) notes.BeforeHandOver(place.Fd(), fromName, taken.Landed);
        if (RenameNoReplace(place.Fd(), fromName, toDir, toName) == 0) {
            taken.TimeSetByRename = timeSetByRename;
            return taken;
        }
        const int error = errno;
        taken.Status = Fail(error == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, error);
        const TPutBackResult back = PutBackNoReplace(place.Fd(), fromName, fromDir, fromName);
        if (back.How == TPutBack::UnderName) {
            taken.How = TTaken::NotTaken;
            return taken;
        }
        taken.How = back.How == TPutBack::Beside ? TTaken::Beside : TTaken::Stranded;
        taken.BesideName = back.Name;
        taken.PutBackError = back.Error;
    }
    if (taken.How == TTaken::Stranded) {
        place.Keep();
        taken.StrandedIn = place.Name();
    }
    return taken;
}

// True when the folder dir holds secret in a file of the runner's.
bool SecretIn(int dir, const QByteArray& secret) {
    const TFd fd(::openat(dir, kOwnMarkName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat held {};
    char read[64];
    if (secret.isEmpty() || fd.Get() < 0 || ::fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode) ||
        held.st_uid != ::geteuid() || held.st_size != secret.size())
        return false;
    const ssize_t n = ReadFull(fd.Get(), read, sizeof read);
    return n == secret.size() && std::memcmp(read, secret.constData(), static_cast<std::size_t>(n)) == 0;
}

} // namespace

QByteArray TemporaryName(const char* tag) {
    thread_local std::mt19937_64 random{std::random_device{}()};
    return QByteArray(".corvina-") + tag + "-" + QByteArray::number(static_cast<qulonglong>(random()), 16);
}

int RenameNoReplace(int fromDir, const QByteArray& from, int toDir, const QByteArray& to) {
    if (::renameat2(fromDir, from.constData(), toDir, to.constData(), RENAME_NOREPLACE) == 0) return 0;
    if (!LacksNoReplace(errno)) return -1;
    if (::linkat(fromDir, from.constData(), toDir, to.constData(), 0) == 0) {
        Step(fsHandOverLinked);
        return ::unlinkat(fromDir, from.constData(), 0);
    }
    if (!LacksLinks(errno)) return -1;
    return RenameIntoSeenFree(fromDir, from, toDir, to);
}

namespace {

constexpr int kNumberedBesideTries = 100;
// Then random suffixes: no one can take them all beforehand, so the bound is only against a volume gone mad.
constexpr int kRandomBesideTries = 10000;

// The name beside name for a put-back: "stem" + mark + ".ext", within 255 bytes.
QByteArray BesideName(const QByteArray& name, const QByteArray& mark) {
    const qsizetype dot = name.lastIndexOf('.');
    QByteArray stem = dot > 0 ? name.left(dot) : name;
    const QByteArray extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QByteArray();
    if (dot > 0 && extension.isEmpty()) stem = name;
    return stem.left(255 - mark.size() - extension.size()) + mark + extension;
}

// ".restored", then ".restored-2" to ".restored-100", then ".restored-<random hex>".
QByteArray BesideMark(int attempt) {
    if (attempt == 1) return ".restored";
    if (attempt <= kNumberedBesideTries) return ".restored-" + QByteArray::number(attempt);
    thread_local std::mt19937_64 random{std::random_device{}()};
    return ".restored-" + QByteArray::number(static_cast<qulonglong>(random()), 16);
}

} // namespace

TPutBackResult PutBackNoReplace(int fromDir, const QByteArray& fromName, int toDir,
                                const QByteArray& toName) {
    TPutBackResult result;
    if (RenameNoReplace(fromDir, fromName, toDir, toName) == 0) {
        result.How = TPutBack::UnderName;
        return result;
    }
    for (int attempt = 1; errno == EEXIST && attempt <= kNumberedBesideTries + kRandomBesideTries;
         ++attempt) {
        const QByteArray beside = BesideName(toName, BesideMark(attempt));
        if (RenameNoReplace(fromDir, fromName, toDir, beside) == 0) {
            result.How = TPutBack::Beside;
            result.Name = beside;
            return result;
        }
    }
    result.Error = errno;
    return result;
}

TPrivateFolder::~TPrivateFolder() {
    if (Parent < 0 || Kept) return;
    Dir.Reset();
    RemoveIfEmpty();
}

TFileOpStatus TPrivateFolder::Make(int parentDir, const char* tag) {
    QByteArray name;
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        name = TemporaryName(tag);
        made = ::mkdirat(parentDir, name.constData(), 0700) == 0;
        if (!made && errno != EEXIST) break;
    }
    if (!made) return Fail(TFileOpResult::Failed, errno, kNoPrivateFolder);
    TFd dir(::openat(parentDir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    if (dir.Get() < 0) {
        // No descriptor left: the folder just made goes again while it is a folder of the runner's (rmdir
        // removes nothing but an empty one).
        const int error = errno;
        if (::fstatat(parentDir, name.constData(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(own.st_mode) &&
            own.st_uid == ::geteuid())
            ::unlinkat(parentDir, name.constData(), AT_REMOVEDIR);
        return Fail(TFileOpResult::Failed, error == ELOOP || error == ENOTDIR ? EPERM : error,
                    kNoPrivateFolder);
    }
    if (::fstat(dir.Get(), &own) != 0 || !S_ISDIR(own.st_mode))
        return Fail(TFileOpResult::Failed, EPERM, kNoPrivateFolder); // another entry took the name: not ours
    Parent = parentDir;
    Dir = std::move(dir);
    Named = name;
    Own = own;
    // Its read bits may be fixed by the volume; who may write it is what counts.
    if (!RunnersAlone(own)) {
        Dir.Reset();
        RemoveIfEmpty();
        Parent = -1;
        return Fail(TFileOpResult::Failed, 0, kPrivateFolderShared);
    }
    Mark = NewSecret();
    if (Mark.isEmpty() || WriteSecret(Dir.Get(), Mark) != 0) {
        const int error = errno;
        Dir.Reset();
        RemoveIfEmpty();
        Parent = -1;
        return Fail(TFileOpResult::Failed, error, kNoPrivateFolder);
    }
    return {};
}

bool TPrivateFolder::Open(int parentDir, const QByteArray& name, const QByteArray& secret) {
    TFd dir(::openat(parentDir, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    if (dir.Get() < 0 || ::fstat(dir.Get(), &own) != 0 || !S_ISDIR(own.st_mode) ||
        own.st_uid != ::geteuid() || !RunnersAlone(own) || !SecretIn(dir.Get(), secret))
        return false;
    Parent = parentDir;
    Dir = std::move(dir);
    Named = name;
    Own = own;
    Mark = secret;
    Kept = true;
    return true;
}

TTakeResult TPrivateFolder::Take(int fromDir, const QByteArray& name, const TLandedCheck& check) {
    return TakeWith(RenameIntoPrivate, fromDir, name, Fd(), name, check);
}

void TPrivateFolder::RemoveIfEmpty() {
    struct stat there {};
    if (::fstatat(Parent, Named.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !SameIdentity(there, Own))
        return;
    const TFd dir(::openat(Parent, Named.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (dir.Get() < 0 || ::fstat(dir.Get(), &opened) != 0 || !SameIdentity(opened, Own)) return;
    const bool marked = !Mark.isEmpty() && ::unlinkat(dir.Get(), kOwnMarkName, 0) == 0;
    // rmdir removes only an empty folder; one that still holds anything keeps its secret.
    if (::unlinkat(Parent, Named.constData(), AT_REMOVEDIR) != 0 && marked) WriteSecret(dir.Get(), Mark);
}

QByteArray NewSecret() {
    unsigned char bytes[16];
    for (std::size_t got = 0; got < sizeof bytes;) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes).toHex();
}

int WriteSecret(int dir, const QByteArray& secret) {
    // Through the folder's path: dir may be open as O_PATH.
    const TFd fd(::openat(dir, kOwnMarkName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.Get() < 0) return -1;
    if (!WriteAll(fd.Get(), secret.constData(), secret.size())) {
        const int error = errno;
        ::unlinkat(dir, kOwnMarkName, 0);
        errno = error;
        return -1;
    }
    return 0;
}

bool HoldsSecret(int parent, const QByteArray& name, const QByteArray& secret, TFd* folder, struct stat* st) {
    if (secret.isEmpty()) return false;
    TFd dir(::openat(parent, name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat own {};
    // The runner's: made 0700, only the runner may have opened it to others since (what is in it then is
    // not known to be the command's, but the folder is).
    if (dir.Get() < 0 || ::fstat(dir.Get(), &own) != 0 || !S_ISDIR(own.st_mode) || own.st_uid != ::geteuid())
        return false;
    if (!SecretIn(dir.Get(), secret)) return false;
    if (st) *st = own;
    if (folder) *folder = std::move(dir);
    return true;
}

QByteArray FolderWithSecret(int parent, const QByteArray& name, const QByteArray& secret, int* error,
                            std::uint64_t inode) {
    if (error) *error = 0;
    if (secret.isEmpty()) return {};
    if (!name.isEmpty() && HoldsSecret(parent, name, secret)) return name;
    // Renamed within its parent: anyone who may write the parent may have given it any name there.
    std::vector<QByteArray> folders;
    {
        TFd listed(::openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) {
            if (error) *error = errno;
            return {};
        }
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) &&
                std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                name != entry->d_name)
                folders.emplace_back(entry->d_name);
            errno = 0;
        }
        if (errno != 0) {
            if (error) *error = errno; // a volume that stopped answering
            return {};
        }
    }
    std::vector<QByteArray> holding;
    for (const QByteArray& folder : folders) {
        struct stat st {};
        if (!HoldsSecret(parent, folder, secret, nullptr, &st)) continue;
        if (inode != 0 && static_cast<std::uint64_t>(st.st_ino) == inode) return folder;
        holding.push_back(folder);
    }
    return holding.size() == 1 ? holding[0] : QByteArray();
}

TFileOpStatus LandedAsChecked(const struct stat& landed, const struct stat& checked) {
    return SameIdentity(landed, checked) && landed.st_size == checked.st_size &&
                   SameTime(landed.st_mtim, checked.st_mtim)
               ? TFileOpStatus{}
               : Fail(TFileOpResult::Changed);
}

TTakeResult TakeEntry(int fromDir, const QByteArray& fromName, int toDir, const QByteArray& toName,
                      const TLandedCheck& check, const TTakeNotes& notes) {
    if (notes.BeforeRename) notes.BeforeRename();
    const TTakeResult taken = TakeWith(RenameWithoutReplace, fromDir, fromName, toDir, toName, check);
    if (taken.How == TTaken::NotTaken && notes.NothingRenamed) notes.NothingRenamed();
    if (taken.How != TTaken::NotTaken || !LacksNoReplace(taken.Status.Error)) return taken;
    return TakeThroughPrivate(fromDir, fromName, toDir, toName, check, notes);
}

bool TVolumeFacts::RenameSetsTime(int dir) {
    struct stat st {};
    if (::fstat(dir, &st) != 0) return false;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        const auto known = SetsTime.find(st.st_dev);
        if (known != SetsTime.end()) return known->second;
    }
    const bool setsTime = ProbeRenameSetsTime(dir);
    const std::lock_guard<std::mutex> guard(Lock);
    return SetsTime.emplace(st.st_dev, setsTime).first->second;
}

void TVolumeFacts::NoteCannotExchange(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const std::lock_guard<std::mutex> guard(Lock);
    NoExchange.insert(st.st_dev);
}

bool TVolumeFacts::CannotExchange(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    const std::lock_guard<std::mutex> guard(Lock);
    return NoExchange.count(st.st_dev) != 0;
}

bool TVolumeFacts::FirstNotHeld(int fd, TNotHeld what) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return true;
    const std::lock_guard<std::mutex> guard(Lock);
    unsigned& known = NotHeld[st.st_dev];
    const bool first = (known & what) == 0;
    known |= what;
    return first;
}
