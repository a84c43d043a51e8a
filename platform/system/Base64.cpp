/*
 * Base64 with the standard alphabet. Encoding turns each 3 bytes into 4 digits and pads a short
 * tail with '='. Decoding feeds 6 bits per digit into an accumulator and emits a byte each time 8
 * or more bits are pending, then checks the digit and padding counts.
 */
#include "platform/system/Base64.h"

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int digitValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Exact output size: every started 3-byte group becomes 4 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Example: bytes 0x4D 0x61 0x6E give n = 0x4D616E, whose four 6-bit groups are 19, 22, 5, 46,
    // written as "TWFu".
    const std::uint32_t n = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) |
                            std::uint32_t{data[i + 2]};
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte gives two digits and "=="; two leftover bytes give three digits and "=". For
  // example, the single byte 0x4D encodes as "TQ==".
  if (rest > 0) {
    std::uint32_t n = std::uint32_t{data[i]} << 16;
    if (rest == 2) n |= std::uint32_t{data[i + 1]} << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text,
                                                      Base64Whitespace whitespace) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  int digits = 0;
  int padding = 0;
  for (char c : text) {
    // With Reject, white space reaches digitValue, gets -1 and fails the decode.
    if (isSpace(c) && whitespace == Base64Whitespace::Ignore) continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int d = digitValue(c);
    // Any digit after a '=' is rejected, so padding can appear only at the end.
    if (d < 0 || padding > 0) return std::nullopt;
    // Unsigned shifts drop the high bits. Only the low `bits` plus 8 bits matter, and `bits` never
    // exceeds 12 here.
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(d);
    bits += 6;
    ++digits;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
    }
  }
  // A lone digit in the last group cannot encode a byte; padding must complete the group.
  if (digits % 4 == 1) return std::nullopt;
  // Padding is optional, but when present it must be one or two characters that complete the last
  // group of four. "TQ" and "TQ==" decode to one byte, while "TQ=" is rejected.
  if (padding > 0 && (padding > 2 || (digits + padding) % 4 != 0)) return std::nullopt;
  return out;
}

}  // namespace platform
