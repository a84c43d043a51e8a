// Cryptographic primitives: the secure random source, AES-256-CBC with PKCS#7 padding,
// HMAC-SHA256 and SHA-256. The random source can be replaced, so that tests can make it fail.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace platform {

using ByteVector = std::vector<std::uint8_t>;

class SecureRandom {
 public:
  // Status 0 on success, a non-zero code on failure.
  using Source = std::function<int(std::uint8_t* out, std::size_t count)>;

  // Fills `out` with random bytes; answers the status.
  static int fill(std::uint8_t* out, std::size_t count);
  // Installs another source; an empty function restores the system one.
  static void setSource(Source source);
};

namespace crypto {

enum class Operation { Encrypt, Decrypt };

// AES-256-CBC with PKCS#7 padding; nothing when the key is not 32 bytes, the IV not 16, or the
// cipher fails (a wrong key usually shows as a padding failure on decryption).
std::optional<ByteVector> aes256Cbc(Operation operation, std::span<const std::uint8_t> input,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> key);

ByteVector hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

ByteVector sha256(std::span<const std::uint8_t> data);

// Comparison whose time does not depend on where the inputs differ.
bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace crypto
}  // namespace platform
