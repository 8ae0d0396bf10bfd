/*
 * Implements CROStream. Read and Seek keep a position of their own over the descriptor that
 * OpenRegularFile gives. Context wraps them as FFmpeg callbacks that cast the opaque pointer back
 * to the stream, so the stream must outlive the context.
 */
#include "decoding/AudioFdStream.h"

#include "decoding/AVLibraries.h"
#include "decoding/RegularFile.h"

#include <cerrno>
#include <unistd.h>

namespace {

const int kBufferSize = 65536;

int ReadPacket(void* opaque, std::uint8_t* buffer, int size) {
    const int n = static_cast<CROStream*>(opaque)->Read(buffer, size);
    // FFmpeg expects AVERROR_EOF, not 0, at the end of input.
    return n == 0 ? AVERROR_EOF : n;
}

std::int64_t SeekPacket(void* opaque, std::int64_t offset, int whence) {
    // AVSEEK_FORCE is only a hint bit; clearing it lets the switch in Seek match the plain whence
    // values.
    return static_cast<CROStream*>(opaque)->Seek(offset, whence & ~AVSEEK_FORCE);
}

} // namespace

CROStream::~CROStream() {
    if (context_ != nullptr) {
        AV.av_freep(&context_->buffer);
        AV.avio_context_free(&context_);
    }
    if (FileHandle >= 0) close(FileHandle);
}

int CROStream::Open(const QByteArray& fileName) {
    long long size = 0;
    const int fd = OpenRegularFile(fileName, &size);
    if (fd < 0) return AVERROR(-fd);
    FileHandle = fd;
    Size = size;
    Position = 0;
    return 0;
}

int CROStream::Read(std::uint8_t* buffer, int size) {
    for (;;) {
        const ssize_t n = pread(FileHandle, buffer, static_cast<std::size_t>(size), Position);
        // A read cut short by a signal is retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        Position += n;
        return static_cast<int>(n);
    }
}

std::int64_t CROStream::Seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    switch (whence) {
    case AVSEEK_SIZE:
        return Size;
    case SEEK_SET:
        break;
    case SEEK_CUR:
        base = Position;
        break;
    case SEEK_END:
        base = Size;
        break;
    default:
        return AVERROR(EINVAL);
    }
    // For example, at Position 100, SEEK_CUR with -101 fails and -100 gives 0; a seek past Size is
    // allowed.
    if (offset < -base) return AVERROR(EINVAL);
    Position = base + offset;
    return Position;
}

AVIOContext* CROStream::Context() {
    if (context_ != nullptr) return context_;
    auto* buffer = static_cast<std::uint8_t*>(AV.av_malloc(kBufferSize));
    if (buffer == nullptr) return nullptr;
    context_ = AV.avio_alloc_context(buffer, kBufferSize, 0, this, ReadPacket, nullptr, SeekPacket);
    // When the context fails, nothing else owns the buffer, so it is freed here.
    if (context_ == nullptr) AV.av_free(buffer);
    return context_;
}
