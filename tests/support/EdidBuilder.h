// Well-formed EDIDs for tests, with or without the HDR static metadata of a CTA-861 extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct EdidContents {
  std::string name = "Test Monitor";  // up to 13 characters
  std::uint16_t productCode = 0x1234;
  std::uint32_t serialNumber = 1;
  // The desired maximum luminance code of the HDR block (160 is 1,600 cd/m2); without one the
  // EDID has no extension.
  std::optional<std::uint8_t> maxLuminanceCode;
};

// Makes the last byte of a 128-byte block its checksum.
inline void sealEdidBlock(std::vector<std::uint8_t>& edid, std::size_t block) {
  unsigned sum = 0;
  for (std::size_t i = block * 128; i < block * 128 + 127; ++i)
    sum += edid[i];
  edid[block * 128 + 127] = static_cast<std::uint8_t>((256 - sum % 256) % 256);
}

inline std::vector<std::uint8_t> makeEdid(const EdidContents& contents = {}) {
  std::vector<std::uint8_t> edid(128, 0);
  const std::uint8_t header[] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
  std::copy(std::begin(header), std::end(header), edid.begin());
  edid[8] = 0x1d;  // "GLW": G=7, L=12, W=23 packed in five bits each
  edid[9] = 0x97;
  edid[10] = contents.productCode & 0xff;
  edid[11] = contents.productCode >> 8;
  for (int i = 0; i < 4; ++i)
    edid[12 + i] = static_cast<std::uint8_t>(contents.serialNumber >> (8 * i));
  edid[18] = 1;  // EDID 1.4
  edid[19] = 4;
  // Descriptor 2: the monitor name, ended by a line feed and padded with spaces.
  std::uint8_t* d = &edid[72];
  d[3] = 0xfc;
  std::size_t i = 0;
  for (; i < contents.name.size() && i < 13; ++i)
    d[5 + i] = static_cast<std::uint8_t>(contents.name[i]);
  if (i < 13) d[5 + i++] = 0x0a;
  for (; i < 13; ++i)
    d[5 + i] = ' ';
  if (contents.maxLuminanceCode) {
    edid[126] = 1;
    edid.resize(256, 0);
    std::uint8_t* x = &edid[128];
    x[0] = 0x02;  // CTA-861 extension, revision 3
    x[1] = 0x03;
    // One extended data block: tag 7, length 6 (extended tag 6, transfer functions SDR + PQ,
    // metadata type 1, max, max frame average, min).
    x[4] = (7 << 5) | 6;
    x[5] = 6;
    x[6] = 0x05;
    x[7] = 0x01;
    x[8] = *contents.maxLuminanceCode;
    x[9] = *contents.maxLuminanceCode;
    x[10] = 0;
    x[2] = 11;  // the data block collection ends here
    sealEdidBlock(edid, 1);
  }
  sealEdidBlock(edid, 0);
  return edid;
}

}  // namespace testsupport
