// What a killed command took out of a name ("out", "back") or moved ("moved",
// "handed"): removed as noted, listed where it landed, or put back into the folder it came from alone.
#include "core/fileops/LeftoverSettle.h"

#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverRecord.h"
#include "core/fileops/MovedList.h"
#include "core/fileops/NotedFolder.h"

#include "platform/ScopeExit.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using namespace nsFileOps;

namespace nsLeftovers {
namespace {

bool IsInode(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

// The entry at name in dir (of lstat st) is the one noted: its device (as its volume is numbered now) and
// inode, its type and owner, and its birth time or generation where noted.
bool IsNoted(int dir, const QByteArray& name, const struct stat& st, std::uint64_t device,
             std::uint64_t inode, const TIdentity& noted) {
    return IsInode(st, device, inode) && HasMarks(dir, name, st, noted);
}

// The entry at name in a folder found by its name alone (of lstat st), on a volume that numbered its
// inodes again, is the one noted: all of its identity but the numbers, and its size and time.
bool IsNotedRenumbered(int dir, const QByteArray& name, const struct stat& st, const TTakenNote& note) {
    return HasMarks(dir, name, st, note.Marks.Entry) && static_cast<std::uint64_t>(st.st_size) == note.Size &&
           st.st_mtim.tv_sec == note.Seconds && st.st_mtim.tv_nsec == note.Nanoseconds;
}

// What is at name in dir (of lstat st) is what the command put there in exchange (the note's In): by its
// whole identity. Where the volume gives neither birth time nor generation, a file that got its freed
// number passes that, so it must also be what the command's own link alone can be: a hard link whose file
// has another name still, or a symbolic link the runner has not given away.
bool IsMadeLink(int dir, const QByteArray& name, const struct stat& st, std::uint64_t device,
                const TTakenNote& note) {
    const TIdentity& made = note.Marks.Other;
    return IsNoted(dir, name, st, device, note.InInode, made) &&
           (made.Type == 0 || made.Mark != 0 ||
            (S_ISREG(st.st_mode) ? st.st_nlink >= 2 : st.st_uid == ::geteuid()));
}

// The names a and b in dir are two names of one file: its number where the volume gives lasting ones, else
// (a volume that numbers each name apart) every attribute the two share, its changes' time included.
bool OneFileUnderBoth(int dir, const QByteArray& a, const QByteArray& b) {
    struct stat one {
    }, two{};
    if (::fstatat(dir, a.constData(), &one, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir, b.constData(), &two, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(one.st_mode) ||
        one.st_nlink < 2 || one.st_nlink != two.st_nlink)
        return false;
    return SameIdentity(one, two) ||
           (one.st_mode == two.st_mode && one.st_uid == two.st_uid && one.st_gid == two.st_gid &&
            one.st_size == two.st_size && SameTime(one.st_mtim, two.st_mtim) &&
            SameTime(one.st_ctim, two.st_ctim));
}

void LogTakenPutBack(const QByteArray& name) {
    LogEntry(kSource, kLineTakenPutBack, "TLeftoverSweep",
             "What a killed command took out of a name is back under it", llInfo, PathForLog(name), 0, false);
}

// The folder that holds the entry's name, open with no link followed, only
// while it is the folder the entry came from: the parent of the private
// folder found, when that holds the name, else the folder at the name's path.
// A private folder found by its secret, made beside the name, is in that
// folder still, wherever it is and whatever its numbers; a move's folder that
// notes the private folder the command kept in it is the folder at the path
// that holds that one. Of a line that notes neither (an earlier version's), it
// must be the folder noted (its device as the volume is numbered now); where
// nothing tells (a line of an earlier version, a volume that numbered its
// inodes again), only a folder no one else may write, the runner's or the
// entry's owner's (of lstat entry). Else the entry waits where it is, named
// (errno set to 0), or the folder cannot be reached (errno set). moved: the
// private folder's parent, which holds the name, was renamed by the user.
// Where the volume gives neither birth time nor generation, the folder noted
// by its number is taken where it holds the command's own private folder,
// found with its whole noted identity, whoever else may write it: only the
// runner may move that folder (the runner's, 0700) to another parent, and a
// folder made since holds none of the runner's; else only one no one else
// may write.
TFd NameFolder(const TTakenNote& note, const TNotedFolder& found, const struct stat& entry, bool moved) {
    const QByteArray folder = PathFolder(note.Name);
    const bool beside = found.State == TNotedFolder::Found && (moved || PathFolder(found.Path) == folder);
    TFd dir(beside ? ::fcntl(found.Parent.Get(), F_DUPFD_CLOEXEC, 0)
                   : OpenRealPath(folder, O_PATH | O_DIRECTORY));
    struct stat st {};
    if (dir.Get() < 0 || ::fstat(dir.Get(), &st) != 0) {
        // Gone from its path, or a link there: not the folder it came from.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV) errno = 0;
        return TFd();
    }
    if (beside && found.Own && !found.Secret.isEmpty() && PathFolder(PathFolder(note.Hidden)) == folder)
        return S_ISDIR(st.st_mode) ? std::move(dir) : TFd();
    if (note.From.Noted()) {
        int error = 0;
        if (S_ISDIR(st.st_mode) &&
            !FolderWithSecret(dir.Get(), note.From.Name, note.From.Secret, &error).isEmpty())
            return dir;
        errno = error;
        return TFd();
    }
    const bool noted = note.NameFolderInode != 0 && !found.ByName;
    // By its number and marks; where the volume gives neither birth time nor generation (or nothing tells),
    // only a folder no one else may write, the runner's or the entry's owner's.
    const bool alone = (st.st_uid == ::geteuid() || st.st_uid == entry.st_uid) && (st.st_mode & 022) == 0;
    const bool holdsOwn = found.State == TNotedFolder::Found && (moved || PathFolder(found.Path) == folder) &&
                          !found.ByName && found.Whole.Type != 0 && RunnersAlone(found.St) &&
                          PathName(PathFolder(note.Hidden)).startsWith(".corvina-");
    const TIdentity& marks = note.Marks.Folder;
    const bool same =
        S_ISDIR(st.st_mode) && (noted ? IsNoted(dir.Get(), {}, st, found.Device(note.NameFolderDevice),
                                                note.NameFolderInode, marks) &&
                                            (marks.Type == 0 || marks.Mark != 0 || alone || holdsOwn)
                                      : alone);
    if (same) return dir;
    errno = 0;
    return TFd();
}

// Puts what came out of the name (of lstat entry) back from the private
// folder found, into the folder it came from alone: by exchange where the name
// holds what the command put there (in), else under the name or beside it;
// names what goes beside or stays. False when the name's folder cannot be
// reached or is not the one it came from: it waits, named.
bool PutBackTaken(const TTakenNote& note, const TNotedFolder& found, const struct stat& entry,
                  TNamed* named) {
    const int place = found.Fd.Get();
    const QByteArray hidden = PathName(note.Hidden), name = PathName(note.Name);
    const QByteArray hiddenNow = found.Path + "/" + hidden;
    // A private folder is made beside the name: where its parent was renamed, the name is in that folder
    // wherever it is now, never in what has taken its old path since.
    const bool moved = found.ParentMoved && PathFolder(PathFolder(note.Hidden)) == PathFolder(note.Name);
    const QByteArray nameFolder = moved ? PathFolder(found.Path) : PathFolder(note.Name);
    const TFd dir = NameFolder(note, found, entry, moved);
    if (dir.Get() < 0) {
        NameLeft(named, errno == 0 ? kLeftFolderChanged : kLeftWaits, hiddenNow, errno);
        return false;
    }
    Step(fsLeftoverPuttingBack);
    struct stat there {
    }, kept{};
    // A put-back by a link and an unlink (a volume without RENAME_NOREPLACE) killed between the two: the
    // name holds the entry already, and its private name is all that is left of it.
    if (::fstatat(place, hidden.constData(), &kept, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(kept.st_mode) &&
        kept.st_nlink >= 2 && ::fstatat(dir.Get(), name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        SameIdentity(there, kept)) {
        Step(fsLeftoverRemoving);
        if (::unlinkat(place, hidden.constData(), 0) == 0) {
            LogTakenPutBack(PlaceUnder(nameFolder, name));
            return true;
        }
    }
    const std::uint64_t inDevice = found.Device(note.InDevice);
    // Another user's entry that the exchange back brought into the private folder: it took the name
    // meanwhile, and is named as what it is, not as the leftover.
    const char* beside = kLeftBeside;
    const char* stays = kLeftStays;
    if (note.InInode != 0 && ::fstatat(dir.Get(), name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        IsMadeLink(dir.Get(), name, there, inDevice, note)) {
        Step(fsLeftoverExchanging);
        // What came back into the private folder must be what the command put there; anything
        // that took the name meanwhile goes beside it.
        if (::renameat2(place, hidden.constData(), dir.Get(), name.constData(), RENAME_EXCHANGE) == 0) {
            if (::fstatat(place, hidden.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
                IsMadeLink(place, hidden, there, inDevice, note)) {
                LogTakenPutBack(PlaceUnder(nameFolder, name));
                return true;
            }
            if (there.st_uid != ::geteuid() && there.st_uid != entry.st_uid) {
                const bool folder = S_ISDIR(there.st_mode);
                beside = folder ? kLeftOthersFolderBeside : kLeftOthersFileBeside;
                stays = folder ? kLeftOthersFolderStays : kLeftOthersFileStays;
            }
        }
    }
    const TPutBackResult back = PutBackNoReplace(place, hidden, dir.Get(), name);
    if (back.How == TPutBack::UnderName)
        LogTakenPutBack(PlaceUnder(nameFolder, name));
    else if (back.How == TPutBack::Beside)
        NameLeft(named,
                 beside == kLeftBeside && OneFileUnderBoth(dir.Get(), name, back.Name) ? kLeftBesideToo
                                                                                       : beside,
                 PlaceUnder(nameFolder, back.Name), 0);
    else
        NameLeft(named, stays, hiddenNow, back.Error);
    return true;
}

// True when the name still holds what the note says was to come out of it (its whole identity): nothing
// came out. A folder that took the entry's number since is not it.
bool StillAtItsName(const TTakenNote& note) {
    const TFd dir(OpenRealPath(PathFolder(note.Name), O_PATH | O_DIRECTORY));
    const QByteArray name = PathName(note.Name);
    struct stat st {};
    return dir.Get() >= 0 && ::fstatat(dir.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           IsNoted(dir.Get(), name, st, note.Device, note.Inode, note.Marks.Entry) &&
           (note.Marks.Entry.Type != 0 || !S_ISDIR(st.st_mode));
}

// The other folders of the runner's alone in the parent of a folder found by its random name that hold an
// entry at the hidden name (noted: the entry noted itself), by their names. Anyone who may rename in that
// parent may rename the private folder there, but never take it elsewhere (moving a folder to another
// parent needs leave to write it) nor empty it: wherever it is, it is one of these.
std::vector<QByteArray> OthersHoldingHidden(const TTakenNote& note, const TNotedFolder& found, bool noted) {
    const QByteArray hidden = PathName(note.Hidden);
    std::vector<QByteArray> folders, holding;
    {
        TFd listed(::openat(found.Parent.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) return {QByteArray()}; // not known: as if another held it
        listed.Disown();                 // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray name = entry->d_name;
            if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && name != "." && name != ".." &&
                name != found.Name)
                folders.push_back(name);
            errno = 0;
        }
        if (errno != 0) return {QByteArray()};
    }
    for (const QByteArray& folder : folders) {
        const TFd fd(
            ::openat(found.Parent.Get(), folder.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {
        }, st{};
        if (fd.Get() < 0 || ::fstat(fd.Get(), &held) != 0 || !RunnersAlone(held) ||
            held.st_dev != found.St.st_dev ||
            ::fstatat(fd.Get(), hidden.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (noted && !IsNotedRenumbered(fd.Get(), hidden, st, note)))
            continue;
        holding.push_back(folder);
    }
    return holding;
}

// True when the name the note says an entry came out of holds nothing (its folder there answers).
bool NameHoldsNothing(const TTakenNote& note) {
    const TFd dir(OpenRealPath(PathFolder(note.Name), O_PATH | O_DIRECTORY));
    struct stat st {};
    return dir.Get() >= 0 &&
           ::fstatat(dir.Get(), PathName(note.Name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
           errno == ENOENT;
}

// Where a folder found by its random name alone is not the private folder, the private folder may be
// under another name in the same parent (renamed by anyone who may rename there): a folder of the runner's
// alone that holds, at the hidden name, the entry noted itself, or else the one such folder that holds an
// entry at the hidden name, where the folder found holds none. Named there, as waiting; true when found.
bool NameRenamedPrivate(const TTakenNote& note, const TNotedFolder& found, bool foundHolds, TNamed* named) {
    std::vector<QByteArray> holding = OthersHoldingHidden(note, found, true);
    if (holding.empty() && !foundHolds) holding = OthersHoldingHidden(note, found, false);
    if (holding.size() != 1 || holding[0].isEmpty()) return false;
    NameLeft(named, kLeftStays, PathFolder(found.Path) + "/" + holding[0] + "/" + PathName(note.Hidden), 0);
    return true;
}

// Lists in the storage folder list the entry at target (of lstat st) that a killed command moved there.
void ListMoved(const QByteArray& list, const QByteArray& target, const struct stat& st, TNamed* named) {
    if (list.isEmpty()) return; // a move to a folder of the user's: it stands as it is
    if (NoteMovedFile(list, MovedFileOf(target, st)) != TMovedNote::Noted) {
        NameLeft(named, kLeftStays, target, 0);
        return;
    }
    LogEntry(kSource, kLineMovedListed, "TLeftoverSweep",
             "What a killed command moved into the storage folder is in its list", llInfo, PathForLog(target),
             0, false);
}

// The bytes of the files a in dirA and b in dirB are the same.
bool SameBytes(int dirA, const QByteArray& a, int dirB, const QByteArray& b) {
    constexpr int kOpen = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const TFd one(::openat(dirA, a.constData(), kOpen)), two(::openat(dirB, b.constData(), kOpen));
    if (one.Get() < 0 || two.Get() < 0) return false;
    char x[65536], y[sizeof x];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(one.Get(), x, sizeof x, at);
        if (got < 0 || ::pread(two.Get(), y, sizeof y, at) != got) return false;
        if (got == 0) return true;
        if (std::memcmp(x, y, static_cast<std::size_t>(got)) != 0) return false;
        at += got;
    }
}

// The name kept in dir (of lstat kept) and the name at in atDir (of lstat st) are two names of one file:
// its number, or on a volume that numbers each name apart, every attribute the two share (its changes'
// time, its links) and its bytes.
bool TwoNamesOfOneFile(int dir, const QByteArray& kept, const struct stat& keptSt, int atDir,
                       const QByteArray& at, const struct stat& st) {
    if (!S_ISREG(keptSt.st_mode) || keptSt.st_nlink < 2 || st.st_nlink != keptSt.st_nlink ||
        st.st_dev != keptSt.st_dev)
        return false;
    if (SameIdentity(st, keptSt)) return true;
    return st.st_mode == keptSt.st_mode && st.st_uid == keptSt.st_uid && st.st_gid == keptSt.st_gid &&
           st.st_size == keptSt.st_size && SameTime(st.st_mtim, keptSt.st_mtim) &&
           SameTime(st.st_ctim, keptSt.st_ctim) && SameBytes(dir, kept, atDir, at);
}

// A hand-over killed between its link and its unlink: the name left in the
// command's private folder (path), still another name of the file at the
// target (name in dir, of lstat target), is removed there, where no one else
// may write. True once removed.
bool RemoveHandedName(const QByteArray& path, int dir, const QByteArray& name, const struct stat& target) {
    const TFd place(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    struct stat folder {
    }, st{};
    const QByteArray kept = PathName(path);
    if (place.Get() < 0 || ::fstat(place.Get(), &folder) != 0 || !RunnersAlone(folder) ||
        !PathName(PathFolder(path)).startsWith(".corvina-") ||
        ::fstatat(place.Get(), kept.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !TwoNamesOfOneFile(place.Get(), kept, st, dir, name, target))
        return false;
    Step(fsLeftoverRemoving);
    if (::unlinkat(place.Get(), kept.constData(), 0) != 0) return false;
    LogEntry(kSource, kLineHandedNameRemoved, "TLeftoverSweep",
             "A killed command's second name of a file it handed over removed", llInfo, PathForLog(path), 0,
             false);
    return true;
}

// A hand-over killed between its link and its unlink, whose file is not at
// its target's name in the target folder found (renamed there by the user):
// the name there of the file kept in the private folder (path), with its
// lstat in st. Empty when none is.
QByteArray HandedNameIn(const QByteArray& path, const TNotedFolder& found, struct stat& st) {
    const TFd place(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    const QByteArray kept = PathName(path);
    struct stat keptSt {};
    if (place.Get() < 0 || ::fstatat(place.Get(), kept.constData(), &keptSt, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(keptSt.st_mode) || keptSt.st_nlink < 2)
        return {};
    std::vector<QByteArray> names;
    {
        TFd listed(::openat(found.Fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) return {};
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        while (const dirent* entry = ::readdir(dir))
            if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) && entry->d_name[0] != '\0' &&
                !QByteArray(entry->d_name).startsWith(".corvina-"))
                names.emplace_back(entry->d_name);
    }
    for (const QByteArray& name : names)
        if (::fstatat(found.Fd.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            TwoNamesOfOneFile(place.Get(), kept, keptSt, found.Fd.Get(), name, st))
            return name;
    return {};
}

// A hand-over killed between its link and its unlink whose target is not
// known to be the folder noted (one others may write, on a volume that gives
// neither birth time nor generation): its entry goes back from the private
// folder (path) by the line that took it there, and the link the hand-over made
// at target is taken back first, where no one else can swap it, while it is
// still another name of the file in that private folder. False when that
// private folder does not hold the file under another name too (or cannot be
// looked at): nothing was looked at the target.
bool TakeBackHandedLink(const QByteArray& path, const QByteArray& target, TNamed* named) {
    const TFd place(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    const QByteArray keptName = PathName(path), name = PathName(target);
    struct stat folder {
    }, kept{}, there{};
    if (place.Get() < 0 || ::fstat(place.Get(), &folder) != 0 || !RunnersAlone(folder) ||
        !PathName(PathFolder(path)).startsWith(".corvina-") ||
        ::fstatat(place.Get(), keptName.constData(), &kept, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(kept.st_mode) || kept.st_nlink < 2)
        return false;
    const TFd dir(OpenRealPath(PathFolder(target), O_PATH | O_DIRECTORY));
    if (dir.Get() < 0 || ::fstatat(dir.Get(), name.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameIdentity(there, kept))
        return true;
    const auto isLink = [&](const struct stat& st) {
        return S_ISREG(st.st_mode) && SameIdentity(st, kept) && st.st_nlink >= 2;
    };
    Step(fsLeftoverChecked);
    if (RemoveWhereNoOneElseMay(dir.Get(), name, there, isLink, 0, named))
        LogEntry(kSource, kLineHandedLinkTakenBack, "TLeftoverSweep",
                 "A killed command's link at a target not known to be its own taken back", llInfo,
                 PathForLog(target), 0, false);
    return true;
}

// At the record's last look, the folder the entry was taken into (found, a folder by its number or its
// random name that is not known to be it, or not at all): a private folder of the command's holds it
// wherever it is now, so its line waits, named by that folder as it was made; of any other folder (a
// move's target) the user is told where it was.
bool NameNotFound(const TTakenNote& note, TNotedFolder& found, TNamed* named) {
    const QByteArray folder = PathFolder(note.Hidden);
    if (!PathName(folder).startsWith(".corvina-")) {
        // A move's target: where a folder stands at its path, it is not known to be the one moved into.
        struct stat st {};
        const bool stands = ::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode);
        NameLeft(named, stands ? kLeftTargetNotKnown : kLeftNotFound, note.Hidden, 0);
        return true;
    }
    found.Waits = true;
    // Another folder has its name now: the words name the folder it was made in, never that one.
    struct stat st {};
    if (found.State == TNotedFolder::Found && found.ByName)
        NameLeft(named, kLeftHiddenNameTaken, PathFolder(found.Path), 0);
    else if (::lstat(folder.constData(), &st) == 0 && S_ISDIR(st.st_mode))
        NameLeft(named, kLeftHiddenNotKnown, folder, 0); // a folder stands there, not known to be it
    else
        NameLeft(named, kLeftHiddenNotFound, folder, 0);
    return false;
}

} // namespace

// What a killed command took out of a name into its private folder: removed
// when it is as noted, else put back into the folder it came from. False when
// that folder, or the one it came from, cannot be reached, or another folder
// has the path of the one it came from, or a private folder it is in is found
// nowhere (or only a folder not known to be it), even at the record's last
// look: the line waits for a later command,
// and the entry is named where it waits (by its private folder as made).
bool ClearTaken(const TTakenNote& note, TNamed* named, TRecordFolders& record) {
    TNotedFolder& found = record.Folder(PathFolder(note.Hidden), note.FolderDevice, note.FolderInode);
    if (found.State == TNotedFolder::Unreachable) {
        NameLeft(named, kLeftWaits, note.Hidden, found.Error);
        return false;
    }
    if (found.State == TNotedFolder::Gone) {
        // Nothing finds the folder: unless the entry never left its name, it is looked for again at the
        // record's end. Not found then either, a private folder of the command's holds it wherever it is
        // now: its line waits, named by that folder as it was made; of any other folder the user is told
        // where it was.
        // A private folder that holds its secret is never gone but by the runner's hand, nor emptied: one
        // found nowhere is named, whatever is at the name now.
        if (found.Secret.isEmpty() && StillAtItsName(note)) return true;
        if (!record.LastLook()) return record.NotFound(found);
        return NameNotFound(note, found, named);
    }
    const int place = found.Fd.Get();
    const QByteArray hidden = PathName(note.Hidden), hiddenNow = found.Path + "/" + hidden;
    struct stat st {};
    const bool there = ::fstatat(place, hidden.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
        NameLeft(named, kLeftWaits, hiddenNow, errno);
        return false;
    }
    // In a target's folder known by the command's own, on a volume that gives neither birth time nor
    // generation, no number can be trusted: what is at a name that held an entry before the move (and is not
    // what the move put there) is what it held.
    const bool before =
        there && note.BeforeInode != 0 &&
        ((found.Own && found.Secret.isEmpty() && note.Marks.Other.Type != 0 && note.Marks.Other.Mark == 0) ||
         IsNoted(place, hidden, st, found.Device(note.BeforeDevice), note.BeforeInode, note.Marks.Other));
    if (found.Unconfirmed()) {
        // Under another name, it is the folder only if it holds the entry under its hidden name: a name
        // of the command's making, or the entry noted itself (or what a move's target held before).
        // A private folder found by its random name and its inode where its parent was renamed is it.
        // Found by its random name alone on a volume that numbered its inodes again, in a folder no one
        // else may write, the entry noted itself at its hidden name tells; anything else there (a save the
        // take took) only where the name it came out of holds nothing and no other folder of the runner's
        // alone beside it holds an entry at that name: anyone who may rename in its parent may have put
        // another folder of the runner's, holding anything, there, but the private folder stays in that
        // parent, holding what it took (empty, before the take, anyone may remove it).
        const bool ownName = found.ParentMoved && found.Name.startsWith(".corvina-");
        const bool confirmed =
            there &&
            (found.ByName
                 ? RunnersAlone(found.St) &&
                       (IsNotedRenumbered(place, hidden, st, note) ||
                        (NameHoldsNothing(note) && OthersHoldingHidden(note, found, false).empty()))
                 : ownName || hidden.startsWith(".corvina-") || before ||
                       IsNoted(place, hidden, st, found.Device(note.Device), note.Inode, note.Marks.Entry));
        if (confirmed) {
            found.Confirmed = true;
        } else {
            // Not known to be the folder, nor what it holds at the hidden name to be the entry (a folder
            // made since may have its number, or its name): unless the entry never left its name, it is
            // looked for again at the record's end, and then named where it is found, or by its folder as
            // made, its line kept with the folder's.
            if (StillAtItsName(note)) return true;
            if (!record.LastLook()) return record.NotFound(found);
            if (found.ByName && NameRenamedPrivate(note, found, there, named)) {
                found.Waits = true;
                return false;
            }
            return NameNotFound(note, found, named);
        }
    }
    if (!there) return true; // nothing came out
    if (before) return true; // what the target held before the rename, which took nothing
    if (note.InInode != 0 &&
        IsNoted(place, hidden, st, found.Device(note.InDevice), note.InInode, note.Marks.Other))
        return true; // not exchanged yet
    // In a folder others may write, only an entry of the owner of the one taken goes back: anyone else's may
    // have taken the name since. A move's target known by the command's own, which others may write, is one.
    if (!RunnersAlone(found.St) && !(found.Own && found.Secret.isEmpty() && note.Marks.Entry.Type != 0 &&
                                     static_cast<std::uint32_t>(st.st_uid) == note.Marks.Entry.Owner)) {
        NameLeft(named, kLeftStays, hiddenNow, 0);
        return true;
    }
    // Found by its name alone, nothing in it is known by its inode: it is only ever put back.
    if (!note.PutBackOnly && !found.ByName &&
        IsNoted(place, hidden, st, found.Device(note.Device), note.Inode, note.Marks.Entry) &&
        static_cast<std::uint64_t>(st.st_size) == note.Size && st.st_mtim.tv_sec == note.Seconds &&
        st.st_mtim.tv_nsec == note.Nanoseconds) {
        // The entry the command meant to take: its act is finished.
        Step(fsLeftoverRemoving);
        if (::unlinkat(place, hidden.constData(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
            LogEntry(kSource, kLineTakenRemoved, "TLeftoverSweep",
                     "What a killed command took out of a name, as it noted it, removed", llInfo,
                     PathForLog(hiddenNow), 0, false);
            return true;
        }
        NameLeft(named, kLeftStays, hiddenNow, errno);
        return true;
    }
    return PutBackTaken(note, found, st, named);
}

// What a killed command noted before a move's rename ("moved") or hand-over
// ("handed"): what landed at the target as noted is listed, and a hand-over's
// name left in its private folder removed; what the target held before the
// rename stays; anything else that a move's rename
// took there goes back under its name (as a taken entry put back), and a
// hand-over that did not land leaves its entry to the line that took it into
// the private folder. True for such a line; settled: false when the target's
// folder cannot be reached and the entry may wait there.
bool ClearMoveNoted(const QList<QByteArray>& fields, TNamed* named, TRecordFolders& record, bool& settled) {
    if (fields.size() < 3 || (fields[2] != "moved" && fields[2] != "handed")) return false;
    TTakenNote note;
    bool handOver = false;
    QByteArray list;
    if (!ReadMoveNote(fields, note, handOver, list)) return true;
    // A hand-over's private folder found by its secret, wherever it is in its parent now.
    if (TNotedFolder* own = handOver ? record.NotedAt(PathFolder(note.Name)) : nullptr;
        own && own->State == TNotedFolder::Found && own->Own)
        note.Name = own->Path + "/" + PathName(note.Name);
    // While the line waits, so do the private folders by which its folders are known.
    const auto keepMarks = [&] {
        if (settled) return;
        if (note.From.Noted()) record.KeepMark(PathFolder(note.Name) + "/" + note.From.Name);
        if (note.To.Noted()) record.KeepMark(PathFolder(note.Hidden) + "/" + note.To.Name);
    };
    TNotedFolder& found = record.Folder(PathFolder(note.Hidden), note.FolderDevice, note.FolderInode);
    if (found.State == TNotedFolder::Unreachable) {
        // A target's volume that answers without a folder known to be the one noted (mounted again, with
        // a folder others may write there): the hand-over's link is taken back, as where it is not found.
        if (handOver && found.Error == ENOENT && TakeBackHandedLink(note.Name, note.Hidden, named))
            return true;
        if (handOver || !StillAtItsName(note)) {
            NameLeft(named, kLeftWaits, note.Hidden, found.Error);
            settled = false;
        }
        keepMarks();
        return true;
    }
    const QByteArray target = PathName(note.Hidden);
    struct stat st {};
    const bool there = found.State == TNotedFolder::Found &&
                       ::fstatat(found.Fd.Get(), target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // In a target known by the command's own, a volume mounted again may have numbered it again: there the
    // entry is what the move put there by all of its identity but the numbers, and its size and time.
    const bool landed =
        there &&
        ((IsNoted(found.Fd.Get(), target, st, found.Device(note.Device), note.Inode, note.Marks.Entry) &&
          (handOver || (static_cast<std::uint64_t>(st.st_size) == note.Size &&
                        st.st_mtim.tv_sec == note.Seconds && st.st_mtim.tv_nsec == note.Nanoseconds))) ||
         (found.Own && note.Marks.Entry.Type != 0 && IsNotedRenumbered(found.Fd.Get(), target, st, note)));
    if (landed) {
        found.Confirmed = true;
        if (handOver) RemoveHandedName(note.Name, found.Fd.Get(), target, st);
        ListMoved(list, found.Path + "/" + target, st, named);
    } else if (handOver) {
        // Renamed in the target by the user, the file stays there, and its name in the private folder goes.
        const QByteArray renamed = found.State == TNotedFolder::Found && found.Own
                                       ? HandedNameIn(note.Name, found, st)
                                       : QByteArray();
        if (!renamed.isEmpty() && RemoveHandedName(note.Name, found.Fd.Get(), renamed, st))
            ListMoved(list, found.Path + "/" + renamed, st, named);
        else
            TakeBackHandedLink(note.Name, note.Hidden, named);
    } else {
        settled = ClearTaken(note, named, record); // put back, never removed
    }
    keepMarks();
    return true;
}

} // namespace nsLeftovers
