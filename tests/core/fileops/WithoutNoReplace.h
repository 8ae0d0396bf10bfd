// The test program's own renameat2, renameat, rename and linkat (they stand in
// for the C library's in every call of the program): while a TWithoutNoReplace
// lives, the volumes act as NFS or sshfs do, renameat2 failing with EINVAL
// whenever a flag is given, and every plain rename made over a name that is
// there is counted. Right after the next link call, a save can be made over a
// path (a new file renamed over it, as the user's editor does), and just before
// the next plain rename of a name the file can be written in place.
#pragma once

#include <QByteArray>

class TWithoutNoReplace {
public:
    TWithoutNoReplace();
    ~TWithoutNoReplace();
    TWithoutNoReplace(const TWithoutNoReplace&) = delete;
    TWithoutNoReplace& operator=(const TWithoutNoReplace&) = delete;

    // Plain renames made over a name that was there, since this began.
    int RenamesOverAName() const;
    // After the next link call, bytes are saved over path.
    void SaveAfterNextLink(const QByteArray& path, const QByteArray& bytes);
    bool Saved() const;
    // At the next plain rename of an entry named name, bytes are written over its start in place first.
    void WriteAtNextRename(const QByteArray& name, const QByteArray& bytes);
    bool Written() const;
};
