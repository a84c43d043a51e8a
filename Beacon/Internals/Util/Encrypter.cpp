/*
 * Encrypts and decrypts small values with AES-256-CBC under keys kept in the secret store,
 * choosing between two key slots through expiring metadata in the preferences. encryptData asks
 * getCurrentKeyTag for the slot and getKeyWithKeyTag for its key (cached per instance, else read
 * or created under a process-wide per-slot claim). It derives encryption and MAC keys with
 * getSubkey and prepends header, IV and MAC to the ciphertext. decryptData takes the slot from the
 * value's own header, so values written before a rotation still decrypt.
 */
#include "Beacon/Internals/Util/Encrypter.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <stdexcept>

#include "Beacon/Internals/Model/Util/BeaconUserDefaults.h"
#include "Beacon/Internals/Util/KeychainUtil.h"
#include "Beacon/Internals/Util/Utility.h"
#include "Beacon/Logger.h"
#include "platform/runtime/Clock.h"
#include "platform/system/Base64.h"
#include "platform/system/Crypto.h"
#include "platform/system/Keychain.h"
#include "platform/system/Utf8.h"

namespace beacon {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kIvSize = 16;
constexpr std::size_t kMacSize = 32;
constexpr std::size_t kAuthenticationKeySize = 16;
// 31,536,000 seconds, that is 365 days: how long a slot stays current after rotateToNewKeyTag.
constexpr auto kKeyLifetime = std::chrono::seconds(31'536'000);

// Serialises the choice of the current slot across the process (a leaf: only the preferences are
// touched under it).
std::mutex& slotLock() {
  static std::mutex m;
  return m;
}

// Key creation across the process: one thread at a time reads or makes the key of a slot, so that
// two threads never make two keys for one slot. The secret store (a D-Bus round trip) is called
// with no lock held: the slot is claimed under the lock, the others wait on the condition.
struct KeyClaims {
  std::mutex mutex;
  std::condition_variable released;
  std::set<std::string> claimed;
};

KeyClaims& keyClaims() {
  static KeyClaims claims;
  return claims;
}

// Only the two slot tags are known; any other tag is rejected by decryptData and rotated away by
// getCurrentKeyTag.
bool isKnownTag(std::string_view tag) {
  return tag == kEncryptionKeyTag || tag == kEncryptionKeyTagAlternate;
}

std::optional<Bytes> randomBytes(std::size_t count, const char* failureMessage) {
  Bytes bytes(count);
  // Any non-zero status from the random source is a failure; the bytes are then discarded and the
  // status logged.
  const int status = platform::SecureRandom::fill(bytes.data(), bytes.size());
  if (status != 0) {
    BKLOG_ERROR(kBeaconLogTag, "{} Error code: {}", failureMessage, status);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

// Null services in the environment stay null and are replaced by the process-wide ones at each
// use.
Encrypter::Encrypter(const SdkEnvironment& environment)
    : clock_(environment.clock), defaults_(environment.defaults), keychain_(environment.keychain) {}

std::shared_ptr<platform::Clock> Encrypter::clock() const {
  return clock_ ? clock_ : platform::Clock::shared();
}

std::shared_ptr<BeaconUserDefaults> Encrypter::defaults() const {
  return defaults_ ? defaults_ : BeaconUserDefaults::shared();
}

std::string Encrypter::getMetadataStringWithKeyTag(const std::string& tag,
                                                   const std::string& algorithm) {
  // Tag "kBKEncryptionKeyTag" with algorithm "AES/HmacSHA256" gives
  // "kBKEncryptionKeyTag/AES/HmacSHA256/CBC/PKCS7/32"; decryptData compares a value's header
  // against the form built with "AES".
  return fmt::format("{}/{}/CBC/PKCS7/{}", tag, algorithm, kKeySize);
}

void Encrypter::rotateToNewKeyTag(const std::string& tag) {
  const auto expiry = clock()->now() + kKeyLifetime;
  // Stored as "<tag>/<ISO 8601 expiry>", the form getCurrentKeyTag splits at its first slash.
  defaults()->setObject(platform::plist::Value(tag + "/" + Utility::dateToISO8601(expiry)),
                        kEncryptionKeyMetadataKey);
}

std::string Encrypter::getCurrentKeyTag() {
  std::lock_guard lock(slotLock());
  const auto stored = defaults()->objectForKey(kEncryptionKeyMetadataKey);
  const std::string* metadata = stored ? stored->asString() : nullptr;
  // With no metadata, or metadata that is not a string, the alternate slot becomes current first.
  if (!metadata) {
    rotateToNewKeyTag(kEncryptionKeyTagAlternate);
    return kEncryptionKeyTagAlternate;
  }
  const auto slash = metadata->find('/');
  const std::string tag = metadata->substr(0, slash);
  std::optional<platform::TimePoint> expiry;
  if (slash != std::string::npos) expiry = Utility::dateFromISO8601(metadata->substr(slash + 1));
  // A known tag whose expiry is still ahead stays; anything else (expired, unreadable) rotates.
  if (isKnownTag(tag) && expiry && !(*expiry < clock()->now())) return tag;
  // Rotation moves to the other slot: main gives alternate, and alternate or any unknown tag gives
  // main; the chosen slot gets a fresh 365-day expiry.
  const std::string next =
      tag == kEncryptionKeyTag ? kEncryptionKeyTagAlternate : kEncryptionKeyTag;
  rotateToNewKeyTag(next);
  return next;
}

std::optional<Bytes> Encrypter::generateAndSaveKeyWithTag(const std::string& tag) {
  auto key = randomBytes(kKeySize, "Error generating encryption key.");
  if (!key) return std::nullopt;
  // The key is kept as Base64 text; a failed store returns nothing, so a key that could not be
  // saved is never used to encrypt.
  if (!KeychainUtil::storeString(platform::base64Encode(*key), tag,
                                 KeychainUtil::defaultServiceName(), keychain_)) {
    return std::nullopt;
  }
  return key;
}

std::optional<Bytes> Encrypter::generateInitializationVector() {
  return randomBytes(kIvSize, "Error generating initialization vector.");
}

std::optional<Bytes> Encrypter::performCryptoOperation(Operation operation,
                                                       std::span<const std::uint8_t> input,
                                                       std::span<const std::uint8_t> iv,
                                                       std::span<const std::uint8_t> key) {
  // Failures come back from the platform call as nothing and are logged here without detail.
  auto result = platform::crypto::aes256Cbc(operation == Operation::Encrypt
                                                ? platform::crypto::Operation::Encrypt
                                                : platform::crypto::Operation::Decrypt,
                                            input, iv, key);
  if (!result) BKLOG_ERROR(kBeaconLogTag, "Error performing encryption or decryption.");
  return result;
}

std::optional<Bytes> Encrypter::getKeyWithKeyTag(const std::string& tag) {
  // Any tag other than the main one uses the alternate cache; callers pass only the two known
  // tags.
  const bool main = tag == kEncryptionKeyTag;
  {
    std::lock_guard lock(keysMutex_);
    auto& slot = main ? originalKeyData_ : alternateKeyData_;
    if (slot) return slot;
  }
  auto decodeStored = [&](const std::optional<std::string>& text) -> std::optional<Bytes> {
    if (!text) return std::nullopt;
    auto key = platform::base64Decode(*text);
    if (!key || key->size() != kKeySize) return std::nullopt;
    return key;
  };
  auto& claims = keyClaims();
  {
    std::unique_lock lock(claims.mutex);
    // Waits until no thread in the process holds this tag, then claims it; Release gives the claim
    // back on every return below.
    claims.released.wait(lock, [&] { return claims.claimed.count(tag) == 0; });
    claims.claimed.insert(tag);
  }
  struct Release {
    KeyClaims& claims;
    const std::string& tag;
    ~Release() {
      {
        std::lock_guard lock(claims.mutex);
        claims.claimed.erase(tag);
      }
      claims.released.notify_all();
    }
  } release{claims, tag};
  {
    // Another thread of this encrypter may have read it meanwhile.
    std::lock_guard lock(keysMutex_);
    auto& slot = main ? originalKeyData_ : alternateKeyData_;
    if (slot) return slot;
  }
  std::int32_t status = platform::kKeychainSuccess;
  const auto stored =
      KeychainUtil::stringForKey(tag, KeychainUtil::defaultServiceName(), &status, keychain_);
  std::optional<Bytes> key;
  // There are three outcomes. A stored item is decoded and must be exactly 32 bytes, a missing
  // item makes a new key, and any other status is logged and yields nothing.
  if (stored) {
    key = decodeStored(stored);
    // Replacing the item would make every value written with it unreadable for good.
    if (!key) {
      BKLOG_ERROR(kBeaconLogTag,
                  "The encryption key '{}' in the secret store is not a valid key; it is left as "
                  "it is and nothing is encrypted or decrypted with it.",
                  tag);
      return std::nullopt;
    }
  } else if (status == platform::kKeychainItemNotFound) {
    key = generateAndSaveKeyWithTag(tag);
  } else {
    BKLOG_ERROR(kBeaconLogTag,
                "The encryption key '{}' could not be read from the secret store (status {}).", tag,
                status);
  }
  if (!key) return std::nullopt;
  // Only successful reads or creations are cached, so a transient store error is retried on the
  // next call.
  std::lock_guard keysLock(keysMutex_);
  (main ? originalKeyData_ : alternateKeyData_) = key;
  return key;
}

Bytes Encrypter::getSubkey(std::span<const std::uint8_t> key, std::size_t outputSize) {
  if (outputSize < 1) {
    throw std::invalid_argument(
        "Invalid output data length.: Output data length must be greater than zero.");
  }
  Bytes output;
  Bytes previous;
  // Each block is the HMAC-SHA256 of the previous block plus a counter byte, starting from an
  // empty block and counter 0. A size of 32 takes one block; 48 takes two blocks (64 bytes) cut to
  // 48; 16 takes the first 16 bytes of the first block.
  for (std::uint8_t counter = 0; output.size() < outputSize; ++counter) {
    Bytes input = previous;
    input.push_back(counter);
    previous = platform::crypto::hmacSha256(key, input);
    output.insert(output.end(), previous.begin(), previous.end());
  }
  output.resize(outputSize);
  return output;
}

Bytes Encrypter::getMacBytes(std::span<const std::uint8_t> data,
                             std::span<const std::uint8_t> key) {
  return platform::crypto::hmacSha256(key, data);
}

std::optional<Bytes> Encrypter::encryptData(std::span<const std::uint8_t> data) {
  const std::string tag = getCurrentKeyTag();
  // The key is fetched for the slot just made current, so a rotation inside getCurrentKeyTag may
  // lead to a new key being created in the secret store here.
  auto key = getKeyWithKeyTag(tag);
  if (!key) return std::nullopt;
  const Bytes encryptionKey = getSubkey(*key, kKeySize);
  const Bytes authenticationKey = getSubkey(*key, kAuthenticationKeySize);
  auto iv = generateInitializationVector();
  if (!iv) return std::nullopt;
  auto cipherText = performCryptoOperation(Operation::Encrypt, data, *iv, encryptionKey);
  if (!cipherText) return std::nullopt;
  const Bytes mac = getMacBytes(*cipherText, authenticationKey);

  const std::string header = getMetadataStringWithKeyTag(tag, kEncryptionAlgorithmName);
  // The layout is header bytes, ':', 16 IV bytes, 32 MAC bytes, then ciphertext. The header holds
  // no ':', so decryptData's first-colon search finds this separator.
  Bytes out(header.begin(), header.end());
  out.push_back(':');
  out.insert(out.end(), iv->begin(), iv->end());
  out.insert(out.end(), mac.begin(), mac.end());
  out.insert(out.end(), cipherText->begin(), cipherText->end());
  return out;
}

std::optional<Bytes> Encrypter::decryptCurrentFormat(std::span<const std::uint8_t> body,
                                                     std::span<const std::uint8_t> key) {
  // At least 48 bytes are needed for IV and MAC; an empty ciphertext after them still reaches the
  // MAC check.
  if (body.size() < kIvSize + kMacSize) {
    BKLOG_ERROR(kBeaconLogTag, "Error performing encryption or decryption.");
    return std::nullopt;
  }
  const Bytes encryptionKey = getSubkey(key, kKeySize);
  const Bytes authenticationKey = getSubkey(key, kAuthenticationKeySize);
  const auto iv = body.subspan(0, kIvSize);
  const auto mac = body.subspan(kIvSize, kMacSize);
  const auto cipherText = body.subspan(kIvSize + kMacSize);
  // Unauthenticated ciphertext is never decrypted: a wrong MAC means tampering or a wrong key.
  if (!platform::crypto::constantTimeEqual(getMacBytes(cipherText, authenticationKey), mac)) {
    BKLOG_ERROR(kBeaconLogTag, "Could not authenticate MAC value.");
    return std::nullopt;
  }
  return performCryptoOperation(Operation::Decrypt, cipherText, iv, encryptionKey);
}

std::optional<Bytes> Encrypter::decryptData(std::span<const std::uint8_t> data) {
  // The first ':' separates header from body; values without one are taken as the oldest layout.
  const auto colon = std::find(data.begin(), data.end(), static_cast<std::uint8_t>(':'));
  if (colon == data.end()) {
    // The oldest form: bare ciphertext under the main slot's key with a zero IV.
    auto key = getKeyWithKeyTag(kEncryptionKeyTag);
    if (!key) return std::nullopt;
    const Bytes zeroIv(kIvSize, 0);
    return performCryptoOperation(Operation::Decrypt, data, zeroIv, *key);
  }
  const std::string header(data.begin(), colon);
  // The tag is the header's text up to its first '/', or the whole header when it has none.
  const std::string tag = header.substr(0, header.find('/'));
  // Only the two slots exist; a value naming anything else is damaged, and must not make the SDK
  // create or replace a key.
  if (!isKnownTag(tag)) {
    BKLOG_ERROR(kBeaconLogTag, "Error performing encryption or decryption.");
    return std::nullopt;
  }
  auto key = getKeyWithKeyTag(tag);
  if (!key) return std::nullopt;
  const auto body = data.subspan(static_cast<std::size_t>(colon - data.begin()) + 1);
  // A header equal to "<tag>/AES/CBC/PKCS7/32" marks the MAC-less layout: IV then ciphertext,
  // decrypted with the stored key directly and no subkeys. Any other header with a known tag is
  // read as the current layout.
  if (header == getMetadataStringWithKeyTag(tag)) {
    if (body.size() < kIvSize) {
      BKLOG_ERROR(kBeaconLogTag, "Error performing encryption or decryption.");
      return std::nullopt;
    }
    return performCryptoOperation(Operation::Decrypt, body.subspan(kIvSize),
                                  body.subspan(0, kIvSize), *key);
  }
  return decryptCurrentFormat(body, *key);
}

std::optional<std::string> Encrypter::encryptString(std::string_view plainText) {
  auto encrypted = encryptData(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(plainText.data()), plainText.size()));
  if (!encrypted) return std::nullopt;
  return platform::base64Encode(*encrypted);
}

std::optional<std::string> Encrypter::decryptString(std::string_view base64) {
  auto data = platform::base64Decode(base64);
  if (!data) {
    BKLOG_WARNING(kBeaconLogTag, "Conversion of encrypted string to NSData failed.");
    return std::nullopt;
  }
  auto decrypted = decryptData(*data);
  if (!decrypted) return std::nullopt;
  // Decrypted bytes are copied into a string and rejected unless they are valid UTF-8, so a
  // plaintext that is not text yields nothing.
  std::string text(decrypted->begin(), decrypted->end());
  if (!platform::isValidUtf8(text)) {
    BKLOG_WARNING(kBeaconLogTag, "Converting decrypted NSData to NSString failed.");
    return std::nullopt;
  }
  return text;
}

}  // namespace beacon
