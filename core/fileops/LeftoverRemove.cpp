// The temporaries and folders a killed command made, removed where no one else can swap them.
#include "core/fileops/LeftoverSettle.h"

#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOpsInternal.h"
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

// Removes from the private folder name in parent, no one else's to write, the
// time probes a killed command left there (core/fileops/EntryAct.h): empty files of the
// runner's with a probe's name and time.
void RemoveLeftProbes(int parent, const QByteArray& name) {
    TFd fd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat folder {};
    if (fd.Get() < 0 || ::fstat(fd.Get(), &folder) != 0 || !RunnersAlone(folder)) return;
    const int place = fd.Get();
    DIR* dir = ::fdopendir(place);
    if (!dir) return;
    fd.Disown(); // the stream's now
    const TScopeExit closeDir([dir] { ::closedir(dir); });
    const QByteArray prefix = QByteArray(".corvina-") + kProbeTag + "-";
    std::vector<QByteArray> probes;
    while (const dirent* entry = ::readdir(dir))
        if (QByteArray(entry->d_name).startsWith(prefix)) probes.emplace_back(entry->d_name);
    for (const QByteArray& probe : probes) {
        struct stat st {};
        if (::fstatat(place, probe.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == ::geteuid() && st.st_size == 0 && st.st_mtim.tv_sec == kProbeSeconds &&
            st.st_mtim.tv_nsec == 0)
            ::unlinkat(place, probe.constData(), 0);
    }
}

// True when the folder name in parent holds nothing but "." and ".." (and but, where given, besides).
bool IsEmptyFolder(int parent, const QByteArray& name, const char* besides = nullptr) {
    TFd fd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = fd.Get() < 0 ? nullptr : ::fdopendir(fd.Get());
    if (!dir) return false;
    fd.Disown(); // the stream's now
    const TScopeExit closeDir([dir] { ::closedir(dir); });
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
            (!besides || std::strcmp(entry->d_name, besides) != 0))
            return false;
    return true;
}

} // namespace

bool RemoveWhereNoOneElseMay(int parent, const QByteArray& name, const struct stat& seen,
                             const TLeftoverCheck& isLeftover, int removeFlags, TNamed* named) {
    struct stat folder {};
    if (::fstat(parent, &folder) != 0) return false;
    if (RunnersAlone(folder)) {
        struct stat st {};
        if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !isLeftover(st))
            return false;
        Step(fsLeftoverRemoving);
        return ::unlinkat(parent, name.constData(), removeFlags) == 0;
    }
    TPrivateFolder place;
    if (!place.Make(parent, "sweep").Ok()) return false;
    // What the take is to find is noted with the private folder before the take, when a record is swept.
    const QByteArray folderPath = DescriptorPath(parent);
    struct stat placed {};
    if (SweptRecord >= 0 && !folderPath.isEmpty() && ::fstat(place.Fd(), &placed) == 0) {
        const QByteArray placePath = PlaceUnder(folderPath, place.Name());
        const TNotedMarks marks =
            MarksOf(parent, name, seen, nullptr, -1, {}, place.Fd(), kMadeEntry | kMadePlace);
        const QByteArray lines = EntryLine(placed, "folder", placePath, &marks.Place, place.Secret()) +
                                 TakenLine(seen, nullptr, placed, placePath + "/" + name, folder,
                                           PlaceUnder(folderPath, name), marks);
        WriteAll(SweptRecord, lines.constData(), lines.size());
    }
    const TTakeResult taken =
        place.Take(parent, name, [&](int, const QByteArray&, const struct stat& landed) {
            return isLeftover(landed) ? TFileOpStatus{} : Fail(TFileOpResult::Changed);
        });
    switch (taken.How) {
    case TTaken::NotTaken:
    case TTaken::PutBack:
        return false;
    case TTaken::Kept: {
        Step(fsLeftoverRemoving);
        if (::unlinkat(place.Fd(), name.constData(), removeFlags) == 0) return true;
        const int error = errno;
        const TPutBackResult back = PutBackNoReplace(place.Fd(), name, parent, name);
        if (back.How == TPutBack::UnderName) return false;
        if (back.How == TPutBack::Beside) {
            NameLeft(named, kLeftBeside, PlaceUnder(folderPath, back.Name), 0);
            return false;
        }
        place.Keep();
        NameLeft(named, kLeftStays, PlaceUnder(folderPath, place.Name() + "/" + name), error);
        return false;
    }
    case TTaken::Beside:
        NameLeft(named, kLeftBeside, PlaceUnder(folderPath, taken.BesideName), 0);
        return false;
    case TTaken::Stranded:
        break;
    }
    place.Keep();
    NameLeft(named, kLeftStays, PlaceUnder(folderPath, place.Name() + "/" + name), taken.PutBackError);
    return false;
}

namespace {

// A folder made below a target not found by its number where a folder stands at its path, its parent's
// volume numbered again (mounted again): it is left as it is, as any folder not known to be the one made.
bool AFolderAtItsPath(const TNotedFolder& found, const QByteArray& path) {
    struct stat st {};
    return found.Parent.Get() >= 0 &&
           ::fstatat(found.Parent.Get(), PathName(path).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

} // namespace

// Removes the folder a killed command made at path, while it is still that
// folder (device and inode, wherever its parent holds it now), the runner's and
// empty. A private folder of the command's (privateFolder) that is not empty is
// named. False when it cannot be reached, or is found nowhere while an entry
// taken into it waits: its line waits for a later command.
bool RemoveLeftFolder(std::uint64_t device, std::uint64_t inode, const QByteArray& path, TNamed* named,
                      bool privateFolder, TRecordFolders& record) {
    if (!path.startsWith('/') || !IsValidFileNameBytes(PathName(path))) return true;
    if (record.MarkKept(path)) return false;
    TNotedFolder& found = record.Folder(path, device, inode);
    // Its line is the last of the record to need it.
    const TScopeExit forget([&] { record.Forget(path, device, inode); });
    if (found.State == TNotedFolder::Unreachable)
        return !privateFolder && found.Error == ENOENT && AFolderAtItsPath(found, path);
    // Not found, or not known to be the folder: looked for again, and kept while a line of what was
    // taken into it waits.
    if (found.State == TNotedFolder::Gone || found.Unconfirmed()) return record.NotFound(found);
    const int parent = found.Parent.Get();
    const QByteArray& name = found.Name;
    // Found by its secret or its random name alone, it is the folder found, however numbered now.
    const bool byWhatItHolds = found.ByName || !found.Secret.isEmpty();
    const std::uint64_t now =
        byWhatItHolds ? static_cast<std::uint64_t>(found.St.st_dev) : found.Device(device);
    const std::uint64_t numbered = byWhatItHolds ? static_cast<std::uint64_t>(found.St.st_ino) : inode;
    const auto isLeftover = [&](const struct stat& st) {
        return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               static_cast<std::uint64_t>(st.st_dev) == now &&
               static_cast<std::uint64_t>(st.st_ino) == numbered;
    };
    struct stat st {};
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !isLeftover(st)) return true;
    if (privateFolder) RemoveLeftProbes(parent, name);
    if (!IsEmptyFolder(parent, name, found.Secret.isEmpty() ? nullptr : kOwnMarkName)) {
        // What it holds could neither be removed nor go back: named, unless it was already. It keeps its
        // secret.
        if (privateFolder && !NamedAt(named, found.Path)) NameLeft(named, kLeftStays, found.Path, 0);
        return true;
    }
    Step(fsLeftoverChecked);
    // Its secret goes last, with nothing else in it: no one else may write there.
    const bool marked = !found.Secret.isEmpty() && ::unlinkat(found.Fd.Get(), kOwnMarkName, 0) == 0;
    // rmdir removes nothing but an empty folder.
    if (RemoveWhereNoOneElseMay(parent, name, st, isLeftover, AT_REMOVEDIR, named))
        LogEntry(kSource, kLineLeftFolderRemoved, "RemoveLeftFolder", "Empty folder of a killed move removed",
                 llInfo, PathForLog(found.Path), 0, false);
    else if (marked)
        WriteSecret(found.Fd.Get(), found.Secret);
    return true;
}

bool RemoveLeftTemporary(std::uint64_t device, std::uint64_t inode, bool otherName, const QByteArray& path,
                         TNamed* named, TRecordFolders& record, const TIdentity& whole) {
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name) || !name.startsWith(".corvina-")) return true;
    TFd opened;
    int parent = -1;
    QByteArray at = path; // where it is now
    std::uint64_t now = device;
    if (TNotedFolder* folder = record.NotedAt(PathFolder(path))) {
        // In a private folder of the command's: wherever that is now.
        if (folder->State == TNotedFolder::Unreachable) return false;
        if (folder->State == TNotedFolder::Gone) return record.NotFound(*folder);
        parent = folder->Fd.Get();
        at = folder->Path + "/" + name;
        now = folder->Device(device);
        // Opened to others since (by the runner), it may hold anything of theirs: nothing in it is removed,
        // and the line waits.
        if (folder->Own && !RunnersAlone(folder->St)) {
            if (!NamedAt(named, at)) NameLeft(named, kLeftStays, at, 0);
            return false;
        }
    } else {
        opened.Reset(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
        struct stat here {};
        if (opened.Get() < 0 || ::fstat(opened.Get(), &here) != 0) return false;
        parent = opened.Get();
        // Its folder's volume, however numbered now: a file of an overlay may keep its layer's number.
        now = static_cast<std::uint64_t>(here.st_dev);
    }
    bool marked = true; // its birth time or generation, where noted, as found at its name
    // A root runner gives its symbolic link the duplicate's owner once it is noted: in a folder no one else
    // may write, the link is the runner's whoever owns it now, where its birth time tells it from a link
    // that got its freed number.
    struct stat holder {};
    const bool givenLinks =
        ::geteuid() == 0 && whole.Mark != 0 && ::fstat(parent, &holder) == 0 && RunnersAlone(holder);
    const auto isLeftover = [&](const struct stat& st) {
        const auto dev = static_cast<std::uint64_t>(st.st_dev);
        return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) &&
               (st.st_uid == ::geteuid() || (givenLinks && S_ISLNK(st.st_mode))) &&
               (dev == now || dev == device) && static_cast<std::uint64_t>(st.st_ino) == inode && marked &&
               (!otherName || st.st_nlink >= 2); // the last name of a file: the user removed its others
    };
    TNotedFolder* const unconfirmed = [&]() -> TNotedFolder* {
        TNotedFolder* folder = record.NotedAt(PathFolder(path));
        return folder && folder->Unconfirmed() ? folder : nullptr;
    }();
    struct stat st {};
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return false;
        return unconfirmed ? record.NotFound(*unconfirmed) : true;
    }
    TIdentity marks = whole;
    if (givenLinks && S_ISLNK(st.st_mode) && marks.Type != 0)
        marks.Owner = static_cast<std::uint32_t>(st.st_uid);
    marked = HasMarks(parent, name, st, marks);
    if (unconfirmed) {
        // Not known to be the folder: nothing of it is touched, and the line waits with the folder's.
        // Found by its name alone, where inodes were numbered again, the temporary's random name in it is
        // what tells.
        if (!isLeftover(st) && !unconfirmed->ByName) return record.NotFound(*unconfirmed);
        unconfirmed->Confirmed = true;
    }
    if (!isLeftover(st)) {
        if (!NamedAt(named, at)) NameLeft(named, kLeftStays, at, 0);
        return true;
    }
    Step(fsLeftoverChecked);
    if (RemoveWhereNoOneElseMay(parent, name, st, isLeftover, 0, named))
        LogEntry(kSource, kLineLeftTemporaryRemoved, "RemoveLeftTemporary",
                 "Temporary of a killed command removed", llInfo, PathForLog(at), 0, false);
    return true;
}

} // namespace nsLeftovers
