// TScanFileVideo and TScanFileVideoTh: the video analyser and its worker.
//
// The pool groups videos that show the same content: re-encoded at another
// bit rate or codec, scaled, in another container or cut at their start. At
// its start it reads every item's "TF" row, creating the missing ones, resets
// the statuses (unless excluded items stay excluded) and maps the file ids for
// the range matching. Each worker owns one video reader; a work range holds
// one video. For each workable item the worker makes sure its frame hashes are
// stored (VideoFrameHashes.h), then matches the range (TVideoRangeMatch) under
// the pool's Lock and hands the update on. Stop sets every worker's reader
// abort flag before it terminates the worker, so a decode in progress ends at
// once and its file gets status 3 for this scan.
#pragma once

#include "scan/analysers/AnalyserPool.h"
#include "scan/analysers/VideoFrameHashes.h"
#include "scan/analysers/VideoRangeMatch.h"

#include <functional>
#include <memory>
#include <vector>

namespace nsScan {

class TScanFileVideo : public TAnalyserPool {
public:
    using TReaderFactory = std::function<std::unique_ptr<TVideoFrameReader>()>;

    // poolType: mtVideo.
    TScanFileVideo(TScanHost* scan, TMediaType poolType = mtVideo);

    // The update of the range, or null when nothing changed; takes the pool's Lock.
    std::unique_ptr<TGroupsUpdate> MatchVideoRange(const TWorkRange& range) {
        return Match.MatchRange(range);
    }
    void MatchVideoRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {
        Match.MatchRange(range, update);
    }

    TVideoRangeMatch Match;
    // Makes each worker's reader: a TAVcodec unless a test sets its own. Set before StartScan.
    TReaderFactory ReaderFactory;

protected:
    void PrepareStart() override;
    TScanWorkerTh* NewWorker(int index) override;
    void StopWorker(TScanWorkerTh* worker) override;
};

class TScanFileVideoTh : public TScanWorkerTh {
public:
    TScanFileVideoTh(int index, TScanFileVideo* pool);

    // The per-item step: the item's frame hashes stored, its frame maps in memory.
    void RetreiveData(TScanItem* item) override;

    const std::unique_ptr<TVideoFrameReader> Reader;

protected:
    void Run() override;
    void AnalyseItem(TScanItem* item) override;
    void MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) override;
    void Unregister() override;
    const char* DestructorName() const override { return "~TScanFileVideoTh"; }

private:
    TScanFileVideo* const VideoPool;
    std::vector<const TScanItem*> Analysed; // of the range in hand, ready once it matches
};

} // namespace nsScan
