// Preferences kept in memory, for tests.
#pragma once

#include <mutex>
#include <optional>

#include "platform/system/PropertyList.h"
#include "platform/system/UserDefaults.h"

namespace platform {

// Entries kept in memory, for tests: one instance shared by two UserDefaults stands for the file
// across a restart. Thread-safe.
class InMemoryUserDefaultsBackend final : public UserDefaultsBackend {
 public:
  explicit InMemoryUserDefaultsBackend(plist::Dictionary stored = {});

  std::optional<plist::Dictionary> load() override;
  bool save(const plist::Dictionary& entries) override;

  // What the last successful save stored.
  plist::Dictionary stored() const;
  // Successful saves so far.
  int saveCount() const;
  // While set, saves fail (and are reported as errors by the UserDefaults).
  void setFailSaves(bool fail);

 private:
  mutable std::mutex mutex_;
  plist::Dictionary stored_;
  int saveCount_ = 0;
  bool failSaves_ = false;
};

}  // namespace platform
