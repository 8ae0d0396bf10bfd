#include "decoding/AudioInfoData.h"

#include <type_traits>

// The record is zeroed by assignment from a fresh one and copied into table rows byte for byte.
static_assert(std::is_trivially_copyable_v<TAudioStreamInfo>);
