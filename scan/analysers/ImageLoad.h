// TImageLoader: one image file turned into its TImageHash.
//
// The image worker owns one loader and calls File2Hash for every image whose
// hash is not stored yet. The extension alone chooses the decoder (".jpg" and
// ".jpeg" libjpeg-turbo, ".png" libpng, ".bmp" and ".gif" Qt's readers, every
// other extension by content: JPEG, PNG and icons or cursors through the same
// libjpeg-turbo, libpng and our own icon reader with all their checks, BMP,
// GIF, TIFF and WebP through Qt's readers); when it fails, no other is tried.
// The picture is
// refused when a side is below 16 pixels or below ImageSizeMin; transparent
// PNG pixels are laid over grey; the decoded rows are reduced to the 16 x 16
// cell grid (CellGrid.h) and Dct hashes it.
//
// What the decoders make of a picture: a JPEG gives 24-bit rows (8-bit rows
// when it is grey); a PNG's transparent colour (tRNS) is not blended; a GIF's
// transparent pixels stay black; pictures read by content keep their colours
// under any alpha. A picture of more than MaxPixels is refused from its header
// with "LoadFromFile failed!" whatever its format, and every decode waits for
// its share of Memory first (DecodeMemory.h). A failed load's detail holds
// the decoder's reason.
//
// Width, Height and BitsPerPixel describe the last picture read (a refused
// one too) until the next call. Every refusal raises ExceptionEx at level
// InfoData; the decoded picture is freed on every way out, and everything
// runs on the calling thread. One loader per thread.
#pragma once

#include "fingerprint/Dct2d.h"
#include "platform/Types.h"
#include "scan/analysers/CellGrid.h"
#include "scan/analysers/DecodeMemory.h"

#include <QByteArray>

#include <array>
#include <cstdint>

struct TPixelRows;

// The pictures' side as stored in 16 bits: larger sides saturate.
std::uint16_t SaturatedSide(int side);

class TImageLoader {
public:
    static constexpr int kMinSide = 16;

    TImageLoader();
    TImageLoader(const TImageLoader&) = delete;
    TImageLoader& operator=(const TImageLoader&) = delete;

    // fileName: the file's path as it is on disk; extension: the one that
    // routes it, with its point (".JPG"), compared in lower case. Raises
    // ExceptionEx when the picture is refused, EOutOfMemory when memory runs out.
    TImageHash File2Hash(const UnicodeString& fileName, const UnicodeString& extension);
    // The same with the path's own bytes (a name need not be valid UTF-8).
    TImageHash File2Hash(const QByteArray& path, const UnicodeString& extension);

    int Width = 0;
    int Height = 0;
    std::uint8_t BitsPerPixel = 0;
    int ImageSizeMin = 0;   // the scan's smallest side accepted
    std::int64_t MaxPixels; // pictures above it are refused before decoding
    TDecodeMemory* Memory;  // shared by the loaders that decode at once
    TDCT2D Dct{16, 16};
    TCellGrid Grid;
    // AlphaTable[a][v]: value v laid with opacity a over a grey of 128.
    std::array<std::array<std::uint8_t, 256>, 256> AlphaTable;

private:
    void LoadByExtension(const QByteArray& fileName, const UnicodeString& extension);
    void LoadJpeg(const QByteArray& fileName);
    void LoadPng(const QByteArray& fileName);
    void LoadBitmap(const QByteArray& fileName);
    void LoadGif(const QByteArray& fileName);
    void LoadWic(const QByteArray& fileName);
    void CheckSize();
    void BlendGreyAlpha(TPixelRows& pic);
    void BlendRgbAlpha(TPixelRows& pic);
    void BuildCellGrid(int bytesPerPixel, const std::uint8_t* rowStart, std::ptrdiff_t rowStride);
};
