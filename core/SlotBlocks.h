// TSlotBlocks: storage for objects of one size made by the hundred thousand on
// one thread and freed later, on any thread (a scan's items).
//
// Slots are carved from blocks of 2 MiB, aligned to their size, so that a slot
// finds its block by its address. Each thread carves its own block without a
// lock; a new block is asked for as one huge page and made present at once,
// rather than one fault per page. A freed slot goes back to its block and is handed out again by
// the next thread that carves that block; a block whose slots are all free goes
// back to the system. Each slot size has one store, which lives as long as the
// program.
//
// A store made for plain data that may wait (ZeroOnDemand) works the other way
// round: its blocks are mapped but no page is made until a slot on it is first
// touched, and every slot comes zeroed. Such a block too is asked for as one
// huge page, so that its first touch makes the whole block in one fault
// rather than one per page. Its slots must hold no pointer to the heap: the
// leak checker does not look into them.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace nsSlotBlocks {

constexpr std::size_t kBlockSize = std::size_t{1} << 21; // a huge page

struct TBlock;

// The blocks of one slot size that no thread carves and that have room.
struct TStore {
    TStore(std::size_t slotSize, bool zeroOnDemand);
    const std::size_t SlotSize; // a multiple of the strictest alignment
    const std::size_t Capacity; // slots per block
    const bool ZeroOnDemand;
    std::mutex Lock;
    TBlock* Partial = nullptr;
    std::atomic<int> Blocks{0};
};

// One thread's block of a store, with the freed slots it took over with it.
struct TCarver {
    explicit TCarver(TStore& store) : Store(store) {}
    ~TCarver(); // hands the block back
    TCarver(const TCarver&) = delete;
    TCarver& operator=(const TCarver&) = delete;
    TStore& Store;
    TBlock* Block = nullptr;
    void* Own = nullptr;
};

// Throws std::bad_alloc when no block can be had.
void* Allocate(TCarver& carver);
void Free(void* slot) noexcept;

} // namespace nsSlotBlocks

template <std::size_t SlotSize, bool ZeroOnDemand = false> class TSlotBlocks {
public:
    static constexpr std::size_t kSlotSize = SlotSize;
    static constexpr bool kZeroOnDemand = ZeroOnDemand;
    static void* Allocate() { return nsSlotBlocks::Allocate(Carver()); }
    static void Free(void* slot) noexcept { nsSlotBlocks::Free(slot); }
    // Blocks held from the system now.
    static int Blocks() { return Store().Blocks.load(); }
    static std::size_t SlotsPerBlock() { return Store().Capacity; }

private:
    static nsSlotBlocks::TStore& Store() {
        // Never freed: slots may be freed by threads that end after static destruction.
        static auto* store = new nsSlotBlocks::TStore(SlotSize, ZeroOnDemand);
        return *store;
    }
    static nsSlotBlocks::TCarver& Carver() {
        thread_local nsSlotBlocks::TCarver carver(Store());
        return carver;
    }
};
