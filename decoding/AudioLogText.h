// The dump of a log entry of the readers of compressed audio: the file, then
// FFmpeg's text for the failed step's result.
#pragma once

#include <QByteArray>
#include <QString>

QString AudioLogDump(const QByteArray& fileName, int result);
