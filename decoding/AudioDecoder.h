// TAudioDecoder: one file's FFmpeg session for the readers of compressed
// audio (TMMF and CReader): demuxing, decoding one audio stream and its
// conversion to interleaved signed 16-bit PCM.
//
// Open reads the file through the readers' own input (AVFileInput.h: pread
// at 64-bit positions, regular files only, no final symbolic link), with the
// protocol "file" only and every nested open refused, so that a playlist or a
// reference file cannot make the demuxer read other files. OpenStream chooses the stream, opens its
// decoder and a resampler to signed 16-bit at the stream's own rate and
// channel count. NextBlock returns the next decoded block; a run of reads
// that yield no PCM is capped and taken as the end of the stream, and a
// change of rate, channel count or sample format ends it too.
//
// The readers make one decoder per file and destroy it before they return.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <memory>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
class TAVFileInput;

class TAudioDecoder {
public:
    // Reads that may yield no PCM in a row before the stream counts as ended.
    static constexpr int kMaxEmptyReads = 4096;

    enum TBlockEnd { beMore, beEndOfStream, beTypeChange, beEmptyReads };

    TAudioDecoder();
    ~TAudioDecoder();
    TAudioDecoder(const TAudioDecoder&) = delete;
    TAudioDecoder& operator=(const TAudioDecoder&) = delete;

    // 0, or a negative FFmpeg error.
    int Open(const QByteArray& fileName);
    // The best audio stream (-1), or the stream of that index. 0 or a negative error.
    int SelectStream(int index);
    // The audio streams' indexes, in file order.
    std::vector<int> AudioStreams() const;
    // Opens the decoder of the selected stream; its PCM comes at outRate Hz with
    // outChannels channels, 0 meaning the stream's own.
    int OpenStream(int outRate = 0, int outChannels = 0);
    // True once the file itself is open, even when the demuxer then refused it.
    bool InputOpen() const;
    // The next block: frames > 0 with Pcm() holding them, or frames 0 and End set.
    // Negative on a read error.
    int NextBlock();
    const std::uint8_t* Pcm() const { return pcm_; }
    TBlockEnd End = beMore;
    int MaxEmptyReads = kMaxEmptyReads;

    // The container's duration in ms; -1 when it does not give one.
    std::int64_t DurationMs() const;
    // The selected (else the best) audio stream's bit rate, else the
    // container's; 0 when neither gives one.
    std::int64_t BitRate() const;
    std::int64_t BitRateOf(int index) const;
    AVStream* Stream() const;
    AVStream* StreamAt(int index) const;

    int SampleRate = 0; // of the PCM
    int Channels = 0;   // of the PCM
    // The FFmpeg call whose failure the last negative result reports; null before any.
    const char* FailedCall = nullptr;

private:
    int Failed(const char* call, int result) {
        if (result < 0) FailedCall = call;
        return result;
    }
    int Convert(const AVFrame* frame);
    int MakeResampler(const AVFrame* frame);
    int Reserve(int frames);
    int Drain();

    std::unique_ptr<TAVFileInput> input_;
    bool inputOpen_ = false;
    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* resampler_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    std::uint8_t* pcm_ = nullptr;
    int pcmFrames_ = 0; // frames the buffer holds
    int streamIndex_ = -1;
    int inputFormat_ = -1; // of the first frame; later frames must match
    int inputRate_ = 0;
    int inputChannels_ = 0;
    bool draining_ = false;
    bool drained_ = false;
};
