#include "core/fileops/MovedList.h"

#include "core/FileLock.h"
#include "core/Logs.h"
#include "core/fileops/FileOps.h"
#include "platform/ScopeExit.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kSource[] = "MovedList";
constexpr int kLineNoteOpen = 40;
constexpr int kLineNoteWrite = 42;
constexpr int kLineSweepOpen = 44;
constexpr int kLineSweepRead = 46;
constexpr int kLineSweepRemove = 48;
constexpr int kLineSweepRewrite = 50;
constexpr int kLineNoteOutside = 52;
constexpr int kLineNoEntry = 54;
// A list replaced this many times while one waited for it: give up.
constexpr int kMaxReopens = 100;
constexpr const char* kHoldsNoEntry = "the file at the list's name holds no entry";

void LogFailure(int line, const char* function, const char* description, const QByteArray& path,
                const TMovedListStatus& status) {
    LogEntry(kSource, line, function, description, llWarning,
             QFile::decodeName(path) + " : " + MovedListReason(status), status.Error, false);
}

TMovedListStatus Fail(TMovedListResult result, int error, const char* detail = nullptr) {
    return {result, error, detail};
}

// Why the list may not be used, or null.
const char* UnsafeList(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "the list is not a regular file";
    if (st.st_uid != ::geteuid()) return "the list belongs to another user";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "others may write the list";
    if (st.st_nlink != 1) return "the list has other links";
    return nullptr;
}

TMovedListStatus LockFailure(const TFileLockGuard& lock) {
    const TFileLockResult result = lock.Result();
    return Fail(result == TFileLockResult::Cancelled  ? TMovedListResult::Cancelled
                : result == TFileLockResult::TimedOut ? TMovedListResult::Busy
                                                      : TMovedListResult::Failed,
                lock.Error(), FileLockReason(result));
}

// The list's descriptor, checked and locked; closing it releases the lock.
class TLockedList {
public:
    // Status() says why Fd() is -1 (Failed with ENOENT when there is no list and none is to be made).
    TLockedList(int folderFd, bool create) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFileLockBoundMs);
        for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
            TFd fd(::openat(folderFd, kMovedListName,
                            O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600));
            struct stat held {};
            if (fd.Get() < 0 || ::fstat(fd.Get(), &held) != 0) {
                FStatus = Fail(TMovedListResult::Failed, errno);
                return;
            }
            if (const char* unsafe = UnsafeList(held)) {
                FStatus = Fail(TMovedListResult::Unsafe, 0, unsafe);
                return;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto lock = std::make_unique<TFileLockGuard>(
                fd.Get(), static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (!lock->Locked()) {
                FStatus = LockFailure(*lock);
                return;
            }
            struct stat named {};
            if (::fstatat(folderFd, kMovedListName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                FFd = std::move(fd);
                Lock = std::move(lock);
                FStatus = {};
                return;
            }
            // Replaced or removed by a sweep while this waited: the folder's list is another file now.
        }
        FStatus = Fail(TMovedListResult::Failed, EAGAIN, "the list was replaced again and again");
    }
    int Fd() const { return FFd.Get(); }
    const TMovedListStatus& Status() const { return FStatus; }
    // Hands the descriptor and its lock over (the lock to go first).
    void Release(TFd& fd, std::unique_ptr<TFileLockGuard>& lock) {
        lock = std::move(Lock);
        fd = std::move(FFd);
    }

private:
    TFd FFd;
    std::unique_ptr<TFileLockGuard> Lock; // let go before the descriptor closes
    TMovedListStatus FStatus;
};

// Reads the file from offset from to its end.
bool ReadAll(int fd, QByteArray& bytes, off_t from = 0) {
    bytes.clear();
    char buffer[65536];
    for (off_t at = from;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        bytes.append(buffer, n);
        at += n;
    }
}

bool WriteAll(int fd, const QByteArray& bytes) {
    for (qsizetype done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

// A relative path that stays inside the folder and is not the list itself.
bool IsInsidePath(const QByteArray& relative) {
    if (relative.isEmpty() || relative == kMovedListName) return false;
    for (qsizetype at = 0; at <= relative.size();) {
        qsizetype end = relative.indexOf('/', at);
        if (end < 0) end = relative.size();
        const QByteArrayView part(relative.constData() + at, end - at);
        if (part.isEmpty() || part == "." || part == "..") return false;
        at = end + 1;
    }
    return true;
}

// Reads one decimal field of an entry's head ("-" first where negative is allowed).
bool ReadField(QByteArrayView field, std::uint64_t& magnitude, bool& minus, bool negative) {
    minus = negative && field.startsWith('-');
    if (minus) field = field.sliced(1);
    if (field.isEmpty()) return false;
    magnitude = 0;
    for (const char c : field) {
        if (c < '0' || c > '9') return false;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (UINT64_MAX - digit) / 10) return false; // past 64 bits
        magnitude = magnitude * 10 + digit;
    }
    return true;
}

// The head of an entry: "device inode size seconds nanoseconds".
bool ReadHead(QByteArrayView head, TMovedIdentity& identity) {
    std::uint64_t values[5] = {};
    bool minus[5] = {};
    for (int field = 0; field < 5; ++field) {
        qsizetype end = head.indexOf(' ');
        if ((end < 0) != (field == 4)) return false;
        if (end < 0) end = head.size();
        if (!ReadField(head.first(end), values[field], minus[field], field == 3)) return false;
        head = head.sliced(std::min(end + 1, head.size()));
    }
    if (values[3] > static_cast<std::uint64_t>(INT64_MAX) || values[4] > 999999999) return false;
    identity = {values[0], values[1], values[2],
                minus[3] ? -static_cast<std::int64_t>(values[3]) : static_cast<std::int64_t>(values[3]),
                static_cast<std::int64_t>(values[4])};
    return true;
}

// One entry (without its NUL) as a listed file; false when it names nothing inside the folder.
bool ReadEntry(QByteArrayView entry, TMovedFile& out) {
    out = {};
    if (entry.startsWith('/')) {
        const qsizetype end = entry.indexOf('/', 1);
        if (end < 0 || !ReadHead(entry.sliced(1, end - 1), out.Identity)) return false;
        out.Known = true;
        entry = entry.sliced(end + 1);
    }
    out.Path = entry.toByteArray();
    return IsInsidePath(out.Path);
}

// Appends the entry of a listed file whose Path is relative.
void WriteEntry(QByteArray& out, const TMovedFile& file) {
    if (file.Known) {
        const TMovedIdentity& id = file.Identity;
        out.append('/')
            .append(QByteArray::number(static_cast<qulonglong>(id.Device)))
            .append(' ')
            .append(QByteArray::number(static_cast<qulonglong>(id.Inode)))
            .append(' ')
            .append(QByteArray::number(static_cast<qulonglong>(id.Size)))
            .append(' ')
            .append(QByteArray::number(static_cast<qlonglong>(id.WriteSeconds)))
            .append(' ')
            .append(QByteArray::number(static_cast<qlonglong>(id.WriteNanoseconds)))
            .append('/');
    }
    out.append(file.Path).append('\0');
}

bool SameEntry(const TMovedFile& a, const TMovedFile& b) {
    return a.Known == b.Known && (!a.Known || a.Identity == b.Identity);
}

// Adds the complete entries of bytes to entries, each path once (with its last
// identity), in list order; a last entry without its NUL is left out. at holds
// each path's index, unread (when given) counts the complete entries (not
// empty) that name nothing inside the folder. Returns the length of the whole
// entries read.
qsizetype AddEntries(const QByteArray& bytes, QList<TMovedFile>& entries, QHash<QByteArray, qsizetype>& at,
                     int* unread = nullptr) {
    const qsizetype end = bytes.lastIndexOf('\0');
    TMovedFile file;
    for (qsizetype from = 0; from < end;) {
        const qsizetype next = bytes.indexOf('\0', from);
        const bool read = ReadEntry(QByteArrayView(bytes.constData() + from, next - from), file);
        if (!read && unread && next > from) ++*unread;
        from = next + 1;
        if (!read) continue;
        const auto known = at.constFind(file.Path);
        if (known != at.constEnd()) {
            entries[known.value()] = std::move(file);
            continue;
        }
        at.insert(file.Path, entries.size());
        entries << std::move(file);
    }
    return end + 1;
}

// The complete entries of a whole list, as AddEntries reads them.
QList<TMovedFile> Entries(const QByteArray& bytes, QHash<QByteArray, qsizetype>& at, int* unread = nullptr) {
    QList<TMovedFile> entries;
    AddEntries(bytes, entries, at, unread);
    return entries;
}

// The part of movedPath below folder, or empty when it is not inside it.
QByteArray RelativeInside(const QByteArray& folder, const QByteArray& movedPath) {
    const QByteArray prefix = folder.endsWith('/') ? folder : folder + "/";
    if (!folder.startsWith('/') || !movedPath.startsWith(prefix)) return {};
    const QByteArray relative = movedPath.mid(prefix.size());
    return IsInsidePath(relative) ? relative : QByteArray();
}

QByteArray ListPath(const QByteArray& folder) {
    return folder + "/" + kMovedListName;
}

// Writes the entries to a new file beside the list and renames it over the list.
TMovedListStatus Rewrite(int folderFd, const QByteArray& bytes) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = QByteArray(kMovedListName) + "." +
                                QByteArray::number(QRandomGenerator::global()->generate64(), 36);
        TFd fd(
            ::openat(folderFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.Get() < 0 && errno == EEXIST) continue;
        if (fd.Get() < 0) return Fail(TMovedListResult::Failed, errno);
        int error = 0;
        if (!WriteAll(fd.Get(), bytes) || ::fsync(fd.Get()) != 0 ||
            ::renameat(folderFd, name.constData(), folderFd, kMovedListName) != 0)
            error = errno;
        if (error == 0) return {};
        ::unlinkat(folderFd, name.constData(), 0);
        return Fail(TMovedListResult::Failed, error);
    }
    return Fail(TMovedListResult::Failed, EEXIST);
}

} // namespace

const char* MovedListResultText(TMovedListResult result) {
    static const char* const kReasons[] = {
        "done",
        "the list of the storage folder is busy",
        "cancelled",
        "the list of the storage folder cannot be trusted",
        "the list of the storage folder cannot be used",
    };
    return kReasons[static_cast<int>(result)];
}

QString MovedListReason(const TMovedListStatus& status) {
    QString reason = QString::fromLatin1(MovedListResultText(status.Result));
    if (status.Detail) reason += QStringLiteral(": ") + QString::fromLatin1(status.Detail);
    if (status.Error != 0 && status.Result == TMovedListResult::Failed)
        reason += QStringLiteral(" (errno %1: %2)")
                      .arg(status.Error)
                      .arg(QString::fromLocal8Bit(std::strerror(status.Error)));
    return reason;
}

TMovedIdentity MovedIdentityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
            static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

TMovedFile MovedFileOf(const QByteArray& path, const struct stat& st) {
    return st.st_ino != 0 ? TMovedFile(path, MovedIdentityOf(st)) : TMovedFile(path);
}

// The list as the last note left it: open, with its entries up to Read; locked during a note.
struct TMovedListNotes::TState {
    TFd List;
    std::unique_ptr<TFileLockGuard> Lock; // let go before the descriptor closes
    off_t Read = 0;                       // the length of the whole entries read
    QList<TMovedFile> Listed;
    QHash<QByteArray, qsizetype> At;
    void Forget() {
        Lock.reset();
        List.Reset();
        Read = 0;
        Listed.clear();
        At.clear();
    }
    // The folder still names the list held, a list that may be used, no shorter than read.
    bool StillNamed(int folderFd) const {
        struct stat held {
        }, named{};
        return ::fstat(List.Get(), &held) == 0 && !UnsafeList(held) && held.st_size >= Read &&
               ::fstatat(folderFd, kMovedListName, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
               held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    }
};

TMovedListNotes::TMovedListNotes(QByteArray folder)
    : Folder(std::move(folder)), State(std::make_unique<TState>()) {}

TMovedListNotes::~TMovedListNotes() = default;

TMovedListStatus TMovedListNotes::WriteFailed(const QByteArray& path) {
    const TMovedListStatus status = Fail(TMovedListResult::Failed, errno);
    State->Forget(); // read again from its start next time
    LogFailure(kLineNoteWrite, "NoteMovedFiles", "Moved files cannot be noted in the storage folder's list",
               path, status);
    return status;
}

TMovedListStatus TMovedListNotes::Note(const std::vector<TMovedFile>& moved) {
    QList<TMovedFile> relatives;
    relatives.reserve(static_cast<qsizetype>(moved.size()));
    for (const TMovedFile& file : moved) {
        QByteArray relative = RelativeInside(Folder, file.Path);
        if (!relative.isEmpty()) {
            relatives << (file.Known ? TMovedFile(std::move(relative), file.Identity)
                                     : TMovedFile(std::move(relative)));
        } else {
            LogEntry(kSource, kLineNoteOutside, "NoteMovedFiles",
                     "A moved file lies outside the storage folder", llWarning, QFile::decodeName(file.Path),
                     -1, false);
        }
    }
    if (relatives.isEmpty()) return {};
    const QByteArray path = ListPath(Folder);
    TState& state = *State;
    const TScopeExit unlock([&state] { state.Lock.reset(); });
    const TFd dir(::open(Folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    TMovedListStatus status;
    if (dir.Get() < 0) {
        status = Fail(TMovedListResult::Failed, errno);
    } else if (state.List.Get() >= 0) {
        // The list the last note wrote, while the folder still names it.
        state.Lock = std::make_unique<TFileLockGuard>(state.List.Get());
        if (!state.Lock->Locked())
            status = LockFailure(*state.Lock);
        else if (!state.StillNamed(dir.Get()))
            state.Forget(); // replaced, removed or cut by another: read again from its start
    }
    if (status.Ok() && state.List.Get() < 0) {
        TLockedList list(dir.Get(), true);
        status = list.Status();
        if (status.Ok()) list.Release(state.List, state.Lock);
    }
    if (!status.Ok()) {
        LogFailure(kLineNoteOpen, "NoteMovedFiles", "The storage folder's list cannot be opened", path,
                   status);
        return status;
    }
    // Only what was appended since the last note.
    QByteArray bytes;
    if (!ReadAll(state.List.Get(), bytes, state.Read)) return WriteFailed(path);
    const bool whole = state.Read == 0;
    const qsizetype read = AddEntries(bytes, state.Listed, state.At);
    state.Read += read;
    // A file of the user's at the list's name (anything but one just made) is no list: never written.
    if (whole && !bytes.isEmpty() && state.Listed.isEmpty()) {
        state.Forget();
        status = Fail(TMovedListResult::Unsafe, 0, kHoldsNoEntry);
        LogFailure(kLineNoEntry, "NoteMovedFiles", "The file at the storage folder's list name is no list",
                   path, status);
        return status;
    }
    QList<TMovedFile>& listed = state.Listed;
    QHash<QByteArray, qsizetype>& at = state.At;
    // The new entries: each path once, unless the list names it already with the same identity.
    const qsizetype before = listed.size();
    for (TMovedFile& file : relatives) {
        const auto known = at.constFind(file.Path);
        if (known == at.constEnd()) {
            at.insert(file.Path, listed.size());
            listed << std::move(file);
        } else if (!SameEntry(listed[known.value()], file)) {
            if (known.value() < before) {
                at[file.Path] = listed.size();
                listed << std::move(file);
            } else {
                listed[known.value()] = std::move(file);
            }
        }
    }
    if (listed.size() == before) return {};
    QByteArray added;
    added.reserve((listed.size() - before) * 64);
    for (qsizetype i = before; i < listed.size(); ++i)
        WriteEntry(added, listed[i]);
    // A cut-short entry goes first, so that the first new one is not joined to it.
    const int fd = state.List.Get();
    if ((read != bytes.size() && ::ftruncate(fd, state.Read) != 0) ||
        ::lseek(fd, state.Read, SEEK_SET) != state.Read || !WriteAll(fd, added))
        return WriteFailed(path);
    state.Read += added.size();
    return {};
}

TMovedListStatus NoteMovedFiles(const QByteArray& folder, const std::vector<TMovedFile>& moved) {
    return TMovedListNotes(folder).Note(moved);
}

TMovedNote NoteMovedFile(const QByteArray& folder, const TMovedFile& moved) {
    if (RelativeInside(folder, moved.Path).isEmpty()) return TMovedNote::Outside;
    return NoteMovedFiles(folder, {moved}).Ok() ? TMovedNote::Noted : TMovedNote::Failed;
}

TMovedListStatus SweepMovedFiles(int folderFd, const QByteArray& folder,
                                 const std::function<bool(const TMovedFile&)>& keep, int* unread) {
    const QByteArray path = ListPath(folder);
    const TLockedList list(folderFd, false);
    if (list.Fd() < 0) {
        if (list.Status().Result == TMovedListResult::Failed && list.Status().Error == ENOENT) return {};
        LogFailure(kLineSweepOpen, "SweepMovedFiles", "The storage folder's list cannot be opened", path,
                   list.Status());
        return list.Status();
    }
    QByteArray bytes;
    if (!ReadAll(list.Fd(), bytes)) {
        const TMovedListStatus status = Fail(TMovedListResult::Failed, errno);
        LogFailure(kLineSweepRead, "SweepMovedFiles", "The storage folder's list cannot be read", path,
                   status);
        return status;
    }
    QHash<QByteArray, qsizetype> at;
    int namesNothing = 0;
    const QList<TMovedFile> entries = Entries(bytes, at, &namesNothing);
    // A file of the user's at the list's name, or one a killed note left empty: no list, left as it is.
    if (entries.isEmpty()) {
        const TMovedListStatus status = Fail(TMovedListResult::Unsafe, 0, kHoldsNoEntry);
        LogFailure(kLineNoEntry, "SweepMovedFiles", "The file at the storage folder's list name is no list",
                   path, status);
        return status;
    }
    if (unread) *unread = namesNothing;
    QByteArray rewritten;
    for (const TMovedFile& entry : entries)
        if (keep(entry)) WriteEntry(rewritten, entry);
    if (rewritten == bytes) return {};
    // Still under the lock: a note waiting for it finds the new list, or none.
    if (rewritten.isEmpty()) {
        if (::unlinkat(folderFd, kMovedListName, 0) == 0) return {};
        const TMovedListStatus status = Fail(TMovedListResult::Failed, errno);
        LogFailure(kLineSweepRemove, "SweepMovedFiles", "The storage folder's list cannot be removed", path,
                   status);
        return status;
    }
    const TMovedListStatus status = Rewrite(folderFd, rewritten);
    if (!status.Ok())
        LogFailure(kLineSweepRewrite, "SweepMovedFiles", "The storage folder's list cannot be rewritten",
                   path, status);
    return status;
}

bool SweepMovedFiles(const QByteArray& folder, const std::function<bool(const TMovedFile&)>& keep) {
    const TFd dir(::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0) {
        LogFailure(kLineSweepOpen, "SweepMovedFiles", "The storage folder's list cannot be opened",
                   ListPath(folder), Fail(TMovedListResult::Failed, errno));
        return false;
    }
    return SweepMovedFiles(dir.Get(), folder, keep).Ok();
}
