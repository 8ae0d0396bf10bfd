#include "core/LeftoverSweep.h"

#include "core/EntryAct.h"
#include "core/FileOpsInternal.h"
#include "core/Libspec.h"
#include "core/Logs.h"
#include "core/MovedList.h"
#include "platform/ScopeExit.h"
#include "platform/Thread.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <system_error>
#include <thread>
#include <tuple>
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
// clang-format off
constexpr const char* kLeftWaits =
    "left by a command ended midway on a volume that cannot be reached or does not answer: it waits at %0% for a later command";
constexpr const char* kLeftNotFound =
    "left by a command ended midway, the hidden folder it was taken into is no longer where it was made: it was at %0%";
// clang-format on

// How long a record's work may go without moving on to its next line before the command goes on without it.
constexpr int kRecordAnswerMs = 500;

// Names what the sweep leaves (or puts beside its name) at where: in the log, and for the command's message.
void NameLeft(TNamed* named, const char* detail, const QByteArray& where, int error) {
    const char* logged =
        detail == kLeftBeside ? "What a killed command left could not go back under its name: it is beside it"
        : detail == kLeftWaits
            ? "What a killed command left is on a volume that cannot be reached or does not answer: it waits"
        : detail == kLeftNotFound
            ? "The hidden folder a killed command took an entry into is no longer where it was made"
            : "What a killed command left could neither be removed nor go back under its name";
    LogEntry(kSource, kLineLeftNamed, "TLeftoverSweep", logged, llWarning, PathForLog(where), error, false);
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

QByteArray TemporariesFolder() {
    return QFile::encodeName(GetDataFolder()) + "/temporaries";
}

// True when the folder dir holds nothing but "." and "..".
// Removes from the private folder name in parent, no one else's to write, the
// time probes a killed command left there (core/EntryAct.h): empty files of the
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

// A folder a record notes (a private folder, a folder made below a target), as the sweep finds it again.
struct TNotedFolder {
    enum TState {
        Found,
        Gone,        // its parent is on its volume and holds it under no name
        Unreachable, // its parent cannot be opened or read (a volume absent or dead), or is on another
                     // device and holds it under no name (the mount point of a volume not mounted)
    } State = Unreachable;
    int Error = 0;
    TFd Parent, Fd;          // Found: its parent and itself (O_PATH)
    QByteArray Name, Path;   // Found: its name in its parent now, and its path
    struct stat St {};       // Found: its lstat
    std::uint64_t Noted = 0; // the device the record notes
    bool ByName = false;     // found by its name alone: its inode was numbered again
    // Found under another name by its inode alone, which a folder made since may have taken again: it is
    // the folder only once a line finds in it what it noted there (Confirmed), and is never removed before.
    bool Renamed = false, Confirmed = false;
    bool Unconfirmed() const { return Renamed && !Confirmed; }
    // A device the record notes for an entry of the folder's volume, as that volume is numbered now: a
    // FUSE or network volume mounted again, or a disk plugged in again, gets another number.
    std::uint64_t Device(std::uint64_t noted) const {
        return State == Found && noted == Noted ? static_cast<std::uint64_t>(St.st_dev) : noted;
    }
};

// Finds the noted folder at path (device, inode): under its name, or renamed within its parent, by
// its inode on the parent's device. Where the volume came back under another device number, the
// parent's number stands for the noted one; the device alone never finds it.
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
    const auto isIt = [&](const struct stat& st) {
        return S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_ino) == inode &&
               st.st_dev == parent.st_dev;
    };
    QByteArray at = name;
    struct stat st {};
    const int looked = ::fstatat(found.Parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0 && errno != ENOENT) {
        found.Error = errno; // a volume that stopped answering
        return;
    }
    const struct stat atName = st;
    bool there = looked == 0 && isIt(st);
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
            if (::fstatat(found.Parent.Get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && isIt(st)) {
                at = entry->d_name;
                there = true;
                found.Renamed = true;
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
    // alone under that name, on a volume whose device number changed, is it.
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
        !(found.ByName ? SameIdentity(found.St, atName) && byName(found.St) : isIt(found.St))) {
        found.Error = found.Fd.Get() < 0 ? errno : ENOENT;
        return;
    }
    found.Name = at;
    found.Path = PlaceUnder(PathFolder(path), at);
    found.State = TNotedFolder::Found;
}

// The folders one killed command's record notes, each found again once for the whole record: the
// lines of a link's private folder, of the link in it and of what its exchange took out follow it
// wherever it is now.
class TRecordFolders {
public:
    explicit TRecordFolders(const QList<QByteArray>& lines);
    // The noted folder at path (device, inode), found once.
    TNotedFolder& Folder(const QByteArray& path, std::uint64_t device, std::uint64_t inode) {
        auto& found = Found[std::make_tuple(path, device, inode)];
        if (!found) {
            found = std::make_unique<TNotedFolder>();
            FindNotedFolder(*found, path, device, inode);
        }
        return *found;
    }
    // Done with the folder: its descriptors go now (the last close of a folder removed meanwhile frees
    // its inode, which may take the volume a while), not all at once at the record's end.
    void Forget(const QByteArray& path, std::uint64_t device, std::uint64_t inode) {
        Found.erase(std::make_tuple(path, device, inode));
    }
    // The private folder a line of the record notes at path; null when none does.
    TNotedFolder* NotedAt(const QByteArray& path) {
        const auto noted = Noted.find(path);
        return noted == Noted.end() ? nullptr : &Folder(path, noted->second.first, noted->second.second);
    }

private:
    std::map<QByteArray, std::pair<std::uint64_t, std::uint64_t>> Noted;
    std::map<std::tuple<QByteArray, std::uint64_t, std::uint64_t>, std::unique_ptr<TNotedFolder>> Found;
};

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
// folder (device and inode, wherever its parent holds it now), the runner's and
// empty. A private folder of the command's (privateFolder) that is not empty is
// named. False when it cannot be reached: its line waits for a later command.
bool RemoveLeftFolder(std::uint64_t device, std::uint64_t inode, const QByteArray& path, TNamed* named,
                      bool privateFolder, TRecordFolders& record) {
    if (!path.startsWith('/') || !IsValidFileNameBytes(PathName(path))) return true;
    TNotedFolder& found = record.Folder(path, device, inode);
    // Its line is the last of the record to need it.
    const TScopeExit forget([&] { record.Forget(path, device, inode); });
    if (found.State == TNotedFolder::Unreachable) return false;
    if (found.State == TNotedFolder::Gone || found.Unconfirmed()) return true;
    const int parent = found.Parent.Get();
    const QByteArray& name = found.Name;
    const std::uint64_t now = found.Device(device);
    const std::uint64_t numbered = found.ByName ? static_cast<std::uint64_t>(found.St.st_ino) : inode;
    const auto isLeftover = [&](const struct stat& st) {
        return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               static_cast<std::uint64_t>(st.st_dev) == now &&
               static_cast<std::uint64_t>(st.st_ino) == numbered;
    };
    struct stat st {};
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !isLeftover(st)) return true;
    if (privateFolder) RemoveLeftProbes(parent, name);
    if (!IsEmptyFolder(parent, name)) {
        // What it holds could neither be removed nor go back: named, unless it was already.
        if (privateFolder && !NamedAt(named, found.Path)) NameLeft(named, kLeftStays, found.Path, 0);
        return true;
    }
    Step(fsLeftoverChecked);
    // rmdir removes nothing but an empty folder.
    if (RemoveWhereNoOneElseMay(parent, name, st, isLeftover, AT_REMOVEDIR, named))
        LogEntry(kSource, kLineLeftFolderRemoved, "RemoveLeftFolder", "Empty folder of a killed move removed",
                 llInfo, PathForLog(found.Path), 0, false);
    return true;
}

// One line of a killed command's record, cleared: true once settled, false while it waits.
using TClearLine =
    std::function<bool(const QList<QByteArray>& fields, TRecordFolders& record, TNamed* named)>;

// One record's clearing on a worker of its own: the line under way, and when it began.
struct TRecordWork {
    std::mutex Mutex;
    std::condition_variable Finished;
    bool Done = false;
    qsizetype At = -1;
    std::chrono::steady_clock::time_point Since = std::chrono::steady_clock::now();
    TNamed Named;
};

// Clears the lines of the record name in recordsFolder (open as folder; the
// record open as record and locked), the last noted first; then the record
// goes, or where lines wait, a new record holds them and the old one goes.
void ClearRecord(const std::shared_ptr<TRecordWork>& work, const TFd& folder, TCommandRecord& record,
                 const QByteArray& recordsFolder, const QByteArray& name, const QList<QByteArray>& lines,
                 const TClearLine& clear) {
    TNamed named;
    std::vector<char> settled(static_cast<std::size_t>(lines.size()), 1);
    {
        SweptRecord = record.Fd.Get();
        const TScopeExit noRecord([] { SweptRecord = -1; });
        TRecordFolders folders(lines);
        for (qsizetype i = lines.size() - 1; i >= 0; --i) {
            {
                const std::lock_guard<std::mutex> guard(work->Mutex);
                work->At = i;
                work->Since = std::chrono::steady_clock::now();
            }
            if (!lines[i].isEmpty())
                settled[static_cast<std::size_t>(i)] = clear(lines[i].split(' '), folders, &named) ? 1 : 0;
        }
    }
    {
        // What is left is in the data folder.
        const std::lock_guard<std::mutex> guard(work->Mutex);
        work->Since = std::chrono::steady_clock::now();
    }
    QByteArray waiting;
    bool anySettled = false;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (!settled[static_cast<std::size_t>(i)])
            waiting += lines[i] + '\n';
        else
            anySettled = anySettled || !lines[i].isEmpty();
    if (waiting.isEmpty()) {
        ::unlinkat(folder.Get(), name.constData(), 0);
    } else if (!anySettled) {
        // Every line waits: the record stays as it is.
    } else if (const std::unique_ptr<TCommandRecord> kept = NewRecord(recordsFolder);
               kept && WriteAll(kept->Fd.Get(), waiting.constData(), waiting.size())) {
        kept->Path.clear(); // it stays, for a later command, once its lock goes with it
        ::unlinkat(folder.Get(), name.constData(), 0);
    } else {
        LogEntry(
            kSource, kLineRecordKept, "TLeftoverSweep",
            "The lines that wait in a killed command's record could not be written apart: it is kept whole",
            llWarning, PathForLog(recordsFolder + "/" + name), errno, false);
    }
    record.Lock.reset(); // free for the next command as soon as this one is told
    {
        const std::lock_guard<std::mutex> guard(work->Mutex);
        work->Named = std::move(named);
        work->Done = true;
    }
    work->Finished.notify_all();
}

// Names what a record still waiting for a volume notes (defined with the lines' readers).
void NameWaiting(TNamed* named, const QList<QByteArray>& lines, qsizetype at);

// The records in recordsFolder that no live command holds, each read whole:
// each one's lines are handed to clear, the last noted first, on a worker of
// the record's own; the lines settled go, those that wait stay in a record for
// a later command. A record whose worker goes kRecordAnswerMs without an answer
// (a mount that does not answer) is left to it, and what it notes is named as
// waiting: the command goes on with its own files.
void ClearRecordsOfKilledCommands(const QByteArray& recordsFolder, const TClearLine& clear, TNamed* named) {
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
        // Held open and locked (the lock goes before the descriptor) until its work ends.
        auto record = std::make_shared<TCommandRecord>();
        record->Fd.Reset(::openat(folder.Get(), name.constData(),
                                  O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (record->Fd.Get() < 0 || ::fstat(record->Fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        record->Lock = std::make_unique<TFileLockGuard>(record->Fd.Get(), 0);
        if (!record->Lock->Locked())
            continue; // a live command's, or one still at work on a mount that does not answer
        // Whole, or not at all: a line not read would go with the record.
        QByteArray text;
        char buffer[16384];
        ssize_t n = 0;
        for (off_t at = 0;; at += n) {
            n = ::pread(record->Fd.Get(), buffer, sizeof buffer, at);
            if (n < 0 && errno == EINTR) {
                n = 0;
                continue;
            }
            if (n <= 0) break;
            text.append(buffer, n);
        }
        if (n < 0) {
            LogEntry(kSource, kLineRecordUnread, "TLeftoverSweep",
                     "A killed command's record cannot be read: it is left for a later command", llWarning,
                     PathForLog(recordsFolder + "/" + name), errno, false);
            continue;
        }
        const QList<QByteArray> lines = text.split('\n');
        auto work = std::make_shared<TRecordWork>();
        auto own = std::make_shared<TFd>(::dup(folder.Get()));
        auto body = [work, own, record, recordsFolder, name, lines, clear] {
            if (!RunThreadBody("TLeftoverSweep", [&] {
                    ClearRecord(work, *own, *record, recordsFolder, name, lines, clear);
                })) {
                record->Lock.reset();
                {
                    const std::lock_guard<std::mutex> guard(work->Mutex);
                    work->Done = true;
                }
                work->Finished.notify_all();
            }
        };
        try {
            std::thread(body).detach();
        } catch (const std::system_error&) {
            body(); // no worker: on this thread
        }
        std::unique_lock<std::mutex> wait(work->Mutex);
        for (;;) {
            if (work->Done) break;
            const auto due = work->Since + std::chrono::milliseconds(kRecordAnswerMs);
            if (std::chrono::steady_clock::now() >= due) break;
            work->Finished.wait_until(wait, due);
        }
        if (work->Done) {
            if (named) named->insert(named->end(), work->Named.begin(), work->Named.end());
            continue;
        }
        // Still waiting for a volume.
        NameWaiting(named, lines, work->At);
    }
}

// Removes the temporary a killed command noted at path while it is still the
// file made (device and inode), a file or link of the runner's with a
// temporary's name, and, being another name of an existing file, not its last.
// Anything else there is left, and named. False when its folder cannot be
// reached: its line waits for a later command.
bool RemoveLeftTemporary(std::uint64_t device, std::uint64_t inode, bool otherName, const QByteArray& path,
                         TNamed* named, TRecordFolders& record) {
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name) || !name.startsWith(".corvina-")) return true;
    TFd opened;
    int parent = -1;
    QByteArray at = path; // where it is now
    std::uint64_t now = device;
    if (TNotedFolder* folder = record.NotedAt(PathFolder(path))) {
        // In a private folder of the command's: wherever that is now.
        if (folder->State == TNotedFolder::Unreachable) return false;
        if (folder->State == TNotedFolder::Gone) return true;
        parent = folder->Fd.Get();
        at = folder->Path + "/" + name;
        now = folder->Device(device);
    } else {
        opened.Reset(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
        struct stat here {};
        if (opened.Get() < 0 || ::fstat(opened.Get(), &here) != 0) return false;
        parent = opened.Get();
        // Its folder's volume, however numbered now: a file of an overlay may keep its layer's number.
        now = static_cast<std::uint64_t>(here.st_dev);
    }
    const auto isLeftover = [&](const struct stat& st) {
        const auto dev = static_cast<std::uint64_t>(st.st_dev);
        return (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) && st.st_uid == ::geteuid() &&
               (dev == now || dev == device) && static_cast<std::uint64_t>(st.st_ino) == inode &&
               (!otherName || st.st_nlink >= 2); // the last name of a file: the user removed its others
    };
    struct stat st {};
    if (::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (TNotedFolder* folder = record.NotedAt(PathFolder(path)); folder && folder->Unconfirmed()) {
        if (!isLeftover(st)) return true; // not the folder: nothing of it is touched
        folder->Confirmed = true;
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

// A line of a private folder: "device inode folder path".
bool ReadFolderLine(const QList<QByteArray>& fields, std::uint64_t& device, std::uint64_t& inode,
                    QByteArray& path) {
    if (fields.size() != 4 || fields[2] != "folder") return false;
    bool deviceOk = false, inodeOk = false;
    device = fields[0].toULongLong(&deviceOk);
    inode = fields[1].toULongLong(&inodeOk);
    path = QByteArray::fromPercentEncoding(fields[3]);
    return deviceOk && inodeOk;
}

TRecordFolders::TRecordFolders(const QList<QByteArray>& lines) {
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        std::uint64_t device = 0, inode = 0;
        QByteArray path;
        TTakenNote taken;
        if (ReadFolderLine(fields, device, inode, path))
            Noted.emplace(path, std::make_pair(device, inode));
        else if (ReadTakenNote(fields, taken))
            Noted.emplace(PathFolder(taken.Hidden), std::make_pair(taken.FolderDevice, taken.FolderInode));
    }
}

bool ReadMoveNote(const QList<QByteArray>& fields, TTakenNote& note, bool& handOver, QByteArray& list);

// The path a line notes, to name it by.
QByteArray NotedPath(const QList<QByteArray>& fields) {
    TTakenNote taken;
    bool handOver = false;
    QByteArray list;
    if (ReadTakenNote(fields, taken) || ReadMoveNote(fields, taken, handOver, list)) return taken.Hidden;
    if (fields.size() == 4 || fields.size() == 3) return QByteArray::fromPercentEncoding(fields.last());
    return {};
}

// Names what a record still waiting for a volume notes from its first line
// to the line under way at: what the lines took out of names, where it waits,
// or else the path of the line under way.
void NameWaiting(TNamed* named, const QList<QByteArray>& lines, qsizetype at) {
    bool told = false;
    for (qsizetype i = 0; i <= at && i < lines.size(); ++i) {
        TTakenNote taken;
        bool handOver = false;
        QByteArray list;
        const QList<QByteArray> fields = lines[i].split(' ');
        if (!ReadTakenNote(fields, taken) && !ReadMoveNote(fields, taken, handOver, list)) continue;
        NameLeft(named, kLeftWaits, taken.Hidden, 0);
        told = true;
    }
    if (!told && at >= 0 && at < lines.size())
        NameLeft(named, kLeftWaits, NotedPath(lines[at].split(' ')), 0);
}

bool IsInode(const struct stat& st, std::uint64_t device, std::uint64_t inode) {
    return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

void LogTakenPutBack(const QByteArray& name) {
    LogEntry(kSource, kLineTakenPutBack, "TLeftoverSweep",
             "What a killed command took out of a name is back under it", llInfo, PathForLog(name), 0, false);
}

// Puts what came out of the name back from the private folder found: by
// exchange where the name holds what the command put there (in), else under
// the name or beside it; names what goes beside or stays. False when the
// name's folder cannot be reached: it waits, named.
bool PutBackTaken(const TTakenNote& note, const TNotedFolder& found, TNamed* named) {
    const int place = found.Fd.Get();
    const QByteArray hidden = PathName(note.Hidden), name = PathName(note.Name);
    const QByteArray hiddenNow = found.Path + "/" + hidden;
    const QByteArray nameFolder = PathFolder(note.Name);
    const TFd dir(OpenRealPath(nameFolder, O_PATH | O_DIRECTORY));
    if (dir.Get() < 0) {
        NameLeft(named, kLeftWaits, hiddenNow, errno);
        return false;
    }
    struct stat there {};
    const std::uint64_t inDevice = found.Device(note.InDevice);
    if (note.InInode != 0 && ::fstatat(dir.Get(), name.constData(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        IsInode(there, inDevice, note.InInode) &&
        ::renameat2(place, hidden.constData(), dir.Get(), name.constData(), RENAME_EXCHANGE) == 0) {
        // What came back into the private folder must be what the command put there; anything
        // that took the name meanwhile goes beside it.
        if (::fstatat(place, hidden.constData(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
            IsInode(there, inDevice, note.InInode)) {
            LogTakenPutBack(note.Name);
            return true;
        }
    }
    const TPutBackResult back = PutBackNoReplace(place, hidden, dir.Get(), name);
    if (back.How == TPutBack::UnderName)
        LogTakenPutBack(note.Name);
    else if (back.How == TPutBack::Beside)
        NameLeft(named, kLeftBeside, PlaceUnder(nameFolder, back.Name), 0);
    else
        NameLeft(named, kLeftStays, hiddenNow, back.Error);
    return true;
}

// True when the name still holds what the note says was to come out of it: nothing came out.
bool StillAtItsName(const TTakenNote& note) {
    const TFd dir(OpenRealPath(PathFolder(note.Name), O_PATH | O_DIRECTORY));
    struct stat st {};
    return dir.Get() >= 0 &&
           ::fstatat(dir.Get(), PathName(note.Name).constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           IsInode(st, note.Device, note.Inode);
}

// What a killed command took out of a name into its private folder: removed
// when it is as noted, else put back. False when that folder cannot be
// reached: the line waits for a later command, and the entry is named where it waits.
bool ClearTaken(const TTakenNote& note, TNamed* named, TRecordFolders& record) {
    TNotedFolder& found = record.Folder(PathFolder(note.Hidden), note.FolderDevice, note.FolderInode);
    if (found.State == TNotedFolder::Unreachable) {
        NameLeft(named, kLeftWaits, note.Hidden, found.Error);
        return false;
    }
    if (found.State == TNotedFolder::Gone) {
        // Nothing finds the folder: unless the entry never left its name, the user is told where it was.
        if (!StillAtItsName(note)) NameLeft(named, kLeftNotFound, note.Hidden, 0);
        return true;
    }
    const int place = found.Fd.Get();
    const QByteArray hidden = PathName(note.Hidden), hiddenNow = found.Path + "/" + hidden;
    struct stat st {};
    const bool there = ::fstatat(place, hidden.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) {
        NameLeft(named, kLeftWaits, hiddenNow, errno);
        return false;
    }
    if (found.Unconfirmed()) {
        // Under another name, it is the folder only if it holds the entry under its hidden name: a name
        // of the command's making, or the entry noted itself.
        if (there && (hidden.startsWith(".corvina-") || IsInode(st, found.Device(note.Device), note.Inode))) {
            found.Confirmed = true;
        } else {
            if (!StillAtItsName(note)) NameLeft(named, kLeftNotFound, note.Hidden, 0);
            return true;
        }
    }
    if (!there) return true; // nothing came out
    if (note.InInode != 0 && IsInode(st, found.Device(note.InDevice), note.InInode))
        return true; // not exchanged yet
    if (!RunnersAlone(found.St)) {
        NameLeft(named, kLeftStays, hiddenNow, 0);
        return true;
    }
    if (!note.PutBackOnly && IsInode(st, found.Device(note.Device), note.Inode) &&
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
    return PutBackTaken(note, found, named);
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
    LogEntry(kSource, kLineMovedListed, "TLeftoverSweep",
             "What a killed command moved into the storage folder is in its list", llInfo, PathForLog(target),
             0, false);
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
    if (::unlinkat(place.Get(), name.constData(), 0) == 0)
        LogEntry(kSource, kLineHandedNameRemoved, "TLeftoverSweep",
                 "A killed command's second name of a file it handed over removed", llInfo, PathForLog(path),
                 0, false);
}

// A move's line ("moved" or "handed") read as the entry taken out of the name
// (Name) to the target (Hidden) in the folder noted, with the list of the
// storage folder ("" for none); false for any other line.
bool ReadMoveNote(const QList<QByteArray>& fields, TTakenNote& note, bool& handOver, QByteArray& list) {
    if (fields.size() != 13 || (fields[2] != "moved" && fields[2] != "handed")) return false;
    handOver = fields[2] == "handed";
    QList<QByteArray> taken = fields.first(12);
    taken[2] = "back";
    list = fields[12] == "-" ? QByteArray() : QByteArray::fromPercentEncoding(fields[12]);
    return ReadTakenNote(taken, note);
}

// What a killed command noted before a move's rename ("moved") or hand-over
// ("handed"): what landed at the target as noted is listed, and a hand-over's
// name left in its private folder removed; anything else that a move's rename
// took there goes back under its name (as a taken entry put back), and a
// hand-over that did not land leaves its entry to the line that took it into
// the private folder. True for such a line; settled: false when the target's
// folder cannot be reached and the entry may wait there.
bool ClearMoveNoted(const QList<QByteArray>& fields, TNamed* named, TRecordFolders& record, bool& settled) {
    if (fields.size() != 13 || (fields[2] != "moved" && fields[2] != "handed")) return false;
    TTakenNote note;
    bool handOver = false;
    QByteArray list;
    if (!ReadMoveNote(fields, note, handOver, list)) return true;
    TNotedFolder& found = record.Folder(PathFolder(note.Hidden), note.FolderDevice, note.FolderInode);
    if (found.State == TNotedFolder::Unreachable) {
        if (handOver || !StillAtItsName(note)) {
            NameLeft(named, kLeftWaits, note.Hidden, found.Error);
            settled = false;
        }
        return true;
    }
    const QByteArray target = PathName(note.Hidden);
    struct stat st {};
    const bool there = found.State == TNotedFolder::Found &&
                       ::fstatat(found.Fd.Get(), target.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const bool landed =
        there && IsInode(st, found.Device(note.Device), note.Inode) &&
        (handOver || (static_cast<std::uint64_t>(st.st_size) == note.Size &&
                      st.st_mtim.tv_sec == note.Seconds && st.st_mtim.tv_nsec == note.Nanoseconds));
    if (landed) {
        found.Confirmed = true;
        if (handOver) RemoveHandedName(note.Name, st);
        ListMoved(list, found.Path + "/" + target, st, named);
    } else if (!handOver) {
        settled = ClearTaken(note, named, record); // put back, never removed
    }
    return true;
}

// A line of a private folder ("folder") or of what was taken into one ("out",
// "back"): cleared, and true; false for any other line. settled: false when it waits.
bool ClearNoted(const QList<QByteArray>& fields, TNamed* named, TRecordFolders& record, bool& settled) {
    TTakenNote taken;
    if (ReadTakenNote(fields, taken)) {
        settled = ClearTaken(taken, named, record);
        return true;
    }
    if (ClearMoveNoted(fields, named, record, settled)) return true;
    std::uint64_t device = 0, inode = 0;
    QByteArray path;
    if (fields.size() != 4 || fields[2] != "folder") return false;
    settled = !ReadFolderLine(fields, device, inode, path) || !PathName(path).startsWith(".corvina-") ||
              RemoveLeftFolder(device, inode, path, named, true, record);
    return true;
}

// Clears a line of the temporaries' record: a temporary ("file", "name"), a private folder, or what was
// taken into one.
bool ClearTemporaryLine(const QList<QByteArray>& fields, TRecordFolders& record, TNamed* named) {
    bool settled = true;
    if (ClearNoted(fields, named, record, settled)) return settled;
    if (fields.size() != 4 || (fields[2] != "file" && fields[2] != "name")) return true;
    bool deviceOk = false, inodeOk = false;
    const std::uint64_t device = fields[0].toULongLong(&deviceOk), inode = fields[1].toULongLong(&inodeOk);
    if (!deviceOk || !inodeOk) return true;
    return RemoveLeftTemporary(device, inode, fields[2] == "name", QByteArray::fromPercentEncoding(fields[3]),
                               named, record);
}

// Clears a line of the made folders' record: a folder made below a target, or what the sweep noted there.
bool ClearMadeFolderLine(const QList<QByteArray>& fields, TRecordFolders& record, TNamed* named) {
    bool settled = true;
    if (ClearNoted(fields, named, record, settled)) return settled;
    if (fields.size() != 3) return true;
    bool deviceOk = false, inodeOk = false;
    const std::uint64_t device = fields[0].toULongLong(&deviceOk), inode = fields[1].toULongLong(&inodeOk);
    if (!deviceOk || !inodeOk) return true;
    return RemoveLeftFolder(device, inode, QByteArray::fromPercentEncoding(fields[2]), named, false, record);
}

// Removes the temporaries noted in the records that no live command holds,
// the last noted first: a link's private folder goes after the link in it,
// and what was taken out of a name is dealt with before the link that took the name.
void RemoveTemporariesOfKilledCommands(TNamed* named) {
    ClearRecordsOfKilledCommands(TemporariesFolder(), ClearTemporaryLine, named);
}

// The folders of the records that no live command holds, that are still empty, deepest first; what
// the sweep leaves or puts beside a name is added to named, when given.
void ClearFoldersOfKilledCommands(TNamed* named) {
    ClearRecordsOfKilledCommands(MadeFoldersFolder(), ClearMadeFolderLine, named);
}

void LogTemporaryNotNoted(const QByteArray& path, int error) {
    LogEntry(kSource, kLineTemporaryNotNoted, "TLeftoverSweep",
             "A temporary is not noted: a killed command would leave it", llWarning, PathForLog(path), error,
             false);
}

} // namespace

namespace nsFileOps {

QByteArray MadeFoldersFolder() {
    return QFile::encodeName(GetDataFolder()) + "/made-folders";
}

void LogMadeNotNoted(const QByteArray& path, int error) {
    LogEntry(kSource, kLineMadeNotNoted, "TTargetFolder::Open",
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
