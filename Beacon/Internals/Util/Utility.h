// Stateless services of the SDK: wire dates, application state and environment, the combined
// secret string and target tokens, hashing, redaction and pretty JSON for logs, property
// validation, keyed archiving, and files under the SDK's own directory. Each section is defined
// in a source file of its own: UtilityDates.cpp, UtilityAppState.cpp, UtilitySecrets.cpp,
// UtilityHashing.cpp, UtilityUuid.cpp, UtilityJson.cpp, UtilityRedaction.cpp,
// UtilityValidation.cpp, UtilityArchiving.cpp and UtilityFiles.cpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Beacon/Internals/Util/KeyedArchive.h"
#include "Beacon/Internals/Util/Types.h"
#include "platform/desktop/Application.h"
#include "platform/runtime/Clock.h"

namespace beacon {

inline constexpr const char* kSdkName = "beacon.macos";
inline constexpr const char* kSdkVersion = "5.0.1";
// The SDK directory's own name, inside the application's data folder.
inline constexpr const char* kSdkDirectoryName = "com.glowmark.beacon";

inline constexpr int kAppEnvironmentOther = 99;

enum class ApplicationState : int {
  Active = 0,
  Inactive = 1,
  Background = 2,
  Unknown = 3,
};

// Properties of events and pages are at most this many, with keys and values of at most
// kMaxPropertyLength characters.
inline constexpr std::size_t kMaxPropertiesPerLog = 20;
inline constexpr std::size_t kMaxPropertyLength = 125;

class Utility {
 public:
  // --- Dates -------------------------------------------------------------------------------
  // Milliseconds since 1970 by the process clock.
  static double nowInMilliseconds();
  // UTC, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'", milliseconds truncated. Locale-independent.
  static std::string dateToISO8601(platform::TimePoint date);
  // The exact form above; anything else answers nothing.
  static std::optional<platform::TimePoint> dateFromISO8601(std::string_view text);
  // The formatter keeps no state; kept so that callers that reset it still can.
  static void resetDateFormatterInstance() {}

  // --- Application and environment ---------------------------------------------------------
  static std::shared_ptr<platform::Application> sharedApp();
  static std::shared_ptr<platform::ApplicationDelegate> sharedAppDelegate();
  // Unknown inside an application extension, otherwise `sharedAppState`.
  static ApplicationState applicationState();
  // Unknown off the main thread; background when the application is hidden; active otherwise.
  static ApplicationState sharedAppState();
  // Opens the URL from the main queue and reports whether that was possible.
  static void sharedAppOpenUrl(const std::string& url, std::function<void(bool)> completion);
  static int currentAppEnvironment() { return kAppEnvironmentOther; }
  static bool hasEmbeddedMobileProvision();
  static bool isAppStoreReceiptSandbox();
  static std::string sdkName() { return kSdkName; }
  static std::string sdkVersion() { return kSdkVersion; }

  // --- Combined secret string and target tokens -------------------------------------------
  // The app secret of a combined secret string, or nothing.
  static std::optional<std::string> appSecretFrom(std::string_view combined);
  // The transmission target token of a combined secret string, or nothing.
  static std::optional<std::string> transmissionTargetTokenFrom(std::string_view combined);
  // The text before the first "-", or nothing when that is empty.
  static std::optional<std::string> targetKeyFromTargetToken(std::string_view token);
  // "o:" followed by the target key, or nothing without a target key.
  static std::optional<std::string> iKeyFromTargetToken(std::string_view token);
  // Lowercase hexadecimal SHA-256 of the text's bytes (64 characters).
  static std::string sha256(std::string_view text);
  // A random (version 4) UUID in its 36-character upper-case text form; its 122 random bits come
  // from the platform's secure random source (the kernel's when that source fails).
  static std::string randomUuidString();
  // The version 4 UUID text of 16 random bytes: the version and variant bits are set, the other
  // 122 bits kept.
  static std::string uuidStringFromBytes(std::span<const std::uint8_t, 16> random);

  // --- Strings for logs --------------------------------------------------------------------
  // The data pretty-printed as JSON, or the data as text when it is not JSON.
  static std::string prettyPrintJson(std::span<const std::uint8_t> data);
  static std::string prettyPrintJson(std::string_view data);
  // Replaces every case-insensitive match of the pattern with the template ($1 and so on
  // allowed). Nothing for null input or a pattern that does not compile (logged).
  static std::optional<std::string> obfuscateString(const std::optional<std::string>& text,
                                                    const std::string& pattern,
                                                    const std::string& replacementTemplate);

  // --- Property validation -----------------------------------------------------------------
  // At most 20 properties with non-empty keys; keys and values trimmed to 125 characters (whole
  // characters, never a part of one). Every change is logged at WARNING, starting with the type
  // and the log name.
  static std::map<std::string, std::string> validateProperties(
      const std::map<std::string, std::string>& properties, std::string_view logName,
      std::string_view type);

  // --- Keyed archiving ---------------------------------------------------------------------
  // The archive of a value graph, or nothing (logged at ERROR).
  static std::optional<Bytes> archiveKeyedData(const ArchiveValue& root);
  // The value graph of an archive, or nothing (logged at ERROR). Null input answers nothing
  // without a message.
  static std::optional<ArchiveValue> unarchiveKeyedData(const std::optional<Bytes>& data);
  static std::optional<ArchiveValue> unarchiveKeyedData(std::span<const std::uint8_t> data);
  // Merges legacy class names (legacy -> current) into the process-wide table.
  static void addMigrationClasses(const std::map<std::string, std::string>& legacyToCurrent);

  // --- Files -------------------------------------------------------------------------------
  // "$XDG_DATA_HOME/<bundle id>/com.glowmark.beacon", computed and created once.
  static std::filesystem::path beaconDirectoryURL();
  // Forgets the computed directory so that the next use computes it again.
  static void resetBeaconDirectory();
  // The SDK directory joined with a relative component; nothing for an empty component or one
  // that would leave the SDK directory.
  static std::optional<std::filesystem::path> fullURLForPathComponent(std::string_view component);
  static bool fileExistsForPathComponent(std::string_view component);
  // Writes the data (empty data for none) unless the file exists and overwriting is not forced;
  // answers the file's path, also when an existing file was left alone, or nothing on failure.
  static std::optional<std::filesystem::path> createFileAtPathComponent(
      std::string_view component, const std::optional<Bytes>& data, bool atomically,
      bool forceOverwrite);
  static std::optional<std::filesystem::path> createDirectoryForPathComponent(
      std::string_view component);
  static std::optional<Bytes> loadDataForPathComponent(std::string_view component);
  // Both answer success; a failure is logged at DEBUG.
  static bool deleteItemForPathComponent(std::string_view component);
  static bool deleteFileAtURL(const std::filesystem::path& url);
  // The entries of a directory under the SDK directory, or nothing (logged at DEBUG).
  static std::optional<std::vector<std::filesystem::path>> contentsOfDirectory(
      std::string_view component);
  static bool createFileAtPath(const std::filesystem::path& path, const Bytes& contents);
  // Creates the directory with its parents and excludes it from backups.
  static bool createDirectoryAtURL(const std::filesystem::path& url);
  // Marks the directory for exclusion from backups (a CACHEDIR.TAG file).
  static bool disableBackupForDirectoryURL(const std::filesystem::path& url);
};

}  // namespace beacon
