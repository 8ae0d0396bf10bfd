// The picture phase of a theme load: the control pictures and button glyphs
// of the main window, each load under a guard, and the six image lists.
//
// A guard covers one control or a group; when one of its loads fails, the
// rest of the guard is skipped and every control of the guard is emptied, so
// that a missing or broken file blanks only its own control or group. A
// picture for an image list that fails is left out, and the later pictures of
// that list move down one index. Nothing stops the phase: each failed file is
// one Warning in the log and the theme applies. GUI thread only.
//
// Pictures are read by QImageReader with the format fixed (no guessing from the
// contents): list pictures as PNG, glyphs as BMP, control pictures by their
// extension; a null image is a failure. A list picture of another size is
// scaled to the list's size.
#pragma once

#include "core/gui/Canvas.h"
#include "platform/Types.h"

#include <QImage>

#include <functional>

class QLabel;
class QAbstractButton;
struct TThemeData;

// Reads a picture; a null image when the file is missing, damaged or not of
// the format given (no guessing from the contents).
QImage ReadThemeImage(const UnicodeString& fileName, const char* format);
// Appends the PNG file to the list, scaled to the list's size; false (and one
// Warning) when it cannot be read.
bool AddPngToImageList(TImageList& list, const UnicodeString& fileName);
// A strip of four glyphs gives the button its up, disabled, clicked and down
// looks; an empty image takes them away.
void SetButtonGlyph(QAbstractButton* button, const QImage& strip);

// The controls that the picture phase fills; a null control is skipped.
struct TThemeTargets {
    QLabel* imgRibbon = nullptr;
    QLabel* imFond = nullptr;
    QLabel* imScanConfig = nullptr;
    QLabel* imLeftRef = nullptr;
    QLabel* imScanResultLeft = nullptr;
    QLabel* imParamsLeft = nullptr;
    QLabel* ImAboutLeft = nullptr;
    QAbstractButton* sbImages = nullptr;
    QAbstractButton* sbVideos = nullptr;
    QAbstractButton* sbAudios = nullptr;
    QAbstractButton* sbPauseRef = nullptr;
    QAbstractButton* sbStopRef = nullptr;
    QAbstractButton* sbFilterFTimageRef = nullptr;
    QAbstractButton* sbFilterFTvideoRef = nullptr;
    QAbstractButton* sbFilterFTaudioRef = nullptr;
    QAbstractButton* sbShowHideSubGroupsRef = nullptr;
    QLabel* imProgressRef = nullptr;
    QLabel* imLegErrorRef = nullptr;
    QLabel* imLegSymbLinkRef = nullptr;
    QLabel* imLegCriteriaRef = nullptr;
    QLabel* imLegPathsRef = nullptr;
    // Reloads the two mode pictures for the mode now shown; runs between guards 4 and 5.
    std::function<void()> UpdateModeImages;
    // Re-creates the sensitivity slider's look at the end.
    std::function<void()> RefreshSlider;
};

// The thirteen guards and the six lists, from the theme folder (no trailing "/");
// an empty folder reads nothing and empties them all. Without warn nothing is logged.
void LoadThemePictures(const UnicodeString& themeFolder, TThemeData& data, const TThemeTargets& targets,
                       bool warn = true);
