/*
 * Turns EDID bytes into an EdidInfo. The base block must be long enough, carry the header and pass
 * its checksum before any field is read; until then only `problem` is set and `valid` stays false.
 * Once it passes, identity and name come from the base block. Then each extension block that is
 * both declared and present is walked: one with a bad checksum is skipped, and a CTA one may
 * supply the HDR luminance. Later problems are added with addProblem and leave `valid` true.
 */
#include "platform/desktop/Edid.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace platform {
namespace {

constexpr std::size_t kBlockSize = 128;
constexpr std::uint8_t kHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
// The four 18-byte descriptors of the base block.
constexpr std::size_t kFirstDescriptor = 54;
constexpr std::size_t kDescriptorSize = 18;
constexpr std::uint8_t kMonitorNameTag = 0xfc;
constexpr std::size_t kExtensionCountOffset = 126;
// CTA-861 extension block and its data blocks.
constexpr std::uint8_t kCtaExtensionTag = 0x02;
constexpr std::uint8_t kExtendedDataBlockTag = 7;
constexpr std::uint8_t kHdrStaticMetadataTag = 6;

// A block holds when all its bytes sum to a multiple of 256; 128 bytes of at most 255 each cannot
// overflow the unsigned sum.
bool checksumHolds(std::span<const std::uint8_t> block) {
  const unsigned sum = std::accumulate(block.begin(), block.end(), 0u);
  return sum % 256 == 0;
}

// Problems are joined with "; ", so a single log line can report several damaged extensions.
void addProblem(EdidInfo& info, const std::string& problem) {
  if (!info.problem.empty()) info.problem += "; ";
  info.problem += problem;
}

// Three 5-bit letters packed high byte first, where 1 is 'A' and 26 is 'Z', and anything else
// becomes '?'. For example, 0x04 0x21 packs 0x0421, which gives letters 1, 1 and 1, so "AAA".
std::string manufacturerId(std::uint8_t high, std::uint8_t low) {
  const unsigned packed = (unsigned{high} << 8) | low;
  std::string id;
  for (int shift : {10, 5, 0}) {
    const unsigned letter = (packed >> shift) & 0x1f;
    id += letter >= 1 && letter <= 26 ? static_cast<char>('A' + letter - 1) : '?';
  }
  return id;
}

std::optional<std::string> monitorName(std::span<const std::uint8_t> base) {
  for (std::size_t i = 0; i < 4; ++i) {
    auto d = base.subspan(kFirstDescriptor + i * kDescriptorSize, kDescriptorSize);
    // A display descriptor starts with three zero bytes; its fourth names its kind.
    if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != kMonitorNameTag) continue;
    std::string name;
    // The text starts at byte 5 and ends at a line feed or at the descriptor's end, so it is at
    // most 13 characters; unprintable bytes become '?'.
    for (std::size_t j = 5; j < kDescriptorSize && d[j] != 0x0a; ++j)
      name += d[j] >= 0x20 && d[j] < 0x7f ? static_cast<char>(d[j]) : '?';
    // Trailing padding spaces are trimmed; a name of only spaces counts as absent, and the search
    // goes on to the next descriptor.
    while (!name.empty() && name.back() == ' ')
      name.pop_back();
    if (!name.empty()) return name;
  }
  return std::nullopt;
}

// The data block collection of a CTA-861 extension: reads the desired maximum luminance of the
// first HDR static metadata block.
void readCtaExtension(std::span<const std::uint8_t> block, std::size_t index, EdidInfo& info) {
  const std::size_t end = block[2];  // where the detailed timings start, 0 for none
  if (end == 0) return;
  // Byte 127 is the checksum, so a valid end lies from 4 to 127 and every read stays inside the
  // block.
  if (end < 4 || end > kBlockSize - 1) {
    addProblem(info, fmt::format("extension {} gives a data block end of {}", index, end));
    return;
  }
  for (std::size_t pos = 4; pos < end;) {
    // The header byte holds the tag in its top three bits and the payload length (at most 31) in
    // its low five.
    const unsigned tag = block[pos] >> 5;
    const std::size_t length = block[pos] & 0x1f;
    // A payload that would cross `end` stops this extension; a luminance already found is kept.
    if (pos + 1 + length > end) {
      addProblem(info, fmt::format("a data block of extension {} runs past its end", index));
      return;
    }
    auto payload = block.subspan(pos + 1, length);
    // Extended tag, electro-optical transfer functions, metadata descriptors, then the desired
    // maximum luminance code.
    if (tag == kExtendedDataBlockTag && length >= 4 && payload[0] == kHdrStaticMetadataTag &&
        !info.maxLuminance && payload[3] != 0) {
      // Only the first block with a non-zero code sets the value. For example, code 128 gives 50 ×
      // 2^4 = 800 cd/m2.
      info.maxLuminance = 50.0 * std::exp2(payload[3] / 32.0);
    }
    pos += 1 + length;
  }
}

}  // namespace

EdidInfo parseEdid(std::span<const std::uint8_t> bytes) {
  EdidInfo info;
  if (bytes.size() < kBlockSize) {
    info.problem =
        fmt::format("{} bytes, shorter than the {}-byte base block", bytes.size(), kBlockSize);
    return info;
  }
  auto base = bytes.first(kBlockSize);
  if (!std::equal(std::begin(kHeader), std::end(kHeader), base.begin())) {
    info.problem = "no EDID header";
    return info;
  }
  if (!checksumHolds(base)) {
    info.problem = "the base block's checksum does not add up";
    return info;
  }
  info.valid = true;
  info.manufacturer = manufacturerId(base[8], base[9]);
  // Little-endian, like the serial number below.
  info.productCode = static_cast<std::uint16_t>(base[10] | (base[11] << 8));
  info.serialNumber = static_cast<std::uint32_t>(base[12]) | (std::uint32_t{base[13]} << 8) |
                      (std::uint32_t{base[14]} << 16) | (std::uint32_t{base[15]} << 24);
  info.monitorName = monitorName(base);

  const std::size_t declared = base[kExtensionCountOffset];
  // A trailing partial block is dropped by the division; for example, 300 bytes give 300/128 − 1 =
  // 1 present extension.
  const std::size_t present = bytes.size() / kBlockSize - 1;
  if (declared > present) {
    addProblem(info, fmt::format("{} extension blocks declared, {} present", declared, present));
  }
  // Only blocks that are both declared and present are visited, so nothing past `bytes` is read.
  for (std::size_t i = 1; i <= std::min(declared, present); ++i) {
    auto block = bytes.subspan(i * kBlockSize, kBlockSize);
    if (!checksumHolds(block)) {
      addProblem(info, fmt::format("the checksum of extension {} does not add up", i));
      continue;
    }
    if (block[0] == kCtaExtensionTag) readCtaExtension(block, i, info);
  }
  return info;
}

// For example, 800 cd/m2 gives 8.0, while 60 cd/m2 would give 0.6 and is raised to 1.0.
double edrHeadroom(const EdidInfo& edid) {
  if (!edid.maxLuminance) return 1.0;
  return std::max(1.0, *edid.maxLuminance / kReferenceWhiteLuminance);
}

}  // namespace platform
