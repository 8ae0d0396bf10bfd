// TScanFileAudio and TScanFileAudioTh: the audio analyser and its worker.
//
// For every audio file of a work range the worker makes sure that the file's
// TF row holds an audio fingerprint: it reuses the one an earlier scan stored
// (the test is made on the item's row copy, before any lock), or locks the
// row, decodes the file through its own audio front end, and stores the
// fingerprint with the stream details, HashSet last. After the range the pool
// groups the range's items with similar recordings (TAudioMatcher).
//
// Each worker makes its audio front end at the start of its range loop and
// frees it when it ends, both on its own thread. A row that a worker locked is
// unlocked on every way out of the analysis, a decoder's exception included.
// A file that cannot be analysed keeps HashSet 0, so the next scan tries again.
#pragma once

#include "decoding/AudioInfoData.h"
#include "scan/analysers/AnalyserPool.h"
#include "scan/analysers/AudioMatcher.h"

#include <array>
#include <memory>

namespace nsScan {

// The TF columns that an analysis stores, in the order written: HashSet
// last, so that a row says it holds a fingerprint only once all is there.
extern const std::array<int, 8> AudioRowColumns;

class TScanFileAudio : public TAnalyserPool {
public:
    // The level is the scan's sensitivity (0 to 6; std::out_of_range otherwise).
    explicit TScanFileAudio(TScanHost* scan, TMediaType poolType = mtAudio);
    // Joins the workers before the matcher goes.
    ~TScanFileAudio() override;

    // On a worker's thread after its range; takes the pool's Lock. Null when nothing changed.
    std::unique_ptr<TGroupsUpdate> MatchAudioRange(const TWorkRange& range);
    void MatchAudioRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update);

    const std::uint64_t DurationTolMs;
    TAudioMatcher Matcher; // holds UngroupedByDuration

protected:
    TScanWorkerTh* NewWorker(int index) override;
};

class TScanFileAudioTh : public TScanWorkerTh {
public:
    TScanFileAudioTh(int index, TScanFileAudio* pool);

    // Leaves the item's row with a fingerprint (HashSet 1). Throws ExceptionEx.
    void RetreiveData(TScanItem* item) override;
    // With the item's row locked by this thread: decodes and stores. Throws ExceptionEx.
    void CalculateHash(TScanItem* item);

    // Made and freed on the worker's thread; null before its range loop.
    std::unique_ptr<TAudioInfoData> AudioReader;

protected:
    void Run() override;
    void MatchRange(const TWorkRange& range, std::unique_ptr<TGroupsUpdate>& update) override;
    void Unregister() override;
    const char* DestructorName() const override { return "~TScanFileAudioTh"; }

private:
    TScanFileAudio* AudioPool;
};

} // namespace nsScan
