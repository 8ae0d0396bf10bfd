// scan_view: its refusals, its lines after the keys, and on a real X server
// (xvfb-run) the window's pixels after a scan.
#include "grid/GridPageHost.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Path of the scan_view binary in the build tree; every test here skips instead of failing when it
// has not been built.
const QString kView = QString(CORVINA_BINARY_DIR) + "/bench/scan_view";

// The result of one scan_view run: its exit code, then standard output and standard error, each
// decoded as UTF-8.
struct TRun {
    int code = -1;
    QString out, err;
};

// Runs scan_view directly, not under xvfb-run, with the given Qt platform plugin and with DISPLAY
// and WAYLAND_DISPLAY removed. Under "xcb" no display can then be found, so a run that gets as far
// as opening a window cannot succeed. The Refusals test depends on this.
TRun RunView(const QStringList& args, const QString& platform) {
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", platform);
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    run.setProcessEnvironment(env);
    run.start(kView, args);
    // The result of waitForFinished is not checked. A run still going after 120 s shows up through
    // the code and outputs that are read back, not through an assertion here.
    run.waitForFinished(120000);
    return {run.exitCode(), QString::fromUtf8(run.readAllStandardOutput()),
            QString::fromUtf8(run.readAllStandardError())};
}

// For i = 0, 1, 2 this writes f<i>.bin into every copy folder, as 1000 + 100·i bytes of the letter
// 'a' + i. Files with the same name are identical across copies, and files with different names
// differ in size. With copies a and b that gives three groups of two: f0 with 1000 'a', f1 with
// 1100 'b', f2 with 1200 'c'. With a, b and c it gives three groups of three.
void WriteTree(const QString& root, std::initializer_list<const char*> copies = {"a", "b"}) {
    for (int i = 0; i < 3; ++i)
        for (const char* copy : copies) {
            QDir().mkpath(root + "/" + copy);
            QFile file(root + "/" + copy + "/f" + QString::number(i) + ".bin");
            // ASSERT_TRUE in a void helper returns only from this helper. The calling test then
            // goes on with a partial tree and fails on later checks.
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(1000 + 100 * i, char('a' + i)));
        }
}

// Rows of the image right of the left panel that are mostly the given colour.
std::vector<int> BandRows(const QImage& image, QRgb color) {
    std::vector<int> rows;
    // Columns left of x = 170 are not counted, so the left panel's pixels never decide whether a
    // row is a band row.
    const int left = 170;
    for (int y = 0; y < image.height(); ++y) {
        int n = 0;
        for (int x = left; x < image.width(); ++x)
            n += image.pixel(x, y) == color ? 1 : 0;
        // A row counts when more than half of the pixels from column 170 on match. On a 1280-wide
        // shot that is more than (1280 − 170) / 2 = 555, so 556 or more. The returned rows are in
        // increasing y but need not be contiguous.
        if (n > (image.width() - left) / 2) rows.push_back(y);
    }
    return rows;
}

} // namespace

// Without a path: the usage and 2, before any display is opened; a refused option: one line and 2.
TEST(ScanView, Refusals) {
    if (!QFile::exists(kView)) GTEST_SKIP() << "scan_view is not built";
    // With no arguments, the usage must come out and the code must be 2 even though xcb has no
    // display. The refusal therefore happens before the application opens one.
    const TRun bare = RunView({}, "xcb"); // no display: opening one would abort
    EXPECT_EQ(bare.code, 2);
    EXPECT_TRUE(bare.err.startsWith("usage: scan_view")) << bare.err.toStdString();
    const TRun missing = RunView({"--crc", "/no/such/folder"}, "xcb");
    EXPECT_EQ(missing.code, 2);
    EXPECT_EQ(missing.err, "scan_view: no such file or folder: /no/such/folder\n");
    // 9 is outside the accepted zoom range. The empty standard output shows that the refusal comes
    // before any scan lines are printed.
    const TRun zoom = RunView({"--zoom", "9", "/tmp"}, "offscreen");
    EXPECT_EQ(zoom.code, 2);
    EXPECT_TRUE(zoom.err.contains("scan_view: --zoom takes 0 to 4")) << zoom.err.toStdString();
    EXPECT_TRUE(zoom.out.isEmpty());
}

// The lines of scan_bench, then the grid's state after the keys.
TEST(ScanView, LinesAfterTheKeys) {
    if (!QFile::exists(kView)) GTEST_SKIP() << "scan_view is not built";
    QTemporaryDir dir;
    WriteTree(dir.path() + "/tree");
    // The keys go as one comma-separated list and are played after the scan. Then the grid's lines
    // are printed.
    const TRun run = RunView(
        {"--crc", "--db", dir.path() + "/db", "--keys", "Num++,Num+-,F5", dir.path() + "/tree"}, "offscreen");
    ASSERT_EQ(run.code, 0) << run.err.toStdString();
    // Three groups come from the two-copy tree, and none of the keys leaves a file selected,
    // hidden, deleted, moved or in error.
    for (const char* line : {"groups: 3\n", "selected_files: 0\n", "hidden_groups: 0\n", "shown_rows: 3\n",
                             "files_deleted: 0\n", "files_moved: 0\n", "files_in_error: 0\n"})
        EXPECT_TRUE(run.out.contains(line)) << line;
    // The scan_bench lines, of which max_rss_mib is one, come before the grid's own lines such as
    // selected_files.
    EXPECT_LT(run.out.indexOf("max_rss_mib"), run.out.indexOf("selected_files"));
}

// The header band is 16 pixels of the fixed-cell colour; below it the group panel, then the master column.
TEST(ScanView, ScreenshotHeaderBandAndMasterColumn) {
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb.isEmpty() || !QFile::exists(kView)) GTEST_SKIP() << "xvfb-run or scan_view missing";
    QTemporaryDir dir;
    WriteTree(dir.path() + "/tree");
    const QString png = dir.path() + "/shot.png";
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    run.setProcessEnvironment(env);
    // "-a" lets xvfb-run pick a free server number. "-s" passes the screen size of 1280×800 at 24
    // bits to the server, so the shot has known dimensions for BandRows.
    run.start(xvfb, {"-a", "-s", "-screen 0 1280x800x24", kView, "--crc", "--db", dir.path() + "/db",
                     "--screenshot", png, dir.path() + "/tree"});
    ASSERT_TRUE(run.waitForFinished(120000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    EXPECT_TRUE(run.readAllStandardOutput().contains("shown_rows: 3"));
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    const nsScan::TGridTheme theme = nsScan::MakeGridTheme();
    const std::vector<int> band = BandRows(image, theme.ColorCellFixedBack.rgb());
    ASSERT_GE(band.size(), 16U);
    // The band's 1st and 16th rows are 15 apart, so its first 16 matching rows are consecutive and
    // form the header.
    EXPECT_EQ(band[15] - band[0], 15);   // 16 rows in one piece
    // 16 rows of header, one line, then 30 pixels into the first data row. A band starting at y =
    // 40 gives y = 87.
    const int y = band[0] + 16 + 1 + 30; // inside the first data row
    // Walks right from x = 170 along the band's first row until the fixed-cell colour starts,
    // giving x the left edge of the grid's header.
    int x = 170;
    while (x < image.width() && image.pixel(x, band[0]) != theme.ColorCellFixedBack.rgb())
        ++x;
    // The offsets assume a group panel 145 pixels wide, a 1-pixel line, then file columns 200
    // pixels wide. Each probe sits 20 pixels inside its area.
    EXPECT_EQ(image.pixel(x + 20, y), theme.ColorCellFixedBack.rgb());                // the group panel
    EXPECT_EQ(image.pixel(x + 145 + 1 + 20, y), theme.ColorCellMasterFileBack.rgb()); // column 1
    EXPECT_EQ(image.pixel(x + 145 + 1 + 200 + 20, y), theme.ColorCellBack.rgb());     // column 2
}

// Ctrl+B on three groups of three: the six duplicates selected, the master column not.
TEST(ScanView, SelectAllButColumnOneOnScreen) {
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb.isEmpty() || !QFile::exists(kView)) GTEST_SKIP() << "xvfb-run or scan_view missing";
    QTemporaryDir dir;
    // Three copies make three groups of three files, so every row has columns 1 to 3 filled.
    WriteTree(dir.path() + "/tree", {"a", "b", "c"});
    const QString png = dir.path() + "/shot.png";
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    run.setProcessEnvironment(env);
    run.start(xvfb, {"-a", "-s", "-screen 0 1280x800x24", kView, "--crc", "--db", dir.path() + "/db",
                     "--keys", "Ctrl+B", "--screenshot", png, dir.path() + "/tree"});
    ASSERT_TRUE(run.waitForFinished(120000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    // Three groups with two non-master files each give 6 selected files.
    EXPECT_TRUE(run.readAllStandardOutput().contains("selected_files: 6\n"));
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    const nsScan::TGridTheme theme = nsScan::MakeGridTheme();
    const std::vector<int> band = BandRows(image, theme.ColorCellFixedBack.rgb());
    ASSERT_GE(band.size(), 16U);
    int x = 170;
    while (x < image.width() && image.pixel(x, band[0]) != theme.ColorCellFixedBack.rgb())
        ++x;
    const int y = band[0] + 16 + 1 + 30;
    EXPECT_EQ(image.pixel(x + 145 + 1 + 20, y), theme.ColorCellMasterFileBack.rgb());         // column 1
    EXPECT_EQ(image.pixel(x + 145 + 1 + 200 + 20, y), theme.ColorCellSelectedBack.rgb());     // column 2
    // Column 3 starts two column widths, 2 × 200 pixels, after column 1.
    EXPECT_EQ(image.pixel(x + 145 + 1 + 2 * 200 + 20, y), theme.ColorCellSelectedBack.rgb()); // column 3
}

// Generated pictures on screen once the scan has ended and is idle: every file cell shows its
// thumbnail, and every PNG written to the cache carries its Thumb::URI.
TEST(ScanView, ThumbnailsOnScreenAndInTheCache) {
    const QString xvfb = QStandardPaths::findExecutable("xvfb-run");
    if (xvfb.isEmpty() || !QFile::exists(kView)) GTEST_SKIP() << "xvfb-run or scan_view missing";
    QTemporaryDir dir;
    // One 640×480 red JPEG saved in three folders makes three identical pictures, so they fall
    // into one similar-images group of three.
    QImage red(640, 480, QImage::Format_RGB32);
    red.fill(Qt::red);
    for (const char* folder : {"a", "b", "c"}) {
        ASSERT_TRUE(QDir().mkpath(dir.path() + "/tree/" + folder));
        ASSERT_TRUE(red.save(dir.path() + "/tree/" + folder + "/red.jpg", "JPEG"));
    }
    const QString png = dir.path() + "/shot.png";
    QProcess run;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    // XDG_CACHE_HOME points into the temporary folder. The thumbnails scan_view writes then land
    // under dir/cache/thumbnails/normal, where they can be counted without touching the user's
    // cache.
    env.insert("XDG_CACHE_HOME", dir.path() + "/cache");
    run.setProcessEnvironment(env);
    run.start(xvfb, {"-a", "-s", "-screen 0 1280x800x24", kView, "--mode", "similar", "--media", "images",
                     "--db", dir.path() + "/db", "--screenshot", png, dir.path() + "/tree"});
    ASSERT_TRUE(run.waitForFinished(120000));
    ASSERT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
    const QImage image(png);
    ASSERT_FALSE(image.isNull());
    const nsScan::TGridTheme theme = nsScan::MakeGridTheme();
    const std::vector<int> band = BandRows(image, theme.ColorCellFixedBack.rgb());
    ASSERT_GE(band.size(), 16U);
    int x = 170;
    while (x < image.width() && image.pixel(x, band[0]) != theme.ColorCellFixedBack.rgb())
        ++x;
    // 50 pixels into the first data row, which is deeper than the 30 used for plain files, so the
    // probe falls inside the drawn thumbnail.
    const int y = band[0] + 16 + 1 + 50; // inside the thumbnails of the first data row
    for (int col = 0; col < 3; ++col) {
        // Each probe is 100 pixels into a 200-wide file column. Its colour is compared within
        // bounds, not exactly, since a JPEG and its scaled thumbnail are not pure red.
        const QColor c = image.pixelColor(x + 145 + 1 + 200 * col + 100, y);
        EXPECT_TRUE(c.red() > 200 && c.green() < 80 && c.blue() < 80) << col << " " << c.name().toStdString();
    }
    const QFileInfoList stored =
        QDir(dir.path() + "/cache/thumbnails/normal").entryInfoList({"*.png"}, QDir::Files);
    EXPECT_EQ(stored.size(), 3);
    for (const QFileInfo& f : stored)
        EXPECT_TRUE(QImage(f.filePath()).text("Thumb::URI").startsWith("file://"))
            << f.fileName().toStdString();
}
