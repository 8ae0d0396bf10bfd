// TCellGrid: the reduction of a decoded picture to the 16 x 16 grid of colour
// sums that the image hash is computed from.
//
// The loader (ImageLoad.h) points RowStart and RowStride at its decoded rows,
// sets Width and Height (at least 16 each) and calls BuildCellGrid, which
// fills the 16 x 16 input matrix of the loader's TDCT2D. A pixel's value is
// its byte (1 byte per pixel) or the sum of its first three bytes (3 or 4
// bytes per pixel; the fourth byte never counts).
//
// Pictures of at least 1000 x 1000 pixels are cut into whole-pixel cells;
// smaller ones into cells with fractional edges, where a pixel on the border
// of two cells is shared by its position in sixteenths, each share truncated
// by itself. Large pictures are sampled: from 1440 pixels on, only every
// StepX-th column and StepY-th row is read. Nothing is allocated; the rows
// may be stored bottom-up (negative stride).
#pragma once

#include "fingerprint/Dct2d.h"

#include <cstddef>
#include <cstdint>

class TCellGrid {
public:
    static constexpr int kGridSize = 16;

    // bytesPerPixel is 1, 3 or 4; X receives 16 rows of 16 cell sums.
    void BuildCellGrid(int bytesPerPixel, TGridMatrix& X);

    // Edges of a weighted cell in sixteenths of a pixel; right and bottom included.
    struct TCell {
        std::int64_t Left16, Top16, Right16, Bottom16;
        int Row, Column;
    };

    int Width = 0;
    int Height = 0;
    const std::uint8_t* RowStart = nullptr; // row 0, the top row
    std::ptrdiff_t RowStride = 0;           // bytes from row y to row y + 1
    int StepX = 1;
    int StepY = 1;

private:
    template <int P> void BuildWhole(TGridMatrix& X) const;
    template <int P> void BuildWeighted(TGridMatrix& X) const;
    template <int P> std::uint32_t SumCellWhole(int left, int top, int right, int bottom) const;
    template <int P> std::uint32_t SumCellWeighted(const TCell& cell) const;
    template <int P> std::uint32_t PixelValue(int x, int y) const;
};

// The sampling step of one side: 1 below 736 pixels, else side div 720.
int CellGridStep(int side);
