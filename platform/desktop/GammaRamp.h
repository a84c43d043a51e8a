// What the real display backends share: the stable display id of an output, and the entries of
// a gamma ramp made from a transfer table.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// The 32-bit FNV-1a hash of a text: the display id of an output from its stable identity.
inline std::uint32_t displayIdHash(std::string_view text) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

// Entry `i` of a gamma ramp of `rampSize` entries (at least 2): the linear interpolation of the
// table (at least 2 entries) at that position, scaled to 16 bits and clamped to the ramp's range
// (the 1.6 boost saturates).
inline std::uint16_t gammaRampValue(const float* table, std::uint32_t tableSize, std::uint32_t i,
                                    std::uint32_t rampSize) {
  const double x = static_cast<double>(i) / (rampSize - 1) * (tableSize - 1);
  const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(x), tableSize - 2);
  const double v = table[k] + (static_cast<double>(table[k + 1]) - table[k]) * (x - k);
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 65535;
  return static_cast<std::uint16_t>(std::lround(v * 65535));
}

}  // namespace platform
