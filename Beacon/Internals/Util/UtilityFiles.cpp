#include "Beacon/Internals/Util/Utility.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>

#include "Beacon/Logger.h"
#include "platform/desktop/Workspace.h"
#include "platform/runtime/Dispatch.h"
#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"
#include "platform/system/ProcessInfo.h"

namespace beacon {
namespace {

using std::chrono::days;
using std::chrono::milliseconds;

// Serialises file operations and the one-time computation of the SDK directory.
std::recursive_mutex& utilityLock() {
  static std::recursive_mutex m;
  return m;
}

std::optional<std::filesystem::path>& directorySlot() {
  static std::optional<std::filesystem::path> dir;
  return dir;
}

// --- dates ---------------------------------------------------------------------------------

// Days since 1970-01-01 to a civil date, and back (proleptic Gregorian calendar).
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool isLeapYear(std::int64_t y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeapYear(y) ? 29 : kDays[m - 1];
}

void putDigits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// Reads `width` decimal digits; false on anything else.
bool readDigits(std::string_view text, std::size_t pos, int width, unsigned& value) {
  value = 0;
  for (int i = 0; i < width; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// --- strings -------------------------------------------------------------------------------

std::vector<std::string_view> splitItems(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return items;
}

std::string removeAll(std::string_view text, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(what, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    pos = hit + what.size();
  }
  out.append(text.substr(pos));
  return out;
}

bool contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// Number of characters (code points) of UTF-8 text; bytes that do not start a sequence count
// as characters of their own.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// The first `limit` characters of UTF-8 text, never cutting a character in two.
std::string firstCharacters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

std::string mainBundleIdentifier() {
  auto bundle = platform::Bundle::main();
  std::string id = bundle ? bundle->bundleIdentifier() : std::string();
  if (id.empty()) id = platform::ProcessInfo::shared()->processName();
  return id;
}

// A relative component that stays inside the directory it is joined to.
bool isSafeComponent(std::string_view component) {
  if (component.empty()) return false;
  const std::filesystem::path p(component);
  if (p.is_absolute()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// Dates

double Utility::nowInMilliseconds() {
  return platform::toUnixSeconds(platform::Clock::shared()->now()) * 1000.0;
}

std::string Utility::dateToISO8601(platform::TimePoint date) {
  const auto ms = std::chrono::floor<milliseconds>(date.time_since_epoch()).count();
  std::int64_t dayCount = ms / 86'400'000;
  std::int64_t msOfDay = ms % 86'400'000;
  if (msOfDay < 0) {
    msOfDay += 86'400'000;
    --dayCount;
  }
  const CivilDate civil = civilFromDays(dayCount);
  const auto msInDay = static_cast<unsigned>(msOfDay);
  if (civil.year < 0 || civil.year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", civil.year, civil.month,
                       civil.day, msInDay / 3'600'000, msInDay / 60'000 % 60, msInDay / 1000 % 60,
                       msInDay % 1000);
  }
  // yyyy-MM-ddTHH:mm:ss.SSSZ, written digit by digit: this runs for every log.
  char buf[24];
  putDigits(buf, static_cast<unsigned>(civil.year), 4);
  buf[4] = '-';
  putDigits(buf + 5, civil.month, 2);
  buf[7] = '-';
  putDigits(buf + 8, civil.day, 2);
  buf[10] = 'T';
  putDigits(buf + 11, msInDay / 3'600'000, 2);
  buf[13] = ':';
  putDigits(buf + 14, msInDay / 60'000 % 60, 2);
  buf[16] = ':';
  putDigits(buf + 17, msInDay / 1000 % 60, 2);
  buf[19] = '.';
  putDigits(buf + 20, msInDay % 1000, 3);
  buf[23] = 'Z';
  return std::string(buf, sizeof buf);
}

std::optional<platform::TimePoint> Utility::dateFromISO8601(std::string_view text) {
  if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != '.' || text[23] != 'Z') {
    return std::nullopt;
  }
  unsigned year, month, day, hour, minute, second, millis;
  if (!readDigits(text, 0, 4, year) || !readDigits(text, 5, 2, month) ||
      !readDigits(text, 8, 2, day) || !readDigits(text, 11, 2, hour) ||
      !readDigits(text, 14, 2, minute) || !readDigits(text, 17, 2, second) ||
      !readDigits(text, 20, 3, millis)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::int64_t ms = daysFromCivil(year, month, day) * 86'400'000 +
                          static_cast<std::int64_t>(hour) * 3'600'000 + minute * 60'000 +
                          second * 1000 + millis;
  // Time points count nanoseconds in 64 bits: about the years 1678 to 2262.
  constexpr std::int64_t kLimitMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimitMs || ms < -kLimitMs) return std::nullopt;
  return platform::TimePoint(std::chrono::duration_cast<platform::Duration>(milliseconds(ms)));
}

// ------------------------------------------------------------------------------------------
// Application and environment

std::shared_ptr<platform::Application> Utility::sharedApp() {
  return platform::Application::shared();
}

std::shared_ptr<platform::ApplicationDelegate> Utility::sharedAppDelegate() {
  return sharedApp()->delegate();
}

ApplicationState Utility::applicationState() {
  auto bundle = platform::Bundle::main();
  if (bundle && contains(bundle->executablePath().string(), ".appex/")) {
    return ApplicationState::Unknown;
  }
  return sharedAppState();
}

ApplicationState Utility::sharedAppState() {
  if (!platform::RunLoop::main().isMainThread()) return ApplicationState::Unknown;
  return sharedApp()->isHidden() ? ApplicationState::Background : ApplicationState::Active;
}

void Utility::sharedAppOpenUrl(const std::string& url, std::function<void(bool)> completion) {
  platform::DispatchQueue::main()->async([url, completion = std::move(completion)] {
    const bool opened = platform::Workspace::shared()->openURL(url);
    if (completion) completion(opened);
  });
}

bool Utility::hasEmbeddedMobileProvision() {
  auto bundle = platform::Bundle::main();
  return bundle && bundle->pathForResource("embedded", "mobileprovision").has_value();
}

bool Utility::isAppStoreReceiptSandbox() {
  // Where a store receipt would be; this platform's bundles have none of their own.
  auto bundle = platform::Bundle::main();
  if (!bundle) return false;
  const std::string receipt = (bundle->bundlePath() / "Contents/_MASReceipt/receipt").string();
  return receipt.ends_with("sandboxReceipt");
}

// ------------------------------------------------------------------------------------------
// Combined secret string and tokens

std::optional<std::string> Utility::appSecretFrom(std::string_view combined) {
  const bool hasPlatformKey = contains(combined, "macos=");
  for (std::string_view item : splitItems(combined)) {
    if (item.empty() || contains(item, "target=")) continue;
    std::string candidate;
    if (hasPlatformKey) {
      if (contains(item, "macos=")) candidate = removeAll(item, "macos=");
    } else {
      candidate = removeAll(item, "appsecret=");
    }
    if (!candidate.empty()) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> Utility::transmissionTargetTokenFrom(std::string_view combined) {
  for (std::string_view item : splitItems(combined)) {
    if (item.empty() || !contains(item, "target=")) continue;
    std::string token = removeAll(item, "target=");
    if (!token.empty()) return token;
  }
  return std::nullopt;
}

std::optional<std::string> Utility::targetKeyFromTargetToken(std::string_view token) {
  const std::string_view key = token.substr(0, token.find('-'));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> Utility::iKeyFromTargetToken(std::string_view token) {
  auto key = targetKeyFromTargetToken(token);
  if (!key) return std::nullopt;
  return fmt::format("o:{}", *key);
}

std::string Utility::randomUuidString() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::array<std::uint8_t, 16> bytes;
  for (std::size_t i = 0; i < bytes.size(); i += 8) {
    std::uint64_t value = generator();
    for (std::size_t j = 0; j < 8; ++j)
      bytes[i + j] = static_cast<std::uint8_t>(value >> (8 * j));
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

std::string Utility::sha256(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    BKLOG_ERROR(kBeaconLogTag, "SHA-256 digest failed.");
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0F]);
  }
  return hex;
}

// ------------------------------------------------------------------------------------------
// Strings for logs

std::string Utility::prettyPrintJson(std::string_view data) {
  auto parsed = nlohmann::ordered_json::parse(data, nullptr, false);
  if (parsed.is_discarded()) return std::string(data);
  try {
    // Invalid UTF-8 inside strings is replaced rather than failing the whole text.
    return parsed.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return std::string(data);
  }
}

std::string Utility::prettyPrintJson(std::span<const std::uint8_t> data) {
  return prettyPrintJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

std::optional<std::string> Utility::obfuscateString(const std::optional<std::string>& text,
                                                    const std::string& pattern,
                                                    const std::string& replacementTemplate) {
  if (!text) return std::nullopt;
  std::regex expression;
  try {
    expression = std::regex(pattern, std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& e) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create regular expression with pattern\"{}\": {}", pattern,
                e.what());
    return std::nullopt;
  }
  try {
    return std::regex_replace(*text, expression, replacementTemplate);
  } catch (const std::regex_error& e) {
    // Input too complex for the matcher: answer nothing rather than unredacted text.
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create regular expression with pattern\"{}\": {}", pattern,
                e.what());
    return std::nullopt;
  }
}

// ------------------------------------------------------------------------------------------
// Property validation

std::map<std::string, std::string> Utility::validateProperties(
    const std::map<std::string, std::string>& properties, std::string_view logName,
    std::string_view type) {
  std::map<std::string, std::string> valid;
  for (const auto& [key, value] : properties) {
    if (valid.size() >= kMaxPropertiesPerLog) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : properties cannot contain more than {} items. Skipping other "
                    "properties.",
                    type, logName, kMaxPropertiesPerLog);
      break;
    }
    if (key.empty()) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : a property key cannot be null or empty. Property will be skipped.",
                    type, logName);
      continue;
    }
    std::string validKey = key;
    if (characterCount(key) > kMaxPropertyLength) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : property {} : property key length cannot be longer than {} "
                    "characters. Property key will be truncated.",
                    type, logName, key, kMaxPropertyLength);
      validKey = firstCharacters(key, kMaxPropertyLength);
    }
    std::string validValue = value;
    if (characterCount(value) > kMaxPropertyLength) {
      BKLOG_WARNING(kBeaconLogTag,
                    "{} '{}' : property '{}' : property value cannot be longer than {} "
                    "characters. Property value will be truncated.",
                    type, logName, validKey, kMaxPropertyLength);
      validValue = firstCharacters(value, kMaxPropertyLength);
    }
    valid[validKey] = std::move(validValue);
  }
  return valid;
}

// ------------------------------------------------------------------------------------------
// Keyed archiving

std::optional<Bytes> Utility::archiveKeyedData(const ArchiveValue& root) {
  std::string error;
  auto bytes = KeyedArchive::archive(root, &error);
  if (!bytes) BKLOG_ERROR(kBeaconLogTag, "Archiving NSData failed with error: {}", error);
  return bytes;
}

std::optional<ArchiveValue> Utility::unarchiveKeyedData(std::span<const std::uint8_t> data) {
  std::string error;
  auto value = KeyedArchive::unarchive(data, &error);
  if (!value) BKLOG_ERROR(kBeaconLogTag, "Unarchiving NSData failed with error: {}", error);
  return value;
}

std::optional<ArchiveValue> Utility::unarchiveKeyedData(const std::optional<Bytes>& data) {
  if (!data) return std::nullopt;
  return unarchiveKeyedData(std::span<const std::uint8_t>(*data));
}

void Utility::addMigrationClasses(const std::map<std::string, std::string>& legacyToCurrent) {
  KeyedArchive::addMigrationClasses(legacyToCurrent);
}

// ------------------------------------------------------------------------------------------
// Files

std::filesystem::path Utility::beaconDirectoryURL() {
  std::lock_guard lock(utilityLock());
  auto& dir = directorySlot();
  if (!dir) {
    dir = platform::xdgDataHome() / mainBundleIdentifier() / kSdkDirectoryName;
    createDirectoryAtURL(*dir);
  }
  return *dir;
}

void Utility::resetBeaconDirectory() {
  std::lock_guard lock(utilityLock());
  directorySlot().reset();
}

std::optional<std::filesystem::path> Utility::fullURLForPathComponent(std::string_view component) {
  if (!isSafeComponent(component)) return std::nullopt;
  return beaconDirectoryURL() / component;
}

bool Utility::fileExistsForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  std::error_code ec;
  return url && std::filesystem::exists(*url, ec);
}

std::optional<std::filesystem::path> Utility::createFileAtPathComponent(
    std::string_view component, const std::optional<Bytes>& data, bool atomically,
    bool forceOverwrite) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url) return std::nullopt;
  std::error_code ec;
  if (!forceOverwrite && std::filesystem::exists(*url, ec)) return url;
  createDirectoryAtURL(url->parent_path());
  const std::string_view bytes =
      data ? std::string_view(reinterpret_cast<const char*>(data->data()), data->size())
           : std::string_view();
  bool written = false;
  if (atomically) {
    written = platform::writeFileAtomically(*url, bytes, 0600);
  } else {
    std::ofstream out(*url, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    written = static_cast<bool>(out.flush());
  }
  if (!written) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create new file at path {}", url->string());
    return std::nullopt;
  }
  return url;
}

std::optional<std::filesystem::path> Utility::createDirectoryForPathComponent(
    std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url || !createDirectoryAtURL(*url)) return std::nullopt;
  return url;
}

std::optional<Bytes> Utility::loadDataForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url) return std::nullopt;
  std::ifstream in(*url, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

bool Utility::deleteItemForPathComponent(std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url) return false;
  return deleteFileAtURL(*url);
}

bool Utility::deleteFileAtURL(const std::filesystem::path& url) {
  std::lock_guard lock(utilityLock());
  std::error_code ec;
  std::filesystem::remove_all(url, ec);
  if (ec) {
    BKLOG_DEBUG(kBeaconLogTag, "Couldn't remove item at {}: {}", url.string(), ec.message());
    return false;
  }
  return true;
}

std::optional<std::vector<std::filesystem::path>> Utility::contentsOfDirectory(
    std::string_view component) {
  std::lock_guard lock(utilityLock());
  auto url = fullURLForPathComponent(component);
  if (!url) return std::nullopt;
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(*url, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) {
    BKLOG_DEBUG(kBeaconLogTag, "Couldn't get files in the directory \"{}\": {}", url->string(),
                ec.message());
    return std::nullopt;
  }
  return entries;
}

bool Utility::createFileAtPath(const std::filesystem::path& path, const Bytes& contents) {
  std::lock_guard lock(utilityLock());
  return platform::writeFileAtomically(
      path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()),
      0600);
}

bool Utility::createDirectoryAtURL(const std::filesystem::path& url) {
  std::lock_guard lock(utilityLock());
  std::error_code ec;
  std::filesystem::create_directories(url, ec);
  if (ec) {
    BKLOG_ERROR(kBeaconLogTag, "Couldn't create directory at {}: {}", url.string(), ec.message());
    return false;
  }
  disableBackupForDirectoryURL(url);
  return true;
}

bool Utility::disableBackupForDirectoryURL(const std::filesystem::path& url) {
  // Backup tools skip a folder that carries a cache directory tag, with everything inside it, so
  // a folder below a tagged one is excluded already.
  static constexpr std::string_view kTag =
      "Signature: 8a477f597d28d172789f06886806bc55\n"
      "# This folder holds data that a backup need not keep.\n";
  std::error_code ec;
  for (auto dir = url; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CACHEDIR.TAG", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  const auto tag = url / "CACHEDIR.TAG";
  if (!platform::writeFileAtomically(tag, kTag, 0600)) {
    BKLOG_ERROR(kBeaconLogTag, "Error excluding {} from iCloud backup {}", url.string(),
                "cannot write CACHEDIR.TAG");
    return false;
  }
  return true;
}

}  // namespace beacon
