// CReader: the reader of compressed audio that reads a file through an input
// stream of ours (AVFileInput.h: pread over a file descriptor at 64-bit
// positions, regular files only) and the FFmpeg session of AudioDecoder.h.
//
// The front end sends it ".mp3", ".asf" and ".wma" files when TMMF is absent
// or switched off. Open reads the container's duration and the audio
// streams; with several, the last one is used. Its format tag comes from the
// RIFF tag table and sets BytesPerSample. ProcessSamples decodes that stream
// to interleaved signed 16-bit PCM at the stored rate and channel count and
// feeds the engine until its buffer is full or the stream ends. Failures are
// logged from "WMFreader" with the file as dump; the calls that the front end
// makes are in AudioStreamDecode.h.
//
// The front end owns one reader; it belongs to one thread.
#pragma once

#include "fingerprint/AudioHash.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

class TAudioDecoder;

class CReader {
public:
    // Throws ExceptionEx when the decoding libraries are missing.
    CReader();
    virtual ~CReader();

    // Each returns 0 or a negative error code.
    int Open(const QByteArray& fileName, TAudioStreamInfo* info);
    int GetDuration(std::uint32_t* durationMs);
    int GetStreamNumbers(TAudioStreamInfo* info);
    int RetreiveStreamAudioDesc(int streamIndex, TAudioStreamInfo* info);
    // start is kept as it is, endMs becomes 100-nanosecond units; 0 is the end.
    int SetReadRange(std::uint32_t start, std::uint32_t endMs, int compressed, int audio, int video,
                     int inFrames);
    int ProcessSamples(TAudioStreamInfo* info);
    int Close();

    QByteArray FileName;
    int AudioStreamNumber = 0; // stream index + 1; 0 when the file has no audio stream
    int VideoStreamNumber = 0;
    std::uint64_t RangeStart = 0;
    std::uint64_t RangeEnd = 0; // in 100-nanosecond units, 0 for the end of the file
    int ReadCompressed = 0;
    int ReadAudio = 1;
    int ReadVideo = 1;
    int RangeInFrames = 0;
    TAudioHash Engine;
    // False decodes the whole range even once the engine is full; the stored
    // values stay the same, only slower (for measurements).
    bool StopWhenFull = true;

private:
    // failed: what failed in FFmpeg, for the dump; null: the decoder's failed call.
    void Log(int line, const char* function, const char* message, int result, const char* failed = nullptr);
    std::unique_ptr<TAudioDecoder> Decoder; // the open file, its stream and decoder
};
