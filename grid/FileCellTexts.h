// The four lines of a file cell's text block, as texts.
//
// Line 1 the name, line 2 the folder, line 3 the size (left) and the date
// (right), line 4 the media details by the pool's type (left) and, for audio,
// the bit rate (right). Names and folders show the real bytes (QFile's
// decoding, never the scan's comparison text) and are cut by a character
// count. GUI thread (the texts of the current language).
#pragma once

#include "grid/ScanPageHost.h"

#include <QString>

namespace nsScan {

class TScanItem;

struct TFileCellTexts {
    QString Name;
    QString Folder;
    QString Size;
    QString Date;
    QString Extra;
    QString ExtraRight;
};

// Line 4 alone: the media details (left) and an audio file's bit rate (right); empty for other files.
void MakeMediaTexts(const TScanItem& item, QString& left, QString& right);
// n: the characters that fit on a line; names and folders are cut to n - 1.
TFileCellTexts MakeFileCellTexts(const TScanItem& item, const TGridOptions& options, int n);

} // namespace nsScan
