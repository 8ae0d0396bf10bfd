// The headless harness in similar-image mode on a few pictures.
#include "scan/control/ScanHarness.h"
#include "tests/scan/control/HarnessTestSupport.h"

#include "tests/support/HarnessJson.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTextStream>

#include <cmath>
#include <set>

using namespace nsScan;

namespace {

// Soft shapes that differ from their mirror image.
QImage Picture(int width, int height) {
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

int RunHarness(const QStringList& args, QString& out) {
    QString err;
    QTextStream o(&out), e(&err);
    return RunScanHarness(args, o, e);
}

} // namespace

TEST(ImageHarness, SimilarImagesWithAndWithoutRotations) {
    QTemporaryDir dir;
    const QString root = dir.path() + "/pictures";
    QDir().mkpath(root);
    const QImage picture = Picture(320, 240);
    ASSERT_TRUE(picture.save(root + "/a.png", "PNG"));
    ASSERT_TRUE(picture.save(root + "/b.bmp", "BMP"));
    ASSERT_TRUE(picture.mirrored(true, false).save(root + "/c.png", "PNG"));
    ASSERT_TRUE(picture.transformed(QTransform().rotate(180)).save(root + "/d.png", "PNG"));
    QString out;
    ASSERT_EQ(
        RunHarness({"--mode", "similar", "--media", "images", "--json", dir.path() + "/g.json", root}, out),
        0);
    EXPECT_EQ(RelativeGroups(dir.path() + "/g.json", root),
              (std::set<std::set<QString>>{{"a.png", "b.bmp"}}));
    EXPECT_TRUE(out.contains("files_in_groups: 2")) << out.toStdString();
    out.clear();
    ASSERT_EQ(RunHarness({"--mode", "similar", "--media", "images", "--rotations", "--json",
                          dir.path() + "/r.json", root},
                         out),
              0);
    EXPECT_EQ(RelativeGroups(dir.path() + "/r.json", root),
              (std::set<std::set<QString>>{{"a.png", "b.bmp", "c.png", "d.png"}}));
}
