// Writing: JSON trees as the emitter of go-yaml v2 (itself libyaml's)
// writes them, in block style.
#include "internal/yaml/yaml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/memory.h"
#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/yaml/resolve.h"

namespace kelvo::yaml {
namespace {

// go-yaml v2's order of map keys: runs of digits compare as numbers, and a
// non-letter sorts before a letter. Works on the UTF-8 text in place.
bool goKeyLess(std::string_view a, std::string_view b) {
  // Decodes like the []rune conversion go-yaml makes: a bad byte is U+FFFD,
  // which the writer writes in its place, so that a key that is no UTF-8
  // sorts where its written form sorts when it is read back.
  auto runeAt = [](std::string_view s, std::size_t i, std::size_t& len) -> char32_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      len = 1;
      return c;
    }
    auto d = gotext::decodeRune(s.substr(i));
    len = d.size;
    return d.rune;
  };
  // Letters beyond ASCII count as letters, as unicode.IsLetter would say for
  // the common scripts.
  auto isLetter = [](char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  };
  auto digit = [](char32_t c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  // Whether the runes before the current place end in a digit run with a
  // non-zero digit (go-yaml's test for leading zeros).
  bool nonZeroBefore = false;
  while (i < a.size() && j < b.size()) {
    std::size_t la, lb;
    char32_t ra = runeAt(a, i, la), rb = runeAt(b, j, lb);
    if (ra == rb) {
      if (digit(ra)) {
        if (ra != '0') nonZeroBefore = true;
      } else {
        nonZeroBefore = false;
      }
      i += la;
      j += lb;
      continue;
    }
    bool al = isLetter(ra), bl = isLetter(rb);
    if (al && bl) return ra < rb;
    if (al || bl) return bl;
    // Go's int arithmetic, wrapping on long runs as Go's does.
    uint64_t an = 0, bn = 0;
    if ((ra == '0' || rb == '0') && nonZeroBefore) {
      an = 1;
      bn = 1;
    }
    std::size_t ai = i, bi = j;
    std::size_t na = 0, nb = 0;
    for (; ai < a.size() && digit(static_cast<unsigned char>(a[ai])); ++ai, ++na) {
      an = an * 10 + static_cast<uint64_t>(a[ai] - '0');
    }
    for (; bi < b.size() && digit(static_cast<unsigned char>(b[bi])); ++bi, ++nb) {
      bn = bn * 10 + static_cast<uint64_t>(b[bi] - '0');
    }
    if (an != bn) return static_cast<int64_t>(an) < static_cast<int64_t>(bn);
    if (na != nb) return na < nb;
    return ra < rb;
  }
  // Whichever has runes left is the longer; compare rune counts as go-yaml.
  return i >= a.size() && j < b.size();
}

// !goKeyLess(b, a), decided by the bytes where both keys are ASCII up to
// the first that differ and those are letters, or one key ends there (the
// common case of keys in byte order): only digits, other marks and
// characters beyond ASCII sort by go-yaml's rules of their own.
bool goKeyNotBefore(std::string_view b, std::string_view a) {
  std::size_t n = std::min(a.size(), b.size()), p = 0;
  while (p < n && a[p] == b[p] && static_cast<unsigned char>(a[p]) < 0x80) ++p;
  if (p == n) return b.size() >= a.size();
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (letter(a[p]) && letter(b[p])) return b[p] > a[p];
  return !goKeyLess(b, a);
}

// The plain text of a float as kubectl's YAML carries it: kubectl writes
// JSON first, so a whole number is written as Go's JSON spells it and read
// back as an integer ("1000000", and "0" for -0); others in go-yaml's 'g'.
std::string floatText(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  if (std::trunc(f) == f && std::fabs(f) < 1e21) {
    if (std::fabs(f) < 1e15) return std::to_string(static_cast<int64_t>(f));
    std::string s = gotext::formatFloatJSON(f);
    if (parseGoInt(s) || parseGoUint(s)) return s;
  }
  return gotext::formatFloat(f, 'g', -1);
}

// Deeper trees than this are refused before anything is written, as the
// reader refuses them.
bool deeperThan(const json::Node& n, std::size_t limit) {
  if (limit == 0) return n.isArray() || n.isObject();
  for (const json::Node& e : n.items()) {
    if ((e.isArray() || e.isObject()) && deeperThan(e, limit - 1)) return true;
  }
  for (const json::Member& m : n.members()) {
    if ((m.value.isArray() || m.value.isObject()) && deeperThan(m.value, limit - 1)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Scalar analysis as go-yaml's emitter makes it.

std::size_t widthAt(unsigned char c) {
  return (c & 0x80) == 0 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}
bool isBreakAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  return u(i) == '\r' || u(i) == '\n' || (u(i) == 0xC2 && u(i + 1) == 0x85) ||
         (u(i) == 0xE2 && u(i + 1) == 0x80 && (u(i + 2) == 0xA8 || u(i + 2) == 0xA9));
}
// go-yaml's is_printable: characters beyond U+FFFF are not, so they are
// written as \U escapes.
bool isPrintableAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = u(i);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && u(i + 1) >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && u(i + 1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(u(i + 1) == 0xBB && u(i + 2) == 0xBF) &&
          !(u(i + 1) == 0xBF && (u(i + 2) == 0xBE || u(i + 2) == 0xBF)));
}

// What libyaml's analysis finds in a scalar.
struct Analysis {
  bool multiline = false;
  bool blockPlainAllowed = true;
  bool singleQuotedAllowed = true;
  bool blockAllowed = true;
};

bool isBlankOrEnd(std::string_view s, std::size_t i) {
  return i >= s.size() || s[i] == ' ' || s[i] == '\t' || isBreakAt(s, i);
}

Analysis analyze(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.blockPlainAllowed = true;
    a.blockAllowed = false;
    return a;
  }
  bool blockIndicators = false, lineBreaks = false, special = false;
  bool leadingSpace = false, leadingBreak = false, trailingSpace = false, trailingBreak = false;
  bool breakSpace = false, spaceBreak = false, previousSpace = false, previousBreak = false;
  if (s.starts_with("---") || s.starts_with("...")) blockIndicators = true;
  bool precededByWhitespace = true;
  bool followedByWhitespace = isBlankOrEnd(s, widthAt(static_cast<unsigned char>(s[0])));
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    std::size_t w = widthAt(static_cast<unsigned char>(c));
    if (i == 0) {
      if (std::strchr("#,[]{}&*!|>'\"%@`", c) != nullptr && c != '\0') blockIndicators = true;
      if ((c == '?' || c == ':') && followedByWhitespace) blockIndicators = true;
      if (c == '-' && followedByWhitespace) blockIndicators = true;
    } else {
      if (c == ':' && followedByWhitespace) blockIndicators = true;
      if (c == '#' && precededByWhitespace) blockIndicators = true;
    }
    if (!isPrintableAt(s, i)) special = true;
    if (isBreakAt(s, i)) {
      lineBreaks = true;
      // U+2028 and U+2029 break lines as a line feed does, yet readers fold,
      // keep or trim them in plain, single-quoted and block text by rules of
      // their own: only as escapes do they come back as they were.
      if (s[i] != '\n') special = true;
    }
    if (c == ' ') {
      if (i == 0) leadingSpace = true;
      if (i + w >= s.size()) trailingSpace = true;
      if (previousBreak) breakSpace = true;
      previousSpace = true;
      previousBreak = false;
    } else if (isBreakAt(s, i)) {
      if (i == 0) leadingBreak = true;
      if (i + w >= s.size()) trailingBreak = true;
      if (previousSpace) spaceBreak = true;
      previousBreak = true;
      previousSpace = false;
    } else {
      previousSpace = false;
      previousBreak = false;
    }
    precededByWhitespace = c == ' ' || c == '\t' || isBreakAt(s, i);
    i += w;
    if (i < s.size()) followedByWhitespace = isBlankOrEnd(s, i + widthAt(static_cast<unsigned char>(s[i])));
  }
  a.multiline = lineBreaks;
  if (leadingSpace || leadingBreak || trailingSpace || trailingBreak) a.blockPlainAllowed = false;
  if (trailingSpace) a.blockAllowed = false;
  if (breakSpace) a.blockPlainAllowed = a.singleQuotedAllowed = false;
  if (spaceBreak || special) a.blockPlainAllowed = a.singleQuotedAllowed = a.blockAllowed = false;
  if (lineBreaks) a.blockPlainAllowed = false;
  if (blockIndicators) a.blockPlainAllowed = false;
  return a;
}


// analyze() for text of printable ASCII without quotes, backslashes or
// line breaks (the common case): only indicators and edge blanks matter.
Analysis analyzeASCII(std::string_view s) {
  Analysis a;
  if (s.empty()) {
    a.blockAllowed = false;
    return a;
  }
  bool indicators = s.starts_with("---") || s.starts_with("...");
  char c0 = s[0];
  bool followed = s.size() == 1 || s[1] == ' ';
  switch (c0) {
    case '#': case ',': case '[': case ']': case '{': case '}': case '&': case '*': case '!': case '|': case '>':
    case '\'': case '"': case '%': case '@': case '`':
      indicators = true;
      break;
    default:
      break;
  }
  if ((c0 == '?' || c0 == ':' || c0 == '-') && followed) indicators = true;
  // Past the first byte only ": ", " #" and a final ':' are indicators:
  // without a blank, only the last byte can be one.
  if (s.size() > 1 && s.back() == ':') indicators = true;
  if (!indicators && s.find(' ') != std::string_view::npos) {
    for (std::size_t i = 1; i < s.size() && !indicators; ++i) {
      if (s[i] == ':' && (i + 1 == s.size() || s[i + 1] == ' ')) indicators = true;
      if (s[i] == '#' && s[i - 1] == ' ') indicators = true;
    }
  }
  bool trailingSpace = s.back() == ' ';
  if (indicators || c0 == ' ' || trailingSpace) a.blockPlainAllowed = false;
  if (trailingSpace) a.blockAllowed = false;
  return a;
}

// What the style of a text of printable ASCII (see analyzeASCII) rests on,
// remembered for the texts met last: a listing repeats its keys and most
// of its values item after item, and deciding them again cost more than
// writing them. Slots are taken by a hash of a few bytes; a text that
// finds its slot taken by another is decided anew and takes it.
struct ASCIIVerdict {
  bool readsAsAnotherType = false;
  Analysis analysis;
};

class ASCIIVerdicts {
 public:
  [[gnu::always_inline]] const ASCIIVerdict& of(std::string_view s) {
    std::size_t n = s.size();
    if (n == 0 || n > kLongest) {
      spare_ = decide(s);
      return spare_;
    }
    // Up to four words that, with the length, are the whole text: compared
    // and hashed without a call.
    std::uint64_t w[4] = {0, 0, 0, 0};
    const char* p = s.data();
    if (n >= 8) {
      std::memcpy(&w[0], p, 8);
      std::memcpy(&w[1], p + n - 8, 8);
      if (n > 16) {
        std::memcpy(&w[2], p + 8, 8);
        std::memcpy(&w[3], p + n - 16, 8);
      }
    } else if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w[0] = a;
      w[1] = b;
    } else {
      w[0] = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
             static_cast<unsigned char>(p[n - 1]) << 16;
    }
    std::uint64_t h = (w[0] + n) * 0x9E3779B97F4A7C15u ^ w[1] * 0xC2B2AE3D27D4EB4Fu;
    Slot& slot = slots_[h >> (64 - kSlotBits)];
    if (slot.size != n || slot.w[0] != w[0] || slot.w[1] != w[1] || slot.w[2] != w[2] || slot.w[3] != w[3]) {
      [[unlikely]] take(slot, s, w);
    }
    return slot.verdict;
  }

 private:
  struct Slot;
  [[gnu::noinline]] static void take(Slot& slot, std::string_view s, const std::uint64_t (&w)[4]) {
    slot.verdict = decide(s);
    slot.size = s.size();
    std::memcpy(slot.w, w, sizeof w);
  }
  static constexpr std::size_t kSlotBits = 8, kLongest = 32;
  static ASCIIVerdict decide(std::string_view s) { return ASCIIVerdict{readsAsAnotherType(s), analyzeASCII(s)}; }
  struct Slot {
    std::size_t size = 0;  // 0: empty, as no text kept here is
    std::uint64_t w[4] = {0, 0, 0, 0};
    ASCIIVerdict verdict;
  };
  Slot slots_[std::size_t{1} << kSlotBits];
  ASCIIVerdict spare_;
};

ASCIIVerdicts& asciiVerdicts() {
  thread_local ASCIIVerdicts verdicts;
  return verdicts;
}

// The block-style emitter of go-yaml v2 (itself libyaml's), for the events
// our trees make: block mappings and sequences, "{}" and "[]" when empty,
// scalars with the style asked for unless the text forbids it. It keeps
// libyaml's state (column, indents, whitespace, indention) so folding at 80
// columns, quoting and indentation come out byte for byte as kubectl's. The
// text is appended to a buffer, or goes in pieces to a Writer.
class Emitter {
 public:
  explicit Emitter(Writer* sink) : sink_(sink), out_(own_) {}
  explicit Emitter(json::TextBuffer& out) : sink_(nullptr), out_(out) {}
  ~Emitter() { commit(); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  Status run(const json::Node& v) {
    node(v, Context{});
    // The document's end; go-yaml's "..." after a keep-chomped scalar is
    // not written (kubectl's YAML never carries it).
    writeIndent();
    if (sink_ != nullptr) flush();
    if (failed_) return fail(*failed_);
    return {};
  }

 private:
  static constexpr int kBestIndent = 2, kBestWidth = 80;
  static constexpr std::size_t kFlushAt = 64 * 1024;
  // The least room asked of out_ at a time.
  static constexpr std::size_t kRoom = 4096;

  struct Context {
    bool mapping = false;    // a key or value of a mapping
    bool simpleKey = false;  // a key written "key: value"
  };

  // --- output primitives, counting columns in characters as libyaml does.
  // The text goes through cur_ into the room out_ gave, which ends at end_:
  // a byte is one store, not a call that checks and grows; base_ is where
  // the bytes not yet committed to out_ begin.

  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
    return cur_;
  }
  // Kept out of room(), so that each byte written stays a few instructions.
  [[gnu::noinline]] void grow(std::size_t n) {
    commit();
    base_ = cur_ = out_.room(std::max(n, kRoom));
    end_ = cur_ + out_.spare();
  }
  void commit() {
    out_.commit(static_cast<std::size_t>(cur_ - base_));
    base_ = cur_;
  }
  void append(std::string_view s) {
    copyText(room(s.size()), s.data(), s.size());
    cur_ += s.size();
  }
  [[gnu::always_inline]] void put(char c) {
    *room(1) = c;
    ++cur_;
    ++column_;
  }
  void putBreak() {
    *room(1) = '\n';
    ++cur_;
    column_ = 0;
    if (sink_ != nullptr && out_.size() + static_cast<std::size_t>(cur_ - base_) >= kFlushAt) flush();
  }
  // The character at s[i] as it is, i moved past it.
  void writeChar(std::string_view s, std::size_t& i) {
    std::size_t w = widthAt(static_cast<unsigned char>(s[i]));
    if (i + w > s.size()) w = 1;
    append(std::string_view(s.data() + i, w));
    i += w;
    ++column_;
  }
  void writeBreak(std::string_view s, std::size_t& i) {
    if (s[i] == '\n') {
      putBreak();
      ++i;
    } else {
      writeChar(s, i);
      column_ = 0;
    }
  }
  void flush() {
    commit();
    if (!failed_ && out_.size() > 0) {
      if (auto st = sink_->write(out_.view()); !st) failed_ = st.error();
    }
    out_.clear();
    base_ = cur_ = end_ = nullptr;
  }

  // Every indicator our trees need is one character.
  void writeIndicator(char ind, bool needWhitespace, bool isWhitespace, bool isIndention) {
    if (needWhitespace && !whitespace_) put(' ');
    put(ind);
    whitespace_ = isWhitespace;
    indention_ = indention_ && isIndention;
  }

  void writeIndent() {
    int indent = indent_ >= 0 ? indent_ : 0;
    if (!indention_ || column_ > indent || (column_ == indent && !whitespace_)) putBreak();
    if (column_ < indent) {
      // Most indents are short: 32 blanks are stored at once and the text
      // goes on after those it needs.
      std::size_t n = static_cast<std::size_t>(indent - column_);
      char* d = room(std::max<std::size_t>(n, 32));
      if (n <= 32) {
        std::memcpy(d, "                                ", 32);
      } else {
        std::memset(d, ' ', n);
      }
      cur_ += n;
      column_ = indent;
    }
    whitespace_ = true;
    indention_ = true;
  }

  // libyaml's indent of a new level; the caller keeps the old one and puts
  // it back when the level ends.
  void increaseIndent(bool flow, bool indentless) {
    if (indent_ < 0) {
      indent_ = flow ? kBestIndent : 0;
    } else if (!indentless) {
      indent_ += kBestIndent;
    }
  }

  // --- scalars

  enum class Style { Plain, Single, Double, Literal };

  // The style go-yaml asks for: literal for multi-line text, double quotes
  // for text that would read back as another type, plain otherwise.
  static Style wantedStyle(std::string_view s, bool plainASCII = false) {
    if (!plainASCII && s.find('\n') != std::string_view::npos) return Style::Literal;
    if (readsAsAnotherType(s)) return Style::Double;
    return Style::Plain;
  }

  static bool hasBreak(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '\n' || c == '\r' || c == 0xC2 || c == 0xE2) {
        if (isBreakAt(s, i)) return true;
      }
    }
    return false;
  }

  void scalar(std::string_view s, Style style, const Analysis& a, const Context& ctx, bool plainASCII = false) {
    if (ctx.simpleKey && a.multiline) style = Style::Double;
    if (style == Style::Plain) {
      if (!a.blockPlainAllowed || (s.empty() && ctx.simpleKey)) style = Style::Single;
    }
    if (style == Style::Single && !a.singleQuotedAllowed) style = Style::Double;
    if (style == Style::Literal && (!a.blockAllowed || ctx.simpleKey)) style = Style::Double;
    int outer = indent_;
    increaseIndent(true, false);
    bool breaks = !ctx.simpleKey;
    switch (style) {
      case Style::Plain: plain(s, breaks, plainASCII); break;
      case Style::Single: singleQuoted(s, breaks); break;
      case Style::Double: doubleQuoted(s, breaks, plainASCII); break;
      case Style::Literal: literal(s); break;
    }
    indent_ = outer;
  }

  // Appends text that needs no escape, fold or break as one piece.
  void bulk(std::string_view s, bool ascii) {
    append(s);
    if (ascii) {
      column_ += static_cast<int>(s.size());
      return;
    }
    for (char c : s) column_ += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }
  // True when writing s from here cannot reach a fold: folds happen only
  // at a blank past column 80.
  bool fitsLine(std::string_view s) const {
    return column_ + static_cast<int>(s.size()) <= kBestWidth + 1 || s.find(' ') == std::string_view::npos;
  }

  // plainASCII: see text(); such text holds no line break.
  void plain(std::string_view s, bool allowBreaks, bool plainASCII) {
    if (!whitespace_) put(' ');
    if ((!allowBreaks || fitsLine(s)) && (plainASCII || !hasBreak(s))) {
      bulk(s, plainASCII);
      whitespace_ = false;
      indention_ = false;
      return;
    }
    bool spaces = false, breaks = false;
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == ' ') {
        if (allowBreaks && !spaces && column_ > kBestWidth && !(i + 1 < s.size() && s[i + 1] == ' ')) {
          writeIndent();
          ++i;
        } else {
          writeChar(s, i);
        }
        spaces = true;
      } else if (isBreakAt(s, i)) {
        if (!breaks && s[i] == '\n') putBreak();
        writeBreak(s, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) writeIndent();
        writeChar(s, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    whitespace_ = false;
    indention_ = false;
  }

  void singleQuoted(std::string_view s, bool allowBreaks) {
    writeIndicator('\'', true, false, false);
    bool spaces = false, breaks = false;
    for (std::size_t i = 0; i < s.size();) {
      if (s[i] == ' ') {
        if (allowBreaks && !spaces && column_ > kBestWidth && i > 0 && i < s.size() - 1 && s[i + 1] != ' ') {
          writeIndent();
          ++i;
        } else {
          writeChar(s, i);
        }
        spaces = true;
      } else if (isBreakAt(s, i)) {
        if (!breaks && s[i] == '\n') putBreak();
        writeBreak(s, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) writeIndent();
        if (s[i] == '\'') put('\'');
        writeChar(s, i);
        indention_ = false;
        spaces = false;
        breaks = false;
      }
    }
    writeIndicator('\'', false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void doubleQuoted(std::string_view s, bool allowBreaks, bool plainASCII) {
    writeIndicator('"', true, false, false);
    if (plainASCII && (!allowBreaks || fitsLine(s))) {
      bulk(s, true);
      writeIndicator('"', false, false, false);
      whitespace_ = false;
      indention_ = false;
      return;
    }
    bool spaces = false;
    for (std::size_t i = 0; i < s.size();) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      bool bom = c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBB &&
                 static_cast<unsigned char>(s[i + 2]) == 0xBF;
      if (!isPrintableAt(s, i) || bom || isBreakAt(s, i) || c == '"' || c == '\\') {
        std::size_t w = widthAt(c);
        if (i + w > s.size()) w = 1;
        char32_t v = w == 1 ? (c & 0x7F) : w == 2 ? (c & 0x1F) : w == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < w; ++k) v = (v << 6) + (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += w;
        put('\\');
        switch (v) {
          case 0x00: put('0'); break;
          case 0x07: put('a'); break;
          case 0x08: put('b'); break;
          case 0x09: put('t'); break;
          case 0x0A: put('n'); break;
          case 0x0B: put('v'); break;
          case 0x0C: put('f'); break;
          case 0x0D: put('r'); break;
          case 0x1B: put('e'); break;
          case 0x22: put('"'); break;
          case 0x5C: put('\\'); break;
          case 0x85: put('N'); break;
          case 0xA0: put('_'); break;
          case 0x2028: put('L'); break;
          case 0x2029: put('P'); break;
          default: {
            int digits = v <= 0xFF ? 2 : v <= 0xFFFF ? 4 : 8;
            put(digits == 2 ? 'x' : digits == 4 ? 'u' : 'U');
            for (int k = (digits - 1) * 4; k >= 0; k -= 4) put(codec::kHexDigitsUpper[(v >> k) & 0x0F]);
          }
        }
        spaces = false;
      } else if (c == ' ') {
        if (allowBreaks && !spaces && column_ > kBestWidth && i > 0 && i < s.size() - 1) {
          writeIndent();
          if (s[i + 1] == ' ') put('\\');
          ++i;
        } else {
          writeChar(s, i);
        }
        spaces = true;
      } else {
        writeChar(s, i);
        spaces = false;
      }
    }
    writeIndicator('"', false, false, false);
    whitespace_ = false;
    indention_ = false;
  }

  void literal(std::string_view s) {
    writeIndicator('|', true, false, false);
    if (!s.empty() && (s[0] == ' ' || isBreakAt(s, 0))) {
      writeIndicator(static_cast<char>('0' + kBestIndent), false, false, false);
    }
    // The chomping indicator: "-" without a final break, "+" with more
    // than one (or a lone break), none for exactly one.
    std::size_t last = s.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(s[last]) & 0xC0) == 0x80) --last;
    if (!isBreakAt(s, last)) {
      writeIndicator('-', false, false, false);
    } else if (last == 0) {
      writeIndicator('+', false, false, false);
    } else {
      std::size_t prev = last - 1;
      while (prev > 0 && (static_cast<unsigned char>(s[prev]) & 0xC0) == 0x80) --prev;
      if (isBreakAt(s, prev)) writeIndicator('+', false, false, false);
    }
    putBreak();
    indention_ = true;
    whitespace_ = true;
    bool breaks = true;
    for (std::size_t i = 0; i < s.size();) {
      if (isBreakAt(s, i)) {
        writeBreak(s, i);
        indention_ = true;
        breaks = true;
      } else {
        if (breaks) writeIndent();
        writeChar(s, i);
        indention_ = false;
        breaks = false;
      }
    }
  }

  // plainASCII: printable ASCII with no quote or backslash (see
  // json::Node::plainASCII), which the fast analysis covers.
  void text(std::string_view raw, bool validUTF8, bool plainASCII, const Context& ctx) {
    if (plainASCII) {
      ASCIIVerdict v = verdicts_.of(raw);
      if (!v.readsAsAnotherType && v.analysis.blockPlainAllowed) {
        // Plain text that no fold reaches is written as it is, which is
        // what plain() makes of it, without choosing a style.
        int column = column_ + (whitespace_ ? 0 : 1);
        if (column + static_cast<int>(raw.size()) <= kBestWidth + 1 || raw.find(' ') == std::string_view::npos) {
          if (!whitespace_) put(' ');
          bulk(raw, true);
          whitespace_ = false;
          indention_ = false;
          return;
        }
      }
      scalar(raw, v.readsAsAnotherType ? Style::Double : Style::Plain, v.analysis, ctx, true);
      return;
    }
    std::string fixed;
    std::string_view s = raw;
    if (!validUTF8) {
      fixed = gotext::validUTF8(raw);
      s = fixed;
    }
    scalar(s, wantedStyle(s), analyze(s), ctx);
  }

  // Numbers, booleans and null: plain words that need no analysis.
  void word(std::string_view s) {
    if (!whitespace_) put(' ');
    append(s);
    column_ += static_cast<int>(s.size());
    whitespace_ = false;
    indention_ = false;
  }

  // --- collections

  void key(std::string_view k, bool validUTF8, bool plainASCII) {
    if (plainASCII) {
      ASCIIVerdict v = verdicts_.of(k);
      if (!v.readsAsAnotherType && v.analysis.blockPlainAllowed && k.size() <= 128) {
        // The common key, plain and before its colon on the line, as
        // scalar() and writeIndicator() write it.
        if (!whitespace_) put(' ');
        char* d = room(k.size() + 1);
        copyText(d, k.data(), k.size());
        d[k.size()] = ':';
        cur_ += k.size() + 1;
        column_ += static_cast<int>(k.size()) + 1;
        whitespace_ = false;
        indention_ = false;
        return;
      }
    }
    otherKey(k, validUTF8, plainASCII);
  }

  void otherKey(std::string_view k, bool validUTF8, bool plainASCII) {
    std::string fixed;
    std::string_view s = k;
    if (!validUTF8) {
      fixed = gotext::validUTF8(k);
      s = fixed;
    }
    Analysis a;
    Style style;
    // go-yaml writes "<<" plain and then reads it back as a merge key,
    // losing the entry; wantedStyle quotes it, so it stays an ordinary key.
    if (plainASCII) {
      ASCIIVerdict v = verdicts_.of(s);
      a = v.analysis;
      style = v.readsAsAnotherType ? Style::Double : Style::Plain;
    } else {
      a = analyze(s);
      style = wantedStyle(s);
    }
    if (!a.multiline && s.size() <= 128) {
      scalar(s, style, a, Context{true, true}, plainASCII);
      writeIndicator(':', false, false, false);
    } else {
      writeIndicator('?', true, false, true);
      scalar(s, style, a, Context{true, false}, plainASCII);
      writeIndent();
      writeIndicator(':', true, false, true);
    }
  }

  void node(const json::Node& v, const Context& ctx) {
    using K = json::Node::Kind;
    switch (v.kind()) {
      case K::Null: word("null"); break;
      case K::Bool: word(v.boolValue() ? "true" : "false"); break;
      case K::Int: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.intValue());
        word(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
        break;
      }
      case K::BigInt: word(v.str()); break;
      case K::Float: word(floatText(v.floatValue())); break;
      case K::String: text(v.str(), v.validUTF8(), v.plainASCII(), ctx); break;
      case K::Array: {
        auto items = v.items();
        if (items.empty()) {
          writeIndicator('[', true, true, false);
          writeIndicator(']', false, false, false);
          break;
        }
        int outer = indent_;
        increaseIndent(false, ctx.mapping && !indention_);
        for (const json::Node& item : items) {
          writeIndent();
          writeIndicator('-', true, false, true);
          node(item, Context{});
        }
        indent_ = outer;
        break;
      }
      case K::Object: {
        auto ms = v.members();
        if (ms.empty()) {
          writeIndicator('{', true, true, false);
          writeIndicator('}', false, false, false);
          break;
        }
        int outer = indent_;
        increaseIndent(false, false);
        auto one = [&](const json::Member& m) {
          writeIndent();
          key(m.key.str(), m.key.validUTF8(), m.key.plainASCII());
          node(m.value, Context{true, false});
        };
        // Members in byte order are mostly in go-yaml's order too; members
        // in a text's order stay so.
        bool ordered = true;
        if (!v.keyOrdered()) {
          for (std::size_t i = 1; i < ms.size() && ordered; ++i) ordered = goKeyNotBefore(ms[i].key.str(), ms[i - 1].key.str());
        }
        if (ordered) {
          for (const json::Member& m : ms) one(m);
        } else {
          std::vector<const json::Member*> sorted;
          sorted.reserve(ms.size());
          for (const json::Member& m : ms) sorted.push_back(&m);
          std::stable_sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) {
            return goKeyLess(a->key.str(), b->key.str());
          });
          for (const json::Member* m : sorted) one(*m);
        }
        indent_ = outer;
        break;
      }
    }
  }

  ASCIIVerdicts& verdicts_ = asciiVerdicts();
  Writer* sink_;
  json::TextBuffer own_;
  json::TextBuffer& out_;
  char* base_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::optional<Error> failed_;
  int column_ = 0;
  int indent_ = -1;
  bool whitespace_ = true;
  bool indention_ = true;
};

}  // namespace

std::string write(const json::Value& v) { return writeNode(json::fromValue(v)->root()); }

std::string write(const json::Ordered& v) { return writeNode(json::fromOrdered(v)->root()); }

std::string writeNode(const json::Node& v) {
  json::TextBuffer out;
  writeNode(out, v);
  return std::string(out.view());
}

void writeNode(json::TextBuffer& out, const json::Node& v) {
  (void)Emitter(out).run(v);  // without a sink nothing fails
}

Status write(Writer& w, const json::Node& v) {
  if (deeperThan(v, kMaxDepth)) return fail(yamlError("exceeded max depth of " + std::to_string(kMaxDepth)));
  return Emitter(&w).run(v);
}

Status write(Writer& w, const json::Value& v) { return write(w, json::fromValue(v)->root()); }

bool needsQuotes(std::string_view s) {
  if (readsAsAnotherType(s)) return true;
  return !analyze(s).blockPlainAllowed;
}

}  // namespace kelvo::yaml
