// The frame maps of one video: the accepted frame hashes, looked up by hash
// and by time, with the plan that chose where the frames were taken.
//
// The video frame hash (Videohash.h) fills them; the scan item owns them
// (scan/model/ScanItem.h) and the video analyser matches them.
#pragma once

#include <cstdint>
#include <map>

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
