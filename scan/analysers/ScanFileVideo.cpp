#include "scan/analysers/ScanFileVideo.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"

namespace nsScan {

namespace {

constexpr TPoolLogLines kLines{496, 455, 216, 226, 230, 161, 164, 182, 196, 257};
constexpr char kSource[] = "ScanFileVideo";

} // namespace

// ---- the pool ----

TScanFileVideo::TScanFileVideo(TScanHost* scan, TMediaType poolType)
    : TAnalyserPool(scan, poolType, kSource, kLines, scan->Env.CrcRules.Video),
      Match(*this, scan->Criteria.Sensibility) {
    Groups->SetLocking(true);
    ReferentCriterion = scan->Params.ReferentFileVideo;
    IdentifySubGroups = scan->Params.IdentifySubGroupsVideo;
}

// Reading the rows may delete the frame rows of changed files: the calling thread uses TVSH too.
void TScanFileVideo::PrepareStart() {
    TVSH().RegisterThread();
    LoadItemRows(true);
    if (!Host->Params.DoNotProcessExcludedItems) SetItemsStatus(isToAnalyse);
    Match.MapFileIds();
}

TScanWorkerTh* TScanFileVideo::NewWorker(int index) {
    return new TScanFileVideoTh(index, this);
}

void TScanFileVideo::StopWorker(TScanWorkerTh* worker) {
    static_cast<TScanFileVideoTh*>(worker)->Reader->SetAbort();
    worker->Terminate();
}

// ---- the worker ----

TScanFileVideoTh::TScanFileVideoTh(int index, TScanFileVideo* pool)
    : TScanWorkerTh(index, pool),
      Reader(pool->ReaderFactory ? pool->ReaderFactory() : std::make_unique<TAVcodecFrameReader>()),
      VideoPool(pool) {}

void TScanFileVideoTh::RetreiveData(TScanItem* item) {
    RetreiveVideoData(*item, *Reader);
}

void TScanFileVideoTh::Run() {
    TF().RegisterThread();
    TVSH().RegisterThread();
    RunMediaRanges();
}

// The range's videos become candidates only in their range's turn: a video
// analysed ahead of the ranges before it must not change what they match.
void TScanFileVideoTh::MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) {
    for (const TScanItem* item : Analysed)
        VideoPool->Match.SetReady(item);
    Analysed.clear();
    VideoPool->MatchVideoRange(range, update);
}

// A file that cannot be analysed is left out of this scan; the worker goes on.
void TScanFileVideoTh::AnalyseItem(TScanItem* item) {
    BeginItem(item);
    std::exception_ptr failure;
    if (!ReadItem(item, failure)) {
        EndItem();
        return;
    }
    try {
        if (failure) std::rethrow_exception(failure);
        Analysed.push_back(item);
    } catch (ExceptionEx& e) {
        item->SetStatus(isExcludedThisScan);
        e.Detail += "\nFilename=" + GetFullFileName(item->File); // a plain line break, as every log text here
        Pool->LogException(e);
    } catch (const Exception& e) {
        item->SetStatus(isExcludedThisScan);
        Pool->Log(Pool->Lines.ItemError, "Run", e.Message, llError,
                  "Filename=" + GetFullFileName(item->File));
    }
    EndItem();
}

void TScanFileVideoTh::Unregister() {
    if (Scan->Env.DB && Scan->Env.DB->TVSH) TVSH().UnregisterThread();
    TScanWorkerTh::Unregister();
}

} // namespace nsScan
