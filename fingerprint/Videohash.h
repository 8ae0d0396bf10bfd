// The video fingerprint: 32-bit hashes of frames sampled along a video.
//
// The video reader begins with a TVideoHash: it makes the hasher once
// (CreateFrameHasher), asks GetFrameSamplingPlan where and how densely to
// sample a file, points the state at the file's frame maps (SetTarget) and
// hands each sampled frame to HashFrame as an 8-bit grey BMP file image.
// HashFrame finds the picture inside black borders, rejects frames that are
// too small or flat, sums a 16 x 16 grid of grey levels, takes its 2-D DCT
// and keeps, for rows 1-4 of the coefficients, which of columns 0-7 lie above
// their row's mean. Accepted hashes go into the frame maps.
#pragma once

#include "fingerprint/Dct2d.h"
#include "fingerprint/FrameMaps.h"

#include <cstddef>
#include <cstdint>
#include <memory>

class TFrameHasher : public TDCT2DEngine {
public:
    explicit TFrameHasher(int N);
    ~TFrameHasher();

    // The hash of the current grid: byte 3 holds row 1, ..., byte 0 row 4; bit k is column k.
    std::uint32_t Hash();
    void RowBits();

    std::uint8_t bits[16][16];
    TGridMatrix grid; // 64-bit: a cell of a large frame sums past 32 bits
};

struct TContentBox {
    std::int64_t left, top, right, bottom;
};

class TVideoHash {
public:
    // maps: the video's frame maps, owned by its scan item; null hashes nothing into them.
    void SetTarget(TFrameMaps* maps, std::int32_t durationMs);
    // bmp: length bytes of a BMP file. Returns the frame's hash, or 0 when
    // the frame is rejected, its time already has a hash, or the bitmap is
    // not one that can be read within length.
    std::uint32_t HashFrame(const std::uint8_t* bmp, std::size_t length, std::int32_t timeMs);
    TContentBox ContentBox() const;
    bool IsFlat(const TContentBox& box) const;
    std::uint32_t FrameHash();
    // Hashes with fewer than 2 or more than 30 set bits, and one noise
    // pattern, say too little to tell frames apart.
    static bool Acceptable(std::uint32_t hash);

    std::unique_ptr<TFrameHasher> hasher;
    TFrameMaps* target = nullptr;
    std::int32_t durationMs = 0;

    // The current frame's headers.
    std::uint16_t bfType = 0;
    std::uint32_t bfSize = 0, bfReserved = 0, bfOffBits = 0;
    std::uint32_t biSize = 0, biWidth = 0, biHeight = 0;
    std::uint16_t biPlanes = 0, biBitCount = 0;
    std::uint32_t biCompression = 0, biSizeImage = 0, biXPelsPerMeter = 0, biYPelsPerMeter = 0;
    std::uint32_t biClrUsed = 0, biClrImportant = 0;
    std::uint32_t bytesPerPixel = 0;
    std::uint32_t stride = 0;
    const std::uint8_t* pixels = nullptr;
    const std::uint8_t* boxOrigin = nullptr;

private:
    bool ReadHeaders(const std::uint8_t* bmp, std::size_t length);
    std::uint8_t Pixel(std::int64_t x, std::int64_t y) const {
        return pixels[y * stride + x * bytesPerPixel];
    }
};

void CreateFrameHasher(TVideoHash& state);
void FreeFrameHasher(TVideoHash& state);
void GetFrameSamplingPlan(TFramePlan& plan, std::int32_t durationMs);
