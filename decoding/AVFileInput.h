// The reader's own access to a video file for the demuxer.
//
// The file is opened by the reader (not by the libraries), as a regular file
// only and without following a final symbolic link, and the demuxer reads it
// through callbacks. The demuxer then gets an empty protocol list, so that
// nothing inside a file (a playlist, a concatenation list, a reference to
// external media) can make it open a URL or another file.
#pragma once

#include "decoding/AVLibraries.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>

class TAVFileInput {
public:
    TAVFileInput() = default;
    ~TAVFileInput();
    TAVFileInput(const TAVFileInput&) = delete;
    TAVFileInput& operator=(const TAVFileInput&) = delete;

    // Opens the file and makes the demuxer's input; false with errno set when it cannot.
    bool Open(const QByteArray& path);
    // The input for AVFormatContext::pb; owned here.
    AVIOContext* Context() const { return context_; }
    // Frees the input; after the demuxer context is closed.
    void Close();
    // Once the flag is set, every read fails with AVERROR_EXIT; null: never. Not owned.
    void SetAbort(const std::atomic<bool>* abort) { abort_ = abort; }
    // The file's size when it was opened.
    std::int64_t Size() const { return size_; }
    // Bytes read from the file since it was opened.
    std::int64_t BytesRead() const { return bytesRead_; }

private:
    static int Read(void* opaque, std::uint8_t* buffer, int size);
    static std::int64_t Seek(void* opaque, std::int64_t offset, int whence);

    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t position_ = 0;
    std::int64_t bytesRead_ = 0;
    AVIOContext* context_ = nullptr;
    const std::atomic<bool>* abort_ = nullptr;
};
