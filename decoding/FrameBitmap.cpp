/*
 * Builds an 8-bit grey BMP image in memory from rows of grey bytes.
 */
#include "decoding/FrameBitmap.h"

#include <cstddef>
#include <cstring>

namespace {

template <typename T> void Put(std::vector<std::uint8_t>& out, std::size_t at, T value) {
    std::memcpy(out.data() + at, &value, sizeof value);
}

} // namespace

std::vector<std::uint8_t> GreyToBMP(const std::uint8_t* grey, int width, int height, int lineSize) {
    if (width <= 0 || height <= 0) return {};
    // Rows are padded to a multiple of 4 bytes: width 13 gives a stride of 16, and the padding
    // stays zero.
    const std::size_t stride = (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};
    // Pixel data starts after both headers and the palette: 14 + 40 + 1024 = 1078.
    const std::uint32_t offset = 14 + 40 + 256 * 4;
    std::vector<std::uint8_t> bmp(offset + stride * height, 0);
    Put<std::uint16_t>(bmp, 0, 0x4D42); // "BM"
    Put<std::uint32_t>(bmp, 2, static_cast<std::uint32_t>(bmp.size()));
    Put<std::uint32_t>(bmp, 10, offset);
    Put<std::uint32_t>(bmp, 14, 40);
    Put<std::int32_t>(bmp, 18, width);
    Put<std::int32_t>(bmp, 22, height);
    Put<std::uint16_t>(bmp, 26, 1);
    Put<std::uint16_t>(bmp, 28, 8);
    Put<std::uint32_t>(bmp, 34, static_cast<std::uint32_t>(stride * height));
    Put<std::uint32_t>(bmp, 46, 256);
    // Palette entry i has blue, green and red all equal to i and its fourth byte 0, so each pixel
    // value is its own grey level.
    for (int i = 0; i < 256; i++)
        for (int c = 0; c < 3; c++)
            bmp[54 + 4 * i + c] = static_cast<std::uint8_t>(i);
    for (int y = 0; y < height; y++)
        std::memcpy(bmp.data() + offset + stride * y, grey + static_cast<std::ptrdiff_t>(lineSize) * y,
                    width);
    return bmp;
}
