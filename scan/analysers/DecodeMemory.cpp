#include "scan/analysers/DecodeMemory.h"

#include "scan/analysers/ImageDecoders.h"

#include <algorithm>
#include <unistd.h>

namespace {

constexpr std::int64_t kShareOfMemory = 4;        // a quarter of the physical memory
constexpr std::int64_t kLargestPictureBytes = 11; // per pixel: a progressive CMYK JPEG, decoded

} // namespace

TDecodeMemory::TDecodeMemory(std::int64_t capacity) : FCapacity(capacity) {}

TDecodeMemory& TDecodeMemory::Shared() {
    static TDecodeMemory shared(
        std::max(static_cast<std::int64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / kShareOfMemory,
                 kMaxImagePixels * kLargestPictureBytes));
    return shared;
}

std::int64_t TDecodeMemory::InUse() const {
    std::lock_guard<std::mutex> guard(Lock);
    return FInUse;
}

int TDecodeMemory::Waiting() const {
    std::lock_guard<std::mutex> guard(Lock);
    return FWaiting;
}

std::int64_t TDecodeMemory::Acquire(std::int64_t bytes) {
    bytes = std::clamp<std::int64_t>(bytes, 0, FCapacity);
    std::unique_lock<std::mutex> guard(Lock);
    ++FWaiting;
    Freed.wait(guard, [&] { return FInUse + bytes <= FCapacity; });
    --FWaiting;
    FInUse += bytes;
    return bytes;
}

void TDecodeMemory::Release(std::int64_t bytes) {
    {
        std::lock_guard<std::mutex> guard(Lock);
        FInUse -= bytes;
    }
    Freed.notify_all();
}

TDecodeMemory::TReservation::~TReservation() {
    if (Held > 0) Memory.Release(Held);
}

void TDecodeMemory::TReservation::Take(std::int64_t bytes) {
    if (Held == 0) Held = Memory.Acquire(bytes);
}
