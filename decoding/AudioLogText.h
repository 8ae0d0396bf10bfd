// The dump of a log entry of the readers of compressed audio: the file, then
// what failed in FFmpeg (the call, or what it did not give) and FFmpeg's text
// for the result. The descriptions keep the names of the readers' steps.
#pragma once

#include <QByteArray>
#include <QString>

QString AudioLogDump(const QByteArray& fileName, const char* failed, int result);
