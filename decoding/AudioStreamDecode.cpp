/*
 * Both calls turn any failed step, Close included, into a single exception.
 */
#include "decoding/AudioStreamDecode.h"

#include "core/ExceptionEx.h"
#include "core/Logs.h"
#include "decoding/AudioStreamReader.h"
#include "platform/ScopeExit.h"

namespace {

const int kLineGetInfoData = 32;
const int kLineGetInfo = 45;
const char kSource[] = "WindowsMediaFormat";

} // namespace

void GetInfoData(CReader* reader, TAudioStreamInfo* info, const QByteArray& path) {
    int result = reader->Open(path, info);
    // The range runs from 0 to the duration Open stored, audio only, and is set only if Open
    // succeeded.
    if (result >= 0) result = reader->SetReadRange(0, info->DurationMs, 0, 1, 0, 0);
    int closed = 0;
    {
        // The guard closes the reader even when ProcessSamples throws. Close's result is checked
        // only on a normal return.
        const TScopeExit close([&] { closed = reader->Close(); });
        if (result >= 0) result = reader->ProcessSamples(info);
    }
    if (result < 0 || closed < 0)
        throw ExceptionEx(kSource, kLineGetInfoData, "GetInfoData", "WMF: Cannot process this file.",
                          llInfoData, "", -1);
}

void GetInfo(CReader* reader, TAudioStreamInfo* info, const QByteArray& path) {
    const int result = reader->Open(path, info);
    // Close runs whether or not Open succeeded.
    const int closed = reader->Close();
    if (result < 0 || closed < 0)
        throw ExceptionEx(kSource, kLineGetInfo, "GetInfo", "WMF: Cannot retrive info.", llInfoData, "", -1);
}
