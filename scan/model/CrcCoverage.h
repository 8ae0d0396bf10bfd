// TCrcCoverage: how much of a file the sampled CRC reads, for one pool kind.
//
// Four process-wide rules (any file, image, video, audio), filled by the
// settings code from the "CRC3" group and read by the pools when they give an
// item its CRC percentage. The defaults below hold until the settings load.
#pragma once

#include "platform/Types.h"

#include <cstdint>

struct TCrcCoverage {
    std::int32_t Coverage100 = 100; // percent of the file read; 100 = the whole file
    std::int32_t Threshold = 0;     // files below this size are read whole
    // "+" then the extensions it applies to, or "-" then those it does not; each
    // written with its dot and ended by "|", matched against lower-case extensions.
    UnicodeString ListExt;
};

extern TCrcCoverage CrcCoverageFileX;
extern TCrcCoverage CrcCoverageImage;
extern TCrcCoverage CrcCoverageVideo;
extern TCrcCoverage CrcCoverageAudio;
