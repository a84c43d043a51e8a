// The device facts as Linux tells them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/DeviceFacts.h"

namespace platform {

// The facts as Linux tells them. Model, version and build come from `ProcessInfo::shared()`;
// languages and country from its environment (the locale variables); the time-zone offset from
// the C library (so TZ is honoured).
class LinuxDeviceFacts final : public DeviceFacts {
 public:
  using ScreenSizeProvider = std::function<std::optional<ScreenSize>()>;

  // Installs the process-wide source of the main screen's size, which knows the screens (the
  // application wires it at launch). Without one there is no main screen. An empty function
  // removes it.
  static void setMainScreenSizeProvider(ScreenSizeProvider provider);

  std::optional<std::string> model() const override;
  OperatingSystemVersion operatingSystemVersion() const override;
  std::optional<std::string> osBuild() const override;
  // Each entry of LANGUAGE (a colon-separated list), then the first set one of LC_ALL,
  // LC_MESSAGES and LANG: "zh_CN.UTF-8" becomes "zh-CN"; the "C" and "POSIX" locales name no
  // language and are left out; duplicates are dropped.
  std::vector<std::string> preferredLanguages() const override;
  // The country of the first set one of LC_ALL, LC_CTYPE and LANG.
  std::optional<std::string> currentLocaleCountryCode() const override;
  std::int64_t timeZoneOffsetSeconds(TimePoint at) const override;
  std::optional<ScreenSize> mainScreenSize() const override;
};

}  // namespace platform
