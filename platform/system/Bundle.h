// A bundle: a folder laid out as
//
//   Name.app/Contents/Info.plist           what the bundle is (identifier, versions, executable)
//   Name.app/Contents/Resources/           resources, localised ones in <language>.lproj folders
//   Name.app/Contents/MacOS/<executable>
//
// and the main bundle, the one the running program belongs to.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/PropertyList.h"

namespace platform {

class Bundle {
 public:
  // The bundle in the folder `path`. A missing or damaged Info.plist leaves the info dictionary
  // empty and is reported as a Warning.
  static std::shared_ptr<Bundle> atPath(const std::filesystem::path& path);
  // A bundle whose info dictionary is given rather than read (its resources, if any, are still
  // looked up under `path`).
  static std::shared_ptr<Bundle> inMemory(plist::Dictionary info, std::filesystem::path path = {});
  // The bundle an executable belongs to: the `.app` folder when it sits at
  // `<Name>.app/Contents/MacOS/<executable>`; otherwise the folder named by the environment
  // variable GLOWMARK_BUNDLE_PATH, when that is a folder; otherwise a bundle whose path is the
  // executable's folder and whose info dictionary is empty.
  static std::shared_ptr<Bundle> forExecutable(const std::filesystem::path& executable);

  // The process's bundle: `forExecutable` of this program, found once and then kept, unless a
  // test installed another.
  static std::shared_ptr<Bundle> main();
  static void setMain(std::shared_ptr<Bundle> bundle);
  // The next `main()` looks again.
  static void resetMain();

  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::filesystem::path& bundlePath() const { return path_; }
  const plist::Dictionary& infoDictionary() const { return info_; }
  std::optional<plist::Value> objectForInfoDictionaryKey(const std::string& key) const;

  // CFBundleIdentifier; empty when absent or not a string.
  std::string bundleIdentifier() const;
  // CFBundleShortVersionString, the version users see; empty when absent.
  std::string shortVersionString() const;
  // CFBundleVersion, the build number; empty when absent.
  std::string bundleVersion() const;
  // CFBundleDevelopmentRegion, the language of the resources outside any .lproj; "en" when absent.
  std::string developmentRegion() const;

  // Contents/Resources.
  std::filesystem::path resourcesPath() const;
  // Contents/MacOS/<CFBundleExecutable>, or the executable the bundle was found from; empty when
  // neither is known.
  std::filesystem::path executablePath() const;

  // The file `name.extension` (just `name` when the extension is empty; a leading dot in the
  // extension is ignored) under the resources, looked up in the preferred .lproj folders first,
  // then in Resources itself. nullopt when it does not exist or the name would leave the folder.
  std::optional<std::filesystem::path> pathForResource(std::string_view name,
                                                       std::string_view extension = {}) const;

  // The names of the `*.lproj` folders in Resources (without the extension), sorted.
  std::vector<std::string> localizations() const;
  // The bundle's localisations that match the user's languages, best first; the development
  // region when none does. The user's languages are read from LANGUAGE (a colon-separated list),
  // LC_ALL, LC_MESSAGES and LANG, in that order; "de_DE.UTF-8" stands for "de-DE", then "de".
  std::vector<std::string> preferredLocalizations() const;

  // The translation of `key` in `<table>.strings` ("Localizable" when `table` is empty) of the
  // preferred localisation, then of the development region, then in Resources itself. When it is
  // in none of them: `value`, or the key when `value` is empty.
  std::string localizedString(std::string_view key, std::string_view value = {},
                              std::string_view table = {}) const;

  // The user's languages as tags ("de-DE", then "de"), from the environment as described above.
  static std::vector<std::string> userLanguages();
  // Parses the content of a `.strings` file: `"key" = "value";` entries, /* */ and // comments,
  // \" \\ \n \t \r and \uXXXX escapes. Stops at the first syntax error, which is reported as a
  // Warning naming `origin`, keeping the entries before it.
  static std::map<std::string, std::string> parseStrings(std::string_view text,
                                                         std::string_view origin);

 private:
  Bundle(std::filesystem::path path, plist::Dictionary info, std::filesystem::path executable);

  std::string infoString(const std::string& key) const;
  const std::map<std::string, std::string>& stringsTable(const std::filesystem::path& file) const;

  std::filesystem::path path_;
  plist::Dictionary info_;
  std::filesystem::path executable_;

  mutable std::mutex tablesMutex_;
  mutable std::map<std::filesystem::path, std::map<std::string, std::string>> tables_;
};

}  // namespace platform
