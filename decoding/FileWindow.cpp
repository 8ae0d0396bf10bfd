/*
 * Reads a regular file one aligned window at a time into a buffer the object owns. Open checks the
 * file and fixes FileSize, Map reads the window around an offset with pread, and Close releases
 * the descriptor; each read failure is recorded with NoteReadFailure before the exception is
 * thrown.
 */
#include "decoding/FileWindow.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "core/ReadFailure.h"
#include "decoding/RegularFile.h"
#include "platform/ShareClose.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace {

const char kSource[] = "MemoryMappedFile";
const int kLineOpen = 61;
const int kLineMapping = 74;
const int kLineRead = 102;

} // namespace

// Example: multiplier 4 gives windows of 262144 bytes.
TMemoryMappedFile::TMemoryMappedFile(int multiplier)
    : WindowSize(static_cast<std::uint32_t>(multiplier) * kGranularity) {}

TMemoryMappedFile::~TMemoryMappedFile() {
    Close();
}

void TMemoryMappedFile::Open(const QByteArray& fileName, std::uint64_t maximumSize) {
    const UnicodeString name = QString::fromLocal8Bit(fileName);
    long long size = 0;
    const int fd = OpenRegularFile(fileName, &size);
    // A negative result is the error code with its sign flipped.
    if (fd < 0) {
        NoteReadFailure(-fd);
        throw ExceptionEx(kSource, kLineOpen, "Open", "CreateFile error", llError, name, -fd);
    }
    FileHandle = fd;
    const std::uint64_t fileSize = static_cast<std::uint64_t>(size);
    // A nonzero maximumSize replaces the file's size as the limit Map reads up to.
    FileSize = maximumSize != 0 ? maximumSize : fileSize;
    // A mapping of nothing is refused; so is a window of nothing.
    if (FileSize == 0) {
        Close();
        throw ExceptionEx(kSource, kLineMapping, "Open", "CreateFileMapping error", llError, name, EINVAL);
    }
}

TMappedWindow TMemoryMappedFile::Map(std::uint64_t offset) {
    HasView = false;
    if (offset >= FileSize) return {};
    // Example: with 262144-byte windows, offset 70000 reads from 65536, and the result points 4464
    // bytes in with up to 257680 bytes available, fewer near the end of FileSize.
    const std::uint64_t remainder = offset % kGranularity;
    const std::uint64_t start = offset - remainder;
    const std::uint64_t length = std::min<std::uint64_t>(WindowSize, FileSize - start);
    // The buffer grows once to a full window and is reused by later calls.
    if (View.size() < length) View.resize(WindowSize);
    std::uint64_t done = 0;
    while (done < length) {
        const ssize_t n =
            pread(FileHandle, View.data() + done, length - done, static_cast<off_t>(start + done));
        // A read interrupted by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) { // an error, or the file was cut short since it was opened
            const int code = n < 0 ? errno : EIO;
            NoteReadFailure(code);
            Close();
            throw ExceptionEx(kSource, kLineRead, "Map", "MapViewOfFile error: the window cannot be read",
                              llError, QString::asprintf("%i", code), -1);
        }
        done += static_cast<std::uint64_t>(n);
    }
    HasView = true;
    return {View.data() + remainder, length - remainder};
}

void TMemoryMappedFile::Close() {
    HasView = false;
    if (FileHandle != INVALID_HANDLE_VALUE) CloseReadFile(FileHandle);
    FileHandle = INVALID_HANDLE_VALUE;
}
