/*
 * Lets the demuxer read a local regular file through its own callbacks. Open checks the file and
 * wraps it in a context whose Read and Seek callbacks share position_ as the file offset. Close
 * frees the context and the descriptor, and should come after the demuxer context is closed.
 */
#include "decoding/AVFileInput.h"

#include "core/ReadFailure.h"
#include "platform/ShareClose.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kBufferSize = 64 * 1024;

} // namespace

TAVFileInput::~TAVFileInput() {
    Close();
}

bool TAVFileInput::Open(const QByteArray& path) {
    // Reopening first releases any earlier context and descriptor.
    Close();
    // Non-blocking, so that a FIFO cannot hold the reader; only regular files are read.
    fd_ = open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        NoteReadFailure(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        // A failed fstat sets errno, but a non-regular file does not, so EINVAL stands in. errno
        // is set again after Close.
        const int error = errno ? errno : EINVAL;
        NoteReadFailure(error);
        Close();
        errno = error;
        return false;
    }
    size_ = st.st_size;
    position_ = 0;
    bytesRead_ = 0;
    auto* buffer = static_cast<unsigned char*>(AV.av_malloc(kBufferSize));
    if (buffer != nullptr)
        context_ = AV.avio_alloc_context(buffer, kBufferSize, 0, this, Read, nullptr, Seek);
    if (context_ == nullptr) {
        AV.av_free(buffer);
        Close();
        errno = ENOMEM;
        return false;
    }
    return true;
}

void TAVFileInput::Close() {
    if (context_ != nullptr) {
        // The demuxer may have replaced the buffer; the one in use is freed.
        AV.av_freep(&context_->buffer);
        AV.avio_context_free(&context_);
    }
    if (fd_ >= 0) CloseReadFile(fd_);
    fd_ = -1;
}

int TAVFileInput::Read(void* opaque, std::uint8_t* buffer, int size) {
    auto* self = static_cast<TAVFileInput*>(opaque);
    if (self->abort_ != nullptr && self->abort_->load(std::memory_order_relaxed)) return AVERROR_EXIT;
    ssize_t n;
    do
        n = pread(self->fd_, buffer, static_cast<std::size_t>(size), self->position_);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        NoteReadFailure(errno);
        return AVERROR(errno);
    }
    if (n == 0) return AVERROR_EOF;
    self->position_ += n;
    self->bytesRead_ += n;
    return static_cast<int>(n);
}

std::int64_t TAVFileInput::Seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<TAVFileInput*>(opaque);
    std::int64_t target;
    // With AVSEEK_FORCE masked off, a forced seek is handled like a plain one.
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE:
        return self->size_;
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = self->position_ + offset;
        break;
    case SEEK_END:
        target = self->size_ + offset;
        break;
    default:
        return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    // A target past the end is accepted; the next Read then returns AVERROR_EOF.
    self->position_ = target;
    return target;
}
