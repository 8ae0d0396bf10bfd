// Sound made by the tests: a tune of one plucked instrument with noise
// bursts, as interleaved 16-bit stereo frames and as WAVE files, and copies
// made by the ffmpeg command-line tool.
#pragma once

#include "tests/support/FfmpegTool.h"

#include <QByteArray>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace audiosound {

constexpr int kRate = 44100;
constexpr double kPi = 3.14159265358979323846;

// Two notes a second of one plucked "instrument" (five harmonics, a quick
// attack, an exponential decay), semitones above A3, with a short noise burst
// every 1.5 s; stereo, the right channel a little quieter.
inline std::vector<std::int16_t> Play(const std::vector<int>& notes, int seconds, int silenceMs = 0,
                                      double gain = 1.0, int rate = kRate) {
    const std::size_t silent = static_cast<std::size_t>(rate) * static_cast<std::size_t>(silenceMs) / 1000;
    const std::size_t frames = silent + static_cast<std::size_t>(rate) * static_cast<std::size_t>(seconds);
    std::vector<std::int16_t> pcm(frames * 2, 0);
    std::mt19937 random(99);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    const std::size_t noteFrames = static_cast<std::size_t>(rate) / 2;
    const std::size_t burstEvery = static_cast<std::size_t>(rate) * 3 / 2;
    const std::size_t burstFrames = static_cast<std::size_t>(rate) / 20;
    for (std::size_t f = 0; f + silent < frames; ++f) {
        const std::size_t n = f / noteFrames;
        const double t = static_cast<double>(f % noteFrames) / rate;
        const double frequency = 220.0 * std::pow(2.0, notes[n % notes.size()] / 12.0);
        double v = 0;
        for (int h = 1; h <= 5; ++h)
            v += std::sin(2 * kPi * frequency * h * t) / h;
        v *= std::min(1.0, t * 200) * std::exp(-4 * t) * 0.35;
        if (f % burstEvery < burstFrames) v += noise(random) * 0.3;
        const auto left = static_cast<std::int16_t>(std::lround(std::clamp(v * gain, -1.0, 1.0) * 32000));
        pcm[2 * (silent + f)] = left;
        pcm[2 * (silent + f) + 1] = static_cast<std::int16_t>(left * 9 / 10);
    }
    return pcm;
}

inline void PutU32(QByteArray& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void PutU16(QByteArray& b, std::uint16_t v) {
    b.append(static_cast<char>(v & 0xFF));
    b.append(static_cast<char>(v >> 8));
}

// A 16-bit stereo WAVE file of the frames.
inline QByteArray Wave(const std::vector<std::int16_t>& pcm, int rate = kRate) {
    const auto dataBytes = static_cast<std::uint32_t>(pcm.size() * 2);
    QByteArray b("RIFF");
    PutU32(b, 36 + dataBytes);
    b.append("WAVEfmt ");
    PutU32(b, 16);
    PutU16(b, 1);
    PutU16(b, 2);
    PutU32(b, static_cast<std::uint32_t>(rate));
    PutU32(b, static_cast<std::uint32_t>(rate) * 4);
    PutU16(b, 4);
    PutU16(b, 16);
    b.append("data");
    PutU32(b, dataBytes);
    b.append(reinterpret_cast<const char*>(pcm.data()), static_cast<qsizetype>(dataBytes));
    return b;
}

inline const std::vector<int> kTune{0, 4, 7, 12, 7, 4, 2, 5, 9, 5, 2, -1, 0, 3, 7, 10};
inline const std::vector<int> kOtherTune{5, 3, 0, -2, 10, 8, 12, 15, 1, 6, 11, 6, 13, 9, 4, 2};

} // namespace audiosound
