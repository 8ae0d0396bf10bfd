// One colour frame of a video, for thumbnails: where it is taken, its size
// and format, what is not a video, and an abort.
#include "decoding/ColourFrame.h"

#include "TestSupport.h"
#include "tests/support/FfmpegTool.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>

namespace {

// The mean of each colour channel over the frame.
std::array<int, 3> MeanColour(const TColourFrame& f) {
    std::array<long long, 3> sum{};
    for (std::size_t i = 0; i + 3 < f.Rgba.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            sum[static_cast<std::size_t>(c)] += f.Rgba[i + static_cast<std::size_t>(c)];
    const long long pixels = std::max<long long>(1, static_cast<long long>(f.Rgba.size() / 4));
    return {static_cast<int>(sum[0] / pixels), static_cast<int>(sum[1] / pixels),
            static_cast<int>(sum[2] / pixels)};
}

} // namespace

TEST(ColourFrame, FramesOfFiles) {
    if (!HaveFfmpeg() || LoadAVLibraries()) GTEST_SKIP() << "no ffmpeg tool or libraries";
    TTestLog log;
    QTemporaryDir dir;
    const QString d = dir.path();
    // Black for 0.1 s, red up to 0.5 s, then black to 2 s: a tenth of the way in is red.
    const auto colour = [](const char* c, const char* seconds) {
        return LavfiInput(QString("color=c=%1:s=320x240:r=25:d=%2").arg(c, seconds));
    };
    ASSERT_TRUE(RunFfmpeg(colour("black", "0.1") + colour("red", "0.4") + colour("black", "1.5") +
                          QStringList{"-filter_complex", "concat=n=3:v=1:a=0"} + X264() +
                          QStringList{"-pix_fmt", "yuv420p", d + "/red.mp4"}));
    ASSERT_TRUE(RunFfmpeg(LavfiInput("sine=f=440:d=1") + QStringList{d + "/tone.mp3"}));
    QFile text(d + "/notes.mp4");
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write(QByteArray("plain words, no video at all\n").repeated(40));
    text.close();

    const struct {
        const char* Name;
        int MaxSide;
        bool AbortFirst;
        TColourFrameResult Result;
        int Width, Height;
    } cases[] = {
        {"red.mp4", 128, false, cfrDone, 128, 96},
        {"red.mp4", 1000, false, cfrDone, 320, 240}, // never enlarged
        {"red.mp4", 128, true, cfrAborted, 0, 0},
        {"tone.mp3", 128, false, cfrNoVideo, 0, 0},
        {"notes.mp4", 128, false, cfrFailed, 0, 0},
        {"missing.mp4", 128, false, cfrFailed, 0, 0},
    };
    for (const auto& c : cases) {
        std::atomic<bool> abort{c.AbortFirst};
        TColourFrameReader reader(abort);
        TColourFrame frame;
        EXPECT_EQ(reader.ReadFrame(QFile::encodeName(d + '/' + c.Name), c.MaxSide, frame), c.Result)
            << c.Name;
        EXPECT_EQ(frame.Width, c.Width) << c.Name;
        EXPECT_EQ(frame.Height, c.Height) << c.Name;
        EXPECT_EQ(frame.Rgba.size(), static_cast<std::size_t>(c.Width) * c.Height * 4) << c.Name;
        EXPECT_EQ(QByteArray(reader.Error).isEmpty(), c.Result == cfrDone || c.Result == cfrAborted)
            << c.Name;
        if (c.Result != cfrDone) continue;
        const auto mean = MeanColour(frame);
        EXPECT_GT(mean[0], 200) << c.Name; // red, not the black of the start or the end
        EXPECT_LT(mean[1], 60) << c.Name;
        EXPECT_EQ(frame.Rgba[3], 255) << c.Name;
    }
}
