/*
 * Tests `Encrypter`: round trips with a fresh IV, headers naming the key slot, yearly slot
 * rotation recorded in user defaults, reading older formats that lack a MAC, refusing tampered or
 * truncated input, never replacing a damaged key item, and failing when the random source fails.
 * The tests drive the fixture's `clock_` and `keychain_` to move time and inject store errors. The
 * fixture's helpers read the stored rotation metadata and extract a value's header. `TearDown`
 * restores the default random source, so a failing source set in one test cannot reach the next.
 */
#include <gtest/gtest.h>

#include "Beacon/Internals/Util/Encrypter.h"
#include "Beacon/Internals/Util/KeychainUtil.h"
#include "Beacon/Internals/Util/Utility.h"
#include "platform/system/Base64.h"
#include "platform/system/Crypto.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

// 365 days of 86,400 seconds each; the metadata records an expiry of now plus this span.
constexpr auto kYear = std::chrono::seconds(31'536'000);

class EncrypterTest : public testsupport::SdkFixture {
 protected:
  void TearDown() override {
    platform::SecureRandom::setSource(nullptr);
    SdkFixture::TearDown();
  }

  std::string metadata() {
    auto value = BeaconUserDefaults::shared()->objectForKey(kEncryptionKeyMetadataKey);
    // Yields an empty string when the key is absent or its value is not a string.
    return value && value->asString() ? *value->asString() : std::string();
  }

  // Returns the text before the first ':', which is the slot and algorithm header. It returns the
  // whole text when there is no ':' and an empty string when the input is not Base64.
  static std::string headerOf(const std::string& base64) {
    auto bytes = platform::base64Decode(base64);
    if (!bytes) return {};
    const std::string text(bytes->begin(), bytes->end());
    return text.substr(0, text.find(':'));
  }
};

TEST_F(EncrypterTest, RoundTripsWithAFreshIvEachTimeUnderTheAlternateSlotFirst) {
  Encrypter encrypter;
  auto a = encrypter.encryptString("target-token-1");
  auto b = encrypter.encryptString("target-token-1");
  ASSERT_TRUE(a && b);
  // Equal plaintexts must encrypt differently, so each call draws its own IV.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(encrypter.decryptString(*a), "target-token-1");
  EXPECT_EQ(encrypter.decryptString(*b), "target-token-1");
  EXPECT_EQ(headerOf(*a), "kBKEncryptionKeyTagAlternate/AES/HmacSHA256/CBC/PKCS7/32");
  EXPECT_EQ(metadata(), std::string("kBKEncryptionKeyTagAlternate/") +
                            Utility::dateToISO8601(clock_->now() + kYear));
  // The key is kept as Base64 text of 32 bytes under the slot's name.
  auto stored = KeychainUtil::stringForKey(kEncryptionKeyTagAlternate);
  ASSERT_TRUE(stored);
  EXPECT_EQ(platform::base64Decode(*stored)->size(), 32u);
  // Another instance (a restart) reads the stored key.
  EXPECT_EQ(Encrypter().decryptString(*a), "target-token-1");
}

TEST_F(EncrypterTest, ExpiredMetadataSwitchesTheSlotAndOldValuesStayReadable) {
  Encrypter encrypter;
  const auto first = encrypter.encryptString("one");
  const auto alternateKey = KeychainUtil::stringForKey(kEncryptionKeyTagAlternate);

  // One second past the year makes the metadata expire, so a new instance moves to the main slot
  // and writes a fresh one-year expiry.
  clock_->advance(kYear + 1s);
  const auto second = Encrypter().encryptString("two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(headerOf(*second), "kBKEncryptionKeyTag/AES/HmacSHA256/CBC/PKCS7/32");
  EXPECT_EQ(metadata(),
            std::string("kBKEncryptionKeyTag/") + Utility::dateToISO8601(clock_->now() + kYear));

  // A year later the alternate slot comes back with its old key.
  clock_->advance(kYear + 1s);
  Encrypter later;
  const auto third = later.encryptString("three");
  EXPECT_EQ(headerOf(*third), "kBKEncryptionKeyTagAlternate/AES/HmacSHA256/CBC/PKCS7/32");
  // The alternate slot's key is reused rather than regenerated, which is why the value from two
  // years earlier still decrypts.
  EXPECT_EQ(KeychainUtil::stringForKey(kEncryptionKeyTagAlternate), alternateKey);
  // Each value's header names its slot, so one instance reads values from both slots.
  EXPECT_EQ(later.decryptString(*first), "one");
  EXPECT_EQ(later.decryptString(*second), "two");
  EXPECT_EQ(later.decryptString(*third), "three");
}

TEST_F(EncrypterTest, OlderFormatsWithoutMacAreStillRead) {
  // A known main key, so that the ciphertexts below are fixed.
  Bytes mainKey(32);
  for (std::size_t i = 0; i < mainKey.size(); ++i)
    mainKey[i] = static_cast<std::uint8_t>(i * 7);
  ASSERT_TRUE(KeychainUtil::storeString(platform::base64Encode(mainKey), kEncryptionKeyTag));
  Encrypter encrypter;
  const std::string plain = "legacy-token";
  const Bytes text(plain.begin(), plain.end());

  // "<tag>/AES/CBC/PKCS7/32", ":", IV, ciphertext under the key itself.
  const Bytes iv(16, 0x42);
  auto cipher =
      platform::crypto::aes256Cbc(platform::crypto::Operation::Encrypt, text, iv, mainKey);
  ASSERT_TRUE(cipher);
  // This older header has no HmacSHA256 part.
  const std::string header = Encrypter::getMetadataStringWithKeyTag(kEncryptionKeyTag);
  EXPECT_EQ(header, "kBKEncryptionKeyTag/AES/CBC/PKCS7/32");
  Bytes oldValue(header.begin(), header.end());
  oldValue.push_back(':');
  oldValue.insert(oldValue.end(), iv.begin(), iv.end());
  oldValue.insert(oldValue.end(), cipher->begin(), cipher->end());
  EXPECT_EQ(encrypter.decryptString(platform::base64Encode(oldValue)), plain);

  // Bare ciphertext under the main key and a zero IV.
  auto bare = platform::crypto::aes256Cbc(platform::crypto::Operation::Encrypt, text, Bytes(16, 0),
                                          mainKey);
  ASSERT_TRUE(bare);
  // In the formats above, ':' separates the header from the payload, so the bare fixture is
  // checked to contain none.
  ASSERT_EQ(std::count(bare->begin(), bare->end(), ':'), 0) << "fixture must hold no ':' byte";
  EXPECT_EQ(encrypter.decryptString(platform::base64Encode(*bare)), plain);
}

TEST_F(EncrypterTest, TamperedValuesAreRefusedNotDecrypted) {
  LogCapture logs;
  Encrypter encrypter;
  auto value = encrypter.encryptString("secret");
  ASSERT_TRUE(value);
  const Bytes original = *platform::base64Decode(*value);
  // "secret" is 6 bytes, which PKCS7 pads to one 16-byte block. The last 16 bytes are therefore
  // ciphertext and the 32 before them are the MAC, so `macStart` is `size` − 48.
  const std::size_t macStart = original.size() - 16 /*one block*/ - 32;
  struct Case {
    const char* what;
    std::size_t offset;
  } cases[] = {{"MAC byte", macStart + 5}, {"ciphertext byte", original.size() - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes tampered = original;
    tampered[c.offset] ^= 0x01;
    EXPECT_FALSE(encrypter.decryptString(platform::base64Encode(tampered)));
  }
  EXPECT_TRUE(logs.waitForCount(LogLevel::Error, "Could not authenticate MAC value.", 2));

  // Truncated values and unknown slots answer nothing and create no key.
  Bytes truncated(original.begin(), original.begin() + static_cast<long>(macStart));
  EXPECT_FALSE(encrypter.decryptString(platform::base64Encode(truncated)));
  const std::string unknown = "someOtherTag/AES/HmacSHA256/CBC/PKCS7/32:";
  EXPECT_FALSE(
      encrypter.decryptString(platform::base64Encode(Bytes(unknown.begin(), unknown.end()))));
  // Decrypting under an unknown tag must not create a key item for that tag.
  EXPECT_FALSE(KeychainUtil::stringForKey("someOtherTag"));
}

TEST_F(EncrypterTest, TextThatIsNotBase64AnswersNothingWithTheWarning) {
  LogCapture logs;
  EXPECT_FALSE(Encrypter().decryptString("not base64 at all!"));
  // The expected warning text is matched exactly as the code logs it.
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning, "Conversion of encrypted string to NSData failed."));
}

TEST_F(EncrypterTest, AnExistingKeyItemIsNeverReplaced) {
  // A value written with a good key; then the item is damaged in ways seen in the field. Neither
  // decrypting nor encrypting replaces it: both fail with an error and the item stays as it was.
  std::string written;
  {
    Encrypter first;
    written = first.encryptString("token").value();
  }
  const std::string good = KeychainUtil::stringForKey(kEncryptionKeyTagAlternate).value();
  struct Case {
    const char* what;
    std::string item;
  } cases[] = {
      {"a trailing newline", good + "\n"},
      {"a 16-byte key", platform::base64Encode(Bytes(16, 7))},
      {"not Base64", "%%%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture logs;
    ASSERT_TRUE(KeychainUtil::storeString(c.item, kEncryptionKeyTagAlternate));
    Encrypter encrypter;
    EXPECT_FALSE(encrypter.decryptString(written));
    EXPECT_FALSE(encrypter.encryptString("another"));
    EXPECT_EQ(KeychainUtil::stringForKey(kEncryptionKeyTagAlternate), c.item);
    EXPECT_TRUE(logs.waitFor(LogLevel::Error, "is not a valid key; it is left as it is"));
  }
  // With the item mended, the old value reads again.
  ASSERT_TRUE(KeychainUtil::storeString(good, kEncryptionKeyTagAlternate));
  // The restored item reads the old value again, which shows nothing overwrote the key in between.
  EXPECT_EQ(Encrypter().decryptString(written), "token");

  // A store that cannot be read gets no new key either.
  LogCapture logs;
  ASSERT_TRUE(KeychainUtil::deleteStringForKey(kEncryptionKeyTagAlternate));
  // While the store fails reads with `kKeychainIO`, encrypting must not fall back to creating a
  // key; after the failure is cleared, the slot is still empty.
  keychain_->failWith(platform::kKeychainIO);
  EXPECT_FALSE(Encrypter().encryptString("token"));
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "could not be read from the secret store"));
  keychain_->failWith(0);
  EXPECT_FALSE(KeychainUtil::stringForKey(kEncryptionKeyTagAlternate));
}

TEST_F(EncrypterTest, AFailingRandomSourceStoresNoKeyAndEncryptsNothing) {
  LogCapture logs;
  // The source's return value is the error code, so -7 appears in the message.
  platform::SecureRandom::setSource([](std::uint8_t*, std::size_t) { return -7; });
  Encrypter encrypter;
  EXPECT_FALSE(encrypter.encryptString("token"));
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Error generating encryption key. Error code: -7"));
  EXPECT_FALSE(KeychainUtil::stringForKey(kEncryptionKeyTagAlternate));

  // With a key in place, a failing IV source still refuses to encrypt.
  platform::SecureRandom::setSource(nullptr);
  // The key is created with the default source first, so the later failure can only come from IV
  // generation.
  ASSERT_TRUE(encrypter.getKeyWithKeyTag(kEncryptionKeyTagAlternate));
  platform::SecureRandom::setSource([](std::uint8_t*, std::size_t) { return -8; });
  EXPECT_FALSE(encrypter.encryptString("token"));
  EXPECT_TRUE(
      logs.waitFor(LogLevel::Error, "Error generating initialization vector. Error code: -8"));
}

TEST_F(EncrypterTest, SubkeysChainHmacBlocks) {
  const Bytes key(32, 0x11);
  // Subkeys chain HMAC blocks: block 1 is HMAC(key, 0x00) and block 2 is HMAC(key, block 1 ‖
  // 0x01). Shorter lengths are prefixes, so 16 bytes is the first half of the 32-byte result, and
  // 40 bytes is block 1 plus 8 bytes of block 2. A length of 0 throws `std::invalid_argument`.
  const Bytes encryption = Encrypter::getSubkey(key, 32);
  const Bytes authentication = Encrypter::getSubkey(key, 16);
  EXPECT_EQ(authentication, Bytes(encryption.begin(), encryption.begin() + 16));
  const Bytes first = platform::crypto::hmacSha256(key, Bytes{0x00});
  EXPECT_EQ(encryption, first);
  Bytes secondInput = first;
  secondInput.push_back(0x01);
  const Bytes second = platform::crypto::hmacSha256(key, secondInput);
  const Bytes forty = Encrypter::getSubkey(key, 40);
  EXPECT_EQ(Bytes(forty.begin() + 32, forty.end()), Bytes(second.begin(), second.begin() + 8));
  EXPECT_THROW(Encrypter::getSubkey(key, 0), std::invalid_argument);
}

}  // namespace
}  // namespace beacon
