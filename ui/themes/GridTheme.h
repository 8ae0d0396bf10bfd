// The result grid's share of the current theme: the page host hands it to
// the grid (grid/ScanPageHost.h), which reads it while it paints.
#pragma once

#include "grid/ScanPageHost.h"

struct TThemeData;

// Sets the grid's colours and its three picture lists from the theme; the
// waiting animation (ilProgress) is the grid's own and stays.
void SetGridTheme(const TThemeData& theme, nsScan::TGridTheme& grid);
