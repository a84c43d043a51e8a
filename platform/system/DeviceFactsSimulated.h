// Device facts for tests, set by the test.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/DeviceFacts.h"

namespace platform {

// Fixed, settable answers for tests: a macOS-like machine by default. Thread-safe.
class SimulatedDeviceFacts final : public DeviceFacts {
 public:
  // The defaults describe a macOS-like machine, so a test sets only the fields it cares about,
  // e.g. Facts f; f.preferredLanguages = {"de-DE"}; then SimulatedDeviceFacts(f).
  struct Facts {
    std::optional<std::string> model = "Mac14,6";
    OperatingSystemVersion operatingSystemVersion{14, 0, 0};
    std::optional<std::string> osBuild = "23A344";
    std::vector<std::string> preferredLanguages{"en-US"};
    std::optional<std::string> currentLocaleCountryCode = "US";
    // Seconds ahead of UTC: zero is UTC, 3600 is one hour east of Greenwich, and -18000 is five
    // hours west.
    std::int64_t timeZoneOffsetSeconds = 0;
    std::optional<ScreenSize> mainScreenSize = ScreenSize{1512, 982};
  };

  SimulatedDeviceFacts() = default;
  explicit SimulatedDeviceFacts(Facts facts) : facts_(std::move(facts)) {}

  Facts facts() const;
  void setFacts(Facts facts);
  // Changes some facts in place: `facts.update([](auto& f) { f.mainScreenSize.reset(); })`.
  template <class F>
  void update(F&& change) {
    // The change runs while the mutex is held, so readers never see a half-applied change. It must
    // not call this object's accessors, because std::mutex cannot be locked twice by one thread.
    std::lock_guard lock(mutex_);
    change(facts_);
  }

  std::optional<std::string> model() const override;
  OperatingSystemVersion operatingSystemVersion() const override;
  std::optional<std::string> osBuild() const override;
  std::vector<std::string> preferredLanguages() const override;
  std::optional<std::string> currentLocaleCountryCode() const override;
  std::int64_t timeZoneOffsetSeconds(TimePoint at) const override;
  std::optional<ScreenSize> mainScreenSize() const override;

 private:
  // The mutex is mutable so that the const overrides can lock it.
  mutable std::mutex mutex_;
  Facts facts_;
};

}  // namespace platform
