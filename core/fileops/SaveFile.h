// TSaveFile: a file the user named, written whole at that name or not at all,
// and never through a link there.
//
// The bytes go to an unnamed file made in the name's folder (O_TMPFILE, openat
// through the folder's descriptor), are synced, and the file is then linked in:
// at the name itself when nothing holds it, else at a hidden name beside it
// (".corvina-save-*", core/fileops/EntryAct.h) that is renamed over the name
// within that folder. A volume without unnamed files (EOPNOTSUPP, EISDIR,
// EINVAL: FUSE, some network volumes) gets a hidden file of that name made
// there from the start (O_CREAT | O_EXCL | O_NOFOLLOW). A hidden name is noted
// for the sweep of what killed commands left (core/fileops/LeftoverSweep.h) from
// just after it is made until it is gone or has the name, and every save first
// clears what killed ones noted: a process killed midway leaves nothing where
// the volume has unnamed files, and else a hidden file that the next save or
// file command removes while it is still the file made, the runner's.
//
// Whatever entry holds the name, a symbolic link included, is replaced by the
// file and never followed: the file lands at the name and nowhere else, and no
// link is resolved here. The folder's own path is the kernel's to walk, as for
// any path the user chose. A regular file that is replaced passes its
// permissions on to the new one. On any failure the file goes, the name keeps
// what it held, and ErrorString names the path with the system's reason.
//
// Runs on any thread; every call may wait as long as the disk does.
#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

class TLeftoverSweep;
class TTemporaryNote;

class TSaveFile {
public:
    explicit TSaveFile(const QString& path);
    ~TSaveFile(); // a file not committed is dropped
    TSaveFile(const TSaveFile&) = delete;
    TSaveFile& operator=(const TSaveFile&) = delete;

    // Makes the file to write; false with the reason when it cannot.
    bool Open();
    // Writes the bytes whole; false with the reason when the disk refuses (the file is dropped then).
    bool Write(const char* data, qint64 size);
    // Syncs the file and puts it at the name; false with the reason, the name as it was.
    bool Commit();
    // Drops the file: it goes, the name keeps what it held.
    void Cancel();

    // The path concerned and the system's reason.
    QString ErrorString() const { return FErrorString; }

private:
    bool Fail(const QString& where, int error);
    void Drop();
    // Links the unnamed file in: at the name when it is free, else through a hidden name renamed over it.
    bool LinkIn();

    QString Path;
    QByteArray Name;     // the name in its folder
    QByteArray TempName; // the file's hidden name there, empty when none
    int FolderFd = -1;
    int Fd = -1;
    bool Unnamed = false; // Fd is an unnamed file (O_TMPFILE)
    QString FErrorString;
    std::unique_ptr<TLeftoverSweep> Sweep; // the record that notes the hidden name
    std::unique_ptr<TTemporaryNote> Note;  // while the hidden name stands
};
