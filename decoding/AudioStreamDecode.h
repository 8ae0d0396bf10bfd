// The two calls through which the audio front end uses a CReader
// (AudioStreamReader.h): the stream details, and the full decode with the
// fingerprint. Both close the reader before they return or throw.
#pragma once

#include "fingerprint/AudioStreamInfo.h"

#include <QByteArray>

class CReader;

// Full decode; throws "WMF: Cannot process this file." and the engine's exceptions.
void GetInfoData(CReader* reader, TAudioStreamInfo* info, const QByteArray& path);
// Stream details only; throws "WMF: Cannot retrive info.".
void GetInfo(CReader* reader, TAudioStreamInfo* info, const QByteArray& path);
