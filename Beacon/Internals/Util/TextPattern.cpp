/*
 * Compiles a small byte-oriented regular-expression language into a program for a Pike-style
 * virtual machine, which finds leftmost matches with capture groups and replaces them. Parser
 * builds a Node tree from the pattern. It appends each byte set to the pattern's set table and
 * numbers capturing groups in the order of their '('. Compiler flattens the tree into
 * Instructions, using Split and Jump for choice and repetition and Save for capture slots. compile
 * wraps the program in Save 0 … Save 1, Match and precomputes the bytes a match can start with.
 * search moves all live threads forward one byte at a time between two ThreadLists, and replaceAll
 * repeats search while expanding $-references in a template.
 */
#include "Beacon/Internals/Util/TextPattern.h"

#include <utility>

namespace beacon {
namespace {

using Instruction = TextPattern::Instruction;
using Op = Instruction::Op;
using ByteSet = TextPattern::ByteSet;

// Groups nested deeper than this, or programs larger than this, are refused: the parser and the
// compiler descend once per nesting level, and counted repetition copies its operand.
constexpr int kMaxNesting = 64;
// The instruction count is checked during compilation. With counts up to kMaxCount, (abc){1000}
// alone emits 3000 instructions, and nested counted repetitions multiply.
constexpr std::size_t kMaxProgram = 20000;
// The largest count accepted in {n,m}. number() caps what it reads just above this value.
constexpr int kMaxCount = 1000;
// Marks a repetition with no upper bound in Node::max.
constexpr int kUnbounded = -1;

// Only ASCII letters fold; every other byte, including non-ASCII ones, compares as it is.
unsigned char foldCase(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Word bytes are ASCII letters, digits and '_' only. Word edges and \w both use this test.
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isSpaceByte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigitByte(unsigned char c) {
  return c >= '0' && c <= '9';
}

bool isAlnumByte(unsigned char c) {
  return isDigitByte(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Returns -1 for a character that is not a hex digit.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Builds the set of bytes for which the predicate differs from negated, which gives the complement
// when negated is true. For example, \D holds every byte except '0' to '9'.
ByteSet setOf(bool (*predicate)(unsigned char), bool negated) {
  ByteSet set;
  for (int c = 0; c < 256; ++c) {
    if (predicate(static_cast<unsigned char>(c)) != negated) set.add(static_cast<unsigned char>(c));
  }
  return set;
}

// Union of two sets, one word of bits at a time.
void addAll(ByteSet& into, const ByteSet& from) {
  for (int i = 0; i < 4; ++i)
    into.bits[i] |= from.bits[i];
}

// ---- Parsing --------------------------------------------------------------------------------

struct Node {
  enum class Kind {
    Byte,
    Set,
    Concat,
    Alternate,
    Repeat,
    Group,
    LineStart,
    LineEnd,
    WordEdge,
    NotWordEdge
  };
  // A default node is an empty Concat, which matches the empty string.
  Kind kind = Kind::Concat;
  unsigned char byte = 0;
  // For a Group, 0 marks a non-capturing group.
  std::uint32_t index = 0;  // the set of a Set; the group number of a capturing Group (0: none)
  // Repeat bounds; max is kUnbounded when there is no upper limit.
  int min = 0;
  int max = 0;
  bool greedy = true;
  // Concat and Alternate hold their items. Repeat and Group hold exactly one child.
  std::vector<Node> children;
};

// Recursive descent: alternation calls concatenation, which calls atom and then quantify. pos_
// only moves forward, and the first error wins.
class Parser {
 public:
  Parser(std::string_view pattern, bool caseInsensitive, std::vector<ByteSet>& sets)
      : pattern_(pattern), caseInsensitive_(caseInsensitive), sets_(sets) {}

  std::optional<Node> parse() {
    std::optional<Node> root = alternation(0);
    if (!root) return std::nullopt;
    // alternation stops only at the end or at a ')' it does not close, so input left over here can
    // only be a stray ')'.
    if (pos_ != pattern_.size()) return fail("unmatched ')'");
    return root;
  }

  std::uint32_t groupCount() const { return groups_; }
  const std::string& error() const { return error_; }

 private:
  // Records the first error together with the offset where it was noticed. Returning nullopt lets
  // callers write return fail(...) for any optional type.
  std::nullopt_t fail(std::string what) {
    if (error_.empty()) error_ = std::move(what) + " at offset " + std::to_string(pos_);
    return std::nullopt;
  }

  bool refuse(std::string what) {
    fail(std::move(what));
    return false;
  }

  bool atEnd() const { return pos_ >= pattern_.size(); }
  // peek does no bounds check, so callers test atEnd first.
  char peek() const { return pattern_[pos_]; }

  // Every set node gets a new entry in the shared table; identical sets are not merged.
  Node setNode(const ByteSet& set) {
    Node node;
    node.kind = Node::Kind::Set;
    node.index = static_cast<std::uint32_t>(sets_.size());
    sets_.push_back(set);
    return node;
  }

  Node byteNode(unsigned char c) {
    Node node;
    node.kind = Node::Kind::Byte;
    // Under case folding the byte is stored in lower case, and search folds each text byte the
    // same way before comparing.
    node.byte = caseInsensitive_ ? foldCase(c) : c;
    return node;
  }

  std::optional<Node> alternation(int depth) {
    // depth counts group nesting only. Past kMaxNesting levels the pattern is refused before the
    // parser recurses further.
    if (depth > kMaxNesting) return fail("groups nested too deeply");
    Node alternatives;
    alternatives.kind = Node::Kind::Alternate;
    for (;;) {
      std::optional<Node> branch = concatenation(depth);
      if (!branch) return std::nullopt;
      alternatives.children.push_back(std::move(*branch));
      if (atEnd() || peek() != '|') break;
      ++pos_;
    }
    // A single branch is returned unwrapped, so every Alternate has at least two children.
    if (alternatives.children.size() == 1) return std::move(alternatives.children.front());
    return alternatives;
  }

  std::optional<Node> concatenation(int depth) {
    Node sequence;
    sequence.kind = Node::Kind::Concat;
    // An empty branch, as in "a|" or "()", yields a Concat with no children, which matches the
    // empty string.
    while (!atEnd() && peek() != '|' && peek() != ')') {
      std::optional<Node> item = atom(depth);
      if (!item || !quantify(*item)) return std::nullopt;
      sequence.children.push_back(std::move(*item));
    }
    return sequence;
  }

  // Stops without consuming the digit that pushes the value past kMaxCount and answers kMaxCount +
  // 1, so the value never overflows int. The digit left unread then makes the '}' check fail.
  std::optional<int> number() {
    if (atEnd() || !isDigitByte(static_cast<unsigned char>(peek()))) return std::nullopt;
    int value = 0;
    while (!atEnd() && isDigitByte(static_cast<unsigned char>(peek()))) {
      value = value * 10 + (peek() - '0');
      if (value > kMaxCount) return kMaxCount + 1;
      ++pos_;
    }
    return value;
  }

  // Applies a quantifier following `item`, if there is one.
  bool quantify(Node& item) {
    if (atEnd()) return true;
    int min = 0;
    int max = kUnbounded;
    switch (peek()) {
      case '*':
        ++pos_;
        break;
      case '+':
        min = 1;
        ++pos_;
        break;
      case '?':
        max = 1;
        ++pos_;
        break;
      // {n} sets min and max to n, and {n,m} sets both bounds. A '{' that is not followed by a
      // digit is an error, not a literal.
      case '{': {
        ++pos_;
        std::optional<int> low = number();
        if (!low) return refuse("malformed {} quantifier");
        min = *low;
        max = min;
        if (!atEnd() && peek() == ',') {
          ++pos_;
          std::optional<int> high = number();
          // A missing upper bound after the comma means unbounded, as in a{2,}.
          max = high ? *high : kUnbounded;
        }
        if (atEnd() || peek() != '}') return refuse("malformed {} quantifier");
        ++pos_;
        if (min > kMaxCount || max > kMaxCount) {
          return refuse("repetition count above " + std::to_string(kMaxCount));
        }
        if (max != kUnbounded && max < min) {
          return refuse("repetition counts out of order");
        }
        break;
      }
      default:
        return true;
    }
    // Assertions consume nothing, so repeating them is refused. The quantifier is already
    // consumed, so the error offset points past it.
    switch (item.kind) {
      case Node::Kind::LineStart:
      case Node::Kind::LineEnd:
      case Node::Kind::WordEdge:
      case Node::Kind::NotWordEdge:
        return refuse("nothing to repeat");
      default:
        break;
    }
    Node repeat;
    repeat.kind = Node::Kind::Repeat;
    repeat.min = min;
    repeat.max = max;
    // A trailing '?' makes the repetition lazy, so a*? prefers fewer iterations.
    if (!atEnd() && peek() == '?') {
      repeat.greedy = false;
      ++pos_;
    }
    repeat.children.push_back(std::move(item));
    // The item is replaced in place by a Repeat that owns it. A second quantifier, as in a+*, is
    // not applied to it: the next atom() sees '*' and fails with "nothing to repeat".
    item = std::move(repeat);
    return true;
  }

  std::optional<Node> atom(int depth) {
    const char c = peek();
    switch (c) {
      case '(': {
        ++pos_;
        std::uint32_t group = 0;
        // "(?:" opens a non-capturing group, numbered 0, and any other "(?" is refused. A
        // capturing group takes its number before its inner pattern is parsed, so in ((a)b) the
        // outer group is 1 and the inner one 2.
        if (pattern_.substr(pos_, 2) == "?:") {
          pos_ += 2;
        } else if (!atEnd() && peek() == '?') {
          return fail("look-around and named groups are not supported");
        } else {
          group = ++groups_;
        }
        std::optional<Node> inner = alternation(depth + 1);
        if (!inner) return std::nullopt;
        if (atEnd() || peek() != ')') return fail("missing ')'");
        ++pos_;
        Node node;
        node.kind = Node::Kind::Group;
        node.index = group;
        node.children.push_back(std::move(*inner));
        return node;
      }
      case '[':
        return bracket();
      case '.':
        ++pos_;
        // '.' matches every byte except line feed and carriage return.
        return setNode(setOf([](unsigned char b) { return b != '\n' && b != '\r'; }, false));
      case '^':
      case '$': {
        ++pos_;
        Node node;
        // search checks '^' and '$' against the start and end of the whole text, not against line
        // breaks.
        node.kind = c == '^' ? Node::Kind::LineStart : Node::Kind::LineEnd;
        return node;
      }
      case '\\':
        return escape();
      // A quantifier with no atom before it, such as one at the start of a branch, is refused.
      case '*':
      case '+':
      case '?':
      case '{':
        return fail("nothing to repeat");
      default:
        ++pos_;
        // Any other byte, including ']' and '}', is a literal.
        return byteNode(static_cast<unsigned char>(c));
    }
  }

  // A class escape (\d \w \s and their negations) as a set, if `c` names one.
  static std::optional<ByteSet> classEscape(char c) {
    // An uppercase letter gives the complement of the matching lowercase class.
    switch (c) {
      case 'd':
      case 'D':
        return setOf(isDigitByte, c == 'D');
      case 'w':
      case 'W':
        return setOf(isWordByte, c == 'W');
      case 's':
      case 'S':
        return setOf(isSpaceByte, c == 'S');
      default:
        return std::nullopt;
    }
  }

  // The byte of a character escape whose backslash is consumed (`inClass`: \b is a backspace).
  std::optional<unsigned char> characterEscape(bool inClass) {
    if (atEnd()) return fail("pattern ends with '\\'");
    const char c = peek();
    ++pos_;
    switch (c) {
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      case 'f':
        return '\f';
      case 'v':
        return '\v';
      case '0':
        // \0 is NUL only when no digit follows it, so \01 is refused rather than read as octal.
        if (!atEnd() && isDigitByte(static_cast<unsigned char>(peek()))) {
          return fail("octal escapes are not supported");
        }
        return '\0';
      case 'b':
        // Outside a class, escape() has already taken \b as a word edge before calling here.
        if (inClass) return '\b';
        break;
      case 'x': {
        // Exactly two hex digits are required: \x41 gives 4 × 16 + 1 = 65.
        if (pos_ + 2 > pattern_.size()) return fail("malformed \\x escape");
        const int high = hexValue(pattern_[pos_]);
        const int low = hexValue(pattern_[pos_ + 1]);
        if (high < 0 || low < 0) return fail("malformed \\x escape");
        pos_ += 2;
        return static_cast<unsigned char>(high * 16 + low);
      }
      default:
        break;
    }
    // Other escaped digits would be back-references, and any other escaped ASCII letter or digit
    // is refused. Only punctuation and non-ASCII bytes stand for themselves, as in \. or \\.
    if (isDigitByte(static_cast<unsigned char>(c))) {
      return fail("back-references are not supported");
    }
    if (isAlnumByte(static_cast<unsigned char>(c))) {
      return fail(std::string("unknown escape \\") + c);
    }
    return static_cast<unsigned char>(c);
  }

  std::optional<Node> escape() {
    ++pos_;  // the backslash
    if (atEnd()) return fail("pattern ends with '\\'");
    const char c = peek();
    if (std::optional<ByteSet> set = classEscape(c)) {
      ++pos_;
      return setNode(*set);
    }
    // \b is a word edge and \B its negation; neither consumes input.
    if (c == 'b' || c == 'B') {
      ++pos_;
      Node node;
      node.kind = c == 'b' ? Node::Kind::WordEdge : Node::Kind::NotWordEdge;
      return node;
    }
    std::optional<unsigned char> byte = characterEscape(false);
    if (!byte) return std::nullopt;
    return byteNode(*byte);
  }

  // One member of a bracket class: a byte, or (answered as nothing, with `set` extended) a class
  // escape. Fails with `ok` false.
  std::optional<unsigned char> classMember(ByteSet& set, bool& ok) {
    // Outside an escape, any byte is a literal member, including '[' and '^'.
    ok = true;
    const char c = peek();
    ++pos_;
    if (c != '\\') return static_cast<unsigned char>(c);
    if (atEnd()) {
      ok = false;
      fail("pattern ends with '\\'");
      return std::nullopt;
    }
    if (std::optional<ByteSet> escaped = classEscape(peek())) {
      ++pos_;
      addAll(set, *escaped);
      return std::nullopt;
    }
    std::optional<unsigned char> byte = characterEscape(true);
    if (!byte) ok = false;
    return byte;
  }

  std::optional<Node> bracket() {
    ++pos_;  // '['
    bool negated = false;
    // A '^' right after '[' negates the class. The complement is taken only after case folding.
    if (!atEnd() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    ByteSet set;
    for (;;) {
      if (atEnd()) return fail("missing ']'");
      // A ']' straight after '[' or "[^" closes the class at once. This gives an empty set, or
      // every byte when negated.
      if (peek() == ']') {
        ++pos_;
        break;
      }
      bool ok = true;
      std::optional<unsigned char> low = classMember(set, ok);
      if (!ok) return std::nullopt;
      if (!low) continue;
      // A '-' forms a range only when something other than ']' follows it, so [a-] holds 'a' and
      // '-'. After a class escape the loop has already continued, so [\d-z] holds the digits, '-'
      // and 'z'.
      if (pos_ + 1 < pattern_.size() && peek() == '-' && pattern_[pos_ + 1] != ']') {
        ++pos_;
        std::optional<unsigned char> high = classMember(set, ok);
        if (!ok) return std::nullopt;
        if (!high) return fail("a class escape cannot end a range");
        if (*high < *low) return fail("range out of order");
        // Range bounds are inclusive: [0-9] adds bytes 48 through 57.
        for (int b = *low; b <= *high; ++b)
          set.add(static_cast<unsigned char>(b));
      } else {
        set.add(*low);
      }
    }
    // Both cases of every ASCII letter present are added, so [A-C] also holds a to c. Because this
    // happens before negation, [^a] excludes both 'a' and 'A'.
    if (caseInsensitive_) {
      for (int b = 'a'; b <= 'z'; ++b) {
        const auto lower = static_cast<unsigned char>(b);
        const auto upper = static_cast<unsigned char>(b - 'a' + 'A');
        if (set.has(lower) || set.has(upper)) {
          set.add(lower);
          set.add(upper);
        }
      }
    }
    if (negated) {
      // Flipping every bit puts each byte not listed into the set, line breaks included.
      for (auto& word : set.bits)
        word = ~word;
    }
    return setNode(set);
  }

  std::string_view pattern_;
  bool caseInsensitive_;
  std::vector<ByteSet>& sets_;
  std::size_t pos_ = 0;
  std::uint32_t groups_ = 0;
  std::string error_;
};

// ---- Compiling ------------------------------------------------------------------------------

class Compiler {
 public:
  explicit Compiler(std::vector<Instruction>& program) : program_(program) {}

  // False when the program grew beyond its limit.
  bool compile(const Node& node) {
    // emitNode stops adding instructions once the limit is passed, so an oversized pattern fails
    // without building its whole program.
    emitNode(node);
    return program_.size() <= kMaxProgram;
  }

 private:
  std::uint32_t here() const { return static_cast<std::uint32_t>(program_.size()); }

  // Returns the index of the new instruction so that its targets can be patched later.
  std::uint32_t emit(Instruction instruction) {
    program_.push_back(instruction);
    return here() - 1;
  }

  bool tooLarge() const { return program_.size() > kMaxProgram; }

  void emitNode(const Node& node) {
    if (tooLarge()) return;
    switch (node.kind) {
      case Node::Kind::Byte:
        emit({Op::Byte, node.byte});
        break;
      case Node::Kind::Set:
        // The instruction refers to the pattern's set table by index; its byte operand is unused.
        emit({Op::Set, 0, node.index});
        break;
      case Node::Kind::LineStart:
        emit({Op::LineStart});
        break;
      case Node::Kind::LineEnd:
        emit({Op::LineEnd});
        break;
      case Node::Kind::WordEdge:
        emit({Op::WordEdge});
        break;
      case Node::Kind::NotWordEdge:
        emit({Op::NotWordEdge});
        break;
      case Node::Kind::Concat:
        for (const Node& child : node.children)
          emitNode(child);
        break;
      case Node::Kind::Group:
        // Group n stores its start in slot 2n and its end in slot 2n + 1. Slots 0 and 1 hold the
        // whole match, saved by compile. A non-capturing group emits no Save.
        if (node.index != 0) emit({Op::Save, 0, 2 * node.index});
        emitNode(node.children.front());
        if (node.index != 0) emit({Op::Save, 0, 2 * node.index + 1});
        break;
      case Node::Kind::Alternate: {
        // split L1, next; L1: first; jump end; next: split L2, next2; ... last
        std::vector<std::uint32_t> jumpsToEnd;
        for (std::size_t i = 0; i < node.children.size(); ++i) {
          const bool last = i + 1 == node.children.size();
          std::uint32_t split = 0;
          if (!last) split = emit({Op::Split});
          if (!last) program_[split].x = here();
          emitNode(node.children[i]);
          // Returns before any patching once the limit is passed; compile reports the failure
          // anyway.
          if (tooLarge()) return;
          if (!last) {
            jumpsToEnd.push_back(emit({Op::Jump}));
            program_[split].y = here();
          }
        }
        for (std::uint32_t jump : jumpsToEnd)
          program_[jump].x = here();
        break;
      }
      case Node::Kind::Repeat:
        emitRepeat(node);
        break;
    }
  }

  // A split preferring `body` (greedy) or `out` (lazy).
  void setSplit(std::uint32_t split, std::uint32_t body, std::uint32_t out, bool greedy) {
    // x is the preferred target, because both the closure and computeFirstBytes follow x first.
    // Greedy therefore prefers another iteration, and lazy prefers leaving.
    program_[split].x = greedy ? body : out;
    program_[split].y = greedy ? out : body;
  }

  void emitRepeat(const Node& node) {
    const Node& body = node.children.front();
    // The body is emitted in full once for each required repetition.
    for (int i = 0; i < node.min && !tooLarge(); ++i)
      emitNode(body);
    if (node.max == kUnbounded) {
      // loop: split body, out; body; jump loop; out:
      const std::uint32_t loop = emit({Op::Split});
      emitNode(body);
      if (tooLarge()) return;
      emit({Op::Jump, 0, 0, loop});
      setSplit(loop, loop + 1, here(), node.greedy);
      return;
    }
    // Each optional copy may be skipped, which skips the copies after it too.
    std::vector<std::uint32_t> splits;
    // a{1,3} becomes: a; split; a; split; a. Both splits exit past the last a.
    for (int i = node.min; i < node.max && !tooLarge(); ++i) {
      splits.push_back(emit({Op::Split}));
      emitNode(body);
    }
    if (tooLarge()) return;
    for (std::uint32_t split : splits)
      setSplit(split, split + 1, here(), node.greedy);
  }

  std::vector<Instruction>& program_;
};

// ---- Matching -------------------------------------------------------------------------------

// The threads alive at one position, in priority order, each with its capture slots; a program
// position holds at most one thread. Plain arrays: this is the innermost loop of every search.
struct ThreadList {
  // All storage is sized once per search: one dense entry, one sparse entry and slotCount slots
  // for each program position.
  ThreadList(std::size_t programSize, std::size_t slotCount)
      : denseStorage(programSize),
        sparseStorage(programSize),
        slotStorage(programSize * slotCount),
        dense(denseStorage.data()),
        sparse(sparseStorage.data()),
        slots(slotStorage.data()) {}

  // sparse may hold stale values from earlier fills. Checking that dense points back to pc rejects
  // them, so setting size to 0 empties the list without clearing memory.
  bool contains(std::uint32_t pc) const {
    const std::uint32_t i = sparse[pc];
    return i < size && dense[i] == pc;
  }
  // Callers check contains first, so each pc is inserted at most once per fill and size never
  // exceeds the program size.
  void insert(std::uint32_t pc) {
    sparse[pc] = static_cast<std::uint32_t>(size);
    dense[size++] = pc;
  }

  std::vector<std::uint32_t> denseStorage;
  std::vector<std::uint32_t> sparseStorage;
  std::vector<std::size_t> slotStorage;
  std::uint32_t* dense;
  std::uint32_t* sparse;
  // The slots of position pc begin at pc × slotCount.
  std::size_t* slots;  // slotCount per program position
  std::size_t size = 0;
};

}  // namespace

std::optional<TextPattern> TextPattern::compile(std::string_view pattern, bool caseInsensitive,
                                                std::string* error) {
  TextPattern compiled;
  compiled.caseInsensitive_ = caseInsensitive;
  // The parser appends byte sets directly into compiled.sets_, which Set instructions index.
  Parser parser(pattern, caseInsensitive, compiled.sets_);
  std::optional<Node> root = parser.parse();
  if (!root) {
    if (error) *error = parser.error();
    return std::nullopt;
  }
  // Two slots per capturing group plus two for the whole match, so three groups give 8 slots.
  compiled.slotCount_ = 2 * (static_cast<std::size_t>(parser.groupCount()) + 1);
  // The finished program is Save 0, the pattern, Save 1, Match, so slots 0 and 1 receive the
  // match's start and end.
  compiled.program_.push_back({Op::Save, 0, 0});
  Compiler compiler(compiled.program_);
  if (!compiler.compile(*root)) {
    if (error) *error = "pattern too large";
    return std::nullopt;
  }
  compiled.program_.push_back({Op::Save, 0, 1});
  compiled.program_.push_back({Op::Match});
  compiled.computeFirstBytes();
  // On success, a caller-supplied error string is emptied.
  if (error) error->clear();
  return compiled;
}

void TextPattern::computeFirstBytes() {
  // Everything reachable from the start without consuming input, assertions taken as passable
  // (which can only widen the set).
  std::vector<bool> seen(program_.size(), false);
  std::vector<std::uint32_t> stack{0};
  ByteSet first;
  while (!stack.empty()) {
    const std::uint32_t pc = stack.back();
    stack.pop_back();
    if (seen[pc]) continue;
    seen[pc] = true;
    const Instruction& instruction = program_[pc];
    switch (instruction.op) {
      case Op::Match:
        return;  // an empty match is possible: every position must be tried
      case Op::Byte:
        first.add(instruction.byte);
        // Byte instructions hold lower case under folding, so the upper case is added as well.
        // search tests raw text bytes against this set, unfolded.
        if (caseInsensitive_ && instruction.byte >= 'a' && instruction.byte <= 'z') {
          first.add(static_cast<unsigned char>(instruction.byte - 'a' + 'A'));
        }
        break;
      case Op::Set:
        addAll(first, sets_[instruction.index]);
        break;
      case Op::Jump:
        stack.push_back(instruction.x);
        break;
      case Op::Split:
        stack.push_back(instruction.x);
        stack.push_back(instruction.y);
        break;
      default:
        // Save and the assertions consume nothing and continue at the next instruction.
        stack.push_back(pc + 1);
        break;
    }
  }
  // Reached only when Match cannot be reached without consuming a byte. Otherwise the function
  // returns above and leaves both fields unchanged.
  startsWithByte_ = true;
  firstBytes_ = first;
}

std::optional<std::vector<std::size_t>> TextPattern::search(std::string_view text,
                                                            std::size_t from) const {
  const std::size_t n = text.size();
  // A start past the end finds nothing. from == n still tries an empty match at the end.
  if (from > n) return std::nullopt;
  const std::size_t programSize = program_.size();
  const std::size_t slotCount = slotCount_;
  const Instruction* const program = program_.data();
  const ByteSet* const sets = sets_.data();
  const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
  // The two lists swap roles at each step: current holds the threads at pos, and next collects
  // those that consumed the byte at pos.
  ThreadList listA(programSize, slotCount);
  ThreadList listB(programSize, slotCount);
  ThreadList* current = &listA;
  ThreadList* next = &listB;
  // work holds the capture slots of the thread being followed through a closure; kUnset marks a
  // slot not yet saved.
  std::vector<std::size_t> workStorage(slotCount, kUnset);
  std::size_t* const work = workStorage.data();

  // Every step of the closure is either "follow pc" or "put a slot back"; the stack replaces
  // recursion so that long chains of empty steps cannot exhaust the thread's stack. Each position
  // is followed once per closure and pushes at most two frames, which bounds the stack.
  struct Frame {
    // True for an undo frame, which writes value back into slot pc once the Save's continuation is
    // done.
    bool restore;
    std::uint32_t pc;  // or the slot to put back
    std::size_t value;
  };
  std::vector<Frame> stackStorage(2 * programSize + 2);
  Frame* const stack = stackStorage.data();

  // Adds the thread at `start` and everything it reaches without consuming input at `pos`, in
  // priority order, to `list`.
  const auto addThread = [&](ThreadList& list, std::uint32_t start, std::size_t pos) {
    std::size_t top = 0;
    stack[top++] = {false, start, 0};
    while (top > 0) {
      const Frame frame = stack[--top];
      if (frame.restore) {
        work[frame.pc] = frame.value;
        continue;
      }
      const std::uint32_t pc = frame.pc;
      // A position already in the list was reached by a thread of higher priority, which wins, so
      // this one is dropped.
      if (list.contains(pc)) continue;
      list.insert(pc);
      const Instruction& instruction = program[pc];
      switch (instruction.op) {
        case Op::Jump:
          stack[top++] = {false, instruction.x, 0};
          break;
        case Op::Split:
          // y is pushed first so that x is popped and followed first, which gives x priority.
          stack[top++] = {false, instruction.y, 0};
          stack[top++] = {false, instruction.x, 0};
          break;
        case Op::Save:
          // The undo frame sits beneath the continuation, so the slot is restored only after
          // everything reachable from this Save has copied it. Alternatives explored later then
          // see the old value.
          stack[top++] = {true, instruction.index, work[instruction.index]};
          work[instruction.index] = pos;
          stack[top++] = {false, pc + 1, 0};
          break;
        case Op::LineStart:
          if (pos == 0) stack[top++] = {false, pc + 1, 0};
          break;
        case Op::LineEnd:
          if (pos == n) stack[top++] = {false, pc + 1, 0};
          break;
        case Op::WordEdge:
        case Op::NotWordEdge: {
          const bool before = pos > 0 && isWordByte(bytes[pos - 1]);
          const bool after = pos < n && isWordByte(bytes[pos]);
          // WordEdge passes when exactly one side of pos is a word byte, and NotWordEdge when both
          // or neither are. The start and end of the text count as non-word.
          if ((before != after) == (instruction.op == Op::WordEdge)) {
            stack[top++] = {false, pc + 1, 0};
          }
          break;
        }
        case Op::Byte:
        case Op::Set:
        case Op::Match: {
          // Only instructions that wait on input or end the match keep a snapshot of the slots,
          // because the step loop reads only these.
          std::size_t* const slots = list.slots + pc * slotCount;
          for (std::size_t i = 0; i < slotCount; ++i)
            slots[i] = work[i];
          break;
        }
      }
    }
  };

  std::optional<std::vector<std::size_t>> found;
  for (std::size_t pos = from;; ++pos) {
    // Skipping happens only when no thread is alive and no match has been found, so no attempt in
    // progress is lost. Reaching the end this way ends the search, since such a pattern cannot
    // match empty.
    if (!found && current->size == 0 && startsWithByte_) {
      // No attempt under way: skip to a byte a match can begin with.
      while (pos < n && !firstBytes_.has(bytes[pos]))
        ++pos;
      if (pos == n) break;
    }
    // A new attempt starts at every position until a match is found, with the lowest priority:
    // an earlier start always wins. Where no match can begin, the attempt would end at once.
    if (!found && (!startsWithByte_ || (pos < n && firstBytes_.has(bytes[pos])))) {
      for (std::size_t i = 0; i < slotCount; ++i)
        work[i] = kUnset;
      addThread(*current, 0, pos);
    }
    next->size = 0;
    // At the end a dummy byte is used, but Byte and Set are guarded by pos < n, so only Match can
    // act there.
    const unsigned char byte = pos < n ? bytes[pos] : 0;
    // Byte instructions compare the folded byte, while Set compares the raw byte, because bracket
    // sets were widened to both cases at parse time.
    const unsigned char folded = caseInsensitive_ ? foldCase(byte) : byte;
    for (std::size_t i = 0; i < current->size; ++i) {
      const std::uint32_t pc = current->dense[i];
      const Instruction& instruction = program[pc];
      bool advances = false;
      if (instruction.op == Op::Byte) {
        advances = pos < n && folded == instruction.byte;
      } else if (instruction.op == Op::Set) {
        advances = pos < n && sets[instruction.index].has(byte);
      } else if (instruction.op == Op::Match) {
        const std::size_t* slots = current->slots + pc * slotCount;
        // Threads ahead of this one in the list have already moved to next. If one of them matches
        // later, it overwrites found, since it has higher priority; this is how greedy repetition
        // gets the longer match.
        found.emplace(slots, slots + slotCount);
        break;  // threads of lower priority can no longer win
      }
      if (advances) {
        const std::size_t* slots = current->slots + pc * slotCount;
        for (std::size_t k = 0; k < slotCount; ++k)
          work[k] = slots[k];
        // The thread's own slots become work, so the closure at pos + 1 extends this thread's
        // captures.
        addThread(*next, pc + 1, pos + 1);
      }
    }
    std::swap(current, next);
    // Ends after the last position, or once a match exists and no higher-priority thread is left
    // to improve it.
    if (pos >= n || (found && current->size == 0)) break;
  }
  return found;
}

std::string TextPattern::replaceAll(std::string_view text,
                                    std::string_view replacementTemplate) const {
  // The number of capturing groups, taken from the slot count: 8 slots give 3 groups.
  const std::size_t groups = slotCount_ / 2 - 1;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t from = 0;
  // from may equal text.size(), so an empty match at the very end is also replaced.
  while (from <= text.size()) {
    std::optional<std::vector<std::size_t>> slots = search(text, from);
    if (!slots) break;
    const std::size_t begin = (*slots)[0];
    const std::size_t end = (*slots)[1];
    // The text between the previous match and this one is copied unchanged.
    out.append(text, copied, begin - copied);
    const auto appendGroup = [&](std::size_t group) {
      const std::size_t b = (*slots)[2 * group];
      const std::size_t e = (*slots)[2 * group + 1];
      // A group with either slot still kUnset did not take part in the match and adds nothing.
      if (b != kUnset && e != kUnset) out.append(text, b, e - b);
    };
    const std::string_view& t = replacementTemplate;
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Only a '$' followed by another character is special; a lone '$' at the end of the template
      // is copied.
      if (t[i] != '$' || i + 1 == t.size()) {
        out += t[i];
        continue;
      }
      const char c = t[i + 1];
      if (c == '$') {
        out += '$';
        ++i;
      } else if (c == '&') {
        appendGroup(0);
        ++i;
      } else if (c == '`') {
        out.append(text, 0, begin);
        ++i;
      } else if (c == '\'') {
        out.append(text, end);
        ++i;
      } else if (isDigitByte(static_cast<unsigned char>(c))) {
        const std::size_t one = static_cast<std::size_t>(c - '0');
        const bool hasSecond =
            i + 2 < t.size() && isDigitByte(static_cast<unsigned char>(t[i + 2]));
        const std::size_t two = hasSecond ? one * 10 + static_cast<std::size_t>(t[i + 2] - '0') : 0;
        // Two digits are taken when they name an existing group, otherwise one. With 3 groups, $12
        // is group 1 followed by '2'. $0 and $9 emit '$' and leave the digit to be copied on the
        // next pass.
        if (hasSecond && two >= 1 && two <= groups) {
          appendGroup(two);
          i += 2;
        } else if (one >= 1 && one <= groups) {
          appendGroup(one);
          ++i;
        } else {
          out += '$';
        }
      } else {
        // Any other character after '$' leaves the '$' in place, and the character is copied on
        // the next pass.
        out += '$';
      }
    }
    if (end == begin) {
      // An empty match: keep the next byte and look again after it.
      if (begin < text.size()) out += text[begin];
      // Stepping one past an empty match prevents an endless loop. For example, x* on "ab" matches
      // empty at 0, 1 and 2, so the output is the template, 'a', the template, 'b', the template.
      copied = begin + 1;
      from = begin + 1;
    } else {
      copied = end;
      from = end;
    }
  }
  // Whatever follows the last match is copied unchanged.
  if (copied < text.size()) out.append(text, copied);
  return out;
}

}  // namespace beacon
