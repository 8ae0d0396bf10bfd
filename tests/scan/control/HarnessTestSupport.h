// Helpers of the harness tests: a view that tells a parent process when the first groups come.
// The groups of a JSON file and the clips are in tests/support.
#pragma once

#include "scan/control/ScanResult.h"
#include "tests/support/FfmpegTool.h"
#include "tests/support/HarnessJson.h"

#include <QImage>

#include <cmath>
#include <cstdio>
#include <functional>

// In a child scan: says "GROUPS" on stdout when the first groups reach the window, so that the
// parent acts then; Then runs after it, on the GUI thread, while the scan waits.
class TFirstGroupsView : public nsScan::TScanView {
public:
    void TakeGroups(std::unique_ptr<nsScan::TGroupsUpdate>, std::int32_t, std::int64_t) override {
        if (Said) return;
        Said = true;
        std::fputs("GROUPS\n", stdout);
        std::fflush(stdout);
        if (Then) Then();
    }
    bool Said = false;
    std::function<void()> Then;
};

// Soft shapes; seed moves them, so two seeds give two pictures that do not match.
inline QImage Picture(int seed) {
    QImage image(200, 150, QImage::Format_RGB888);
    for (int y = 0; y < image.height(); y++)
        for (int x = 0; x < image.width(); x++) {
            const int u = (x + seed * 37) % 200, v = (y * (seed + 1)) % 150;
            image.setPixel(x, y, qRgb(u, (v * 255) / 150, ((u ^ v) * seed) & 0xFF));
        }
    return image;
}

// Soft shapes that differ from their mirror image.
inline QImage Picture(int width, int height) {
    QImage image(width, height, QImage::Format_RGB888);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const double u = double(x) / width, v = double(y) / height;
            const double blob = std::exp(-((u - 0.3) * (u - 0.3) + (v - 0.35) * (v - 0.35)) * 20);
            image.setPixel(
                x, y,
                qRgb(int(200 * u * (1 - blob) + 250 * blob), int(180 * (1 - v)), int(60 + 120 * u * v)));
        }
    return image;
}
