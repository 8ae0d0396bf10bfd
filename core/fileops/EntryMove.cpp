#include "core/fileops/EntryMove.h"

#include "core/FileLock.h"
#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverSweep.h"
#include "platform/ScopeExit.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

using namespace nsFileOps;

int nsFileOps::LinkUnnamed(int out, int toDir, const QByteArray& toName) {
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(out);
    if (::linkat(AT_FDCWD, self.constData(), toDir, toName.constData(), AT_SYMLINK_FOLLOW) == 0) return 0;
    if (errno != ENOENT) return -1;
    return ::linkat(out, "", toDir, toName.constData(), AT_EMPTY_PATH); // no /proc
}

namespace {

constexpr const char* kLogSourceNotPutBack =
    "A file that took a moved file's place stays in a hidden folder beside it: its name is taken";
constexpr const char* kLogPutBeside =
    "A file that took a moved file's place is back beside its name: its name was taken again";
constexpr const char* kCopyTimeNotKept = "the copy's time could not be kept: the copy was removed";

// A failure at the target names the entry there, unless it names another already.
TFileOpStatus AtTarget(TFileOpStatus status, int toDir, const QByteArray& toName) {
    if (!status.Ok() && status.Result != TFileOpResult::Cancelled && status.At.isEmpty())
        status.At = PlaceUnder(DescriptorPath(toDir), toName);
    return status;
}

// A refusal of the volume to hold what was asked of it, not a fault: fusefat has
// no such call (ENOSYS), the kernel's vfat refuses a mode or an owner it cannot
// hold (EPERM), others say they do not support it.
bool CannotHold(int error) {
    return error == ENOSYS || error == EPERM || error == EOPNOTSUPP;
}

// Logs once for the command and the volume of out that it does not hold what.
void LogNotHeld(TVolumeFacts& facts, int out, TVolumeFacts::TNotHeld what, int line, const char* function,
                const QString& text, const QByteArray& path, int error) {
    if (facts.FirstNotHeld(out, what))
        LogEntry(kSource, line, function, text, llWarning, PathForLog(path), error, false);
}

// Copies the extended attributes of in to out. A user attribute that the target
// cannot hold is logged (once for the volume) and left; any other refusal fails the copy.
TFileOpStatus CopyAttributes(int in, int out, const QByteArray& path, TVolumeFacts& facts) {
    ssize_t size = ::flistxattr(in, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? TFileOpStatus{} : Fail(TFileOpResult::Failed, errno);
    std::vector<char> names(static_cast<size_t>(size) + 1);
    size = ::flistxattr(in, names.data(), names.size());
    if (size < 0) return Fail(TFileOpResult::Failed, errno);
    std::vector<char> value;
    for (const char* name = names.data(); name < names.data() + size; name += std::strlen(name) + 1) {
        ssize_t length = ::fgetxattr(in, name, nullptr, 0);
        if (length < 0) return Fail(TFileOpResult::Failed, errno, "an extended attribute could not be read");
        value.resize(static_cast<size_t>(length) + 1);
        length = ::fgetxattr(in, name, value.data(), value.size());
        if (length < 0) return Fail(TFileOpResult::Failed, errno, "an extended attribute could not be read");
        if (::fsetxattr(out, name, value.data(), static_cast<size_t>(length), 0) == 0) continue;
        const int error = errno;
        if (std::strncmp(name, "user.", 5) == 0 && (error == ENOTSUP || error == EOPNOTSUPP)) {
            LogNotHeld(facts, out, TVolumeFacts::nhAttribute, kLineAttributeLost, "CopyAttributes",
                       QStringLiteral("The target cannot hold the extended attribute %1: it is not kept")
                           .arg(QString::fromLatin1(name)),
                       path, error);
            continue;
        }
        return Fail(TFileOpResult::Failed, error, "an extended attribute could not be kept");
    }
    return {};
}

// Gives out the source's owner and mode where its volume holds them (what it
// cannot hold is logged once for the command), its attributes and times, then
// syncs it. written: out as it is then, its times as the volume keeps them.
TFileOpStatus KeepMetadata(int in, int out, const struct stat& source, const QByteArray& path,
                           TVolumeFacts& facts, struct stat& written) {
    struct stat now {};
    if (::fstat(out, &now) != 0) return Fail(TFileOpResult::Failed, errno);
    if ((now.st_uid != source.st_uid || now.st_gid != source.st_gid) &&
        ::fchown(out, source.st_uid, source.st_gid) != 0) {
        const int error = errno;
        // EINVAL: an owner the volume cannot name (one fixed by its mount, or out of its range).
        if (!CannotHold(error) && error != EINVAL) return Fail(TFileOpResult::Failed, error);
        LogNotHeld(facts, out, TVolumeFacts::nhOwner, kLineOwnerNotKept, "KeepMetadata",
                   QStringLiteral("The volume cannot give the copies the owner %1:%2: it is not kept")
                       .arg(source.st_uid)
                       .arg(source.st_gid),
                   path, error);
    }
    const TFileOpStatus attributes = CopyAttributes(in, out, path, facts);
    if (!attributes.Ok()) return attributes;
    if (::fchmod(out, source.st_mode & 07777) != 0) {
        const int error = errno;
        if (!CannotHold(error)) return Fail(TFileOpResult::Failed, error);
        LogNotHeld(facts, out, TVolumeFacts::nhMode, kLineModeNotKept, "KeepMetadata",
                   QStringLiteral("The volume cannot give the copies their mode %1: it is not kept")
                       .arg(source.st_mode & 07777, 4, 8, QLatin1Char('0')),
                   path, error);
    }
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::futimens(out, times) != 0 || ::fsync(out) != 0) return Fail(TFileOpResult::Failed, errno);
    if (::fstat(out, &written) != 0) return Fail(TFileOpResult::Failed, errno);
    if (written.st_size != source.st_size) return Fail(TFileOpResult::Failed, EIO);
    return {};
}

// Stops with Cancelled at the next chunk once the thread's command is cancelled.
// A read that fails names the source (path).
TFileOpStatus CopyData(int in, int out, off_t size, const QByteArray& path) {
    TBuffer buffer(size);
    for (;;) {
        if (CancelRequested()) return Fail(TFileOpResult::Cancelled);
        const ssize_t n = ReadFull(in, buffer.data(), buffer.size());
        if (n < 0) {
            TFileOpStatus failed = Fail(TFileOpResult::Failed, errno);
            failed.At = path;
            return failed;
        }
        if (n == 0) return {};
        if (!WriteAll(out, buffer.data(), n)) return Fail(TFileOpResult::Failed, errno);
    }
}

// Gives the entry name of dir, which a rename gave the time of the rename, the
// times of source again, with no link followed, and checks it: it must still be
// the entry that landed (device and inode) and have the modification time mtime.
TFileOpStatus GiveTimeBack(int dir, const QByteArray& name, const struct stat& landed,
                           const struct stat& source, const struct timespec& mtime, const char* refusal) {
    struct stat now {};
    if (::fstatat(dir, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(TFileOpResult::Failed, errno, refusal);
    if (!SameIdentity(now, landed)) return Fail(TFileOpResult::Failed, 0, refusal);
    if (SameTime(now.st_mtim, mtime)) return {};
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(dir, name.constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(TFileOpResult::Failed, errno, refusal);
    if (::fstatat(dir, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return Fail(TFileOpResult::Failed, errno, refusal);
    if (!SameIdentity(now, landed) || !SameTime(now.st_mtim, mtime))
        return Fail(TFileOpResult::Failed, 0, refusal);
    return {};
}

// Removes the copy just made at name in dir while it is still that file.
void RemoveOwnCopy(int dir, const QByteArray& name, const struct stat& copy) {
    struct stat there {};
    if (::fstatat(dir, name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 && SameIdentity(there, copy))
        ::unlinkat(dir, name.constData(), 0);
}

// Copies the regular file open as in (of lstat source) to the free name toName,
// complete and synced before it has a name, with its time where a rename set it.
TFileOpStatus CopyRegular(int in, const struct stat& source, int toDir, const QByteArray& toName,
                          const QByteArray& path, TLeftoverSweep* sweep, TVolumeFacts& facts) {
    struct stat written {};
    TFd out(::openat(toDir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (out.Get() >= 0) {
        TFileOpStatus done = CopyData(in, out.Get(), source.st_size, path);
        if (!done.Ok()) return done;
        Step(fsCopyWritten);
        done = KeepMetadata(in, out.Get(), source, path, facts, written);
        if (!done.Ok()) return done;
        Step(fsCopySynced);
        if (LinkUnnamed(out.Get(), toDir, toName) != 0)
            return Fail(errno == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, errno);
        SyncFolder(toDir);
        return {};
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return Fail(TFileOpResult::Failed, errno);
    // The volume has no unnamed files: a hidden name, removed by the next command if we are killed.
    TTemporaryNote note(sweep);
    QByteArray tmp;
    for (int attempt = 0; attempt < 16 && out.Get() < 0; ++attempt) {
        tmp = TemporaryName("copy");
        out.Reset(
            ::openat(toDir, tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (out.Get() < 0 && errno != EEXIST) return Fail(TFileOpResult::Failed, errno);
    }
    if (out.Get() < 0) return Fail(TFileOpResult::Failed, EEXIST);
    note.Made(toDir, tmp, false);
    // Held until the copy's time is checked at its name: FAT volumes number an inode anew each time it is
    // read again, and the copy is closed before its rename.
    const TFd held(::openat(toDir, tmp.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    bool keep = false;
    const TScopeExit removeTmp([&] {
        if (!keep) ::unlinkat(toDir, tmp.constData(), 0);
    });
    TFileOpStatus done = CopyData(in, out.Get(), source.st_size, path);
    if (!done.Ok()) return done;
    Step(fsCopyWritten);
    done = KeepMetadata(in, out.Get(), source, path, facts, written);
    if (!done.Ok()) return done;
    if (::close(out.Disown()) != 0) return Fail(TFileOpResult::Failed, errno);
    Step(fsCopySynced);
    if (RenameNoReplace(toDir, tmp, toDir, toName) != 0)
        return Fail(errno == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, errno);
    keep = true;
    // A volume that gives a renamed file the time of the rename (FAT through fusefat): the copy takes
    // its time again, as the volume keeps it; else it goes.
    done = GiveTimeBack(toDir, toName, written, source, written.st_mtim, kCopyTimeNotKept);
    if (!done.Ok()) {
        RemoveOwnCopy(toDir, toName, written);
        return done;
    }
    SyncFolder(toDir);
    return {};
}

// A symbolic link made again with the same target, owner and times.
TFileOpStatus CopyLink(const TPlacedEntry& from, int toDir, const QByteArray& toName, TLeftoverSweep* sweep) {
    std::vector<char> target(PATH_MAX + 1);
    const ssize_t n = ::readlinkat(from.Dir.Get(), from.Name.constData(), target.data(), target.size() - 1);
    if (n < 0) return FailErrno();
    target[static_cast<size_t>(n)] = 0;
    TTemporaryNote note(sweep);
    QByteArray tmp;
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        tmp = TemporaryName("copy");
        made = ::symlinkat(target.data(), toDir, tmp.constData()) == 0;
        if (!made && errno != EEXIST) return Fail(TFileOpResult::Failed, errno);
    }
    if (!made) return Fail(TFileOpResult::Failed, EEXIST);
    note.Made(toDir, tmp, false);
    ::fchownat(toDir, tmp.constData(), from.Stat.st_uid, from.Stat.st_gid, AT_SYMLINK_NOFOLLOW);
    const struct timespec times[2] = {from.Stat.st_atim, from.Stat.st_mtim};
    ::utimensat(toDir, tmp.constData(), times, AT_SYMLINK_NOFOLLOW);
    Step(fsCopySynced);
    if (RenameNoReplace(toDir, tmp, toDir, toName) != 0) {
        const int error = errno;
        ::unlinkat(toDir, tmp.constData(), 0);
        return Fail(error == EEXIST ? TFileOpResult::Taken : TFileOpResult::Failed, error);
    }
    SyncFolder(toDir);
    return {};
}

// The file open as a holds the same bytes as the one open as b, both of size.
bool SameBytes(int a, int b, off_t size) {
    TBuffer one(size), two(size);
    for (;;) {
        const ssize_t n = ReadFull(a, one.data(), one.size());
        if (n < 0 || ReadFull(b, two.data(), static_cast<size_t>(n)) != n) return false;
        if (n == 0) return true;
        if (std::memcmp(one.data(), two.data(), static_cast<size_t>(n)) != 0) return false;
    }
}

// The source of a move as it landed in the private folder dir is the version
// copied: its device, inode, size and modification time. Some volumes give a
// renamed entry the time of the rename (FAT through fusefat): there the same
// file (device and inode) of the same size is recognised by its bytes, which
// must be those of the copy just made at toName; a write since the copy shows in
// them, and a file swapped in has another inode.
TFileOpStatus SourceAsCopied(int dir, const QByteArray& name, const struct stat& landed,
                             const struct stat& source, int toDir, const QByteArray& toName) {
    const TFileOpStatus checked = LandedAsChecked(landed, source);
    if (checked.Ok() || !SameIdentity(landed, source) || landed.st_size != source.st_size ||
        !S_ISREG(landed.st_mode))
        return checked;
    const TFd taken(::openat(dir, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const TFd copy(::openat(toDir, toName.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (taken.Get() < 0 || copy.Get() < 0 || ::fstat(taken.Get(), &opened) != 0 ||
        !SameIdentity(opened, landed))
        return checked;
    return SameBytes(taken.Get(), copy.Get(), landed.st_size) ? TFileOpStatus{} : checked;
}

// Removes the source of a move, found by name as the version copied (source),
// where no one else can swap it: taken into a folder of the runner's made
// beside it, checked there (not its change time, which the rename sets; see
// SourceAsCopied) and unlinked there. The folder and what it is to hold are noted for the sweep
// before the take, so that a kill in between is undone by the next command.
// Another file is put back under its name, or beside it when the name is taken
// again, and the copy at toName goes (Changed).
TFileOpStatus RemoveMovedSource(const TPlacedEntry& from, const struct stat& source, int toDir,
                                const QByteArray& toName, TLeftoverSweep* sweep) {
    const int dir = from.Dir.Get();
    const auto removeCopy = [&] { ::unlinkat(toDir, toName.constData(), 0); };
    TTemporaryNote note(sweep);
    TPrivateFolder place;
    const TFileOpStatus made = place.Make(dir, "gone");
    if (!made.Ok()) {
        removeCopy();
        return made;
    }
    // Not noted, the folder goes at once with the copy, and the source stays.
    if (const TFileOpStatus noted = note.MadeFolder(dir, place.Name(), place.Secret()); !noted.Ok()) {
        removeCopy();
        return noted;
    }
    note.Taking(dir, from.Name, source, nullptr, place.Fd(), from.Name);
    const TTakeResult taken =
        place.Take(dir, from.Name, [&](int placeDir, const QByteArray& name, const struct stat& moved) {
            return SourceAsCopied(placeDir, name, moved, source, toDir, toName);
        });
    switch (taken.How) {
    case TTaken::NotTaken:
        return taken.Status;
    case TTaken::Kept:
        if (::unlinkat(place.Fd(), from.Name.constData(), 0) != 0) {
            const int error = errno;
            RenameNoReplace(place.Fd(), from.Name, dir, from.Name);
            return Fail(TFileOpResult::Failed, error);
        }
        Step(fsSourceRemoved);
        return {};
    case TTaken::PutBack:
        removeCopy(); // our own copy of the version that was swapped away
        return Fail(TFileOpResult::Changed);
    case TTaken::Beside: {
        const QByteArray beside = PlaceUnder(from.Folder, taken.BesideName);
        LogEntry(kSource, kLineMovedBeside, "RemoveMovedSource", kLogPutBeside, llWarning, PathForLog(beside),
                 0, false);
        removeCopy();
        return RefusedAt(TFileOpResult::Changed, 0, kPutBeside, beside);
    }
    case TTaken::Stranded: {
        place.Keep();
        const QByteArray stays = PlaceUnder(from.Folder, place.Name() + "/" + from.Name);
        LogEntry(kSource, kLineSourceNotPutBack, "RemoveMovedSource", kLogSourceNotPutBack, llWarning,
                 PathForLog(stays), taken.PutBackError, false);
        removeCopy();
        return RefusedAt(TFileOpResult::Changed, taken.PutBackError, kStaysAt, stays);
    }
    }
    return Fail(TFileOpResult::Failed);
}

// Copies from to the free name; keepSource false removes the source once the
// copy has its name and the source is still the version that was copied.
TFileOpStatus CopyAcross(const TPlacedEntry& from, int toDir, const QByteArray& toName, bool keepSource,
                         TLeftoverSweep* sweep) {
    struct stat source {};
    if (::fstatat(from.Dir.Get(), from.Name.constData(), &source, AT_SYMLINK_NOFOLLOW) != 0)
        return FailErrno();
    if (!SameVersion(source, from.Stat)) return Fail(TFileOpResult::Changed);
    if (S_ISLNK(source.st_mode)) {
        const TFileOpStatus made = AtTarget(CopyLink(from, toDir, toName, sweep), toDir, toName);
        if (!made.Ok()) return made;
    } else if (S_ISREG(source.st_mode)) {
        const TFd in(
            ::openat(from.Dir.Get(), from.Name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (in.Get() < 0) return FailErrno();
        struct stat opened {};
        if (::fstat(in.Get(), &opened) != 0) return Fail(TFileOpResult::Failed, errno);
        if (!SameVersion(opened, source)) return Fail(TFileOpResult::Changed);
        TVolumeFacts own;
        TVolumeFacts& facts = sweep ? sweep->Volumes() : own;
        const TFileOpStatus made =
            AtTarget(CopyRegular(in.Get(), source, toDir, toName, from.Path(), sweep, facts), toDir, toName);
        if (!made.Ok()) return made;
    } else {
        return Fail(TFileOpResult::NotRegular);
    }
    Step(fsCopyRenamed);
    if (keepSource) return {};
    // The source goes only when it is still the file that was copied.
    struct stat now {};
    if (::fstatat(from.Dir.Get(), from.Name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameVersion(now, source)) {
        ::unlinkat(toDir, toName.constData(), 0); // our own copy of an older version; the source stays
        return Fail(TFileOpResult::Changed);
    }
    Step(fsSourceChecked);
    return RemoveMovedSource(from, source, toDir, toName, sweep);
}

} // namespace

TTargetFolder::TTargetFolder() = default;
TTargetFolder::~TTargetFolder() = default;

TFileOpStatus TTargetFolder::Open(const QByteArray& root, const QByteArray& below, mode_t mode,
                                  TLeftoverSweep* sweep) {
    Dirs.clear();
    Names.clear();
    MadeLevels.clear();
    Record.reset();
    if (sweep)
        sweep->SweepMadeFolders();
    else
        RemoveFoldersOfKilledCommands();
    // A refusal names the folder where it failed.
    const auto at = [](TFileOpStatus status, const QByteArray& folder) {
        status.At = folder;
        return status;
    };
    char real[PATH_MAX];
    if (!::realpath(root.constData(), real))
        return at(Fail(TFileOpResult::Failed, errno, "the target folder cannot be found"), root);
    TFd top(OpenRealPath(real, O_PATH | O_DIRECTORY));
    if (top.Get() < 0)
        return at(Fail(TFileOpResult::Failed, errno, "the target folder cannot be opened"), real);
    Dirs.push_back(std::move(top));
    QByteArray path = std::strcmp(real, "/") == 0 ? QByteArray() : QByteArray(real);
    const uid_t runner = ::geteuid();
    for (const QByteArray& part : below.split('/')) {
        if (part.isEmpty() || part == ".") continue;
        if (part == "..") return at(Fail(TFileOpResult::BadName), path + "/" + part);
        const int parent = Dirs.back().Get();
        path += "/" + part;
        constexpr int kOpen = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        TFd dir(::openat(parent, part.constData(), kOpen));
        bool made = false;
        if (dir.Get() < 0 && errno == ENOENT) {
            // The record exists before the folder does; the folder's line follows at once.
            if (!Record && !(Record = NewRecord(MadeFoldersFolder()))) LogMadeNotNoted(path, errno);
            if (::mkdirat(parent, part.constData(), mode) == 0)
                made = true;
            else if (errno != EEXIST)
                return at(Fail(TFileOpResult::Failed, errno), path);
            dir.Reset(::openat(parent, part.constData(), kOpen));
        }
        if (dir.Get() < 0)
            return at(Fail(TFileOpResult::Failed, errno, "the target's path holds a symbolic link or a file"),
                      path);
        struct stat st {};
        if (::fstat(dir.Get(), &st) != 0) return at(Fail(TFileOpResult::Failed, errno), path);
        made = made && st.st_uid == runner; // not one put in its place since
        if (made && Record) {
            TIdentity whole = IdentityOfStat(st), read;
            if (ReadIdentity(dir.Get(), {}, read) && read.Inode == whole.Inode) whole = read;
            const QByteArray line = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
                                    QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' +
                                    path.toPercentEncoding("/") + ' ' + IdentityField(whole) + '\n';
            if (!WriteAll(Record->Fd.Get(), line.constData(), line.size())) LogMadeNotNoted(path, errno);
        }
        Names.push_back(part);
        Dirs.push_back(std::move(dir));
        if (made) MadeLevels.push_back(Dirs.size() - 1);
        // Another user's folder, or one others may write, would hand them the file.
        if (st.st_uid != runner || (st.st_mode & 022) != 0)
            return at(Fail(TFileOpResult::ForeignFolder), path);
    }
    return {};
}

void TTargetFolder::UndoMade() {
    for (auto level = MadeLevels.rbegin(); level != MadeLevels.rend(); ++level) {
        const int parent = Dirs[*level - 1].Get();
        const QByteArray& name = Names[*level - 1];
        // Only the folder made, held open since: not one put under its name meanwhile.
        struct stat made {
        }, now{};
        if (::fstat(Dirs[*level].Get(), &made) != 0 ||
            ::fstatat(parent, name.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
            made.st_dev != now.st_dev || made.st_ino != now.st_ino)
            break;
        if (::unlinkat(parent, name.constData(), AT_REMOVEDIR) != 0) break;
    }
    MadeLevels.clear();
}

TFileOpStatus MoveEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep) {
    if (!IsValidFileNameBytes(toName)) return Fail(TFileOpResult::BadName);
    Step(fsMoveChecked);
    // Within one file system one rename moves it, with no sync; what landed must be the entry checked.
    // Each rename is noted before it is made: a kill after it is finished or put back by the next command.
    // A rename that cannot be one (another volume) notes nothing.
    std::optional<TTemporaryNote> note;
    const auto noting = [&]() -> TTemporaryNote& { return note ? *note : note.emplace(sweep); };
    struct stat target {};
    const bool sameVolume = ::fstat(toDir, &target) == 0 && target.st_dev == from.Stat.st_dev;
    TNoteMark straight;
    TTakeNotes notes;
    if (sameVolume) {
        // The private folders kept in the source's folder and the target's, by which the next command
        // knows them after a kill: a move that cannot have them is refused.
        TFileOpStatus kept;
        if (!noting().PrivateFolderBeside(from.Dir.Get(), kept)) return kept;
        if (!noting().PrivateFolderBeside(toDir, kept)) {
            if (kept.Detail && std::strcmp(kept.Detail, kNoPrivateFolder) == 0)
                kept.Detail = kNoPrivateFolderInTarget;
            return AtTarget(kept, toDir, toName);
        }
        notes.BeforeRename = [&] {
            straight = noting().Moving(from.Dir.Get(), from.Name, from.Stat, toDir, toName);
            Step(fsMoveNoted);
        };
        notes.NothingRenamed = [&] { noting().Unnote(straight); };
    }
    // Through the command's own private folder in the source's folder, which its line notes already.
    notes.Place = [&](int dir) {
        TFileOpStatus status;
        return noting().PrivateFolderBeside(dir, status);
    };
    notes.BeforeTake = [&](int placeDir, const QByteArray& placeName, const QByteArray& secret, bool made) {
        if (made) noting().MadeFolder(from.Dir.Get(), placeName, secret);
        // Not noted, a kill after the take would leave the file hidden: the move is refused.
        return noting().Taking(from.Dir.Get(), from.Name, from.Stat, nullptr, placeDir, from.Name, true);
    };
    notes.BeforeHandOver = [&](int placeDir, const QByteArray& name, const struct stat& landed) {
        noting().Moving(placeDir, name, landed, toDir, toName, true);
    };
    notes.Volumes = sweep ? &sweep->Volumes() : nullptr;
    const TTakeResult taken = TakeEntry(
        from.Dir.Get(), from.Name, toDir, toName,
        [&](int, const QByteArray&, const struct stat& landed) { return LandedAsChecked(landed, from.Stat); },
        notes);
    switch (taken.How) {
    case TTaken::Kept:
        // The rename gave it the time of the rename: it takes its own again.
        if (taken.TimeSetByRename)
            return AtTarget(
                GiveTimeBack(toDir, toName, from.Stat, from.Stat, from.Stat.st_mtim, kTimeNotGivenBack),
                toDir, toName);
        return taken.Status;
    case TTaken::PutBack:
        return taken.Status;
    case TTaken::Beside: {
        const QByteArray beside = PlaceUnder(from.Folder, taken.BesideName);
        LogEntry(kSource, kLineMovedBeside, "MoveEntry", kLogPutBeside, llWarning, PathForLog(beside), 0,
                 false);
        return RefusedAt(TFileOpResult::Changed, 0, kPutBeside, beside);
    }
    case TTaken::Stranded: {
        if (!taken.StrandedIn.isEmpty()) {
            const QByteArray hidden = PlaceUnder(from.Folder, taken.StrandedIn + "/" + from.Name);
            LogEntry(kSource, kLineSourceNotPutBack, "MoveEntry", kLogSourceNotPutBack, llWarning,
                     PathForLog(hidden), taken.PutBackError, false);
            return RefusedAt(TFileOpResult::Changed, taken.PutBackError, kStaysAt, hidden);
        }
        const QByteArray stays = PlaceUnder(DescriptorPath(toDir), toName);
        LogEntry(kSource, kLineMovedNotPutBack, "MoveEntry",
                 QStringLiteral("A file that took a moved file's place stays in the target folder as %1")
                     .arg(PathForLog(stays)),
                 llWarning, PathForLog(from.Path()), taken.PutBackError, false);
        return RefusedAt(TFileOpResult::Changed, taken.PutBackError, kStaysAt, stays);
    }
    case TTaken::NotTaken:
        break;
    }
    if (taken.Status.Result == TFileOpResult::Taken) return AtTarget(taken.Status, toDir, toName);
    if (taken.Status.Error != EXDEV) return taken.Status;
    return CopyAcross(from, toDir, toName, false, sweep);
}

TFileOpStatus CopyEntry(const TPlacedEntry& from, int toDir, const QByteArray& toName,
                        TLeftoverSweep* sweep) {
    if (!IsValidFileNameBytes(toName)) return Fail(TFileOpResult::BadName);
    struct stat st {};
    if (::fstatat(toDir, toName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return AtTarget(Fail(TFileOpResult::Taken, EEXIST), toDir, toName);
    return CopyAcross(from, toDir, toName, true, sweep);
}
