// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string base64Encode(std::span<const std::uint8_t> data);

enum class Base64Whitespace { Reject, Ignore };

// The decoded bytes, or nothing for text that is not Base64. Trailing padding may be left out;
// white space (line breaks of wrapped text) is skipped only when asked.
std::optional<std::vector<std::uint8_t>> base64Decode(
    std::string_view text, Base64Whitespace whitespace = Base64Whitespace::Reject);

}  // namespace platform
