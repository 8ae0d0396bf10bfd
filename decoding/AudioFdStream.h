// CROStream: a read-only input stream over a file descriptor, the only way
// the audio readers of compressed files read a file.
//
// Open takes the real byte path, refuses a symbolic link at the last
// component and anything that is not a regular file (a pipe or a device
// would block or never end), and keeps the descriptor. Reads use pread at a
// 64-bit position of the stream's own, so files of 2 GiB and more are read
// whole. Context() is the FFmpeg I/O context over it, made on first use;
// the stream owns both and closes the file when it is destroyed.
#pragma once

#include <QByteArray>

#include <cstdint>

struct AVIOContext;

class CROStream {
public:
    CROStream() = default;
    ~CROStream();
    CROStream(const CROStream&) = delete;
    CROStream& operator=(const CROStream&) = delete;

    // 0, or a negative FFmpeg error made from the system error.
    int Open(const QByteArray& fileName);
    // Up to size bytes at the position; 0 at the end of the file, negative on an error.
    int Read(std::uint8_t* buffer, int size);
    // whence 0, 1, 2 as for lseek; AVSEEK_SIZE gives the size. Negative on an error.
    std::int64_t Seek(std::int64_t offset, int whence);
    // The I/O context for FFmpeg; null when it cannot be made.
    AVIOContext* Context();

    int FileHandle = -1;
    std::int64_t Position = 0;
    std::int64_t Size = 0;

private:
    AVIOContext* context_ = nullptr;
};
