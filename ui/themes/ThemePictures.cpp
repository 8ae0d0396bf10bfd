/*
 * Loads a theme's pictures. LoadThemePictures runs fixed guards that put pictures into labels or
 * four-frame glyph strips into buttons, and fills the image lists of TThemeData with PNGs scaled
 * to each list's size. Two file-scope flags, set for one LoadThemePictures call and cleared at its
 * end, decide through WarnPicture which failed file is logged. The targets' two optional callbacks
 * run at fixed points: UpdateModeImages after the first four guards, RefreshSlider after the last.
 */
#include "ui/themes/ThemePictures.h"

#include "core/Logs.h"
#include "ui/themes/ThemeData.h"

#include <QAbstractButton>
#include <QDir>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>

#include <exception>
#include <vector>

namespace {

// Set while the theme folder itself is missing: one Warning for the folder, none per file.
bool QuietMissing = false;
// Set while no theme is chosen at all: nothing to warn about.
bool NoTheme = false;

void WarnPicture(int line, const UnicodeString& what, const UnicodeString& fileName) {
    // Silent for every file when warnings are off, and for a file that does not exist while the
    // theme folder is missing or empty; a file that exists but fails to read is still logged. The
    // line argument is the log entry's number.
    if (NoTheme || (QuietMissing && !QFileInfo::exists(fileName))) return;
    if (Logs) Logs->Log("Theme", line, "LoadThemePictures", what, llWarning, fileName, -1, false);
}

// One load of a guard: a picture into an image control or a glyph strip into a button.
struct TGuardLoad {
    QLabel* Picture;
    QAbstractButton* Glyph;
    const char* Path;
};

void Empty(const TGuardLoad& load) {
    if (load.Picture) load.Picture->setPixmap(QPixmap());
    if (load.Glyph) SetButtonGlyph(load.Glyph, QImage());
}

// Loads every file of the guard in order; the first failure empties the whole guard.
void RunGuard(const UnicodeString& folder, const std::vector<TGuardLoad>& loads) {
    for (const TGuardLoad& load : loads) {
        // An absent target skips its load and does not count as a failure.
        if (!load.Picture && !load.Glyph) continue;
        const UnicodeString fileName = folder + load.Path;
        QImage image;
        // With an empty folder nothing is read, the image stays null and the guard is emptied; an
        // exception while reading counts as an unreadable file.
        if (!folder.isEmpty()) try {
                // Glyphs are bitmaps whatever they hold; a control picture is read by its extension.
                image = ReadThemeImage(
                    fileName, load.Glyph ? "bmp" : QFileInfo(fileName).suffix().toLatin1().constData());
            } catch (const std::exception&) {
                image = QImage();
            }
        // A failure clears every control of the guard, those already set included, so a guard
        // shows all of its pictures or none: one unreadable imXxxLeft.png empties all three left
        // pictures.
        if (image.isNull()) {
            WarnPicture(111, "Theme picture unreadable", fileName);
            for (const TGuardLoad& each : loads)
                Empty(each);
            return;
        }
        if (load.Picture)
            load.Picture->setPixmap(QPixmap::fromImage(image));
        else
            SetButtonGlyph(load.Glyph, image);
    }
}

void FillList(TImageList& list, const UnicodeString& folder, std::initializer_list<const char*> paths) {
    // Cleared first, so no picture of the previous theme remains. A file that fails is skipped,
    // which shortens the list and shifts later indexes: without MainTabs/2.png, tab 2 shows 3.png
    // and tab 6 shows none.
    list.Images.clear();
    if (folder.isEmpty()) return;
    for (const char* path : paths)
        AddPngToImageList(list, folder + path);
}

} // namespace

QImage ReadThemeImage(const UnicodeString& fileName, const char* format) {
    // A path that is not a file, missing or a folder, gives a null image.
    if (!QFileInfo(fileName).isFile()) return {};
    QImageReader reader(fileName, format);
    // Both switches force the named format: a file whose content is in another format reads as
    // null instead of being decoded.
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    return reader.read();
}

bool AddPngToImageList(TImageList& list, const UnicodeString& fileName) {
    try {
        QImage image = ReadThemeImage(fileName, "png");
        if (image.isNull()) {
            WarnPicture(112, "Theme picture unreadable", fileName);
            return false;
        }
        // A picture of another size is logged and stretched to the list's size with the aspect
        // ignored, so every entry of a list has the same size.
        if (image.width() != list.Width || image.height() != list.Height) {
            WarnPicture(113,
                        QString("Theme picture of %1 x %2 scaled to %3 x %4")
                            .arg(image.width())
                            .arg(image.height())
                            .arg(list.Width)
                            .arg(list.Height),
                        fileName);
            image = image.scaled(list.Width, list.Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        }
        list.Images.push_back(QPixmap::fromImage(image));
        return true;
    } catch (const std::exception&) {
        WarnPicture(114, "Theme picture unreadable", fileName);
        return false;
    }
}

void SetButtonGlyph(QAbstractButton* button, const QImage& strip) {
    if (strip.isNull()) {
        button->setIcon(QIcon());
        return;
    }
    // The strip holds four frames of equal width side by side: normal, disabled, active and on. A
    // 64 x 16 strip gives four 16 x 16 glyphs; columns beyond four times the width are ignored,
    // and the width is at least 1.
    const int width = std::max(1, static_cast<int>(strip.width() / 4));
    const auto glyph = [&](int i) {
        return QPixmap::fromImage(strip.copy(i * width, 0, width, strip.height()));
    };
    QIcon icon;
    icon.addPixmap(glyph(0), QIcon::Normal, QIcon::Off);
    icon.addPixmap(glyph(1), QIcon::Disabled, QIcon::Off);
    icon.addPixmap(glyph(1), QIcon::Disabled, QIcon::On);
    icon.addPixmap(glyph(2), QIcon::Active, QIcon::Off);
    icon.addPixmap(glyph(3), QIcon::Normal, QIcon::On);
    icon.addPixmap(glyph(3), QIcon::Active, QIcon::On);
    button->setIcon(icon);
    button->setIconSize(QSize(width, strip.height()));
}

void LoadThemePictures(const UnicodeString& themeFolder, TThemeData& data, const TThemeTargets& t,
                       bool warn) {
    // With warn false every picture warning is silenced, not only the folder's.
    NoTheme = !warn;
    // An empty folder is a theme name that was refused: nothing is read.
    QuietMissing = themeFolder.isEmpty() || !QDir(themeFolder).exists();
    if (QuietMissing && warn && Logs)
        Logs->Log("Theme", 110, "LoadThemePictures", "Theme folder missing", llWarning, themeFolder, -1,
                  false);
    const UnicodeString& f = themeFolder;
    // Each single-entry guard fails alone, so one missing picture empties only its own control.
    RunGuard(f, {{t.imgRibbon, nullptr, "/Common/Ribbon/Ribbon.png"}});
    RunGuard(f, {{t.imFond, nullptr, "/Common/imFond.png"}});
    RunGuard(f, {{t.imScanConfig, nullptr, "/Common/imScanConfig.png"}});
    RunGuard(f, {{t.imLeftRef, nullptr, "/Common/imLeftRef.png"}});
    if (t.UpdateModeImages) t.UpdateModeImages();
    RunGuard(f, {{t.imScanResultLeft, nullptr, "/Common/imXxxLeft.png"},
                 {t.imParamsLeft, nullptr, "/Common/imXxxLeft.png"},
                 {t.ImAboutLeft, nullptr, "/Common/imXxxLeft.png"}});
    RunGuard(f, {{nullptr, t.sbImages, "/Common/SelectGP/Photos.bmp"},
                 {nullptr, t.sbVideos, "/Common/SelectGP/Videos.bmp"},
                 {nullptr, t.sbAudios, "/Common/SelectGP/Audios.bmp"}});
    FillList(data.ilStart, f,
             {"/Common/Start/0-Disabled.png", "/Common/Start/1-RollOver.png", "/Common/Start/2-Default.png",
              "/Common/Start/3-Down.png"});
    FillList(data.ilMainTabs, f,
             {"/Common/MainTabs/0.png", "/Common/MainTabs/1.png", "/Common/MainTabs/2.png",
              "/Common/MainTabs/3.png", "/Common/MainTabs/4.png", "/Common/MainTabs/5.png",
              "/Common/MainTabs/6.png"});
    FillList(data.ilTabClose, f,
             {"/Scan/TabCloseButton/0-Up.png", "/Scan/TabCloseButton/1-Disabled.png",
              "/Scan/TabCloseButton/2-Rollover.png", "/Scan/TabCloseButton/3-Down.png"});
    FillList(data.ilGroupNormal, f,
             {"/Scan/ilIconGP/Normal/0-FileX.png", "/Scan/ilIconGP/Normal/1-Image.png",
              "/Scan/ilIconGP/Normal/2-Video.png", "/Scan/ilIconGP/Normal/3-Audio.png"});
    FillList(data.ilGroupSmall, f,
             {"/Scan/ilIconGP/Small/0-FileX.png", "/Scan/ilIconGP/Small/1-Image.png",
              "/Scan/ilIconGP/Small/2-Video.png", "/Scan/ilIconGP/Small/3-Audio.png"});
    FillList(data.ilCellIcons, f, {"/Scan/IconCells/0-Anomaly.png", "/Scan/IconCells/1-SymbolicLink.png"});
    RunGuard(f, {{nullptr, t.sbPauseRef, "/Scan/PauseStop/Pause.bmp"}});
    RunGuard(f, {{nullptr, t.sbStopRef, "/Scan/PauseStop/Stop.bmp"}});
    RunGuard(f, {{nullptr, t.sbFilterFTimageRef, "/Scan/ilFilterGP/FilterImage.bmp"}});
    RunGuard(f, {{nullptr, t.sbFilterFTvideoRef, "/Scan/ilFilterGP/FiltersVideo.bmp"}});
    RunGuard(f, {{nullptr, t.sbFilterFTaudioRef, "/Scan/ilFilterGP/FiltersAudio.bmp"}});
    RunGuard(f, {{nullptr, t.sbShowHideSubGroupsRef, "/Scan/ilFilterGP/ShowSubGroups.bmp"}});
    RunGuard(f, {{t.imProgressRef, nullptr, "/Scan/Progress.png"},
                 {t.imLegErrorRef, nullptr, "/Scan/IconCells/0-Anomaly.png"},
                 {t.imLegSymbLinkRef, nullptr, "/Scan/IconCells/1-SymbolicLink.png"},
                 {t.imLegCriteriaRef, nullptr, "/Scan/IconCells/Criteria.png"},
                 {t.imLegPathsRef, nullptr, "/Scan/IconCells/Paths.png"}});
    if (t.RefreshSlider) t.RefreshSlider();
    // Both flags return to their defaults so that later AddPngToImageList calls from elsewhere
    // warn as usual.
    QuietMissing = false;
    NoTheme = false;
}
