// TScanListPartition: the images of the image pool that belong to no group
// yet, waiting for a later image that matches them.
//
// The nodes form one doubly linked list in ascending order of the bit count of
// each image's plain hash variant (its bucket, 0 .. 128), the newest first
// within a bucket; Buckets[b] is the first node of bucket b. A search yields,
// in that order, the nodes whose images match the searched image's hash.
// Without the rotation and negative options a match lies within T buckets of
// the image's own (two hashes differ in at least the difference of their bit
// counts), so PartitionFindNext walks only those; with either option a turned
// or negative copy may have any bit count, and the whole list is walked.
// Candidates gives the same nodes in the same order through an index of the
// hashes, at a cost that does not grow with the list.
//
// The partition owns its nodes, not their items. Not thread-safe: one search
// at a time (End belongs to the search in progress), under the pool's
// matching lock. The items' hashes must not change while they are in it.
#pragma once

#include "scan/analysers/ImageHashIndex.h"

#include <cstdint>
#include <vector>

namespace nsScan {
class TScanContext;
class TScanItem;
} // namespace nsScan

struct TPartitionNode {
    TPartitionNode* Previous = nullptr;
    TPartitionNode* Next = nullptr;
    nsScan::TScanItem* Item = nullptr;
    std::int32_t Bucket = 0;
    std::uint32_t Id = 0; // the order of insertion: a later node has a larger id
};

class TScanListPartition {
public:
    static constexpr std::int32_t kBuckets = 129;

    // threshold: T of the scan's level; the options come from the scan's criteria.
    TScanListPartition(std::int32_t bucketCount, std::int32_t threshold, const nsScan::TScanContext* scan);
    ~TScanListPartition();
    TScanListPartition(const TScanListPartition&) = delete;
    TScanListPartition& operator=(const TScanListPartition&) = delete;

    TPartitionNode* PartitionInsert(nsScan::TScanItem* item);
    void PartitionRemove(TPartitionNode* node);
    // Starts a search with a null cursor; leaves the cursor on the next matching
    // node, or null when the search is over.
    void PartitionFindNext(nsScan::TScanItem* item, TPartitionNode*& cursor);
    // Every node PartitionFindNext would yield for the item, in its order.
    void Candidates(const nsScan::TScanItem* item, std::vector<TPartitionNode*>& nodes);

    TPartitionNode* First() const;
    int Count() const { return NodeCount; }

    const nsScan::TScanContext* Scan;
    const std::int32_t BucketCount;
    const std::int32_t Threshold;
    std::vector<TPartitionNode*> Buckets;
    TPartitionNode* End = nullptr;

private:
    bool Matches(const nsScan::TScanItem* item, const TPartitionNode* node) const;
    TPartitionNode* FirstFrom(std::int32_t bucket) const;

    bool Rotation;
    bool Negative;
    TImageHashSet Index;
    TPartitionNode* Last = nullptr; // the list's last node
    std::vector<TPartitionNode*> NodesById;
    std::vector<std::uint32_t> Found;
    std::uint32_t NextId = 0;
    int NodeCount = 0;
};
