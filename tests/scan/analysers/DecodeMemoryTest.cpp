// The memory that decodes hold at once: a decode waits while the others hold
// too much, and every way out of the loader gives its share back.
#include "ImageFixtures.h"
#include "TestSupport.h"

#include "core/ExceptionEx.h"
#include "scan/analysers/DecodeMemory.h"
#include "scan/analysers/ImageLoad.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

TEST(DecodeMemory, ADecodeWaitsWhileOthersHoldTooMuch) {
    TDecodeMemory memory(100);
    auto first = std::make_unique<TDecodeMemory::TReservation>(memory);
    first->Take(80);
    EXPECT_EQ(memory.InUse(), 80);
    std::atomic<bool> taken{false};
    std::thread second([&] {
        TDecodeMemory::TReservation r(memory);
        r.Take(50);
        taken = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return memory.Waiting() == 1; }));
    EXPECT_FALSE(taken);
    first.reset();
    second.join();
    EXPECT_TRUE(taken);
    EXPECT_EQ(memory.InUse(), 0);
    // More than the whole allowance: taken once alone.
    {
        TDecodeMemory::TReservation big(memory);
        big.Take(1000);
        EXPECT_EQ(memory.InUse(), 100);
    }
    EXPECT_EQ(memory.InUse(), 0);
}

TEST(DecodeMemory, LoaderGivesItsShareBackOnEveryWayOut) {
    QTemporaryDir dir;
    TDecodeMemory memory(1 << 30);
    TImageLoader loader;
    loader.Memory = &memory;
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool accepted;
    } cases[] = {
        {"a.jpg", JpegBytes(40, 30, 3, Pattern), true},
        {"b.png", PngBytes({40, 30, 2, 8, Pattern, {}}), true},
        {"c.bmp", BmpBytes(40, 30, 24, Pattern), true},
        {"d.gif", GifBytes(40, 30, Pattern), true},
        {"e.tif", QtBytes(QImage(40, 30, QImage::Format_RGB32), "tiff"), true},
        {"small.png", PngBytes({15, 30, 2, 8, Pattern, {}}), false},
        {"small.jpg", JpegBytes(40, 15, 3, Pattern), false},
        {"small.gif", GifBytes(40, 15, Pattern), false},
    };
    // A loader waits for its share before it decodes.
    const QString first = dir.filePath("first.png");
    WriteFile(first, PngBytes({40, 30, 2, 8, Pattern, {}}));
    auto others = std::make_unique<TDecodeMemory::TReservation>(memory);
    others->Take(memory.Capacity());
    std::atomic<bool> hashed{false};
    std::thread worker([&] {
        loader.File2Hash(first, ".png");
        hashed = true;
    });
    ASSERT_TRUE(PumpUntil([&] { return memory.Waiting() == 1; }));
    EXPECT_FALSE(hashed);
    others.reset();
    worker.join();
    EXPECT_TRUE(hashed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        WriteFile(path, c.bytes);
        bool accepted = true;
        try {
            loader.File2Hash(path, path.mid(path.lastIndexOf('.')));
        } catch (const ExceptionEx&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(memory.InUse(), 0);
    }
}

// Every reader holds its share before it decodes: with the whole allowance held elsewhere, each
// picture waits, whatever its format, direction or coding, until the share is given back.
TEST(DecodeMemory, EveryReaderWaitsForItsShareBeforeItDecodes) {
    QTemporaryDir dir;
    TDecodeMemory memory(1 << 30);
    TImageLoader loader;
    loader.Memory = &memory;
    std::vector<std::uint8_t> topDown = BmpBytes(40, 30, 24, Pattern);
    for (int i = 0; i < 4; i++) // height -30: the rows stored top-down
        topDown[22 + i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(-30) >> (8 * i));
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"baseline.jpg", JpegBytes(40, 30, 3, Pattern)},
        {"progressive.jpg", JpegBytes(40, 30, 4, Pattern, 90, true)},
        {"rgb.png", PngBytes({40, 30, 2, 8, Pattern, {}})},
        {"bottom-up.bmp", BmpBytes(40, 30, 24, Pattern)},
        {"top-down.bmp", topDown},
        {"first.gif", GifBytes(40, 30, Pattern)},
        {"scan.tif", QtBytes(QImage(40, 30, QImage::Format_RGB32), "tiff")},
        {"bitmap.webp", topDown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath(c.name);
        WriteFile(path, c.bytes);
        auto others = std::make_unique<TDecodeMemory::TReservation>(memory);
        others->Take(memory.Capacity());
        std::atomic<bool> hashed{false}, refused{false};
        std::thread worker([&] {
            try {
                loader.File2Hash(path, path.mid(path.lastIndexOf('.')));
                hashed = true;
            } catch (const ExceptionEx&) {
                refused = true;
            }
        });
        EXPECT_TRUE(PumpUntil([&] { return memory.Waiting() == 1 || hashed || refused; }));
        EXPECT_EQ(memory.Waiting(), 1);
        EXPECT_FALSE(hashed);
        others.reset();
        worker.join();
        EXPECT_TRUE(hashed);
        EXPECT_EQ(memory.InUse(), 0);
    }
}
