// TScanItem: one file of a scan.
//
// For now it holds what the video frame hash fills: the frame maps, created
// and freed by the scan model, with the file's sampling plan.
#pragma once

#include "fingerprint/FrameMaps.h"

#include <cstdint>
#include <memory>

class TScanItem {
public:
    TScanItem();
    ~TScanItem();
    TScanItem(const TScanItem&) = delete;
    TScanItem& operator=(const TScanItem&) = delete;

    void CreateFrameMaps();
    void FreeFrameMaps();
    // Null until CreateFrameMaps.
    TFrameMaps* FrameMaps() const { return frameMaps_.get(); }

private:
    std::unique_ptr<TFrameMaps> frameMaps_;
};
