// Encryption of small secrets (transmission target tokens) stored by the SDK. Keys are 32 random
// bytes kept in the secret store under one of two slots; the SDK switches slots once a year and
// every value names the slot it was written with, so values of either slot stay readable.
//
// A value is: header "<tag>/AES/HmacSHA256/CBC/PKCS7/32", ":", a 16-byte IV, the 32-byte
// HMAC-SHA256 of the ciphertext, then the AES-256-CBC ciphertext. Two older forms are read too:
// header "<tag>/AES/CBC/PKCS7/32" without a MAC (the key encrypts directly), and bare ciphertext
// under the main slot's key with a zero IV.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Beacon/Internals/SdkEnvironment.h"
#include "Beacon/Internals/Util/Types.h"

namespace beacon {

inline constexpr const char* kEncryptionKeyTag = "kBKEncryptionKeyTag";
inline constexpr const char* kEncryptionKeyTagAlternate = "kBKEncryptionKeyTagAlternate";
inline constexpr const char* kEncryptionKeyMetadataKey = "EncryptionKeyMetadata";
inline constexpr const char* kEncryptionAlgorithmName = "AES/HmacSHA256";
inline constexpr const char* kOldEncryptionAlgorithmName = "AES";

class Encrypter {
 public:
  // Keys in the process-wide secret store, slot metadata in the process-wide preferences, and the
  // process-wide clock for key lifetimes, each looked up when it is used.
  Encrypter() = default;
  // Keys, slot metadata and key lifetimes from the environment's services.
  explicit Encrypter(const SdkEnvironment& environment);

  // Base64 text of the encrypted UTF-8 bytes, or nothing when encryption failed (logged).
  std::optional<std::string> encryptString(std::string_view plainText);
  // The text, or nothing (logged) for input that is not Base64, fails to decrypt or to
  // authenticate, or is not UTF-8.
  std::optional<std::string> decryptString(std::string_view base64);
  std::optional<Bytes> encryptData(std::span<const std::uint8_t> data);
  std::optional<Bytes> decryptData(std::span<const std::uint8_t> data);

  // The slot to encrypt with now, rotating when the stored one has expired.
  std::string getCurrentKeyTag();
  // Makes the tag current for 365 days.
  void rotateToNewKeyTag(const std::string& tag);
  // 32 random bytes stored under the tag; nothing (logged, nothing stored) when the random
  // source fails.
  std::optional<Bytes> generateAndSaveKeyWithTag(const std::string& tag);
  // 16 random bytes; nothing (logged) when the random source fails.
  static std::optional<Bytes> generateInitializationVector();
  enum class Operation { Encrypt, Decrypt };
  static std::optional<Bytes> performCryptoOperation(Operation operation,
                                                     std::span<const std::uint8_t> input,
                                                     std::span<const std::uint8_t> iv,
                                                     std::span<const std::uint8_t> key);
  // "<tag>/<algorithm>/CBC/PKCS7/32".
  static std::string getMetadataStringWithKeyTag(const std::string& tag,
                                                 const std::string& algorithm);
  static std::string getMetadataStringWithKeyTag(const std::string& tag) {
    return getMetadataStringWithKeyTag(tag, kOldEncryptionAlgorithmName);
  }

  // The slot's key: the in-memory copy, else the stored one, else a new one.
  std::optional<Bytes> getKeyWithKeyTag(const std::string& tag);
  // HMAC-SHA256 blocks over the previous block and a counter byte, cut to `outputSize`. Throws
  // std::invalid_argument for a size below 1 (callers never ask for one).
  static Bytes getSubkey(std::span<const std::uint8_t> key, std::size_t outputSize);
  static Bytes getMacBytes(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key);

 private:
  std::optional<Bytes> decryptCurrentFormat(std::span<const std::uint8_t> body,
                                            std::span<const std::uint8_t> key);

  std::shared_ptr<platform::Clock> clock() const;
  std::shared_ptr<BeaconUserDefaults> defaults() const;

  // Null: the process-wide service, looked up on use.
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<BeaconUserDefaults> defaults_;
  std::shared_ptr<platform::Keychain> keychain_;

  std::mutex keysMutex_;
  std::optional<Bytes> originalKeyData_;
  std::optional<Bytes> alternateKeyData_;
};

}  // namespace beacon
