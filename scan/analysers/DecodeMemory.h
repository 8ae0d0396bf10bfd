// TDecodeMemory: the pixel memory that all image loaders may hold at once.
//
// Each decode reserves what its picture will take (known from the header,
// before the decoding library allocates anything for the picture) and gives
// it back when the picture is freed. A reservation waits while the others hold too much, so that all
// workers decoding large pictures at once cannot take the machine's memory;
// a picture larger than the whole allowance waits until it is alone.
// Reservations are never nested, so waiting cannot deadlock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

class TDecodeMemory {
public:
    explicit TDecodeMemory(std::int64_t capacity);
    TDecodeMemory(const TDecodeMemory&) = delete;
    TDecodeMemory& operator=(const TDecodeMemory&) = delete;

    // The process's allowance: a quarter of the physical memory, and at least
    // one picture at the pixel cap.
    static TDecodeMemory& Shared();

    // Memory held by one decode; released by its destructor.
    class TReservation {
    public:
        explicit TReservation(TDecodeMemory& memory) : Memory(memory) {}
        ~TReservation();
        TReservation(const TReservation&) = delete;
        TReservation& operator=(const TReservation&) = delete;
        // Waits until bytes are free, then holds them (once per reservation).
        void Take(std::int64_t bytes);

    private:
        TDecodeMemory& Memory;
        std::int64_t Held = 0;
    };

    std::int64_t Capacity() const { return FCapacity; }
    std::int64_t InUse() const;
    int Waiting() const;

private:
    std::int64_t Acquire(std::int64_t bytes);
    void Release(std::int64_t bytes);

    const std::int64_t FCapacity;
    mutable std::mutex Lock;
    std::condition_variable Freed;
    std::int64_t FInUse = 0;
    int FWaiting = 0;
};
