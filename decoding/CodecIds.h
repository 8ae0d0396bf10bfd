// Codec ids as Corvina stores them.
//
// A video's codec is stored with its scan item as an id of libavcodec 57's
// numbering, which the result grid's codec names read. The linked library
// numbers some codecs differently (an early enumerator is gone, and some
// blocks now follow others without a gap), so its ids are translated here:
// the older numbering is a list of blocks, each a run of enumerators that was
// only ever appended to, rebuilt from the installed header's enumerator order.
#pragma once

#include <cstdint>

// The stored id of a codec id of the linked library; 0 for a codec that the
// older numbering does not know.
std::int32_t StoredCodecId(std::int32_t libraryId);
