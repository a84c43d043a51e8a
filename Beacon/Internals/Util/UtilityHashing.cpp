// Utility: hashing.
#include <cstdint>
#include <span>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/system/Crypto.h"

namespace beacon {

// Lowercase hex, high nibble first, two chars per digest byte, so a 32-byte digest gives 64 chars.
// An empty digest counts as failure and gives an empty string.
std::string Utility::sha256(std::string_view text) {
  const platform::ByteVector digest = platform::crypto::sha256(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (digest.empty()) {
    BKLOG_ERROR(kBeaconLogTag, "SHA-256 digest failed.");
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // Example: byte 0xA7 gives 'a' then '7'.
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0x0F]);
  }
  return hex;
}

}  // namespace beacon
