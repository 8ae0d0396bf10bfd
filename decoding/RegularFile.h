// Opening a user's file for reading: never through a symbolic link at the
// last component, never blocking on a pipe, and only when it is a regular
// file (a pipe or a device would block or never end).
#pragma once

#include <QByteArray>

// The descriptor, or -errno (EISDIR for a folder, EINVAL for anything else
// that is not a regular file). size receives the file's size.
int OpenRegularFile(const QByteArray& path, long long* size);
