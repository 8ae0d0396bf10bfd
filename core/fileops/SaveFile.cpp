#include "core/fileops/SaveFile.h"

#include "core/LibGen.h"
#include "core/Logs.h"
#include "core/fileops/EntryAct.h"
#include "core/fileops/FileOps.h"
#include "core/fileops/FileOpsInternal.h"
#include "core/fileops/LeftoverSweep.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLineModeNotKept = 4620;
constexpr int kLineTempLeft = 4621;
constexpr int kTempTries = 16;
constexpr char kTempTag[] = "save";

// The volume has no unnamed files: the kernel or the file system lacks O_TMPFILE.
bool LacksUnnamed(int error) {
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

} // namespace

TSaveFile::TSaveFile(const QString& path) : Path(path) {}

TSaveFile::~TSaveFile() {
    Drop();
}

bool TSaveFile::Fail(const QString& where, int error) {
    FErrorString = where + ": " + SysErrorText(error, 0);
    Drop();
    return false;
}

void TSaveFile::Drop() {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
    Unnamed = false;
    if (!TempName.isEmpty() && ::unlinkat(FolderFd, TempName.constData(), 0) != 0 && errno != ENOENT)
        LogEntry("SaveFile", kLineTempLeft, "Drop", "Cannot remove the temporary file.", llWarning,
                 Path + " (" + QFile::decodeName(TempName) + ")", errno, false);
    TempName.clear();
    Note.reset(); // the hidden name is gone or has the name
    Sweep.reset();
    if (FolderFd >= 0) ::close(FolderFd);
    FolderFd = -1;
}

bool TSaveFile::Open() {
    Drop();
    FErrorString.clear();
    const QByteArray path = QFile::encodeName(Path);
    const QByteArray folder = PathFolder(path);
    Name = PathName(path);
    const QString folderText = QFile::decodeName(folder);
    if (!IsValidFileNameBytes(Name)) return Fail(Path, EINVAL);
    FolderFd = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (FolderFd < 0) return Fail(folderText, errno);
    // What a save or a command killed midway left goes first.
    Sweep = std::make_unique<TLeftoverSweep>();
    Sweep->SweepKilledCommands();
    Fd = ::openat(FolderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    Unnamed = Fd >= 0;
    if (!Unnamed && !LacksUnnamed(errno)) return Fail(folderText, errno);
    if (!Unnamed) {
        Note = std::make_unique<TTemporaryNote>(Sweep.get());
        for (int attempt = 0; Fd < 0; ++attempt) {
            const QByteArray temp = TemporaryName(kTempTag);
            Fd = ::openat(FolderFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0666);
            if (Fd >= 0) {
                TempName = temp;
            } else if (errno != EEXIST || attempt + 1 == kTempTries) {
                return Fail(folderText, errno);
            }
        }
        Note->Made(FolderFd, TempName, false);
    }
    // A regular file that is replaced keeps its permissions: set before a byte is written.
    struct stat st {};
    if (::fstatat(FolderFd, Name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(Fd, st.st_mode & 0777) != 0)
        LogEntry("SaveFile", kLineModeNotKept, "Open", "The replaced file's permissions are not kept.",
                 llWarning, Path, errno, false);
    return true;
}

bool TSaveFile::Write(const char* data, qint64 size) {
    if (Fd < 0) return Fail(Path, EBADF);
    while (size > 0) {
        const ssize_t written = ::write(Fd, data, static_cast<size_t>(size));
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail(Path, errno);
        }
        if (written == 0) return Fail(Path, EIO);
        data += written;
        size -= written;
    }
    return true;
}

bool TSaveFile::LinkIn() {
    // Nothing at the name: the file takes it at once, and never has a name of its own.
    if (nsFileOps::LinkUnnamed(Fd, FolderFd, Name) == 0) return true;
    if (errno != EEXIST) return Fail(Path, errno);
    Note = std::make_unique<TTemporaryNote>(Sweep.get());
    for (int attempt = 0; TempName.isEmpty(); ++attempt) {
        const QByteArray temp = TemporaryName(kTempTag);
        if (nsFileOps::LinkUnnamed(Fd, FolderFd, temp) == 0)
            TempName = temp;
        else if (errno != EEXIST || attempt + 1 == kTempTries)
            return Fail(Path, errno);
    }
    Note->Made(FolderFd, TempName, false);
    FileOpStepReached(fsSaveLinked);
    // Within the folder: an entry at the name, a link included, is replaced and not followed.
    if (::renameat(FolderFd, TempName.constData(), FolderFd, Name.constData()) != 0) return Fail(Path, errno);
    TempName.clear();
    return true;
}

bool TSaveFile::Commit() {
    if (Fd < 0) return Fail(Path, EBADF);
    FileOpStepReached(fsSaveWritten);
    if (::fsync(Fd) != 0) return Fail(Path, errno);
    if (Unnamed) {
        if (!LinkIn()) return false;
        Drop(); // synced: a close says nothing more
        return true;
    }
    const int fd = Fd;
    Fd = -1;
    if (::close(fd) != 0) return Fail(Path, errno);
    // Within the folder: an entry at the name, a link included, is replaced and not followed.
    if (::renameat(FolderFd, TempName.constData(), FolderFd, Name.constData()) != 0) return Fail(Path, errno);
    TempName.clear();
    Drop();
    return true;
}

void TSaveFile::Cancel() {
    Drop();
}
