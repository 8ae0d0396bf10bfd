// Fixtures of the decoding tests: WAVE files built byte by byte, PCM signals,
// and compressed files made by the ffmpeg command-line tool.
#pragma once

#include "core/ExceptionEx.h"
#include "fingerprint/AudioStreamInfo.h"
#include "tests/support/FfmpegTool.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// Interleaved 16-bit frames: silenceMs of silence, then a chord with a slow
// tremolo, so that the fingerprint depends on every sample's place.
std::vector<std::int16_t> MakePcm(int rate, int channels, int silenceMs, int soundMs);

// The parts of a WAVE file; every field can be set wrong on purpose.
struct TWaveSpec {
    std::uint32_t fmtSize = 16;
    std::uint16_t tag = 1;
    std::uint16_t channels = 2;
    std::uint32_t rate = 44100;
    std::uint16_t bits = 16;
    int listSize = -1;      // a LIST chunk of this stated size after fmt; -1 for none
    int listBytes = -1;     // the LIST chunk's bytes in the file; -1 for its stated size
    std::string extraChunk; // a chunk id put between fmt (and LIST) and data, with 4 bytes
    std::vector<std::uint8_t> data;
    std::int64_t dataSize = -1; // the stated size; -1 for the true one
    std::int64_t riffSize = -1; // the stated size; -1 for the true one
    int trailingBytes = 0;      // bytes after the RIFF chunk
    int cutBytes = 0;           // bytes cut from the end of the file
};

QByteArray WaveBytes(const TWaveSpec& shape);
TWaveSpec PcmWave(int rate, int channels, const std::vector<std::int16_t>& pcm);
void WriteFile(const QString& path, const QByteArray& bytes);

// The record an engine gives for the PCM fed in blocks of 4096 frames. Only a
// rate that is a multiple of 6300 Hz makes the result independent of the blocks.
TAudioStreamInfo FingerprintOf(const TAudioStreamInfo& details, const std::vector<std::int16_t>& pcm);

// The message of the ExceptionEx that f throws, or "" when it throws none.
template <typename F> QString Failure(F f) {
    try {
        f();
    } catch (const ExceptionEx& e) {
        return e.Message;
    }
    return "";
}
