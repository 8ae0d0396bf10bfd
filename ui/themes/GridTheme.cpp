/*
 * Copies the grid's colours and its three picture lists out of the current theme data into the
 * grid's theme record, turning each stored colour into a QColor once so that the grid paints from
 * ready values.
 */
#include "ui/themes/GridTheme.h"

#include "ui/themes/ThemeData.h"

// System colours (high byte 0xFF) are resolved against the application palette at the moment of
// this call, so a later palette change reaches the grid only when this runs again.
void SetGridTheme(const TThemeData& theme, nsScan::TGridTheme& grid) {
    grid.ColorCellFixedBack = theme.ColorCellFixedBack.toQColor();
    grid.ColorColumnFont = theme.ColorColumnFont.toQColor();
    grid.ColorColumnMasterFileFont = theme.ColorColumnMasterFileFont.toQColor();
    grid.ColorGroupFont = theme.ColorGroupFont.toQColor();
    grid.ColorMessageFont = theme.ColorMessageFont.toQColor();
    grid.ColorCellBack = theme.ColorCellBack.toQColor();
    grid.ColorCellMasterFileBack = theme.ColorCellMasterFileBack.toQColor();
    grid.ColorCellSelectedBack = theme.ColorCellSelectedBack.toQColor();
    grid.ColorDataBack = theme.ColorDataBack.toQColor();
    grid.ColorDataFilenameFont = theme.ColorDataFilenameFont.toQColor();
    grid.ColorDataPathFont = theme.ColorDataPathFont.toQColor();
    grid.ColorDataSizeFont = theme.ColorDataSizeFont.toQColor();
    grid.ColorDataDateFont = theme.ColorDataDateFont.toQColor();
    grid.ColorDataExtraFont = theme.ColorDataExtraFont.toQColor();
    grid.ColorMsgBoxTopBack = theme.ColorMsgBoxTopBack.toQColor();
    grid.ColorMsgBoxBottomBack = theme.ColorMsgBoxBottomBack.toQColor();
    grid.ilGroupNormal = theme.ilGroupNormal;
    grid.ilGroupSmall = theme.ilGroupSmall;
    grid.ilCellIcons = theme.ilCellIcons;
}
