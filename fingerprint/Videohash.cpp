#include "fingerprint/Videohash.h"

#include "core/Logs.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template <typename T> T ReadLE(const std::uint8_t* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

const std::uint32_t kNoisyHash = 0xFEFEFEFE;

std::uint64_t SumBytes(const std::uint8_t* p, std::int64_t n) {
    std::uint64_t sum = 0;
    std::int64_t i = 0;
#if defined(__SSE2__)
    // Sums of absolute differences against zero add 16 bytes into two 64-bit lanes.
    __m128i lanes = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16)
        lanes = _mm_add_epi64(lanes, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)),
                                                  _mm_setzero_si128()));
    std::uint64_t halves[2];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), lanes);
    sum = halves[0] + halves[1];
#endif
    for (; i < n; i++)
        sum += p[i];
    return sum;
}

} // namespace

TFrameHasher::TFrameHasher(int N) {
    Init(N);
    grid.assign(N, std::vector<std::int64_t>(N, 0));
    std::memset(bits, 2, sizeof bits);
}

TFrameHasher::~TFrameHasher() {
    Release();
}

void TFrameHasher::RowBits() {
    for (int i = 1; i <= 4; i++) {
        long double sum = 0.0L;
        for (int j = 0; j < 8; j++)
            sum += D[i][j];
        const long double mean = 0.125L * sum;
        for (int j = 0; j < 8; j++)
            bits[i][j] = D[i][j] > mean ? 1 : 0;
    }
}

std::uint32_t TFrameHasher::Hash() {
    if (N == 8 || N == 16)
        FastTransform(grid);
    else
        Transform(grid);
    RowBits();
    std::uint32_t value = 0;
    for (int i = 1; i <= 4; i++) {
        std::uint32_t byte = 0;
        for (int j = 0; j < 8; j++)
            byte += static_cast<std::uint32_t>(bits[i][j]) << j;
        value = value * 256 + byte;
    }
    return value;
}

void CreateFrameHasher(TVideoHash& state) {
    state.hasher = std::make_unique<TFrameHasher>(16);
}

void FreeFrameHasher(TVideoHash& state) {
    state.hasher.reset();
}

void TVideoHash::SetTarget(TFrameMaps* maps, std::int32_t duration) {
    target = maps;
    durationMs = duration;
}

bool TVideoHash::ReadHeaders(const std::uint8_t* bmp, std::size_t length) {
    if (bmp == nullptr || length < 54) return false;
    bfType = ReadLE<std::uint16_t>(bmp + 0);
    bfSize = ReadLE<std::uint32_t>(bmp + 2);
    bfReserved = ReadLE<std::uint32_t>(bmp + 6);
    bfOffBits = ReadLE<std::uint32_t>(bmp + 10);
    biSize = ReadLE<std::uint32_t>(bmp + 14);
    biWidth = ReadLE<std::uint32_t>(bmp + 18);
    biHeight = ReadLE<std::uint32_t>(bmp + 22);
    biPlanes = ReadLE<std::uint16_t>(bmp + 26);
    biBitCount = ReadLE<std::uint16_t>(bmp + 28);
    biCompression = ReadLE<std::uint32_t>(bmp + 30);
    biSizeImage = ReadLE<std::uint32_t>(bmp + 34);
    biXPelsPerMeter = ReadLE<std::uint32_t>(bmp + 38);
    biYPelsPerMeter = ReadLE<std::uint32_t>(bmp + 42);
    biClrUsed = ReadLE<std::uint32_t>(bmp + 46);
    biClrImportant = ReadLE<std::uint32_t>(bmp + 50);
    bytesPerPixel = biBitCount / 8;
    if (biWidth == 0 || biHeight == 0 || bytesPerPixel == 0) return false;
    stride = biSizeImage / biHeight;
    // Every pixel that can be read must lie inside the buffer.
    const std::uint64_t rowBytes = std::uint64_t{biWidth} * bytesPerPixel;
    if (stride < rowBytes ||
        std::uint64_t{bfOffBits} + std::uint64_t{stride} * (biHeight - 1) + rowBytes > length)
        return false;
    pixels = bmp + bfOffBits;
    return true;
}

std::uint32_t TVideoHash::HashFrame(const std::uint8_t* bmp, std::size_t length, std::int32_t timeMs) {
    if (!ReadHeaders(bmp, length)) {
        LogEntry("Videohash", 0, "HashFrame", "Frame bitmap does not fit its buffer.", llError,
                 QString("Buffer: %1 bytes, width %2, height %3, bits %4, offset %5, image size %6.")
                     .arg(length)
                     .arg(biWidth)
                     .arg(biHeight)
                     .arg(biBitCount)
                     .arg(bfOffBits)
                     .arg(biSizeImage),
                 -1, false);
        return 0;
    }
    const std::uint32_t h = FrameHash();
    if (!Acceptable(h)) return 0;
    TFrameMaps* maps = target;
    if (maps == nullptr) return 0;
    if (!maps->HashesByTime.emplace(timeMs, h).second) return 0;
    maps->TimesByHash.emplace(h, timeMs);
    return h;
}

bool TVideoHash::Acceptable(std::uint32_t hash) {
    const int n = std::popcount(hash);
    return hash != kNoisyHash && n >= 2 && n <= 30;
}

TContentBox TVideoHash::ContentBox() const {
    const std::int64_t W = biWidth, H = biHeight;
    // First and last pixel that is not black along a line of n pixels; (n, -1) when all are.
    auto span = [](std::int64_t n, auto pixel) {
        std::int64_t first = n, last = -1;
        for (std::int64_t i = 0; i < n; i++)
            if (pixel(i) != 0) {
                if (first == n) first = i;
                last = i;
            }
        return std::pair{first, last};
    };
    TContentBox box{W, H, 0, 0};
    for (const std::int64_t y : {H / 3, 2 * (H / 3)}) {
        const auto [first, last] = span(W, [&](std::int64_t x) { return Pixel(x, y); });
        box.left = std::min(box.left, first);
        box.right = std::max(box.right, last);
    }
    for (const std::int64_t x : {W / 3, 2 * (W / 3)}) {
        const auto [first, last] = span(H, [&](std::int64_t y) { return Pixel(x, y); });
        box.top = std::min(box.top, first);
        box.bottom = std::max(box.bottom, last);
    }
    return box;
}

bool TVideoHash::IsFlat(const TContentBox& box) const {
    const std::int64_t dx = box.right - box.left;
    if (dx < 5) return true;
    // The reference point counts from the image's corner, not the box's.
    const std::int64_t x0 = dx / 2 - 2, y0 = (box.bottom - box.top) / 2;
    int sum = 0;
    for (int i = 0; i < 5; i++)
        sum += Pixel(x0 + i, y0);
    const int reference = sum / 5;
    for (int i = 1; i <= 7; i++) {
        const std::int64_t x = (dx / 8) * i;
        for (std::int64_t y = box.top + 4; y < box.bottom - 4; y += 4)
            if (std::abs(Pixel(x, y) - reference) > 20) return false;
    }
    return true;
}

std::uint32_t TVideoHash::FrameHash() {
    TContentBox box = ContentBox();
    const std::int64_t W = biWidth, H = biHeight;
    if (box.right - box.left < W / 4 || box.bottom - box.top < H / 4) return 0;
    const std::int64_t dy = (box.bottom - box.top) * 25 / 200;
    box.top += dy;
    box.bottom -= dy;
    const std::int64_t dx = (box.right - box.left) * 25 / 200;
    box.left += dx;
    box.right -= dx;
    if (box.left >= box.right || box.top >= box.bottom) return 0;
    boxOrigin = pixels + box.top * stride + box.left * bytesPerPixel;
    if (IsFlat(box)) return 0;

    const long double ch = (box.bottom - box.top + 1) * 0.0625L;
    const long double cw = (box.right - box.left + 1) * 0.0625L;
    for (int u = 0; u < 16; u++) {
        const std::int64_t r0 = static_cast<std::int64_t>(ch * u);
        const std::int64_t r1 = static_cast<std::int64_t>(ch + r0);
        for (int v = 0; v < 16; v++) {
            const std::int64_t c0 = static_cast<std::int64_t>(cw * v);
            const std::int64_t c1 = static_cast<std::int64_t>(cw + c0);
            std::int64_t sum = 0;
            for (std::int64_t y = r0; y < r1; y++) {
                const std::uint8_t* row = boxOrigin + y * stride;
                if (bytesPerPixel == 1) { // the usual grey frame: one contiguous run
                    sum += static_cast<std::int64_t>(SumBytes(row + c0, c1 - c0));
                } else {
                    for (std::int64_t x = c0; x < c1; x++)
                        sum += row[x * bytesPerPixel];
                }
            }
            hasher->grid[u][v] = sum;
        }
    }
    return hasher->Hash();
}

void GetFrameSamplingPlan(TFramePlan& plan, std::int32_t durationMs) {
    if (durationMs >= 600001) {
        plan.StartMs = 60000;
    } else if (durationMs < 0) {
        plan.StartMs = 0; // an unknown duration: the curve would leave the 32-bit range
    } else {
        // Rises from 0 to 60 s and meets the constant at 600 s with zero slope.
        const float c1 = -5.5555557e-07f, c2 = 0.0005f;
        const long double s = durationMs / 1000;
        plan.StartMs = static_cast<std::int32_t>(1000 * (c1 * (s * s) * s + c2 * (s * s) + 0 * s));
    }
    plan.SpanMs = std::min<std::int64_t>(std::int64_t{durationMs} - plan.StartMs, 300000);
    plan.TooShort = plan.SpanMs < 10000 ? 1 : 0;
    plan.StepMs = durationMs < 60000 ? 1000 : 3000;
}
