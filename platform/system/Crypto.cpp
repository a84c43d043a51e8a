/*
 * Wraps OpenSSL for the primitives the header declares: a replaceable random source kept in a
 * mutex-guarded slot, one-shot AES-256-CBC through an EVP cipher context, and HMAC-SHA256, SHA-256
 * and constant-time comparison through single library calls. Failures come back as nullopt, an
 * empty vector or a non-zero status, never as exceptions.
 */
#include "platform/system/Crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <mutex>

namespace platform {
namespace {

// The mutex and the slot are function-local statics built on first call, so using them does not
// depend on the order in which the globals of other files are initialised.
std::mutex& sourceMutex() {
  static std::mutex m;
  return m;
}

SecureRandom::Source& sourceSlot() {
  static SecureRandom::Source source;
  return source;
}

int systemRandom(std::uint8_t* out, std::size_t count) {
  // A request for zero bytes succeeds without calling RAND_bytes; otherwise RAND_bytes answering 1
  // becomes status 0 and anything else becomes -1.
  if (count == 0) return 0;
  return RAND_bytes(out, static_cast<int>(count)) == 1 ? 0 : -1;
}

}  // namespace

int SecureRandom::fill(std::uint8_t* out, std::size_t count) {
  // The source is copied under the lock and called outside it, so a slow source, or one that calls
  // setSource, does not hold the mutex; a concurrent setSource affects only later calls.
  Source source;
  {
    std::lock_guard lock(sourceMutex());
    source = sourceSlot();
  }
  return source ? source(out, count) : systemRandom(out, count);
}

void SecureRandom::setSource(Source source) {
  std::lock_guard lock(sourceMutex());
  sourceSlot() = std::move(source);
}

namespace crypto {

std::optional<ByteVector> aes256Cbc(Operation operation, std::span<const std::uint8_t> input,
                                    std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> key) {
  // The lengths are checked here because EVP_CipherInit_ex reads exactly 32 key bytes and 16 IV
  // bytes from the raw pointers.
  if (key.size() != 32 || iv.size() != 16) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const int encrypt = operation == Operation::Encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt) !=
      1) {
    return std::nullopt;
  }
  // This leaves room for one extra block, because PKCS#7 padding adds 1 to 16 bytes on encryption;
  // 32 bytes of input become 48 of output.
  ByteVector out(input.size() + 16);
  int written = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1) {
    return std::nullopt;
  }
  int last = 0;
  // On encryption Final writes the padding block, and on decryption it checks and strips the
  // padding, after the bytes Update already wrote; the vector is then cut to their total.
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) return std::nullopt;
  out.resize(static_cast<std::size_t>(written + last));
  return out;
}

ByteVector hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  // The vector is sized for the largest digest OpenSSL knows and then cut to the length HMAC
  // reports, which is 32 for SHA-256.
  ByteVector mac(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  static const std::uint8_t kEmpty = 0;
  // An empty span may have a null data pointer, so the address of a static byte is passed with
  // length 0 instead, and HMAC never receives null.
  if (HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.empty() ? &kEmpty : data.data(), data.size(), mac.data(), &length) == nullptr) {
    return {};
  }
  mac.resize(length);
  return mac;
}

ByteVector sha256(std::span<const std::uint8_t> data) {
  ByteVector digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  digest.resize(length);
  return digest;
}

bool constantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The size comparison can return early; only the content comparison takes constant time.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace crypto
}  // namespace platform
