// Gzip compression of request bodies.
#pragma once

#include <optional>
#include <span>

#include "Beacon/Internals/Util/Types.h"

namespace beacon {

class Compression {
 public:
  // The gzip form of the data (default level, 32 KiB window, memory level 8), or nothing for
  // empty input and on failure (logged at ERROR). The output must fit a buffer of the input's
  // length x 1.01 + 12 bytes, so input too small to shrink fails.
  static std::optional<Bytes> compressData(std::span<const std::uint8_t> data);
};

}  // namespace beacon
