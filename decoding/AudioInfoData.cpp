/*
 * Chooses one reader per file in a fixed order and holds the hook for the DisableMMF_F setting.
 * The constructor always makes the WAVE reader, but a compressed reader that throws is logged and
 * stays null.
 */
#include "decoding/AudioInfoData.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "decoding/AudioPathReader.h"
#include "decoding/AudioStreamDecode.h"
#include "decoding/AudioStreamReader.h"
#include "decoding/ReadWave.h"

#include <QFile>

#include <atomic>

namespace {

const int kLineNoDecoder = 68;

// The source is stored and loaded atomically, so setting it needs no lock against front ends that
// read it.
std::atomic<TDisableMMFSource> disableMMFSource{nullptr};

int DisableMMF() {
    const TDisableMMFSource source = disableMMFSource.load();
    return source != nullptr ? source() : 0;
}

// From the last point of the file's name to its end, lower-cased; empty without a point.
QString ExtensionOf(const QByteArray& fileName) {
    // Without a slash, lastIndexOf gives -1, so +1 keeps the whole name. For example,
    // "a.b/Song.MP3" gives ".mp3", and the point in the folder name is ignored.
    const QByteArray name = fileName.mid(fileName.lastIndexOf('/') + 1);
    const qsizetype point = name.lastIndexOf('.');
    if (point < 0) return {};
    return QFile::decodeName(name.mid(point)).toLower();
}

} // namespace

void SetDisableMMFSource(TDisableMMFSource source) {
    disableMMFSource.store(source);
}

TAudioInfoData::TAudioInfoData() : WaveReader(std::make_unique<TReadWave>(kWindowMultiplier)) {
    // A reader that cannot be made leaves its way closed; the files take the other ways.
    try {
        WmfReader = std::make_unique<CReader>();
    } catch (const ExceptionEx& e) {
        LogEntry(e, false);
    }
    try {
        MmfReader = std::make_unique<TMMF>();
    } catch (const ExceptionEx& e) {
        LogEntry(e, false);
    }
}

TAudioInfoData::~TAudioInfoData() = default;

void TAudioInfoData::GetInfoData(TAudioStreamInfo* info, const QByteArray& fileName, bool detailsOnly) {
    const QString extension = ExtensionOf(fileName);
    if (extension == ".wav") {
        if (detailsOnly)
            WaveReader->GetInfo(info, fileName);
        else
            WaveReader->ProcessWave(info, fileName);
        return;
    }
    // TMMF is tried before CReader's extension list, so CReader is reached only when TMMF is null
    // or DisableMMF returns non-zero.
    if (MmfReader && DisableMMF() == 0) {
        if (detailsOnly)
            MmfReader->GetInfo(info, fileName);
        else
            MmfReader->GetInfoData(info, fileName);
        return;
    }
    if ((extension == ".mp3" || extension == ".asf" || extension == ".wma") && WmfReader) {
        if (detailsOnly)
            ::GetInfo(WmfReader.get(), info, fileName);
        else
            ::GetInfoData(WmfReader.get(), info, fileName);
        return;
    }
    // Reached when the file is not ".wav", TMMF is null or disabled, and CReader is null or the
    // extension is not in its list.
    throw ExceptionEx("AudioInfoData", kLineNoDecoder, "GetInfoData", "No audio decoder for this file.",
                      llInfoData, "", -1);
}
