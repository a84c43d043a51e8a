#include "platform/system/DeviceFacts.h"

#include <time.h>

#include <algorithm>
#include <chrono>

#include "platform/runtime/Once.h"

namespace platform {
namespace {

SharedInstance<DeviceFacts>& sharedSlot() {
  static SharedInstance<DeviceFacts> slot;
  return slot;
}

struct ScreenProviderSlot {
  std::mutex mutex;
  LinuxDeviceFacts::ScreenSizeProvider provider;
};

ScreenProviderSlot& screenProviderSlot() {
  static auto* slot = new ScreenProviderSlot();
  return *slot;
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool allOf(std::string_view text, bool (*predicate)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), predicate);
}
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}
std::string uppered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), upper);
  return out;
}

// "zh_CN.UTF-8@pinyin" -> "zh_CN": the part before the encoding and the modifier.
std::string_view withoutEncodingAndModifier(std::string_view name) {
  return name.substr(0, name.find_first_of(".@"));
}

// A POSIX locale name as a language tag: "zh_CN.UTF-8" -> "zh-CN". Nothing for the "C" and
// "POSIX" locales, which name no language.
std::optional<std::string> tagFromLocaleName(std::string_view name) {
  std::string tag(withoutEncodingAndModifier(name));
  if (tag.empty() || tag == "C" || tag == "POSIX") return std::nullopt;
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

// The value of the first of `names` that is set and not empty.
std::optional<std::string> firstSet(const ProcessInfo& process,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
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

// ---------------------------------------------------------------------------------------------

LocaleComponents LocaleComponents::parse(std::string_view identifier) {
  LocaleComponents components;
  std::vector<std::string_view> subtags;
  std::string_view rest = withoutEncodingAndModifier(identifier);
  while (true) {
    const std::size_t separator = rest.find_first_of("-_");
    subtags.push_back(rest.substr(0, separator));
    if (separator == std::string_view::npos) break;
    rest.remove_prefix(separator + 1);
  }
  const std::string_view language = subtags.front();
  if (language.size() < 2 || language.size() > 8 || !allOf(language, isAlpha)) return components;
  components.languageCode = lowered(language);

  for (std::size_t i = 1; i < subtags.size(); ++i) {
    const std::string_view subtag = subtags[i];
    const bool noneYet = !components.scriptCode && !components.countryCode;
    if (noneYet && i <= 3 && subtag.size() == 3 && allOf(subtag, isAlpha)) {
      continue;  // an extended language subtag ("zh-yue-HK")
    }
    if (noneYet && subtag.size() == 4 && allOf(subtag, isAlpha)) {
      std::string script = lowered(subtag);
      script[0] = upper(script[0]);
      components.scriptCode = std::move(script);
    } else if (!components.countryCode && ((subtag.size() == 2 && allOf(subtag, isAlpha)) ||
                                           (subtag.size() == 3 && allOf(subtag, isDigit)))) {
      components.countryCode = uppered(subtag);
    } else {
      break;  // variants, extensions and private use come after the country
    }
  }
  return components;
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<DeviceFacts> DeviceFacts::shared() {
  return sharedSlot().get([] { return std::make_shared<LinuxDeviceFacts>(); });
}

void DeviceFacts::setShared(std::shared_ptr<DeviceFacts> facts) {
  sharedSlot().set(std::move(facts));
}

void DeviceFacts::resetShared() {
  sharedSlot().reset();
}

// ---------------------------------------------------------------------------------------------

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
  if (auto list = process->environmentValue("LANGUAGE")) {
    std::string_view rest(*list);
    while (true) {
      const std::size_t colon = rest.find(':');
      names.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (auto locale = firstSet(*process, {"LC_ALL", "LC_MESSAGES", "LANG"})) names.push_back(*locale);

  std::vector<std::string> languages;
  for (const std::string& name : names) {
    auto tag = tagFromLocaleName(name);
    if (tag && std::find(languages.begin(), languages.end(), *tag) == languages.end()) {
      languages.push_back(std::move(*tag));
    }
  }
  return languages;
}

std::optional<std::string> LinuxDeviceFacts::currentLocaleCountryCode() const {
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
  if (::localtime_r(&seconds, &local) == nullptr) return 0;
  return static_cast<std::int64_t>(local.tm_gmtoff);
}

std::optional<ScreenSize> LinuxDeviceFacts::mainScreenSize() const {
  ScreenSizeProvider provider;
  {
    auto& slot = screenProviderSlot();
    std::lock_guard lock(slot.mutex);
    provider = slot.provider;
  }
  if (!provider) return std::nullopt;
  return provider();
}

// ---------------------------------------------------------------------------------------------

SimulatedDeviceFacts::Facts SimulatedDeviceFacts::facts() const {
  std::lock_guard lock(mutex_);
  return facts_;
}

void SimulatedDeviceFacts::setFacts(Facts facts) {
  std::lock_guard lock(mutex_);
  facts_ = std::move(facts);
}

std::optional<std::string> SimulatedDeviceFacts::model() const {
  std::lock_guard lock(mutex_);
  return facts_.model;
}

OperatingSystemVersion SimulatedDeviceFacts::operatingSystemVersion() const {
  std::lock_guard lock(mutex_);
  return facts_.operatingSystemVersion;
}

std::optional<std::string> SimulatedDeviceFacts::osBuild() const {
  std::lock_guard lock(mutex_);
  return facts_.osBuild;
}

std::vector<std::string> SimulatedDeviceFacts::preferredLanguages() const {
  std::lock_guard lock(mutex_);
  return facts_.preferredLanguages;
}

std::optional<std::string> SimulatedDeviceFacts::currentLocaleCountryCode() const {
  std::lock_guard lock(mutex_);
  return facts_.currentLocaleCountryCode;
}

std::int64_t SimulatedDeviceFacts::timeZoneOffsetSeconds(TimePoint) const {
  std::lock_guard lock(mutex_);
  return facts_.timeZoneOffsetSeconds;
}

std::optional<ScreenSize> SimulatedDeviceFacts::mainScreenSize() const {
  std::lock_guard lock(mutex_);
  return facts_.mainScreenSize;
}

}  // namespace platform
