/*
 * Checks `Compression::compressData` against zlib: output must start with the gzip magic bytes and
 * inflate back to the input, while empty and one-byte inputs give no result. `gunzip` decodes with
 * zlib directly, independent of the code under test.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "Beacon/Internals/Util/Compression.h"
#include "support/LogCapture.h"
#include "support/SdkFixture.h"

namespace beacon {
namespace {

Bytes gunzip(const Bytes& compressed) {
  z_stream s{};
  // A `windowBits` value of 31 is 15 plus 16, which makes zlib accept only the gzip wrapper.
  EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
  // A single `Z_FINISH` call needs the whole output to fit. 1 MiB is far above the largest input,
  // 200 copies of a 44-byte string (8,800 bytes).
  Bytes out(1 << 20);
  s.next_in = const_cast<Bytef*>(compressed.data());
  s.avail_in = static_cast<uInt>(compressed.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  inflateEnd(&s);
  return out;
}

class CompressionTest : public testsupport::SdkFixture {};

TEST_F(CompressionTest, OutputIsGzipThatInflatesToTheInput) {
  // The fixed seed makes the noisy bytes the same on every run.
  std::mt19937 rng(7);
  const std::string json = R"({"logs":[{"type":"event","name":"clicked"}]})";
  Bytes repetitive;
  for (int i = 0; i < 200; ++i)
    repetitive.insert(repetitive.end(), json.begin(), json.end());
  Bytes noisy(4096);  // random bytes barely shrink but still fit the 1% margin
  for (auto& b : noisy)
    b = static_cast<std::uint8_t>(rng());
  for (const Bytes& input : {repetitive, noisy}) {
    auto compressed = Compression::compressData(input);
    ASSERT_TRUE(compressed);
    ASSERT_GE(compressed->size(), 2u);
    EXPECT_EQ((*compressed)[0], 0x1f);  // gzip magic
    EXPECT_EQ((*compressed)[1], 0x8b);
    EXPECT_EQ(gunzip(*compressed), input);
  }
}

TEST_F(CompressionTest, EmptyInputAndOneByteFail) {
  testsupport::LogCapture logs;
  EXPECT_FALSE(Compression::compressData(Bytes{}));
  EXPECT_FALSE(Compression::compressData(Bytes{'x'}));
  // Only the one-byte input logs this error; the empty input fails silently, as the entry count
  // below confirms.
  EXPECT_TRUE(logs.waitFor(LogLevel::Error, "Deflate failed with error: No progress is possible."));
  EXPECT_EQ(logs.entries().size(), 1u);  // empty input fails without a message
}

}  // namespace
}  // namespace beacon
