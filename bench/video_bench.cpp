// Speed of the video reader on generated 1280 x 720 H.264 clips of 40 s at 25
// frames per second, one with a key frame every 12 frames, one every 250
// frames (10 s); prints "name: value" lines.
//
//   video_frames_hashed_per_s_<clip>       frames hashed per CPU second by one reader (one thread)
//   video_frames_hashed_per_s              the same over both clips
//   video_sampling_vs_full_decode_<clip>   CPU time of the sampling over the CPU time of decoding
//                                          every frame of the clip, same run (goal: 0.5 or less)
//
// The clips are made with the ffmpeg tool in a temporary folder; without the
// tool or the libraries nothing is measured.
#include "BenchSupport.h"
#include "decoding/AVLibraries.h"
#include "decoding/AVcodec.h"
#include "tests/support/FfmpegTool.h"

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>

namespace {

bool MakeClip(const QString& path, int gop) {
    return RunFfmpeg(LavfiInput("testsrc2=size=1280x720:rate=25:duration=40") + X264("veryfast") +
                         QStringList{"-g", QString::number(gop), "-keyint_min", QString::number(gop),
                                     "-sc_threshold", "0", "-pix_fmt", "yuv420p", path},
                     600000);
}

// Decodes every frame of the first video stream; the number of frames.
int DecodeAll(const QByteArray& path) {
    AVFormatContext* format = nullptr;
    if (AV.avformat_open_input(&format, path.constData(), nullptr, nullptr) != 0) return -1;
    int frames = 0;
    if (AV.avformat_find_stream_info(format, nullptr) >= 0) {
        int index = -1;
        for (unsigned i = 0; i < format->nb_streams && index < 0; i++)
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) index = static_cast<int>(i);
        const AVCodec* decoder = AV.avcodec_find_decoder(format->streams[index]->codecpar->codec_id);
        AVCodecContext* codec = AV.avcodec_alloc_context3(decoder);
        AV.avcodec_parameters_to_context(codec, format->streams[index]->codecpar);
        AV.avcodec_open2(codec, decoder, nullptr);
        AVPacket* packet = AV.av_packet_alloc();
        AVFrame* frame = AV.av_frame_alloc();
        auto drain = [&] {
            while (AV.avcodec_receive_frame(codec, frame) >= 0)
                frames++;
        };
        while (AV.av_read_frame(format, packet) >= 0) {
            if (packet->stream_index == index) {
                AV.avcodec_send_packet(codec, packet);
                drain();
            }
            AV.av_packet_unref(packet);
        }
        AV.avcodec_send_packet(codec, nullptr);
        drain();
        AV.av_frame_free(&frame);
        AV.av_packet_free(&packet);
        AV.avcodec_free_context(&codec);
    }
    AV.avformat_close_input(&format);
    return frames;
}

} // namespace

int main() {
    if (!HaveFfmpeg() || LoadAVLibraries()) {
        std::printf("video_bench_skipped: 1\n");
        return 0;
    }
    QTemporaryDir dir;
    const struct {
        const char* name;
        int gop;
    } clips[] = {{"gop12", 12}, {"gop250", 250}};
    int totalHashed = 0;
    double totalSeconds = 0;
    for (const auto& clip : clips) {
        const QString path = dir.path() + "/" + clip.name + ".mp4";
        if (!MakeClip(path, clip.gop)) {
            std::printf("video_bench_clip_failed_%s: 1\n", clip.name);
            continue;
        }
        const QByteArray bytes = QFile::encodeName(path);
        TAVcodec reader(true);
        double sampling = 1e30;
        int hashed = 0;
        for (int run = 0; run < 3; run++) {
            TFrameMaps maps;
            TVideoStreamInfo info;
            const double start = CpuSeconds();
            reader.ProcessVideo(bytes, &maps, &info, false);
            sampling = std::min(sampling, CpuSeconds() - start);
            hashed = static_cast<int>(maps.HashesByTime.size());
        }
        double full = 1e30;
        for (int run = 0; run < 2; run++) {
            const double start = CpuSeconds();
            DecodeAll(bytes);
            full = std::min(full, CpuSeconds() - start);
        }
        totalHashed += hashed;
        totalSeconds += sampling;
        std::printf("video_frames_hashed_%s: %d\n", clip.name, hashed);
        std::printf("video_frames_hashed_per_s_%s: %.1f\n", clip.name, hashed / sampling);
        std::printf("video_sampling_vs_full_decode_%s: %.3f\n", clip.name, sampling / full);
    }
    if (totalSeconds > 0) std::printf("video_frames_hashed_per_s: %.1f\n", totalHashed / totalSeconds);
    FreeAVLibraries();
    return 0;
}
