// TColourFrameReader: one colour picture of a video, for its thumbnail.
//
// It opens the file as TAVcodec does (AVVideoOpen.h: the reader's own file
// input, no protocols), seeks to a tenth of the video's duration, decodes up
// to the first frame at or after that time (or the last one before the end)
// and scales it with swscale to 8-bit RGBA within a square of maxSide pixels,
// never enlarging it. Another thread may set the abort flag at any time: the
// demuxer's interrupt callback and the file input see it, and the reader
// checks it between packets; the call then ends with cfrAborted. One reader
// serves one thread; the library objects live only inside one call.
#pragma once

#include "decoding/AVFileInput.h"

#include <QByteArray>

#include <atomic>
#include <cstdint>
#include <vector>

enum TColourFrameResult : std::int32_t {
    cfrDone = 0,
    cfrAborted = 1, // the abort flag was set; replaces every other result
    cfrNoVideo = 2, // the libraries are missing, or the file has no video stream they decode
    cfrFailed = 3,  // the file cannot be read or gives no frame; Error says where
};

struct TColourFrame {
    int Width = 0;
    int Height = 0;
    std::vector<std::uint8_t> Rgba; // Width x Height x 4 bytes, rows top first, no padding
};

class TColourFrameReader {
public:
    // abort: read at every check; it must outlive the reader.
    explicit TColourFrameReader(const std::atomic<bool>& abort) : Abort(abort) {}
    TColourFrameReader(const TColourFrameReader&) = delete;
    TColourFrameReader& operator=(const TColourFrameReader&) = delete;

    TColourFrameResult ReadFrame(const QByteArray& path, int maxSide, TColourFrame& frame);
    // The step that failed in the last call, for the caller's log; empty after success.
    const char* Error = "";

private:
    TColourFrameResult Decode(int maxSide, TColourFrame& frame);
    std::int64_t TargetTime() const;
    // 1 a frame is in Frame, 0 none yet, negative an error or the end.
    int Receive();
    bool Scale(int maxSide, TColourFrame& frame);
    void Close();
    bool Aborted() const { return Abort.load(std::memory_order_relaxed); }

    const std::atomic<bool>& Abort;
    TAVFileInput Input;
    struct AVFormatContext* FormatContext = nullptr;
    struct AVCodecContext* CodecContext = nullptr;
    struct AVFrame* Frame = nullptr; // the last frame decoded
    struct AVFrame* Next = nullptr;
    struct AVPacket* Packet = nullptr;
    std::int32_t StreamIndex = -1;
};
