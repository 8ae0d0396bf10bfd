#include "decoding/AudioLogText.h"

#include "decoding/AVLibraries.h"

QString AudioLogDump(const QByteArray& fileName, int result) {
    QString dump = QString::fromLocal8Bit(fileName);
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (result < 0 && AV.av_strerror != nullptr && AV.av_strerror(result, text, sizeof text) == 0)
        dump += "\r\nFFmpeg: " + QString::fromUtf8(text);
    return dump;
}
