// TAudioHash: the audio fingerprint engine.
//
// A reader calls InitNewAudio with the stream's TAudioStreamInfo, AddSamples
// with each decoded block of interleaved 16-bit frames until it returns 0 or
// the stream ends, then ComputeAudioHash. The engine skips the leading
// silence, downmixes to mono and resamples to 6300 Hz into 94500 samples
// (15 s), then hashes 32 frames of 2048 samples (8 groups of 4, 307 samples
// apart): Hann-windowed power spectrum, 16 mel-band log energies, a 16-point
// DCT and 32 sign bits of its coefficients and their differences.
//
// Resampling either takes every k-th frame (rates that are multiples of
// 6300 Hz) or interpolates linearly; the carries posI and posF join the blocks
// into one grid, so a stream may be fed in blocks of any size.
//
// One engine per reader; the buffer and transforms are built once and reused.
#pragma once

#include "fingerprint/AudioStreamInfo.h"
#include "fingerprint/DCT1D.h"
#include "fingerprint/Dft1d.h"
#include "fingerprint/MelFilterBank.h"

#include <cstdint>
#include <memory>
#include <vector>

class TAudioHash {
public:
    static constexpr int kRate = 6300;      // resampled rate, Hz
    static constexpr int kCapacity = 94500; // resampled samples kept: 15 s
    static constexpr int kFrame = 2048;     // samples per analysed frame
    static constexpr int kHop = 307;        // between the frames of a group

    TAudioHash();
    ~TAudioHash();

    // Checks the stream and resets the engine for it; raises ExceptionEx
    // (level InfoData) for a stream the engine cannot take.
    void InitNewAudio(TAudioStreamInfo* info);
    // samples: frameCount frames, frame i at byte i x BlockAlign. Returns the
    // room left in the buffer; 0 means the reader may stop.
    int AddSamples(const void* samples, std::int64_t frameCount);
    // The frame where the sound starts within this block, or -1.
    std::int64_t FindAudioStart(const std::uint8_t* samples, std::int64_t frameCount) const;
    // Writes Incomplete and Fingerprint.
    void ComputeAudioHash(TAudioStreamInfo* info);

    TAudioStreamInfo* info = nullptr;
    std::int64_t totalFrames = 0;
    std::int64_t skippedMs = -1; // -1 until the start of sound is found
    std::vector<std::int16_t> samples;
    int count = 0;
    std::int64_t capacity = kCapacity;
    float stepF = 0.0f;
    int stepI = 0; // 0: fractional path
    float posF = 0.0f;
    std::int64_t posI = 0;
    std::unique_ptr<TDFT1D> dft;
    std::unique_ptr<TDCT1D> dct;
    std::unique_ptr<TMelFilterBank> melBank;
    int hop = kHop;

private:
    int Mono(const std::uint8_t* frames, std::int64_t i) const;
    void Append(int value) { samples[count++] = static_cast<std::int16_t>(value); }
};
