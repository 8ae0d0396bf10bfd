/*
 * Tests how the main window lists the theme folders, selects and applies the saved theme's colours
 * and pictures, switches themes and keeps a name from reaching outside the themes folder. The
 * fixture points the static TfMain::ThemesRoot at a Themes folder of the temporary tree before any
 * window is made, and clears it afterwards. Settings written by SaveTheme are read when make()
 * builds the window.
 */
#include "MainEnv.h"

#include "core/gui/Controls.h"
#include "ui/themes/ThemeData.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>

namespace {

class MainTheme : public MainEnv {
public:
    void SetUp() override {
        MainEnv::SetUp();
        themes = dir.path() + "/Themes";
        // The folder itself is only made by MakeTheme or by a test, so a test that makes none sees
        // no themes folder at all.
        TfMain::ThemesRoot = themes;
    }
    void TearDown() override {
        MainEnv::TearDown();
        TfMain::ThemesRoot.clear();
    }
    // A theme with a Theme.ini and one picture of each guard-13 legend.
    void MakeTheme(const QString& name, const QByteArray& ini, QColor legend) {
        const QString folder = themes + "/" + name;
        QDir().mkpath(folder + "/Scan/IconCells");
        QFile f(folder + "/Theme.ini");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(ini);
        f.close();
        QImage image(16, 16, QImage::Format_RGB32);
        // Every picture is one flat colour, so a single pixel tells which theme's pictures a
        // widget shows.
        image.fill(legend);
        for (const char* file : {"0-Anomaly.png", "1-SymbolicLink.png", "Criteria.png", "Paths.png"})
            ASSERT_TRUE(image.save(folder + "/Scan/IconCells/" + file, "PNG"));
        ASSERT_TRUE(image.save(folder + "/Scan/Progress.png", "PNG"));
    }
    void SaveTheme(const QString& name) { writeIni("Version=3.003\nTheme=" + name + "\n"); }
    QStringList Items(const TfMain& f) const {
        QStringList items;
        for (int i = 0; i < f.cbThemes->count(); ++i)
            items << f.cbThemes->itemText(i);
        return items;
    }
    QString themes;
};

TEST_F(MainTheme, SavedThemeIsSelectedByItsExactName) {
    MakeTheme("Another", "[Common]\nColorModeFont=$FF0000\n", Qt::red);
    MakeTheme("CVN 3.x", "[Common]\nColorModeFont=$00FF00\n", Qt::green);
    QDir().mkpath(themes + "/.hidden");
    QFile file(themes + "/a file");
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    SaveTheme("CVN 3.x");
    TfMain& f = make();
    // Folders are listed, the hidden one too, and the plain file is not.
    EXPECT_EQ(Items(f), (QStringList{".hidden", "Another", "CVN 3.x"}));
    EXPECT_EQ(f.cbThemes->currentIndex(), 2);
    // The ini's $00FF00 gives Value 0x0000FF00, and the label's text turns green.
    EXPECT_EQ(ThemeData.ColorModeFont.Value, 0x0000FF00u);
    EXPECT_EQ(f.lCheckAllFilesType->palette().color(QPalette::WindowText), QColor(0, 0xFF, 0));
    form.reset();
    // This differs from the folder name only in case; the match is exact, so the first item, index
    // 0, is selected.
    SaveTheme("cvn 3.x");
    EXPECT_EQ(make().cbThemes->currentIndex(), 0);
}

TEST_F(MainTheme, NoThemesFolderAppliesTheEmptyName) {
    TfMain& f = make();
    EXPECT_EQ(f.cbThemes->count(), 0);
    EXPECT_EQ(f.cbThemes->currentText(), "");
    EXPECT_EQ(ThemeData.ilStart.Count(), 0);
    EXPECT_EQ(ThemeData.ColorModeFont, clWindowText);
    // "heme" matches both Theme and theme.
    for (const auto& box : boxes.boxes)
        EXPECT_FALSE(box.text.contains("heme")) << box.text.toStdString();
}

TEST_F(MainTheme, SwitchingReappliesKeepsHintsAndSliderAndOldTabsPictures) {
    MakeTheme("Blue", "[Common]\nColorRibbonBack=$0000FF\n", Qt::blue);
    MakeTheme("Red", "[Common]\nColorRibbonBack=$FF0000\n", Qt::red);
    SaveTheme("Blue");
    TfMain& f = make();
    ASSERT_EQ(f.PageTemplate.imLegErrorRef->pixmap().toImage().pixelColor(0, 0), QColor(Qt::blue));
    // A result tab copies the template's pictures when it is made.
    QLabel oldTab;
    // Copied before the switch, it stands for a tab made under Blue and must keep the blue
    // picture.
    CloneComponent(&oldTab, f.PageTemplate.imLegErrorRef);
    f.cbShowHint->setChecked(false);
    f.tbSensibility->setMaximum(3);
    f.cbThemes->setCurrentIndex(f.cbThemes->findText("Red"));
    // setCurrentIndex alone does not emit activated, which is what the window reacts to.
    emit f.cbThemes->activated(f.cbThemes->currentIndex());
    // The Red theme's $FF0000 comes back as Value 0x000000FF.
    EXPECT_EQ(ThemeData.ColorRibbonBack.Value, 0x000000FFu);
    EXPECT_EQ(f.PageTemplate.imLegErrorRef->pixmap().toImage().pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(oldTab.pixmap().toImage().pixelColor(0, 0), QColor(Qt::blue));
    // The switch sets the maximum back to 6, not the 3 set above, while the unticked hint box
    // stays off.
    EXPECT_EQ(f.tbSensibility->maximum(), 6);
    EXPECT_FALSE(f.HintsShown);
    const size_t shownAtStart = boxes.boxes.size();
    f.bReloadTheme->click();
    EXPECT_EQ(boxes.boxes.size(), shownAtStart);
}

TEST_F(MainTheme, NameOutsideTheThemesFolderReadsNothing) {
    // A colour file beside "Themes" that a name with ".." would reach.
    QDir().mkpath(themes);
    QFile f(dir.path() + "/Theme.ini");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Common]\nColorModeFont=$FF0000\n");
    f.close();
    TfMain& form = make();
    form.cbThemes->addItem("..");
    form.cbThemes->setCurrentIndex(form.cbThemes->count() - 1);
    // The colour stays the default and a warning is logged, instead of the Theme.ini beside the
    // themes folder being read.
    emit form.cbThemes->activated(form.cbThemes->currentIndex());
    EXPECT_EQ(ThemeData.ColorModeFont, clWindowText);
    EXPECT_TRUE(entriesAt("Warning").contains("Theme name outside the themes folder"));
}

} // namespace
