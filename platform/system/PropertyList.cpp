/*
 * Writes a plist::Value tree as an XML property list and reads one back. toXml walks the tree
 * recursively through writeValue, using helpers that format dates, reals and escaped text. fromXml
 * parses with pugixml and passes the single value under <plist> to a Reader, which turns each
 * element into a Value and records the first problem with its byte offset. Dates keep millisecond
 * precision, and reals keep nan and the infinities, so a written value reads back equal under
 * operator==. The find functions let callers check a value before writing it, because the writer
 * replaces or drops what XML cannot hold without saying so.
 */
#include "platform/system/PropertyList.h"

#include <locale.h>
#include <stdlib.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <pugixml.hpp>

#include "platform/system/Base64.h"
#include "platform/system/Utf8.h"

namespace platform::plist {
namespace {

// Deeper nesting than this is treated as damage rather than risking the stack.
constexpr int kMaxDepth = 512;

// The four characters XML counts as white space.
bool isXmlSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// ---- Dates ----------------------------------------------------------------------------------

void appendDigits(std::string& out, long long value, int width) {
  // Pads with leading zeros up to `width`: 7 with width 2 gives "07". A value already wider is
  // written whole, and width 1 means no padding.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  for (int pad = width - static_cast<int>(end - buffer); pad > 0; --pad)
    out += '0';
  out.append(buffer, end);
}

std::string formatDate(Date date) {
  // Integer arithmetic throughout: converting between chrono units near the ends of the range a
  // TimePoint can hold would overflow.
  using namespace std::chrono;
  // The number of ticks per second, taken from Date's own period, so the arithmetic follows
  // whatever unit Date counts in.
  constexpr long long kPerSecond = Date::duration::period::den / Date::duration::period::num;
  const long long ticks = date.time_since_epoch().count();
  long long seconds = ticks / kPerSecond;
  long long fraction = ticks % kPerSecond;
  // Floor division: with 1000 ticks per second, -1 tick gives second -1 and fraction 999 rather
  // than 0 and -1, so instants before the epoch print the correct second.
  if (fraction < 0) {
    seconds -= 1;
    fraction += kPerSecond;
  }
  long long dayNumber = seconds / 86400;
  long long secondOfDay = seconds % 86400;
  // The same floor step for days, so a negative second count lands on the previous day with a
  // positive time of day.
  if (secondOfDay < 0) {
    dayNumber -= 1;
    secondOfDay += 86400;
  }
  const year_month_day ymd{sys_days{days{dayNumber}}};
  // The sub-second part is truncated, not rounded, to milliseconds, matching what parseDate keeps.
  const long long millis = fraction / (kPerSecond / 1000);

  std::string out;
  appendDigits(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  appendDigits(out, secondOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secondOfDay % 60, 2);
  // Whole seconds are written with no fraction; any other value gets exactly three digits.
  if (millis != 0) {
    out += '.';
    appendDigits(out, millis, 3);
  }
  out += 'Z';
  return out;
}

// Reads exactly `width` decimal digits at `pos`.
bool readDigits(std::string_view text, std::size_t& pos, int width, int& value) {
  // Checks the bounds first, so short text fails without reading past its end. `pos` moves only on
  // success.
  if (pos + static_cast<std::size_t>(width) > text.size()) return false;
  value = 0;
  for (int i = 0; i < width; ++i) {
    char c = text[pos + static_cast<std::size_t>(i)];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += static_cast<std::size_t>(width);
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// "yyyy-MM-ddTHH:mm:ssZ" with an optional fraction of 1 to 9 digits before the Z, of which the
// milliseconds are kept.
std::optional<Date> parseDate(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Each step consumes one fixed-width field or separator, and the chain stops at the first
  // mismatch, so "24-01-01T..." fails at once on its two-digit year.
  if (!readDigits(text, pos, 4, y) || !expect(text, pos, '-') || !readDigits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, d) || !expect(text, pos, 'T') ||
      !readDigits(text, pos, 2, h) || !expect(text, pos, ':') || !readDigits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, s)) {
    return std::nullopt;
  }
  long long nanos = 0;
  // The fraction is scaled up to nine digits, so ".5" gives 500000000 ns. More than nine digits,
  // or a '.' with no digits after it, is rejected.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (count == 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos] - '0');
      ++count;
      ++pos;
    }
    if (count == 0) return std::nullopt;
    for (; count < 9; ++count)
      nanos *= 10;
    // Only milliseconds are written back, so only milliseconds are kept: a date read and written
    // again stays the same date.
    nanos -= nanos % 1000000;
  }
  // The 'Z' must be the final character, so an offset such as "+01:00" or any trailing text is
  // rejected.
  if (!expect(text, pos, 'Z') || pos != text.size()) return std::nullopt;

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // ok() rejects dates that do not exist, such as month 13 or day 30 of February. A seconds value
  // of 60 is rejected too.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;

  // Whole seconds fit easily in 64 bits for four-digit years; nanoseconds do not, so clamp.
  const long long seconds =
      static_cast<long long>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600LL +
      mi * 60LL + s;
  using Rep = Date::duration::rep;
  constexpr long long kPerSecond = Date::duration::period::den / Date::duration::period::num;
  // The largest whole-second count whose tick count still fits in Rep, less one second, so the
  // nanoseconds added below cannot overflow. Anything beyond that is clamped to Date::max() or
  // Date::min().
  constexpr long long kMaxSeconds = std::numeric_limits<Rep>::max() / kPerSecond - 1;
  if (seconds > kMaxSeconds) return Date::max();
  if (seconds < -kMaxSeconds) return Date::min();
  const auto sinceEpoch = duration_cast<Date::duration>(std::chrono::seconds{seconds} +
                                                        std::chrono::nanoseconds{nanos});
  return Date{sinceEpoch};
}

// ---- Numbers --------------------------------------------------------------------------------

std::string_view trimmed(std::string_view text) {
  // Returns a narrower view into the same text, without copying it.
  while (!text.empty() && isXmlSpace(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && isXmlSpace(text.back()))
    text.remove_suffix(1);
  return text;
}

// Folds only ASCII letters, which is all the spellings compared here need.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decimal with an optional sign, or hexadecimal with a 0x prefix.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  text = trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  // The prefix needs at least one digit after it. "0x" alone stays in base 10 and then fails at
  // the 'x'. "-0x10" gives -16.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  // The magnitude is read unsigned, so the most negative int64 can be parsed. from_chars on an
  // unsigned type accepts no sign, so "--5" fails, and the end check rejects trailing text such as
  // "12abc".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // "-9223372036854775808" has a magnitude one above int64's maximum and cannot be negated as a
    // positive int64, so it maps to the minimum directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseReal(std::string_view text) {
  text = trimmed(text);
  // Only an unsigned "nan" is accepted. "-nan" falls through to the digit check below and fails.
  if (equalsIgnoringCase(text, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  std::string_view body = text;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // from_chars takes no '+' and would read "nan"/"inf" spellings handled above.
  if (body.empty() ||
      !(std::isdigit(static_cast<unsigned char>(body.front())) || body.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Beyond what a double holds: strtod in the C locale answers the infinity or the zero (or
    // denormal) it rounds to.
    static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
    // The locale is created once, on the first out-of-range input, and reused by later calls; if
    // it cannot be created, the number is rejected.
    if (cLocale == nullptr) return std::nullopt;
    const std::string copy(body);
    // "1e999" gives infinity, and "1e-999" gives zero, before the sign is applied.
    value = ::strtod_l(copy.c_str(), nullptr, cLocale);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero.
  return negative ? -value : value;
}

// to_chars gives the shortest text that reads back to the same double. Non-finite values use the
// spellings parseReal accepts: "nan", "+infinity", "-infinity".
std::string formatReal(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "+infinity" : "-infinity";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, x);
  (void)ec;
  return std::string(buffer, end);
}

// ---- Writing --------------------------------------------------------------------------------

// ---- Characters ------------------------------------------------------------------------------

constexpr std::uint32_t kInvalid = kInvalidUtf8;

// XML 1.0 has no form at all, not even a character reference, for these.
bool xmlCannotCarry(std::uint32_t c) {
  // C0 control characters other than tab, line feed and carriage return, plus U+FFFE and U+FFFF.
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xFFFE || c == 0xFFFF;
}

// The first character of `text` XML cannot carry, if any.
std::optional<std::uint32_t> firstUncarried(std::string_view text) {
  // Malformed bytes are skipped here; the writer replaces them, and findKeyProblem reports them in
  // keys. decodeUtf8 sets `length`, which moves `i` to the next character.
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    const std::uint32_t c = decodeUtf8(text, i, length);
    if (c != kInvalid && xmlCannotCarry(c)) return c;
  }
  return std::nullopt;
}

std::string describeCharacter(std::uint32_t c) {
  char text[16];
  // Four hex digits at least, so 0x1 gives "U+0001".
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
  return text;
}

// Escapes text content, writing only what XML 1.0 allows: a byte that is not part of well-formed
// UTF-8 becomes U+FFFD, characters XML cannot carry (findUncarriedCharacter) are left out, and a
// carriage return is written as a character reference, which readers keep (a literal one they
// fold into a line feed).
void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
    const std::uint32_t c = decodeUtf8(text, i, length);
    if (c == kInvalid) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    if (xmlCannotCarry(c)) continue;
    // Quotes are not escaped, because this text only ever goes into element content, never into
    // attributes.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        // Any other character is copied as its original bytes.
        out.append(text, i, length);
    }
  }
}

// One tab for each nesting level.
void indent(std::string& out, int depth) {
  out.append(static_cast<std::size_t>(depth), '\t');
}

void writeValue(std::string& out, const Value& value, int depth);

// Writes the whole element on one indented line, as "<tag>escaped text</tag>".
void writeSimple(std::string& out, std::string_view tag, std::string_view text, int depth) {
  indent(out, depth);
  out += '<';
  out += tag;
  out += '>';
  appendEscaped(out, text);
  out += "</";
  out += tag;
  out += ">\n";
}

// Each case writes one complete element ending in a newline. Children of arrays and dictionaries
// go one level deeper.
void writeValue(std::string& out, const Value& value, int depth) {
  switch (value.kind()) {
    case Value::Kind::Boolean:
      indent(out, depth);
      out += *value.asBool() ? "<true/>\n" : "<false/>\n";
      break;
    case Value::Kind::Integer: {
      indent(out, depth);
      out += "<integer>";
      // Plain decimal with no padding; a negative value keeps its '-'.
      appendDigits(out, *value.asInteger(), 1);
      out += "</integer>\n";
      break;
    }
    case Value::Kind::Real:
      writeSimple(out, "real", formatReal(*value.asDouble()), depth);
      break;
    case Value::Kind::String:
      writeSimple(out, "string", *value.asString(), depth);
      break;
    case Value::Kind::Data: {
      // Short blocks stay on one line; longer ones are wrapped at 76 characters.
      constexpr std::size_t kLine = 76;
      // For example, 100 bytes encode to 136 characters, which are written as lines of 76 and 60
      // between the open and close tags.
      const std::string encoded = base64Encode(*value.asData());
      indent(out, depth);
      if (encoded.size() <= kLine) {
        out += "<data>" + encoded + "</data>\n";
        break;
      }
      out += "<data>\n";
      for (std::size_t i = 0; i < encoded.size(); i += kLine) {
        indent(out, depth);
        // append clamps the count, so the last line takes whatever is left.
        out.append(encoded, i, kLine);
        out += '\n';
      }
      indent(out, depth);
      out += "</data>\n";
      break;
    }
    case Value::Kind::Date:
      writeSimple(out, "date", formatDate(*value.asDate()), depth);
      break;
    case Value::Kind::Array: {
      const Array& array = *value.asArray();
      indent(out, depth);
      if (array.empty()) {
        // Empty containers are written as self-closing tags, which the reader sees as an element
        // with no children.
        out += "<array/>\n";
        break;
      }
      out += "<array>\n";
      for (const Value& element : array)
        writeValue(out, element, depth + 1);
      indent(out, depth);
      out += "</array>\n";
      break;
    }
    case Value::Kind::Dictionary: {
      const Dictionary& dictionary = *value.asDictionary();
      indent(out, depth);
      if (dictionary.empty()) {
        out += "<dict/>\n";
        break;
      }
      out += "<dict>\n";
      // Keys are written in the Dictionary's own iteration order, each <key> followed directly by
      // its value.
      for (const auto& [key, element] : dictionary) {
        writeSimple(out, "key", key, depth + 1);
        writeValue(out, element, depth + 1);
      }
      indent(out, depth);
      out += "</dict>\n";
      break;
    }
  }
}

// ---- Reading --------------------------------------------------------------------------------

struct Reader {
  // Holds the latest failure message. Every failure returns straight up the call chain, so this is
  // the first problem found.
  std::string error;

  // Returns nullopt, so any function that returns an optional can write `return fail(...)`. The
  // offset is pugixml's byte position of the node in the input.
  std::nullopt_t fail(const pugi::xml_node& node, std::string_view what) {
    error = std::string(what);
    if (node) {
      error += " (at byte ";
      error += std::to_string(node.offset_debug());
      error += ')';
    }
    return std::nullopt;
  }

  // Walks pugixml's NUL-terminated text.
  static bool isBlank(const char* text) {
    for (; *text != '\0'; ++text) {
      if (!isXmlSpace(*text)) return false;
    }
    return true;
  }

  // The character content of a leaf element; nested elements are damage.
  std::optional<std::string> textOf(const pugi::xml_node& node) {
    // Joins the text and CDATA pieces, so "a<![CDATA[b]]>c" reads as "abc". Comments and
    // processing instructions inside are ignored.
    std::string text;
    for (const pugi::xml_node& child : node.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        text += child.value();
      } else if (child.type() == pugi::node_element) {
        fail(child,
             std::string("unexpected element <") + child.name() + "> inside <" + node.name() + ">");
        return std::nullopt;
      }
    }
    return text;
  }

  std::optional<Value> read(const pugi::xml_node& node, int depth) {
    // Depth is 0 for the value directly under <plist> and grows by one for each array or
    // dictionary.
    if (depth > kMaxDepth) return fail(node, "nesting too deep");
    const std::string_view name = node.name();
    if (name == "dict") return readDictionary(node, depth);
    if (name == "array") return readArray(node, depth);
    if (name == "true" || name == "false") {
      // textOf is called only to reject nested elements; any text inside <true> or <false> is
      // ignored.
      if (!textOf(node)) return std::nullopt;
      return Value(name == "true");
    }
    auto text = textOf(node);
    if (!text) return std::nullopt;
    // A string is not trimmed, so leading and trailing white space survives. Integers and reals
    // are trimmed by their parsers, dates here, and <data> skips white space while decoding.
    if (name == "string") return Value(std::move(*text));
    if (name == "integer") {
      auto n = parseInteger(*text);
      if (!n) return fail(node, "malformed integer '" + *text + "'");
      return Value(*n);
    }
    if (name == "real") {
      auto x = parseReal(*text);
      if (!x) return fail(node, "malformed real '" + *text + "'");
      return Value(*x);
    }
    if (name == "data") {
      auto bytes = base64Decode(*text, Base64Whitespace::Ignore);
      if (!bytes) return fail(node, "malformed Base64 in <data>");
      return Value(std::move(*bytes));
    }
    if (name == "date") {
      auto date = parseDate(trimmed(*text));
      if (!date) return fail(node, "malformed date '" + *text + "'");
      return Value(*date);
    }
    if (name == "key") return fail(node, "<key> outside a dictionary");
    return fail(node, "unknown element <" + std::string(name) + ">");
  }

  // Element children only; comments and processing instructions are ignored, stray text is not.
  bool checkNoText(const pugi::xml_node& child, const pugi::xml_node& parent) {
    // White space between elements is indentation and is allowed; any other text is damage.
    if ((child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) &&
        !isBlank(child.value())) {
      fail(child, std::string("unexpected text inside <") + parent.name() + ">");
      return false;
    }
    return true;
  }

  std::optional<Value> readArray(const pugi::xml_node& node, int depth) {
    Array array;
    for (const pugi::xml_node& child : node.children()) {
      if (!checkNoText(child, node)) return std::nullopt;
      if (child.type() != pugi::node_element) continue;
      auto element = read(child, depth + 1);
      if (!element) return std::nullopt;
      array.push_back(std::move(*element));
    }
    return Value(std::move(array));
  }

  std::optional<Value> readDictionary(const pugi::xml_node& node, int depth) {
    // `key` holds a key from its <key> until its value arrives, and keyNode remembers where the
    // key was for error messages.
    Dictionary dictionary;
    std::optional<std::string> key;
    pugi::xml_node keyNode;
    for (const pugi::xml_node& child : node.children()) {
      if (!checkNoText(child, node)) return std::nullopt;
      if (child.type() != pugi::node_element) continue;
      if (!key) {
        if (std::string_view(child.name()) != "key") {
          return fail(child, std::string("<") + child.name() + "> without a <key> in <dict>");
        }
        key = textOf(child);
        if (!key) return std::nullopt;
        keyNode = child;
        continue;
      }
      // Two keys in a row mean the first one has no value.
      if (std::string_view(child.name()) == "key") {
        return fail(keyNode, "key '" + *key + "' has no value");
      }
      auto element = read(child, depth + 1);
      if (!element) return std::nullopt;
      // A repeated key keeps the later value.
      dictionary.insert_or_assign(std::move(*key), std::move(*element));
      key.reset();
    }
    // A key left over at the end of the dictionary has no value either.
    if (key) return fail(keyNode, "key '" + *key + "' has no value");
    return Value(std::move(dictionary));
  }

  std::optional<Value> readDocument(std::string_view xml) {
    pugi::xml_document document;
    // Keep white-space-only text, so that a string of spaces reads back as spaces.
    const unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata;
    // encoding_auto picks the encoding from a byte-order mark or the XML declaration.
    const pugi::xml_parse_result result =
        document.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_auto);
    if (!result) {
      // There is no node to point at yet, so the message uses the parser's own offset instead of
      // fail.
      error = std::string("not a property list: ") + result.description() + " (at byte " +
              std::to_string(result.offset) + ")";
      return std::nullopt;
    }
    pugi::xml_node root;
    // Exactly one element is allowed at the top level. The declaration, DOCTYPE and comments are
    // not elements and are skipped.
    for (const pugi::xml_node& child : document.children()) {
      if (!checkNoText(child, document)) return std::nullopt;
      if (child.type() != pugi::node_element) continue;
      if (root) return fail(child, "more than one root element");
      root = child;
    }
    if (!root) return fail(document, "no root element");
    // The version attribute on <plist> is not checked.
    if (std::string_view(root.name()) != "plist") {
      return fail(root, std::string("root element is <") + root.name() + ">, not <plist>");
    }
    pugi::xml_node valueNode;
    for (const pugi::xml_node& child : root.children()) {
      if (!checkNoText(child, root)) return std::nullopt;
      if (child.type() != pugi::node_element) continue;
      if (valueNode) return fail(child, "<plist> holds more than one value");
      valueNode = child;
    }
    if (!valueNode) return fail(root, "<plist> holds no value");
    return read(valueNode, 0);
  }
};

}  // namespace

std::optional<bool> Value::asBool() const {
  if (const bool* b = std::get_if<bool>(&storage_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::asInteger() const {
  if (const std::int64_t* n = std::get_if<std::int64_t>(&storage_)) return *n;
  return std::nullopt;
}

std::optional<double> Value::asDouble() const {
  if (const double* x = std::get_if<double>(&storage_)) return *x;
  // An integer also answers as a real, so a caller asking for a double accepts both kinds.
  // Integers above 2^53 lose precision.
  if (const std::int64_t* n = std::get_if<std::int64_t>(&storage_)) {
    return static_cast<double>(*n);
  }
  return std::nullopt;
}

std::optional<Date> Value::asDate() const {
  if (const Date* d = std::get_if<Date>(&storage_)) return *d;
  return std::nullopt;
}

bool operator==(const Value& a, const Value& b) {
  // The kinds must match, so integer 1 and real 1.0 differ here even though asDouble treats them
  // alike.
  if (a.storage_.index() != b.storage_.index()) return false;
  if (const double* x = std::get_if<double>(&a.storage_)) {
    const double y = std::get<double>(b.storage_);
    // NaN equals NaN here, so a nan that was written and read back compares equal to the original;
    // 0.0 and -0.0 are also equal.
    return *x == y || (std::isnan(*x) && std::isnan(y));
  }
  return a.storage_ == b.storage_;
}

std::string toXml(const Value& value) {
  // The DOCTYPE has no external identifier, so a reader fetches nothing to parse it.
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist>\n"
      "<plist version=\"1.0\">\n";
  writeValue(out, value, 0);
  out += "</plist>\n";
  return out;
}

// Returns the first problem in the key, either "invalid UTF-8" or a code point such as "U+0001";
// nullopt when the key can be written as it is.
std::optional<std::string> findKeyProblem(std::string_view key) {
  for (std::size_t i = 0, length = 0; i < key.size(); i += length) {
    const std::uint32_t c = decodeUtf8(key, i, length);
    if (c == kInvalid) return "invalid UTF-8";
    if (xmlCannotCarry(c)) return describeCharacter(c);
  }
  return std::nullopt;
}

// Walks the whole tree with an explicit stack, checking only that every dictionary key is valid
// UTF-8. String values and characters XML cannot carry are not checked here.
std::optional<std::string> findMalformedKey(const Value& value) {
  std::vector<const Value*> pending{&value};
  while (!pending.empty()) {
    const Value* current = pending.back();
    pending.pop_back();
    if (const Array* array = current->asArray()) {
      for (const Value& element : *array)
        pending.push_back(&element);
    } else if (const Dictionary* dictionary = current->asDictionary()) {
      for (const auto& [key, element] : *dictionary) {
        if (!isValidUtf8(key)) return "invalid UTF-8 in a key";
        pending.push_back(&element);
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> findUncarriedCharacter(const Value& value) {
  // Iterative, so that a deeply nested value cannot exhaust the stack.
  std::vector<std::pair<const Value*, std::string>> pending{{&value, std::string()}};
  while (!pending.empty()) {
    // Array elements inherit their parent's `where`, and dictionary values get only their own key,
    // so a message names just the innermost key, as in "U+0007 in the string under the key
    // 'title'".
    auto [current, where] = std::move(pending.back());
    pending.pop_back();
    if (const std::string* text = current->asString()) {
      // Malformed UTF-8 is not reported here, because firstUncarried skips it.
      if (auto c = firstUncarried(*text)) {
        return describeCharacter(*c) + " in the string" + where;
      }
    } else if (const Array* array = current->asArray()) {
      for (const Value& element : *array)
        pending.emplace_back(&element, where);
    } else if (const Dictionary* dictionary = current->asDictionary()) {
      for (const auto& [key, element] : *dictionary) {
        if (auto c = firstUncarried(key)) return describeCharacter(*c) + " in a key" + where;
        pending.emplace_back(&element, " under the key '" + key + "'");
      }
    }
  }
  return std::nullopt;
}

std::optional<Value> fromXml(std::string_view xml, std::string* error) {
  // A fresh Reader for each call, so calls share no state. `error` is cleared on success and may
  // be null.
  Reader reader;
  std::optional<Value> value = reader.readDocument(xml);
  if (error != nullptr) *error = value ? std::string() : reader.error;
  return value;
}

}  // namespace platform::plist
