// Facts about the machine and the user's settings that describe a device: hardware model,
// operating-system version and build, preferred languages, the system locale's country, the local
// time zone's offset from UTC and the main screen's size. Code asks `DeviceFacts::shared()` so that
// tests can install a `SimulatedDeviceFacts` with the facts they need.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Clock.h"
#include "platform/system/ProcessInfo.h"

namespace platform {

// A size in points.
struct ScreenSize {
  double width = 0;
  double height = 0;

  friend bool operator==(const ScreenSize&, const ScreenSize&) = default;
};

// The parts of a locale identifier that describe a device: "zh-Hans-CN" is language "zh", script
// "Hans", country "CN".
struct LocaleComponents {
  std::string languageCode;                // lowercase; empty when the identifier has none
  std::optional<std::string> scriptCode;   // title case, four letters: "Hans"
  std::optional<std::string> countryCode;  // uppercase letters or three digits: "CN", "419"

  // Reads BCP-47 tags ("zh-Hans-CN", "es-419") and POSIX locale names ("zh_CN.UTF-8",
  // "sr_RS@latin"): the encoding and modifier are dropped, '_' counts as '-', letter case is
  // normalised, and variants, extensions and private-use parts are ignored.
  static LocaleComponents parse(std::string_view identifier);

  friend bool operator==(const LocaleComponents&, const LocaleComponents&) = default;
};

class DeviceFacts {
 public:
  virtual ~DeviceFacts() = default;

  // The process-wide instance: a LinuxDeviceFacts unless a test installed another.
  static std::shared_ptr<DeviceFacts> shared();
  static void setShared(std::shared_ptr<DeviceFacts> facts);
  // Back to a LinuxDeviceFacts.
  static void resetShared();

  // The hardware model; nothing when it cannot be read.
  virtual std::optional<std::string> model() const = 0;
  virtual OperatingSystemVersion operatingSystemVersion() const = 0;
  // The build of the operating system; nothing when it cannot be read.
  virtual std::optional<std::string> osBuild() const = 0;
  // The user's languages, most preferred first, as tags such as "zh-Hans-CN", "en-US" or "fr".
  // May be empty.
  virtual std::vector<std::string> preferredLanguages() const = 0;
  // The country (region) code of the current system locale, such as "US"; nothing when the
  // locale names none.
  virtual std::optional<std::string> currentLocaleCountryCode() const = 0;
  // Seconds that the local time zone is ahead of UTC at `at` (negative west of Greenwich).
  virtual std::int64_t timeZoneOffsetSeconds(TimePoint at) const = 0;
  // The main screen's size; nothing when there is no main screen.
  virtual std::optional<ScreenSize> mainScreenSize() const = 0;
};

}  // namespace platform
