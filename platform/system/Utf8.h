// UTF-8 decoding by well-formedness: overlong forms, surrogates and values past U+10FFFF are not
// well formed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

inline constexpr std::uint32_t kInvalidUtf8 = 0xFFFFFFFF;

// The code point of the sequence at `pos` and its length, or kInvalidUtf8 with length 1 when the
// byte there does not start a well-formed sequence.
std::uint32_t decodeUtf8(std::string_view text, std::size_t pos, std::size_t& length);

// Whether every byte of the text belongs to a well-formed sequence.
bool isValidUtf8(std::string_view text);

}  // namespace platform
