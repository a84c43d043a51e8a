/*
 * Tests the property list Value type and its XML writer and reader. Value holds one kind: boolean,
 * integer, real, string, data, date, array or dictionary. toXml writes a Value, fromXml parses
 * text back or returns nullopt with a reason, and findUncarriedCharacter describes text the writer
 * has to drop. The tests cover constructor choice and equality, nested round trips of every kind,
 * XML 1.0 character rules, bit-exact reals, millisecond dates, input from other writers and
 * rejection of damaged documents. A final check has Python's plistlib read the written file and
 * print a listing that must match listValue's listing of this reader's result.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "platform/system/Paths.h"
#include "platform/system/PropertyList.h"
#include "support/TempHome.h"

namespace {

using namespace std::chrono_literals;
using platform::plist::Array;
using platform::plist::Data;
using platform::plist::Date;
using platform::plist::Dictionary;
using platform::plist::Value;

// 2024-01-31T23:59:59Z
constexpr Date kSampleDate{std::chrono::seconds{1706745599}};

static_assert(!std::is_constructible_v<Value, int*>, "a pointer must not become a boolean");
static_assert(!std::is_constructible_v<Value, const void*>);

// A string literal would otherwise decay to a pointer and become a boolean. A null const char*
// gives an empty string. char and uint8_t become integers, an unsigned 64-bit maximum clamps to
// the signed maximum, and a float widens to a double.
TEST(PlistValueTest, ConstructorsPickTheKindCallersExpect) {
  EXPECT_TRUE(Value("text").isString());  // not a boolean
  EXPECT_EQ(*Value("text").asString(), "text");
  EXPECT_TRUE(Value(std::string_view("view")).isString());
  EXPECT_EQ(*Value(static_cast<const char*>(nullptr)).asString(), "");
  EXPECT_TRUE(Value(true).isBool());
  EXPECT_EQ(Value('A').asInteger(), 65);
  EXPECT_EQ(Value(std::uint8_t{200}).asInteger(), 200);
  EXPECT_EQ(Value(std::numeric_limits<std::uint64_t>::max()).asInteger(),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(Value(1.5f).asDouble(), 1.5);
  EXPECT_TRUE(Value(kSampleDate).isDate());
  EXPECT_TRUE(Value(Data{1, 2}).isData());
  EXPECT_TRUE(Value().isBool());
}

// isNumber covers booleans, integers and reals. Accessors convert only integer to double: 3 reads
// as 3.0, but 3.5 has no integer and true has no integer. Pointer accessors return nullptr for any
// other kind. Equality requires the same kind, so 1, 1.0 and true all differ, while NaN equals
// NaN.
TEST(PlistValueTest, KindsAccessorsAndEquality) {
  EXPECT_TRUE(Value(true).isNumber());
  EXPECT_TRUE(Value(3).isNumber());
  EXPECT_TRUE(Value(3.5).isNumber());
  EXPECT_FALSE(Value("3").isNumber());

  EXPECT_EQ(Value(3).asDouble(), 3.0);
  EXPECT_EQ(Value(3.5).asInteger(), std::nullopt);
  EXPECT_EQ(Value(true).asInteger(), std::nullopt);
  EXPECT_EQ(Value(1).asBool(), std::nullopt);
  EXPECT_EQ(Value(1).asString(), nullptr);
  EXPECT_EQ(Value("x").asArray(), nullptr);

  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value(true));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_EQ(Value(std::nan("")), Value(std::nan("")));
  EXPECT_EQ(Value(Array{1, "a"}), Value(Array{1, "a"}));
  EXPECT_NE(Value(Array{1, "a"}), Value(Array{1, "b"}));
  EXPECT_NE(Value(Dictionary{{"k", 1}}), Value(Dictionary{{"k", 2}}));

  // asDictionary and asArray return pointers into the stored value, so editing through them
  // changes v in place.
  Value v(Dictionary{{"list", Array{}}});
  v.asDictionary()->at("list").asArray()->push_back("added");
  EXPECT_EQ(v, Value(Dictionary{{"list", Array{"added"}}}));
}

// Builds one dictionary holding edge cases of every kind for the round-trip and plistlib tests. It
// includes 64-bit integer extremes, the smallest subnormal double, infinities and NaN, markup
// characters including ]]>, multibyte UTF-8, tab, newline and carriage return, data holding all
// 256 byte values, and dates with fractions of a second or before the epoch. It also has an empty
// key and a key that needs escaping.
Value everyKind() {
  Data allBytes;
  for (int i = 0; i < 256; ++i)
    allBytes.push_back(static_cast<std::uint8_t>(i));
  return Dictionary{
      {"bools", Array{true, false}},
      {"integers", Array{0, -1, std::numeric_limits<std::int64_t>::min(),
                         std::numeric_limits<std::int64_t>::max()}},
      {"reals", Array{0.1, -2.5e-300, 1e308, 5e-324, std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(), std::nan("")}},
      {"strings", Array{"", "   ", "<a href=\"x\">&amp;</a> 'quoted' ]]>", "Grüße, 日本語, 🎉",
                        "tab\tline\nreturn\r\n end"}},
      {"data", Array{Data{}, Data{0xde, 0xad, 0xbe, 0xef}, allBytes}},
      {"dates", Array{kSampleDate, kSampleDate + 250ms, Date{-1500ms}, Date{}}},
      {"nested", Array{Array{}, Dictionary{}, Array{Dictionary{{"deep", Array{Array{1}}}}}}},
      {"", "empty key"},
      {"key <&> \"", "special key"},
  };
}

TEST(PlistXmlTest, EveryKindRoundTripsNested) {
  const Value original = everyKind();
  // The second toXml of the parsed value must match this text exactly, which shows the writer's
  // output depends only on the value.
  const std::string xml = platform::plist::toXml(original);
  std::string error;
  std::optional<Value> read = platform::plist::fromXml(xml, &error);
  ASSERT_TRUE(read) << error << "\n" << xml;
  EXPECT_EQ(error, "");
  EXPECT_EQ(*read, original) << xml;
  // Writing what was read gives the same text.
  EXPECT_EQ(platform::plist::toXml(*read), xml);
  // NUL cannot be written; the rest of the string survives.
  EXPECT_EQ(platform::plist::fromXml(platform::plist::toXml(std::string("before\0after", 12))),
            Value("beforeafter"));
  // Every root kind, not only dictionaries.
  for (const Value& root : *original.asDictionary()->at("reals").asArray()) {
    // Each real becomes the root by itself, NaN and the infinities included, so writing is not
    // tied to a dictionary root.
    EXPECT_EQ(platform::plist::fromXml(platform::plist::toXml(root)), root);
  }
}

// Every case is written both as a string and as a dictionary key. Permitted text, including DEL
// and C1 controls, survives unchanged. C0 controls, NUL and the two noncharacters are dropped and
// reported. Malformed UTF-8 gives one U+FFFD per byte, so the two-byte overlong form yields two
// and the four-byte sequence yields four, and it is not reported.
TEST(PlistXmlTest, WritesOnlyWhatXml10Allows) {
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string text;
    std::string readBack;
    bool uncarried;  // findUncarriedCharacter names it, and stores refuse it
  } cases[] = {
      {"tab, line feed, return", "a\tb\nc\rd\r\n", "a\tb\nc\rd\r\n", false},
      {"delete and C1 controls", "\x7F \xC2\x85", "\x7F \xC2\x85", false},
      {"well-formed text", "Grüße 🎉 " + replacement, "Grüße 🎉 " + replacement, false},
      {"C0 controls",
       "a\x01"
       "b\x1F",
       "ab", true},
      {"NUL", std::string("a\0b", 3), "ab", true},
      {"U+FFFE", "a\xEF\xBF\xBE", "a", true},
      {"U+FFFF",
       "\xEF\xBF\xBF"
       "b",
       "b", true},
      {"stray continuation byte", "a\x80z", "a" + replacement + "z", false},
      {"byte that never starts a character", "\xFF", replacement, false},
      {"overlong form", "\xC0\xAF", replacement + replacement, false},
      {"surrogate", "\xED\xA0\x80", replacement + replacement + replacement, false},
      {"truncated sequence", "ok\xE2\x82", "ok" + replacement + replacement, false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", replacement + replacement + replacement + replacement,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool asKey : {false, true}) {
      SCOPED_TRACE(asKey ? "key" : "string");
      // As a key, the text maps to 1 so that the dictionary is otherwise trivial.
      const Value value = asKey ? Value(Dictionary{{c.text, 1}}) : Value(c.text);
      const Value expected = asKey ? Value(Dictionary{{c.readBack, 1}}) : Value(c.readBack);
      const std::string xml = platform::plist::toXml(value);
      EXPECT_EQ(platform::plist::fromXml(xml), expected) << xml;
      EXPECT_EQ(platform::plist::findUncarriedCharacter(value).has_value(), c.uncarried);
      // No character reference but the one for a carriage return, no raw control character but
      // tab and line feed.
      for (std::size_t at = xml.find("&#"); at != std::string::npos; at = xml.find("&#", at + 1))
        EXPECT_EQ(xml.compare(at, 5, "&#13;"), 0) << xml;
      // Every byte of a multibyte UTF-8 sequence is at least 0x80, so this fails only on a raw
      // control byte other than tab and line feed.
      for (const char ch : xml) {
        const auto byte = static_cast<unsigned char>(ch);
        EXPECT_TRUE(byte >= 0x20 || ch == '\t' || ch == '\n') << static_cast<int>(byte);
      }
    }
  }
  // The description names the character and where it is.
  EXPECT_EQ(platform::plist::findUncarriedCharacter(
                Dictionary{{"outer", Array{"fine", Dictionary{{"inner", "x\x1B"}}}}}),
            "U+001B in the string under the key 'inner'");
  EXPECT_EQ(platform::plist::findUncarriedCharacter(Dictionary{{"bad\x02key", 1}}),
            "U+0002 in a key");
}

// One line per value, with strings, keys and data in hexadecimal, reals by their bits and dates
// in whole seconds: the same listing as the script below prints for what Python reads.
void listValue(const Value& value, const std::string& path, std::string& out) {
  // Each byte is cast to unsigned char so that a byte such as 0xff prints as two lowercase digits
  // instead of a sign-extended value. digits holds the two digits and the terminating NUL.
  const auto hex = [](std::string_view bytes) {
    std::string text;
    char digits[3];
    for (const char c : bytes) {
      std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
      text += digits;
    }
    return text;
  };
  out += path + " ";
  switch (value.kind()) {
    case Value::Kind::Boolean:
      out += std::string("bool:") + (*value.asBool() ? "1" : "0") + "\n";
      break;
    case Value::Kind::Integer:
      out += "int:" + std::to_string(*value.asInteger()) + "\n";
      break;
    case Value::Kind::Real: {
      const double x = *value.asDouble();
      char bits[17];
      // Prints the IEEE bit pattern most significant digit first, the same as
      // struct.pack(">d").hex() in the script; for example, 1.0 prints as 3ff0000000000000. NaN is
      // printed as "nan" so that payload bits cannot make the listings differ.
      std::snprintf(bits, sizeof bits, "%016llx",
                    static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(x)));
      out += std::string("real:") + (std::isnan(x) ? "nan" : bits) + "\n";
      break;
    }
    case Value::Kind::String:
      out += "str:" + hex(*value.asString()) + "\n";
      break;
    case Value::Kind::Data: {
      const Data& data = *value.asData();
      out +=
          "data:" + hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())) +
          "\n";
      break;
    }
    case Value::Kind::Date:
      // Rounds down to whole seconds, so -1500 ms lists as -2, not -1.
      out += "date:" +
             std::to_string(std::chrono::floor<std::chrono::seconds>(*value.asDate())
                                .time_since_epoch()
                                .count()) +
             "\n";
      break;
    case Value::Kind::Array: {
      const Array& array = *value.asArray();
      out += "array:" + std::to_string(array.size()) + "\n";
      for (std::size_t i = 0; i < array.size(); ++i)
        listValue(array[i], path + "/" + std::to_string(i), out);
      break;
    }
    case Value::Kind::Dictionary: {
      const Dictionary& dictionary = *value.asDictionary();
      out += "dict:" + std::to_string(dictionary.size()) + "\n";
      // The script sorts keys by their UTF-8 bytes, so the two listings agree only when Dictionary
      // iterates in that same byte order.
      for (const auto& [key, element] : dictionary)
        listValue(element, path + "/" + hex(key), out);
      break;
    }
  }
}

// Mirrors listValue line for line. bool is tested before int because a Python bool is also an int.
// An unexpected type exits with a non-zero status, which the test's exit check catches.
constexpr const char* kListingScript = R"(import calendar, datetime, math, plistlib, struct, sys

def listing(value, path, out):
    if isinstance(value, bool):
        out.append(f"{path} bool:{int(value)}")
    elif isinstance(value, int):
        out.append(f"{path} int:{value}")
    elif isinstance(value, float):
        out.append(f"{path} real:" + ("nan" if math.isnan(value) else struct.pack(">d", value).hex()))
    elif isinstance(value, str):
        out.append(f"{path} str:" + value.encode("utf-8").hex())
    elif isinstance(value, bytes):
        out.append(f"{path} data:" + value.hex())
    elif isinstance(value, datetime.datetime):
        out.append(f"{path} date:{calendar.timegm(value.utctimetuple())}")
    elif isinstance(value, list):
        out.append(f"{path} array:{len(value)}")
        for i, element in enumerate(value):
            listing(element, f"{path}/{i}", out)
    elif isinstance(value, dict):
        out.append(f"{path} dict:{len(value)}")
        for key in sorted(value, key=lambda k: k.encode("utf-8")):
            listing(value[key], path + "/" + key.encode("utf-8").hex(), out)
    else:
        sys.exit("unexpected " + repr(type(value)))

with open(sys.argv[1], "rb") as f:
    lines = []
    listing(plistlib.load(f), "", lines)
    print("\n".join(lines))
)";

// Skipped rather than failed when python3 or plistlib is missing.
TEST(PlistXmlTest, AStandardReaderReadsWhatWeWrite) {
  if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 with plistlib is not installed; the check by a standard reader "
                    "needs it";
  }
  Value value = everyKind();
  // That reader takes dates to the second only; the milliseconds this writer keeps are checked
  // by the round-trip tests.
  Array& dates = *value.asDictionary()->at("dates").asArray();
  // The date pass keeps only dates on a whole second. Date{-1500ms} leaves a remainder of -500 ms,
  // so it goes, along with the +250 ms date, leaving kSampleDate and Date{}.
  std::erase_if(dates, [](const Value& date) {
    return date.asDate()->time_since_epoch() % std::chrono::seconds(1) != Date::duration::zero();
  });
  ASSERT_EQ(dates.size(), 2u);
  // Text that used to make readers refuse the whole file, and a secret store's shape.
  value.asDictionary()->emplace(
      "damaged text", Array{"invalid \xFF\xC0\xAF\xED\xA0\x80 UTF-8", "control \x01\x1F\x7F"});
  value.asDictionary()->emplace("secrets", Dictionary{{"account", Data{1, 2, 3}}});

  testsupport::TempDir dir;
  const auto file = dir.path() / "written.plist";
  const auto script = dir.path() / "listing.py";
  ASSERT_TRUE(platform::writeFileAtomically(file, platform::plist::toXml(value)));
  ASSERT_TRUE(platform::writeFileAtomically(script, kListingScript));

  // stderr is merged into the pipe so that a Python traceback appears in the failure message.
  FILE* pipe = ::popen(("python3 " + script.string() + " " + file.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  // pclose gives a wait status, decoded with WIFEXITED and WEXITSTATUS. Any non-zero exit,
  // including from the script's unexpected-type branch, fails here.
  const int status = ::pclose(pipe);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;

  // Python's listing is compared with a listing of this reader's own reading of the same file, not
  // of the original value. Both sides therefore see the same replaced and dropped characters.
  std::optional<Value> ours = platform::plist::fromXml(*platform::readFile(file));
  ASSERT_TRUE(ours);
  std::string expected;
  listValue(*ours, "", expected);
  EXPECT_EQ(output, expected);
  // What was written is what was meant, apart from the characters XML cannot carry.
  Value meant = value;
  // The six invalid bytes become six U+FFFD characters. Of the controls, the two C0 bytes are
  // dropped and DEL is kept.
  meant.asDictionary()->at("damaged text") = Array{
      "invalid \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD UTF-8",
      "control \x7F"};
  EXPECT_EQ(*ours, meant);
}

// memcmp compares the bits themselves, because == treats -0.0 and 0.0 as equal. The cases include
// the smallest normal double, the largest double and a negative subnormal.
TEST(PlistXmlTest, RealsReadBackBitForBit) {
  const double cases[] = {0.1,
                          1.0 / 3.0,
                          -0.0,
                          123456789.125,
                          2.2250738585072014e-308,
                          std::numeric_limits<double>::max(),
                          -4.9406564584124654e-324};
  for (double x : cases) {
    SCOPED_TRACE(x);
    std::optional<Value> read = platform::plist::fromXml(platform::plist::toXml(Value(x)));
    ASSERT_TRUE(read && read->isReal());
    const double y = *read->asDouble();
    EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << y;
  }
}

// Times are written in UTC, with three millisecond digits only when the fraction is non-zero. A
// time before the epoch rounds down, so -1500 ms is written as second 58 plus 500 ms.
TEST(PlistXmlTest, DatesAreUtcWithMillisecondsOnlyWhenNeeded) {
  struct Case {
    Date date;
    const char* text;
  } cases[] = {
      {kSampleDate, "<date>2024-01-31T23:59:59Z</date>"},
      {kSampleDate + 7ms, "<date>2024-01-31T23:59:59.007Z</date>"},
      {Date{-1500ms}, "<date>1969-12-31T23:59:58.500Z</date>"},
      {Date{}, "<date>1970-01-01T00:00:00Z</date>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_NE(platform::plist::toXml(Value(c.date)).find(c.text), std::string::npos)
        << platform::plist::toXml(Value(c.date));
  }
}

// Wraps a fragment in a plist root so that a case only needs the value element.
std::optional<Value> parseValue(const std::string& inner, std::string* error = nullptr) {
  return platform::plist::fromXml("<plist version=\"1.0\">" + inner + "</plist>", error);
}

// Reading is lenient in several ways. Fractions of any length are truncated to milliseconds, so
// .123999999 gives 123, not 124. Dates beyond Date's range clamp to Date::max(). Whitespace is
// allowed around values, and a signed hexadecimal integer is accepted (0x1F = 31). An overflowing
// real becomes infinity. Base64 may contain whitespace or lack padding. CDATA, character
// references and comments are handled.
TEST(PlistXmlTest, ReadsWhatOtherWritersProduce) {
  struct Case {
    const char* xml;
    Value expected;
  } cases[] = {
      {"<date>2024-01-31T23:59:59.5Z</date>", Value(kSampleDate + 500ms)},
      {"<date> 2024-01-31T23:59:59.123999999Z </date>", Value(kSampleDate + 123ms)},
      {"<date>3000-01-01T00:00:00Z</date>", Value(Date::max())},  // beyond the range: clamped
      {"<integer> +0x1F </integer>", Value(31)},
      {"<integer>-9223372036854775808</integer>", Value(std::numeric_limits<std::int64_t>::min())},
      {"<real>1E3</real>", Value(1000.0)},
      {"<real>-INF</real>", Value(-std::numeric_limits<double>::infinity())},
      {"<real>1e999</real>", Value(std::numeric_limits<double>::infinity())},
      {"<data>\n\t3q2+\n\t7w==\n</data>", Value(Data{0xde, 0xad, 0xbe, 0xef})},
      {"<data>3q2+7w</data>", Value(Data{0xde, 0xad, 0xbe, 0xef})},
      {"<string/>", Value("")},
      {"<string><![CDATA[<raw> & ]]>text&#13;</string>", Value("<raw> & text\r")},
      {"<dict><!-- note --><key>a</key><integer>1</integer><key>a</key><true/></dict>",
       Value(Dictionary{{"a", true}})},  // a repeated key keeps its last value
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    std::string error;
    std::optional<Value> read = parseValue(c.xml, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(*read, c.expected);
  }

  // An XML declaration and a DOCTYPE before the plist root are accepted and ignored in the result.
  const char* infoPlist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST 1.0//EN\" \"http://example.com/p.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n\t<key>Name</key>\n\t<string>Glowmark</string>\n"
      "\t<key>Agent</key>\n\t<true/>\n</dict>\n</plist>\n";
  EXPECT_EQ(platform::plist::fromXml(infoPlist),
            Value(Dictionary{{"Name", "Glowmark"}, {"Agent", true}}));
}

// The 2000-deep array nesting must be refused by a depth limit rather than parsed.
TEST(PlistXmlTest, DamagedDocumentsAreRejectedWithAReason) {
  std::string deep;
  for (int i = 0; i < 2000; ++i)
    deep += "<array>";
  for (int i = 0; i < 2000; ++i)
    deep += "</array>";
  struct Case {
    const char* name;
    std::string xml;
  } cases[] = {
      {"empty input", ""},
      {"not XML", "this is not a property list"},
      {"truncated", "<plist><dict><key>a</key><string>b</string>"},
      {"wrong root", "<root><string>x</string></root>"},
      {"two roots", "<plist><true/></plist><plist><true/></plist>"},
      {"no value", "<plist></plist>"},
      {"two values", "<plist><true/><false/></plist>"},
      {"text beside the value", "<plist>stray<true/></plist>"},
      {"unknown element", "<plist><number>1</number></plist>"},
      {"key outside a dictionary", "<plist><key>a</key></plist>"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>"},
      {"key after key", "<plist><dict><key>a</key><key>b</key><true/></dict></plist>"},
      {"value without key", "<plist><dict><string>x</string></dict></plist>"},
      {"text in a dictionary", "<plist><dict>text<key>a</key><true/></dict></plist>"},
      {"element in a string", "<plist><string>a<b/></string></plist>"},
      {"element in a key", "<plist><dict><key><true/></key><true/></dict></plist>"},
      {"empty integer", "<plist><integer/></plist>"},
      {"bad integer", "<plist><integer>12a</integer></plist>"},
      {"integer too large", "<plist><integer>9223372036854775808</integer></plist>"},
      {"bad real", "<plist><real>1.2.3</real></plist>"},
      {"empty real", "<plist><real></real></plist>"},
      {"bad Base64 character", "<plist><data>ab$d</data></plist>"},
      {"Base64 lone digit", "<plist><data>QUJDR</data></plist>"},
      {"Base64 data after padding", "<plist><data>QQ==QQ==</data></plist>"},
      {"date without zone", "<plist><date>2024-01-31T23:59:59</date></plist>"},
      {"date with a bad month", "<plist><date>2024-13-01T00:00:00Z</date></plist>"},
      {"date with a bad day", "<plist><date>2023-02-29T00:00:00Z</date></plist>"},
      {"date with a bad hour", "<plist><date>2024-01-01T24:00:00Z</date></plist>"},
      {"date in words", "<plist><date>yesterday</date></plist>"},
      {"date with empty fraction", "<plist><date>2024-01-01T00:00:00.Z</date></plist>"},
      {"nesting too deep", "<plist>" + deep + "</plist>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(platform::plist::fromXml(c.xml, &error), std::nullopt);
    EXPECT_NE(error, "");
    // The error pointer may be null, and the result must not depend on whether a reason is
    // collected.
    EXPECT_EQ(platform::plist::fromXml(c.xml, nullptr), std::nullopt);
  }
}

}  // namespace
