/*
 * Opens a video for decoding in two steps: OpenAVDemuxer builds the demuxer over the I/O context
 * of a TAVFileInput, and OpenVideoDecoder, given that demuxer, opens the decoder of the first
 * video stream. ScalerTakesFrame bounds the size and format that may go to swscale. Each step
 * reports a TAVOpenResult and hands what it made back through reference arguments.
 */
#include "decoding/AVVideoOpen.h"

namespace {

// The largest picture the readers convert.
const int kMaxFrameSide = 16384;
// 16384 squared over 4 is 67,108,864 pixels, so a picture 16384 wide may be at most 4096 high.
const std::int64_t kMaxFramePixels = std::int64_t{kMaxFrameSide} * kMaxFrameSide / 4;

} // namespace

TAVOpenResult OpenAVDemuxer(TAVFileInput& input, const QByteArray& path, AVFormatContext*& format,
                            const AVIOInterruptCB* interrupt) {
    if (!input.Open(path)) return avoOpen;
    format = AV.avformat_alloc_context();
    if (format == nullptr) return avoOpen;
    format->pb = input.Context();
    // The flag marks pb as supplied by the caller, so closing the demuxer leaves the input's
    // context alone.
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    if (interrupt != nullptr) format->interrupt_callback = *interrupt;
    // No protocol at all: the file comes through input, and nothing it names is opened.
    AVDictionary* options = nullptr;
    AV.av_dict_set(&options, "protocol_whitelist", "", 0);
    // When this open fails, libavformat frees the context and sets format to null.
    const int opened = AV.avformat_open_input(&format, path.constData(), nullptr, &options);
    AV.av_dict_free(&options);
    if (opened != 0) return avoOpen;
    if (AV.avformat_find_stream_info(format, nullptr) < 0) return avoStreamInfo;
    return avoDone;
}

TAVOpenResult OpenVideoDecoder(AVFormatContext* format, bool lockCodec, std::int32_t& streamIndex,
                               AVCodecContext*& codec, const AVCodec*& decoder) {
    streamIndex = -1;
    // The first video stream is taken, not the one libavformat would rank best.
    for (unsigned i = 0; i < format->nb_streams; i++)
        if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            streamIndex = static_cast<std::int32_t>(i);
            break;
        }
    if (streamIndex < 0) return avoNoVideo;
    const AVStream* stream = format->streams[streamIndex];
    decoder = AV.avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) return avoNoCodec;
    codec = AV.avcodec_alloc_context3(decoder);
    if (codec == nullptr || AV.avcodec_parameters_to_context(codec, stream->codecpar) < 0)
        return avoCodecFailed;
    // Frame and packet times from the decoder then use the stream's time base.
    codec->pkt_timebase = stream->time_base;
    int opened;
    if (lockCodec) {
        TCriticalSectionGuard lock(AVLibLock);
        opened = AV.avcodec_open2(codec, decoder, nullptr);
    } else {
        opened = AV.avcodec_open2(codec, decoder, nullptr);
    }
    return opened < 0 ? avoCodecFailed : avoDone;
}

bool ScalerTakesFrame(int width, int height, int format) {
    // The 64-bit product cannot overflow. A negative format such as AV_PIX_FMT_NONE is refused
    // before the cast.
    return width > 0 && height > 0 && width <= kMaxFrameSide && height <= kMaxFrameSide &&
           std::int64_t{width} * height <= kMaxFramePixels && format >= 0 &&
           AV.sws_isSupportedInput(static_cast<AVPixelFormat>(format)) > 0;
}
