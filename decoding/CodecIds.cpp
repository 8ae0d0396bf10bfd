#include "decoding/CodecIds.h"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace {

// One block of the stored numbering: its first stored id and the header's
// first and last enumerators of the same run.
struct TCodecBlock {
    std::int32_t storedFirst;
    AVCodecID first;
    AVCodecID last;
    std::int32_t count;
};

#define CODEC_BLOCK(storedFirst, first, last, count)                                                         \
    TCodecBlock {                                                                                            \
        storedFirst, AV_CODEC_ID_##first, AV_CODEC_ID_##last, count                                          \
    }

// The stored numbering, block by block. Two stored ids have no enumerator any
// more: 3 (XvMC) and 0x15020 (VOXWARE), so their blocks come in two runs.
constexpr TCodecBlock kBlocks[] = {
    CODEC_BLOCK(0x0, NONE, MPEG2VIDEO, 3),
    CODEC_BLOCK(0x4, H261, RSCC, 189),
    CODEC_BLOCK(0x8000, Y41P, CFHD, 17),
    CODEC_BLOCK(0x10000, PCM_S16LE, PCM_S16BE_PLANAR, 31),
    CODEC_BLOCK(0x11000, ADPCM_IMA_QT, ADPCM_VIMA, 31),
    CODEC_BLOCK(0x11800, ADPCM_AFC, ADPCM_AICA, 8),
    CODEC_BLOCK(0x12000, AMR_NB, AMR_WB, 2),
    CODEC_BLOCK(0x13000, RA_144, RA_288, 2),
    CODEC_BLOCK(0x14000, ROQ_DPCM, SOL_DPCM, 4),
    CODEC_BLOCK(0x14800, SDX2_DPCM, SDX2_DPCM, 1),
    CODEC_BLOCK(0x15000, MP2, ATRAC3, 32),
    CODEC_BLOCK(0x15021, APE, DSS_SP, 35),
    CODEC_BLOCK(0x15800, FFWAVESYNTH, XMA2, 13),
    CODEC_BLOCK(0x17000, DVD_SUBTITLE, SRT, 9),
    CODEC_BLOCK(0x17800, MICRODVD, HDMV_TEXT_SUBTITLE, 15),
    CODEC_BLOCK(0x18000, FIRST_UNKNOWN, FIRST_UNKNOWN, 1),
    CODEC_BLOCK(0x18800, BINTEXT, BIN_DATA, 8),
    CODEC_BLOCK(0x19000, PROBE, PROBE, 1),
    CODEC_BLOCK(0x20000, MPEG2TS, MPEG4SYSTEMS, 2),
    CODEC_BLOCK(0x21000, FFMETADATA, WRAPPED_AVFRAME, 2),
};

#undef CODEC_BLOCK

// Nothing was inserted inside a block: each still ends on its own last enumerator.
constexpr bool BlocksEndOnTheirLastNames() {
    for (const TCodecBlock& b : kBlocks)
        if (b.last - b.first + 1 != b.count) return false;
    return true;
}
static_assert(BlocksEndOnTheirLastNames(), "the installed codec_id.h inserted a codec inside a stored block");

constexpr std::int32_t StoredCount() {
    std::int32_t n = 0;
    for (const TCodecBlock& b : kBlocks)
        n += b.count;
    return n;
}
// 407 stored ids, of which VOXWARE alone is not in the table (XvMC never was).
static_assert(StoredCount() == 406, "the stored numbering has 407 ids");

} // namespace

std::int32_t StoredCodecId(std::int32_t libraryId) {
    for (const TCodecBlock& b : kBlocks)
        if (libraryId >= b.first && libraryId <= b.last) return b.storedFirst + (libraryId - b.first);
    return 0;
}
