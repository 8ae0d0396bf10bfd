#include "decoding/AudioStreamReader.h"

class CROStream {};
class TAudioDecoder {};

CReader::CReader() = default;

CReader::~CReader() = default;

int CReader::Open(const QByteArray& fileName, TAudioStreamInfo* info) {
    FileName = fileName;
    return -1;
}

int CReader::SetReadRange(std::uint32_t start, std::uint32_t endMs, int compressed, int audio, int video,
                          int inFrames) {
    return -1;
}

int CReader::ProcessSamples(TAudioStreamInfo* info) {
    return -1;
}

int CReader::Close() {
    return 0;
}
