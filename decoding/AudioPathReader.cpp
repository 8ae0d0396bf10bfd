/*
 * Implements TMMF over a TAudioDecoder made on the stack for each call. Describe opens the file,
 * configures the stream only for GetInfo, then reads the duration and bit rate. For GetInfoData,
 * DecodeAudioStream configures the stream, turns the duration into a byte budget and passes it to
 * WriteWaveData. WriteWaveData feeds NextBlock's PCM to the inherited engine through InitNewAudio,
 * AddSamples and ComputeAudioHash, in that order.
 */
#include "decoding/AudioPathReader.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "decoding/AVLibraries.h"
#include "decoding/AudioDecoder.h"
#include "decoding/AudioLogText.h"

#include <limits>

namespace {

const char kSource[] = "MicrosoftMediaFoundation";

// Fixed lines of the log entries and exceptions.
const int kLineMissing = 96;
const int kLineConfigure = 201;
const int kLineReadSample = 330;
const int kLineTypeChange = 337;
const int kLineEndOfInput = 343;
const int kLineNoSample = 349;
const int kLineOpen = 131;
const int kLineDuration = 140;
const int kLineBitRate = 148;
const int kLineConfigureFailed = 176;
const int kLineCannotProcess = 159;

// What FFmpeg did not give, where no call failed.
const char kNoDuration[] = "gave no duration that fits";
const char kNoBitRate[] = "gave no bit rate";

// Every failing step logs its own entry and then throws this same exception, so only the log tells
// which step failed.
ExceptionEx CannotProcess(const char* function) {
    return ExceptionEx(kSource, kLineCannotProcess, function, "MMF: Cannot process this file.", llInfoData,
                       "", -1);
}

// The PCM is always interleaved signed 16-bit.
void StoreFormat(const TAudioDecoder& decoder, TAudioStreamInfo* info) {
    info->SampleRate = decoder.SampleRate;
    info->Channels = decoder.Channels;
    info->BytesPerSample = 2;
    // For example, stereo gives a BlockAlign of 4 bytes per frame.
    info->BlockAlign = info->Channels * info->BytesPerSample;
}

} // namespace

TMMF::TMMF() {
    if (AV.avformat_open_input == nullptr || AV.avcodec_send_packet == nullptr || AV.swr_convert == nullptr ||
        AV.av_frame_alloc == nullptr)
        throw ExceptionEx(kSource, kLineMissing, "TMMF", "MMF: FFmpeg libraries missing.", llWarning, "", 0);
}

TMMF::~TMMF() = default;

void TMMF::Log(int line, const char* function, const char* message, int level, int result,
               const char* failed) {
    LogEntry(kSource, line, function, message, level, AudioLogDump(FileName, failed, result), result, false);
}

int TMMF::ConfigureAudioStream(TAudioDecoder& decoder, TAudioStreamInfo* info) {
    // -1 asks for the best audio stream. OpenStream runs only if selection worked, and the log
    // names the call the decoder reports.
    int r = decoder.SelectStream(-1);
    if (r >= 0) r = decoder.OpenStream();
    if (r < 0) {
        Log(kLineConfigure, "ConfigureAudioStream",
            "MMF: SetCurrentMediaType failed. No codec for this file.", llInfoData, r, decoder.FailedCall);
        return r;
    }
    StoreFormat(decoder, info);
    return 0;
}

int TMMF::GetDuration(TAudioDecoder& decoder, std::uint32_t* durationMs) {
    // The upper check keeps the cast to 32 bits from wrapping: anything above 4294967295 ms fails
    // just like a missing duration.
    const std::int64_t ms = decoder.DurationMs();
    // No duration, or one that does not fit, is a failure: never a made-up value.
    if (ms < 0 || ms > std::numeric_limits<std::uint32_t>::max()) return AVERROR_INVALIDDATA;
    *durationMs = static_cast<std::uint32_t>(ms);
    return 0;
}

// Each step that fails is logged; the call then fails.
void TMMF::Describe(TAudioDecoder& decoder, TAudioStreamInfo* info, const char* function, bool configure) {
    // LastResult holds each step's result, so after a throw it holds the error of the step that
    // failed.
    LastResult = decoder.Open(FileName);
    if (LastResult < 0) {
        Log(kLineOpen, function, "MMF: MFCreateSourceReaderFromURL failed.", llWarning, LastResult,
            decoder.FailedCall);
        throw CannotProcess(function);
    }
    // Only GetInfo configures the stream here; GetInfoData does it later in DecodeAudioStream.
    if (configure) {
        LastResult = ConfigureAudioStream(decoder, info);
        if (LastResult < 0) {
            Log(kLineConfigureFailed, function, "MMF: ConfigureAudioStream failed.", llWarning, LastResult,
                decoder.FailedCall);
            throw CannotProcess(function);
        }
    }
    LastResult = GetDuration(decoder, &info->DurationMs);
    if (LastResult < 0) {
        Log(kLineDuration, function, "MMF: GetDuration failed.", llWarning, LastResult, kNoDuration);
        throw CannotProcess(function);
    }
    // A bit rate that cannot be read leaves the field as it was.
    const std::int64_t bitRate = decoder.BitRate();
    // A rate above UINT32_MAX is clamped. A missing rate is logged with ENODATA but does not
    // throw.
    if (bitRate > 0)
        info->BitRate = static_cast<std::uint32_t>(std::min<std::int64_t>(bitRate, UINT32_MAX));
    else
        Log(kLineBitRate, function, "MMF: GetBitRate failed.", llWarning, AVERROR(ENODATA), kNoBitRate);
}

void TMMF::GetInfoData(TAudioStreamInfo* info, const QByteArray& fileName) {
    FileName = fileName;
    TAudioDecoder decoder; // releases the file on every way out
    // The duration that Describe stores becomes the bound on the decode.
    Describe(decoder, info, "GetInfoData", false);
    LastResult = DecodeAudioStream(decoder, info->DurationMs, info);
    if (LastResult < 0) throw CannotProcess("GetInfoData");
}

void TMMF::GetInfo(TAudioStreamInfo* info, const QByteArray& fileName) {
    FileName = fileName;
    TAudioDecoder decoder;
    Describe(decoder, info, "GetInfo", true);
    info->FrameCount = 0;
}

int TMMF::DecodeAudioStream(TAudioDecoder& decoder, std::uint32_t durationMs, TAudioStreamInfo* info) {
    const int r = ConfigureAudioStream(decoder, info);
    if (r < 0) return r;
    // The stated duration bounds the decode: average bytes per second x ms / 1000,
    // rounded, then cut down to whole frames.
    const std::uint64_t blockAlign = static_cast<std::uint32_t>(info->BlockAlign);
    const std::uint64_t bytesPerSecond = static_cast<std::uint64_t>(info->SampleRate) * blockAlign;
    // For example, 3 channels at 44100 Hz give a BlockAlign of 6 and 264600 bytes per second. Then
    // 1 ms gives (264600 + 500) / 1000 = 265 bytes, which is cut to 264, or 44 frames.
    std::uint64_t budget = (bytesPerSecond * durationMs + 500) / 1000;
    budget -= budget % blockAlign;
    info->FrameCount = 0;
    return WriteWaveData(decoder, budget, info);
}

int TMMF::WriteWaveData(TAudioDecoder& decoder, std::uint64_t budgetBytes, TAudioStreamInfo* info) {
    // The engine is reset before the first block. ComputeAudioHash runs however the loop ends,
    // even after a read error.
    InitNewAudio(info);
    const std::uint64_t blockAlign = static_cast<std::uint32_t>(info->BlockAlign);
    std::uint64_t handed = 0;
    int result = 0;
    // A budget of 0, as from a zero duration, skips the loop.
    while (handed < budgetBytes) {
        const int frames = decoder.NextBlock();
        if (frames < 0) {
            Log(kLineReadSample, "WriteWaveData", "MMF: ReadSample failed.", llWarning, frames,
                decoder.FailedCall);
            // The negative result then makes GetInfoData throw.
            result = frames;
            break;
        }
        // A result of 0 frames means the decoder stopped, and End tells why. Each case is logged
        // as a warning, but none is returned as a failure.
        if (frames == 0) {
            if (decoder.End == TAudioDecoder::beTypeChange)
                Log(kLineTypeChange, "WriteWaveData", "MMF: Type change - not supported by WAVE file format.",
                    llWarning, 0);
            else if (decoder.End == TAudioDecoder::beEmptyReads)
                Log(kLineNoSample, "WriteWaveData", "MMF: No sample.", llWarning, 0);
            else
                Log(kLineEndOfInput, "WriteWaveData", "MMF: End of input file.", llWarning, 0);
            break;
        }
        // The last block is cut to the budget left. For example, 1000 frames of 4 bytes with 1600
        // bytes left hands on 400 frames.
        const std::uint64_t bytes = std::min<std::uint64_t>(frames * blockAlign, budgetBytes - handed);
        const int room = AddSamples(decoder.Pcm(), static_cast<std::int64_t>(bytes / blockAlign));
        handed += bytes;
        // A room of 0 stops the decode while StopWhenFull is set; otherwise the loop runs on to
        // the budget.
        if (room == 0 && StopWhenFull) break;
    }
    ComputeAudioHash(info);
    return result;
}
