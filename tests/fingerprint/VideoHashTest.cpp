/*
 * Tests the frame hasher by building bottom-up BMP images of grey pictures in memory and passing
 * them to TVideoHash::HashFrame with a time in milliseconds, where a zero result means the frame
 * was refused. The fixture creates the hasher in SetUp, points it at its own TFrameMaps with
 * SetTarget(&maps_, 120000) and frees it in TearDown, so every test starts with both maps empty.
 * The tests then read back the returned hash, the content box, the flatness check, the maps, the
 * stride and pixel pointer the hasher took from the headers, the bit-count rule, the buffer-fit
 * checks and the sampling plan. Picture gives a seeded, textured picture, so equal seeds give
 * equal frames and the golden hashes stay fixed.
 */
#include "FingerprintTestSupport.h"
#include "TestSupport.h"

#include "decoding/FrameBitmap.h"
#include "fingerprint/Videohash.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

// A grey picture, row 0 first as in the pixel data.
struct TGrey {
    // Pixels are stored row by row with x running fastest: pixel (x, y) is at y * width + x, and
    // there are width * height bytes.
    int width, height;
    std::vector<std::uint8_t> pixels;
    // The size is converted to size_t before multiplying, so a large picture's byte count is not
    // worked out in int.
    TGrey(int w, int h, std::uint8_t value = 0) : width(w), height(h), pixels(std::size_t(w) * h, value) {}
    // There is no range check; callers keep 0 <= x < width and 0 <= y < height.
    std::uint8_t& At(int x, int y) { return pixels[std::size_t(y) * width + x]; }
    // Calls value once per pixel, row by row, so a generator with state, such as the random source
    // in Picture, gives the same picture for the same seed. Each result is cast to 8 bits.
    void Fill(const std::function<int(int, int)>& value) {
        for (int y = 0; y < height; y++)
            for (int x = 0; x < width; x++)
                At(x, y) = static_cast<std::uint8_t>(value(x, y));
    }
};

// Copies the raw bytes of value, in host byte order, to offset at. BMP fields are little-endian,
// so the headers come out right only on a little-endian host.
template <typename T> void Put(std::vector<std::uint8_t>& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

// The BMP file image the video reader hands over: headers, grey palette, rows padded to 4 bytes.
std::vector<std::uint8_t> Bmp(const TGrey& g, int bytesPerPixel = 1) {
    // Rows are padded up to a multiple of 4 bytes: width 161 at 1 byte gives 164, and at 3 bytes
    // 483 rounds to 484.
    const std::uint32_t stride = (g.width * bytesPerPixel + 3) & ~3u;
    // Only 8-bit images carry the palette of 256 four-byte entries.
    const std::uint32_t palette = bytesPerPixel == 1 ? 1024 : 0;
    // 54 is the 14-byte file header plus the 40-byte info header, so a grey frame's pixels start
    // at 1078.
    const std::uint32_t offset = 54 + palette;
    // The buffer starts zeroed, so header fields that are never written, such as compression, stay
    // 0.
    std::vector<std::uint8_t> bmp(offset + std::size_t(stride) * g.height, 0);
    // The BMP signature goes at offset 0 and the file size at offset 2.
    Put<std::uint16_t>(bmp, 0, 0x4D42);
    Put<std::uint32_t>(bmp, 2, static_cast<std::uint32_t>(bmp.size()));
    Put<std::uint32_t>(bmp, 10, offset);
    Put<std::uint32_t>(bmp, 14, 40);
    // A positive height marks rows stored bottom-up. Picture row 0 is written first, at offset + 0
    // * stride.
    Put<std::int32_t>(bmp, 18, g.width);
    Put<std::int32_t>(bmp, 22, g.height);
    Put<std::uint16_t>(bmp, 26, 1);
    Put<std::uint16_t>(bmp, 28, static_cast<std::uint16_t>(8 * bytesPerPixel));
    // The image size field is stride times height, the stride the hasher is expected to use.
    Put<std::uint32_t>(bmp, 34, stride * g.height);
    // Each palette entry i holds i in its first three bytes and 0 in the fourth.
    for (std::uint32_t i = 0; i < palette / 4; i++)
        for (int c = 0; c < 3; c++)
            bmp[54 + 4 * i + c] = static_cast<std::uint8_t>(i);
    // The grey value goes into the first byte of each pixel. Any further bytes get x * 31 + c, so
    // a hasher that read them would hash differently.
    for (int y = 0; y < g.height; y++)
        for (int x = 0; x < g.width; x++)
            for (int c = 0; c < bytesPerPixel; c++)
                bmp[offset + std::size_t(y) * stride + std::size_t(x) * bytesPerPixel + c] =
                    c == 0 ? g.pixels[std::size_t(y) * g.width + x] : static_cast<std::uint8_t>(x * 31 + c);
    return bmp;
}

// A textured picture that hashes well.
TGrey Picture(int w, int h, std::uint32_t seed) {
    // The lambda below draws from the same rng after a and b, so the noise depends on the fill
    // order.
    TGrey g(w, h);
    TLcg rng(seed);
    const int a = rng.Range(3, 9), b = rng.Range(2, 7);
    g.Fill([&](int x, int y) {
        // 80 ± 70 plus 40 keeps the wave between 50 and 190, and the noise from Range(0, 20) keeps
        // every value well under 256.
        return 40 +
               static_cast<int>(80 +
                                70 * std::sin(x * a / double(w) * 3.1) * std::cos(y * b / double(h) * 2.3)) +
               rng.Range(0, 20);
    });
    return g;
}

class VideoHashTest : public ::testing::Test {
protected:
    void SetUp() override {
        CreateFrameHasher(state);
        // The hashes this hasher accepts are recorded in maps_.
        state.SetTarget(&maps_, 120000);
    }
    void TearDown() override { FreeFrameHasher(state); }
    std::uint32_t Hash(const std::vector<std::uint8_t>& bmp, std::int32_t timeMs) {
        return state.HashFrame(bmp.data(), bmp.size(), timeMs);
    }
    // Reads the headers of a frame without hashing it.
    void Load(const std::vector<std::uint8_t>& bmp) { state.HashFrame(bmp.data(), bmp.size(), -1); }
    // Counts the entries of both maps, so zero means no frame was recorded.
    std::size_t Entries() const { return maps_.HashesByTime.size() + maps_.TimesByHash.size(); }

    TVideoHash state;
    TFrameMaps maps_;
};

} // namespace

TEST_F(VideoHashTest, FramesWithoutEnoughPictureAreRejected) {
    struct Case {
        const char* name;
        TGrey frame;
        TContentBox box;
        bool flat; // of the shrunk box
    };
    // Grey 128 on rows 40 to 79 and black elsewhere, which gives the expected box {0, 40, 159,
    // 79}.
    TGrey letterbox(160, 120, 0);
    letterbox.Fill([](int, int y) { return y >= 40 && y < 80 ? 128 : 0; });
    // A 30 by 60 block at x 50..79 and y 30..89. It is 30 pixels wide, less than a quarter of 160.
    TGrey small(160, 120, 0);
    small.Fill([](int x, int y) { return x >= 50 && x < 80 && y >= 30 && y < 90 ? 200 : 0; });
    // An all-black frame reports an empty box as left = width and top = height, with right and
    // bottom 0.
    const Case cases[] = {
        {"all black", TGrey(160, 120, 0), {160, 120, 0, 0}, true},
        {"uniform grey", TGrey(160, 120, 90), {0, 0, 159, 119}, true},
        // The flatness reference is taken at (dx/2 - 2, (bottom - top)/2) of the image, here in the top
        // bar, so the even picture between the bars is not flat; its grid is, and its hash has no bit.
        {"even picture between black bars", letterbox, {0, 40, 159, 79}, false},
        {"picture narrower than a quarter", small, {50, 30, 79, 89}, true},
    };
    for (const Case& k : cases) {
        const std::vector<std::uint8_t> bmp = Bmp(k.frame);
        EXPECT_EQ(Hash(bmp, 1000), 0u) << k.name;
        const TContentBox box = state.ContentBox();
        EXPECT_EQ(box.left, k.box.left) << k.name;
        EXPECT_EQ(box.top, k.box.top) << k.name;
        EXPECT_EQ(box.right, k.box.right) << k.name;
        EXPECT_EQ(box.bottom, k.box.bottom) << k.name;
        // Shrinks the box by 25/200, an eighth, on each side, in integers. For the letterbox, dx =
        // 159 * 25 / 200 = 19 and dy = 39 * 25 / 200 = 4, which gives (19, 44, 140, 75).
        const std::int64_t dx = (box.right - box.left) * 25 / 200, dy = (box.bottom - box.top) * 25 / 200;
        EXPECT_EQ(state.IsFlat({box.left + dx, box.top + dy, box.right - dx, box.bottom - dy}), k.flat)
            << k.name;
    }
    // Refused frames leave both maps empty, even though all of them were offered at time 1000.
    EXPECT_EQ(Entries(), 0u);
}

TEST_F(VideoHashTest, AcceptedHashesFillBothMaps) {
    const std::vector<std::uint8_t> first = Bmp(Picture(160, 120, 1)), second = Bmp(Picture(160, 120, 2));
    const std::uint32_t h1 = Hash(first, 3000);
    ASSERT_NE(h1, 0u);
    // A second frame at the same time is refused and changes nothing.
    EXPECT_EQ(Hash(second, 3000), 0u);
    // The same picture at a new time gives the same hash and is recorded again.
    EXPECT_EQ(Hash(first, 6000), h1);
    const std::uint32_t h2 = Hash(second, 9000);
    ASSERT_NE(h2, 0u);
    ASSERT_NE(h1, h2);
    const TFrameMaps& maps = maps_;
    const std::map<std::int32_t, std::uint32_t> byTime = {{3000, h1}, {6000, h1}, {9000, h2}};
    EXPECT_EQ(maps.HashesByTime, byTime);
    ASSERT_EQ(maps.TimesByHash.size(), 3u);
    // A count of 2 shows that TimesByHash keeps duplicate keys, one entry for each time with that
    // hash.
    EXPECT_EQ(maps.TimesByHash.count(h1), 2u);
    EXPECT_EQ(maps.TimesByHash.find(h2)->second, 9000);
}

TEST(VideoHash, HashesNeedTwoToThirtySetBits) {
    // 1 and 31 set bits are refused and 2 and 30 are accepted. 0xFEFEFEFE has 28 set bits yet is
    // refused, so Acceptable checks more than the count.
    const std::pair<std::uint32_t, bool> cases[] = {
        {0x00000000, false}, {0x00000001, false}, {0x00000003, true},  {0x80000001, true},
        {0xFFFFFFFC, true},  {0x3FFFFFFF, true},  {0xFFFFFFFE, false}, {0x7FFFFFFF, false},
        {0xFFFFFFFF, false}, {0xFEFEFEFE, false}, {0xFEFEFEFF, true},  {0x7EFEFEFE, true},
    };
    for (const auto& [hash, accepted] : cases)
        EXPECT_EQ(TVideoHash::Acceptable(hash), accepted) << std::hex << hash;
}

// Only the first byte of a pixel counts, and rows follow the stride of the image size field.
TEST_F(VideoHashTest, WiderPixelsHashLikeGrey) {
    // The odd width 161 needs row padding at 1 and 3 bytes per pixel (strides 164 and 484) but
    // none at 4 (644). Each frame below gets its own time, so none is refused for sharing one.
    const TGrey picture = Picture(161, 97, 5);
    const std::uint32_t grey = Hash(Bmp(picture, 1), 1);
    ASSERT_NE(grey, 0u);
    EXPECT_EQ(Hash(Bmp(picture, 3), 2), grey);
    EXPECT_EQ(Hash(Bmp(picture, 4), 3), grey);
}

TEST_F(VideoHashTest, BitmapsThatDoNotFitTheirBufferAreRefused) {
    TTestLog log;
    const std::vector<std::uint8_t> good = Bmp(Picture(160, 120, 3));
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // Each case damages one field of a good 160 by 120 frame. For example, 121 rows of the
    // 160-byte stride need 19360 bytes where 19200 are present, and the offset 0xFFFFFF00 plus
    // 19200 bytes goes past 2^32.
    const Case cases[] = {
        {"one byte short", [](auto& b) { b.pop_back(); }},
        {"no room for the headers", [](auto& b) { b.resize(53); }},
        {"zero height", [](auto& b) { Put<std::int32_t>(b, 22, 0); }},
        {"zero width", [](auto& b) { Put<std::int32_t>(b, 18, 0); }},
        {"top-down rows", [](auto& b) { Put<std::int32_t>(b, 22, -120); }},
        {"taller than the data", [](auto& b) { Put<std::int32_t>(b, 22, 121); }},
        {"wider than a row", [](auto& b) { Put<std::int32_t>(b, 18, 161); }},
        {"image size beyond the data", [](auto& b) { Put<std::uint32_t>(b, 34, 160 * 121); }},
        {"pixels past the end", [](auto& b) { Put<std::uint32_t>(b, 10, 0xFFFFFF00u); }},
        {"less than a byte per pixel", [](auto& b) { Put<std::uint16_t>(b, 28, 4); }},
    };
    for (const Case& k : cases) {
        std::vector<std::uint8_t> bmp = good;
        k.damage(bmp);
        // A copy of exactly the damaged length, so that a read past it is caught.
        const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bmp.size()]);
        std::memcpy(exact.get(), bmp.data(), bmp.size());
        // Every damaged frame uses time 40. None is recorded, which leaves 40 free for the good
        // frame at the end.
        EXPECT_EQ(state.HashFrame(exact.get(), bmp.size(), 40), 0u) << k.name;
    }
    EXPECT_EQ(Entries(), 0u);
    const QStringList entries = log.Finish();
    // Each damaged frame logs the message exactly once.
    EXPECT_EQ(entries.filter("Frame bitmap does not fit its buffer.").size(), std::size(cases));
    // The undamaged frame, in a buffer of exactly its size, is hashed.
    EXPECT_NE(Hash(good, 40), 0u);
}

TEST(VideoHash, FrameSamplingPlan) {
    struct Case {
        std::int32_t durationMs;
        TFramePlan plan; // tooShort, start, span, step
    };
    // The table shows start + span equal to the duration below 60000 ms (49 + 9951 = 10000). From
    // 600000 ms on, the plan is fixed at start 60000, span 300000. The step is 1000 below 60000 ms
    // and 3000 from 60000 ms. Only 10000, 0 and the negative duration are too short.
    const Case cases[] = {
        {10000, {1, 49, 9951, 1000}},
        {15000, {0, 110, 14890, 1000}},
        {59999, {0, 1626, 58373, 1000}},
        {60000, {0, 1680, 58320, 3000}},
        {599999, {0, 59999, 300000, 3000}},
        {600000, {0, 60000, 300000, 3000}},
        {600001, {0, 60000, 300000, 3000}},
        {3600000, {0, 60000, 300000, 3000}},
        {0, {1, 0, 0, 1000}},
        {-5000, {1, 0, -5000, 1000}},
    };
    for (const Case& k : cases) {
        TFramePlan plan;
        GetFrameSamplingPlan(plan, k.durationMs);
        EXPECT_EQ(plan.TooShort, k.plan.TooShort) << k.durationMs;
        EXPECT_EQ(plan.StartMs, k.plan.StartMs) << k.durationMs;
        EXPECT_EQ(plan.SpanMs, k.plan.SpanMs) << k.durationMs;
        EXPECT_EQ(plan.StepMs, k.plan.StepMs) << k.durationMs;
    }
}

// Fixed frames and their hashes: any change to the box, the grid or the arithmetic shows here.
TEST_F(VideoHashTest, GoldenHashes) {
    struct Case {
        int width, height;
        std::uint32_t seed;
        int bars; // rows of black above and below
        std::uint32_t hash;
    };
    const Case cases[] = {
        {320, 240, 11, 0, 134805256},
        {176, 144, 12, 20, 4194633477},
        {641, 361, 13, 45, 4194632709},
        {1920, 1080, 14, 0, 1420536660},
    };
    // Each frame gets a time 1000 ms later than the one before, so no frame is refused for
    // repeating a time.
    std::int32_t time = 0;
    for (const Case& k : cases) {
        TGrey frame = Picture(k.width, k.height, k.seed);
        // Blackens the first and last bars rows, giving black bands above and below the picture.
        for (int y = 0; y < k.bars; y++)
            for (int x = 0; x < k.width; x++)
                frame.At(x, y) = frame.At(x, k.height - 1 - y) = 0;
        EXPECT_EQ(Hash(Bmp(frame), time += 1000), k.hash) << k.width << "x" << k.height;
    }
}

// The reader's encoding of a grey picture is a bitmap the frame hash reads as the picture itself.
TEST_F(VideoHashTest, ReaderBitmapsAreReadAsTheirPicture) {
    for (const auto& [w, h] : {std::pair{160, 120}, std::pair{161, 97}, std::pair{643, 360}}) {
        const TGrey picture = Picture(w, h, 21);
        // Each line is w + 32 bytes long, and the last 32 bytes hold 0xAB. They must not reach the
        // hash.
        std::vector<std::uint8_t> padded(std::size_t(w + 32) * h, 0xAB); // a decoder's wider lines
        for (int y = 0; y < h; y++)
            std::memcpy(padded.data() + std::size_t(w + 32) * y, picture.pixels.data() + std::size_t(w) * y,
                        w);
        const std::vector<std::uint8_t> bmp = GreyToBMP(padded.data(), w, h, w + 32);
        // The reference hash comes from this file's own Bmp. The reader's bitmap is hashed at time
        // 2w + 1 so that it is not refused as a second frame at the same time.
        const std::uint32_t expected = Hash(Bmp(picture), 2 * w);
        ASSERT_NE(expected, 0u);
        EXPECT_EQ(Hash(bmp, 2 * w + 1), expected) << w << "x" << h;
        // The stride is w rounded up to a multiple of 4: 161 becomes 164 and 643 becomes 644.
        EXPECT_EQ(state.stride, static_cast<std::uint32_t>((w + 3) & ~3)) << w;
        // Pixels begin 1078 bytes in, after the 54 header bytes and the 1024-byte palette, as in
        // Bmp.
        EXPECT_EQ(state.pixels, bmp.data() + 1078);
    }
}
