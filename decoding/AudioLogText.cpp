/*
 * Builds the dump: the file name alone for a non-negative result; otherwise the failed call and
 * FFmpeg's text, or the bare code when av_strerror is absent or fails.
 */
#include "decoding/AudioLogText.h"

#include "decoding/AVLibraries.h"

QString AudioLogDump(const QByteArray& fileName, const char* failed, int result) {
    QString dump = QString::fromLocal8Bit(fileName);
    if (result >= 0) return dump;
    dump += "\r\nFFmpeg";
    if (failed != nullptr) dump += QString(" ") + failed;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (AV.av_strerror != nullptr && AV.av_strerror(result, text, sizeof text) == 0)
        dump += ": " + QString::fromUtf8(text);
    else
        dump += ": error " + QString::number(result);
    return dump;
}
