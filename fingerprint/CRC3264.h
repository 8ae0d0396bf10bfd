// CRC-32 and CRC-64 of buffers and files.
//
// CRC-64 is the reflected CRC with the Jones polynomial (normal form
// 0xAD93D23594C935A9), without inversion: the running value passed in is the
// register, so a second piece run with the first piece's result continues the
// same CRC ("123456789" from 0 gives 0xE9C6D914C4B8D9CA). CRC-32 is the
// standard one (0xEDB88320, inverted in and out), continued the same way.
//
// TFileCRC3264 computes one CRC of a file: all bytes from a start offset, or
// a sample of 4096-byte chunks spread over them. The CRC comparison asks for
// the first 4096 bytes, then continues with the rest of the file, whole or
// sampled. The file is read with pread into views of at most 1 MiB (whole
// reading) or 1 to 2 MiB (sampling), so memory use does not grow with the
// file, and a file cut short while it is read gives an error, not a fault.
// A reader keeps its views in its thread's buffer, which files read one after
// another on that thread share; a second reader alive on the thread at the
// same time has a buffer of its own. A reader is used on the thread that
// made it.
//
// Whole-file comparison is bounded by CRC-64, so it folds 128 bytes at a time
// with carry-less multiplication where the processor has it, and falls back
// to the byte table otherwise; both give the same values.
#pragma once

#include "platform/Types.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <memory>

std::uint64_t Crc64Update(std::uint64_t running, const void* data, std::size_t length);
std::uint64_t Crc64UpdateTable(std::uint64_t running, const void* data, std::size_t length);
// True when Crc64Update folds with carry-less multiplication on this processor.
bool Crc64HasFastPath();
std::uint32_t Crc32Update(std::uint32_t running, const void* data, std::size_t length);

class TFileCRC3264 {
public:
    // byteLimit 0: the whole file. Opens the file (no symbolic link, regular
    // files only) and raises ExceptionEx when it cannot be read or is empty.
    TFileCRC3264(const UnicodeString& fileName, bool useCrc32, std::int64_t byteLimit);
    // The same for a path given as its real bytes (a name need not be UTF-8).
    TFileCRC3264(const QByteArray& path, bool useCrc32, std::int64_t byteLimit);
    ~TFileCRC3264();
    TFileCRC3264(const TFileCRC3264&) = delete;
    TFileCRC3264& operator=(const TFileCRC3264&) = delete;

    // The percentage of the file to sample (100 and above: all of it; 0 still
    // reads one chunk in two).
    void SetSampling(int percent);
    // The CRC of the data from startOffset on, continuing running. For CRC-32
    // only the low 32 bits of running count and the high 32 bits are 0.
    std::uint64_t ComputeCRC(std::int64_t startOffset, std::uint64_t running);
    // Reads the next 1 MiB block of sequential reading; true for the last one.
    bool MapNext(std::int64_t offset);
    // Makes bytes offset .. offset + length - 1 addressable at data.
    void Map(std::int64_t offset, std::int64_t length);

    int file = -1;
    std::int64_t fileSize = 0;
    std::int64_t dataSize = 0; // bytes that count: min(byte limit, file size)
    bool useCrc32;
    std::int32_t nextBlock = 0;
    std::int64_t viewSize = 0;
    std::int64_t viewOffset = 0;
    const std::uint8_t* data = nullptr;
    std::int32_t dataLength = 0;
    std::int32_t percent = 100;

private:
    void Open(const QByteArray& path, const UnicodeString& name, std::int64_t byteLimit);
    std::uint64_t Run(std::uint64_t running, const std::uint8_t* bytes, std::int64_t length) const;
    void ReadView(std::int64_t offset, std::int64_t size, int line, const char* function);
    // Room for a view of size bytes, left uninitialised: the thread's buffer when this reader holds it.
    std::uint8_t* ViewBuffer(std::int64_t size);
    bool hasView = false;
    std::uint8_t* view = nullptr; // the bytes of the current view
    bool lent = false;            // holds its thread's buffer
    std::unique_ptr<std::uint8_t[]> ownView;
    std::int64_t ownViewSize = 0;
};
