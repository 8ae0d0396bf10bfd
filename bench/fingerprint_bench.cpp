// Speed of the fingerprints and file CRCs; prints "name: value" lines.
//
//   crc64_vs_zlib_crc32           CRC-64 throughput over zlib's crc32 throughput, same buffer, same run
//   image_hash_per_s              16 x 16 grids hashed per CPU second
//   audio_fingerprint_realtime_x  seconds of 44.1 kHz stereo audio fingerprinted per CPU second
//   video_frame_hash_per_s        1280 x 720 grey frames hashed per CPU second
#include "BenchSupport.h"
#include "decoding/FrameBitmap.h"
#include "fingerprint/AudioHash.h"
#include "fingerprint/CRC3264.h"
#include "fingerprint/Dct2d.h"
#include "fingerprint/Videohash.h"

#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace {

// Each result is added into this volatile value so the hashing work counts as used and cannot be
// dropped.
volatile std::uint64_t sink;

// The best of a few passes: the least disturbed one.
double BestSeconds(const std::function<void()>& work, int passes = 3) {
    // Starts far above any real time, so the first pass always sets the best.
    double best = 1e30;
    for (int p = 0; p < passes; p++) {
        const double start = CpuSeconds();
        work();
        best = std::min(best, CpuSeconds() - start);
    }
    return best;
}

std::uint32_t lcg = 12345;
// A fixed seed gives the same buffers on every run; the multiply wraps modulo 2^32 because the
// arithmetic is unsigned.
std::uint32_t Next() {
    return lcg = lcg * 1664525u + 1013904223u;
}

void Crc() {
    // This is 256 MiB (268,435,456 bytes), a multiple of 4, so the loop below fills it exactly
    // with 32-bit words.
    const std::size_t size = std::size_t{256} << 20;
    std::vector<std::uint8_t> buffer(size);
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t v = Next();
        std::memcpy(buffer.data() + i, &v, 4);
    }
    const double crc64 = BestSeconds([&] { sink = sink + Crc64Update(0, buffer.data(), buffer.size()); });
    const double zlib = BestSeconds([&] {
        uLong c = crc32(0, Z_NULL, 0);
        // zlib's crc32 takes a uInt length, so the buffer is fed in pieces of at most 1 GiB; at
        // 256 MiB that is a single call.
        for (std::size_t at = 0; at < size; at += 1 << 30)
            c = crc32(c, buffer.data() + at, static_cast<uInt>(std::min<std::size_t>(1 << 30, size - at)));
        sink = sink + c;
    });
    // The table-driven CRC-64 gets only one pass.
    const double table =
        BestSeconds([&] { sink = sink + Crc64UpdateTable(0, buffer.data(), buffer.size()); }, 1);
    std::printf("crc64_gb_per_s: %.2f\n", size / crc64 / 1e9);
    std::printf("crc64_table_gb_per_s: %.2f\n", size / table / 1e9);
    std::printf("zlib_crc32_gb_per_s: %.2f\n", size / zlib / 1e9);
    // This is the time ratio zlib over CRC-64, so above 1 means CRC-64 is faster: 0.50 s against
    // 0.25 s prints 2.00.
    std::printf("crc64_vs_zlib_crc32: %.2f\n", zlib / crc64);
}

void Image() {
    TDCT2D dct(16, 16);
    for (auto& row : dct.X)
        for (auto& cell : row)
            cell = Next() % (255 * 900);
    std::printf("image_hash_per_s: %.0f\n", Rate([&] { sink = sink + dct.ImageHash()[5]; }));
}

void Audio() {
    const int rate = 44100, seconds = 20;
    // The samples are interleaved stereo, 2 × 44,100 × 20 = 1,764,000 values.
    std::vector<std::int16_t> pcm(std::size_t{2} * rate * seconds);
    double phase = 0;
    for (std::size_t i = 0; i < pcm.size() / 2; i++) {
        // The left channel's pitch drifts between 100 and 500 Hz, with noise from -1000 to 999
        // added; the right channel runs at 2.1 times its phase, with no noise.
        phase += 2 * M_PI * (300 + 200 * std::sin(i * 1e-5)) / rate;
        pcm[2 * i] = static_cast<std::int16_t>(8000 * std::sin(phase) + (Next() % 2000) - 1000);
        pcm[2 * i + 1] = static_cast<std::int16_t>(5000 * std::sin(2.1 * phase));
    }
    TAudioHash engine;
    double audioSeconds = 0;
    const double perSecond = Rate([&] {
        TAudioStreamInfo info;
        info.SampleRate = rate;
        info.Channels = 2;
        info.BytesPerSample = 2;
        info.BlockAlign = 4;
        info.DurationMs = seconds * 1000;
        engine.InitNewAudio(&info);
        const std::int64_t block = 4096;
        // Positions count stereo frames, hence the 2 * at offset; a zero from AddSamples ends the
        // feed early.
        for (std::int64_t at = 0; at < rate * seconds; at += block)
            if (engine.AddSamples(pcm.data() + 2 * at, std::min<std::int64_t>(block, rate * seconds - at)) ==
                0)
                break;
        engine.ComputeAudioHash(&info);
        // The duration is taken from the frames the engine actually took, so 10 fingerprints a
        // second of 20 s each prints 200.
        audioSeconds = static_cast<double>(engine.totalFrames) / rate;
        sink = sink + info.Fingerprint[3];
    });
    std::printf("audio_fingerprint_realtime_x: %.0f\n", perSecond * audioSeconds);
}

void Video() {
    const int w = 1280, h = 720;
    std::vector<std::uint8_t> grey(std::size_t{w} * h);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            grey[std::size_t{w} * y + x] =
                static_cast<std::uint8_t>(60 + 60 * std::sin(x * 0.02) * std::cos(y * 0.015) + Next() % 30);
    // The frame is wrapped once; each pass hashes the same bytes, and only the time stamp
    // advances.
    const std::vector<std::uint8_t> bmp = GreyToBMP(grey.data(), w, h, w);
    TVideoHash state;
    CreateFrameHasher(state);
    TFrameMaps maps;
    state.SetTarget(&maps, 600000);
    std::int32_t time = 0;
    std::printf("video_frame_hash_per_s: %.0f\n",
                Rate([&] { sink = sink + state.HashFrame(bmp.data(), bmp.size(), time++); }));
    FreeFrameHasher(state);
}

} // namespace

int main() {
    // The four measures run in turn.
    Crc();
    Image();
    Audio();
    Video();
    return 0;
}
