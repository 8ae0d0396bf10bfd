// TReadWave: the strict reader of uncompressed RIFF/WAVE files.
//
// Accepted: "RIFF" whose size is the file size - 8 exactly, "WAVEfmt " with a
// 16-byte PCM (tag 1) or a 40-byte extensible (tag 0xFFFE) fmt chunk, then
// either the data chunk or one LIST chunk (skipped by its stated size) and
// then the data chunk. Anything else is "Wave header format error". The header
// is read from the first window only and every read is bounds-checked.
//
// GetInfo fills the stream details of TAudioStreamInfo; ProcessWave also
// feeds the data chunk, whole frames at a time straight from the windows, to
// the owned fingerprint engine until its buffer is full or the data ends. A
// frame that straddles a window's end is taken whole from the next window, the
// first one too when the data starts in the last bytes of the first window.
// Both calls close the file before they return or throw.
//
// The audio front end (AudioInfoData.h) owns one reader with the window
// multiplier 5; it belongs to one worker thread.
#pragma once

#include "decoding/FileWindow.h"
#include "fingerprint/AudioHash.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

class TReadWave : public TMemoryMappedFile {
public:
    explicit TReadWave(int multiplier);
    ~TReadWave();

    // Stream details only. Throws ExceptionEx.
    void GetInfo(TAudioStreamInfo* info, const QByteArray& fileName);
    // Stream details and the fingerprint. Throws ExceptionEx, also the engine's.
    void ProcessWave(TAudioStreamInfo* info, const QByteArray& fileName);
    // The feeding, on the open file.
    void ProcessSamples();
    // True when the header in the window is invalid; fills Info and DataOffset.
    bool ParseWaveHeader(const TMappedWindow& window);

    TAudioStreamInfo* Info = nullptr;
    std::uint64_t DataOffset = 0;
    std::uint64_t FramesFed = 0;
    std::unique_ptr<TAudioHash> Engine;

private:
    void Begin(TAudioStreamInfo* info, const QByteArray& fileName);
};
