/*
 * Keeps a folder's list of moved files as relative paths, each ended by a NUL, in a file inside
 * that folder. Every note and sweep first gets a TLockedList. It opens the list, takes an
 * exclusive flock and checks that the locked file is still the one the path names, retrying when a
 * sweep replaced it. NoteMovedFile parses the list with Entries and appends a path that is not yet
 * there. SweepMovedFiles filters the entries through keep and rewrites the list through a
 * temporary file and rename, or removes it when no entry remains. Failures are logged through
 * LogFailure and returned.
 */
#include "core/MovedList.h"

#include "core/Logs.h"

#include <QFile>
#include <QList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The source and the line values that tag each log entry, one value per failure site.
constexpr char kSource[] = "MovedList";
constexpr int kLineNoteOpen = 40;
constexpr int kLineNoteWrite = 42;
constexpr int kLineSweepOpen = 44;
constexpr int kLineSweepRead = 46;
constexpr int kLineSweepRemove = 48;
constexpr int kLineSweepRewrite = 50;
// A list replaced this many times while one waited for it: give up.
constexpr int kMaxReopens = 100;

void LogFailure(int line, const char* function, const char* description, const QByteArray& path, int error) {
    // Without a log, a failure is only returned to the caller.
    if (Logs)
        Logs->Log(kSource, line, function, description, llWarning, QFile::decodeName(path), error, false);
}

// The list's descriptor, locked; closing it releases the lock.
class TLockedList {
public:
    // Opens and locks the list; Fd() is -1 and Error() says why when that fails
    // (ENOENT when there is no list and none is to be made).
    TLockedList(const QByteArray& path, bool create) {
        // Each pass opens, locks and checks the file; after kMaxReopens replacements, FFd stays -1
        // with EAGAIN.
        for (int attempt = 0; attempt < kMaxReopens; ++attempt) {
            const int fd =
                ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0), 0600);
            if (fd < 0) {
                FError = errno;
                return;
            }
            int locked = 0;
            // This is a blocking exclusive lock, retried when a signal interrupts the wait.
            do
                locked = ::flock(fd, LOCK_EX);
            while (locked != 0 && errno == EINTR);
            struct stat held {
            }, named{};
            // The locked file must still be the one the path names, with the same device and
            // inode. A sweep that renamed a new list over it, or removed it, while this waited
            // fails the check and the loop opens the path again; with create false, reopening a
            // removed list ends in ENOENT.
            if (locked == 0 && ::fstat(fd, &held) == 0 && ::lstat(path.constData(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                FFd = fd;
                return;
            }
            // A failed check records EAGAIN and tries again, while a failed lock keeps its errno
            // and ends the attempts.
            FError = locked != 0 ? errno : EAGAIN;
            ::close(fd);
            if (locked != 0) return;
            // Replaced or removed by a sweep while this waited: the folder's list is another file now.
        }
    }
    ~TLockedList() {
        if (FFd >= 0) ::close(FFd);
    }
    TLockedList(const TLockedList&) = delete;
    TLockedList& operator=(const TLockedList&) = delete;
    int Fd() const { return FFd; }
    int Error() const { return FError; }

private:
    int FFd = -1;
    int FError = 0;
};

bool ReadAll(int fd, QByteArray& bytes) {
    bytes.clear();
    char buffer[65536];
    // Reads from offset 0 whatever the file position is, 64 KiB at a time, until end of file.
    for (off_t at = 0;;) {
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
        // Writes at the descriptor's current position.
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of zero bytes sets EIO, so the caller logs a real error code.
            if (n == 0) errno = EIO;
            return false;
        }
        done += n;
    }
    return true;
}

// A relative path that stays inside the folder and is not the list itself.
bool IsInsidePath(const QByteArray& relative) {
    // The list's own name is refused, so keep is never asked about the list itself.
    if (relative.isEmpty() || relative.startsWith('/') || relative == kMovedListName) return false;
    for (const QByteArray& part : relative.split('/'))
        if (part.isEmpty() || part == "." || part == "..") return false;
    return true;
}

// The complete entries, each once, in list order; a last entry without its NUL is left out.
QList<QByteArray> Entries(const QByteArray& bytes) {
    QList<QByteArray> entries;
    // Only the text up to the last NUL counts: a, NUL, b, NUL, c gives a and b.
    const qsizetype end = bytes.lastIndexOf('\0');
    if (end < 0) return entries;
    for (const QByteArray& entry : bytes.left(end).split('\0'))
        if (IsInsidePath(entry) && !entries.contains(entry)) entries << entry;
    return entries;
}

QByteArray Serialized(const QList<QByteArray>& entries) {
    QByteArray bytes;
    for (const QByteArray& entry : entries)
        bytes += entry + '\0';
    return bytes;
}

QByteArray ListPath(const QByteArray& folder) {
    return folder + "/" + kMovedListName;
}

} // namespace

TMovedNote NoteMovedFile(const QByteArray& folder, const QByteArray& movedPath) {
    // For example, folder /s and path /s/a/b give a/b; /s itself does not start with /s/ and so
    // counts as outside.
    const QByteArray prefix = folder.endsWith('/') ? folder : folder + "/";
    if (!folder.startsWith('/') || !movedPath.startsWith(prefix)) return TMovedNote::Outside;
    const QByteArray relative = movedPath.mid(prefix.size());
    if (!IsInsidePath(relative)) return TMovedNote::Outside;
    const QByteArray path = ListPath(folder);
    // The list is made if it is missing, and it stays locked until return.
    const TLockedList list(path, true);
    if (list.Fd() < 0) {
        LogFailure(kLineNoteOpen, "NoteMovedFile", "The storage folder's list cannot be opened", path,
                   list.Error());
        return TMovedNote::Failed;
    }
    QByteArray bytes;
    bool written = ReadAll(list.Fd(), bytes);
    // A path that is already listed is not written again.
    if (written && Entries(bytes).contains(relative)) return TMovedNote::Noted;
    // A cut-short entry goes first, so that the new one is not joined to it.
    const qsizetype whole = bytes.lastIndexOf('\0') + 1;
    // A tail without its NUL is cut off first: for a, NUL, b the value of whole is 2, so the file
    // is truncated to 2 and the entry is written from there. The seek is needed because ReadAll
    // leaves the file position at 0.
    written = written && (whole == bytes.size() || ::ftruncate(list.Fd(), whole) == 0) &&
              ::lseek(list.Fd(), whole, SEEK_SET) == whole && WriteAll(list.Fd(), relative + '\0');
    if (!written) {
        // errno comes from whichever read, truncate, seek or write failed.
        LogFailure(kLineNoteWrite, "NoteMovedFile",
                   "A moved file cannot be noted in the storage folder's list", movedPath, errno);
        return TMovedNote::Failed;
    }
    return TMovedNote::Noted;
}

bool SweepMovedFiles(const QByteArray& folder, const std::function<bool(const QByteArray&)>& keep) {
    const QByteArray path = ListPath(folder);
    // No create: a missing list means there is nothing to sweep.
    const TLockedList list(path, false);
    if (list.Fd() < 0) {
        if (list.Error() == ENOENT) return true;
        LogFailure(kLineSweepOpen, "SweepMovedFiles", "The storage folder's list cannot be opened", path,
                   list.Error());
        return false;
    }
    QByteArray bytes;
    if (!ReadAll(list.Fd(), bytes)) {
        LogFailure(kLineSweepRead, "SweepMovedFiles", "The storage folder's list cannot be read", path,
                   errno);
        return false;
    }
    QList<QByteArray> kept;
    // keep sees each valid, unique entry once, and the paths it rejects leave the list.
    for (const QByteArray& entry : Entries(bytes))
        if (keep(entry)) kept << entry;
    const QByteArray rewritten = Serialized(kept);
    // The bytes are unchanged only when every entry was kept and none was invalid, repeated or cut
    // short; an existing empty list also ends here and stays.
    if (rewritten == bytes) return true;
    // Still under the lock: a note waiting for it finds the new list, or none.
    if (kept.isEmpty()) {
        // The list is removed while still locked, so a waiting note finds the path gone and makes
        // a new list.
        if (::unlink(path.constData()) == 0) return true;
        LogFailure(kLineSweepRemove, "SweepMovedFiles", "The storage folder's list cannot be removed", path,
                   errno);
        return false;
    }
    int error = 0;
    // The new list is made beside the old one, so rename replaces it within one file system in a
    // single step.
    QByteArray temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errno;
    } else {
        // fsync runs before rename, so the name never points at a file whose data is still
        // unwritten.
        if (!WriteAll(fd, rewritten) || ::fsync(fd) != 0) error = errno;
        ::close(fd);
        if (error == 0 && ::rename(temporary.constData(), path.constData()) != 0) error = errno;
        // On any failure the temporary file is removed and the old list stays as it was.
        if (error != 0) ::unlink(temporary.constData());
    }
    if (error != 0) {
        LogFailure(kLineSweepRewrite, "SweepMovedFiles", "The storage folder's list cannot be rewritten",
                   path, error);
        return false;
    }
    return true;
}
