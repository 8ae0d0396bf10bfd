// The constant tables of the result grid: its geometry by zoom level and the
// painting tables its painters share.
//
// GridGeometry gives, for each zoom level (TCellsSizeLevel 0 to 4), seven
// (width, height) pairs in pixels: the data cells of any files, images, videos
// and audio (indexed by TMediaType), the group panel with a picture, the group
// panel without one, and the header row; -1 marks a value nothing reads.
#pragma once

#include <QColor>
#include <QRect>
#include <QString>

#include <array>
#include <cstdint>

namespace nsScan {

using TCellsSizeLevel = std::int32_t;
constexpr int kCellsSizeLevels = 5;

struct TGridPair {
    int Width;
    int Height;
};

enum TGeometryPair : int {
    gpAnyFile = 0,
    gpImage = 1,
    gpVideo = 2,
    gpAudio = 3,
    gpPanelWithPicture = 4,
    gpPanel = 5,
    gpHeaderRow = 6,
};

constexpr std::array<std::array<TGridPair, 7>, kCellsSizeLevels> GridGeometry = {{
    {{{165, 92}, {165, 95}, {-1, 95}, {-1, 95}, {145, -1}, {145, -1}, {-1, 16}}},
    {{{180, 110}, {180, 130}, {-1, 130}, {-1, 130}, {145, -1}, {145, -1}, {-1, 16}}},
    {{{200, 120}, {200, 140}, {-1, 140}, {-1, 140}, {145, -1}, {145, -1}, {-1, 16}}},
    {{{200, 120}, {320, 150}, {-1, 150}, {-1, 150}, {270, -1}, {145, -1}, {-1, 16}}},
    {{{200, 120}, {540, 150}, {-1, 150}, {-1, 150}, {540, -1}, {145, -1}, {-1, 16}}},
}};

constexpr int RowHeaderWidth = 145;
// Column 0 at this width is the reduced group panel.
constexpr int CollapsedPanelWidth = 10;

// Painting tables.
constexpr std::array<QRgb, 10> SubGroupPalette = {
    qRgb(183, 252, 161), qRgb(24, 255, 193),  qRgb(129, 129, 216), qRgb(208, 226, 52),  qRgb(140, 221, 251),
    qRgb(221, 190, 194), qRgb(253, 186, 247), qRgb(175, 175, 175), qRgb(108, 108, 108), qRgb(251, 221, 157)};

struct TMargins {
    int Left, Right, Bottom;
};
// [level][0 identical mode, 1 other scans]
constexpr std::array<std::array<TMargins, 2>, kCellsSizeLevels> TextBlockMargins = {{
    {{{5, 5, 2}, {5, 5, 2}}},
    {{{10, 10, 10}, {10, 10, 4}}},
    {{{15, 15, 15}, {15, 15, 4}}},
    {{{15, 15, 15}, {15, 15, 4}}},
    {{{15, 15, 15}, {15, 15, 4}}},
}};

struct TOffset {
    int Down, Right;
};
// [level][0 error icon, 1 symbolic-link icon, 2 codec tag]
constexpr std::array<std::array<TOffset, 3>, kCellsSizeLevels> CellOverlayOffsets = {{
    {{{2, 8}, {2, 25}, {22, 8}}},
    {{{5, 8}, {5, 25}, {30, 8}}},
    {{{10, 8}, {10, 25}, {35, 8}}},
    {{{10, 8}, {10, 25}, {35, 8}}},
    {{{10, 8}, {10, 25}, {35, 8}}},
}};

constexpr std::array<TGridPair, kCellsSizeLevels> PreviewBoxSize = {
    {{129, 30}, {129, 60}, {129, 90}, {255, 180}, {508, 360}}};
constexpr std::array<int, kCellsSizeLevels> ThumbnailSize = {32, 64, 128, 256, 512};

// Fonts: the column headers, the empty grid, text previews and the file cells'
// texts (cut by a character count, so monospace); the row headers; codec tags.
inline const QString kGridTextFace = QStringLiteral("DejaVu Sans Mono");
inline const QString kGridRowHeaderFace = QStringLiteral("Liberation Sans");
inline const QString kGridTagFace = QStringLiteral("DejaVu Serif");

// A rectangle from its left, top and exclusive right and bottom edges.
constexpr QRect Ltrb(int left, int top, int right, int bottom) {
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

} // namespace nsScan
