#include "core/SlotBlocks.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SLOT_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define SLOT_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define SLOT_POISON(address, size) ((void)(address), (void)(size))
#define SLOT_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace nsSlotBlocks {

// The head of a block; its slots follow. Fields under the store's lock but for
// Carved (the carving thread's) and Live.
struct TBlock {
    TStore* Store;
    TBlock* Previous = nullptr; // on the store's list of blocks with room
    TBlock* Next = nullptr;
    void* Free = nullptr;   // freed slots, linked through their first word
    std::size_t Carved = 0; // slots handed out from the block's untouched end
    std::atomic<std::size_t> Live{0};
    bool Carving = false;
    bool Listed = false;
};

namespace {

constexpr std::size_t kSlotAlign = alignof(std::max_align_t);
constexpr std::size_t kFirstSlot = (sizeof(TBlock) + 63) / 64 * 64;

std::size_t RoundedSlot(std::size_t size) {
    const std::size_t at_least = size < sizeof(void*) ? sizeof(void*) : size;
    return (at_least + kSlotAlign - 1) / kSlotAlign * kSlotAlign;
}

char* SlotAt(TBlock* block, std::size_t index) {
    return reinterpret_cast<char*>(block) + kFirstSlot + index * block->Store->SlotSize;
}

TBlock* BlockOf(void* slot) {
    return reinterpret_cast<TBlock*>(reinterpret_cast<std::uintptr_t>(slot) & ~(kBlockSize - 1));
}

void* PopFree(void*& list) {
    void* slot = list;
    SLOT_UNPOISON(slot, sizeof(void*));
    list = *static_cast<void**>(slot);
    return slot;
}

void PushFree(void*& list, void* slot, std::size_t slotSize) {
    SLOT_UNPOISON(slot, sizeof(void*));
    *static_cast<void**>(slot) = list;
    list = slot;
    SLOT_POISON(static_cast<char*>(slot) + sizeof(void*), slotSize - sizeof(void*));
}

// Under the store's lock.
void List(TStore& store, TBlock* block) {
    block->Previous = nullptr;
    block->Next = store.Partial;
    if (store.Partial) store.Partial->Previous = block;
    store.Partial = block;
    block->Listed = true;
}

void Unlist(TStore& store, TBlock* block) {
    if (block->Previous)
        block->Previous->Next = block->Next;
    else
        store.Partial = block->Next;
    if (block->Next) block->Next->Previous = block->Previous;
    block->Previous = block->Next = nullptr;
    block->Listed = false;
}

void Release(TStore& store, TBlock* block) {
    if (block->Listed) Unlist(store, block);
    SLOT_UNPOISON(block, kBlockSize);
    block->~TBlock();
    if (store.ZeroOnDemand)
        munmap(block, kBlockSize);
    else
        std::free(block);
    store.Blocks.fetch_sub(1, std::memory_order_relaxed);
}

bool HasRoom(const TBlock* block) {
    return block->Free || block->Carved < block->Store->Capacity;
}

// Under the store's lock: the carver's block goes back with its own freed slots.
void HandBack(TCarver& carver) {
    TBlock* block = carver.Block;
    if (!block) return;
    while (carver.Own)
        PushFree(block->Free, PopFree(carver.Own), carver.Store.SlotSize);
    block->Carving = false;
    carver.Block = nullptr;
    if (block->Live.load(std::memory_order_relaxed) == 0)
        Release(carver.Store, block);
    else if (HasRoom(block) && !block->Listed)
        List(carver.Store, block);
}

// Fresh zero pages, made by the system when first touched (one huge page where
// the system allows); aligned by mapping twice the size and giving back the ends.
void* MapBlock() {
    void* mapped = mmap(nullptr, 2 * kBlockSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t aligned = (start + kBlockSize - 1) & ~(kBlockSize - 1);
    if (aligned > start) munmap(mapped, aligned - start);
    const std::uintptr_t tail = start + 2 * kBlockSize - (aligned + kBlockSize);
    if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kBlockSize), tail);
    madvise(reinterpret_cast<void*>(aligned), kBlockSize, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void* AllocateBlock() {
    void* memory = std::aligned_alloc(kBlockSize, kBlockSize);
    if (!memory) throw std::bad_alloc();
    // A block is one huge page where the system allows, and made present in one
    // call: touching fresh memory page by page cost more than the rest of an item.
    // Refused on older kernels, which then fault page by page.
    madvise(memory, kBlockSize, MADV_HUGEPAGE);
    madvise(memory, kBlockSize, MADV_POPULATE_WRITE);
    return memory;
}

TBlock* NewBlock(TStore& store) {
    void* memory = store.ZeroOnDemand ? MapBlock() : AllocateBlock();
    auto* block = new (memory) TBlock{&store};
    SLOT_POISON(SlotAt(block, 0), store.Capacity * store.SlotSize);
    store.Blocks.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// Under the store's lock: a listed block with room, or a new one.
void TakeBlock(TCarver& carver) {
    TStore& store = carver.Store;
    TBlock* block = store.Partial;
    if (block)
        Unlist(store, block);
    else
        block = NewBlock(store);
    block->Carving = true;
    carver.Own = block->Free;
    block->Free = nullptr;
    carver.Block = block;
}

} // namespace

TStore::TStore(std::size_t slotSize, bool zeroOnDemand)
    : SlotSize(RoundedSlot(slotSize)), Capacity((kBlockSize - kFirstSlot) / RoundedSlot(slotSize)),
      ZeroOnDemand(zeroOnDemand) {}

TCarver::~TCarver() {
    std::lock_guard guard(Store.Lock);
    HandBack(*this);
}

void* Allocate(TCarver& carver) {
    TBlock* block = carver.Block;
    if (!block || (!carver.Own && block->Carved == carver.Store.Capacity)) {
        std::lock_guard guard(carver.Store.Lock);
        HandBack(carver);
        TakeBlock(carver);
        block = carver.Block;
    }
    const bool used = carver.Own != nullptr;
    void* slot = used ? PopFree(carver.Own) : SlotAt(block, block->Carved++);
    SLOT_UNPOISON(slot, carver.Store.SlotSize);
    if (used && carver.Store.ZeroOnDemand) std::memset(slot, 0, carver.Store.SlotSize);
    block->Live.fetch_add(1, std::memory_order_relaxed);
    return slot;
}

void Free(void* slot) noexcept {
    if (!slot) return;
    TBlock* block = BlockOf(slot);
    TStore& store = *block->Store;
    std::lock_guard guard(store.Lock);
    PushFree(block->Free, slot, store.SlotSize);
    if (block->Live.fetch_sub(1, std::memory_order_relaxed) == 1 && !block->Carving)
        Release(store, block);
    else if (!block->Carving && !block->Listed)
        List(store, block);
}

} // namespace nsSlotBlocks
