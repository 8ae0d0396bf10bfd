// TAVcodec: the video reader. It opens one video file at a time through the
// video decoding libraries (AVLibraries.h), reads its first video stream's
// details into a TVideoStreamInfo and, unless only the details are asked for,
// samples frames along the video and hands each, as an 8-bit grey bitmap, to
// the frame hash it is built on (TVideoHash), which keeps the hashes in the
// video's frame maps.
//
// Every video worker owns one reader and calls ProcessVideo for each file; a
// reader is used by one thread at a time and shares nothing with the others
// but the libraries and AVLibLock. Another thread may set Abort at any time:
// the reader then stops at its next check (before every seek and between
// packets) and ProcessVideo returns pvrAborted. The library objects live
// only inside one ProcessVideo call; the destructor calls nothing in the
// libraries, so a reader may outlive FreeAVLibraries.
//
// Sampling: the frame sampling plan (GetFrameSamplingPlan) sets where and how
// densely to sample; a probe measures how far apart the key frames are and
// chooses one of three strategies (FrameSampling.h): a seek for every target
// (key frames at least once a second), one seek and straight decoding (sparser
// or unknown key frames), or the key frame after each target followed by gap
// filling (irregular key frames in long videos). The probe is bounded, so that
// a damaged file costs about what an intact one does: it finds nothing more
// once it has read twice the file (32 MiB at least), and a key frame that
// seeks keep coming back to ends its walk after 24 returns in a row
// (FrameSampling.h); what it found by then decides the strategy. Both bounds
// count work, not time, so a file samples alike on every run and machine.
#pragma once

#include "decoding/AVFileInput.h"
#include "decoding/AVLibraries.h"
#include "decoding/FrameSampling.h"
#include "fingerprint/FrameMaps.h"
#include "fingerprint/Videohash.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

enum TProcessVideoResult : std::int32_t {
    pvrDone = 0,     // the details are filled; in the full mode frames were hashed
    pvrAborted = 1,  // Abort was set when the call ended; replaces every other result
    pvrTooShort = 2, // the details are filled, TooShort is 1, no frame was sampled
    pvrFailed = 3,   // the file cannot be read; one log entry says why
};

// The stream details that ProcessVideo hands back; the caller zeroes the record.
struct TVideoStreamInfo {
    std::int32_t FrameRate1000 = 0; // frames per second x 1000
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t BitRate = 0; // bits per second, the low 32 bits
    std::int32_t CodecId = 0; // in the stored numbering (CodecIds.h)
    std::int64_t DurationMs = 0;
    std::int32_t TooShort = 0; // 1 when the plan finds the video too short (full mode only)
};

class TAVcodec : public TVideoHash {
public:
    // lockOption: hold AVLibLock around the opening of the decoder.
    explicit TAVcodec(bool lockOption);
    ~TAVcodec();
    TAVcodec(const TAVcodec&) = delete;
    TAVcodec& operator=(const TAVcodec&) = delete;

    // path: the file's real byte path. maps: the video's frame maps, which
    // receive the plan and the frame hashes (full mode only). info: zeroed by
    // the caller, filled once the stream is known.
    TProcessVideoResult ProcessVideo(const QByteArray& path, TFrameMaps* maps, TVideoStreamInfo* info,
                                     bool infoOnly);

    std::atomic<bool> Abort{false};
    // Skip the pictures no other refers to while a pass's target is far ahead.
    bool SkipNonReference = true;

    // What the last call read; kept for the log and the tests.
    std::int32_t StreamIndex = -1;
    TRational TimeBase;
    TRational FrameRate;
    std::int64_t DurationTB = 0;
    UnicodeString FileName;
    // The work of the last call: the key-frame probe's seeks, sampling passes run, their seeks, frames
    // decoded, bytes read from the file.
    int KeySeeks = 0;
    int Passes = 0;
    int PassSeeks = 0;
    int FramesDecoded = 0;
    std::int64_t BytesRead() const { return Input.BytesRead(); }
    // A frame the scaler cannot take was met: the file is refused, the passes stop.
    bool FrameRefused = false;

    // One sampling pass: 1 the end of the stream was met, 0 it stopped inside
    // the stream (range end or Abort), -1 a decoding or seek error (logged).
    int ProcessVideoNext1(const TSamplingPass& pass);
    // The time of the key frame found from ts; -2 none (also once the probe has read its share of
    // the file), -1 a seek error (logged).
    std::int64_t GotoNextKeyFrame(std::int64_t ts);
    std::int32_t MeasureKeyFrameInterval(std::int64_t position, TKeyFrameVerdict& verdict);
    std::int32_t GetKeyFrameInterval(TKeyFrameVerdict& verdict);
    void FillFrameGaps(bool acceptAny, std::int32_t stepMs, std::uint32_t minGapMs);

private:
    bool Fail(int line, const char* description);
    bool OpenFile(const QByteArray& path);
    bool OpenStream();
    bool ReadStreamTimes();
    std::int64_t GetStreamDurationTB();
    std::int64_t MeasureStreamEnd();
    void FillInfo(TVideoStreamInfo* info) const;
    TProcessVideoResult Sample(TFrameMaps* maps, TVideoStreamInfo* info);
    bool AVframe2BMP();
    bool FrameFitsScaler();
    void Close();

    // Seeks and drops what the decoder holds; the seek's result.
    int Seek(std::int64_t ts, int flags);
    void SkipFramesBefore(std::int64_t target, std::int64_t dts);
    // Decodes a packet: 1 a frame is in Frame, 0 none yet, negative an error.
    int Decode(AVPacket* packet);
    bool Aborted() const { return Abort.load(std::memory_order_relaxed); }

    bool LockOption;
    TAVFileInput Input;
    // The bytes read from the file past which the key-frame probe finds nothing more.
    std::int64_t ProbeReadLimit = std::numeric_limits<std::int64_t>::max();
    AVFormatContext* FormatContext = nullptr;
    AVCodecContext* CodecContext = nullptr;
    const AVCodec* Decoder = nullptr;
    SwsContext* Scaler = nullptr;
    AVFrame* Frame = nullptr;
    AVPacket* Packet = nullptr;
    TFrameMaps* Maps = nullptr;
    QByteArray Path;
    std::vector<std::uint8_t> Grey; // one grey picture, reused from frame to frame
};
