#include "decoding/AVcodec.h"

#include "core/Logs.h"
#include "decoding/AVVideoOpen.h"
#include "decoding/CodecIds.h"
#include "decoding/FrameBitmap.h"
#include "platform/ScopeExit.h"

#include <QFile>

#include <cstring>

namespace {

// The path handed to the demuxer, with its terminating NUL, fits in this many bytes.
const int kPathBufferSize = 1000;

// How many frames a full decoder may give before it takes the next packet.
const int kMaxFramesBeforePacket = 64;

// Fixed lines of the reader's log entries.
const int kLnPathTooLong = 410;
const int kLnOpen = 418;
const int kLnStreamInfo = 424;
const int kLnNoVideo = 436;
const int kLnNoCodec = 442;
const int kLnCodecFailed = 450;
const int kLnTimeBase = 470;
const int kLnFrameRate = 474;
const int kLnDuration = 478;
const int kLnNoFrame = 520;
const int kLnMeasure = 560;
const int kLnBitmap = 620;
const int kLnFrameUnfit = 624;

QString FrameShape(int width, int height, int format) {
    return QString("%1x%2 format %3").arg(width).arg(height).arg(format);
}

} // namespace

TAVcodec::TAVcodec(bool lockOption) : LockOption(lockOption) {
    CreateFrameHasher(*this);
}

TAVcodec::~TAVcodec() {
    FreeFrameHasher(*this);
}

bool TAVcodec::Fail(int line, const char* description) {
    LogEntry("AVcodec", line, "ProcessVideo", description, llError, "Filename: " + FileName, -1, false);
    return false;
}

TProcessVideoResult TAVcodec::ProcessVideo(const QByteArray& path, TFrameMaps* maps, TVideoStreamInfo* info,
                                           bool infoOnly) {
    Path = path;
    FileName = QFile::decodeName(path);
    Maps = maps;
    KeySeeks = 0;
    Passes = 0;
    PassSeeks = 0;
    FramesDecoded = 0;
    FrameRefused = false;
    const TScopeExit close([this] { Close(); });
    TProcessVideoResult result = pvrFailed;
    if (OpenFile(path) && OpenStream() && ReadStreamTimes()) {
        FillInfo(info);
        result = infoOnly ? pvrDone : Sample(maps, info);
    }
    return Aborted() ? pvrAborted : result;
}

bool TAVcodec::OpenFile(const QByteArray& path) {
    if (!AVLibrariesReady()) return Fail(kLnOpen, "AVcodec: Couldn't open file!");
    if (path.size() + 1 > kPathBufferSize)
        return Fail(kLnPathTooLong, "AVcodec: Couldn't open file! UTF8 buffer too small.");
    switch (OpenAVDemuxer(Input, path, FormatContext, nullptr)) {
    case avoDone:
        return true;
    case avoStreamInfo:
        return Fail(kLnStreamInfo, "AVcodec: Couldn't find stream information!");
    default:
        return Fail(kLnOpen, "AVcodec: Couldn't open file!");
    }
}

bool TAVcodec::OpenStream() {
    switch (OpenVideoDecoder(FormatContext, LockOption, StreamIndex, CodecContext, Decoder)) {
    case avoDone:
        break;
    case avoNoVideo:
        return Fail(kLnNoVideo, "AVcodec: No video stream found!");
    case avoNoCodec:
        return Fail(kLnNoCodec, "AVcodec: Codec not found!");
    default:
        return Fail(kLnCodecFailed, "AVcodec: Failed!");
    }
    // Made again for a frame of another size or format (AVframe2BMP); a stream whose details are
    // unknown or out of reach gets its scaler from its first frame, which is checked first.
    if (ScalerTakesFrame(CodecContext->width, CodecContext->height, CodecContext->pix_fmt))
        Scaler = AV.sws_getCachedContext(nullptr, CodecContext->width, CodecContext->height,
                                         CodecContext->pix_fmt, CodecContext->width, CodecContext->height,
                                         AV_PIX_FMT_GRAY8, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    Frame = AV.av_frame_alloc();
    Packet = AV.av_packet_alloc();
    if (Frame == nullptr || Packet == nullptr) return Fail(kLnCodecFailed, "AVcodec: Failed!");
    return true;
}

bool TAVcodec::ReadStreamTimes() {
    const AVStream* stream = FormatContext->streams[StreamIndex];
    TimeBase = {stream->time_base.num, stream->time_base.den};
    FrameRate = ChooseFrameRate({stream->avg_frame_rate.num, stream->avg_frame_rate.den},
                                {stream->r_frame_rate.num, stream->r_frame_rate.den});
    if (TimeBase.Undefined()) return Fail(kLnTimeBase, "AVcodec: Failed! TimeBase undefined");
    if (FrameRate.Undefined()) return Fail(kLnFrameRate, "AVcodec: Failed! FrameRate undefined");
    DurationTB = GetStreamDurationTB();
    if (DurationTB == kNoTime)
        return Aborted() ? false : Fail(kLnDuration, "AVcodec: Failed! Duration undefined");
    return true;
}

std::int64_t TAVcodec::GetStreamDurationTB() {
    const AVStream* stream = FormatContext->streams[StreamIndex];
    if (stream->duration != AV_NOPTS_VALUE) return stream->duration;
    if (stream->nb_frames != 0)
        return FramesToTB(static_cast<std::int32_t>(stream->nb_frames), FrameRate, TimeBase);
    return MeasureStreamEnd();
}

// The time of the last frame that decodes, from the last key frame on; else
// the container's duration; kNoTime when neither is known.
std::int64_t TAVcodec::MeasureStreamEnd() {
    std::int64_t value = kNoTime;
    if (!Aborted()) {
        Seek(kEndOfTime, AVSEEK_FLAG_BACKWARD);
        bool first = true;
        while (AV.av_read_frame(FormatContext, Packet) >= 0) {
            if (Packet->stream_index == StreamIndex) {
                if (first) value = Packet->pts;
                const int decoded = Decode(Packet);
                if (decoded < 0)
                    LogEntry("AVcodec", kLnMeasure, "GetStreamDurationTB", "AVcodec failed!", llError,
                             FileName, -1, false);
                if (decoded == 1 && Frame->pkt_dts != AV_NOPTS_VALUE) value = Frame->pkt_dts;
            }
            first = false;
            AV.av_packet_unref(Packet);
            if (Aborted()) break;
        }
    }
    if (value == AV_NOPTS_VALUE && FormatContext->duration != AV_NOPTS_VALUE)
        value = MicrosecondsToTB(FormatContext->duration, TimeBase);
    return value;
}

void TAVcodec::FillInfo(TVideoStreamInfo* info) const {
    info->FrameRate1000 = FrameRate1000(FrameRate);
    info->Width = CodecContext->width;
    info->Height = CodecContext->height;
    info->BitRate = static_cast<std::int32_t>(static_cast<std::uint32_t>(CodecContext->bit_rate));
    info->CodecId = StoredCodecId(CodecContext->codec_id);
    info->DurationMs = TBToMs32(DurationTB, TimeBase);
}

TProcessVideoResult TAVcodec::Sample(TFrameMaps* maps, TVideoStreamInfo* info) {
    if (maps == nullptr) {
        Fail(kLnNoFrame, "AVcodec: Failed!");
        return pvrFailed;
    }
    const auto durationMs = static_cast<std::int32_t>(info->DurationMs);
    GetFrameSamplingPlan(maps->Plan, durationMs);
    if (maps->Plan.TooShort == 1) {
        info->TooShort = 1;
        return pvrTooShort;
    }
    SetTarget(maps, durationMs);
    const std::size_t hashedBefore = maps->HashesByTime.size();
    TKeyFrameVerdict verdict = kvFailed;
    const std::int32_t interval = GetKeyFrameInterval(verdict);
    bool keyFramePass = false;
    const TSamplingPass pass = ChooseSamplingPass(maps->Plan.StartMs, maps->Plan.SpanMs, maps->Plan.StepMs,
                                                  interval, verdict, TimeBase, FrameRate, keyFramePass);
    const int ended = ProcessVideoNext1(pass);
    if (keyFramePass && ended >= 0 && !FrameRefused) FillFrameGaps(true, kGapStepMs, kMinGapMs);
    if (FrameRefused) return pvrFailed; // logged once, with the frame's and the stream's shape
    // A video stored without frames would never be read again: no frame is a failure, logged
    // here unless the pass already logged why it stopped.
    if (maps->HashesByTime.size() == hashedBefore && !Aborted()) {
        if (ended < 0) return pvrFailed;
        LogEntry("AVcodec", kLnNoFrame, "ProcessVideo", "AVcodec: No frame hashed!", llError,
                 "Filename: " + FileName, -1, false);
        return pvrFailed;
    }
    return pvrDone;
}

int TAVcodec::Seek(std::int64_t ts, int flags) {
    CodecContext->skip_frame = AVDISCARD_DEFAULT;
    const int result = AV.av_seek_frame(FormatContext, StreamIndex, ts, flags);
    AV.avcodec_flush_buffers(CodecContext);
    return result;
}

int TAVcodec::Decode(AVPacket* packet) {
    int sent = AV.avcodec_send_packet(CodecContext, packet);
    if (sent < 0 && sent != AVERROR(EAGAIN)) return sent;
    int received = AV.avcodec_receive_frame(CodecContext, Frame);
    if (received >= 0) FramesDecoded++;
    // A full decoder gives its frames first and then takes the packet; a packet
    // left behind would spoil every picture that refers to it. The last frame
    // given is the one returned.
    for (int tries = 0; sent == AVERROR(EAGAIN) && received >= 0 && tries < kMaxFramesBeforePacket; tries++) {
        sent = AV.avcodec_send_packet(CodecContext, packet);
        if (sent != AVERROR(EAGAIN)) break;
        received = AV.avcodec_receive_frame(CodecContext, Frame);
        if (received >= 0) FramesDecoded++;
    }
    if (sent == AVERROR(EAGAIN)) return AVERROR_BUG; // neither takes the packet nor gives a frame
    if (sent < 0) return sent;
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) return 0;
    if (received < 0) return received;
    return 1;
}

// A damaged stream can give a frame that the scaler would abort the process on: a size its
// header claims over far less data, or a format the stream never announced.
bool TAVcodec::FrameFitsScaler() {
    const int width = Frame->width;
    const int height = Frame->height;
    const bool asStream = width == CodecContext->width && height == CodecContext->height &&
                          Frame->format == CodecContext->pix_fmt;
    if (asStream && ScalerTakesFrame(width, height, Frame->format) && Frame->data[0] != nullptr &&
        Frame->linesize[0] >= width)
        return true;
    FrameRefused = true;
    LogEntry("AVcodec", kLnFrameUnfit, "AVframe2BMP", "AVcodec: Frame unfit for the scaler!", llError,
             "Filename: " + FileName + " Frame=" + FrameShape(width, height, Frame->format) +
                 " Stream=" + FrameShape(CodecContext->width, CodecContext->height, CodecContext->pix_fmt),
             -1, false);
    return false;
}

bool TAVcodec::AVframe2BMP() {
    if (!FrameFitsScaler()) return false;
    const int width = Frame->width;
    const int height = Frame->height;
    Scaler = AV.sws_getCachedContext(Scaler, width, height, static_cast<AVPixelFormat>(Frame->format), width,
                                     height, AV_PIX_FMT_GRAY8, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
    const int size = Scaler ? AV.av_image_get_buffer_size(AV_PIX_FMT_GRAY8, width, height, 1) : -1;
    std::uint8_t* planes[4] = {};
    int lines[4] = {};
    if (size > 0) Grey.resize(size);
    if (size <= 0 ||
        AV.av_image_fill_arrays(planes, lines, Grey.data(), AV_PIX_FMT_GRAY8, width, height, 1) < 0) {
        LogEntry("AVcodec", kLnBitmap, "AVframe2BMP", "AVcodec failed!", llError, FileName, -1, false);
        return false;
    }
    AV.sws_scale(Scaler, Frame->data, Frame->linesize, 0, height, planes, lines);
    // Bottom row first, as a BMP file holds a picture of positive height.
    const std::vector<std::uint8_t> bmp =
        GreyToBMP(Grey.data() + static_cast<std::ptrdiff_t>(height - 1) * width, width, height, -width);
    return HashFrame(bmp.data(), bmp.size(), TBToMs32(Frame->pkt_dts, TimeBase)) == 0;
}

void TAVcodec::Close() {
    Decoder = nullptr;
    if (Frame) AV.av_frame_free(&Frame);
    if (Packet) AV.av_packet_free(&Packet);
    if (Scaler) AV.sws_freeContext(Scaler);
    Scaler = nullptr;
    if (CodecContext) AV.avcodec_free_context(&CodecContext);
    if (FormatContext) AV.avformat_close_input(&FormatContext);
    Input.Close();
    Frame = nullptr;
    Packet = nullptr;
    CodecContext = nullptr;
    FormatContext = nullptr;
}
