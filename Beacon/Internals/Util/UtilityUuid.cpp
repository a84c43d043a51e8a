// Utility: random UUIDs.
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/system/Crypto.h"

namespace beacon {
namespace {

// The kernel's random source, for when the platform's source fails. Blocks only until the kernel
// has gathered its first entropy after boot.
bool kernelRandom(std::uint8_t* out, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(out + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string Utility::uuidStringFromBytes(std::span<const std::uint8_t, 16> random) {
  std::array<std::uint8_t, 16> bytes;
  std::copy(random.begin(), random.end(), bytes.begin());
  // Version 4 (random) in the high nibble of byte 6, the RFC 4122 variant (10xx) in byte 8: the
  // other 122 bits are the random ones.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string Utility::randomUuidString() {
  // Every UUID takes fresh bytes from the secure source: identifiers of different installations
  // must not share a sequence, which a generator seeded with a few bytes would allow.
  std::array<std::uint8_t, 16> bytes{};
  const int status = platform::SecureRandom::fill(bytes.data(), bytes.size());
  if (status != 0 && !kernelRandom(bytes.data(), bytes.size())) {
    // Without any secure source an identifier could repeat another installation's; there is no
    // sound value to answer.
    BKLOG_ASSERT(kBeaconLogTag, "No secure random source for a UUID. Error code: {}", status);
    std::abort();
  }
  return uuidStringFromBytes(bytes);
}

}  // namespace beacon
