// The video worker's per-item step: the frame hashes of one video item.
//
// RetreiveVideoData makes sure that the item's row in table "TF" holds the
// video's stream details and that table "TVSH" holds one row per sampled
// frame. Hashes stored by an earlier scan of the unchanged file are reused
// without any lock or decode; otherwise the row is locked, read again and, when
// still missing, the file is decoded once through the worker's own reader,
// whose frame hasher fills the item's frame maps; then both tables are
// written. The frame maps stay in memory for the range matching.
//
// The reader is an interface so that the worker passes its TAVcodec and tests
// a fake. The calling thread is registered with "TF" and "TVSH". A file that
// cannot be processed raises ExceptionEx and leaves nothing written but its
// (unlocked) row with HashSet 0.
#pragma once

#include "decoding/AVcodec.h"
#include "scan/model/ScanItem.h"

#include <cstdint>

namespace nsScan {

// A scan item through a TAVcodec: its real path and its frame maps, which the
// caller makes before a full-mode call.
TProcessVideoResult ProcessVideo(TAVcodec& codec, const TScanItem& item, TVideoStreamInfo* info,
                                 bool infoOnly);

// What the per-item step needs of a video reader.
class TVideoFrameReader {
public:
    virtual ~TVideoFrameReader() = default;
    // Fills info and, unless infoOnly, the item's frame maps (made by the caller).
    virtual TProcessVideoResult ProcessVideo(const TScanItem& item, TVideoStreamInfo* info,
                                             bool infoOnly) = 0;
    // Makes a running ProcessVideo return pvrAborted; any thread.
    virtual void SetAbort() = 0;
};

// The worker's reader: a TAVcodec that holds the libraries' lock while it opens a decoder.
class TAVcodecFrameReader : public TVideoFrameReader {
public:
    TAVcodecFrameReader() : Codec(true) {}
    TProcessVideoResult ProcessVideo(const TScanItem& item, TVideoStreamInfo* info, bool infoOnly) override {
        return nsScan::ProcessVideo(Codec, item, info, infoOnly);
    }
    void SetAbort() override { Codec.Abort.store(true, std::memory_order_relaxed); }

    TAVcodec Codec;
};

// The per-item step; ExceptionEx on failure. The TF row lock is released on every exit.
void RetreiveVideoData(TScanItem& item, TVideoFrameReader& reader);
// Decodes and stores; called while the calling thread holds the item's TF row lock.
void CalculateVideoHash(TScanItem& item, TVideoFrameReader& reader);
// Replaces the TVSH rows of fileId by one row per frame of maps, in ascending time.
// The caller holds TVSH's write lock.
void WriteFrameRows(TDBLiteTable& tvsh, std::uint32_t fileId, const TFrameMaps& maps);

} // namespace nsScan
