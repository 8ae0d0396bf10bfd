/*
 * Turns interleaved 16-bit audio into a 32-word fingerprint. InitNewAudio checks the stream and
 * resets the counters and resampling carries. AddSamples locates the start of sound in the first
 * block that has one, then downmixes and resamples each block into the fixed sample buffer.
 * ComputeAudioHash hashes the buffer only when it is full. The calls must come in that order,
 * since AddSamples and Mono read info, which InitNewAudio sets.
 */
#include "fingerprint/AudioHash.h"

#include "core/ExceptionEx.h"

#include <cmath>
#include <cstring>

namespace {

const std::uint32_t kMinDurationMs = 15000;

ExceptionEx StreamError(int line, const QString& message, const QString& detail) {
    return ExceptionEx("AudioHash", line, "InitNewAudio", message, 32, detail, -1);
}

// Bits 0 to 11 hold the signs of c[1] to c[12], bits 12 to 22 those of the 11 differences, and
// bits 23 to 31 those of the 9 differences of differences, 32 bits in all; c[0] is not used.
std::uint32_t FrameWord(const float* c) {
    std::uint32_t word = 0;
    for (int k = 0; k < 12; k++)
        if (c[k + 1] > 0) word |= 1u << k;
    long double D[12]; // D[k] = c_k - c_(k+1), k = 1 .. 11
    for (int k = 1; k <= 11; k++) {
        D[k] = static_cast<long double>(c[k]) - c[k + 1];
        if (D[k] > 0) word |= 1u << (12 + k - 1);
    }
    // The first six and the tenth difference pass through a float cell, the others do not.
    long double R[11];
    for (int k = 1; k <= 10; k++)
        R[k] = (k <= 6 || k == 10) ? static_cast<long double>(static_cast<float>(D[k])) : D[k];
    for (int k = 1; k <= 9; k++)
        if (R[k] - R[k + 1] > 0) word |= 1u << (23 + k - 1);
    return word;
}

} // namespace

TAudioHash::TAudioHash()
    : samples(kCapacity, 0), dft(std::make_unique<TDFT1D>(kFrame, false)), dct(std::make_unique<TDCT1D>(16)),
      melBank(std::make_unique<TMelFilterBank>()) {}

TAudioHash::~TAudioHash() = default;

void TAudioHash::InitNewAudio(TAudioStreamInfo* streamInfo) {
    info = streamInfo;
    if (info->DurationMs < kMinDurationMs)
        throw StreamError(314, "Cannot process this audio file. Audio stream duration too short.",
                          "Duration: " + QString::number(info->DurationMs) +
                              "ms. Should be greater or equal to " + QString::number(kMinDurationMs) + "ms.");
    if (info->SampleRate < kRate)
        throw StreamError(317, "Cannot process this audio file. Audio stream sample rate too low.",
                          "Sample rate: " + QString::number(info->SampleRate) +
                              "Hz. Should be greater or equal to " + QString::number(kRate) + "Hz.");
    if (info->BytesPerSample != 2)
        throw StreamError(321, "Cannot process this audio file. Channel sample size should be 2 bytes.",
                          "This file has " + QString::number(info->BytesPerSample) +
                              " bytes channel sample size.");
    // A frame must hold the samples that are read from it (the first two channels).
    if (info->Channels < 1)
        throw StreamError(324, "Cannot process this audio file. Invalid channel count.",
                          "Channels: " + QString::number(info->Channels) + ".");
    // Mono reads the first 2 bytes of each frame, or the first 4 with two or more channels; 2
    // bytes per channel covers both cases.
    if (info->BlockAlign < 2LL * info->Channels)
        throw StreamError(327, "Cannot process this audio file. Invalid block alignment.",
                          "Block align: " + QString::number(info->BlockAlign) + " bytes for " +
                              QString::number(info->Channels) + " channels.");
    totalFrames = 0;
    skippedMs = -1;
    // 44100 Hz gives exactly 7, so every 7th frame is taken; 48000 Hz gives about 7.619, so stepI
    // is 0 and the interpolating path runs.
    const long double ratio = info->SampleRate / 6300.0L;
    stepF = static_cast<float>(ratio);
    stepI = ratio == info->SampleRate / kRate ? info->SampleRate / kRate : 0;
    posF = 0.0f;
    posI = 0;
    count = 0;
}

int TAudioHash::Mono(const std::uint8_t* frames, std::int64_t i) const {
    const std::uint8_t* frame = frames + i * info->BlockAlign;
    std::int16_t s0, s1;
    std::memcpy(&s0, frame, 2);
    if (info->Channels >= 2)
        std::memcpy(&s1, frame + 2, 2);
    else
        s1 = s0;
    return (s0 + s1) >> 1; // floor of the mean
}

std::int64_t TAudioHash::FindAudioStart(const std::uint8_t* frames, std::int64_t frameCount) const {
    // At 44100 Hz the threshold is 150; below 6615 Hz it would exceed 1000, and the second test
    // takes over.
    const int threshold = 6615000 / info->SampleRate;
    std::int64_t i = 0;
    for (; i < frameCount; i++) {
        const int magnitude = std::abs(Mono(frames, i));
        if (magnitude >= threshold || magnitude > 1000) break;
    }
    if (i >= frameCount) return -1;
    // Follow the rising edge: the sound starts just after its first peak.
    int previous = std::abs(Mono(frames, i));
    for (i++; i < frameCount; i++) {
        const int magnitude = std::abs(Mono(frames, i));
        if (magnitude < previous) return i;
        previous = magnitude;
    }
    return -1;
}

int TAudioHash::AddSamples(const void* data, std::int64_t frameCount) {
    if (frameCount <= 0) return static_cast<int>(capacity - count);
    const std::uint8_t* frames = static_cast<const std::uint8_t*>(data);
    totalFrames += frameCount;
    std::int64_t remaining = frameCount;
    // Silent blocks are counted in totalFrames before being dropped, so the skipped time spans
    // them: two silent blocks of 4410 frames and a start at 441 in the third give (8820 + 441) x
    // 1000 / 44100 = 210 ms.
    if (skippedMs == -1) {
        const std::int64_t d = FindAudioStart(frames, frameCount);
        if (d == -1) return static_cast<int>(capacity - count);
        skippedMs = ((totalFrames - frameCount + d) * 1000) / info->SampleRate;
        // A stream longer than its stated duration leaves nothing, not a wrapped count.
        info->DurationAfterSilenceMs =
            skippedMs < info->DurationMs ? static_cast<std::uint32_t>(info->DurationMs - skippedMs) : 0;
        frames += d * info->BlockAlign;
        remaining = frameCount - d;
    }

    if (stepI != 0) {
        // Counts the grid positions below remaining: remaining 100, posI 3 and stepI 7 give 14
        // positions, 3 to 94, and posI becomes 1, the next position's offset in the following
        // block.
        const std::int64_t n = remaining <= posI ? 0 : (remaining - posI + stepI - 1) / stepI;
        for (std::int64_t t = 0; t < n && count < capacity; t++)
            Append(Mono(frames, posI + t * stepI));
        posI = posI + n * stepI - remaining;
    } else {
        const float end = static_cast<float>(remaining);
        std::int64_t k = 0;
        for (;; k++) {
            const long double p = posF + k * static_cast<long double>(stepF);
            if (!(p < end)) break;
            // Continues rather than breaks when the buffer is full, so k still counts every
            // position and the carry below stays right.
            if (count >= capacity) continue;
            const double pd = static_cast<double>(p);
            std::int64_t u = static_cast<std::int64_t>(static_cast<float>(std::floor(pd)));
            // Huge blocks round positions in float; never read past the block.
            if (u > remaining - 1) u = remaining - 1;
            const int a = Mono(frames, u);
            int value = a;
            // Interpolates towards the next frame only when that frame lies before the block's
            // last one; otherwise frame u is taken as it is.
            if (u + 1 < remaining - 1)
                value = static_cast<int>((static_cast<long double>(pd) - u) * (Mono(frames, u + 1) - a) + a);
            Append(value);
        }
        // The next block's first position is posF + k x stepF - end: posF 0, stepF 7.619 and end
        // 100 give k 14 and about 6.67.
        posF = static_cast<float>(
            stepF - ((end - static_cast<long double>(posF)) - (k - 1) * static_cast<long double>(stepF)));
    }
    return static_cast<int>(capacity - count);
}

void TAudioHash::ComputeAudioHash(TAudioStreamInfo* out) {
    out->Incomplete = 0;
    out->Fingerprint.fill(0);
    if (count != capacity) {
        out->Incomplete = 1;
        return;
    }
    // G spaces the 8 groups so that the last frame ends inside the buffer: (94500 - 2969) / 7 =
    // 13075, and the last frame ends at 7 x 13075 + 921 + 2048 = 94494.
    const std::int64_t G = (capacity - (3 * hop + kFrame)) / 7;
    for (int g = 0; g < 8; g++)
        for (int j = 0; j < 4; j++) {
            const std::int16_t* frame = samples.data() + g * G + j * hop;
            if (dft->isPowerOfTwo)
                dft->PowerSpectrumFFT(frame, true);
            else
                dft->PowerSpectrumDFT(frame, true);
            melBank->Apply(dft->spectrum);
            if (dct->isPowerOfTwo)
                dct->FastDCT(melBank->energies.data());
            else
                dct->MatrixDCT(melBank->energies.data());
            out->Fingerprint[4 * g + j] = FrameWord(dct->output.data());
        }
}
