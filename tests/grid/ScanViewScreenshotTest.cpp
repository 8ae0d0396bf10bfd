// scan_view on a real X server (xvfb-run): the window's pixels after a scan.
#include "grid/GridPageHost.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Rows of the image right of the left panel that are mostly the given colour.
std::vector<int> BandRows(const QImage& image, QRgb color) {
    std::vector<int> rows;
    const int left = 170;
    for (int y = 0; y < image.height(); ++y) {
        int n = 0;
        for (int x = left; x < image.width(); ++x)
            n += image.pixel(x, y) == color ? 1 : 0;
        if (n > (image.width() - left) / 2) rows.push_back(y);
    }
    return rows;
}

} // namespace

// The header band is 16 pixels of the fixed-cell colour; below it the group panel, then the master column.
TEST(ScanViewScreenshot, HeaderBandAndMasterColumn) {
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    const QString view = QString(CORVINA_BINARY_DIR) + "/bench/scan_view";
    if (xvfb.isEmpty() || !QFile::exists(view)) GTEST_SKIP() << "xvfb-run or scan_view missing";
    QTemporaryDir dir;
    for (int i = 0; i < 3; ++i)
        for (const char* copy : {"a", "b"}) {
            QDir().mkpath(dir.path() + "/tree/" + copy);
            QFile file(dir.path() + "/tree/" + copy + "/f" + QString::number(i) + ".bin");
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(1000 + 100 * i, char('a' + i)));
        }
    const QString png = dir.path() + "/shot.png";
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    run.setProcessEnvironment(env);
    run.start(xvfb, {"-a", "-s", "-screen 0 1280x800x24", view, "--crc", "--db", dir.path() + "/db",
                     "--screenshot", png, dir.path() + "/tree"});
    ASSERT_TRUE(run.waitForFinished(120000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    EXPECT_TRUE(run.readAllStandardOutput().contains("shown_rows: 3"));
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    const nsScan::TGridTheme theme = nsScan::MakeGridTheme();
    const std::vector<int> band = BandRows(image, theme.ColorCellFixedBack.rgb());
    ASSERT_GE(band.size(), 16U);
    EXPECT_EQ(band[15] - band[0], 15); // 16 rows in one piece
    const int y = band[0] + 16 + 1 + 30; // inside the first data row
    int x = 170;
    while (x < image.width() && image.pixel(x, band[0]) != theme.ColorCellFixedBack.rgb())
        ++x;
    EXPECT_EQ(image.pixel(x + 20, y), theme.ColorCellFixedBack.rgb());           // the group panel
    EXPECT_EQ(image.pixel(x + 145 + 1 + 20, y), theme.ColorCellMasterFileBack.rgb()); // column 1
    EXPECT_EQ(image.pixel(x + 145 + 1 + 200 + 20, y), theme.ColorCellBack.rgb());     // column 2
}
