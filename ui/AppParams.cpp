#include "ui/AppParams.h"

#include "decoding/AudioInfoData.h"

#include <atomic>

TAppParams AppParams;

namespace {
// The workers read it while the GUI thread may reset the settings.
std::atomic<int> disableMMF{0};
} // namespace

TCrcCoverage DefaultCrcCoverage(int pool) {
    switch (pool) {
    case 1:
        return {20, 10000000, "+.jpg|.tiff|.tif|"};
    case 2:
        return {10, 50000000, "-"};
    case 3:
        return {10, 10000000, "+.mp3|.wma|.ac3|.flac|.m4a|"};
    default:
        return {100, 2147483647, ""};
    }
}

void FillScanParams(const TAppParams& params, TScanParams& scan) {
    scan.NbThreads = params.NbThreads_F;
}

void ApplyEngineParams(const TAppParams& params) {
    CrcCoverageFileX = params.CrcCovFileX;
    CrcCoverageImage = params.CrcCovImage;
    CrcCoverageVideo = params.CrcCovVideo;
    CrcCoverageAudio = params.CrcCovAudio;
    disableMMF.store(params.DisableMMF_F);
    SetDisableMMFSource([] { return disableMMF.load(); });
}
