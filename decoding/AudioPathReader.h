// TMMF: the reader of compressed audio that opens a file by its path.
//
// Any format FFmpeg can demux and decode: the file is opened by its real byte
// path (protocol "file" only, regular files only, no nested opens such as
// playlist entries), its best audio stream is decoded and resampled to
// interleaved signed 16-bit PCM at the stream's own rate and channel count.
// GetInfo fills the stream details; GetInfoData also feeds the PCM to the
// engine, which TMMF is, until its buffer is full, the stated duration is
// reached or the stream ends. Both calls release the file before they return
// or throw; failures are logged with the file as dump and end in
// "MMF: Cannot process this file.". The duration is the container's; a file
// that gives none fails ("MMF: GetDuration failed."): no value is made up.
//
// The audio front end (AudioInfoData.h) owns one; it belongs to one thread.
#pragma once

#include "fingerprint/AudioHash.h"

#include <QByteArray>

class TAudioDecoder;

class TMMF : public TAudioHash {
public:
    // Throws ExceptionEx when the decoding libraries are missing.
    TMMF();
    ~TMMF();

    void GetInfo(TAudioStreamInfo* info, const QByteArray& fileName);
    void GetInfoData(TAudioStreamInfo* info, const QByteArray& fileName);

    int LastResult = 0; // the last step's result; negative means failure
    QByteArray FileName;
    // False decodes the whole stated duration even once the engine is full; the
    // stored values stay the same, only slower (for measurements).
    bool StopWhenFull = true;

private:
    // Opens the file and reads the duration and bit rate, the stream first when configure is set.
    void Describe(TAudioDecoder& decoder, TAudioStreamInfo* info, const char* function, bool configure);
    int ConfigureAudioStream(TAudioDecoder& decoder, TAudioStreamInfo* info);
    int GetDuration(TAudioDecoder& decoder, std::uint32_t* durationMs);
    int DecodeAudioStream(TAudioDecoder& decoder, std::uint32_t durationMs, TAudioStreamInfo* info);
    int WriteWaveData(TAudioDecoder& decoder, std::uint64_t budgetBytes, TAudioStreamInfo* info);
    // failed: what failed in FFmpeg, for the dump (null when nothing did).
    void Log(int line, const char* function, const char* message, int level, int result,
             const char* failed = nullptr);
};
