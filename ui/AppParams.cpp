#include "ui/AppParams.h"

#include "decoding/AudioInfoData.h"

#include <atomic>

TAppParams AppParams;

namespace {
// The workers read it while the GUI thread may reset the settings.
std::atomic<int> disableMMF{0};
} // namespace

void FillScanParams(const TAppParams& params, TScanParams& scan) {
    scan.NbThreads = params.NbThreads_F;
}

void ApplyEngineParams(const TAppParams& params, TCrcCoverageRules& crcRules) {
    crcRules = {params.CrcCovFileX, params.CrcCovImage, params.CrcCovVideo, params.CrcCovAudio};
    disableMMF.store(params.DisableMMF_F);
    SetDisableMMFSource([] { return disableMMF.load(); });
}
