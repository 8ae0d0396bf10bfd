#include "decoding/AudioPathReader.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"

namespace {

const char kSource[] = "MicrosoftMediaFoundation";
const int kLineCannotProcess = 140;

} // namespace

TMMF::TMMF() = default;

TMMF::~TMMF() = default;

void TMMF::GetInfo(TAudioStreamInfo* info, const QByteArray& fileName) {
    FileName = fileName;
    throw ExceptionEx(kSource, kLineCannotProcess, "GetInfo", "MMF: Cannot process this file.", llInfoData,
                      "", -1);
}

void TMMF::GetInfoData(TAudioStreamInfo* info, const QByteArray& fileName) {
    FileName = fileName;
    throw ExceptionEx(kSource, kLineCannotProcess, "GetInfoData", "MMF: Cannot process this file.",
                      llInfoData, "", -1);
}
