// Speed of image loading; prints "name: value" lines.
//
//   image_jpeg_12mp_per_s   4000 x 3000 JPEG files hashed per CPU second (decoding, grid, hash)
//   image_png_12mp_per_s    4000 x 3000 RGB PNG files hashed per CPU second
//   cell_grid_12mp_per_s    4000 x 3000 decoded pictures reduced to the 16 x 16 grid per CPU second
#include "BenchSupport.h"
#include "scan/analysers/CellGrid.h"
#include "scan/analysers/ImageLoad.h"

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>

#include <cstdio>
#include <ctime>
#include <functional>
#include <vector>

namespace {

// A photograph-like picture: gradients and a little noise.
QImage Photo(int w, int h) {
    QImage image(w, h, QImage::Format_RGB32);
    std::uint32_t lcg = 1;
    for (int y = 0; y < h; y++) {
        QRgb* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; x++) {
            lcg = lcg * 1664525u + 1013904223u;
            const int noise = static_cast<int>(lcg >> 28);
            line[x] =
                qRgb((x * 255 / w + noise) & 255, (y * 255 / h + noise) & 255, ((x + y) / 16 + noise) & 255);
        }
    }
    return image;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int w = 4000, h = 3000;
    QTemporaryDir dir;
    const QImage photo = Photo(w, h);
    const QString jpeg = dir.filePath("photo.jpg"), png = dir.filePath("photo.png");
    photo.save(jpeg, "jpeg", 90);
    photo.save(png, "png", 1);
    TImageLoader loader;
    std::printf("image_jpeg_12mp_per_s: %.2f\n", Rate([&] { loader.File2Hash(jpeg, ".jpg"); }));
    std::printf("image_png_12mp_per_s: %.2f\n", Rate([&] { loader.File2Hash(png, ".png"); }));
    const QImage rgb = photo.convertToFormat(QImage::Format_RGB888);
    TCellGrid grid;
    grid.Width = w;
    grid.Height = h;
    grid.RowStart = rgb.constBits();
    grid.RowStride = rgb.bytesPerLine();
    TGridMatrix X;
    std::printf("cell_grid_12mp_per_s: %.0f\n", Rate([&] { grid.BuildCellGrid(3, X); }));
    return 0;
}
