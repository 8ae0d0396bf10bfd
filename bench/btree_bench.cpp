// The index tree on the "TF" file keys: adding and finding 1,000,000 random 32-byte keys.
// Prints btree_add_per_s and btree_find_per_s (operations per second).
#include "database/DBTree.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace {

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    constexpr uint32_t kKeys = 1000000;
    using TTree = TDBTree<32>;
    std::mt19937_64 random(20261212);
    std::vector<TTree::TKey> keys(kKeys);
    for (auto& key : keys)
        for (auto& word : key)
            word = random();

    // Best of a few rounds: the first pays for page faults of fresh memory.
    double bestAdd = 0, bestFind = 0;
    uint64_t checksum = 0;
    for (int round = 0; round < 3; ++round) {
        TTree tree(true);
        auto start = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kKeys; ++i)
            tree.Add(keys[i], i + 1);
        bestAdd = std::max(bestAdd, kKeys / Seconds(start));

        std::vector<TTree::TKey> order(keys);
        std::shuffle(order.begin(), order.end(), random);
        start = std::chrono::steady_clock::now();
        for (const auto& key : order) {
            int index;
            const auto* leaf = tree.Find(key, index);
            checksum += index > 0 ? leaf->RowId(index) : 0;
        }
        bestFind = std::max(bestFind, kKeys / Seconds(start));
    }
    if (checksum != 3ull * kKeys * (kKeys + 1ull) / 2) {
        std::fprintf(stderr, "btree_bench: lookups found wrong rows\n");
        return 1;
    }
    std::printf("btree_add_per_s: %.0f\n", bestAdd);
    std::printf("btree_find_per_s: %.0f\n", bestFind);
    return 0;
}
