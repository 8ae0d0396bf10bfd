// Compare2CRC: whether two scan items have identical contents, reading no more
// of the files than needed.
//
// It tests the sizes, then a CRC-64 of the first 4096 bytes (the head), then a
// CRC-64 of the whole file or of a sampled part of it. Each value is a stage
// of the item, computed at most once per file and kept in the item's row copy
// and in its row of table "TF", so a later scan of an unchanged file reads
// nothing. The whole and sampled values continue the head value.
//
// A sampled value records the percentage it was sampled at (the row's spare
// column): two sampled values are compared only when taken at the same
// percentage, and a stored one taken at another percentage is computed again.
// Percentages are clamped to 1..100.
//
// The calling thread is registered with "TF". A stage that cannot be read
// gives the item status 3 for this scan and raises ExceptionEx whose detail
// ends with a line break, "Filename:" and the path.
#pragma once

#include "scan/model/ScanItem.h"

#include <cstdint>
#include <vector>

namespace nsScan {

enum TCrcStage : std::int32_t {
    csHead = 1,
    csWhole = 2,
    csSampled = 3,
};

constexpr std::uint64_t kCrcHeadBytes = 4096;

int ClampCrcPercent(int percent);

// The new rows of one worker's range, inserted together under one write lock
// instead of one by one: while a batch is set on a thread, a stage computed
// for a file without a row stays in the row copy (which this scan trusts)
// until Flush. A batch lost with its thread only costs the next scan a read.
class TNewRowBatch {
public:
    TNewRowBatch();
    ~TNewRowBatch();
    TNewRowBatch(const TNewRowBatch&) = delete;
    TNewRowBatch& operator=(const TNewRowBatch&) = delete;

    void Add(TScanItem* item) { Items.push_back(item); }
    void Flush();
    // Forgets the items without writing them (their pool may free them).
    void Drop() { Items.clear(); }

private:
    std::vector<TScanItem*> Items;
    TNewRowBatch* Previous;
};

// Makes sure that the item's row copy holds the stage, computing and storing it when missing
// (a file without a row gets its row, with the stage, once the stage is known).
void RetreiveData(TScanItem* item, TCrcStage stage, int percent);
// Reads one stage of one item (RetreiveData, or a caller's wrapper around it).
using TStageRead = void (*)(TScanItem* item, TCrcStage stage, int percent);
// Each stage it needs goes through read.
bool Compare2CRC(TScanItem* a, TScanItem* b, int percent, TStageRead read = RetreiveData);
// Computes one stage into the row copy and writes it to the item's row.
void CalculateCRCStage(TScanItem* item, TCrcStage stage, int percent);
// One pass over the item's file from start (limit 0: to the end).
void ComputeItemCrc(TScanItem* item, std::uint64_t& value, std::uint64_t start, std::uint64_t limit,
                    int percent);

} // namespace nsScan
