// TSaveFile: a file the user named, written whole at that name or not at all,
// and never through a link there.
//
// The bytes go to a temporary file made in the name's folder (openat through the
// folder's descriptor, O_CREAT | O_EXCL | O_NOFOLLOW), are synced, and the
// temporary is renamed over the name within that folder. Whatever entry holds
// the name, a symbolic link included, is replaced by the file and never
// followed: the file lands at the name and nowhere else, and no link is resolved
// here. The folder's own path is the kernel's to walk, as for any path the user
// chose. A regular file that is replaced passes its permissions on to the new
// one. On any failure the temporary is removed, the name keeps what it held, and
// ErrorString names the path with the system's reason.
//
// Runs on any thread; every call may wait as long as the disk does.
#pragma once

#include <QByteArray>
#include <QString>

class TSaveFile {
public:
    explicit TSaveFile(const QString& path);
    ~TSaveFile(); // a file not committed is dropped
    TSaveFile(const TSaveFile&) = delete;
    TSaveFile& operator=(const TSaveFile&) = delete;

    // Makes the temporary file; false with the reason when it cannot.
    bool Open();
    // Writes the bytes whole; false with the reason when the disk refuses (the file is dropped then).
    bool Write(const char* data, qint64 size);
    // Syncs the file and puts it at the name; false with the reason, the name as it was.
    bool Commit();
    // Drops the file: the temporary goes, the name keeps what it held.
    void Cancel();

    // The path concerned and the system's reason.
    QString ErrorString() const { return FErrorString; }

private:
    bool Fail(const QString& where, int error);
    void Drop();

    QString Path;
    QByteArray Name;     // the name in its folder
    QByteArray TempName; // the temporary's name there, empty when none
    int FolderFd = -1;
    int Fd = -1;
    QString FErrorString;
};
