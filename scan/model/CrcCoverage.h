// TCrcCoverage: how much of a file the sampled CRC reads, for one pool kind.
//
// Four rules (any file, image, video, audio), filled by the settings code from
// the "CRC3" group. A scan takes them with its environment (TScanEnv) and its
// pools read them when they give an item its CRC percentage.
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

// The four rules, one per pool kind. A new record holds their defaults: those
// of a fresh settings file and of a full reset.
struct TCrcCoverageRules {
    TCrcCoverage FileX{100, 2147483647, ""};
    TCrcCoverage Image{20, 10000000, "+.jpg|.tiff|.tif|"};
    TCrcCoverage Video{10, 50000000, "-"};
    TCrcCoverage Audio{10, 10000000, "+.mp3|.wma|.ac3|.flac|.m4a|"};
};
