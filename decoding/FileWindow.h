// TMemoryMappedFile: a file read one window at a time.
//
// A window is a fixed multiple of 65536 bytes (the allocation granularity the
// geometry was designed around) and always starts at a multiple of 65536.
// Map(offset) reads the window that holds the offset and returns a pointer to
// that byte with the count of bytes that follow it inside the window, so a
// caller walking a file forward can ask for any byte offset and read in place.
//
// On this platform the window is read with pread into a buffer the object
// owns, not mapped: a file cut short by another program while it is read
// gives an error, not a crash. Only regular files are opened, never through a
// symbolic link at the last component. The WAVE reader (ReadWave.h) derives
// from this class and is its only user.
//
// One object reads one file at a time and belongs to one thread. A
// TMappedWindow stays valid until the next Map, Close or the destruction.
#pragma once

#include "platform/Types.h"

#include <QByteArray>

#include <cstdint>
#include <vector>

struct TMappedWindow {
    const std::uint8_t* Data = nullptr; // the byte at the requested offset; null at or past the end
    std::uint64_t Available = 0;        // bytes readable from Data to the end of the window
};

class TMemoryMappedFile {
public:
    static constexpr std::uint32_t kGranularity = 65536;

    explicit TMemoryMappedFile(int multiplier);
    ~TMemoryMappedFile();
    TMemoryMappedFile(const TMemoryMappedFile&) = delete;
    TMemoryMappedFile& operator=(const TMemoryMappedFile&) = delete;

    // Opens the file; maximumSize 0 means the size of the file. Expects a
    // closed object. Throws ExceptionEx ("MemoryMappedFile", level Error).
    void Open(const QByteArray& fileName, std::uint64_t maximumSize);
    // Drops the current window and reads the one that holds the offset.
    TMappedWindow Map(std::uint64_t offset);
    // Releases the window and the file; closing a closed object does nothing.
    void Close();

    HANDLE FileHandle = INVALID_HANDLE_VALUE;
    std::uint32_t WindowSize;
    std::uint64_t FileSize = 0;

protected:
    bool HasView = false;
    std::vector<std::uint8_t> View; // the window's bytes, WindowSize long once used
};
