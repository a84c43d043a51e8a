/*
 * Answers device facts on Linux. Model, version and build come from ProcessInfo, with its
 * "Unknown" or empty answers turned into nullopt. Languages and the locale's country are derived
 * from the locale environment variables, after turning each into a tag. The time-zone offset comes
 * from localtime_r, and the screen size comes from a provider function kept in a process-wide,
 * mutex-guarded slot.
 */
#include "platform/system/DeviceFactsLinux.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <mutex>
#include <string_view>

#include "platform/system/ProcessInfo.h"

namespace platform {
namespace {

struct ScreenProviderSlot {
  std::mutex mutex;
  LinuxDeviceFacts::ScreenSizeProvider provider;
};

ScreenProviderSlot& screenProviderSlot() {
  // The slot is allocated and never freed, so it is not destroyed during static destruction and
  // stays usable from code that runs at exit.
  static auto* slot = new ScreenProviderSlot();
  return *slot;
}

// "zh_CN.UTF-8@pinyin" -> "zh_CN": the part before the encoding and the modifier.
std::string_view localeWithoutEncodingAndModifier(std::string_view name) {
  return name.substr(0, name.find_first_of(".@"));
}

// A POSIX locale name as a language tag: "zh_CN.UTF-8" -> "zh-CN". Nothing for the "C" and
// "POSIX" locales, which name no language.
std::optional<std::string> tagFromLocaleName(std::string_view name) {
  std::string tag(localeWithoutEncodingAndModifier(name));
  // An empty name, "C" or "POSIX" names no language; for example, "C.UTF-8" is cut to "C" and left
  // out.
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

// The value of the first of `names` that is set and not empty.
std::optional<std::string> firstSet(const ProcessInfo& process,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    // An empty value counts as unset, so an empty LC_ALL falls through to the next name.
    if (auto value = process.environmentValue(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// "Unknown" and empty texts are what ProcessInfo answers when it cannot read a fact.
std::optional<std::string> known(std::string value) {
  if (value.empty() || value == "Unknown") return std::nullopt;
  return value;
}

}  // namespace

void LinuxDeviceFacts::setMainScreenSizeProvider(ScreenSizeProvider provider) {
  auto& slot = screenProviderSlot();
  std::lock_guard lock(slot.mutex);
  slot.provider = std::move(provider);
}

std::optional<std::string> LinuxDeviceFacts::model() const {
  return known(ProcessInfo::shared()->modelIdentifier());
}

OperatingSystemVersion LinuxDeviceFacts::operatingSystemVersion() const {
  return ProcessInfo::shared()->operatingSystemVersion();
}

std::optional<std::string> LinuxDeviceFacts::osBuild() const {
  return known(ProcessInfo::shared()->osBuild());
}

std::vector<std::string> LinuxDeviceFacts::preferredLanguages() const {
  const auto process = ProcessInfo::shared();
  std::vector<std::string> names;
  // LANGUAGE="de_DE:fr" contributes "de_DE" and "fr". An empty entry, such as one from "::",
  // becomes an empty name that tagFromLocaleName drops.
  if (auto list = process->environmentValue("LANGUAGE")) {
    std::string_view rest(*list);
    while (true) {
      const std::size_t colon = rest.find(':');
      names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // Only the first set locale variable is added, and it comes after every LANGUAGE entry, so
  // LANGUAGE entries rank higher.
  if (auto locale = firstSet(*process, {"LC_ALL", "LC_MESSAGES", "LANG"})) names.push_back(*locale);

  std::vector<std::string> languages;
  for (const std::string& name : names) {
    auto tag = tagFromLocaleName(name);
    // The linear search keeps the order of first occurrence: LANGUAGE="fr" with LANG=fr_FR.UTF-8
    // gives "fr" then "fr-FR", while LANG=fr.UTF-8 adds nothing new.
    if (tag && std::find(languages.begin(), languages.end(), *tag) == languages.end()) {
      languages.push_back(std::move(*tag));
    }
  }
  return languages;
}

std::optional<std::string> LinuxDeviceFacts::currentLocaleCountryCode() const {
  // This reads LC_CTYPE where preferredLanguages reads LC_MESSAGES. "en_GB.UTF-8" becomes "en-GB",
  // whose country is "GB"; "en.UTF-8" names no country and gives nullopt.
  auto locale = firstSet(*ProcessInfo::shared(), {"LC_ALL", "LC_CTYPE", "LANG"});
  if (!locale) return std::nullopt;
  auto tag = tagFromLocaleName(*locale);
  if (!tag) return std::nullopt;
  return LocaleComponents::parse(*tag).countryCode;
}

std::int64_t LinuxDeviceFacts::timeZoneOffsetSeconds(TimePoint at) const {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  // localtime_r reads TZ only once unless asked to look again.
  ::tzset();
  struct tm local {};
  // A failed conversion answers 0, the same offset as UTC.
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  // tm_gmtoff includes any daylight-saving shift in force at that instant, for example 7200 for a
  // zone two hours ahead.
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

std::optional<ScreenSize> LinuxDeviceFacts::mainScreenSize() const {
  // The provider is copied under the lock and called outside it, so a slow provider, or one that
  // installs another provider, does not hold the mutex.
  ScreenSizeProvider provider;
  {
    auto& slot = screenProviderSlot();
    std::lock_guard lock(slot.mutex);
    provider = slot.provider;
  }
  if (!provider) return std::nullopt;
  return provider();
}

}  // namespace platform
