#include "core/SlotBlocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

// Each size and kind is a store of its own; none is used outside this file.
template <typename TStore> class SlotBlocksTest : public ::testing::Test {
protected:
    static constexpr std::size_t kSize = TStore::kSlotSize;
    using TSlots = TStore;

    // Allocated on a thread of its own, which hands its block back as it ends.
    static std::vector<void*> AllocateOnThread(std::size_t count) {
        std::vector<void*> slots;
        std::thread([&] {
            for (std::size_t i = 0; i < count; ++i)
                slots.push_back(TSlots::Allocate());
        }).join();
        return slots;
    }
    static void FreeAll(const std::vector<void*>& slots) {
        for (void* slot : slots)
            TSlots::Free(slot);
    }
};

using Stores = ::testing::Types<TSlotBlocks<1>, TSlotBlocks<40>, TSlotBlocks<568>, TSlotBlocks<100000>,
                                TSlotBlocks<24, true>, TSlotBlocks<272, true>>;
TYPED_TEST_SUITE(SlotBlocksTest, Stores);

bool AllZero(const void* slot, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(slot);
    return std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0; });
}

// Over more than two blocks: every slot aligned, each its own bytes, all of them
// back to the system once freed, whichever thread frees them.
TYPED_TEST(SlotBlocksTest, SlotsAreAlignedApartAndAllGoBack) {
    using TSlots = typename TestFixture::TSlots;
    const std::size_t size = TestFixture::kSize;
    const std::size_t count = TSlots::SlotsPerBlock() * 2 + 3;
    const std::vector<void*> slots = TestFixture::AllocateOnThread(count);
    EXPECT_EQ(TSlots::Blocks(), 3);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(slots[i]) % alignof(std::max_align_t), 0u);
        if (TSlots::kZeroOnDemand) {
            ASSERT_TRUE(AllZero(slots[i], size)) << "slot " << i;
        }
        std::memset(slots[i], static_cast<int>(i & 0xFF), size);
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto* bytes = static_cast<const unsigned char*>(slots[i]);
        ASSERT_TRUE(std::all_of(bytes, bytes + size, [&](unsigned char b) { return b == (i & 0xFF); }))
            << "slot " << i << " overwritten";
    }
    TestFixture::FreeAll(slots);
    EXPECT_EQ(TSlots::Blocks(), 0);
}

// Freed slots are handed out again before any new block is taken, by the
// carving thread once its block is full, and by a later thread.
TYPED_TEST(SlotBlocksTest, FreedSlotsAreReused) {
    using TSlots = typename TestFixture::TSlots;
    const std::size_t perBlock = TSlots::SlotsPerBlock();
    std::vector<void*> slots = TestFixture::AllocateOnThread(perBlock);
    ASSERT_EQ(TSlots::Blocks(), 1);
    std::set<void*> freed;
    const std::size_t size = TestFixture::kSize;
    for (std::size_t i = 0; i < slots.size(); ++i)
        std::memset(slots[i], i % 2 ? 0xA5 : 0x5A, size);
    for (std::size_t i = 0; i < slots.size(); i += 2) {
        freed.insert(slots[i]);
        TSlots::Free(slots[i]);
    }
    const std::vector<void*> again = TestFixture::AllocateOnThread(freed.size());
    EXPECT_EQ(TSlots::Blocks(), 1);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), freed);
    for (void* slot : again)
        if (TSlots::kZeroOnDemand) {
            EXPECT_TRUE(AllZero(slot, size)) << "a slot handed out again";
        }
    for (std::size_t i = 1; i < slots.size(); i += 2) {
        const auto* bytes = static_cast<const unsigned char*>(slots[i]);
        ASSERT_TRUE(std::all_of(bytes, bytes + size, [](unsigned char b) { return b == 0xA5; }))
            << "slot " << i << " touched by its neighbours' reuse";
    }
    for (std::size_t i = 1; i < slots.size(); i += 2)
        TSlots::Free(slots[i]);
    EXPECT_EQ(TSlots::Blocks(), 1) << "the block still holds the slots handed out again";
    TestFixture::FreeAll(again);
    EXPECT_EQ(TSlots::Blocks(), 0);
}

// A block whose last slot is freed while its thread still carves it stays that
// thread's, and goes back once the thread ends.
TYPED_TEST(SlotBlocksTest, BlockOfALiveThreadGoesBackAtItsEnd) {
    using TSlots = typename TestFixture::TSlots;
    std::thread([] {
        void* first = TSlots::Allocate();
        TSlots::Free(first);
        EXPECT_EQ(TSlots::Blocks(), 1);
        void* second = TSlots::Allocate();
        EXPECT_EQ(TSlots::Blocks(), 1);
        TSlots::Free(second);
    }).join();
    EXPECT_EQ(TSlots::Blocks(), 0);
}

// Many threads allocating and freeing each other's slots at once.
TEST(SlotBlocksThreads, SlotsCrossThreadsWithoutLoss) {
    using TSlots = TSlotBlocks<96>;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::vector<void*>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                auto* slot = static_cast<std::uint32_t*>(TSlots::Allocate());
                *slot = static_cast<std::uint32_t>(t * kRounds + i);
                made[t].push_back(slot);
            }
        });
    for (auto& thread : threads)
        thread.join();
    threads.clear();
    std::set<void*> distinct;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_EQ(*static_cast<std::uint32_t*>(made[t][i]), static_cast<std::uint32_t>(t * kRounds + i));
            distinct.insert(made[t][i]);
        }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds));
    // Each thread frees another's slots while allocating anew.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            std::vector<void*> mine;
            for (void* slot : made[(t + 1) % kThreads]) {
                TSlots::Free(slot);
                mine.push_back(TSlots::Allocate());
            }
            for (void* slot : mine)
                TSlots::Free(slot);
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(TSlots::Blocks(), 0);
}

} // namespace
