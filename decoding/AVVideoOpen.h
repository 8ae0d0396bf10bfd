// Opening a video for decoding, shared by the readers of decoding/: the
// demuxer over the reader's own file input (AVFileInput.h), with no protocol
// allowed, then the decoder of the file's first video stream.
//
// Each step hands back what it made through its reference arguments; the
// caller owns and frees them (avformat_close_input, avcodec_free_context)
// whatever the result, and logs the failure in its own words.
#pragma once

#include "decoding/AVFileInput.h"
#include "decoding/AVLibraries.h"

#include <QByteArray>

#include <cstdint>

enum TAVOpenResult {
    avoDone = 0,
    avoOpen,        // the file or the demuxer cannot be opened
    avoStreamInfo,  // the demuxer finds no stream information
    avoNoVideo,     // no video stream
    avoNoCodec,     // no decoder for the stream
    avoCodecFailed, // the decoder cannot be made or opened
};

// Opens path through input and makes the demuxer over it. interrupt, when
// given, is the demuxer's interrupt callback, set before anything is read.
TAVOpenResult OpenAVDemuxer(TAVFileInput& input, const QByteArray& path, AVFormatContext*& format,
                            const AVIOInterruptCB* interrupt);
// Finds the first video stream and opens its decoder; lockCodec holds AVLibLock around the opening.
TAVOpenResult OpenVideoDecoder(AVFormatContext* format, bool lockCodec, std::int32_t& streamIndex,
                               AVCodecContext*& codec, const AVCodec*& decoder);
// True when the scaler takes a picture of that size and pixel format: within a
// side of 16384 and a quarter of its square, a format swscale reads.
bool ScalerTakesFrame(int width, int height, int format);
