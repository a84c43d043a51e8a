// The per-user secret store on the desktop: items in the Secret Service (through libsecret)
// where one runs unlocked, with the 0600 file store as the fallback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Keychain.h"
#include "platform/system/KeychainFile.h"

namespace platform {

// Items in the Secret Service's default collection, one per service and account (the attributes
// "service" and "account" of the schema "com.glowmark.Keychain"), the data stored as bytes.
// Never prompts: a locked collection counts as unavailable. Thread-safe (libsecret's synchronous
// calls run their own loop).
class SecretServiceKeychain final : public Keychain {
 public:
  // True when a Secret Service answers on the session bus and its default collection exists and
  // is unlocked; otherwise false with the reason in `why`.
  static bool isAvailable(std::string* why);

  KeychainStatus add(const KeychainItem& item) override;
  KeychainStatus copyMatching(const std::string& service, const std::string& account,
                              std::vector<std::uint8_t>* data) override;
  KeychainStatus remove(const std::string& service,
                        const std::optional<std::string>& account) override;
};

// The Secret Service while it is available, the file store otherwise; which one is decided at
// the first use and looked at again, while the file store serves, at most once per
// `recheckInterval`. Using the file store is reported once (a Warning with the reason).
//
// When the Secret Service is (or becomes) available, every item of the file store moves into it:
// added there, then removed from the file. An item the Secret Service already holds with other
// data stays in the file, with a Warning, and the Secret Service's data is what is read. Items
// never move from the Secret Service to the file: while it is unavailable they are simply not
// found. Removing an item removes it from both stores, so that no stale copy in the file comes
// back later. A Secret Service that fails during an operation (stopped, locked) hands over to the
// file store for that operation and the ones after it, with a Warning.
class PreferredKeychain final : public Keychain {
 public:
  struct Options {
    // The Secret Service's store and its availability check (the real ones by default).
    std::shared_ptr<Keychain> secretService;
    std::function<bool(std::string* why)> secretServiceAvailable;
    std::shared_ptr<FileKeychain> file;
    std::chrono::steady_clock::duration recheckInterval = std::chrono::seconds(30);
  };
  explicit PreferredKeychain(Options options);
  // The real Secret Service, and the file store in its default folder.
  PreferredKeychain();

  KeychainStatus add(const KeychainItem& item) override;
  KeychainStatus copyMatching(const std::string& service, const std::string& account,
                              std::vector<std::uint8_t>* data) override;
  KeychainStatus remove(const std::string& service,
                        const std::optional<std::string>& account) override;

  // Whether the Secret Service serves now (after deciding, if nothing decided yet).
  bool usesSecretService();

 private:
  // The store to use now; decides or looks again when due, migrating on the way.
  Keychain& chooseLocked();
  void migrateLocked();
  void fallBackLocked(const std::string& why);

  std::mutex mutex_;
  Options options_;
  bool decided_ = false;
  bool secretServiceInUse_ = false;
  bool fallbackReported_ = false;
  std::chrono::steady_clock::time_point lastCheck_;
};

}  // namespace platform
