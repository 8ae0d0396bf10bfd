// TAudioInfoData: the audio decoding front end.
//
// Each worker that decodes audio owns one front end, which owns one reader of
// each kind: the WAVE reader (ReadWave.h), and two readers of compressed
// audio over FFmpeg, TMMF (AudioPathReader.h), which opens a file by its path,
// and CReader (AudioStreamReader.h), which reads it through a stream of ours.
// For every file GetInfoData chooses one by the extension of the file's name:
//
//   ".wav" (any case)                          the WAVE reader
//   anything else, TMMF present, DisableMMF_F 0 TMMF
//   ".mp3", ".asf", ".wma", CReader present     CReader
//   otherwise                                  "No audio decoder for this file."
//
// and asks it either for the stream details alone or for the full decode,
// which also runs the fingerprint engine. The caller zeroes the record before
// each call; every exception of a reader or of the engine passes through.
//
// The caller passes the file's real byte path (the scan item's real-case
// path, never a lower-cased one); the extension is taken from the name after
// the last "/". No apartment or library start-up belongs to a front end here:
// the FFmpeg libraries are loaded once by the main window.
#pragma once

#include "fingerprint/AudioStreamInfo.h"

#include <QByteArray>

#include <memory>

class TReadWave;
class TMMF;
class CReader;

// Where the front end reads the setting DisableMMF_F (non-zero keeps it from
// using TMMF). The settings live in a higher layer, which sets the source at
// start-up; without one the setting reads 0.
using TDisableMMFSource = int (*)();
void SetDisableMMFSource(TDisableMMFSource source);

class TAudioInfoData {
public:
    static constexpr int kWindowMultiplier = 5;

    TAudioInfoData();
    ~TAudioInfoData();
    TAudioInfoData(const TAudioInfoData&) = delete;
    TAudioInfoData& operator=(const TAudioInfoData&) = delete;

    // Fills the record through the reader chosen for the file. Throws ExceptionEx.
    void GetInfoData(TAudioStreamInfo* info, const QByteArray& fileName, bool detailsOnly);

    std::unique_ptr<TReadWave> WaveReader;
    std::unique_ptr<CReader> WmfReader; // null when it could not be made
    std::unique_ptr<TMMF> MmfReader;    // null when it could not be made
};
