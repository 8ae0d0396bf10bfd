// TScanFileX and TScanFileXTh: the any-file analyser and its worker.
//
// The pool groups files that agree on the scan's property criteria and, when
// the criteria ask for identical contents, whose contents are equal by the
// staged CRC comparison. Before its workers start, all its items are merged
// into one list sorted by the scan's sort key; a worker takes ranges of whole
// runs of equal keys and compares each free item with every later free item of
// its run. A match leaves the comparisons at once (status 3 for this scan) and
// joins the group of the first earlier item of its run that matched it. When
// contents are compared, the same groups are found through an index of the
// files' CRC stages instead of pair by pair.
//
// Pool 0 of every scan is one (pool type 0, any file). In similar mode at the
// identical level the scan uses one per chosen media type (1 image, 2 video,
// 3 audio); the members of their groups then get their media information.
// Image members get what the picture header says (JPEG, PNG, BMP, GIF),
// video members the video reader's stream details, audio members the audio
// reader's, each read through the content path (a link's target): the readers
// open no link.
#pragma once

#include "scan/analysers/AnalyserPool.h"
#include "scan/analysers/ScanCompare2CRC.h"

#include <memory>
#include <vector>

class TAVcodec;
class TAudioInfoData;

namespace nsScan {

class TScanFileX : public TAnalyserPool {
public:
    TScanFileX(TScanHost* scan, TMediaType poolType);

protected:
    void PrepareStart() override;
    TScanWorkerTh* NewWorker(int index) override;
    bool ReplacesCrashedWorkers() const override { return false; }
    // The groups in the order of their runs, whichever worker finished first.
    void WorkersEnded() override;
    // A video reader in the middle of a file is asked to give up first.
    void StopWorker(TScanWorkerTh* worker) override;
};

class TScanFileXTh : public TScanWorkerTh {
public:
    TScanFileXTh(int index, TScanFileX* pool);
    ~TScanFileXTh() override;

    // Records a match of the current item (the group's first member).
    void AddMatch(TScanItem* current, TScanItem* match);
    // Reads and stores the item's media information once.
    void RetrieveMediaInfo(TScanItem* item);
    void RetrieveImageInfo(TScanItem* item);
    void RetrieveVideoInfo(TScanItem* item);
    void RetrieveAudioInfo(TScanItem* item);
    void AbortReader();

protected:
    void Run() override;
    const char* DestructorName() const override { return "~TScanFileXTh"; }
    const char* EndingText() const override { return "Ending thread"; }

private:
    // Compares current with the later free items of its run; false when the worker must leave.
    bool CompareRun(TItemList& list, std::int32_t first, std::int32_t last);
    // With identical contents asked: the run's groups through an index of the CRC stages.
    bool GroupRunByContents(TItemList& list, std::int32_t first, std::int32_t last);
    bool ReadStages(const std::vector<TScanItem*>& items, TCrcStage stage, std::vector<TScanItem*>& read);

    TGroupItems* CurrentGroup = nullptr;
    std::unique_ptr<TAVcodec> VideoReader;       // a pool of videos only
    std::unique_ptr<TAudioInfoData> AudioReader; // a pool of audio only
};

// Free: workable and not excluded for this scan.
bool IsFreeItem(const TScanItem& item);

} // namespace nsScan
