/*
 * Checks LoadThemePictures, which reads a theme folder's pictures into TThemeData's image lists
 * and onto the labels and tool buttons given in TThemeTargets. SetUp writes every file of kFiles
 * into a temporary theme folder, each filled with its own colour from ColorOf. Each test then
 * removes or spoils files and compares list counts, first pixels, empty widgets and the number of
 * warnings logged. The last test checks the same table against the shipped theme folder.
 */
#include "ui/themes/ThemePictures.h"
#include "ui/themes/ThemeData.h"

#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace {

// A path under the theme folder and the size SetUp writes the file at.
struct TFile {
    const char* Path;
    int Width;
    int Height;
};

// Every picture of a theme with the size its list or control takes.
const TFile kFiles[] = {
    {"Common/Ribbon/Ribbon.png", 200, 56},
    {"Common/imFond.png", 443, 269},
    {"Common/imScanConfig.png", 330, 400},
    {"Common/imLeftRef.png", 166, 416},
    {"Common/imXxxLeft.png", 140, 400},
    {"Common/ModeChecked.png", 33, 24},
    {"Common/ModeUnchecked.png", 33, 24},
    {"Common/SelectGP/Photos.bmp", 160, 30},
    {"Common/SelectGP/Videos.bmp", 160, 30},
    {"Common/SelectGP/Audios.bmp", 160, 30},
    {"Common/Start/0-Disabled.png", 140, 47},
    {"Common/Start/1-RollOver.png", 140, 47},
    {"Common/Start/2-Default.png", 140, 47},
    {"Common/Start/3-Down.png", 140, 47},
    {"Common/MainTabs/0.png", 24, 24},
    {"Common/MainTabs/1.png", 24, 24},
    {"Common/MainTabs/2.png", 24, 24},
    {"Common/MainTabs/3.png", 24, 24},
    {"Common/MainTabs/4.png", 24, 24},
    {"Common/MainTabs/5.png", 24, 24},
    {"Common/MainTabs/6.png", 24, 24},
    {"Scan/TabCloseButton/0-Up.png", 17, 16},
    {"Scan/TabCloseButton/1-Disabled.png", 17, 16},
    {"Scan/TabCloseButton/2-Rollover.png", 17, 16},
    {"Scan/TabCloseButton/3-Down.png", 17, 16},
    {"Scan/ilIconGP/Normal/0-FileX.png", 48, 60},
    {"Scan/ilIconGP/Normal/1-Image.png", 48, 60},
    {"Scan/ilIconGP/Normal/2-Video.png", 48, 60},
    {"Scan/ilIconGP/Normal/3-Audio.png", 48, 60},
    {"Scan/ilIconGP/Small/0-FileX.png", 24, 30},
    {"Scan/ilIconGP/Small/1-Image.png", 24, 30},
    {"Scan/ilIconGP/Small/2-Video.png", 24, 30},
    {"Scan/ilIconGP/Small/3-Audio.png", 24, 30},
    {"Scan/IconCells/0-Anomaly.png", 16, 16},
    {"Scan/IconCells/1-SymbolicLink.png", 16, 16},
    {"Scan/IconCells/Criteria.png", 16, 16},
    {"Scan/IconCells/Paths.png", 16, 16},
    {"Scan/PauseStop/Pause.bmp", 96, 22},
    {"Scan/PauseStop/Stop.bmp", 96, 22},
    {"Scan/ilFilterGP/FilterImage.bmp", 88, 22},
    {"Scan/ilFilterGP/FiltersVideo.bmp", 88, 22},
    {"Scan/ilFilterGP/FiltersAudio.bmp", 88, 22},
    {"Scan/ilFilterGP/ShowSubGroups.bmp", 88, 22},
    {"Scan/Progress.png", 142, 14},
};

// Each file a colour of its own, so that a picture tells which file it came from.
QRgb ColorOf(int index) {
    // 37 shares no factor with 360, so the 44 indices get 44 different hues. Value rises by 3 per
    // index and stays below 255: index 10 is hue 10, value 130, and index 43 has value 229.
    return QColor::fromHsv((index * 37) % 360, 200, 100 + index * 3).rgb();
}

class ThemePictures : public ::testing::Test {
public:
    // The braced list fills TThemeTargets by position: labels 0 to 6, then buttons 0 to 8, then
    // labels 7 to 11, then two empty entries. The counter lets tests check how often a load calls
    // UpdateModeImages.
    void SetUp() override {
        log = std::make_unique<TTestLog>(3);
        folder = dir.path() + "/Themes/Fixture";
        for (int i = 0; i < static_cast<int>(std::size(kFiles)); ++i) {
            QImage image(kFiles[i].Width, kFiles[i].Height, QImage::Format_RGB32);
            image.fill(ColorOf(i));
            const QString path = folder + "/" + kFiles[i].Path;
            QDir().mkpath(QFileInfo(path).absolutePath());
            // The format is chosen from the extension, as the loader will expect; a later test
            // deliberately writes content that does not match.
            ASSERT_TRUE(image.save(path, path.endsWith(".bmp") ? "BMP" : "PNG"));
        }
        targets = {&labels[0],  &labels[1],  &labels[2],  &labels[3],  &labels[4],  &labels[5],
                   &labels[6],  &buttons[0], &buttons[1], &buttons[2], &buttons[3], &buttons[4],
                   &buttons[5], &buttons[6], &buttons[7], &buttons[8], &labels[7],  &labels[8],
                   &labels[9],  &labels[10], &labels[11], {},          {}};
        targets.UpdateModeImages = [this] { ++modeUpdates; };
    }
    void Remove(const char* path) { ASSERT_TRUE(QFile::remove(folder + "/" + path)); }
    void Load() { LoadThemePictures(folder, data, targets); }
    // The order is start, main tabs, tab close, normal and small group icons, then cell icons. A
    // complete theme gives 4, 7, 4, 4, 4, 2: only the two numbered IconCells files enter the cell
    // icon list.
    static std::vector<int> Counts(const TThemeData& d) {
        return {d.ilStart.Count(),       d.ilMainTabs.Count(),   d.ilTabClose.Count(),
                d.ilGroupNormal.Count(), d.ilGroupSmall.Count(), d.ilCellIcons.Count()};
    }
    static int FileIndex(const char* path) {
        for (int i = 0; i < static_cast<int>(std::size(kFiles)); ++i)
            if (QString(kFiles[i].Path) == path) return i;
        return -1;
    }
    // Every fixture file is one flat colour, so its top left pixel is enough to tell which file a
    // list entry came from.
    static QRgb Pixel(const QPixmap& pixmap) { return pixmap.toImage().pixel(0, 0); }
    bool Empty(QLabel& l) const { return l.pixmap().isNull(); }
    int Warnings() const { return static_cast<int>(log->Entries().filter("[Warning]").size()); }
    // The guard 13 pictures: progress and the four legends.
    std::vector<QLabel*> Guard13() { return {&labels[7], &labels[8], &labels[9], &labels[10], &labels[11]}; }

    QTemporaryDir dir;
    QString folder;
    std::unique_ptr<TTestLog> log;
    QLabel labels[12];
    QToolButton buttons[9];
    TThemeTargets targets;
    TThemeData data;
    int modeUpdates = 0;
};

// Two loads give the same counts, so a reload replaces the lists rather than appending, and
// UpdateModeImages runs once per load. The icon size of 40 by 30 is a quarter of the 160 by 30
// strip.
TEST_F(ThemePictures, CompleteThemeFillsEverythingTheSameTwice) {
    Load();
    EXPECT_EQ(Counts(data), (std::vector<int>{4, 7, 4, 4, 4, 2}));
    Load();
    EXPECT_EQ(Counts(data), (std::vector<int>{4, 7, 4, 4, 4, 2}));
    for (QLabel& l : labels)
        EXPECT_FALSE(Empty(l));
    for (QToolButton& b : buttons)
        EXPECT_FALSE(b.icon().isNull());
    EXPECT_EQ(buttons[0].iconSize(), QSize(40, 30)); // a strip of four glyphs
    EXPECT_EQ(modeUpdates, 2);
    EXPECT_EQ(Warnings(), 0);
}

// A missing file in a numbered list is skipped, not left as a gap, so entry 1 now holds
// 2-Default's colour. Each missing file is one warning.
TEST_F(ThemePictures, LeftOutPictureShiftsTheLaterOnes) {
    Remove("Common/Start/1-RollOver.png");
    Load();
    ASSERT_EQ(data.ilStart.Count(), 3);
    EXPECT_EQ(Pixel(data.ilStart.Images[0]), ColorOf(FileIndex("Common/Start/0-Disabled.png")));
    EXPECT_EQ(Pixel(data.ilStart.Images[1]), ColorOf(FileIndex("Common/Start/2-Default.png")));
    EXPECT_EQ(Pixel(data.ilStart.Images[2]), ColorOf(FileIndex("Common/Start/3-Down.png")));
    EXPECT_EQ(Warnings(), 1);
}

// Paths.png shares its guard with the progress picture and the legends, so its loss empties all
// five labels. The cell icon list is filled separately and keeps both entries.
TEST_F(ThemePictures, MissingPathsEmptiesGuard13ButKeepsTheCellIcons) {
    Remove("Scan/IconCells/Paths.png");
    Load();
    for (QLabel* l : Guard13())
        EXPECT_TRUE(Empty(*l));
    EXPECT_EQ(data.ilCellIcons.Count(), 2);
    EXPECT_EQ(Warnings(), 1);
}

// Anomaly counts both as a cell icon and as a member of guard 13, so removing it shifts
// SymbolicLink to entry 0 and also empties the guard's labels.
TEST_F(ThemePictures, MissingAnomalyLeavesOneCellIconAndEmptiesGuard13) {
    Remove("Scan/IconCells/0-Anomaly.png");
    Load();
    ASSERT_EQ(data.ilCellIcons.Count(), 1);
    EXPECT_EQ(Pixel(data.ilCellIcons.Images[0]), ColorOf(FileIndex("Scan/IconCells/1-SymbolicLink.png")));
    for (QLabel* l : Guard13())
        EXPECT_TRUE(Empty(*l));
}

// The first load sets the icons, so this test checks that a failing group clears icons already
// shown, not only that it leaves them unset. Button 3 is outside the group and keeps its icon.
TEST_F(ThemePictures, MissingGlyphEmptiesItsWholeGroup) {
    Load();
    Remove("Common/SelectGP/Audios.bmp");
    Load();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(buttons[i].icon().isNull()) << i;
    EXPECT_FALSE(buttons[3].icon().isNull());
}

// Each of the four spoiled files gives one warning and fails only its own target or entry.
// Pause.bmp with PNG data clears button 3 but not button 4, and imFond.png with BMP data clears
// label 1 but not label 2. The truncated 2.png drops out, so entry 2 holds 3.png. The 48 by 24
// 5.png still warns, yet it is kept at entry 4, scaled to 24 by 24.
TEST_F(ThemePictures, BadFilesFailOnlyTheirOwnGuard) {
    // A PNG under a bitmap's name, a damaged PNG and a picture of the wrong size.
    QImage png(96, 22, QImage::Format_RGB32);
    png.fill(Qt::red);
    ASSERT_TRUE(png.save(folder + "/Scan/PauseStop/Pause.bmp", "PNG"));
    QFile damaged(folder + "/Common/MainTabs/2.png");
    ASSERT_TRUE(damaged.open(QIODevice::ReadWrite));
    damaged.resize(40);
    damaged.close();
    QImage wide(48, 24, QImage::Format_RGB32);
    wide.fill(Qt::blue);
    ASSERT_TRUE(wide.save(folder + "/Common/MainTabs/5.png", "PNG"));
    ASSERT_TRUE(png.save(folder + "/Common/imFond.png", "BMP")); // content not as its extension says
    Load();
    EXPECT_TRUE(buttons[3].icon().isNull());
    EXPECT_FALSE(buttons[4].icon().isNull());
    EXPECT_TRUE(Empty(labels[1]));
    EXPECT_FALSE(Empty(labels[2]));
    ASSERT_EQ(data.ilMainTabs.Count(), 6);
    EXPECT_EQ(Pixel(data.ilMainTabs.Images[2]), ColorOf(FileIndex("Common/MainTabs/3.png")));
    EXPECT_EQ(data.ilMainTabs.Images[4].size(), QSize(24, 24)); // the wide one, scaled
    EXPECT_EQ(Pixel(data.ilMainTabs.Images[4]), QColor(Qt::blue).rgb());
    EXPECT_EQ(Warnings(), 4);
}

// After a full load, removing every file must empty the lists and clear all widgets. A folder that
// does not exist adds exactly one warning. An empty path only has to leave the lists empty.
TEST_F(ThemePictures, FolderWithoutPicturesOrNoFolderRaisesNothing) {
    Load();
    for (const TFile& f : kFiles)
        Remove(f.Path);
    Load();
    EXPECT_EQ(Counts(data), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    for (QLabel& l : labels)
        EXPECT_TRUE(Empty(l));
    for (QToolButton& b : buttons)
        EXPECT_TRUE(b.icon().isNull());
    const int warnings = Warnings();
    EXPECT_GT(warnings, 0);
    LoadThemePictures(dir.path() + "/Themes/None", data, targets);
    EXPECT_EQ(Counts(data), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Warnings(), warnings + 1); // the missing folder once, not each file
    LoadThemePictures("", data, targets);
    EXPECT_EQ(Counts(data), (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

// Each file is read in the format its extension names. TThemeTargets left at its default names no
// widgets. The shipped lists must end with the same counts as the complete fixture.
TEST(ShippedTheme, EveryFileIsThereAtItsSize) {
    const QString theme = CORVINA_THEME_DIR;
    for (const TFile& f : kFiles) {
        const QString path = theme + "/" + f.Path;
        const QImage image = ReadThemeImage(path, path.endsWith(".bmp") ? "bmp" : "png");
        ASSERT_FALSE(image.isNull()) << f.Path;
        // Lists take their size exactly; glyph strips hold four; backgrounds may be larger.
        if (path.endsWith(".bmp")) {
            EXPECT_EQ(image.width() % 4, 0) << f.Path;
        } else if (f.Width <= 48 || path.contains("/Start/")) {
            EXPECT_EQ(image.size(), QSize(f.Width, f.Height)) << f.Path;
        }
    }
    TThemeData data;
    TThemeTargets none;
    LoadThemePictures(theme, data, none);
    EXPECT_EQ(ThemePictures::Counts(data), (std::vector<int>{4, 7, 4, 4, 4, 2}));
}

} // namespace
