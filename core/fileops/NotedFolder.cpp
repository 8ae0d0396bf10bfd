// A noted folder found again, and the folders of one record.
#include "core/fileops/NotedFolder.h"

#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverRecord.h"
#include "platform/ScopeExit.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <utility>
#include <vector>

using namespace nsFileOps;

namespace nsLeftovers {

namespace {

// The folder at path is found as parent's entry name (open as fd, of lstat st), known by what the command
// put in it.
void FoundOwn(TNotedFolder& found, const QByteArray& path, const QByteArray& name, TFd fd,
              const struct stat& st) {
    found.Fd = std::move(fd);
    found.St = st;
    found.Name = name;
    found.Path = PlaceUnder(PathFolder(path), name);
    found.State = TNotedFolder::Found;
    found.Error = 0;
    found.Own = true;
    found.Renamed = name != PathName(path);
    found.Confirmed = true;
}

// Opens the parent of the folder noted at path (on device): false when the path is not a folder's (Gone) or
// the parent cannot be opened (Unreachable, errno noted).
bool OpenNotedParent(TNotedFolder& found, const QByteArray& path, std::uint64_t device) {
    found.Noted = device;
    if (!path.startsWith('/') || !IsValidFileNameBytes(PathName(path))) {
        found.State = TNotedFolder::Gone;
        return false;
    }
    found.Parent.Reset(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    if (found.Parent.Get() < 0) {
        found.Error = errno;
        return false;
    }
    return true;
}

} // namespace

void FindOwnFolder(TNotedFolder& found, const QByteArray& path, std::uint64_t device, std::uint64_t inode,
                   const QByteArray& secret) {
    found.Secret = secret;
    if (!OpenNotedParent(found, path, device)) return;
    const QByteArray name = PathName(path);
    // Renamed within its parent by anyone who may write there, it is still there: only the runner may
    // move it to another parent, or empty it.
    int error = 0;
    const QByteArray at = FolderWithSecret(found.Parent.Get(), name, secret, &error, inode);
    TFd fd;
    struct stat st {};
    if (!at.isEmpty() && HoldsSecret(found.Parent.Get(), at, secret, &fd, &st)) {
        FoundOwn(found, path, at, std::move(fd), st);
        return;
    }
    if (error != 0) {
        found.Error = error; // a volume that stopped answering
        return;
    }
    // Held nowhere there: gone, unless its parent is on another device (the mount point of a volume not
    // mounted).
    struct stat parent {};
    found.Error = ENOENT;
    if (::fstat(found.Parent.Get(), &parent) == 0 && static_cast<std::uint64_t>(parent.st_dev) == device)
        found.State = TNotedFolder::Gone;
}

void FindMarkedFolder(TNotedFolder& found, const QByteArray& path, std::uint64_t device, const TOwnMark& mark,
                      std::uint64_t inode) {
    found.Mark = mark;
    if (!OpenNotedParent(found, path, device)) return;
    const QByteArray name = PathName(path);
    TFd fd(::openat(found.Parent.Get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0) {
        found.Error = errno;
        if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return;
    } else {
        int error = 0;
        if (!FolderWithSecret(fd.Get(), mark.Name, mark.Secret, &error).isEmpty()) {
            FoundOwn(found, path, name, std::move(fd), st);
            return;
        }
        found.Error = error != 0 ? error : ENOENT;
        if (error != 0) return;
    }
    // Renamed within its parent (by the user): the folder there that holds the private folder kept in it,
    // under that one's name (only the runner may move that one to another parent); of several (the
    // runner's own copies), the one of the noted number, else none.
    std::vector<QByteArray> folders;
    {
        TFd listed(::openat(found.Parent.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) {
            found.Error = errno;
            return;
        }
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray folder = entry->d_name;
            if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && folder != "." && folder != ".." &&
                folder != name)
                folders.push_back(folder);
            errno = 0;
        }
        if (errno != 0) {
            found.Error = errno; // a volume that stopped answering
            return;
        }
    }
    struct stat parent {};
    if (::fstat(found.Parent.Get(), &parent) != 0) {
        found.Error = errno;
        return;
    }
    QByteArray at;
    TFd atFd;
    struct stat atSt {};
    int holding = 0;
    for (const QByteArray& folder : folders) {
        TFd candidate(
            ::openat(found.Parent.Get(), folder.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {};
        if (candidate.Get() < 0 || ::fstat(candidate.Get(), &held) != 0 || held.st_dev != parent.st_dev ||
            !HoldsSecret(candidate.Get(), mark.Name, mark.Secret))
            continue;
        const bool numbered = inode != 0 && static_cast<std::uint64_t>(held.st_ino) == inode;
        if (++holding == 1 || numbered) {
            at = folder;
            atFd = std::move(candidate);
            atSt = held;
            if (numbered) {
                holding = 1;
                break;
            }
        }
    }
    if (holding == 1) {
        FoundOwn(found, path, at, std::move(atFd), atSt);
        return;
    }
    found.Error = ENOENT;
    found.State = TNotedFolder::Gone; // another folder has its path now, or none
}

void FindNotedFolder(TNotedFolder& found, const QByteArray& path, std::uint64_t device, std::uint64_t inode) {
    found.Noted = device;
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name)) {
        found.State = TNotedFolder::Gone;
        return;
    }
    found.Parent.Reset(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    struct stat parent {};
    if (found.Parent.Get() < 0 || ::fstat(found.Parent.Get(), &parent) != 0) {
        found.Error = errno;
        return;
    }
    // Its number on its parent's volume, and what the record notes of it besides: where the volume gives
    // neither birth time nor generation, only a folder of the runner's alone is taken by its number.
    const auto isIt = [&](int dir, const QByteArray& at, const struct stat& st) {
        return S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == inode &&
               st.st_dev == parent.st_dev && HasMarks(dir, at, st, found.Whole) &&
               (found.Whole.Type == 0 || found.Whole.Mark != 0 || RunnersAlone(st));
    };
    QByteArray at = name;
    struct stat st {};
    const int looked = ::fstatat(found.Parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno != ENOENT) {
        found.Error = errno; // a volume that stopped answering
        return;
    }
    const struct stat atName = st;
    bool there = looked == 0 && isIt(found.Parent.Get(), name, st);
    if (!there) {
        // Renamed within its parent (by the user, or by another user who may write the parent).
        TFd listed(::openat(found.Parent.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) {
            found.Error = errno;
            return;
        }
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            if (static_cast<std::uint64_t>(entry->d_ino) != inode) continue;
            if (::fstatat(found.Parent.Get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                isIt(found.Parent.Get(), entry->d_name, st)) {
                at = entry->d_name;
                there = true;
                found.Renamed = true;
                // Its birth time or generation tells it from a folder that took its number since.
                found.Confirmed = found.Whole.Mark != 0;
                break;
            }
            errno = 0; // what readdir sets at its end is what counts
        }
        if (!there && errno != 0) {
            found.Error = errno;
            return;
        }
    }
    // A volume that numbers its inodes again when it is mounted again (a FUSE volume without lasting
    // inodes) keeps nothing of the folder but the random name it was made with: a folder of the runner's
    // alone under that name, on a volume whose device number changed, may be it, once it holds what the
    // record notes in it (ByName: unconfirmed until then).
    const auto byName = [&](const struct stat& st) {
        return static_cast<std::uint64_t>(parent.st_dev) != device && name.startsWith(".corvina-") &&
               S_ISDIR(st.st_mode) && RunnersAlone(st) && st.st_dev == parent.st_dev;
    };
    if (!there && looked == 0 && byName(atName)) {
        there = true;
        found.ByName = true;
    }
    if (!there) {
        found.State = static_cast<std::uint64_t>(parent.st_dev) == device ? TNotedFolder::Gone
                                                                          : TNotedFolder::Unreachable;
        found.Error = ENOENT;
        return;
    }
    found.Fd.Reset(
        ::openat(found.Parent.Get(), at.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (found.Fd.Get() < 0 || ::fstat(found.Fd.Get(), &found.St) != 0 ||
        !(found.ByName ? SameIdentity(found.St, atName) && byName(found.St)
                       : isIt(found.Fd.Get(), QByteArray(), found.St))) {
        found.Error = found.Fd.Get() < 0 ? errno : ENOENT;
        return;
    }
    found.Name = at;
    found.Path = PlaceUnder(PathFolder(path), at);
    found.State = TNotedFolder::Found;
}

void FindInMovedParent(TNotedFolder& found, const QByteArray& path, std::uint64_t device, std::uint64_t inode,
                       TRecordFolders* record) {
    const QByteArray name = PathName(path), parentPath = PathFolder(path), grandPath = PathFolder(parentPath);
    if (found.State == TNotedFolder::Found || !path.startsWith('/') || !IsValidFileNameBytes(name) ||
        grandPath == parentPath)
        return;
    TFd grand(OpenRealPath(grandPath, O_RDONLY | O_DIRECTORY));
    struct stat top {};
    if (grand.Get() < 0 || ::fstat(grand.Get(), &top) != 0) return;
    std::vector<QByteArray> folders;
    if (const auto holding = record ? record->Holding(grandPath, name) : std::nullopt) {
        for (const QByteArray& folder : *holding)
            if (folder != PathName(parentPath))
                folders.push_back(folder); // looked in under that name already
    } else {
        TFd listed(::dup(grand.Get()));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) return;
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray folder = entry->d_name;
            if ((entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) && folder != "." && folder != ".." &&
                folder != PathName(parentPath)) // looked in under that name already
                folders.push_back(folder);
            errno = 0;
        }
        if (errno != 0) return; // a volume that stopped answering
    }
    // Known by the command's own: the folders there that hold it under its name (a copy the runner made
    // holds it too: of several, the one of the noted number, else none).
    struct TCandidate {
        TFd Parent, Fd;
        struct stat St {};
        QByteArray Folder;
    };
    std::vector<TCandidate> holding;
    for (const QByteArray& folder : folders) {
        Step(fsLeftoverLookingInto);
        TFd parent(::openat(grand.Get(), folder.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat held {
        }, st{};
        if (found.KnownByOwn()) {
            // A private folder: the one that holds its secret; a move's folder: the one that holds the
            // private folder kept there.
            TFd fd;
            if (found.Secret.isEmpty()) {
                fd.Reset(parent.Get() < 0 ? -1
                                          : ::openat(parent.Get(), name.constData(),
                                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 ||
                    FolderWithSecret(fd.Get(), found.Mark.Name, found.Mark.Secret).isEmpty())
                    continue;
            } else if (parent.Get() < 0 || !HoldsSecret(parent.Get(), name, found.Secret, &fd, &st)) {
                continue;
            }
            // On the volume it was made on: a folder beside on another volume (what serves a share, a copy
            // of it) is not where the user renamed its parent.
            if (static_cast<std::uint64_t>(st.st_dev) == device)
                holding.push_back({std::move(parent), std::move(fd), st, folder});
            continue;
        }
        if (parent.Get() < 0 || ::fstat(parent.Get(), &held) != 0 || held.st_dev != top.st_dev ||
            ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_dev) != device ||
            static_cast<std::uint64_t>(st.st_ino) != inode || !HasMarks(parent.Get(), name, st, found.Whole))
            continue;
        TFd fd(::openat(parent.Get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.Get() < 0 || ::fstat(fd.Get(), &found.St) != 0 || !SameIdentity(found.St, st)) continue;
        found.Parent = std::move(parent);
        found.Fd = std::move(fd);
        found.Name = name;
        found.Path = PlaceUnder(grandPath, folder + "/" + name);
        found.State = TNotedFolder::Found;
        found.Error = 0;
        found.ByName = false;
        found.Renamed = true;
        found.ParentMoved = true;
        return;
    }
    if (found.KnownByOwn()) {
        const auto numbered = std::find_if(holding.begin(), holding.end(), [&](const TCandidate& c) {
            return static_cast<std::uint64_t>(c.St.st_ino) == inode;
        });
        TCandidate* const it = numbered != holding.end() ? &*numbered
                               : holding.size() == 1     ? &holding.front()
                                                         : nullptr;
        if (it) {
            found.Parent = std::move(it->Parent);
            FoundOwn(found, PlaceUnder(grandPath, it->Folder + "/" + name), name, std::move(it->Fd), it->St);
            found.Renamed = true;
            found.ParentMoved = true;
            return;
        }
    }
    // Its parent's path leads nowhere on the volume it was made on, which answers.
    if (found.Error == ENOENT && static_cast<std::uint64_t>(top.st_dev) == device)
        found.State = TNotedFolder::Gone;
}

TNotedFolder& TRecordFolders::Folder(const QByteArray& path, std::uint64_t device, std::uint64_t inode) {
    auto& found = Found[std::make_tuple(path, device, inode)];
    if (!found) {
        found = std::make_unique<TNotedFolder>();
        if (const auto whole = Whole.find(path);
            whole != Whole.end() && whole->second.Device == device && whole->second.Inode == inode)
            found->Whole = whole->second;
        Step(fsLeftoverLooking);
        if (const auto secret = Secrets.find(path); secret != Secrets.end())
            FindOwnFolder(*found, path, device, inode, secret->second);
        else if (const auto mark = Marks.find(path); mark != Marks.end())
            FindMarkedFolder(*found, path, device, mark->second, inode);
        else
            FindNotedFolder(*found, path, device, inode);
        if (found->State != TNotedFolder::Found) {
            Step(fsLeftoverLookingBeside);
            FindInMovedParent(*found, path, device, inode, this);
        }
    }
    return *found;
}

std::optional<std::vector<QByteArray>> TRecordFolders::Holding(const QByteArray& grand,
                                                               const QByteArray& name) {
    const auto below = Below.find(grand);
    if (below == Below.end() || below->second.size() < 2 || below->second.count(name) == 0)
        return std::nullopt;
    const auto [at, first] = Beside.try_emplace(grand);
    TBeside& beside = at->second;
    if (first) {
        // Each folder there listed once, for what the record notes in any of them.
        TFd top(OpenRealPath(grand, O_RDONLY | O_DIRECTORY));
        DIR* dir = top.Get() < 0 ? nullptr : ::fdopendir(top.Get());
        if (!dir) {
            beside.Failed = true;
            return std::nullopt;
        }
        const int topFd = top.Get();
        top.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        errno = 0;
        while (const dirent* entry = ::readdir(dir)) {
            const QByteArray folder = entry->d_name;
            errno = 0;
            if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) || folder == "." || folder == "..")
                continue;
            const std::size_t index = beside.Folders.size();
            beside.Folders.push_back(folder);
            Step(fsLeftoverLookingInto);
            TFd inner(::openat(topFd, folder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            DIR* held = inner.Get() < 0 ? nullptr : ::fdopendir(inner.Get());
            if (!held) {
                // Not a folder (DT_UNKNOWN), or one that cannot be read: looked into by its name.
                beside.Unlisted.push_back(index);
                errno = 0;
                continue;
            }
            inner.Disown(); // the stream's now
            const TScopeExit closeHeld([held] { ::closedir(held); });
            while (const dirent* in = ::readdir(held))
                if (const QByteArray inName = in->d_name; below->second.count(inName) != 0)
                    beside.ByName[inName].push_back(index);
            errno = 0; // what readdir sets at the end of the outer listing is what counts
        }
        if (errno != 0) beside.Failed = true; // a volume that stopped answering
    }
    if (beside.Failed) return std::nullopt;
    // Those that hold the name and those that could not be listed, in the folder's order.
    std::vector<std::size_t> indexes = beside.Unlisted;
    if (const auto holding = beside.ByName.find(name); holding != beside.ByName.end())
        indexes.insert(indexes.end(), holding->second.begin(), holding->second.end());
    std::sort(indexes.begin(), indexes.end());
    std::vector<QByteArray> folders;
    folders.reserve(indexes.size());
    for (const std::size_t index : indexes)
        folders.push_back(beside.Folders[index]);
    return folders;
}

void TRecordFolders::NoteBelow(const QByteArray& path) {
    if (path.startsWith('/')) Below[PathFolder(PathFolder(path))].insert(PathName(path));
}

void TRecordFolders::LookAgain() {
    Last = true;
    Beside.clear(); // listed again, as they are now
    for (auto at = Found.begin(); at != Found.end();)
        at = at->second->State == TNotedFolder::Gone || at->second->Unconfirmed() ? Found.erase(at)
                                                                                  : std::next(at);
}

TRecordFolders::TRecordFolders(const QList<QByteArray>& lines) {
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        std::uint64_t device = 0, inode = 0;
        QByteArray path, secret;
        TTakenNote taken;
        TIdentity whole;
        if (ReadFolderLine(fields, device, inode, path, &whole, &secret)) {
            Noted.emplace(path, std::make_pair(device, inode));
            if (!secret.isEmpty()) Secrets.emplace(path, secret);
        } else if (ReadTakenNote(fields, taken)) {
            path = PathFolder(taken.Hidden);
            device = taken.FolderDevice;
            inode = taken.FolderInode;
            whole = taken.Marks.Place;
            Noted.emplace(path, std::make_pair(device, inode));
        } else if (bool handOver = false; ReadMoveNote(fields, taken, handOver, path)) {
            path = PathFolder(taken.Hidden); // a move's target folder, not a private one
            if (taken.To.Noted()) Marks.emplace(path, taken.To);
            device = taken.FolderDevice;
            inode = taken.FolderInode;
            whole = taken.Marks.Place;
        } else if (IsMadeFolderLine(fields)) {
            path = QByteArray::fromPercentEncoding(fields[2]); // a folder made below a target
            if (fields.size() != 4 || !ReadIdentityField(fields[3], whole)) {
                NoteBelow(path);
                continue;
            }
            device = fields[0].toULongLong();
            inode = fields[1].toULongLong();
        } else {
            continue;
        }
        NoteBelow(path);
        if (whole.Type == 0) continue;
        whole.Device = device;
        whole.Inode = inode;
        Whole.emplace(path, whole);
    }
}

} // namespace nsLeftovers
