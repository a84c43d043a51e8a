/*
 * Tests the helpers in Utility and next to it: ISO 8601 dates with milliseconds, combined secret
 * strings and target tokens, SHA-256 and version 4 UUID text, JSON pretty printing, regex
 * redaction, property limits, files under the SDK directory, OrderedDictionary, a timed
 * synchronous dispatch and application state. Most tests are tables, each row pinning one rule the
 * helper must keep. Tests that replace the secure random source put it back through
 * SecureRandomRestorer, and LogCapture checks the exact warning and error text.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <set>

#include "Beacon/Internals/Util/DispatcherUtil.h"
#include "Beacon/Internals/Util/OrderedDictionary.h"
#include "Beacon/Internals/Util/Utility.h"
#include "platform/system/Crypto.h"
#include "platform/system/Paths.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"
#include "support/Wait.h"

namespace beacon {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;

class UtilityDateTest : public testsupport::SdkFixture {};

// Each row must convert both ways. Formatting the millisecond count gives the text, and parsing
// the text gives the same time point back: 1'700'000'000'123 ms is 2023-11-14T22:13:20.123Z, and
// -1 ms is the last millisecond of 1969.
TEST_F(UtilityDateTest, FormatsAndParsesTheWireForm) {
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {951'782'400'000, "2000-02-29T00:00:00.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {9'223'372'036'854, "2262-04-11T23:47:16.854Z"},  // the latest time point there is
      {-9'223'372'036'854, "1677-09-21T00:12:43.146Z"},
      // Century years: leap only when divisible by 400.
      {-2'208'988'800'000, "1900-01-01T00:00:00.000Z"},
      {-8'515'238'400'000, "1700-03-01T00:00:00.000Z"},
      {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},
      {1'709'164'800'000, "2024-02-29T00:00:00.000Z"},
      {978'266'096'789, "2000-12-31T12:34:56.789Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const platform::TimePoint t{std::chrono::milliseconds(c.ms)};
    EXPECT_EQ(Utility::dateToISO8601(t), c.text);
    EXPECT_EQ(Utility::dateFromISO8601(c.text), t);
  }
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(Utility::dateToISO8601(platform::TimePoint{std::chrono::microseconds(1'999)}),
            "1970-01-01T00:00:00.001Z");
}

// Only the full form with three-digit milliseconds and a trailing Z parses. Missing milliseconds,
// a space, an offset, 29 February in 1900, 2100 or 2023, hour 24, second 60, and a year past the
// latest time point all answer nothing.
TEST_F(UtilityDateTest, RejectsAnythingButTheExactForm) {
  for (const char* bad :
       {"", "2023-11-14T22:13:20Z", "2023-11-14 22:13:20.123Z", "2023-11-14T22:13:20.123+01:00",
        "2023-13-01T00:00:00.000Z", "2023-02-29T00:00:00.000Z", "2023-11-14T24:00:00.000Z",
        "2023-11-14T22:60:00.000Z", "2023-1a-14T22:13:20.123Z", "9999-12-31T23:59:59.999Z",
        "1900-02-29T00:00:00.000Z", "2100-02-29T00:00:00.000Z", "2023-04-31T00:00:00.000Z",
        "2023-00-10T00:00:00.000Z", "2023-11-00T00:00:00.000Z", "2023-11-14T22:13:60.000Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Utility::dateFromISO8601(bad));
  }
}

class UtilitySecretTest : public testsupport::SdkFixture {};

// The rows fix how a combined string splits on ';'. A segment without '=' is the secret, and
// "macos=" wins over "appsecret=". "target=" yields a token only when its value is not empty. In
// "bare;appsecret=SECOND" the bare segment wins, and empty input or empty segments answer nothing.
TEST_F(UtilitySecretTest, CombinedSecretStrings) {
  struct Case {
    const char* combined;
    std::optional<std::string> secret;
    std::optional<std::string> token;
  } cases[] = {
      {"appsecret=SECRET;target=TOKEN", "SECRET", "TOKEN"},
      {"SECRET", "SECRET", std::nullopt},
      {"SECRET;", "SECRET", std::nullopt},
      {"target=TOKEN;appsecret=SECRET", "SECRET", "TOKEN"},
      {"other=FIRST;macos=MAC", "MAC", std::nullopt},
      {"appsecret=A;macos=M;target=T", "M", "T"},
      {"target=TOKEN", std::nullopt, "TOKEN"},
      {"target=;SECRET", "SECRET", std::nullopt},
      {"", std::nullopt, std::nullopt},
      {";;", std::nullopt, std::nullopt},
      {"bare;appsecret=SECOND", "bare", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combined);
    EXPECT_EQ(Utility::appSecretFrom(c.combined), c.secret);
    EXPECT_EQ(Utility::transmissionTargetTokenFrom(c.combined), c.token);
  }
}

// The key is the token up to its first '-', or the whole token when there is none, and the iKey is
// that key after "o:". A leading '-' leaves an empty key, which answers nothing for both.
TEST_F(UtilitySecretTest, TargetKeysAndIKeys) {
  struct Case {
    const char* token;
    std::optional<std::string> key;
    std::optional<std::string> iKey;
  } cases[] = {
      {"abc-def-ghi", "abc", "o:abc"},
      {"wholetoken", "wholetoken", "o:wholetoken"},
      {"-leading", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    EXPECT_EQ(Utility::targetKeyFromTargetToken(c.token), c.key);
    EXPECT_EQ(Utility::iKeyFromTargetToken(c.token), c.iKey);
  }
}

class UtilityStringTest : public testsupport::SdkFixture {};

TEST_F(UtilityStringTest, Sha256IsTheStandardDigestInLowercaseHex) {
  EXPECT_EQ(Utility::sha256(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Utility::sha256("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The canonical text of a version 4 UUID: upper-case hexadecimal in 8-4-4-4-12 groups, version
// nibble 4, variant 10xx.
bool isCanonicalVersion4Uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  // Position 14 is the version digit. Position 19 is the variant digit, whose top bits 10 allow
  // only 8, 9, A or B.
  return text[14] == '4' && std::string_view("89AB").find(text[19]) != std::string_view::npos;
}

// Restores the system's random source when a test replaced it.
struct SecureRandomRestorer {
  // setSource(nullptr) puts the system source back, even when an assertion ends the test early.
  ~SecureRandomRestorer() { platform::SecureRandom::setSource(nullptr); }
};

class UtilityUuidTest : public testsupport::SdkFixture {};

// Byte 6 gets its high nibble set to 4 and byte 8 its top two bits set to 10, and every other bit
// is kept. In the third row 0x06 becomes 0x46 and 0x08 becomes 0x88; in the last row 0xF0 becomes
// 0x40 and 0x40 becomes 0x80.
TEST_F(UtilityUuidTest, SetsVersionAndVariantAndKeepsTheOtherBits) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    const char* text;
  } cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF},
       "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF"},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       "00010203-0405-4607-8809-0A0B0C0D0E0F"},
      // A version 1 nibble and the 110x variant are overwritten; lower-case digits never appear.
      {{0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x17, 0x89, 0xde, 0xad, 0xbe, 0xef, 0xca, 0xfe, 0xba,
        0xbe},
       "ABCDEF01-2345-4789-9EAD-BEEFCAFEBABE"},
      {{0, 0, 0, 0, 0, 0, 0xF0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0},
       "00000000-0000-4000-8000-000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = Utility::uuidStringFromBytes(c.bytes);
    EXPECT_EQ(text, c.text);
    EXPECT_TRUE(isCanonicalVersion4Uuid(text));
  }
}

// The fake fills byte i with 0xA0 + i and returns 0. Byte 6 turns A6 into 46, while byte 8 stays
// A8 because its top bits are already 10. The total requested must be exactly 16 bytes.
TEST_F(UtilityUuidTest, RandomUuidsTakeTheirBitsFromTheSecureSource) {
  SecureRandomRestorer restorer;
  std::size_t asked = 0;
  platform::SecureRandom::setSource([&](std::uint8_t* out, std::size_t count) {
    asked += count;
    for (std::size_t i = 0; i < count; ++i)
      out[i] = static_cast<std::uint8_t>(0xA0 + i);
    return 0;
  });
  EXPECT_EQ(Utility::randomUuidString(), "A0A1A2A3-A4A5-46A7-A8A9-AAABACADAEAF");
  EXPECT_EQ(asked, 16u);
}

// With the system source and with one returning -5 alike, 2000 calls must give 2000 distinct
// canonical UUIDs, so a failing source must not produce a fixed or repeated value.
TEST_F(UtilityUuidTest, RandomUuidsAreCanonicalAndDistinctEvenWhenTheSourceFails) {
  SecureRandomRestorer restorer;
  for (const bool sourceFails : {false, true}) {
    SCOPED_TRACE(sourceFails ? "failing source" : "system source");
    if (sourceFails)
      platform::SecureRandom::setSource([](std::uint8_t*, std::size_t) { return -5; });
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
      const std::string uuid = Utility::randomUuidString();
      ASSERT_TRUE(isCanonicalVersion4Uuid(uuid)) << uuid;
      seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 2000u);
  }
}

// Keys keep their input order with two-space indentation and slashes stay unescaped; text that
// does not parse is returned unchanged.
TEST_F(UtilityStringTest, PrettyJsonKeepsOrderAndSlashesAndPassesOtherTextThrough) {
  EXPECT_EQ(Utility::prettyPrintJson(std::string_view(R"({"b":"a/b","a":[1]})")),
            "{\n  \"b\": \"a/b\",\n  \"a\": [\n    1\n  ]\n}");
  EXPECT_EQ(Utility::prettyPrintJson(std::string_view("not json {")), "not json {");
}

// Matching ignores case, so "Token" matches the lower-case pattern while the replacement is
// written as given. A null input or a pattern that fails to compile answers nothing, and the
// failing pattern is logged.
TEST_F(UtilityStringTest, RedactionReplacesMatchesCaseInsensitively) {
  LogCapture logs;
  EXPECT_EQ(Utility::obfuscateString(std::string(R"({"Token":"abc","x":1})"),
                                     R"("token"\s*:\s*"[^"]*")", R"("token":"***")"),
            R"({"token":"***","x":1})");
  EXPECT_EQ(Utility::obfuscateString(std::string("App-Secret: 1234abcd"),
                                     "(app-secret): (\\w{4})\\w*", "$1: $2****"),
            "App-Secret: 1234****");
  EXPECT_FALSE(Utility::obfuscateString(std::nullopt, "x", "y"));
  EXPECT_FALSE(Utility::obfuscateString(std::string("text"), "([unclosed", "y"));
  EXPECT_TRUE(logs.waitFor(LogLevel::Error,
                           "Couldn't create regular expression with pattern\"([unclosed\": "));
}

// Every match in the text is replaced, and a dot does not match a newline. An empty match may
// follow a nonempty one at the same place: "b*" on "abc" gives "-a--c-", namely empty before a,
// then "b", then empty before c, then empty at the end.
TEST_F(UtilityStringTest, RedactionFollowsTheUsualMatchingRules) {
  struct Case {
    const char* text;
    const char* pattern;
    const char* replacement;
    const char* expected;
  } cases[] = {
      // The masking patterns of the ingestion classes.
      {R"({"token": "abc", "TOKEN":"x", "token":""})", R"("token"\s*:\s*"[^"]+")",
       R"("token" : "***")", R"({"token" : "***", "token" : "***", "token":""})"},
      {R"({"d:1":"p:secret"})", R"(:[^"]+)", ":***", R"({"d:***":"p:***"})"},
      // Alternatives in order of priority; greedy and lazy repetition.
      {"ab", "a|ab", "X", "Xb"},
      {"ab", "ab|a", "X", "X"},
      {"<a><b>", "<.+>", "X", "X"},
      {"<a><b>", "<.+?>", "X", "XX"},
      {"12345", R"(\d{2,3})", "X", "XX"},
      {"aaaa", "a{2}", "X", "XX"},
      {"aaa", "a{2,}", "X", "X"},
      {"a\nb", ".+", "X", "X\nX"},
      // Anchors and word boundaries.
      {"aaa", "^a", "X", "Xaa"},
      {"aaa", "a$", "X", "aaX"},
      {"key monkey key_ key", R"(\bkey\b)", "X", "X monkey key_ X"},
      {"key monkey", R"(\Bkey)", "X", "key monX"},
      // Empty matches leave the next character in place.
      {"abc", "x*", "-", "-a-b-c-"},
      {"abc", "b*", "-", "-a--c-"},
      // Case-insensitive letters, classes and escapes.
      {"ABCD", "[a-c]+", "X", "XD"},
      {"abcd", "[^A-C]", "X", "abcX"},
      {"a.b", R"(\x41\.)", "X", "Xb"},
      {"ab-c d\te", R"([\w-]+)", "X", "X X\tX"},
      {"a b", R"(\s|\S)", ".", "..."},
      {"[x]", R"(\[x\])", "X", "X"},
      {"a]b}", "]|}", "X", "aXbX"},
      // Template references: groups, the match, the text around it, a dollar sign.
      {"a", "(a)(b)?", "[$1|$2|$&|$$|$3|$0|$]", "[a||a|$|$3|$0|$]"},
      {"abc", "b", "[$`|$']", "a[a|c]c"},
      {"abcdefghijk", "(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "$11$1$12", "kaa2"},
      {"xay", "(?:x)(a)", "$1", "ay"},
  };
  // In templates, "$3" and "$0" stay literal when no such group exists. With eleven groups,
  // "$11$1$12" reads $11 as group eleven but $12 as group one followed by "2", giving "kaa2".
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(Utility::obfuscateString(std::string(c.text), c.pattern, c.replacement), c.expected);
  }
}

// Lookahead, named groups, back references, unknown escapes, a trailing backslash, reversed ranges
// and malformed counts or counts above 1000 must be refused and logged. Each row gets its own
// LogCapture, so the check sees only that row's error.
TEST_F(UtilityStringTest, RedactionRefusesPatternsItCannotMatch) {
  for (const char* pattern : {"[abc", "(a", "a)", "a{2,1}", "a{1001}", "a{x}", "*a", "a**", "^*",
                              "(?=a)", "(?<n>a)", R"(\1)", R"(\q)", R"(a\)", "[b-a]"}) {
    SCOPED_TRACE(pattern);
    LogCapture logs;
    EXPECT_EQ(Utility::obfuscateString(std::string("text"), pattern, "y"), std::nullopt);
    EXPECT_TRUE(logs.waitFor(LogLevel::Error, std::string("Couldn't create regular expression "
                                                          "with pattern\"") +
                                                  pattern + "\": "));
  }
}

// The texts are about a megabyte. The last two patterns take exponential time in a backtracking
// matcher, and "(x+)+y" finds nothing in text without a y, leaving it unchanged.
TEST_F(UtilityStringTest, RedactionOfMegabyteValuesNeitherCrashesNorBacktracks) {
  const std::string big(1 << 20, 'x');
  struct Case {
    std::string text;
    const char* pattern;
    const char* replacement;
    std::string expected;
  } cases[] = {
      {R"({"token":")" + big + R"("})", R"("token"\s*:\s*"[^"]+")", R"("token" : "***")",
       R"({"token" : "***"})"},
      // An unfinished value matches nothing, from any start.
      {R"({"token":")" + big, R"("token"\s*:\s*"[^"]+")", R"("token" : "***")",
       R"({"token":")" + big},
      {"t:" + big + R"(")", R"(:[^"]+)", ":***", R"(t:***")"},
      {"App-Secret: " + big, R"((app-secret): (\w{4})\w*)", "$1: $2****", "App-Secret: xxxx****"},
      // Nested repetition that sends a backtracking matcher into exponential time.
      {big, "(x+)+y", "Y", big},
      {big + "y", "(x|xx)+y", "Y", "Y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Utility::obfuscateString(c.text, c.pattern, c.replacement), c.expected);
  }
}

class UtilityValidationTest : public testsupport::SdkFixture {};

// From 21 properties, 20 are kept, and the limit is warned about only once. Empty keys are
// dropped, and keys and values are cut to 125 characters, not bytes: 124 'v' plus "éé" is 126
// characters, so one "é" remains.
TEST_F(UtilityValidationTest, PropertiesAreLimitedAndTrimmed) {
  LogCapture logs;
  std::map<std::string, std::string> many;
  for (int i = 0; i < 21; ++i)
    many[fmt::format("key{:02}", i)] = "v";
  auto valid = Utility::validateProperties(many, "clicked", "Event");
  EXPECT_EQ(valid.size(), 20u);
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning,
                           "Event 'clicked' : properties cannot contain more than 20 items. "
                           "Skipping other properties."));
  EXPECT_EQ(logs.count(LogLevel::Warning, "more than 20 items"), 1u);

  const std::string longKey(126, 'k');
  const std::string longValue = std::string(124, 'v') + "éé";  // 126 characters, 128 bytes
  valid = Utility::validateProperties(
      {{"", "skipped"}, {longKey, "x"}, {"value", longValue}, {std::string(125, 'k'), "kept"}},
      "home", "Page");
  EXPECT_EQ(valid.count(""), 0u);
  // The truncated long key collides with the 125-character key; the later entry wins.
  ASSERT_EQ(valid.count(std::string(125, 'k')), 1u);
  EXPECT_EQ(valid.at("value"), std::string(124, 'v') + "é");
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning,
                           "Page 'home' : a property key cannot be null or "
                           "empty. Property will be skipped."));
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning,
                           "property key length cannot be longer than 125 characters. Property "
                           "key will be truncated."));
  EXPECT_TRUE(logs.waitFor(LogLevel::Warning,
                           "Page 'home' : property 'value' : property value cannot be longer "
                           "than 125 characters. Property value will be truncated."));
}

class UtilityFileTest : public testsupport::SdkFixture {};

// The directory must be named kSdkDirectoryName two levels below xdgDataHome, exist, and hold
// CACHEDIR.TAG. In createFileAtPathComponent the last argument decides whether an existing file is
// replaced, and the file's URL is answered either way.
TEST_F(UtilityFileTest, FilesLiveInTheSdkDirectoryUnderXdgDataHome) {
  Utility::resetBeaconDirectory();
  const auto dir = Utility::beaconDirectoryURL();
  EXPECT_EQ(dir.filename(), kSdkDirectoryName);
  EXPECT_EQ(dir.parent_path().parent_path(), platform::xdgDataHome());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_TRUE(std::filesystem::exists(dir / "CACHEDIR.TAG"));

  const Bytes first{'a', 'b'}, second{'c'};
  auto url = Utility::createFileAtPathComponent("sub/file.bin", first, true, false);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, dir / "sub/file.bin");
  // Not forced: the existing file is left alone, and its URL still answered.
  EXPECT_EQ(Utility::createFileAtPathComponent("sub/file.bin", second, true, false), url);
  EXPECT_EQ(Utility::loadDataForPathComponent("sub/file.bin"), first);
  EXPECT_TRUE(Utility::createFileAtPathComponent("sub/file.bin", second, false, true));
  EXPECT_EQ(Utility::loadDataForPathComponent("sub/file.bin"), second);

  auto listing = Utility::contentsOfDirectory("sub");
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, std::vector<std::filesystem::path>{dir / "sub/file.bin"});

  // Deleting "sub" takes its file with it, after which listing and loading both answer nothing.
  EXPECT_TRUE(Utility::deleteItemForPathComponent("sub"));
  EXPECT_FALSE(Utility::fileExistsForPathComponent("sub/file.bin"));
  EXPECT_FALSE(Utility::contentsOfDirectory("sub"));
  EXPECT_FALSE(Utility::loadDataForPathComponent("sub/file.bin"));
}

// Empty components, ".." whether leading or after a folder, and absolute paths answer nothing from
// both calls, and nothing appears beside the SDK directory.
TEST_F(UtilityFileTest, ComponentsCannotLeaveTheSdkDirectory) {
  for (const char* bad : {"", "../escape", "a/../../escape", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Utility::fullURLForPathComponent(bad));
    EXPECT_FALSE(Utility::createFileAtPathComponent(bad, Bytes{'x'}, true, true));
  }
  EXPECT_FALSE(std::filesystem::exists(Utility::beaconDirectoryURL().parent_path() / "escape"));
}

class UtilityMiscTest : public testsupport::SdkFixture {};

// setObject takes the value, then the key. Setting a known key updates its value but keeps its
// first position, and equality compares order as well as content.
TEST_F(UtilityMiscTest, OrderedDictionaryKeepsFirstInsertionOrder) {
  OrderedDictionary<int> a, b;
  a.setObject(1, "z");
  a.setObject(2, "a");
  a.setObject(3, "z");  // known key: keeps its place
  EXPECT_EQ(a.keys(), (std::vector<std::string>{"z", "a"}));
  EXPECT_EQ(*a.objectForKey("z"), 3);
  EXPECT_EQ(a.count(), 2u);
  b.setObject(2, "a");
  b.setObject(3, "z");
  EXPECT_FALSE(a == b);  // same values, other order
  OrderedDictionary<int> copy = a;
  EXPECT_TRUE(copy == a);
  copy.removeAllObjects();
  EXPECT_EQ(copy.count(), 0u);
  EXPECT_TRUE(copy.keys().empty());
}

// A task waiting on release holds the serial queue, so the 20 ms wait must time out and answer
// false. The submitted task is not cancelled; ran.wait() shows it runs once the queue frees. A
// free queue then returns true well within 10 s.
TEST_F(UtilityMiscTest, DispatchSyncWithTimeoutGivesUpButTheTaskStillRuns) {
  auto queue = platform::DispatchQueue::createSerial("test.timeout");
  testsupport::Latch release, ran;
  // Keep the queue busy until released.
  queue->async([&] { release.wait(); });
  EXPECT_FALSE(DispatcherUtil::dispatchSyncWithTimeout(20ms, queue, [&] { ran.countDown(); }));
  release.countDown();
  EXPECT_TRUE(ran.wait());
  EXPECT_TRUE(DispatcherUtil::dispatchSyncWithTimeout(10s, queue, [] {}));
}

// applicationState is Background while the shared app is hidden and Active otherwise, and
// sharedAppState called from a new thread answers Unknown.
TEST_F(UtilityMiscTest, ApplicationStateFollowsTheThreadAndTheHiddenFlag) {
  auto app = Utility::sharedApp();
  app->setHidden(false);
  EXPECT_EQ(Utility::applicationState(), ApplicationState::Active);
  app->setHidden(true);
  EXPECT_EQ(Utility::applicationState(), ApplicationState::Background);
  app->setHidden(false);
  ApplicationState offMain = ApplicationState::Active;
  std::thread([&] { offMain = Utility::sharedAppState(); }).join();
  EXPECT_EQ(offMain, ApplicationState::Unknown);
}

}  // namespace
}  // namespace beacon
