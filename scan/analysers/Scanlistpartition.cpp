/*
 * Implements the ungrouped-image list as one chain with no head pointer of its own: it starts at
 * the first nonempty bucket's head and ends at Last. Every insert and remove updates the chain,
 * the bucket heads, the hash index and the id table together, so the chain walk and the index
 * lookup see the same nodes.
 */
#include "scan/analysers/Scanlistpartition.h"

#include "scan/model/ScanContext.h"
#include "scan/model/ScanItem.h"

#include <algorithm>

namespace {

constexpr std::int32_t kMaxBucket = 128;

std::int32_t PlainBits(const nsScan::TScanItem* item) {
    return HashVariantBits(HashVariant(item->Row.Hash, kPlainVariant));
}

} // namespace

TScanListPartition::TScanListPartition(std::int32_t bucketCount, std::int32_t threshold,
                                       const nsScan::TScanContext* scan)
    : Scan(scan), BucketCount(bucketCount), Threshold(threshold),
      Buckets(static_cast<std::size_t>(bucketCount), nullptr), Rotation(scan->Criteria.ImageRotSym != 0),
      Negative(scan->Criteria.Negative != 0), Index(threshold, Rotation, Negative) {}

TScanListPartition::~TScanListPartition() {
    TPartitionNode* node = First();
    while (node) {
        TPartitionNode* next = node->Next;
        delete node;
        node = next;
    }
}

// Returns the head of the first nonempty bucket at or after bucket (a negative start counts as 0),
// or null when every later bucket is empty.
TPartitionNode* TScanListPartition::FirstFrom(std::int32_t bucket) const {
    for (std::int32_t b = std::max(bucket, 0); b < BucketCount; b++)
        if (Buckets[static_cast<std::size_t>(b)]) return Buckets[static_cast<std::size_t>(b)];
    return nullptr;
}

TPartitionNode* TScanListPartition::First() const {
    return FirstFrom(0);
}

TPartitionNode* TScanListPartition::PartitionInsert(nsScan::TScanItem* item) {
    auto* node = new TPartitionNode;
    node->Item = item;
    node->Bucket = PlainBits(item);
    node->Id = NextId++;
    // The node goes before the head of the next nonempty bucket: with A in bucket 3 and B in
    // bucket 7, a bucket-5 node lands between A and B, and a bucket-3 node lands before A.
    TPartitionNode* before = FirstFrom(node->Bucket);
    if (before) {
        node->Next = before;
        node->Previous = before->Previous;
        if (before->Previous) before->Previous->Next = node;
        before->Previous = node;
    } else {
        // No later bucket has nodes: the node goes last.
        node->Previous = Last;
        if (Last) Last->Next = node;
        Last = node;
    }
    Buckets[static_cast<std::size_t>(node->Bucket)] = node;
    if (NodesById.size() <= node->Id) NodesById.resize(node->Id + 1);
    NodesById[node->Id] = node;
    Index.Add(node->Id, item->Row.Hash);
    NodeCount++;
    return node;
}

void TScanListPartition::PartitionRemove(TPartitionNode* node) {
    TPartitionNode*& first = Buckets[static_cast<std::size_t>(node->Bucket)];
    // The bucket's head passes to the next node only if that node shares the bucket; otherwise the
    // bucket becomes empty.
    if (first == node) first = node->Next && node->Next->Bucket == node->Bucket ? node->Next : nullptr;
    if (Last == node) Last = node->Previous;
    if (node->Previous) node->Previous->Next = node->Next;
    if (node->Next) node->Next->Previous = node->Previous;
    Index.Remove(node->Id);
    NodesById[node->Id] = nullptr;
    NodeCount--;
    delete node;
}

bool TScanListPartition::Matches(const nsScan::TScanItem* item, const TPartitionNode* node) const {
    return CompareImageHashes(item->Row.Hash, node->Item->Row.Hash, Threshold, Rotation, Negative);
}

void TScanListPartition::PartitionFindNext(nsScan::TScanItem* item, TPartitionNode*& cursor) {
    if (!cursor) {
        // Example without options: an item in bucket 40 with T 5 searches buckets 35 to 45, and
        // End is the head of the first nonempty bucket from 46; with either option the range is 0
        // to 128, so with 129 buckets End is null and the walk runs to the list's end.
        std::int32_t lo = 0, hi = kMaxBucket;
        if (!Rotation && !Negative) {
            const std::int32_t p = PlainBits(item);
            lo = std::max(p - Threshold, 0);
            hi = std::min(p + Threshold, kMaxBucket);
        }
        End = hi + 1 < BucketCount ? FirstFrom(hi + 1) : nullptr;
        cursor = Threshold < 0 ? nullptr : FirstFrom(lo);
        // A negative threshold, or a range holding no node, ends the search at once.
        if (!cursor || cursor == End) {
            cursor = nullptr;
            return;
        }
        if (Matches(item, cursor)) return;
    }
    for (;;) {
        cursor = cursor->Next;
        if (!cursor || cursor == End) {
            cursor = nullptr;
            return;
        }
        if (Matches(item, cursor)) return;
    }
}

void TScanListPartition::Candidates(const nsScan::TScanItem* item, std::vector<TPartitionNode*>& nodes) {
    nodes.clear();
    // Found is a member buffer reused by every call; sorting by bucket, then by falling id,
    // restores the chain's order, newest first within a bucket.
    Index.Find(item->Row.Hash, Found);
    for (const std::uint32_t id : Found)
        nodes.push_back(NodesById[id]);
    std::sort(nodes.begin(), nodes.end(), [](const TPartitionNode* a, const TPartitionNode* b) {
        return a->Bucket != b->Bucket ? a->Bucket < b->Bucket : a->Id > b->Id;
    });
}
