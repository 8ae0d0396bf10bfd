#include "core/LeftoverSweep.h"

#include "core/EntryAct.h"
#include "core/FileOpsInternal.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/MovedList.h"
#include "platform/ScopeExit.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace nsFileOps;

TCommandRecord::~TCommandRecord() {
    if (!Path.isEmpty()) ::unlink(Path.constData()); // still locked: no one takes it for a killed one's
}

namespace {

using TLeftoverCheck = std::function<bool(const struct stat& st)>;
// What a sweep leaves or puts beside a name, named for the command's message.
using TNamed = std::vector<TFileOpStatus>;

constexpr const char* kLeftBeside =
    "left by a command ended midway, it could not go back under its name: it is beside the name as %0%";
constexpr const char* kLeftStays =
    "left by a command ended midway, it could neither be removed nor go back under its name: it stays at %0%";

// Names what the sweep leaves (or puts beside its name) at where: in the log, and for the command's message.
void NameLeft(TNamed* named, const char* detail, const QByteArray& where, int error) {
    if (Logs)
        Logs->Log(kSource, kLineLeftNamed, "TLeftoverSweep",
                  detail == kLeftBeside
                      ? "What a killed command left could not go back under its name: it is beside it"
                      : "What a killed command left could neither be removed nor go back under its name",
                  llWarning, PathForLog(where), error, false);
    if (!named) return;
    TFileOpStatus status{TFileOpResult::Failed, error, detail};
    status.Where = where;
    named->push_back(std::move(status));
}

// True when an entry at path, or below it, was named already.
bool NamedAt(const TNamed* named, const QByteArray& path) {
    if (!named) return false;
    for (const TFileOpStatus& status : *named)
        if (status.Where == path || status.Where.startsWith(path + "/")) return true;
    return false;
}

// A record's line for an entry made: "device inode kind path".
QByteArray EntryLine(const struct stat& st, const char* kind, const QByteArray& path) {
    return QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
           QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' + kind + ' ' +
           path.toPercentEncoding("/") + '\n';
}

// A record's line for what is about to be taken out of the name path into hidden, in the private folder
// of lstat place; in: what takes the name in exchange, or null.
QByteArray TakenLine(const struct stat& expected, const struct stat* in, const struct stat& place,
                     const QByteArray& hidden, const QByteArray& path, bool putBack = false) {
    const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
    return number(expected.st_dev) + ' ' + number(expected.st_ino) + (putBack ? " back " : " out ") +
           number(expected.st_size) + ' ' + number(expected.st_mtim.tv_sec) + ' ' +
           number(expected.st_mtim.tv_nsec) + ' ' + number(in ? in->st_dev : 0) + ' ' +
           number(in ? in->st_ino : 0) + ' ' + number(place.st_dev) + ' ' + number(place.st_ino) + ' ' +
           hidden.toPercentEncoding("/") + ' ' + path.toPercentEncoding("/") + '\n';
}

// The killed command's record that this thread's sweep is clearing (open for appending), or -1: the
// sweep's own takes are noted there before they act, so that a sweep killed midway is finished by the next.
thread_local int SweptRecord = -1;

constexpr char kRecordPrefix[] = ".corvina-made-";
constexpr char kNewRecordPrefix[] = ".corvina-new-"; // locked, not named yet
constexpr qsizetype kMaxMadeRecord = 64 * 1024;

QByteArray TemporariesFolder() {
    return QFile::encodeName(GetDataFolder()) + "/temporaries";
}

// True when the folder dir holds nothing but "." and "..".
bool IsEmptyFolder(int parent, const QByteArray& name) {
    TFd fd(::openat(parent, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    DIR* dir = fd.Get() < 0 ? nullptr : ::fdopendir(fd.Get());
    if (!dir) return false;
    fd.Disown(); // the stream's now
    const TScopeExit closeDir([dir] { ::closedir(dir); });
    while (const dirent* entry = ::readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) return false;
    return true;
}

// Removes the leftover name of the folder parent only where no one else can
// swap it: in parent itself when no one else may write that (the runner's,
// with no write for group or others: a link's private folder, the runner's
// own folders), else once it is taken into a private folder made beside it. There
// it must still be what was noted (isLeftover), or it goes back under its name,
// or beside it (named). seen: the leftover as the sweep found it by its name.
// True when it was removed.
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
        const QByteArray lines =
            EntryLine(placed, "folder", placePath) +
            TakenLine(seen, nullptr, placed, placePath + "/" + name, PlaceUnder(folderPath, name));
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

// Removes the folder a killed command made at path, while it is still that
// folder (device and inode), the runner's and empty. A private folder of the
// command's (privateFolder) that is not empty is named.
void RemoveLeftFolder(std::uint64_t device, std::uint64_t inode, const QByteArray& path, TNamed* named,
                      bool privateFolder) {
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name)) return;
    const TFd parent(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    const auto isLeftover = [&](const struct stat& st) {
        return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               static_cast<std::uint64_t>(st.st_dev) == device &&
               static_cast<std::uint64_t>(st.st_ino) == inode;
    };
    struct stat st {};
    if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isLeftover(st))
        return;
    if (!IsEmptyFolder(parent.Get(), name)) {
        // What it holds could neither be removed nor go back: named, unless it was already.
        if (privateFolder && !NamedAt(named, path)) NameLeft(named, kLeftStays, path, 0);
        return;
    }
    Step(fsLeftoverChecked);
    // rmdir removes nothing but an empty folder.
    if (RemoveWhereNoOneElseMay(parent.Get(), name, st, isLeftover, AT_REMOVEDIR, named) && Logs)
        Logs->Log(kSource, kLineLeftFolderRemoved, "RemoveLeftFolder",
                  "Empty folder of a killed move removed", llInfo, PathForLog(path), 0, false);
}

// The records in recordsFolder that no live command holds: each one's lines
// are handed to clear, then the record goes.
void ClearRecordsOfKilledCommands(const QByteArray& recordsFolder,
                                  const std::function<void(const QList<QByteArray>& lines)>& clear) {
    const TFd folder(::open(recordsFolder.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.Get() < 0) return;
    std::vector<QByteArray> records;
    {
        TFd listed(::dup(folder.Get()));
        DIR* dir = listed.Get() < 0 ? nullptr : ::fdopendir(listed.Get());
        if (!dir) return;
        listed.Disown(); // the stream's now
        const TScopeExit closeDir([dir] { ::closedir(dir); });
        while (const dirent* entry = ::readdir(dir))
            if (std::strncmp(entry->d_name, kRecordPrefix, sizeof kRecordPrefix - 1) == 0 ||
                std::strncmp(entry->d_name, kNewRecordPrefix, sizeof kNewRecordPrefix - 1) == 0)
                records.emplace_back(entry->d_name);
    }
    for (const QByteArray& name : records) {
        const TFd fd(::openat(folder.Get(), name.constData(),
                              O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const TFileLockGuard lock(fd.Get(), 0);
        if (!lock.Locked()) continue; // a live command's
        QByteArray text(static_cast<qsizetype>(std::min<off_t>(st.st_size, kMaxMadeRecord)),
                        Qt::Uninitialized);
        const ssize_t n = ::pread(fd.Get(), text.data(), static_cast<size_t>(text.size()), 0);
        text.truncate(n < 0 ? 0 : n);
        SweptRecord = fd.Get();
        const TScopeExit noRecord([] { SweptRecord = -1; });
        clear(text.split('\n'));
        ::unlinkat(folder.Get(), name.constData(), 0);
    }
}

// Removes the temporary a killed command noted at path while it is still the
// file made (device and inode), a file or link of the runner's with a
// temporary's name, and, being another name of an existing file, not its last.
// Anything else there is left, and named.
void RemoveLeftTemporary(std::uint64_t device, std::uint64_t inode, bool otherName, const QByteArray& path,
                         TNamed* named) {
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name) || !name.startsWith(".corvina-")) return;
    const TFd parent(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    const auto isLeftover = [&](const struct stat& st) {
        return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid == ::geteuid() &&
               static_cast<std::uint64_t>(st.st_dev) == device &&
               static_cast<std::uint64_t>(st.st_ino) == inode &&
               (!otherName || st.st_nlink >= 2); // the last name of a file: the user removed its others
    };
    struct stat st {};
    if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!isLeftover(st)) {
        if (!NamedAt(named, path)) NameLeft(named, kLeftStays, path, 0);
        return;
    }
    Step(fsLeftoverChecked);
    if (RemoveWhereNoOneElseMay(parent.Get(), name, st, isLeftover, 0, named) && Logs)
        Logs->Log(kSource, kLineLeftTemporaryRemoved, "RemoveLeftTemporary",
                  "Temporary of a killed command removed", llInfo, PathForLog(path), 0, false);
}

// What a killed command noted before it took an entry out of a name into a private folder of its own.
struct TTakenNote {
    std::uint64_t Device = 0, Inode = 0, Size = 0; // what should come out
    std::int64_t Seconds = 0, Nanoseconds = 0;     // its modification time
    std::uint64_t InDevice = 0, InInode = 0;       // what takes the name in exchange (0: nothing)
    std::uint64_t FolderDevice = 0, FolderInode = 0;
    QByteArray Hidden, Name;  // where it went, and the name it came out of
    bool PutBackOnly = false; // "back": on its way elsewhere, never removed
};

bool ReadTakenNote(const QList<QByteArray>& fields, TTakenNote& note) {
    if (fields.size() != 12 || (fields[2] != "out" && fields[2] != "back")) return false;
    note.PutBackOnly = fields[2] == "back";
    bool ok = true;
    const auto number = [&](int i) {
        bool fieldOk = false;
        const qulonglong value = fields[i].toULongLong(&fieldOk);
        ok = ok && fieldOk;
        return static_cast<std::uint64_t>(value);
    };
    note.Device = number(0);
    note.Inode = number(1);
    note.Size = number(3);
    note.Seconds = static_cast<std::int64_t>(number(4));
    note.Nanoseconds = static_cast<std::int64_t>(number(5));
    note.InDevice = number(6);
    note.InInode = number(7);
    note.FolderDevice = number(8);
    note.FolderInode = number(9);
    note.Hidden = QByteArray::fromPercentEncoding(fields[10]);
    note.Name = QByteArray::fromPercentEncoding(fields[11]);
    return ok && note.Hidden.startsWith('/') && note.Name.startsWith('/') &&
           IsValidFileNameBytes(PathName(note.Hidden)) && IsValidFileNameBytes(PathName(note.Name));
}

bool IsInode(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

void LogTakenPutBack(const QByteArray& name) {
    if (Logs)
        Logs->Log(kSource, kLineTakenPutBack, "TLeftoverSweep",
                  "What a killed command took out of a name is back under it", llInfo, PathForLog(name), 0,
                  false);
}

// Puts what came out of the name back: by exchange where the name holds what
// the command put there (in), else under the name or beside it; names what
// goes beside or stays.
void PutBackTaken(const TTakenNote& note, int place, TNamed* named) {
    const QByteArray hidden = PathName(note.Hidden), name = PathName(note.Name);
    const QByteArray nameFolder = PathFolder(note.Name);
    const TFd dir(OpenRealPath(nameFolder, O_PATH | O_DIRECTORY));
    if (dir.Get() < 0) {
        NameLeft(named, kLeftStays, note.Hidden, errno);
        return;
    }
    struct stat there {};
    if (note.InInode != 0 && ::fstatat(dir.Get(), name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        IsInode(there, note.InDevice, note.InInode) &&
        ::renameat2(place, hidden.constData(), dir.Get(), name.constData(), RENAME_EXCHANGE) == 0) {
        // What came back into the private folder must be what the command put there; anything
        // that took the name meanwhile goes beside it.
        if (::fstatat(place, hidden.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
            IsInode(there, note.InDevice, note.InInode)) {
            LogTakenPutBack(note.Name);
            return;
        }
    }
    const TPutBackResult back = PutBackNoReplace(place, hidden, dir.Get(), name);
    if (back.How == TPutBack::UnderName)
        LogTakenPutBack(note.Name);
    else if (back.How == TPutBack::Beside)
        NameLeft(named, kLeftBeside, PlaceUnder(nameFolder, back.Name), 0);
    else
        NameLeft(named, kLeftStays, note.Hidden, back.Error);
}

// What a killed command took out of a name into its private folder: removed
// when it is as noted, else put back.
void ClearTaken(const TTakenNote& note, TNamed* named) {
    const QByteArray hidden = PathName(note.Hidden);
    const TFd place(OpenRealPath(PathFolder(note.Hidden), O_PATH | O_DIRECTORY));
    struct stat folder {};
    if (place.Get() < 0 || ::fstat(place.Get(), &folder) != 0 ||
        !IsInode(folder, note.FolderDevice, note.FolderInode))
        return; // that private folder is gone: nothing waits in it
    struct stat st {};
    if (::fstatat(place.Get(), hidden.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return; // nothing came out
    if (note.InInode != 0 && IsInode(st, note.InDevice, note.InInode)) return; // not exchanged yet
    if (!RunnersAlone(folder)) {
        NameLeft(named, kLeftStays, note.Hidden, 0);
        return;
    }
    if (!note.PutBackOnly && IsInode(st, note.Device, note.Inode) &&
        static_cast<std::uint64_t>(st.st_size) == note.Size && st.st_mtim.tv_sec == note.Seconds &&
        st.st_mtim.tv_nsec == note.Nanoseconds) {
        // The entry the command meant to take: its act is finished.
        Step(fsLeftoverRemoving);
        if (::unlinkat(place.Get(), hidden.constData(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) == 0) {
            if (Logs)
                Logs->Log(kSource, kLineTakenRemoved, "TLeftoverSweep",
                          "What a killed command took out of a name, as it noted it, removed", llInfo,
                          PathForLog(note.Hidden), 0, false);
            return;
        }
        NameLeft(named, kLeftStays, note.Hidden, errno);
        return;
    }
    PutBackTaken(note, place.Get(), named);
}

// A record's line for what is about to go from the name path to target, in the folder of lstat
// place: "moved" (one rename within a volume) or "handed" (from a private folder of the command's),
// with the storage folder whose list notes the moves ("-": none).
QByteArray MoveLine(const struct stat& expected, const struct stat& place, const QByteArray& target,
                    const QByteArray& path, bool handOver, const QByteArray& list) {
    const auto number = [](auto value) { return QByteArray::number(static_cast<qulonglong>(value)); };
    return number(expected.st_dev) + ' ' + number(expected.st_ino) + (handOver ? " handed " : " moved ") +
           number(expected.st_size) + ' ' + number(expected.st_mtim.tv_sec) + ' ' +
           number(expected.st_mtim.tv_nsec) + " 0 0 " + number(place.st_dev) + ' ' + number(place.st_ino) +
           ' ' + target.toPercentEncoding("/") + ' ' + path.toPercentEncoding("/") + ' ' +
           (list.isEmpty() ? QByteArray("-") : list.toPercentEncoding("/")) + '\n';
}

// Lists in the storage folder list the entry at target (of lstat st) that a killed command moved there.
void ListMoved(const QByteArray& list, const QByteArray& target, const struct stat& st, TNamed* named) {
    if (list.isEmpty()) return; // a move to a folder of the user's: it stands as it is
    if (NoteMovedFile(list, MovedFileOf(target, st)) != TMovedNote::Noted) {
        NameLeft(named, kLeftStays, target, 0);
        return;
    }
    if (Logs)
        Logs->Log(kSource, kLineMovedListed, "TLeftoverSweep",
                  "What a killed command moved into the storage folder is in its list", llInfo,
                  PathForLog(target), 0, false);
}

// A hand-over killed between its link and its unlink: the name left in the
// command's private folder (path), still the file at the target (of lstat
// target), is removed there, where no one else may write.
void RemoveHandedName(const QByteArray& path, const struct stat& target) {
    const TFd place(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    struct stat folder {
    }, st{};
    const QByteArray name = PathName(path);
    if (place.Get() < 0 || ::fstat(place.Get(), &folder) != 0 || !RunnersAlone(folder) ||
        !PathName(PathFolder(path)).startsWith(".corvina-") ||
        ::fstatat(place.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameIdentity(st, target) || st.st_nlink < 2)
        return;
    Step(fsLeftoverRemoving);
    if (::unlinkat(place.Get(), name.constData(), 0) == 0 && Logs)
        Logs->Log(kSource, kLineHandedNameRemoved, "TLeftoverSweep",
                  "A killed command's second name of a file it handed over removed", llInfo, PathForLog(path),
                  0, false);
}

// What a killed command noted before a move's rename ("moved") or hand-over
// ("handed"): what landed at the target as noted is listed, and a hand-over's
// name left in its private folder removed; anything else that a move's rename
// took there goes back under its name (as a taken entry put back), and a
// hand-over that did not land leaves its entry to the line that took it into
// the private folder. True for such a line.
bool ClearMoveNoted(const QList<QByteArray>& fields, TNamed* named) {
    if (fields.size() != 13 || (fields[2] != "moved" && fields[2] != "handed")) return false;
    const bool handOver = fields[2] == "handed";
    QList<QByteArray> taken = fields.first(12);
    taken[2] = "back";
    TTakenNote note;
    if (!ReadTakenNote(taken, note)) return true;
    const QByteArray list = fields[12] == "-" ? QByteArray() : QByteArray::fromPercentEncoding(fields[12]);
    const TFd place(OpenRealPath(PathFolder(note.Hidden), O_PATH | O_DIRECTORY));
    struct stat folder {
    }, st{};
    const bool there =
        place.Get() >= 0 && ::fstat(place.Get(), &folder) == 0 &&
        IsInode(folder, note.FolderDevice, note.FolderInode) &&
        ::fstatat(place.Get(), PathName(note.Hidden).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool landed =
        there && IsInode(st, note.Device, note.Inode) &&
        (handOver || (static_cast<std::uint64_t>(st.st_size) == note.Size &&
                      st.st_mtim.tv_sec == note.Seconds && st.st_mtim.tv_nsec == note.Nanoseconds));
    if (landed) {
        if (handOver) RemoveHandedName(note.Name, st);
        ListMoved(list, note.Hidden, st, named);
    } else if (!handOver) {
        ClearTaken(note, named); // put back, never removed
    }
    return true;
}

// A line of a private folder ("folder") or of what was taken into one ("out"):
// cleared, and true; false for any other line.
bool ClearNoted(const QList<QByteArray>& fields, TNamed* named) {
    TTakenNote taken;
    if (ReadTakenNote(fields, taken)) {
        ClearTaken(taken, named);
        return true;
    }
    if (ClearMoveNoted(fields, named)) return true;
    if (fields.size() != 4 || fields[2] != "folder") return false;
    bool deviceOk = false, inodeOk = false;
    const std::uint64_t device = fields[0].toULongLong(&deviceOk), inode = fields[1].toULongLong(&inodeOk);
    const QByteArray path = QByteArray::fromPercentEncoding(fields[3]);
    if (deviceOk && inodeOk && PathName(path).startsWith(".corvina-"))
        RemoveLeftFolder(device, inode, path, named, true);
    return true;
}

// Removes the temporaries noted in the records that no live command holds,
// the last noted first: a link's private folder goes after the link in it,
// and what was taken out of a name is dealt with before the link that took the name.
void RemoveTemporariesOfKilledCommands(TNamed* named) {
    ClearRecordsOfKilledCommands(TemporariesFolder(), [named](const QList<QByteArray>& lines) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const QList<QByteArray> fields = line->split(' ');
            if (ClearNoted(fields, named)) continue;
            bool deviceOk = false, inodeOk = false;
            if (fields.size() != 4 || (fields[2] != "file" && fields[2] != "name")) continue;
            const std::uint64_t device = fields[0].toULongLong(&deviceOk),
                                inode = fields[1].toULongLong(&inodeOk);
            const QByteArray path = QByteArray::fromPercentEncoding(fields[3]);
            if (!deviceOk || !inodeOk) continue;
            RemoveLeftTemporary(device, inode, fields[2] == "name", path, named);
        }
    });
}

// The folders of the records that no live command holds, that are still empty, deepest first; what
// the sweep leaves or puts beside a name is added to named, when given.
void ClearFoldersOfKilledCommands(TNamed* named) {
    ClearRecordsOfKilledCommands(MadeFoldersFolder(), [named](const QList<QByteArray>& lines) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const QList<QByteArray> fields = line->split(' ');
            if (ClearNoted(fields, named)) continue;
            bool deviceOk = false, inodeOk = false;
            if (fields.size() != 3) continue;
            const std::uint64_t device = fields[0].toULongLong(&deviceOk),
                                inode = fields[1].toULongLong(&inodeOk);
            if (deviceOk && inodeOk)
                RemoveLeftFolder(device, inode, QByteArray::fromPercentEncoding(fields[2]), named, false);
        }
    });
}

void LogTemporaryNotNoted(const QByteArray& path, int error) {
    if (Logs)
        Logs->Log(kSource, kLineTemporaryNotNoted, "TLeftoverSweep",
                  "A temporary is not noted: a killed command would leave it", llWarning, PathForLog(path),
                  error, false);
}

} // namespace

namespace nsFileOps {

QByteArray MadeFoldersFolder() {
    return QFile::encodeName(GetDataFolder()) + "/made-folders";
}

void LogMadeNotNoted(const QByteArray& path, int error) {
    if (Logs)
        Logs->Log(kSource, kLineMadeNotNoted, "TTargetFolder::Open",
                  "A folder made for a move is not noted: a killed command would leave it", llWarning,
                  PathForLog(path), error, false);
}

// A new record in folder, locked before it takes its name; null (errno set) when none can be made.
std::unique_ptr<TCommandRecord> NewRecord(const QByteArray& folder) {
    int error = 0;
    if (!MakeFolders(folder, 0700, &error)) {
        errno = error;
        return nullptr;
    }
    auto record = std::make_unique<TCommandRecord>();
    QByteArray name;
    for (int attempt = 0; attempt < 16 && record->Fd.Get() < 0; ++attempt) {
        name = TemporaryName("new");
        record->Fd.Reset(::open((folder + "/" + name).constData(),
                                O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (record->Fd.Get() < 0 && errno != EEXIST) return nullptr;
    }
    if (record->Fd.Get() < 0) return nullptr;
    const QByteArray made = folder + "/" + name;
    record->Lock = std::make_unique<TFileLockGuard>(record->Fd.Get(), 0);
    const QByteArray named =
        folder + "/" + kRecordPrefix + name.mid(static_cast<qsizetype>(sizeof kNewRecordPrefix) - 1);
    if (!record->Lock->Locked() || ::rename(made.constData(), named.constData()) != 0) {
        error = record->Lock->Locked() ? errno : record->Lock->Error();
        ::unlink(made.constData());
        errno = error;
        return nullptr;
    }
    record->Path = named;
    return record;
}

// The folders of the records that no live command holds, that are still empty, deepest first.
void RemoveFoldersOfKilledCommands() {
    ClearFoldersOfKilledCommands(nullptr);
}

} // namespace nsFileOps

TLeftoverSweep::TLeftoverSweep() = default;
TLeftoverSweep::~TLeftoverSweep() = default;

void TLeftoverSweep::SweepMadeFolders() {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        if (MadeFoldersSwept) return;
        MadeFoldersSwept = true;
    }
    TNamed named;
    ClearFoldersOfKilledCommands(&named);
    const std::lock_guard<std::mutex> guard(Lock);
    Named.insert(Named.end(), named.begin(), named.end());
}

void TLeftoverSweep::SweepKilledCommands() {
    {
        const std::lock_guard<std::mutex> guard(Lock);
        if (TemporariesSwept) return;
        TemporariesSwept = true;
    }
    TNamed named;
    RemoveTemporariesOfKilledCommands(&named);
    const std::lock_guard<std::mutex> guard(Lock);
    Named.insert(Named.end(), named.begin(), named.end());
}

void TLeftoverSweep::BeforeTemporary() {
    SweepKilledCommands();
    const std::lock_guard<std::mutex> guard(Lock);
    if (Temporaries || RecordTried) return;
    RecordTried = true;
    Temporaries = NewRecord(TemporariesFolder());
    if (!Temporaries) LogTemporaryNotNoted(TemporariesFolder(), errno);
}

std::vector<TFileOpStatus> TLeftoverSweep::Left() const {
    const std::lock_guard<std::mutex> guard(Lock);
    return Named;
}

void TLeftoverSweep::NoteTemporary(int dirFd, const QByteArray& name, bool otherName) {
    Note(dirFd, name, otherName ? "name" : "file");
}

void TLeftoverSweep::NotePrivateFolder(int dirFd, const QByteArray& name) {
    Note(dirFd, name, "folder", false);
}

void TLeftoverSweep::NoteTaken(int dirFd, const QByteArray& name, const struct stat& expected,
                               const struct stat* in, int placeFd, const QByteArray& hiddenName,
                               bool putBack) {
    const QByteArray folder = DescriptorPath(dirFd), place = DescriptorPath(placeFd);
    struct stat placed {};
    const bool known = !folder.isEmpty() && !place.isEmpty() && ::fstat(placeFd, &placed) == 0;
    const QByteArray hidden = PlaceUnder(place, hiddenName);
    WriteLine(known ? TakenLine(expected, in, placed, hidden, PlaceUnder(folder, name), putBack)
                    : QByteArray(),
              hidden, false);
}

TPrivateFolder* TLeftoverSweep::PrivateFolderBeside(int dirFd, TFileOpStatus& status) {
    struct stat folder {};
    if (::fstat(dirFd, &folder) != 0) {
        status = Fail(TFileOpResult::Failed, errno);
        return nullptr;
    }
    const auto key = std::make_pair(folder.st_dev, folder.st_ino);
    {
        const std::lock_guard<std::mutex> guard(Lock);
        const auto known = Beside.find(key);
        if (known != Beside.end()) return known->second.Folder.get();
    }
    TBeside beside{TFd(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0)), std::make_unique<TPrivateFolder>()};
    if (beside.Parent.Get() < 0) {
        status = Fail(TFileOpResult::Failed, errno);
        return nullptr;
    }
    status = beside.Folder->Make(beside.Parent.Get(), "link");
    if (!status.Ok()) return nullptr;
    Note(beside.Parent.Get(), beside.Folder->Name(), "folder", true);
    const std::lock_guard<std::mutex> guard(Lock);
    return Beside.emplace(key, std::move(beside)).first->second.Folder.get();
}

void TLeftoverSweep::Note(int dirFd, const QByteArray& name, const char* kind, bool keep) {
    // The folder's path as the kernel knows the descriptor.
    const QByteArray folder = DescriptorPath(dirFd);
    struct stat st {};
    const bool known = !folder.isEmpty() && ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    const QByteArray path = known ? PlaceUnder(folder, name) : name;
    const QByteArray line = known ? EntryLine(st, kind, path) : QByteArray();
    if (!known) errno = error;
    WriteLine(line, path, keep);
}

TNoteMark TLeftoverSweep::WriteLine(const QByteArray& line, const QByteArray& path, bool keep) {
    const int error = errno;
    const std::lock_guard<std::mutex> guard(Lock);
    if (!keep) ++Standing;
    if (line.isEmpty() || !Temporaries) {
        if (Temporaries) LogTemporaryNotNoted(path, error); // no record: said once already
        return {};
    }
    struct stat record {};
    const off_t at = ::fstat(Temporaries->Fd.Get(), &record) == 0 ? record.st_size : -1;
    if (!WriteAll(Temporaries->Fd.Get(), line.constData(), line.size())) {
        LogTemporaryNotNoted(path, errno);
        return {};
    }
    if (keep) FolderLines.push_back(line);
    return {at, static_cast<off_t>(line.size())};
}

void TLeftoverSweep::TemporaryDone() {
    const std::lock_guard<std::mutex> guard(Lock);
    // None standing: the record is emptied, so that it never grows with the command; the private
    // folders that stand until its end stay noted.
    if (Standing > 0 && --Standing == 0 && Temporaries && ::ftruncate(Temporaries->Fd.Get(), 0) == 0)
        for (const QByteArray& line : FolderLines)
            WriteAll(Temporaries->Fd.Get(), line.constData(), line.size());
}

void TLeftoverSweep::ListMovesIn(const QByteArray& folder) {
    char real[PATH_MAX];
    const QByteArray list = ::realpath(folder.constData(), real) ? QByteArray(real) : folder;
    const std::lock_guard<std::mutex> guard(Lock);
    MovesList = list;
}

TNoteMark TLeftoverSweep::NoteMove(int dirFd, const QByteArray& name, const struct stat& expected, int toDir,
                                   const QByteArray& toName, bool handOver) {
    const QByteArray folder = DescriptorPath(dirFd), to = DescriptorPath(toDir);
    struct stat placed {};
    const bool known = !folder.isEmpty() && !to.isEmpty() && ::fstat(toDir, &placed) == 0;
    const QByteArray target = PlaceUnder(to, toName);
    QByteArray list;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        list = MovesList;
    }
    return WriteLine(known ? MoveLine(expected, placed, target, PlaceUnder(folder, name), handOver, list)
                           : QByteArray(),
                     target, false);
}

void TLeftoverSweep::Unnote(const TNoteMark& mark) {
    const std::lock_guard<std::mutex> guard(Lock);
    struct stat record {};
    if (mark.Offset < 0 || !Temporaries || ::fstat(Temporaries->Fd.Get(), &record) != 0 ||
        record.st_size != mark.Offset + mark.Size)
        return;
    ::ftruncate(Temporaries->Fd.Get(), mark.Offset);
}

void TLeftoverSweep::HoldNotes() {
    const std::lock_guard<std::mutex> guard(Lock);
    ++Standing;
}

TVolumeFacts& TLeftoverSweep::Volumes() {
    const std::lock_guard<std::mutex> guard(Lock);
    if (!Facts) Facts = std::make_unique<TVolumeFacts>();
    return *Facts;
}
