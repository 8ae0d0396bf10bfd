// TAudioStreamInfo: what an audio reader knows of a stream, and what the
// audio fingerprint engine (AudioHash.h) writes back into it. The readers
// (decoding/) fill it; the scan item keeps what the analyser stores.
//
// The audio worker owns one record per file and hands it zeroed to the
// reader; the reader fills the stream fields, feeds the engine and leaves the
// fingerprint fields filled for the worker to store.
#pragma once

#include "fingerprint/AudioFingerprint.h"

#include <cstdint>

struct TAudioStreamInfo {
    // Filled by the reader.
    std::int32_t SampleRate = 0;     // Hz
    std::int32_t Channels = 0;       //
    std::int32_t BytesPerSample = 0; // bytes of one channel sample; the engine takes 2 only
    std::int32_t BlockAlign = 0;     // bytes from one interleaved frame to the next
    std::uint32_t BitRate = 0;       // bits per second as the file describes the stream
    std::uint64_t FrameCount = 0;    // frames in the stream; known for WAVE files only
    std::uint32_t DurationMs = 0;
    // Written by the engine.
    std::uint32_t Incomplete = 0; // 1 when fewer than 15 s of sound were gathered
    TAudioFingerprint Fingerprint{};
    std::uint64_t DurationAfterSilenceMs = 0; // duration less the leading silence
};
