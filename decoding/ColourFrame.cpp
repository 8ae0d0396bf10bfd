/*
 * Reads one picture from a video for a thumbnail. ReadFrame opens the demuxer and the decoder.
 * Decode seeks near a tenth of the stream and feeds packets until a frame reaches that time, while
 * Receive keeps the newest frame in Frame, and Scale converts that frame to RGBA. The library
 * objects sit in the members only during one ReadFrame, since a scope guard runs Close on every
 * return. The abort flag is read by the interrupt callback, the file input and the decode loops,
 * and once set it turns any result into cfrAborted.
 */
#include "decoding/ColourFrame.h"

#include "decoding/AVVideoOpen.h"
#include "platform/ScopeExit.h"

#include <algorithm>
#include <utility>

namespace {

// Packets read after the seek before the reader settles for the last frame it has.
const int kMaxPackets = 1500;

// The demuxer's interrupt callback: it returns nonzero once the shared abort flag is set, which
// asks the library to stop a blocking read.
int Interrupted(void* opaque) {
    return static_cast<const std::atomic<bool>*>(opaque)->load(std::memory_order_relaxed) ? 1 : 0;
}

} // namespace

TColourFrameResult TColourFrameReader::ReadFrame(const QByteArray& path, int maxSide, TColourFrame& frame) {
    Error = "";
    // Runs Close on every return below, including the early ones, so no library object outlives
    // the call.
    const TScopeExit close([this] { Close(); });
    if (!AVLibrariesReady()) {
        Error = "libraries missing";
        return cfrNoVideo;
    }
    Input.SetAbort(&Abort);
    // The callback's opaque pointer is void*, hence the const_cast; Interrupted only loads the
    // flag through it.
    const AVIOInterruptCB interrupt{Interrupted, const_cast<std::atomic<bool>*>(&Abort)};
    TAVOpenResult opened = OpenAVDemuxer(Input, path, FormatContext, &interrupt);
    if (opened == avoDone) {
        const AVCodec* decoder = nullptr;
        // Runs only when the demuxer opened; its result then decides the switch below.
        opened = OpenVideoDecoder(FormatContext, true, StreamIndex, CodecContext, decoder);
    }
    TColourFrameResult result = cfrFailed;
    switch (opened) {
    case avoDone:
        result = Decode(maxSide, frame);
        break;
    case avoNoVideo:
    case avoNoCodec:
        Error = "no video stream decoded";
        result = cfrNoVideo;
        break;
    case avoStreamInfo:
        Error = "no stream information";
        break;
    default:
        Error = opened == avoOpen ? "cannot open" : "decoder failed";
        break;
    }
    // Checked after the switch, so an abort during any step wins over whatever failure it caused.
    if (!Aborted()) return result;
    Error = ""; // an abort is no failure of the file
    return cfrAborted;
}

// A tenth of the stream's duration, in its time base from its start; 0 when unknown.
std::int64_t TColourFrameReader::TargetTime() const {
    // Example: start_time 1000 and duration 900000 give 91000. Without a stream duration, a
    // container duration of 60,000,000 AV_TIME_BASE units (60 s) and a 1/90000 time base give 6 s,
    // so the result is 1000 + 540000.
    const AVStream* stream = FormatContext->streams[StreamIndex];
    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) return start + stream->duration / 10;
    if (FormatContext->duration != AV_NOPTS_VALUE && FormatContext->duration > 0 &&
        stream->time_base.num > 0) {
        const long double seconds = static_cast<long double>(FormatContext->duration) / AV_TIME_BASE / 10;
        return start + static_cast<std::int64_t>(seconds * stream->time_base.den / stream->time_base.num);
    }
    return start;
}

TColourFrameResult TColourFrameReader::Decode(int maxSide, TColourFrame& frame) {
    // Two frames: Receive decodes into Next and swaps only on success, so Frame keeps the last
    // good picture even when a later receive fails.
    Frame = AV.av_frame_alloc();
    Next = AV.av_frame_alloc();
    Packet = AV.av_packet_alloc();
    if (Frame == nullptr || Next == nullptr || Packet == nullptr) {
        Error = "out of memory";
        return cfrFailed;
    }
    const std::int64_t target = TargetTime();
    // A stream that cannot seek is read from where the probe left it.
    if (target > 0 && AV.av_seek_frame(FormatContext, StreamIndex, target, AVSEEK_FLAG_BACKWARD) >= 0)
        AV.avcodec_flush_buffers(CodecContext);
    bool have = false;
    bool reached = false;
    // Ends at the first frame at or past the target, on abort, on a read error or end of file, or
    // after kMaxPackets packets.
    for (int packets = 0; !reached && !Aborted() && packets < kMaxPackets; ++packets) {
        const int read = AV.av_read_frame(FormatContext, Packet);
        if (read < 0) break;
        if (Packet->stream_index == StreamIndex && AV.avcodec_send_packet(CodecContext, Packet) >= 0) {
            while (!reached && Receive() == 1) {
                have = true;
                // A frame without a timestamp cannot be placed, so it is taken as it is.
                reached =
                    Frame->best_effort_timestamp == AV_NOPTS_VALUE || Frame->best_effort_timestamp >= target;
            }
        }
        AV.av_packet_unref(Packet);
    }
    // A null packet puts the decoder into draining mode; the frames it still holds are received,
    // and Frame ends as the last of them.
    if (!reached && !Aborted() && AV.avcodec_send_packet(CodecContext, nullptr) >= 0) // drain what it holds
        while (!Aborted() && Receive() == 1)
            have = true;
    if (Aborted()) return cfrAborted;
    if (!have) {
        Error = "no frame decoded";
        return cfrFailed;
    }
    return Scale(maxSide, frame) ? cfrDone : cfrFailed;
}

int TColourFrameReader::Receive() {
    const int received = AV.avcodec_receive_frame(CodecContext, Next);
    // EAGAIN means the decoder needs more input and is reported as 0; the end of the stream and
    // real errors stay negative.
    if (received < 0) return received == AVERROR(EAGAIN) ? 0 : received;
    std::swap(Frame, Next);
    return 1;
}

bool TColourFrameReader::Scale(int maxSide, TColourFrame& frame) {
    const int width = Frame->width;
    const int height = Frame->height;
    // A damaged stream can give a frame larger than its data or of a format it never announced.
    if (width != CodecContext->width || height != CodecContext->height ||
        Frame->format != CodecContext->pix_fmt || !ScalerTakesFrame(width, height, Frame->format) ||
        Frame->data[0] == nullptr || Frame->linesize[0] < width) {
        Error = "frame unfit for the scaler";
        return false;
    }
    int outWidth = width;
    int outHeight = height;
    // Example: 1920x1080 with maxSide 256 gives 256x144, and 1080x1920 gives 144x256. The 64-bit
    // product keeps height x maxSide from overflowing, and max(1, ...) keeps a very thin picture
    // at least one pixel wide.
    if (std::max(width, height) > maxSide) {
        if (width >= height) {
            outWidth = maxSide;
            outHeight = std::max(1, static_cast<int>(std::int64_t{height} * maxSide / width));
        } else {
            outHeight = maxSide;
            outWidth = std::max(1, static_cast<int>(std::int64_t{width} * maxSide / height));
        }
    }
    // With a null context, sws_getCachedContext creates a new one, which is freed right after the
    // scale.
    SwsContext* scaler =
        AV.sws_getCachedContext(nullptr, width, height, static_cast<AVPixelFormat>(Frame->format), outWidth,
                                outHeight, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (scaler == nullptr) {
        Error = "no scaler";
        return false;
    }
    frame.Width = outWidth;
    frame.Height = outHeight;
    // Rows are packed at outWidth x 4 bytes, matching the stride passed in lines.
    frame.Rgba.assign(static_cast<std::size_t>(outWidth) * outHeight * 4, 0);
    std::uint8_t* planes[4] = {frame.Rgba.data(), nullptr, nullptr, nullptr};
    int lines[4] = {outWidth * 4, 0, 0, 0};
    AV.sws_scale(scaler, Frame->data, Frame->linesize, 0, height, planes, lines);
    AV.sws_freeContext(scaler);
    return true;
}

// Each pointer is freed only when it is set, so Close also works after a partial open; StreamIndex
// returns to -1 and the input drops the abort flag.
void TColourFrameReader::Close() {
    if (Frame) AV.av_frame_free(&Frame);
    if (Next) AV.av_frame_free(&Next);
    if (Packet) AV.av_packet_free(&Packet);
    if (CodecContext) AV.avcodec_free_context(&CodecContext);
    if (FormatContext) AV.avformat_close_input(&FormatContext);
    Input.Close();
    Input.SetAbort(nullptr);
    Frame = Next = nullptr;
    Packet = nullptr;
    CodecContext = nullptr;
    FormatContext = nullptr;
    StreamIndex = -1;
}
