// ReadPictureHeader: a picture's width, height and bits per pixel from its
// file header, without decoding it (JPEG frame header, PNG IHDR, BMP info
// header, GIF screen descriptor). The any-file analyser shows these for the
// members of its image groups. The file is opened as the other readers open
// one (decoding/RegularFile.h): no symbolic link at its name, O_NONBLOCK so a
// pipe swapped in never blocks, and anything but a regular file is Unreadable.
// So is a header whose side no picture can have (a negative BMP width, a BMP
// height of -2^31, a PNG side past 2^31 - 1); no field's value, however
// large, overflows the reading.
#pragma once

#include <QByteArray>

#include <cstdint>

namespace nsScan {

struct TPictureHeader {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t BitsPerPixel = 0;
};

enum class THeaderResult { Read, Unreadable, NoReader };

// format: the code of GetImageFormatOfFile (1 JPEG, 2 PNG, 3 BMP, 4 TIFF, 5 GIF, 6 other).
THeaderResult ReadPictureHeader(const QByteArray& path, int format, TPictureHeader& header);

} // namespace nsScan
