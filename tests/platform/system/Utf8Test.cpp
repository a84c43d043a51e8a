/*
 * Checks decodeUtf8 and isValidUtf8 against one well-formed sequence of each length from one to
 * four bytes and against malformed forms: overlong, surrogate, beyond U+10FFFF, cut short and a
 * lone continuation byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/system/Utf8.h"

namespace platform {
namespace {

TEST(Utf8Test, DecodesWellFormedSequencesAndRefusesTheRest) {
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t codePoint;
    std::size_t length;
  } cases[] = {
      {"ASCII", "A", 0x41, 1},
      {"two bytes", "\xC3\xA9", 0xE9, 2},
      {"three bytes", "\xE2\x82\xAC", 0x20AC, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"overlong", "\xC0\xAF", kInvalidUtf8, 1},
      {"a surrogate", "\xED\xA0\x80", kInvalidUtf8, 1},
      {"past U+10FFFF", "\xF4\x90\x80\x80", kInvalidUtf8, 1},
      {"cut short", "\xE2\x82", kInvalidUtf8, 1},
      {"a lone continuation byte", "\x80", kInvalidUtf8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::size_t length = 0;
    // A malformed sequence yields kInvalidUtf8 with a length of 1, and isValidUtf8 must agree with
    // the decoder case by case.
    EXPECT_EQ(decodeUtf8(c.text, 0, length), c.codePoint);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(isValidUtf8(c.text), c.codePoint != kInvalidUtf8);
  }
  // Empty text is valid, and a single bad byte anywhere makes the whole text invalid.
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_FALSE(isValidUtf8("valid until \xFF here"));
}

}  // namespace
}  // namespace platform
