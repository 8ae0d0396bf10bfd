#include "decoding/AVcodec.h"
#include "decoding/FrameBitmap.h"

#include "TestSupport.h"
#include "tests/support/FfmpegTool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

std::vector<std::int32_t> IrregularKeyFramesMs();

namespace {

// Small clips made with the ffmpeg tool, once per test program, on demand.
class TClips {
public:
    static TClips& Get() {
        static TClips clips;
        return clips;
    }
    bool Available() const { return HaveFfmpeg(); }
    QString Folder() const { return dir_.path(); }

    // The clip's path; made on first use.
    QByteArray Path(const QString& name) {
        const QString path = dir_.path() + "/" + name;
        if (!QFile::exists(path)) Make(name, path);
        return QFile::encodeName(path);
    }

private:
    TClips() = default;

    static QStringList Video(int seconds, int rate, const QStringList& codec) {
        return QStringList{"-f", "lavfi", "-i",
                           QString("testsrc=size=160x120:rate=%1:duration=%2").arg(rate).arg(seconds)} +
               codec + QStringList{"-pix_fmt", "yuv420p"};
    }
    static QStringList H264(int gop) {
        return {"-c:v",
                "libx264",
                "-preset",
                "ultrafast",
                "-g",
                QString::number(gop),
                "-keyint_min",
                QString::number(gop),
                "-sc_threshold",
                "0"};
    }
    // Many pictures that nothing refers to: up to five B-frames in a row.
    static QStringList BFrames(int gop) {
        return QStringList{"-f",
                           "lavfi",
                           "-i",
                           "testsrc2=size=320x240:rate=30000/1001:duration=20",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "medium",
                           "-bf",
                           "5",
                           "-g",
                           QString::number(gop),
                           "-keyint_min",
                           QString::number(gop),
                           "-sc_threshold",
                           "0",
                           "-pix_fmt",
                           "yuv420p"};
    }
    void Run(const QStringList& args, const QString& out) {
        EXPECT_TRUE(RunFfmpeg(args + QStringList{out})) << out.toStdString();
    }
    void Make(const QString& name, const QString& path) {
        if (name == "gop12.mp4") Run(Video(20, 25, H264(12)), path);
        if (name == "gop12.mkv") Run(Video(20, 25, H264(12)), path);
        if (name == "gop12.ts") Run(Video(20, 25, H264(12)), path);
        if (name == "gop12-faststart.mp4")
            Run(Video(20, 25, H264(12)) + QStringList{"-movflags", "+faststart"}, path);
        if (name == "gop250.mp4") Run(Video(30, 25, H264(250)), path);
        if (name == "intra.mp4") Run(Video(20, 25, H264(1)), path);
        if (name == "short.mp4") Run(Video(5, 25, H264(12)), path);
        if (name == "ntsc.mp4")
            Run(Video(12, 0, {}).replaceInStrings("rate=0", "rate=30000/1001") + H264(15), path);
        if (name == "black.mp4")
            Run({"-f", "lavfi", "-i", "color=black:size=160x120:rate=25:duration=20", "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p"},
                path);
        if (name == "bframes250.mp4") Run(BFrames(250), path);
        if (name == "bframes12.mp4") Run(BFrames(12), path);
        if (name == "audio.m4a")
            Run({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "aac"}, path);
        if (name == "irregular.mp4") MakeIrregular(path);
        if (name == "random.mp4") WriteRandom(path, 65536);
        if (name == "truncated.mp4") Truncate(Path("gop12-faststart.mp4"), path);
        if (name == "truncated-moov.mp4") Truncate(Path("gop12.mp4"), path);
        if (name == "asf120.wmv") Run(Video(120, 25, {"-c:v", "wmv2"}), path);
        if (name == "asf120-zeroed.wmv") ZeroTail(Path("asf120.wmv"), path);
        if (name == "mjpeg-4000.avi") MakeHugeHeaders(path);
        if (name == "wide.avi")
            Run({"-f", "lavfi", "-i", "testsrc=size=16400x16:rate=25:duration=12", "-c:v", "mjpeg",
                 "-pix_fmt", "yuvj420p"},
                path);
    }
    // Motion JPEG of 64 x 64 pictures whose frame headers claim 4000 x 4000.
    void MakeHugeHeaders(const QString& path) {
        const QString small = dir_.path() + "/mjpeg-64.avi";
        Run({"-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=20", "-c:v", "mjpeg", "-pix_fmt",
             "yuvj420p"},
            small);
        QFile in(small);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(WithJpegFrameSize(in.readAll(), 64, 64, 4000, 4000));
    }
    // 70 s at 5 frames per second; key frames at irregular distances, one gap of 12 s.
    void MakeIrregular(const QString& path) {
        QStringList times;
        for (std::int32_t ms : IrregularKeyFramesMs())
            if (ms > 0) times << QString::number(ms / 1000.0, 'f', 1);
        Run(Video(70, 5,
                  {"-c:v", "libx264", "-preset", "ultrafast", "-g", "1000", "-keyint_min", "1000",
                   "-sc_threshold", "0", "-force_key_frames", times.join(',')}),
            path);
    }
    static void WriteRandom(const QString& path, int size) {
        std::mt19937 random(15);
        QByteArray bytes(size, 0);
        for (char& c : bytes)
            c = static_cast<char>(random());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    static void Truncate(const QByteArray& from, const QString& path) {
        QFile in(QFile::decodeName(from));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(in.readAll().left(in.size() / 2));
    }

    // The same size, every byte after the first eighth zero.
    static void ZeroTail(const QByteArray& from, const QString& path) {
        QFile in(QFile::decodeName(from));
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QByteArray bytes = in.readAll();
        const qsizetype kept = bytes.size() / 8;
        bytes.replace(kept, bytes.size() - kept, QByteArray(bytes.size() - kept, '\0'));
        QFile out(path);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    QTemporaryDir dir_;
};

} // namespace

// The key frames of the clip "irregular.mp4" in ms: distances of 5 to 24 frames, all
// different, and one of 60 frames (12 s) from 21 s to 33 s.
std::vector<std::int32_t> IrregularKeyFramesMs() {
    const int intervals[] = {5, 7, 11, 6, 13, 8, 17, 9, 19, 10, 60, 21, 12, 23, 14, 24, 15, 22, 16, 18};
    std::vector<std::int32_t> ms{0};
    for (int frames : intervals)
        ms.push_back(ms.back() + frames * 200);
    return ms;
}

namespace {

class AVcodecTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TClips::Get().Available()) GTEST_SKIP() << "the ffmpeg tool is not installed";
        if (!AVLibrariesReady()) {
            ASSERT_FALSE(LoadAVLibraries()) << "the video libraries are missing";
        }
    }
    TProcessVideoResult Process(const QString& clip, bool infoOnly = false) {
        info = TVideoStreamInfo{};
        maps = TFrameMaps{};
        return reader.ProcessVideo(TClips::Get().Path(clip), &maps, &info, infoOnly);
    }
    std::vector<std::int32_t> Times() const {
        std::vector<std::int32_t> times;
        for (const auto& [t, hash] : maps.HashesByTime)
            times.push_back(t);
        return times;
    }
    // The reader's own entries: FFmpeg's lines ("AVLog: ...") come besides them.
    QStringList OwnEntries() const {
        QStringList own;
        for (const QString& e : log.Entries())
            if (!e.contains("Desc: AVLog: ")) own << e;
        return own;
    }
    // The entries of the log from entry number from on that carry the description.
    int EntriesWith(const QString& description, int from = 0) const {
        const QStringList entries = OwnEntries();
        int n = 0;
        for (int i = from; i < entries.size(); i++)
            n += entries[i].contains("Desc: " + description + "\r\n");
        return n;
    }

    TTestLog log;
    TAVcodec reader{true};
    TVideoStreamInfo info;
    TFrameMaps maps;
};

bool Zero(const TVideoStreamInfo& i) {
    return i.FrameRate1000 == 0 && i.Width == 0 && i.Height == 0 && i.BitRate == 0 && i.CodecId == 0 &&
           i.DurationMs == 0 && i.TooShort == 0;
}

// Every hashed time is the first frame (40 ms apart) at or after a target 1000 ms apart from the plan's
// start.
void ExpectOnTargets(const std::vector<std::int32_t>& times, std::int32_t startMs) {
    for (std::int32_t t : times)
        EXPECT_LT((t - startMs) % 1000, 40) << t;
}

} // namespace

TEST_F(AVcodecTest, DetailsOfAStream) {
    ASSERT_EQ(Process("gop12.mp4", true), pvrDone);
    EXPECT_EQ(info.Width, 160);
    EXPECT_EQ(info.Height, 120);
    EXPECT_EQ(info.FrameRate1000, 25000);
    EXPECT_EQ(info.DurationMs, 20000);
    EXPECT_EQ(info.CodecId, 28); // H264 in the stored numbering
    EXPECT_GT(info.BitRate, 0);
    EXPECT_EQ(info.TooShort, 0);
    // Details only: no plan, no frame, no pass.
    EXPECT_TRUE(maps.HashesByTime.empty());
    EXPECT_EQ(maps.Plan.SpanMs, 0);
    EXPECT_EQ(reader.Passes, 0);

    ASSERT_EQ(Process("ntsc.mp4", true), pvrDone);
    EXPECT_EQ(info.FrameRate1000, 29970);
}

TEST_F(AVcodecTest, ShortGopsSeekForEveryTarget) {
    for (const char* clip : {"gop12.mp4", "intra.mp4"}) {
        ASSERT_EQ(Process(clip), pvrDone) << clip;
        EXPECT_EQ(maps.Plan.StartMs, 195) << clip;
        EXPECT_EQ(maps.Plan.SpanMs, 19805) << clip;
        EXPECT_EQ(maps.Plan.StepMs, 1000) << clip;
        const std::vector<std::int32_t> times = Times();
        EXPECT_GE(times.size(), 15u) << clip;
        ExpectOnTargets(times, 195);
        EXPECT_EQ(reader.Passes, 1) << clip;
        EXPECT_GE(reader.PassSeeks, 19) << clip;
        // The two maps hold the same pairs.
        EXPECT_EQ(maps.TimesByHash.size(), maps.HashesByTime.size());
        for (const auto& [hash, t] : maps.TimesByHash)
            EXPECT_EQ(maps.HashesByTime.at(t), hash);
    }
}

TEST_F(AVcodecTest, LongGopsDecodeStraightOnFromOneSeek) {
    ASSERT_EQ(Process("gop250.mp4"), pvrDone);
    EXPECT_EQ(maps.Plan.StartMs, 435);
    const std::vector<std::int32_t> times = Times();
    EXPECT_GE(times.size(), 20u);
    ExpectOnTargets(times, 435);
    EXPECT_EQ(reader.Passes, 1);
    EXPECT_EQ(reader.PassSeeks, 1);
}

// Skipping the pictures nothing refers to, far from a target, changes neither the frames taken nor their
// hashes.
TEST_F(AVcodecTest, SkippingUnreferencedPicturesKeepsTheHashes) {
    QStringList files;
    for (const QString& f : qEnvironmentVariable("CORVINA_VIDEO_FILES").split(':', Qt::SkipEmptyParts))
        files << f;
    if (files.isEmpty())
        files << "bframes250.mp4"
              << "bframes12.mp4";
    for (const QString& clip : files) {
        const QByteArray path = clip.contains('/') ? QFile::encodeName(clip) : TClips::Get().Path(clip);
        std::map<std::int32_t, std::uint32_t> hashes[2];
        int decoded[2] = {};
        for (int skip = 0; skip < 2; skip++) {
            reader.SkipNonReference = skip == 1;
            info = TVideoStreamInfo{};
            maps = TFrameMaps{};
            ASSERT_EQ(reader.ProcessVideo(path, &maps, &info, false), pvrDone) << clip.toStdString();
            hashes[skip] = maps.HashesByTime;
            decoded[skip] = reader.FramesDecoded;
        }
        EXPECT_FALSE(hashes[0].empty());
        EXPECT_EQ(hashes[1], hashes[0]) << clip.toStdString();
        EXPECT_LE(decoded[1], decoded[0]) << clip.toStdString();
        if (clip == "bframes250.mp4") {
            EXPECT_LT(decoded[1], decoded[0]);
        }
    }
}

TEST_F(AVcodecTest, IrregularKeyFramesInALongVideoTakeTheKeyFramesThenFillTheGaps) {
    ASSERT_EQ(Process("irregular.mp4"), pvrDone);
    EXPECT_EQ(maps.Plan.StepMs, 3000);
    // Only key frames are taken: the first at or after each target 3 s apart.
    const std::vector<std::int32_t> keys = IrregularKeyFramesMs();
    const std::vector<std::int32_t> times = Times();
    ASSERT_GE(times.size(), 10u);
    for (std::int32_t t : times)
        EXPECT_NE(std::find(keys.begin(), keys.end(), t), keys.end()) << t;
    EXPECT_NE(std::find(times.begin(), times.end(), 21000), times.end());
    EXPECT_NE(std::find(times.begin(), times.end(), 33000), times.end());
    // Then the gap of 12 s between two of them gets a pass of its own, which finds the later key frame.
    EXPECT_EQ(reader.Passes, 2);
}

TEST_F(AVcodecTest, MeasuredDurationWhenTheStreamHasNone) {
    ASSERT_EQ(Process("gop12.mkv"), pvrDone);
    // The time of the last frame, one frame before the end.
    EXPECT_EQ(info.DurationMs, 19960);
    EXPECT_GE(maps.HashesByTime.size(), 15u);
}

TEST_F(AVcodecTest, TooShortVideoIsNotSampled) {
    ASSERT_EQ(Process("short.mp4"), pvrTooShort);
    EXPECT_EQ(info.TooShort, 1);
    EXPECT_EQ(info.DurationMs, 5000);
    EXPECT_EQ(info.Width, 160);
    EXPECT_EQ(maps.Plan.TooShort, 1);
    EXPECT_TRUE(maps.HashesByTime.empty());
    EXPECT_EQ(reader.Passes, 0);
    EXPECT_EQ(reader.target, nullptr); // the frame hash was never pointed at the maps
}

TEST_F(AVcodecTest, FilesThatCannotBeReadFailWithOneEntry) {
    struct Case {
        const char* clip;
        QStringList descriptions; // one of them
    } const cases[] = {
        {"audio.m4a", {"AVcodec: No video stream found!"}},
        {"random.mp4", {"AVcodec: Couldn't open file!", "AVcodec: Couldn't find stream information!"}},
        {"truncated-moov.mp4",
         {"AVcodec: Couldn't open file!", "AVcodec: Couldn't find stream information!"}},
        {"missing.mp4", {"AVcodec: Couldn't open file!"}},
    };
    for (const Case& c : cases) {
        if (QString(c.clip) != "missing.mp4") TClips::Get().Path(c.clip);
        const QByteArray path = QFile::encodeName(TClips::Get().Folder() + "/" + c.clip);
        info = TVideoStreamInfo{};
        const int before = OwnEntries().size();
        EXPECT_EQ(reader.ProcessVideo(path, &maps, &info, false), pvrFailed) << c.clip;
        EXPECT_TRUE(Zero(info)) << c.clip;
        int entries = 0;
        for (const QString& d : c.descriptions)
            entries += EntriesWith(d, before);
        EXPECT_EQ(entries, 1) << c.clip;
        const QStringList all = OwnEntries();
        EXPECT_EQ(all.size(), before + 1) << c.clip;
        EXPECT_TRUE(all.last().contains("Dump: \"Filename: " + QFile::decodeName(path))) << c.clip;
    }
    // The reader starts clean after a failure.
    EXPECT_EQ(Process("gop12.mp4"), pvrDone);
    EXPECT_FALSE(maps.HashesByTime.empty());
}

// Pictures the scaler must not be given: a stream whose frame headers claim 4000 x 4000 over
// 64 x 64 data (the libraries' scaler ended the process on it), and frames wider than the
// reader's limit. Each file is refused with one entry, and the reader goes on.
TEST_F(AVcodecTest, PicturesTheScalerCannotTakeAreRefusedWithOneEntry) {
    for (const char* clip : {"mjpeg-4000.avi", "wide.avi"}) {
        const int before = static_cast<int>(OwnEntries().size());
        EXPECT_EQ(Process(clip), pvrFailed) << clip;
        const QStringList entries = OwnEntries().mid(before);
        ASSERT_EQ(entries.size(), 1) << entries.join("").toStdString();
        EXPECT_TRUE(entries[0].contains("[Error]")) << entries[0].toStdString();
        EXPECT_TRUE(entries[0].contains(clip)) << entries[0].toStdString();
        EXPECT_TRUE(maps.HashesByTime.empty()) << clip;
        EXPECT_EQ(Process("gop12.mp4"), pvrDone);
    }
    EXPECT_EQ(EntriesWith("AVcodec: Frame unfit for the scaler!"), 1);
}

TEST_F(AVcodecTest, NoFrameHashedIsAFailure) {
    // Every frame is flat, so the frame hash takes none: stored as done, the video would never be read again.
    EXPECT_EQ(Process("black.mp4"), pvrFailed);
    EXPECT_TRUE(maps.HashesByTime.empty());
    EXPECT_EQ(info.Width, 160);
    EXPECT_EQ(EntriesWith("AVcodec: No frame hashed!"), 1);
}

TEST_F(AVcodecTest, TruncatedFileEndsWithoutHarm) {
    const TProcessVideoResult result = Process("truncated.mp4");
    EXPECT_TRUE(result == pvrDone || result == pvrFailed) << result;
    // Only the first half holds frames.
    for (std::int32_t t : Times())
        EXPECT_LT(t, 12000);
}

// A 120 s wmv2 (ASF) clip whose bytes after its first eighth are zeros, at its full size: without its
// index every seek reads much of the file, and a seek past its data comes back to its last key frame,
// which had the probe walk one frame further per seek to the end (some 2,700 seeks reading the file
// 6,000 times over). Bounded, the probe costs the damaged clip no more seeks than the intact one and
// reads at most 30 times its size; its frames are sampled as far as they go, alike on a second run.
TEST_F(AVcodecTest, ADamagedTailBoundsTheKeyFrameProbe) {
    ASSERT_EQ(Process("asf120.wmv"), pvrDone);
    const int intactSeeks = reader.KeySeeks + reader.PassSeeks;
    EXPECT_GE(maps.HashesByTime.size(), 100u);
    const std::int64_t size = QFileInfo(QFile::decodeName(TClips::Get().Path("asf120.wmv"))).size();
    const TProcessVideoResult result = Process("asf120-zeroed.wmv");
    EXPECT_LE(reader.KeySeeks + reader.PassSeeks, intactSeeks);
    EXPECT_LE(reader.BytesRead(), 30 * size);
    ASSERT_EQ(result, pvrDone);
    const std::map<std::int32_t, std::uint32_t> first = maps.HashesByTime;
    EXPECT_GE(first.size(), 5u);
    EXPECT_LT(first.rbegin()->first, 20000);
    ASSERT_EQ(Process("asf120-zeroed.wmv"), pvrDone);
    EXPECT_EQ(maps.HashesByTime, first);
}

TEST_F(AVcodecTest, PlaylistsCannotOpenOtherFiles) {
    const QString folder = TClips::Get().Folder();
    const QString segment = QFile::decodeName(TClips::Get().Path("gop12.ts"));
    const QString video = QFile::decodeName(TClips::Get().Path("gop12.mp4"));
    const struct {
        const char* name;
        QString text;
    } lists[] = {
        {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:20\n#EXTINF:20.0,\n" + segment + "\n#EXT-X-ENDLIST\n"},
        {"list.ffconcat", "ffconcat version 1.0\nfile '" + QFileInfo(video).fileName() + "'\n"},
    };
    for (const auto& l : lists) {
        QFile f(folder + "/" + l.name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(l.text.toUtf8());
        f.close();
        info = TVideoStreamInfo{};
        maps = TFrameMaps{};
        EXPECT_EQ(reader.ProcessVideo(QFile::encodeName(f.fileName()), &maps, &info, false), pvrFailed)
            << l.name;
        EXPECT_TRUE(maps.HashesByTime.empty()) << l.name;
        EXPECT_EQ(reader.FramesDecoded, 0) << l.name;
    }
}

TEST_F(AVcodecTest, PathLengthLimit) {
    // A path of 999 bytes (1000 with its NUL) is opened; one byte more is refused.
    const QString root = TClips::Get().Folder() + "/long";
    for (const int length : {999, 1000}) {
        QString folder = root + QString::number(length);
        while (length - folder.size() - 1 > 255)
            folder += "/" + QString(200, 'd');
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + "/" + QString(length - folder.size() - 1, 'v');
        ASSERT_EQ(QFile::encodeName(path).size(), length);
        ASSERT_TRUE(QFile::copy(QFile::decodeName(TClips::Get().Path("gop12.mp4")), path));
        info = TVideoStreamInfo{};
        const TProcessVideoResult result = reader.ProcessVideo(QFile::encodeName(path), &maps, &info, true);
        EXPECT_EQ(result, length == 999 ? pvrDone : pvrFailed) << length;
        EXPECT_EQ(EntriesWith("AVcodec: Couldn't open file! UTF8 buffer too small."), length == 999 ? 0 : 1);
        EXPECT_EQ(Zero(info), length != 999);
    }
}

TEST_F(AVcodecTest, AbortStopsBeforeAnySeek) {
    reader.Abort = true;
    EXPECT_EQ(Process("gop250.mp4"), pvrAborted);
    EXPECT_EQ(reader.PassSeeks, 0);
    EXPECT_EQ(reader.FramesDecoded, 0);
    EXPECT_TRUE(maps.HashesByTime.empty());
    // Abort turns a failure into an abort too.
    EXPECT_EQ(Process("random.mp4"), pvrAborted);
    EXPECT_EQ(Process("gop12.mkv", true), pvrAborted);
}

// The frame hand-over is the library's own BMP file of the grey picture.
TEST_F(AVcodecTest, FrameBitmapIsTheLibrarysBitmap) {
    for (const auto& [w, h] : {std::pair{160, 120}, std::pair{161, 97}}) {
        AVFrame* frame = AV.av_frame_alloc();
        frame->format = AV_PIX_FMT_GRAY8;
        frame->width = w;
        frame->height = h;
        std::vector<std::uint8_t> grey(std::size_t(w) * h);
        std::mt19937 random(w);
        for (auto& p : grey)
            p = static_cast<std::uint8_t>(random());
        frame->data[0] = grey.data();
        frame->linesize[0] = w;

        const AVCodec* encoder = AV.avcodec_find_encoder(AV_CODEC_ID_BMP);
        ASSERT_NE(encoder, nullptr);
        AVCodecContext* context = AV.avcodec_alloc_context3(encoder);
        context->width = w;
        context->height = h;
        context->pix_fmt = AV_PIX_FMT_GRAY8;
        context->time_base = {1, 25};
        ASSERT_GE(AV.avcodec_open2(context, encoder, nullptr), 0);
        AVPacket* packet = AV.av_packet_alloc();
        ASSERT_GE(AV.avcodec_send_frame(context, frame), 0);
        ASSERT_GE(AV.avcodec_receive_packet(context, packet), 0);
        const std::vector<std::uint8_t> library(packet->data, packet->data + packet->size);

        const std::vector<std::uint8_t> ours = GreyToBMP(grey.data() + std::size_t(h - 1) * w, w, h, -w);
        ASSERT_EQ(ours.size(), library.size());
        // The fields the frame hash reads, the palette and the rows agree; resolutions may differ.
        EXPECT_TRUE(std::equal(ours.begin(), ours.begin() + 38, library.begin())) << w;
        EXPECT_TRUE(std::equal(ours.begin() + 54, ours.end(), library.begin() + 54)) << w;

        AV.av_packet_free(&packet);
        AV.avcodec_free_context(&context);
        frame->data[0] = nullptr;
        AV.av_frame_free(&frame);
    }
}
