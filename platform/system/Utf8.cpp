/*
 * Decodes UTF-8 one sequence at a time and builds three measures on decodeUtf8, which is the only
 * place that judges bytes: a validity check, a UTF-16 length and a prefix cut to a UTF-16 limit. A
 * byte that starts no well-formed sequence yields length 1. Because of that, every loop here
 * advances at least one byte per step, and a bad byte counts as one UTF-16 unit.
 */
#include "platform/system/Utf8.h"

namespace platform {

std::uint32_t decodeUtf8(std::string_view text, std::size_t pos, std::size_t& length) {
  // Indexes relative to pos. Bytes after the first are read only after the bounds check below, so
  // a caller only needs pos < text.size().
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char first = byte(0);
  length = 1;
  if (first < 0x80) return first;
  std::size_t count = 0;
  std::uint32_t min = 0;
  std::uint32_t codePoint = 0;
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx choose 2, 3 or 4 bytes. A lone continuation byte
  // (10xxxxxx) or 0xF8 and above falls to the invalid branch.
  if ((first & 0xE0) == 0xC0) {
    count = 2;
    min = 0x80;
    codePoint = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    count = 3;
    min = 0x800;
    codePoint = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    count = 4;
    min = 0x10000;
    codePoint = first & 0x07;
  } else {
    return kInvalidUtf8;
  }
  // A sequence cut off by the end of the text is invalid.
  if (pos + count > text.size()) return kInvalidUtf8;
  for (std::size_t i = 1; i < count; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return kInvalidUtf8;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // For example, C0 80 decodes to 0, below the minimum 0x80, so it is overlong. ED A0 80 decodes
  // to the surrogate 0xD800. F4 90 80 80 decodes to 0x110000, past the maximum.
  if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return kInvalidUtf8;
  }
  // length is set only on success, so every invalid return keeps the 1 set above.
  length = count;
  return codePoint;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    if (decodeUtf8(text, i, length) == kInvalidUtf8) return false;
  }
  return true;
}

namespace {

// The UTF-16 width of the sequence at `pos`, and its length in bytes.
std::size_t utf16Width(std::string_view text, std::size_t pos, std::size_t& length) {
  const std::uint32_t c = decodeUtf8(text, pos, length);
  // Code points above 0xFFFF need a surrogate pair. U+1F600 (4 bytes) counts 2, while "é" (2
  // bytes) counts 1.
  return (c != kInvalidUtf8 && c > 0xFFFF) ? 2 : 1;
}

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    units += utf16Width(text, pos, length);
    pos += length;
  }
  return units;
}

std::string_view utf16Prefix(std::string_view text, std::size_t limit) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 1;
    const std::size_t width = utf16Width(text, pos, length);
    // The loop stops before a character that would overflow, so a pair is never split. "a"
    // followed by U+1F600 with limit 2 gives 1 + 2 = 3 > 2, and the prefix is "a".
    if (units + width > limit) break;
    units += width;
    pos += length;
  }
  return text.substr(0, pos);
}

}  // namespace platform
