/*
 * Opens the path without following a final symbolic link or blocking, then checks the same
 * descriptor with fstat and refuses anything but a regular file, closing it first.
 */
#include "decoding/RegularFile.h"
#include "platform/ShareClose.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int OpenRegularFile(const QByteArray& path, long long* size) {
    const int fd = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (error != 0) {
        CloseReadFile(fd);
        return -error;
    }
    *size = st.st_size;
    return fd;
}
