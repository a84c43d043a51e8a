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

// Lengths as the platform's strings count them, in UTF-16 code units: a character beyond U+FFFF
// counts twice, any other once; a byte that starts no well-formed sequence counts once.
std::size_t utf16Length(std::string_view text);
// The longest start of the text of at most `limit` UTF-16 code units that ends between
// characters: never inside a UTF-8 sequence, never between the two halves of a surrogate pair.
std::string_view utf16Prefix(std::string_view text, std::size_t limit);

}  // namespace platform
