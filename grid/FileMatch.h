// The folder and extension tests of the grid's selection commands.
//
// A folder matches when it is the path, or, with its sub-folders, lies below
// it: whole components, so "/photos" does not take "/photos2"; a trailing "/"
// of the path is ignored. The path is a PathText: files on case-sensitive
// volumes compare their real folder bytes with its PathBytes; on
// case-insensitive volumes (vfat, exfat, ntfs3, cifs) the lower-cased texts.
// Extensions compare case-insensitively.
#pragma once

#include "scan/model/ScanItem.h"

#include <QByteArray>
#include <QString>

namespace nsScan {

class TFolderTest {
public:
    TFolderTest(const QString& path, bool subFolders);
    // False for every file when the path is empty.
    bool Matches(const TItemFile& file) const;

private:
    bool Empty;
    bool SubFolders;
    QByteArray Bytes;
    QString Lower;
};

// From the last dot of the name to its end, lower-cased; "" without a dot.
QString ExtensionOf(const QString& name);

} // namespace nsScan
