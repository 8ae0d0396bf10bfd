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

constexpr char kRecordPrefix[] = ".corvina-made-";
constexpr char kNewRecordPrefix[] = ".corvina-new-"; // locked, not named yet
constexpr qsizetype kMaxMadeRecord = 64 * 1024;

QByteArray TemporariesFolder() {
    return QFile::encodeName(GetDataFolder()) + "/temporaries";
}

// Removes the folder a killed command made at path, while it is still that
// folder (device and inode), the runner's and empty.
void RemoveLeftFolder(std::uint64_t device, std::uint64_t inode, const QByteArray& path) {
    const QByteArray name = PathName(path);
    if (!path.startsWith('/') || !IsValidFileNameBytes(name)) return;
    const TFd parent(OpenRealPath(PathFolder(path), O_PATH | O_DIRECTORY));
    struct stat st {};
    if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_dev) != device ||
        static_cast<std::uint64_t>(st.st_ino) != inode)
        return;
    // rmdir removes nothing but an empty folder.
    if (::unlinkat(parent.Get(), name.constData(), AT_REMOVEDIR) == 0 && Logs)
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
    struct stat st {};
    if (parent.Get() < 0 || ::fstatat(parent.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || st.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(st.st_dev) != device || static_cast<std::uint64_t>(st.st_ino) != inode)
        return;
    if (otherName && st.st_nlink < 2) return; // the user removed the file's other names: these are its bytes
    if (::unlinkat(parent.Get(), name.constData(), 0) == 0 && Logs)
        Logs->Log(kSource, kLineLeftTemporaryRemoved, "RemoveLeftTemporary",
                  "Temporary of a killed command removed", llInfo, PathForLog(path), 0, false);
}

// Removes the temporaries noted in the records that no live command holds.
void RemoveTemporariesOfKilledCommands() {
    ClearRecordsOfKilledCommands(TemporariesFolder(), [](const QList<QByteArray>& lines) {
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.split(' ');
            bool deviceOk = false, inodeOk = false;
            if (fields.size() != 4 || (fields[2] != "file" && fields[2] != "name")) continue;
            const std::uint64_t device = fields[0].toULongLong(&deviceOk),
                                inode = fields[1].toULongLong(&inodeOk);
            if (deviceOk && inodeOk)
                RemoveLeftTemporary(device, inode, fields[2] == "name",
                                    QByteArray::fromPercentEncoding(fields[3]));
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
    // The folder's path as the kernel knows the descriptor.
    char folder[PATH_MAX];
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(dirFd);
    const ssize_t n = ::readlink(self.constData(), folder, sizeof folder);
    struct stat st {};
    const bool known = n > 0 && n < static_cast<ssize_t>(sizeof folder) && folder[0] == '/' &&
                       ::fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    const int error = errno;
    const QByteArray path = known ? PlaceUnder(QByteArray(folder, n), name) : name;
    const std::lock_guard<std::mutex> guard(Lock);
    ++Standing;
    if (!known || !Temporaries) {
        if (Temporaries) LogTemporaryNotNoted(path, error); // no record: said once already
        return;
    }
    const QByteArray line = QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ' ' +
                            QByteArray::number(static_cast<qulonglong>(st.st_ino)) +
                            (otherName ? " name " : " file ") + path.toPercentEncoding("/") + '\n';
    if (!WriteAll(Temporaries->Fd.Get(), line.constData(), line.size())) LogTemporaryNotNoted(path, errno);
}

void TLeftoverSweep::TemporaryDone() {
    const std::lock_guard<std::mutex> guard(Lock);
    // None standing: the record is emptied, so that it never grows with the command.
    if (Standing > 0 && --Standing == 0 && Temporaries) ::ftruncate(Temporaries->Fd.Get(), 0);
}
