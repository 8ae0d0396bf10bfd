// TAppParams: the settings that outlive a run and have no control of their own.
//
// One instance, AppParams, written on the GUI thread only. The settings file
// (TfMain::RegistryLoad, TfMain::RegistrySave) keeps it under the fields' own
// names; the rest of the settings live in the controls of the Parameters page.
// The dark-extension lists are kept as texts: the settings file is UTF-8.
#pragma once

#include "platform/Types.h"
#include "scan/model/CrcCoverage.h"
#include "scan/model/ScanParams.h"

#include <cstdint>

struct TAppParams {
    std::int32_t StartsNb = 0;
    // Seconds since 2000-01-01 00:00 UTC of the last version request; 0 never.
    std::int32_t LastCheckUpdate = 0;
    UnicodeString LastCheckUpdateVersion;
    UnicodeString LangDll;
    UnicodeString Theme;
    UnicodeString Version;
    std::int32_t ProxyON = 0;
    UnicodeString ProxyHost;
    std::int32_t ProxyPort = 0;
    UnicodeString ProxyUsername;
    // Kept in the desktop keyring, or in memory only; never in the settings file.
    UnicodeString ProxyPassword;
    std::int32_t LangSource_F = 0;
    std::int32_t LogsMask = 0;
    std::int32_t DbgCode_F = 0;
    std::int32_t NbThreads_F = 0;
    std::int32_t SkipHiddenDir_F = 0;
    std::int32_t DisableMMF_F = 0;
    std::int32_t ImageSizeMin = 0;
    std::int32_t NetServerEnumBufferSize = 0;
    UnicodeString ImageDarkExt;
    UnicodeString VideoDarkExt;
    UnicodeString AudioDarkExt;
    UnicodeString TextDarkExt;
    TCrcCoverage CrcCovFileX = TCrcCoverageRules{}.FileX;
    TCrcCoverage CrcCovImage = TCrcCoverageRules{}.Image;
    TCrcCoverage CrcCovVideo = TCrcCoverageRules{}.Video;
    TCrcCoverage CrcCovAudio = TCrcCoverageRules{}.Audio;
    std::int32_t TipOnStarting1 = 0;
    std::int32_t TipOn1stDoublon = 0;
    std::int32_t TipMinMaxPanels = 0;
    std::int32_t TipClicTabSearch = 0;
    std::int32_t TipMoveCell = 0;
};

extern TAppParams AppParams;

// The layout version of the settings file; a file of another version is rebuilt.
inline constexpr const char* kSettingsVersion = "3.003";
// The program's own version, as the settings and the version check compare it.
inline constexpr const char* kProgramVersion = "3.003";

namespace DefaultParams {
inline constexpr const char* kTheme = "CVN 3.x";
inline constexpr int kProxyPort = 8080;
inline constexpr int kLogsMask = 255;
inline constexpr int kLangSource = 5;
inline constexpr int kPortableSizeMin = 100;
inline constexpr int kPortableSizeMax = 10000000;
inline constexpr const char* kCsvDelimiter = ",";
inline constexpr const char* kImageDarkExt =
    ".psd|.psp|.pcx|.tga|.jpf|.wmf|.dcp|.dds|.dib|.dcr|.raw|.crw|.nef|.dng|.dcr|.txr|.iff|.dcm|.arw|.ase|"
    ".cin|.cr2|.crw|.emf|.erf|.exr|.fl3|.fxg|.hdr|.jfif|.jxr|.kdc|.kmz|.mnu|.mos|.mrw|.nrw|.orf|.pano|"
    ".pbm|.pcd|.pdd|.pdp|.pef|.ple|.psb|.pxr|.raf|.rle|.rw2|.rwl|.sct|.shh|.sr2|.srf|.srw|.sta|.u3d|"
    ".wdp|";
inline constexpr const char* kVideoDarkExt = ".wtv|";
inline constexpr const char* kAudioDarkExt = ".ogg|.oga|.mid|.midi|.adt|.adts|.aif|.aifc|.aiffs|.au|.ec3|."
                                             "lpcm|.m3u|.m4b|.e4p|.rmi|.snd|.wax|.wpl|.x3f|";
inline constexpr const char* kTextDarkExt = "";
// The five tip counters: first search, first duplicates, panels, result-tab menu, moving cells.
inline constexpr int kTips[5] = {1, 1, 7, 10, 15};
} // namespace DefaultParams

// Hands the settings that the scans read to the engine: the CRC rules to the
// rules every scan is made with, the audio reader's choice; run after the
// settings load and after a full reset.
void ApplyEngineParams(const TAppParams& params, TCrcCoverageRules& crcRules);
// What a scan takes from the settings into its own parameters when it starts:
// the workers per pool (0: as many as processors).
void FillScanParams(const TAppParams& params, TScanParams& scan);
