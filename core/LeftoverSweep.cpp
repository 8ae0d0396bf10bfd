#include "core/LeftoverSweep.h"

#include "core/EntryAct.h"
#include "core/FileOpsInternal.h"
#include "core/Libspec.h"
#include "core/Logs.h"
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
#include <vector>

using namespace nsFileOps;

TCommandRecord::~TCommandRecord() {
    if (!Path.isEmpty()) ::unlink(Path.constData()); // still locked: no one takes it for a killed one's
}

namespace {

using TLeftoverCheck = std::function<bool(const struct stat& st)>;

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
// it must still be what was noted (isLeftover), or it goes back under its name.
// True when it was removed.
bool RemoveWhereNoOneElseMay(int parent, const QByteArray& name, const TLeftoverCheck& isLeftover,
                             int removeFlags) {
    struct stat folder {};
    if (::fstat(parent, &folder) != 0) return false;
    if (folder.st_uid == ::geteuid() && (folder.st_mode & 022) == 0) {
        struct stat st {};
        return ::fstatat(parent, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && isLeftover(st) &&
               ::unlinkat(parent, name.constData(), removeFlags) == 0;
    }
    TPrivateFolder place;
    if (!place.Make(parent, "sweep").Ok()) return false;
    const TTakeResult taken =
        place.Take(parent, name, [&](int, const QByteArray&, const struct stat& landed) {
            return isLeftover(landed) ? TFileOpStatus{} : Fail(TFileOpResult::Changed);
        });
    int error = taken.PutBackError;
    if (taken.How == TTaken::Kept) {
        if (::unlinkat(place.Fd(), name.constData(), removeFlags) == 0) return true;
        if (RenameNoReplace(place.Fd(), name, parent, name) == 0) return false;
        error = errno;
    } else if (taken.How != TTaken::Stranded) {
        return false;
    }
    place.Keep();
    if (Logs)
        Logs->Log(
            kSource, kLineLeftoverNotPutBack, "RemoveWhereNoOneElseMay",
            "An entry that took a leftover's name stays in a hidden folder beside it: its name is taken",
            llWarning, PathForLog(place.Name() + "/" + name), error, false);
    return false;
}

// Removes the folder a killed command made at path, while it is still that
// folder (device and inode), the runner's and empty.
void RemoveLeftFolder(std::uint64_t device, std::uint64_t inode, const QByteArray& path) {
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
        !isLeftover(st) || !IsEmptyFolder(parent.Get(), name))
        return;
    Step(fsLeftoverChecked);
    // rmdir removes nothing but an empty folder.
    if (RemoveWhereNoOneElseMay(parent.Get(), name, isLeftover, AT_REMOVEDIR) && Logs)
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
        const TFd fd(
            ::openat(folder.Get(), name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd.Get() < 0 || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
            continue;
        const TFileLockGuard lock(fd.Get(), 0);
        if (!lock.Locked()) continue; // a live command's
        QByteArray text(static_cast<qsizetype>(std::min<off_t>(st.st_size, kMaxMadeRecord)),
                        Qt::Uninitialized);
        const ssize_t n = ::pread(fd.Get(), text.data(), static_cast<size_t>(text.size()), 0);
        text.truncate(n < 0 ? 0 : n);
        clear(text.split('\n'));
        ::unlinkat(folder.Get(), name.constData(), 0);
    }
}

// Removes the temporary a killed command noted at path while it is still the
// file made (device and inode), a file or link of the runner's with a
// temporary's name, and, being another name of an existing file, not its last.
void RemoveLeftTemporary(std::uint64_t device, std::uint64_t inode, bool otherName, const QByteArray& path) {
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
    if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !isLeftover(st))
        return;
    Step(fsLeftoverChecked);
    if (RemoveWhereNoOneElseMay(parent.Get(), name, isLeftover, 0) && Logs)
        Logs->Log(kSource, kLineLeftTemporaryRemoved, "RemoveLeftTemporary",
                  "Temporary of a killed command removed", llInfo, PathForLog(path), 0, false);
}

// Removes the temporaries noted in the records that no live command holds,
// the last noted first: a link's private folder goes after the link in it.
void RemoveTemporariesOfKilledCommands() {
    ClearRecordsOfKilledCommands(TemporariesFolder(), [](const QList<QByteArray>& lines) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const QList<QByteArray> fields = line->split(' ');
            bool deviceOk = false, inodeOk = false;
            if (fields.size() != 4 || (fields[2] != "file" && fields[2] != "name" && fields[2] != "folder"))
                continue;
            const std::uint64_t device = fields[0].toULongLong(&deviceOk),
                                inode = fields[1].toULongLong(&inodeOk);
            const QByteArray path = QByteArray::fromPercentEncoding(fields[3]);
            if (!deviceOk || !inodeOk) continue;
            if (fields[2] != "folder")
                RemoveLeftTemporary(device, inode, fields[2] == "name", path);
            else if (PathName(path).startsWith(".corvina-"))
                RemoveLeftFolder(device, inode, path);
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
    ClearRecordsOfKilledCommands(MadeFoldersFolder(), [](const QList<QByteArray>& lines) {
        for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
            const QList<QByteArray> fields = line->split(' ');
            bool deviceOk = false, inodeOk = false;
            if (fields.size() != 3) continue;
            const std::uint64_t device = fields[0].toULongLong(&deviceOk),
                                inode = fields[1].toULongLong(&inodeOk);
            if (deviceOk && inodeOk)
                RemoveLeftFolder(device, inode, QByteArray::fromPercentEncoding(fields[2]));
        }
    });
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
    RemoveFoldersOfKilledCommands();
}

void TLeftoverSweep::BeforeTemporary() {
    bool sweep = false;
    {
        const std::lock_guard<std::mutex> guard(Lock);
        sweep = !TemporariesSwept;
        TemporariesSwept = true;
    }
    if (sweep) RemoveTemporariesOfKilledCommands();
    const std::lock_guard<std::mutex> guard(Lock);
    if (Temporaries || RecordTried) return;
    RecordTried = true;
    Temporaries = NewRecord(TemporariesFolder());
    if (!Temporaries) LogTemporaryNotNoted(TemporariesFolder(), errno);
}

void TLeftoverSweep::NoteTemporary(int dirFd, const QByteArray& name, bool otherName) {
    Note(dirFd, name, otherName ? "name" : "file");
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
    Note(beside.Parent.Get(), beside.Folder->Name(), "folder");
    const std::lock_guard<std::mutex> guard(Lock);
    return Beside.emplace(key, std::move(beside)).first->second.Folder.get();
}

void TLeftoverSweep::Note(int dirFd, const QByteArray& name, const char* kind) {
    // The folder's path as the kernel knows the descriptor.
    const QByteArray folder = DescriptorPath(dirFd);
    struct stat st {};
    const bool known = !folder.isEmpty() && ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    const QByteArray path = known ? PlaceUnder(folder, name) : name;
    const bool folderKind = std::strcmp(kind, "folder") == 0;
    const std::lock_guard<std::mutex> guard(Lock);
    if (!folderKind) ++Standing;
    if (!known || !Temporaries) {
        if (Temporaries) LogTemporaryNotNoted(path, error); // no record: said once already
        return;
    }
    const QByteArray line = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
                            QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' + kind + ' ' +
                            path.toPercentEncoding("/") + '\n';
    if (!WriteAll(Temporaries->Fd.Get(), line.constData(), line.size())) LogTemporaryNotNoted(path, errno);
    if (folderKind) FolderLines.push_back(line);
}

void TLeftoverSweep::TemporaryDone() {
    const std::lock_guard<std::mutex> guard(Lock);
    // None standing: the record is emptied, so that it never grows with the command; the private
    // folders that stand until its end stay noted.
    if (Standing > 0 && --Standing == 0 && Temporaries && ::ftruncate(Temporaries->Fd.Get(), 0) == 0)
        for (const QByteArray& line : FolderLines)
            WriteAll(Temporaries->Fd.Get(), line.constData(), line.size());
}
