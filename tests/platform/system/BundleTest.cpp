/*
 * Checks Bundle against a Sample.app built in a temporary folder, with Info.plist, an executable,
 * English and German .lproj tables, unlocalised resources and an empty pt_BR.lproj. The tests
 * cover how Info.plist is read or replaced by an empty dictionary with a warning, and how the
 * bundle of an executable or of this program is found, including the GLOWMARK_BUNDLE_PATH
 * override. They also cover how user languages come from LANGUAGE, LC_ALL, LC_MESSAGES and LANG,
 * and how that order picks localizations, strings and resources. The .strings parser is tested on
 * valid and broken text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/Diagnostics.h"
#include "platform/system/Bundle.h"
#include "platform/system/Paths.h"
#include "support/PlatformScopes.h"
#include "support/TempHome.h"

namespace {

using testsupport::DiagnosticCapture;
using testsupport::ScopedEnv;

namespace fs = std::filesystem;
using platform::Bundle;
using platform::DiagnosticLevel;
using platform::plist::Dictionary;
using platform::plist::Value;
using Strings = std::vector<std::string>;

// Sets the language variables for a test; unset ones are cleared.
struct ScopedLanguages {
  // Each variable is set to its value, or cleared when given nullopt, so no variable from the
  // outer environment leaks into a case.
  ScopedLanguages(std::optional<std::string> language, std::optional<std::string> lcAll,
                  std::optional<std::string> lcMessages, std::optional<std::string> lang)
      : language("LANGUAGE", std::move(language)),
        lcAll("LC_ALL", std::move(lcAll)),
        lcMessages("LC_MESSAGES", std::move(lcMessages)),
        lang("LANG", std::move(lang)) {}
  ScopedEnv language, lcAll, lcMessages, lang;
};

void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  // An ASSERT in this void helper ends only the helper, not the calling test.
  ASSERT_TRUE(platform::writeFileAtomically(path, content, 0644));
}

// Sample.app with English (the development region) and German resources.
class BundleTest : public testing::Test {
 protected:
  void SetUp() override {
    app_ = dir_.path() / "Sample.app";
    // Six keys, matching the infoDictionary().size() check in ReadsInfoAndLaysOutPaths.
    writeFile(app_ / "Contents" / "Info.plist", platform::plist::toXml(Dictionary{
                                                    {"CFBundleIdentifier", "com.example.Sample"},
                                                    {"CFBundleShortVersionString", "2.5.1"},
                                                    {"CFBundleVersion", "317"},
                                                    {"CFBundleExecutable", "sample"},
                                                    {"CFBundleDevelopmentRegion", "en"},
                                                    {"LSUIElement", true},
                                                }));
    writeFile(app_ / "Contents" / "MacOS" / "sample", "#!/bin/sh\n");
    const fs::path resources = app_ / "Contents" / "Resources";
    writeFile(resources / "en.lproj" / "Localizable.strings",
              "/* Menu */\n\"Quit\" = \"Quit Sample\";\n\"Only English\" = \"English text\";\n");
    writeFile(resources / "de.lproj" / "Localizable.strings",
              "\"Quit\" = \"Sample beenden\"; // menu\n");
    writeFile(resources / "de.lproj" / "Menu.strings", "\"Open\" = \"Öffnen\";\n");
    // A table outside any .lproj folder holds strings that apply to every language.
    writeFile(resources / "Localizable.strings", "\"Shared\" = \"Everywhere\";\n");
    writeFile(resources / "icon.png", "plain");
    writeFile(resources / "de.lproj" / "icon.png", "german");
    writeFile(resources / "README", "no extension");
    // An empty .lproj folder still counts as a localization.
    fs::create_directories(resources / "pt_BR.lproj");
  }

  testsupport::TempDir dir_;
  fs::path app_;
};

TEST_F(BundleTest, ReadsInfoAndLaysOutPaths) {
  std::shared_ptr<Bundle> bundle = Bundle::atPath(app_);
  EXPECT_EQ(bundle->bundlePath(), app_);
  EXPECT_EQ(bundle->bundleIdentifier(), "com.example.Sample");
  EXPECT_EQ(bundle->shortVersionString(), "2.5.1");
  EXPECT_EQ(bundle->bundleVersion(), "317");
  EXPECT_EQ(bundle->developmentRegion(), "en");
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("LSUIElement"), Value(true));
  EXPECT_EQ(bundle->objectForInfoDictionaryKey("Missing"), std::nullopt);
  EXPECT_EQ(bundle->infoDictionary().size(), 6u);
  EXPECT_EQ(bundle->resourcesPath(), app_ / "Contents" / "Resources");
  EXPECT_EQ(bundle->executablePath(), app_ / "Contents" / "MacOS" / "sample");
  // The names come from the .lproj folders without their suffix; the test expects them in this
  // order.
  EXPECT_EQ(bundle->localizations(), (Strings{"de", "en", "pt_BR"}));
}

// Three ways Info.plist can be unusable: absent, not parsable, or a valid property list whose root
// is not a dictionary.
TEST_F(BundleTest, MissingOrDamagedInfoGivesAnEmptyDictionaryAndAWarning) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"not XML", "garbage"},
      {"not a dictionary", platform::plist::toXml(Value("just a string"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path info = app_ / "Contents" / "Info.plist";
    fs::remove(info);
    if (c.content) writeFile(info, *c.content);
    DiagnosticCapture diagnostics;
    std::shared_ptr<Bundle> bundle = Bundle::atPath(app_);
    EXPECT_TRUE(bundle->infoDictionary().empty());
    EXPECT_EQ(bundle->bundleIdentifier(), "");
    // Even with no Info dictionary, developmentRegion falls back to "en" and executablePath to an
    // empty path.
    EXPECT_EQ(bundle->developmentRegion(), "en");
    EXPECT_EQ(bundle->executablePath(), fs::path());
    // The warning names the Info.plist path, so the bad file can be found.
    EXPECT_TRUE(diagnostics.has(DiagnosticLevel::Warning, info.string()));
  }
}

TEST_F(BundleTest, FindsTheBundleOfAnExecutable) {
  // The variable is cleared so it cannot redirect the lookup tested first.
  ScopedEnv configured("GLOWMARK_BUNDLE_PATH", std::nullopt);
  const fs::path inside = app_ / "Contents" / "MacOS" / "sample";
  // An executable under Contents/MacOS resolves to the .app three folders up, whose Info.plist is
  // then read.
  EXPECT_EQ(Bundle::forExecutable(inside)->bundlePath(), app_);
  EXPECT_EQ(Bundle::forExecutable(inside)->bundleIdentifier(), "com.example.Sample");
  EXPECT_EQ(Bundle::forExecutable(inside)->executablePath(), inside);

  const fs::path loose = dir_.path() / "bin" / "tool";
  std::shared_ptr<Bundle> plain = Bundle::forExecutable(loose);
  // Outside any bundle, the executable's own folder becomes the bundle path, with an empty Info
  // dictionary.
  EXPECT_EQ(plain->bundlePath(), dir_.path() / "bin");
  EXPECT_TRUE(plain->infoDictionary().empty());
  EXPECT_EQ(plain->executablePath(), loose);

  {
    // A set GLOWMARK_BUNDLE_PATH wins over the executable's location.
    ScopedEnv path("GLOWMARK_BUNDLE_PATH", app_.string());
    std::shared_ptr<Bundle> bundle = Bundle::forExecutable(loose);
    EXPECT_EQ(bundle->bundlePath(), app_);
    EXPECT_EQ(bundle->bundleIdentifier(), "com.example.Sample");
  }
  {
    DiagnosticCapture diagnostics;
    // A path that does not exist is ignored with a warning naming it, and the lookup falls back to
    // the executable's folder.
    ScopedEnv path("GLOWMARK_BUNDLE_PATH", (dir_.path() / "nowhere").string());
    EXPECT_EQ(Bundle::forExecutable(loose)->bundlePath(), dir_.path() / "bin");
    EXPECT_TRUE(diagnostics.has(DiagnosticLevel::Warning, "nowhere"));
  }
}

TEST(BundleMainTest, IsThisProgramsFolderUnlessInstalled) {
  ScopedEnv configured("GLOWMARK_BUNDLE_PATH", std::nullopt);
  Bundle::resetMain();
  // /proc/self/exe links to the running test binary, whose folder main() should report.
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  std::shared_ptr<Bundle> main = Bundle::main();
  EXPECT_EQ(main->bundlePath(), exe.parent_path());
  EXPECT_EQ(main->executablePath(), exe);
  // main() caches its bundle: a second call returns the same object.
  EXPECT_EQ(Bundle::main(), main);

  std::shared_ptr<Bundle> installed = Bundle::inMemory(Dictionary{{"CFBundleIdentifier", "x.y"}});
  Bundle::setMain(installed);
  EXPECT_EQ(Bundle::main(), installed);
  EXPECT_EQ(Bundle::main()->bundleIdentifier(), "x.y");
  Bundle::resetMain();
  // resetMain drops the installed bundle. The final call leaves no cached main behind for other
  // tests.
  EXPECT_NE(Bundle::main(), installed);
  Bundle::resetMain();
}

// LANGUAGE is a colon list and comes before the locale. The locale is taken from LC_ALL, else
// LC_MESSAGES, else LANG. Encodings and "@" suffixes are cut, and "_" becomes "-". Each tag is
// followed by its base language unless already listed: "en:en_US" gives {"en", "en-US"} with no
// second "en". "C", "POSIX" and empty values add nothing.
TEST(BundleLanguageTest, UserLanguagesComeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> language, lcAll, lcMessages, lang;
    Strings expected;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "de_DE.UTF-8", {"de-DE", "de"}},
      {"fr_CA:pt_BR",
       std::nullopt,
       std::nullopt,
       "de_DE.UTF-8",
       {"fr-CA", "fr", "pt-BR", "pt", "de-DE", "de"}},
      {std::nullopt, "sv_SE@euro", "it_IT", "de_DE", {"sv-SE", "sv"}},  // LC_ALL wins
      {std::nullopt, std::nullopt, "it_IT.UTF-8", "de_DE", {"it-IT", "it"}},
      {"", "", "", "C.UTF-8", {}},
      {"en:en_US", std::nullopt, std::nullopt, "POSIX", {"en", "en-US"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.value_or("-") + " " + c.lcAll.value_or("-") + " " +
                 c.lcMessages.value_or("-") + " " + c.lang.value_or("-"));
    ScopedLanguages env(c.language, c.lcAll, c.lcMessages, c.lang);
    EXPECT_EQ(Bundle::userLanguages(), c.expected);
  }
}

// Matching ignores case and separator, so "pt-br" finds pt_BR.lproj. "de-DE" and "de" both land on
// "de", listed once. With no match at all ("fr", "ja"), the development region "en" is used.
TEST_F(BundleTest, PreferredLocalizationsMatchTheUserElseTheDevelopmentRegion) {
  std::shared_ptr<Bundle> bundle = Bundle::atPath(app_);
  struct Case {
    std::optional<std::string> language, lang;
    Strings expected;
  } cases[] = {
      {std::nullopt, "de_DE.UTF-8", {"de"}},
      {"pt-br:de", "C", {"pt_BR", "de"}},
      {"fr:ja", "C", {"en"}},
      {std::nullopt, std::nullopt, {"en"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language.value_or("-") + " " + c.lang.value_or("-"));
    ScopedLanguages env(c.language, std::nullopt, std::nullopt, c.lang);
    EXPECT_EQ(bundle->preferredLocalizations(), c.expected);
  }
}

// Expected order of lookup: the preferred localization's table, then the development region's,
// then the unlocalised one. Failing those, the given value if not empty, else the key. An empty
// table name means Localizable, and an unknown table gives the key.
TEST_F(BundleTest, LocalizedStringsFollowThePreferredLanguageAndFallBack) {
  struct Case {
    const char* lang;
    const char* key;
    const char* value;
    const char* table;
    const char* expected;
  } cases[] = {
      {"de_DE.UTF-8", "Quit", "", "", "Sample beenden"},
      {"de_DE.UTF-8", "Only English", "", "", "English text"},  // development region
      {"de_DE.UTF-8", "Shared", "", "", "Everywhere"},          // not localised
      {"de_DE.UTF-8", "Open", "", "Menu", "Öffnen"},
      {"de_DE.UTF-8", "Missing", "Default", "", "Default"},
      {"de_DE.UTF-8", "Missing", "", "", "Missing"},
      {"de_DE.UTF-8", "Quit", "", "NoSuchTable", "Quit"},
      {"fr_FR.UTF-8", "Quit", "", "", "Quit Sample"},
  };
  std::shared_ptr<Bundle> bundle = Bundle::atPath(app_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.key + " " + c.table);
    ScopedLanguages env(std::nullopt, std::nullopt, std::nullopt, c.lang);
    EXPECT_EQ(bundle->localizedString(c.key, c.value, c.table), c.expected);
  }
}

// The extension may carry a leading dot or none. An empty extension finds a file without one. An
// empty name, a name climbing out with "..", or an absolute path yields nullopt.
TEST_F(BundleTest, ResourcesAreFoundInThePreferredLocalizationFirst) {
  std::shared_ptr<Bundle> bundle = Bundle::atPath(app_);
  const fs::path resources = app_ / "Contents" / "Resources";
  struct Case {
    const char* lang;
    const char* name;
    const char* extension;
    std::optional<fs::path> expected;
  } cases[] = {
      {"de_DE.UTF-8", "icon", "png", resources / "de.lproj" / "icon.png"},
      {"fr_FR.UTF-8", "icon", ".png", resources / "icon.png"},
      {"fr_FR.UTF-8", "README", "", resources / "README"},
      {"fr_FR.UTF-8", "icon", "gif", std::nullopt},
      {"fr_FR.UTF-8", "", "png", std::nullopt},
      {"fr_FR.UTF-8", "../Info", "plist", std::nullopt},
      {"fr_FR.UTF-8", "/etc/passwd", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.name + " " + c.extension);
    ScopedLanguages env(std::nullopt, std::nullopt, std::nullopt, c.lang);
    EXPECT_EQ(bundle->pathForResource(c.name, c.extension), c.expected);
  }
}

TEST(BundleStringsTest, ParsesEntriesCommentsAndEscapes) {
  const std::string text =
      "\xEF\xBB\xBF/* A table\n   with a block comment */\n"
      "\"plain\" = \"Plain\";\n"
      "// a line comment\n"
      "\"escapes\"=\"say \\\"hi\\\"\\nback\\\\slash\\ttab\";\n"
      "\"unicode\" = \"\\u00e9\\U20AC \\ud83d\\ude00\";\n"
      "\"  spaced key \" = \"value with ; and = inside\";\n"
      "bare_key = \"Bare\";\n"
      "\"itself\";\n"
      "\"plain\" = \"Last one wins\";\n"
      "\"utf8\" = \"Grüße 日本\";\n";
  const std::map<std::string, std::string> expected = {
      {"plain", "Last one wins"},
      {"escapes", "say \"hi\"\nback\\slash\ttab"},
      {"unicode", "\xC3\xA9\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"  spaced key ", "value with ; and = inside"},
      {"bare_key", "Bare"},
      {"itself", "itself"},
      {"utf8", "Grüße 日本"},
  };
  DiagnosticCapture diagnostics;
  EXPECT_EQ(Bundle::parseStrings(text, "test"), expected);
  // Valid text produces no warning tagged with the source name.
  EXPECT_FALSE(diagnostics.has(DiagnosticLevel::Warning, "test"));
}

TEST(BundleStringsTest, ASyntaxErrorKeepsEarlierEntriesAndWarns) {
  struct Case {
    const char* text;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"\"a\" = \"A\";\n\"b\" \"B\";\n\"c\" = \"C\";", {{"a", "A"}}},
      {"\"a\" = \"A\";\n\"b\" = \"B\"\n", {{"a", "A"}}},
      {"\"a\" = \"A\";\n\"b\" = \"unterminated;\n", {{"a", "A"}}},
      {"\"a\" = \"A\";\n/* open comment", {{"a", "A"}}},
      {"\"a\" = \"A\";\n\"b\" = \"\\u12\";", {{"a", "A"}}},
      {"\"a\" = \"A\";\n\"b\" = \"\\ud800x\";", {{"a", "A"}}},
      {"= \"no key\";", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    DiagnosticCapture diagnostics;
    EXPECT_EQ(Bundle::parseStrings(c.text, "broken.strings"), c.expected);
    EXPECT_TRUE(diagnostics.has(DiagnosticLevel::Warning, "broken.strings: line"));
  }
}

}  // namespace
