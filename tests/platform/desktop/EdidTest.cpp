/*
 * Tests parseEdid and edrHeadroom on EDIDs built by makeEdid: identity, name and maximum luminance
 * from a good EDID, the headroom for each luminance code, how the name is cut and cleaned, a
 * stated problem for each kind of damage, and 20000 fuzzed inputs. Each case builds bytes, parses
 * them, and compares the fields or the problem text, always expecting a headroom of at least 1.0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/desktop/Edid.h"
#include "support/EdidBuilder.h"

namespace platform {
namespace {

using testsupport::EdidContents;
using testsupport::makeEdid;

// All other fields keep the builder's defaults.
EdidContents edidNamed(std::string name) {
  EdidContents contents;
  contents.name = std::move(name);
  return contents;
}

TEST(EdidTest, ReadsIdentityNameAndHeadroom) {
  // Fields in order: name, product code, serial number, luminance code.
  const auto info = parseEdid(makeEdid({"Glow XDR", 0xabcd, 0x01020304, 160}));
  EXPECT_TRUE(info.valid);
  EXPECT_EQ(info.problem, "");
  EXPECT_EQ(info.manufacturer, "GLW");
  EXPECT_EQ(info.productCode, 0xabcd);
  EXPECT_EQ(info.serialNumber, 0x01020304u);
  EXPECT_EQ(info.monitorName, "Glow XDR");
  ASSERT_TRUE(info.maxLuminance);
  EXPECT_DOUBLE_EQ(*info.maxLuminance, 1600.0);
  EXPECT_DOUBLE_EQ(edrHeadroom(info), 16.0);
}

TEST(EdidTest, HeadroomFollowsTheLuminanceCode) {
  struct {
    std::optional<std::uint8_t> code;
    double headroom;
  } cases[] = {
      {std::nullopt, 1.0},                          // no HDR metadata
      {0, 1.0},                                     // the block leaves the luminance out
      {32, 1.0},                                    // 100 cd/m2: no headroom
      {10, 1.0},                                    // darker than SDR white: never below 1.0
      {96, 4.0},                                    // 400 cd/m2
      {128, 8.0},                                   // 800 cd/m2
      {159, 50.0 * std::exp2(159 / 32.0) / 100.0},  // just under 16
      {160, 16.0},
      {255, 50.0 * std::exp2(255 / 32.0) / 100.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code ? std::to_string(*c.code) : "none");
    EdidContents contents;
    contents.maxLuminanceCode = c.code;
    EXPECT_DOUBLE_EQ(edrHeadroom(parseEdid(makeEdid(contents))), c.headroom);
  }
  // Code 159 gives about 1566 cd/m2, just below 16.
  EXPECT_LT(edrHeadroom(parseEdid(makeEdid({"A", 1, 1, 159}))), 16.0);
}

TEST(EdidTest, NameEndsAtLineFeedAndFillsThirteenCharacters) {
  // Thirteen characters fill the name field completely, with no line feed to end it.
  EXPECT_EQ(parseEdid(makeEdid(edidNamed("Exactly13Char"))).monitorName, "Exactly13Char");
  // An empty name gives no monitor name at all.
  EXPECT_EQ(parseEdid(makeEdid(edidNamed(""))).monitorName, std::nullopt);
  auto edid = makeEdid(edidNamed("Tab\there"));
  EXPECT_EQ(parseEdid(edid).monitorName, "Tab?here") << "control characters are replaced";
}

TEST(EdidTest, DamagedEdidsGiveHeadroomOneAndSayWhy) {
  const auto good = makeEdid({"Glow XDR", 7, 7, 160});
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    bool baseReadable;
    const char* problem;
  };
  // Changes one byte and leaves the checksums, so a checksum error may show first.
  auto changed = [&](std::size_t at, std::uint8_t value) {
    auto copy = good;
    copy[at] = value;
    return copy;
  };
  // Reseals block 1 after the change, so only the targeted fault is reported.
  auto resealed = [&](std::size_t at, std::uint8_t value) {
    auto copy = changed(at, value);
    testsupport::sealEdidBlock(copy, 1);
    return copy;
  };
  // Where the base block reads, the name survives; the headroom is 1.0 in every case.
  Case cases[] = {
      {"empty", {}, false, "0 bytes, shorter than the 128-byte base block"},
      {"truncated base", std::vector<std::uint8_t>(good.begin(), good.begin() + 127), false,
       "127 bytes, shorter than the 128-byte base block"},
      {"no header", changed(1, 0x00), false, "no EDID header"},
      {"base checksum", changed(20, 0x55), false, "the base block's checksum does not add up"},
      {"extension cut off", std::vector<std::uint8_t>(good.begin(), good.begin() + 200), true,
       "1 extension blocks declared, 0 present"},
      {"extension checksum", changed(130, 0x40), true,
       "the checksum of extension 1 does not add up"},
      {"data block end too small", resealed(130, 2), true,
       "extension 1 gives a data block end of 2"},
      {"data block runs past its end", resealed(132, (7 << 5) | 20), true,
       "a data block of extension 1 runs past its end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto info = parseEdid(c.bytes);
    EXPECT_EQ(info.valid, c.baseReadable);
    EXPECT_EQ(info.problem, c.problem);
    EXPECT_EQ(edrHeadroom(info), 1.0);
    EXPECT_EQ(info.monitorName.has_value(), c.baseReadable);
  }
}

TEST(EdidTest, ShortHdrBlockWithoutLuminanceIsNoHdr) {
  // Extended tag 6 with only the transfer functions and the metadata type: no luminance.
  auto edid = makeEdid({"Short", 1, 1, 160});
  // Tag 7 with 3 bytes: the extended tag, the transfer functions and the metadata type.
  edid[132] = (7 << 5) | 3;
  // The blocks end at 4 + 1 + 3 = 8, right after this short block.
  edid[130] = 8;
  testsupport::sealEdidBlock(edid, 1);
  const auto info = parseEdid(edid);
  EXPECT_EQ(info.problem, "");
  EXPECT_FALSE(info.maxLuminance);
}

// Random bytes, random truncations and random corruption of a good EDID: the parser must stay
// inside the buffer (the sanitizer builds watch that) and answer a headroom of at least 1.0.
TEST(EdidTest, FuzzedInputNeverBreaksTheParser) {
  // A fixed seed makes any failure repeat.
  std::mt19937 random(20240611);
  const auto good = makeEdid({"Fuzz", 3, 3, 160});
  auto check = [](const std::vector<std::uint8_t>& bytes) {
    const auto info = parseEdid(bytes);
    const double headroom = edrHeadroom(info);
    ASSERT_TRUE(std::isfinite(headroom));
    ASSERT_GE(headroom, 1.0);
    if (!info.valid) {
      ASSERT_FALSE(info.monitorName);
    }
  };
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> bytes;
    switch (round % 3) {
      case 0: {  // noise of any length, sometimes behind a valid header
        bytes.resize(random() % 600);
        for (auto& b : bytes)
          b = static_cast<std::uint8_t>(random());
        // Half the time a valid 8-byte header leads the noise.
        if (bytes.size() >= 8 && random() % 2)
          std::copy(good.begin(), good.begin() + 8, bytes.begin());
        break;
      }
      case 1:  // a good EDID cut anywhere
        // Any length from 0 to the whole EDID.
        bytes.assign(good.begin(), good.begin() + random() % (good.size() + 1));
        break;
      default: {  // a good EDID with a few bytes changed, checksums made to hold again
        bytes = good;
        for (int n = 1 + random() % 4; n > 0; --n)
          bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        // Byte 126, the extension count, becomes 0 to 3 while only one extension is present.
        bytes[126] = static_cast<std::uint8_t>(random() % 4);
        // Both blocks are resealed so the changes get past the checksum checks.
        testsupport::sealEdidBlock(bytes, 0);
        testsupport::sealEdidBlock(bytes, 1);
        break;
      }
    }
    check(bytes);
  }
}

}  // namespace
}  // namespace platform
