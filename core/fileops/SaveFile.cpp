#include "core/fileops/SaveFile.h"

#include "core/LibGen.h"
#include "core/Logs.h"
#include "core/fileops/FileOps.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kLineModeNotKept = 4620;
constexpr int kLineTempLeft = 4621;
constexpr int kTempTries = 16;
constexpr qsizetype kTempExtra = 8; // "." before the name, "." and six characters after it

// A hidden name beside name, within the length a name may have.
QByteArray TempNameFor(const QByteArray& name) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray tail(6, 'x');
    for (char& c : tail)
        c = kChars[QRandomGenerator::global()->bounded(int(sizeof(kChars) - 1))];
    return "." + name.left(NAME_MAX - kTempExtra) + "." + tail;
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
    if (!TempName.isEmpty() && ::unlinkat(FolderFd, TempName.constData(), 0) != 0 && errno != ENOENT && Logs)
        Logs->Log("SaveFile", kLineTempLeft, "Drop", "Cannot remove the temporary file.", llWarning,
                  Path + " (" + QFile::decodeName(TempName) + ")", errno, false);
    TempName.clear();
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
    for (int attempt = 0; Fd < 0; ++attempt) {
        const QByteArray temp = TempNameFor(Name);
        Fd = ::openat(FolderFd, temp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (Fd >= 0) {
            TempName = temp;
        } else if (errno != EEXIST || attempt + 1 == kTempTries) {
            return Fail(folderText, errno);
        }
    }
    // A regular file that is replaced keeps its permissions: set before a byte is written.
    struct stat st {};
    if (::fstatat(FolderFd, Name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
        ::fchmod(Fd, st.st_mode & 0777) != 0 && Logs)
        Logs->Log("SaveFile", kLineModeNotKept, "Open", "The replaced file's permissions are not kept.",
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

bool TSaveFile::Commit() {
    if (Fd < 0) return Fail(Path, EBADF);
    if (::fsync(Fd) != 0) return Fail(Path, errno);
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
