// The frame sampling passes of the video reader: the key-frame probe, the
// seek-and-decode pass and the gap filling.
#include "decoding/AVcodec.h"

#include "core/Logs.h"

#include <algorithm>
#include <vector>

namespace {

// Fixed lines of the passes' log entries.
const int kLnKeySeek = 788;
const int kLnKeyDecode = 819;
const int kLnNotKeyFrame = 826;
const int kLnPassSeek = 909;
const int kLnPassDecode = 936;

// A seek that cannot position the stream there: the end of the stream, not an error.
const int kSeekBeyond = -1;
const std::int64_t kNoKeyFrame = -2;
const std::int64_t kKeySeekError = -1;
// Pictures decoded in full before each target, at least; more when the decoder reorders more.
const int kDecodeAheadFrames = 8;
// What the key-frame probe may read, in files and at least in bytes: a seek in a file without an index
// can read the whole file, and a damaged one may give no later key frame but the last one, seek after
// seek.
const std::int64_t kProbeReadFiles = 2;
const std::int64_t kProbeLeastBytes = std::int64_t{32} << 20;

} // namespace

std::int32_t TAVcodec::GetKeyFrameInterval(TKeyFrameVerdict& verdict) {
    std::int32_t interval = -1;
    verdict = kvFailed;
    ProbeReadLimit = Input.BytesRead() + std::max(kProbeReadFiles * Input.Size(), kProbeLeastBytes);
    for (const std::int32_t positionMs : KeyFrameProbePositions(Maps->Plan.StartMs, Maps->Plan.SpanMs)) {
        interval = MeasureKeyFrameInterval(MsToTB(positionMs, TimeBase), verdict);
        if (verdict == kvSettled) break;
    }
    return interval;
}

std::int32_t TAVcodec::MeasureKeyFrameInterval(std::int64_t position, TKeyFrameVerdict& verdict) {
    std::vector<std::int64_t> times;
    if (!CollectKeyFrames(
            position, TimeBase, FrameRate, [this](std::int64_t ts) { return GotoNextKeyFrame(ts); },
            [this] { return Aborted(); }, times)) {
        verdict = kvFailed;
        return -1;
    }
    return AnalyseKeyFrames(times, TimeBase, FrameRate, verdict);
}

std::int64_t TAVcodec::GotoNextKeyFrame(std::int64_t ts) {
    if (ts > DurationTB || Aborted() || Input.BytesRead() > ProbeReadLimit) return kNoKeyFrame;
    const int sought = Seek(ts, kSeekForward);
    KeySeeks++;
    if (sought == kSeekBeyond) return kNoKeyFrame;
    if (sought < 0) {
        LogEntry("AVcodec", kLnKeySeek, "GotoNextKeyFrame", "AVcodec failed!", llError,
                 FileName + " Return=" + QString::number(sought), -1, false);
        return kKeySeekError;
    }
    while (AV.av_read_frame(FormatContext, Packet) >= 0) {
        std::int64_t found = kNoTime;
        if (Packet->stream_index == StreamIndex) {
            if (Packet->dts != AV_NOPTS_VALUE) {
                found = Packet->dts;
            } else {
                const int decoded = Decode(Packet);
                if (decoded < 0)
                    LogEntry("AVcodec", kLnKeyDecode, "GotoNextKeyFrame", "AVcodec failed!", llError,
                             FileName + " Return=" + QString::number(decoded), -1, false);
                // A frame without a time tells nothing: read on.
                if (decoded == 1 && Frame->pkt_dts != AV_NOPTS_VALUE) {
                    if (!Frame->key_frame)
                        LogEntry("AVcodec", kLnNotKeyFrame, "GotoNextKeyFrame", "AVcodec: KeyFrame expected!",
                                 llWarning, FileName, -1, false);
                    found = Frame->pkt_dts;
                }
            }
        }
        AV.av_packet_unref(Packet);
        if (found != kNoTime) return found;
        if (Aborted() || Input.BytesRead() > ProbeReadLimit) return kNoKeyFrame;
    }
    return kNoKeyFrame;
}

int TAVcodec::ProcessVideoNext1(const TSamplingPass& pass) {
    Passes++;
    std::int64_t target = pass.StartTs;
    std::int64_t previous = kNoTime;
    int accepted = 0, kept = 0;
    bool rejected = false;
    if (pass.StartTs > DurationTB) return 1;
    for (;;) {
        // Seek to the target; Stop is honoured before every seek.
        if (Aborted()) return 0;
        const int sought = Seek(target, pass.SeekFlags);
        PassSeeks++;
        if (sought == kSeekBeyond) return 1;
        if (sought < 0) {
            LogEntry("AVcodec", kLnPassSeek, "ProcessVideoNext1", "AVcodec failed!", llError,
                     FileName + " Return=" + QString::number(sought), -1, false);
            return -1;
        }
        bool seekAgain = false;
        while (!seekAgain) {
            if (AV.av_read_frame(FormatContext, Packet) < 0) return 1;
            if (Packet->stream_index == StreamIndex) {
                SkipFramesBefore(pass.AcceptAny ? kNoTime : target, Packet->dts);
                const int decoded = Decode(Packet);
                if (decoded < 0) {
                    LogEntry("AVcodec", kLnPassDecode, "ProcessVideoNext1", "AVcodec failed!", llError,
                             FileName, -1, false);
                    AV.av_packet_unref(Packet);
                    return -1;
                }
                const std::int64_t t = decoded == 1 ? Frame->pkt_dts : kNoTime;
                // A frame without a time is skipped; so is one before the target, unless any will do.
                if (t != kNoTime && (t >= target || pass.AcceptAny)) {
                    if (t != previous) {
                        rejected = AVframe2BMP();
                        if (FrameRefused) {
                            AV.av_packet_unref(Packet);
                            return -1;
                        }
                        if (!rejected) kept++;
                    }
                    accepted++;
                    if ((pass.MaxFrames != 0 && accepted >= pass.MaxFrames) ||
                        (pass.MaxHashes != 0 && kept >= pass.MaxHashes) || t >= pass.EndTs) {
                        AV.av_packet_unref(Packet);
                        return 0;
                    }
                    target += rejected ? pass.ShortStep : pass.Step;
                    previous = t;
                    if (pass.SeekEachTarget || pass.AcceptAny) {
                        AV.av_packet_unref(Packet);
                        if (target > DurationTB) return 1;
                        seekAgain = true;
                        continue;
                    }
                }
            }
            AV.av_packet_unref(Packet);
            if (Aborted()) return 0;
        }
    }
}

void TAVcodec::SkipFramesBefore(std::int64_t target, std::int64_t dts) {
    // Pictures that no other picture refers to need no decoding while the target is far ahead;
    // near it every picture is decoded, so the frames taken and their times stay the same.
    const int ahead = std::max(kDecodeAheadFrames, 2 * (CodecContext->has_b_frames + 2));
    const bool far = SkipNonReference && target != kNoTime && dts != AV_NOPTS_VALUE &&
                     dts < target - ahead * FrameLengthTB(TimeBase, FrameRate);
    CodecContext->skip_frame = far ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

void TAVcodec::FillFrameGaps(bool acceptAny, std::int32_t stepMs, std::uint32_t minGapMs) {
    // The gaps are those of the passes so far: frames hashed now do not split them.
    std::vector<std::int32_t> times;
    times.reserve(Maps->HashesByTime.size());
    for (const auto& [timeMs, hash] : Maps->HashesByTime)
        times.push_back(timeMs);
    for (std::size_t i = 1; i < times.size(); i++) {
        if (Aborted()) return;
        TSamplingPass pass;
        if (GapPass(times[i - 1], times[i], acceptAny, stepMs, minGapMs, TimeBase, pass))
            ProcessVideoNext1(pass);
    }
}
