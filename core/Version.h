// The program's version texts.
#pragma once

namespace Version {
inline constexpr const char* kNumber = "3.003";
inline constexpr const char* kBits = " (64 bits)";
inline constexpr const char* kDate = "2018/05/30";
} // namespace Version
