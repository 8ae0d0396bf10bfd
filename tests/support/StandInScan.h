// Scans of stand-in pools, for the window's tests, benchmarks and screenshot scenes.
#pragma once

#include "scan/control/ScanResult.h"
#include "tests/support/StubPool.h"

#include <memory>

// Identical contents by CRC, the records completed.
inline TScanCriteria IdenticalCrcCriteria() {
    TScanCriteria c{};
    c.ModeIdentical = 1;
    c.AllFilesCRC = 1;
    CompleteScanCriteria(c);
    return c;
}

// Similar files of the chosen media types at a sensitivity level, the records completed.
inline TScanCriteria SimilarMedia(bool images, bool videos, bool audios, int level = 3) {
    TScanCriteria c{};
    c.Images = images;
    c.Videos = videos;
    c.Audios = audios;
    c.Sensibility = level;
    CompleteScanCriteria(c);
    return c;
}

// Scan number id, reporting to window. Without files its pools are empty and it
// ends once started; with files each pool holds that many, treated of them done,
// and it stays live until stopped.
inline std::unique_ptr<nsScan::TScanResult> MakeStandInScan(int id, HWND window, int files = 0,
                                                            int treated = 0) {
    TScanParams params;
    params.ScanId = id;
    auto pools = [files, treated](nsScan::TScanResult& scan,
                                  TMediaType type) -> std::unique_ptr<nsScan::TGroupPool> {
        if (files == 0) return std::make_unique<TEmptyStubPool>(type);
        auto pool = std::make_unique<TLiveStubPool>(scan, type, files);
        pool->SetTreated(treated);
        return pool;
    };
    return std::make_unique<nsScan::TScanResult>(params, IdenticalCrcCriteria(), QStringList{}, LogOnlyEnv(),
                                                 window, pools);
}
