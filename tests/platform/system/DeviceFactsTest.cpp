/*
 * Tests how locale identifiers are parsed and how LinuxDeviceFacts reports languages, country,
 * machine facts, time zone offsets and screen size, then checks that the shared DeviceFacts can be
 * replaced and reset. The Linux fixture installs a SimulatedProcessInfo as the shared process info
 * in SetUp. Each locale case therefore only rewrites the simulated environment that the facts read
 * through it. TearDown resets the shared process info and clears the screen size provider, so
 * neither leaks into later tests.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "platform/system/DeviceFacts.h"
#include "platform/system/DeviceFactsLinux.h"
#include "platform/system/DeviceFactsSimulated.h"
#include "platform/system/ProcessInfoSimulated.h"

namespace platform {
namespace {

// Both hyphenated tags and POSIX names parse. A codeset after the dot and a modifier after @ are
// dropped, case is normalised (EN-us gives en and US, latn gives Latn), and an extended language
// subtag, a numeric variant or a -u- extension is skipped. Once a variant appears, no region is
// read after it. An identifier with no valid leading language subtag, such as C, digits or a
// leading hyphen, gives empty components.
TEST(LocaleComponentsTest, ParsesTagsAndPosixNames) {
  struct Case {
    const char* identifier;
    LocaleComponents expected;
  } cases[] = {
      {"zh-Hans-CN", {"zh", "Hans", "CN"}},
      {"zh-Hans", {"zh", "Hans", std::nullopt}},
      {"en-US", {"en", std::nullopt, "US"}},
      {"fr", {"fr", std::nullopt, std::nullopt}},
      {"es-419", {"es", std::nullopt, "419"}},
      {"zh_CN.UTF-8", {"zh", std::nullopt, "CN"}},
      {"sr_RS@latin", {"sr", std::nullopt, "RS"}},
      {"EN-us", {"en", std::nullopt, "US"}},
      {"sr-latn-rs", {"sr", "Latn", "RS"}},
      {"zh-yue-HK", {"zh", std::nullopt, "HK"}},
      {"de-DE-1901", {"de", std::nullopt, "DE"}},
      {"en-u-ca-gregory", {"en", std::nullopt, std::nullopt}},
      {"en-oxendict-GB", {"en", std::nullopt, std::nullopt}},  // nothing after a variant
      {"", {}},
      {"C", {}},
      {"1234", {}},
      {"-US", {}},
  };
  for (const auto& c : cases) {
    // Puts the identifier into any failure message, so a failing case can be told apart inside the
    // loop.
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(LocaleComponents::parse(c.identifier), c.expected);
  }
}

class LinuxDeviceFactsTest : public testing::Test {
 protected:
  void SetUp() override {
    process_ = std::make_shared<SimulatedProcessInfo>();
    ProcessInfo::setShared(process_);
  }
  void TearDown() override {
    ProcessInfo::resetShared();
    LinuxDeviceFacts::setMainScreenSizeProvider(nullptr);
  }
  // Replaces the whole environment map rather than merging into it, so variables from an earlier
  // case never survive into the next one.
  void setEnvironment(std::map<std::string, std::string> environment) {
    process_->update([&](auto& f) { f.environment = std::move(environment); });
  }

  // Kept after being installed as the shared instance, so tests can change its facts while
  // LinuxDeviceFacts is reading them.
  std::shared_ptr<SimulatedProcessInfo> process_;
  LinuxDeviceFacts facts_;
};

// LANGUAGE is a colon-separated list whose entries come first, followed by the locale from LC_ALL,
// else LC_MESSAGES, else LANG. An empty LC_ALL counts as unset. C and POSIX entries, empty entries
// and duplicates are skipped, and underscores become hyphens. For example, LANGUAGE=POSIX::en_US
// with LANG=en_US.UTF-8 yields only en-US.
TEST_F(LinuxDeviceFactsTest, PreferredLanguagesComeFromTheLocaleVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::vector<std::string> expected;
  } cases[] = {
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANG", "zh_CN@pinyin"}}, {"zh-CN"}},
      {{{"LANGUAGE", "fr_CA:fr:en"}, {"LANG", "de_DE.UTF-8"}}, {"fr-CA", "fr", "en", "de-DE"}},
      {{{"LC_ALL", "pt_BR.UTF-8"}, {"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, {"pt-BR"}},
      {{{"LC_MESSAGES", "it_IT"}, {"LANG", "de_DE"}}, {"it-IT"}},
      {{{"LC_ALL", ""}, {"LANG", "de_DE"}}, {"de-DE"}},
      {{{"LANG", "C.UTF-8"}}, {}},
      {{{"LANGUAGE", "POSIX::en_US"}, {"LANG", "en_US.UTF-8"}}, {"en-US"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.environment));
    setEnvironment(c.environment);
    EXPECT_EQ(facts_.preferredLanguages(), c.expected);
  }
}

// The region comes from LC_ALL, else LC_CTYPE, else LANG. LC_MESSAGES is never consulted. A locale
// with no region, or C, gives nullopt.
TEST_F(LinuxDeviceFactsTest, CountryComesFromTheSystemLocale) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"LANG", "en_GB.UTF-8"}}, "GB"},
      {{{"LC_ALL", "fr_CA.UTF-8"}, {"LC_CTYPE", "de_DE"}, {"LANG", "en_US"}}, "CA"},
      {{{"LC_CTYPE", "de_AT"}, {"LANG", "en_US"}}, "AT"},
      // Messages are not what the system locale's region is read from.
      {{{"LC_MESSAGES", "ja_JP"}, {"LANG", "en_US"}}, "US"},
      {{{"LANG", "fr"}}, std::nullopt},
      {{{"LANG", "C"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.environment));
    setEnvironment(c.environment);
    EXPECT_EQ(facts_.currentLocaleCountryCode(), c.expected);
  }
}

// These expectations are the SimulatedProcessInfo defaults. A model of "Unknown" and an empty
// build string are both reported as absent.
TEST_F(LinuxDeviceFactsTest, MachineFactsComeFromProcessInfo) {
  EXPECT_EQ(facts_.model(), "Mac14,6");
  EXPECT_EQ(facts_.osBuild(), "23A344");
  EXPECT_EQ(facts_.operatingSystemVersion(), (OperatingSystemVersion{14, 0, 0}));

  process_->update([](auto& f) {
    f.modelIdentifier = "Unknown";
    f.osBuild = "";
  });
  EXPECT_FALSE(facts_.model());
  EXPECT_FALSE(facts_.osBuild());
}

// TZ is saved first so that the process-wide variable can be restored after the cases change it.
TEST_F(LinuxDeviceFactsTest, TimeZoneOffsetHonoursTZ) {
  const char* previous = ::getenv("TZ");
  const std::optional<std::string> saved =
      previous ? std::optional<std::string>(previous) : std::nullopt;
  struct Case {
    const char* tz;
    std::int64_t seconds;
  } cases[] = {
      {"UTC0", 0},
      {"<+0530>-5:30", 5 * 3600 + 30 * 60},
      {"<-0330>3:30", -(3 * 3600 + 30 * 60)},
  };
  // The offset is in seconds east of UTC, while a POSIX TZ string gives the opposite sign. So
  // "<+0530>-5:30" yields 5*3600+30*60 = 19800.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(facts_.timeZoneOffsetSeconds(fromUnixSeconds(1'700'000'000)), c.seconds);
  }
  // Daylight saving time: the offset is the one in force at the given time.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  EXPECT_EQ(facts_.timeZoneOffsetSeconds(fromUnixSeconds(1'704'067'200)), 3600);  // January
  EXPECT_EQ(facts_.timeZoneOffsetSeconds(fromUnixSeconds(1'719'792'000)), 7200);  // July

  // tzset runs after the variable is restored, so the C library's cached zone matches the restored
  // value again.
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// With no provider, a provider that returns an empty optional, or a provider reset to nullptr, the
// result is nullopt. Only a provider that returns a size passes that size through.
TEST_F(LinuxDeviceFactsTest, MainScreenSizeComesFromTheInstalledProvider) {
  EXPECT_FALSE(facts_.mainScreenSize());
  LinuxDeviceFacts::setMainScreenSizeProvider([] { return ScreenSize{3024, 1964}; });
  EXPECT_EQ(facts_.mainScreenSize(), (ScreenSize{3024, 1964}));
  LinuxDeviceFacts::setMainScreenSizeProvider([] { return std::optional<ScreenSize>(); });
  EXPECT_FALSE(facts_.mainScreenSize());
  LinuxDeviceFacts::setMainScreenSizeProvider(nullptr);
  EXPECT_FALSE(facts_.mainScreenSize());
}

// resetShared installs a LinuxDeviceFacts again, which the dynamic_pointer_cast confirms.
TEST(DeviceFactsTest, SharedInstanceCanBeReplacedAndReset) {
  auto simulated = std::make_shared<SimulatedDeviceFacts>();
  DeviceFacts::setShared(simulated);
  EXPECT_EQ(DeviceFacts::shared(), simulated);
  DeviceFacts::resetShared();
  EXPECT_NE(std::dynamic_pointer_cast<LinuxDeviceFacts>(DeviceFacts::shared()), nullptr);
}

}  // namespace
}  // namespace platform
