// TScanItem: one file of a scan.
//
// For now it holds what the video frame hash fills: the frame maps, created
// and freed by the scan model, with the file's sampling plan.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

// Where and how densely a video is sampled (GetFrameSamplingPlan).
struct TFramePlan {
    std::int32_t TooShort = 0; // 1: too short to sample, no frame is hashed
    std::int32_t StartMs = 0;
    std::int32_t SpanMs = 0;
    std::int32_t StepMs = 0;
};

// The accepted frame hashes of one video, looked up both ways.
struct TFrameMaps {
    std::multimap<std::uint32_t, std::int32_t> TimesByHash; // frame hash -> time (ms), unsigned order
    std::map<std::int32_t, std::uint32_t> HashesByTime;     // time (ms) -> frame hash, one per time
    TFramePlan Plan;
};

class TScanItem {
public:
    TScanItem();
    ~TScanItem();
    TScanItem(const TScanItem&) = delete;
    TScanItem& operator=(const TScanItem&) = delete;

    void CreateFrameMaps();
    void FreeFrameMaps();
    // Null until CreateFrameMaps.
    TFrameMaps* FrameMaps() const { return frameMaps_.get(); }

private:
    std::unique_ptr<TFrameMaps> frameMaps_;
};
