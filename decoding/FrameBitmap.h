// The frame hand-over from the video reader to the video frame hash.
//
// A decoded picture, converted to 8-bit grey, travels as a BMP file image in
// memory: the 14-byte file header, the 40-byte info header, a 256-entry grey
// palette, then the pixel rows, each padded to 4 bytes, row 0 first. The
// image-size field is the padded row size x height; the frame hash divides it
// by the height to find the row stride.
#pragma once

#include <cstdint>
#include <vector>

// grey: height rows of width bytes, lineSize bytes apart. The rows go into the
// file in that order; a negative lineSize, from the last row, writes them
// bottom-up, as the BMP files of the decoding libraries hold a picture.
std::vector<std::uint8_t> GreyToBMP(const std::uint8_t* grey, int width, int height, int lineSize);
