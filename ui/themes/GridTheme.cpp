#include "ui/themes/GridTheme.h"

#include "ui/themes/ThemeData.h"

void SetGridTheme(const TThemeData& theme, nsScan::TGridTheme& grid) {
    grid.ColorCellFixedBack = theme.ColorCellFixedBack.toQColor();
    grid.ColorColumnFont = theme.ColorColumnFont.toQColor();
    grid.ColorColumnMasterFileFont = theme.ColorColumnMasterFileFont.toQColor();
    grid.ColorGroupFont = theme.ColorGroupFont.toQColor();
    grid.ColorMessageFont = theme.ColorMessageFont.toQColor();
    grid.ColorCellBack = theme.ColorCellBack.toQColor();
    grid.ColorCellMasterFileBack = theme.ColorCellMasterFileBack.toQColor();
    grid.ColorCellSelectedBack = theme.ColorCellSelectedBack.toQColor();
    grid.ilGroupNormal = theme.ilGroupNormal;
    grid.ilGroupSmall = theme.ilGroupSmall;
    grid.ilCellIcons = theme.ilCellIcons;
}
