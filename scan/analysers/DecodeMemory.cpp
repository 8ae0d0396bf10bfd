#include "scan/analysers/DecodeMemory.h"

#include "scan/analysers/ImageDecoders.h"

#include <algorithm>
#include <unistd.h>

namespace {

constexpr std::int64_t kShareOfMemory = 4;        // a quarter of the physical memory
constexpr std::int64_t kLargestPictureBytes = 11; // per pixel: a progressive CMYK JPEG, decoded

} // namespace

TDecodeMemory::TDecodeMemory(std::int64_t capacity) : capacity_(capacity) {}

TDecodeMemory& TDecodeMemory::Shared() {
    static TDecodeMemory shared(
        std::max(static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / kShareOfMemory,
                 kMaxImagePixels * kLargestPictureBytes));
    return shared;
}

std::int64_t TDecodeMemory::InUse() const {
    std::lock_guard<std::mutex> guard(lock_);
    return inUse_;
}

int TDecodeMemory::Waiting() const {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_;
}

std::int64_t TDecodeMemory::Acquire(std::int64_t bytes) {
    bytes = std::clamp<std::int64_t>(bytes, 0, capacity_);
    std::unique_lock<std::mutex> guard(lock_);
    ++waiting_;
    freed_.wait(guard, [&] { return inUse_ + bytes <= capacity_; });
    --waiting_;
    inUse_ += bytes;
    return bytes;
}

void TDecodeMemory::Release(std::int64_t bytes) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        inUse_ -= bytes;
    }
    freed_.notify_all();
}

TDecodeMemory::TReservation::~TReservation() {
    if (held_ > 0) memory_.Release(held_);
}

void TDecodeMemory::TReservation::Take(std::int64_t bytes) {
    if (held_ == 0) held_ = memory_.Acquire(bytes);
}
