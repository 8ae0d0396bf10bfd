/*
 * Implements CReader over a TAudioDecoder it holds from Open to Close. Open stores the duration
 * and describes the audio streams from their codec parameters. SetReadRange stores an end time.
 * ProcessSamples decodes the kept stream at the stored rate and channel count and feeds the engine
 * up to that end.
 */
#include "decoding/AudioStreamReader.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "decoding/AVLibraries.h"
#include "decoding/AudioDecoder.h"
#include "decoding/AudioLogText.h"

#include <limits>

namespace {

const char kSource[] = "WMFreader";
const int kLineMissing = 60;

// RIFF format tags that decide the bytes of a channel sample.
const unsigned kTagMpegLayer3 = 0x0055;
const unsigned kTagMpeg = 0x0050;
const unsigned kTagWindowsMediaAudio = 0x0161;
const unsigned kTagExtensible = 0xFFFE;

const std::uint64_t kUnitsPerMs = 10000; // 100-nanosecond units
const std::uint64_t kUnitsPerSecond = 10000000;

// MPEG layer 3 always counts 2 bytes. The other named tags take the coded bits over 8, and an
// unknown tag with 0 bits counts 2. For example, 24 bits give 3.
int BytesPerSampleOf(unsigned tag, int bitsPerSample) {
    if (tag == kTagMpegLayer3) return 2;
    if (tag == kTagMpeg || tag == kTagWindowsMediaAudio || tag == kTagExtensible) return bitsPerSample / 8;
    return bitsPerSample == 0 ? 2 : bitsPerSample / 8;
}

} // namespace

CReader::CReader() {
    if (AV.avformat_open_input == nullptr || AV.avcodec_send_packet == nullptr || AV.swr_convert == nullptr ||
        AV.av_frame_alloc == nullptr)
        throw ExceptionEx(kSource, kLineMissing, "CReader", "WMF: FFmpeg libraries missing.", llWarning, "",
                          0);
}

CReader::~CReader() = default;

void CReader::Log(int line, const char* function, const char* message, int result, const char* failed) {
    // When the caller names no failure, the decoder's last failed call is used.
    if (failed == nullptr && Decoder) failed = Decoder->FailedCall;
    LogEntry(kSource, line, function, message, llError, AudioLogDump(FileName, failed, result), result,
             false);
}

int CReader::Open(const QByteArray& fileName, TAudioStreamInfo* info) {
    FileName = fileName;
    // An empty name fails with EINVAL before any decoder is made, and nothing is logged.
    if (fileName.isEmpty()) return AVERROR(EINVAL);
    Decoder = std::make_unique<TAudioDecoder>();
    int r = Decoder->Open(fileName);
    if (r < 0) {
        // InputOpen tells apart a file the demuxer refused and a file that could not be opened;
        // each is logged under its own line.
        Log(Decoder->InputOpen() ? 107 : 100, "Open", "WMF: Could not open file", r);
        return r;
    }
    r = GetDuration(&info->DurationMs);
    if (r < 0) return r; // a duration that cannot be read fails the call
    info->FrameCount = 0;
    r = GetStreamNumbers(info);
    if (r < 0) Log(134, "Open", "WMF: Could not stream numbers", r, "gave no usable audio stream");
    return r;
}

int CReader::GetDuration(std::uint32_t* durationMs) {
    const std::int64_t ms = Decoder->DurationMs();
    if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max()) {
        Log(162, "GetDuration", "WMF: GetDuration failed", AVERROR_INVALIDDATA, "gave no duration that fits");
        return AVERROR_INVALIDDATA;
    }
    *durationMs = static_cast<std::uint32_t>(ms);
    return 0;
}

int CReader::GetStreamNumbers(TAudioStreamInfo* info) {
    AudioStreamNumber = 0;
    VideoStreamNumber = 0;
    int r = AVERROR_STREAM_NOT_FOUND; // a file without audio is no success
    for (int index : Decoder->AudioStreams()) {
        AudioStreamNumber = index + 1; // with several, the last one stays
        // r is overwritten for each stream, so the last audio stream decides the result. For
        // example, with streams 1 and 3, AudioStreamNumber ends as 4 and r is stream 3's result.
        r = RetreiveStreamAudioDesc(index, info);
    }
    return r;
}

int CReader::RetreiveStreamAudioDesc(int streamIndex, TAudioStreamInfo* info) {
    const AVStream* stream = Decoder->StreamAt(streamIndex);
    const AVCodecParameters* p = stream->codecpar;
    // BlockAlign and the later OpenStream use the rate and the channel count.
    if (p->sample_rate <= 0 || p->ch_layout.nb_channels <= 0) {
        Log(243, "RetreiveStreamAudioDesc", "WMF: GetMediatype failed", AVERROR_INVALIDDATA,
            "gave no sample rate or channels");
        return AVERROR_INVALIDDATA;
    }
    // av_codec_get_tag takes a null-terminated list of tables. A codec with no RIFF tag gives 0,
    // which falls to the last rule of BytesPerSampleOf.
    const AVCodecTag* const tables[] = {AV.avformat_get_riff_audio_tags(), nullptr};
    const unsigned tag = AV.av_codec_get_tag(tables, p->codec_id);
    info->Channels = p->ch_layout.nb_channels;
    const std::int64_t bitRate = Decoder->BitRateOf(streamIndex);
    info->BitRate = static_cast<std::uint32_t>(std::min<std::int64_t>(bitRate, UINT32_MAX));
    info->SampleRate = p->sample_rate;
    info->BytesPerSample = BytesPerSampleOf(tag, p->bits_per_coded_sample);
    info->BlockAlign = info->Channels * info->BytesPerSample;
    return 0;
}

int CReader::SetReadRange(std::uint32_t start, std::uint32_t endMs, int compressed, int audio, int video,
                          int inFrames) {
    // An endMs of 0 means no end; otherwise start must come before it.
    if (endMs != 0 && start >= endMs) return AVERROR(EINVAL);
    RangeStart = start;
    // Stored in 100-nanosecond units, so 1500 ms becomes 15000000.
    RangeEnd = endMs * kUnitsPerMs;
    ReadCompressed = compressed;
    ReadAudio = audio;
    ReadVideo = video;
    RangeInFrames = inFrames;
    return 0;
}

int CReader::ProcessSamples(TAudioStreamInfo* info) {
    // AudioStreamNumber is 1-based, so 0 would select -1, the best stream.
    int r = Decoder->SelectStream(AudioStreamNumber - 1);
    if (r < 0) {
        Log(396, "ProcessSamples", "WMF: SetStreamsSelected failed", r);
        return r;
    }
    // The PCM comes as signed 16-bit at the stored rate and channel count, whatever the decoder gives.
    r = Decoder->OpenStream(info->SampleRate, info->Channels);
    if (r < 0) {
        Log(403, "ProcessSamples", "WMF: SetReadStreamSamples failed", r);
        return r;
    }
    Engine.InitNewAudio(info);
    // For example, 1500 ms at 44100 Hz gives 15000000 x 44100 / 10000000 = 66150 frames. No end
    // lets the stream run until it stops.
    const std::uint64_t lastFrame =
        RangeEnd == 0 ? std::numeric_limits<std::uint64_t>::max()
                      : RangeEnd * static_cast<std::uint64_t>(info->SampleRate) / kUnitsPerSecond;
    std::uint64_t fed = 0;
    while (fed < lastFrame) {
        const int frames = Decoder->NextBlock();
        if (frames < 0) {
            Log(476, "ProcessSamples", "WMF: GetNextSample failed", frames);
            return frames;
        }
        if (frames == 0) break; // the end of the stream, or a stream that cannot go on
        // The last block is cut to the frames left, so the engine gets nothing past the end.
        const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(frames), lastFrame - fed);
        const int room = Engine.AddSamples(Decoder->Pcm(), static_cast<std::int64_t>(n));
        fed += n;
        if (room == 0 && StopWhenFull) break;
    }
    // The hash is computed after the end or a full engine; a read error returns before this line.
    Engine.ComputeAudioHash(info);
    return 0;
}

int CReader::Close() {
    // Destroying the decoder is all that Close does, and it always returns 0.
    Decoder.reset();
    return 0;
}
