// Regular expressions for masking secrets in logged text, matched without backtracking: every
// search is one pass over the input that follows all alternatives at once, so time grows with the
// input's length times the pattern's size, and neither the input nor the pattern can exhaust the
// stack.
//
// The syntax is the ECMAScript subset that masking patterns use, on bytes: literals and identity
// escapes; `.` (anything but a line break); classes `[...]` and `[^...]` with ranges; `\d \w \s`
// and their negations; `\n \r \t \f \v \0 \xHH`; groups `(...)` (capturing) and `(?:...)`;
// alternation `|`; quantifiers `* + ? {n} {n,} {n,m}`, each optionally lazy with a trailing `?`;
// anchors `^ $` and word boundaries `\b \B`. Back-references and look-around are refused.
// Case-insensitive matching folds ASCII letters. The leftmost match wins, and among matches
// starting there the one a backtracking matcher would find (alternatives and greedy repetition in
// priority order).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace beacon {

class TextPattern {
 public:
  // The compiled pattern, or nothing with a description in `error`.
  static std::optional<TextPattern> compile(std::string_view pattern, bool caseInsensitive,
                                            std::string* error = nullptr);

  // The text with every match replaced by the template. In the template "$$" is a dollar sign,
  // "$&" the match, "$`" the text before it, "$'" the text after it, and "$1" to "$99" a group
  // (empty when the group did not take part); any other "$" stands for itself. An empty match
  // leaves the next character in place and the search goes on after it.
  std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;

  // Capture positions of the leftmost match starting at or after `from`: pairs of [begin, end)
  // offsets, group 0 first; kUnset for a group that took no part. Nothing when there is no match.
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::optional<std::vector<std::size_t>> search(std::string_view text, std::size_t from) const;

  struct Instruction {
    enum class Op : std::uint8_t {
      Byte,         // one byte equal to `byte` (folded when case-insensitive)
      Set,          // one byte in set `index`
      Split,        // go on at `x` and, with lower priority, at `y`
      Jump,         // go on at `x`
      Save,         // record the position in capture slot `index`
      LineStart,    // the start of the text
      LineEnd,      // the end of the text
      WordEdge,     // between a word byte and a non-word byte
      NotWordEdge,  // anywhere else
      Match,
    };
    Op op;
    std::uint8_t byte = 0;
    std::uint32_t index = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
  };
  struct ByteSet {
    std::uint64_t bits[4] = {0, 0, 0, 0};
    bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1; }
    void add(unsigned char c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }
  };

 private:
  TextPattern() = default;
  void computeFirstBytes();

  std::vector<Instruction> program_;
  std::vector<ByteSet> sets_;
  std::size_t slotCount_ = 2;
  bool caseInsensitive_ = false;
  // The bytes a match can begin with, when every match consumes at least one byte: the search
  // skips over other bytes without starting an attempt.
  bool startsWithByte_ = false;
  ByteSet firstBytes_;
};

}  // namespace beacon
