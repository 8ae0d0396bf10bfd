// TScanFileImage and TScanFileImageTh: the image analyser and its worker.
//
// The pool finds similar images among the image files of one scan. Each
// worker takes ranges of image items; for each item it makes sure that the
// item's "TF" row holds its TImageHash (computed from the file by its own
// TImageLoader only when no earlier scan stored it), then matches the range
// under the pool's lock: each item joins the first group, in the order the
// groups were made, that has a matching member, and takes into its group every
// matching image that belongs to no group yet; an item that matched nothing
// waits in the partition for later items. Which images match is said by
// ImageCompare.h at the threshold of the scan's sensitivity level, with the
// rotation and negative options and the criteria of a pair.
//
// Both the group members and the waiting images are found through indexes of
// their hashes (ImageHashIndex.h), so that matching an item costs about the
// same however many images the pool holds; the groups come out as a search of
// every member and every waiting image would make them.
#pragma once

#include "scan/analysers/AnalyserPool.h"
#include "scan/analysers/ImageHashIndex.h"
#include "scan/analysers/ImageLoad.h"
#include "scan/analysers/Scanlistpartition.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace nsScan {

class TScanFileImage : public TAnalyserPool {
public:
    TScanFileImage(TScanHost* scan, TMediaType poolType = mtImage);
    ~TScanFileImage() override;

    // Matches a hashed range under the pool's lock; null when no group changed.
    std::unique_ptr<TGroupsUpdate> MatchImageRange(const TWorkRange& range);
    // The same into update (made when first needed), which keeps what was matched when a read throws.
    void MatchImageRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update);
    static bool CompareImageHash(const TScanItem* a, const TScanItem* b, std::int32_t threshold,
                                 std::uint8_t rotation, std::uint8_t negative);

    const std::array<std::int32_t, 7> Threshold;
    std::unique_ptr<TScanListPartition> Partition;

protected:
    TScanWorkerTh* NewWorker(int index) override;

private:
    void JoinFirstGroup(TScanItem* item, std::unique_ptr<TGroupsUpdate>& update);
    void TakeCandidates(TScanItem* item, std::unique_ptr<TGroupsUpdate>& update);
    void AddGrouped(TScanItem* item);
    static TGroupsUpdate& UpdateOf(std::unique_ptr<TGroupsUpdate>& update, TMediaType poolType);

    // The members of the groups, found by their hashes; under Lock.
    TImageHashSet Grouped;
    std::vector<TScanItem*> GroupedItems;                   // by id in Grouped
    std::unordered_map<const TGroupItems*, int> GroupOrder; // position in the group list
    std::vector<std::uint32_t> Found;
    std::vector<TPartitionNode*> Candidates;
};

class TScanFileImageTh : public TScanWorkerTh {
public:
    TScanFileImageTh(int index, TScanFileImage* pool);

    // The per-item step: the item's row holds its hash afterwards, or ExceptionEx.
    void RetreiveData(TScanItem* item) override;
    // Computes the hash of an item that has a row and stores it in the row.
    void StoreImageHash(TScanItem* item);

    TImageLoader Loader;

protected:
    void Run() override;
    void MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) override;
    const char* DestructorName() const override { return "~TScanFileImageTh"; }

private:
    void LogProcessing(const TScanItem* item) const;
    // Takes the item's row locked by this thread, with its copy read again.
    void TakeRow(TScanItem* item);

    TScanFileImage* ImagePool;
};

} // namespace nsScan
