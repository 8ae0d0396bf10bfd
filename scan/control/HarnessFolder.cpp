/*
 * Takes an exclusive hold on a database folder: the path is checked with stat and made when
 * missing, refused when it is not a folder, and reported when others can read it. The folder is
 * then opened and locked with a non-blocking flock. The descriptor stays in Handle until the
 * destructor closes it, which lets go of the lock.
 */
#include "scan/control/HarnessFolder.h"

#include "core/LibGen.h"
#include "platform/Folders.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nsScan {

THarnessFolder::~THarnessFolder() {
    if (Handle >= 0) close(Handle); // lets go of the hold
}

UnicodeString THarnessFolder::Take(const UnicodeString& path, UnicodeString& warning) {
    const QByteArray bytes = QFile::encodeName(path);
    struct stat st {};
    if (stat(bytes.constData(), &st) != 0) {
        // Any stat failure other than a missing path refuses at once.
        if (errno != ENOENT) return path + ": " + SysErrorText(errno, 0);
        // errno is cleared so the text reports only an error left by ForceDirectories.
        errno = 0;
        if (!ForceDirectories(path))
            return "cannot create the folder " + path + ": " + SysErrorText(errno, 0);
    } else if (!S_ISDIR(st.st_mode)) {
        return "not a folder: " + path;
    } else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        warning = "the folder " + path + " is readable by other users; its mode is left as it is";
    }
    Handle = open(bytes.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Handle < 0) return path + ": " + SysErrorText(errno, 0);
    // With LOCK_NB, a folder held by another scan fails at once with EWOULDBLOCK instead of
    // waiting.
    if (flock(Handle, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(Handle);
        // Handle is reset so the destructor does not close the descriptor again.
        Handle = -1;
        if (error == EWOULDBLOCK) return "another scan holds the database in " + path;
        return path + ": " + SysErrorText(error, 0);
    }
    return {};
}

} // namespace nsScan
