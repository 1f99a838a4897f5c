#include "internal/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/memory.h"
#include "internal/base/strings.h"
#include "internal/codec/base64.h"
#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"

namespace kelvo::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStr = "!!str", kInt = "!!int", kFloat = "!!float", kBool = "!!bool",
                           kNull = "!!null", kTimestamp = "!!timestamp", kBinary = "!!binary",
                           kMerge = "!!merge";

Error yamlError(std::string_view problem) { return newError("yaml: " + std::string(problem)); }

// ---------------------------------------------------------------------------
// Plain scalar resolution, as go-yaml v2 resolves untagged plain scalars.

enum class Kind { Str, Null, Bool, Int, Uint, Float, Timestamp, Merge };

struct Resolved {
  Kind kind = Kind::Str;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// strconv.ParseUint(s, 0, 64) over text without underscores: 0x, 0o, 0b
// prefixes and a leading 0 for octal.
std::optional<uint64_t> parseGoUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s[0] == '0' && s.size() > 1) {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, s.remove_prefix(2);
    else if (p == 'o') base = 8, s.remove_prefix(2);
    else if (p == 'b') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (isDigit(c)) d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) ||
        __builtin_add_overflow(v, static_cast<uint64_t>(d), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// strconv.ParseInt(s, 0, 64) over text without underscores.
std::optional<int64_t> parseGoInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) neg = s[0] == '-', s.remove_prefix(1);
  auto u = parseGoUint(s);
  if (!u) return std::nullopt;
  if (neg) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - *u);
  }
  if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return static_cast<int64_t>(*u);
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool isYamlStyleFloat(std::string_view s) {
  std::size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < n && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == start) return false;
  } else {
    std::size_t start = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && isDigit(s[i])) ++i;
    }
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == n;
}

// strconv.ParseFloat of decimal text already known to be well formed; an
// out-of-range value is a failure, as Go reports ErrRange.
std::optional<double> parseDecimalFloat(std::string_view text) {
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

// Digits of `n` exactly (1 or 2), as Go's time layout fields "1", "2", "15", "4", "5".
bool takeNum(std::string_view s, std::size_t& i, int& out) {
  if (i >= s.size() || !isDigit(s[i])) return false;
  out = s[i++] - '0';
  if (i < s.size() && isDigit(s[i])) out = out * 10 + (s[i++] - '0');
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// go-yaml's timestamp formats: "2006-1-2", "2006-1-2T15:4:5.999999999Z07:00"
// (T or t), "2006-1-2 15:4:5.999999999", all as time.Parse reads them.
bool isTimestamp(std::string_view s) {
  if (s.size() < 5) return false;
  for (int k = 0; k < 4; ++k) {
    if (!isDigit(s[static_cast<std::size_t>(k)])) return false;
  }
  if (s[4] != '-') return false;
  int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  std::size_t i = 5;
  int month, day;
  if (!takeNum(s, i, month) || month < 1 || month > 12) return false;
  if (i >= s.size() || s[i++] != '-') return false;
  if (!takeNum(s, i, day) || day < 1) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int maxDay = days[month - 1] + (month == 2 && isLeap(year) ? 1 : 0);
  if (day > maxDay) return false;
  if (i == s.size()) return true;
  char sep = s[i++];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  int hh, mm, ss;
  if (!takeNum(s, i, hh) || hh > 23) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!takeNum(s, i, mm) || mm > 59) return false;
  if (i >= s.size() || s[i++] != ':') return false;
  if (!takeNum(s, i, ss) || ss > 59) return false;
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (s.size() - i != 6 || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return false;
  for (std::size_t k : {i + 1, i + 2, i + 4, i + 5}) {
    if (!isDigit(s[k])) return false;
  }
  int oh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
  int om = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
  return oh <= 24 && om <= 60;
}

// Go's underscoreOK for a decimal float: underscores only between digits.
bool underscoresBetweenDigits(std::string_view s) {
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] != '_') continue;
    if (k == 0 || k + 1 >= s.size() || !(isDigit(s[k - 1]) || s[k - 1] == '_') || !isDigit(s[k + 1])) {
      return false;
    }
  }
  return true;
}

// s without its underscores; the text is copied to buf only when it has any.
std::string_view withoutUnderscores(std::string_view s, std::string& buf) {
  if (s.find('_') == std::string_view::npos) return s;
  buf.clear();
  for (char c : s) {
    if (c != '_') buf += c;
  }
  return buf;
}

Resolved floatOf(double f) {
  Resolved r{Kind::Float};
  r.f = f;
  return r;
}

// The words go-yaml resolves to booleans, null, the special floats and the
// merge key, found by one switch over the text packed into a number (a
// string search per scalar would cost more than the rest of its writing).
std::optional<Resolved> resolveWord(std::string_view s) {
  if (s.size() > 5) return std::nullopt;
  // Texts of up to five bytes and their length, one number each.
  constexpr auto packed = [](std::string_view w) {
    std::uint64_t k = w.size();
    for (char c : w) k = k << 8 | static_cast<unsigned char>(c);
    return k;
  };
  constexpr double inf = std::numeric_limits<double>::infinity();
  switch (packed(s)) {
    case packed("y"): case packed("Y"): case packed("yes"): case packed("Yes"): case packed("YES"):
    case packed("true"): case packed("True"): case packed("TRUE"): case packed("on"): case packed("On"):
    case packed("ON"):
      return Resolved{Kind::Bool, true};
    case packed("n"): case packed("N"): case packed("no"): case packed("No"): case packed("NO"):
    case packed("false"): case packed("False"): case packed("FALSE"): case packed("off"): case packed("Off"):
    case packed("OFF"):
      return Resolved{Kind::Bool, false};
    case packed(""): case packed("~"): case packed("null"): case packed("Null"): case packed("NULL"):
      return Resolved{Kind::Null};
    case packed(".nan"): case packed(".NaN"): case packed(".NAN"):
      return floatOf(std::numeric_limits<double>::quiet_NaN());
    case packed(".inf"): case packed(".Inf"): case packed(".INF"): case packed("+.inf"): case packed("+.Inf"):
    case packed("+.INF"):
      return floatOf(inf);
    case packed("-.inf"): case packed("-.Inf"): case packed("-.INF"):
      return floatOf(-inf);
    case packed("<<"):
      return Resolved{Kind::Merge};
    default:
      return std::nullopt;
  }
}

// The first byte decides which resolutions are tried at all: '<<' starts
// with a byte outside the table, so as a value it stays a string.
char hintOf(std::string_view s) {
  if (s.empty()) return 'N';
  char c = s[0];
  if (c == '+' || c == '-') return 'S';
  if (isDigit(c)) return 'D';
  switch (c) {
    case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F': case 'o': case 'O': case '~':
      return 'M';
    case '.':
      return '.';
    default:
      return 0;
  }
}

Resolved fromSigned(int64_t v) {
  Resolved r{Kind::Int};
  r.i = v;
  return r;
}

// resolve(tag, s) of go-yaml v2 for an untagged plain scalar (tag "") or one
// of the resolvable tags.
Resolved resolvePlain(std::string_view in, std::string_view tag = "") {
  char hint = hintOf(in);
  if (hint == 0 || tag == kStr) return {};
  // No word starts with a digit.
  if (hint != 'D') {
    if (auto r = resolveWord(in)) return *r;
  }
  std::string buf;
  switch (hint) {
    case '.':
      if (underscoresBetweenDigits(in)) {
        std::string_view plain = withoutUnderscores(in, buf);
        if (isYamlStyleFloat(plain)) {
          if (auto f = parseDecimalFloat(plain)) {
            Resolved r{Kind::Float};
            r.f = *f;
            return r;
          }
        }
      }
      break;
    case 'D':
    case 'S': {
      if ((tag.empty() || tag == kTimestamp) && isTimestamp(in)) return {Kind::Timestamp};
      std::string_view plain = withoutUnderscores(in, buf);
      if (auto i = parseGoInt(plain)) return fromSigned(*i);
      if (auto u = parseGoUint(plain)) {
        Resolved r{Kind::Uint};
        r.u = *u;
        return r;
      }
      if (isYamlStyleFloat(plain)) {
        if (auto f = parseDecimalFloat(plain)) {
          Resolved r{Kind::Float};
          r.f = *f;
          return r;
        }
      }
      break;
    }
    default:
      break;
  }
  return {};
}

// ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$ — YAML 1.1 base 60,
// which go-yaml does not read as a number but other YAML 1.1 readers do.
bool isBase60Float(std::string_view s) {
  if (s.empty() || s.find(':') == std::string_view::npos) return false;
  std::size_t i = 0, n = s.size();
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= n || !isDigit(s[i])) return false;
  ++i;
  while (i < n && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < n && s[i] == ':') {
    ++i;
    if (i + 1 < n && s[i] >= '0' && s[i] <= '5' && isDigit(s[i + 1])) i += 2;
    else if (i < n && isDigit(s[i])) ++i;
    else return false;
    ++groups;
  }
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == n;
}

// A cursor over a plain scalar for the YAML 1.1 type patterns below.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool end() const { return i == s.size(); }
  bool eat(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
  void sign() {
    if (!eat('+')) eat('-');
  }
  // Bytes of the class, at least min of them; false (nothing eaten) with
  // fewer.
  bool run(bool (*in)(char), std::size_t min = 1, std::size_t max = std::string_view::npos) {
    std::size_t from = i;
    while (i < s.size() && i - from < max && in(s[i])) ++i;
    if (i - from >= min) return true;
    i = from;
    return false;
  }
};

// Byte classes of the patterns below.
bool isDigitOrUnderscore(char c) { return isDigit(c) || c == '_'; }
bool isBinaryOrUnderscore(char c) { return c == '0' || c == '1' || c == '_'; }
bool isHexOrUnderscore(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
}
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The YAML 1.1 types' patterns for integers and floats (a sign allowed
// before each), as PyYAML and other YAML 1.1 readers apply them to plain
// scalars: 0b[0-1_]+, 0x[0-9a-fA-F_]+, [0-9][0-9_]* (which covers 0[0-7_]+),
// [0-9][0-9_]*\.[0-9_]*([eE][-+][0-9]+)? and \.[0-9][0-9_]*([eE][-+][0-9]+)?.
// They take some text that go-yaml leaves a string ("0x_", ".5_"), which
// those readers then misread or refuse.
bool isYaml11Number(std::string_view s) {
  auto signedWhole = [&](auto&& pattern) {
    Cursor c{s};
    c.sign();
    return pattern(c) && c.end();
  };
  auto optionalExponent = [](Cursor& c) {
    std::size_t from = c.i;
    if (!((c.eat('e') || c.eat('E')) && (c.eat('+') || c.eat('-')) && c.run(isDigit))) c.i = from;
    return true;
  };
  return signedWhole([](Cursor& c) { return c.eat('0') && c.eat('b') && c.run(isBinaryOrUnderscore); }) ||
         signedWhole([](Cursor& c) { return c.eat('0') && c.eat('x') && c.run(isHexOrUnderscore); }) ||
         signedWhole([&](Cursor& c) {
           if (!c.run(isDigit, 1, 1)) return false;
           c.run(isDigitOrUnderscore, 0);
           if (!c.eat('.')) return true;
           c.run(isDigitOrUnderscore, 0);
           return optionalExponent(c);
         }) ||
         signedWhole([&](Cursor& c) {
           if (!(c.eat('.') && c.run(isDigit, 1, 1))) return false;
           c.run(isDigitOrUnderscore, 0);
           return optionalExponent(c);
         });
}

// The YAML 1.1 timestamp: [0-9]{4}-[0-9]{2}-[0-9]{2}, or [0-9]{4}-[0-9]{1,2}-
// [0-9]{1,2}([Tt]|[ \t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\.[0-9]*)?([ \t]*(Z|[-+]
// [0-9]{1,2}(:[0-9]{2})?))? — also where the date is no date ("2001-02-30")
// or the zone follows a blank, which go-yaml leaves a string.
bool isYaml11Timestamp(std::string_view s) {
  Cursor c{s};
  if (!(c.run(isDigit, 4, 4) && c.eat('-') && c.run(isDigit, 1, 2) && c.eat('-') && c.run(isDigit, 1, 2))) {
    return false;
  }
  if (c.end()) return s.size() == 10;
  if (!(c.eat('T') || c.eat('t') || c.run(isBlank))) return false;
  if (!(c.run(isDigit, 1, 2) && c.eat(':') && c.run(isDigit, 2, 2) && c.eat(':') && c.run(isDigit, 2, 2))) {
    return false;
  }
  if (c.eat('.')) c.run(isDigit, 0);
  if (c.end()) return true;
  c.run(isBlank, 0);
  if (!c.eat('Z')) {
    if (!(c.eat('+') || c.eat('-')) || !c.run(isDigit, 1, 2)) return false;
    if (c.eat(':') && !c.run(isDigit, 2, 2)) return false;
  }
  return c.end();
}

// True when s as a plain scalar reads back as something other than the
// string s: under go-yaml's resolution, or under YAML 1.1's types as other
// readers apply them (base 60 numbers, the patterns above, and the keys
// "<<" and "=", merge and value, which PyYAML's safe loader refuses).
// True for a text with a letter that no number or time holds: the letters
// of those are b, o and x of a base, e of an exponent, t and z of a time
// (in either case), and a to f only in a number with an x.
bool hasNoNumberLetter(std::string_view s) {
  // The letters met, a bit each, gathered without a branch per byte: ids
  // mix letters and digits at random.
  std::uint32_t met = 0;
  for (char c : s) {
    auto l = static_cast<std::uint32_t>(static_cast<unsigned char>(c | 0x20)) - 'a';
    met |= static_cast<std::uint32_t>(l < 26) << (l & 31);
  }
  constexpr auto bit = [](char c) { return std::uint32_t{1} << (c - 'a'); };
  if ((met & bit('x')) != 0) return false;
  return (met & ~(bit('b') | bit('o') | bit('e') | bit('t') | bit('z'))) != 0;
}

bool readsAsAnotherType(std::string_view s) {
  // Every such text is empty or starts with a digit or one of these bytes:
  // most text is decided by its first, and ids and hashes that start with
  // a digit by their letters, without trying each pattern.
  if (!s.empty() && isDigit(s[0]) && hasNoNumberLetter(s)) return false;
  if (!s.empty() && !isDigit(s[0])) {
    switch (s[0]) {
      case '+': case '-': case '.': case 'y': case 'Y': case 'n': case 'N': case 't': case 'T': case 'f': case 'F':
      case 'o': case 'O': case '~': case '<': case '=':
        break;
      default:
        return false;
    }
  }
  if (resolvePlain(s).kind != Kind::Str || s == "<<" || s == "=") return true;
  if (s.empty()) return false;
  char c = s[0];
  if (!(isDigit(c) || c == '+' || c == '-' || c == '.')) return false;
  return isBase60Float(s) || isYaml11Number(s) || isYaml11Timestamp(s);
}

const char* tagName(Kind k) {
  switch (k) {
    case Kind::Str: return "!!str";
    case Kind::Null: return "!!null";
    case Kind::Bool: return "!!bool";
    case Kind::Int:
    case Kind::Uint: return "!!int";
    case Kind::Float: return "!!float";
    case Kind::Timestamp: return "!!timestamp";
    case Kind::Merge: return "!!merge";
  }
  return "!!str";
}

std::string shortTag(std::string_view tag) {
  if (tag.substr(0, kTagPrefix.size()) == kTagPrefix) return "!!" + std::string(tag.substr(kTagPrefix.size()));
  return std::string(tag);
}

// ---------------------------------------------------------------------------
// Reading: events into a node tree per document, then the tree into JSON.

enum class NodeKind { Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  std::string value;  // scalar text, or the anchor an alias names
  std::string tag;    // short form: "!!str", "!foo"
  bool plain = false; // an untagged plain scalar
  bool anchored = false;
  std::vector<Node*> children;  // mappings: key, value, key, value, ...
  Node* target = nullptr;       // aliases
};

std::string_view text(const yaml_char_t* p) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

// go-yaml v2 reports scanner errors with 1-based lines and parser errors with
// the 0-based line of the mark; the texts match it that way.
Error parserError(const yaml_parser_t& p) {
  std::size_t line = 0;
  if (p.problem_mark.line != 0) {
    line = p.problem_mark.line;
    if (p.error == YAML_SCANNER_ERROR) ++line;
  } else if (p.context_mark.line != 0) {
    line = p.context_mark.line;
  }
  std::string msg = p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
  if (line != 0) return yamlError("line " + std::to_string(line) + ": " + msg);
  return yamlError(msg);
}

// go-yaml v2's bound on alias expansion: a small document may be mostly
// aliases, a large one only a small share.
double allowedAliasRatio(long decodeCount) {
  constexpr long low = 400000, high = 4000000;
  if (decodeCount <= low) return 0.99;
  if (decodeCount >= high) return 0.10;
  return 0.99 - 0.89 * (static_cast<double>(decodeCount - low) / static_cast<double>(high - low));
}

// Go's strconv.FormatFloat(v, 'g', -1, 32), used for float map keys.
std::string formatFloat32(double d) {
  float f = static_cast<float>(d);
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  int prec = 1;
  for (; prec <= 9; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, static_cast<double>(f));
    if (std::strtof(buf, nullptr) == f) break;
  }
  std::string e = buf;
  bool neg = e[0] == '-';
  if (neg) e.erase(0, 1);
  auto epos = e.find('e');
  int exp = std::atoi(e.c_str() + epos + 1);
  std::string digits;
  for (std::size_t k = 0; k < epos; ++k) {
    if (e[k] != '.') digits += e[k];
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (dp <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
  }
  return out;
}

class Decoder {
 public:
  Result<json::Value> decode(const Node* n) {
    json::Value out;
    if (auto st = unmarshal(n, out); !st) return fail(st.error());
    return out;
  }

 private:
  Status count() {
    ++decodeCount_;
    if (aliasDepth_ > 0) ++aliasCount_;
    if (aliasCount_ > 100 && decodeCount_ > 1000 &&
        static_cast<double>(aliasCount_) / static_cast<double>(decodeCount_) > allowedAliasRatio(decodeCount_)) {
      return excessiveAliasing();
    }
    return {};
  }

  [[gnu::noinline]] static Status excessiveAliasing() {
    return fail(yamlError("document contains excessive aliasing"));
  }

  // Decodes n into out; a mapping adds its keys to out when out is already
  // an object (the target of a merge). The work of a single node (scalars,
  // keys, errors) stays out of the recursive frames, so that the depth bound
  // fits the stack however large the build makes those frames.
  Status unmarshal(const Node* n, json::Value& out) {
    if (auto st = count(); !st) return st;
    // Aliases can stack trees that were each shallow enough on their own.
    if (depth_ >= kMaxDepth) return tooDeep();
    ++depth_;
    Status st = unmarshalNode(n, out);
    --depth_;
    return st;
  }

  [[gnu::noinline]] Status unmarshalNode(const Node* n, json::Value& out) {
    switch (n->kind) {
      case NodeKind::Alias: return alias(n, out);
      case NodeKind::Scalar: return decodeScalar(*n, out);
      case NodeKind::Sequence: return sequence(n, out);
      case NodeKind::Mapping: return mapping(n, out);
    }
    return {};
  }

  [[gnu::noinline]] Status alias(const Node* n, json::Value& out) {
    if (expanding_.count(n) != 0) return containsItself(*n);
    expanding_.insert(n);
    ++aliasDepth_;
    Status st = unmarshal(n->target, out);
    --aliasDepth_;
    expanding_.erase(n);
    return st;
  }

  [[gnu::noinline]] Status sequence(const Node* n, json::Value& out) {
    out = json::Value::array();
    auto& items = out.get_ref<json::Value::array_t&>();
    items.reserve(n->children.size());
    for (const Node* c : n->children) {
      if (auto st = unmarshal(c, items.emplace_back()); !st) return st;
    }
    return {};
  }

  [[gnu::noinline]] Status mapping(const Node* n, json::Value& out) {
    if (!out.is_object()) out = json::Value::object();
    for (std::size_t k = 0; k + 1 < n->children.size(); k += 2) {
      const Node* key = n->children[k];
      const Node* value = n->children[k + 1];
      if (key->kind == NodeKind::Scalar && key->value == "<<" && (key->plain || key->tag == kMerge)) {
        if (auto st = merge(value, out); !st) return st;
        continue;
      }
      json::Value kv;
      if (auto st = unmarshal(key, kv); !st) return st;
      json::Value v;
      if (auto st = unmarshal(value, v); !st) return st;
      if (auto st = setMember(kv, std::move(v), out); !st) return st;
    }
    return {};
  }

  [[gnu::noinline]] static Status tooDeep() {
    return fail(yamlError("exceeded max depth of " + std::to_string(kMaxDepth)));
  }

  [[gnu::noinline]] static Status containsItself(const Node& alias) {
    return fail(yamlError("anchor '" + alias.value + "' value contains itself"));
  }

  [[gnu::noinline]] static Status wantMap() {
    return fail(yamlError("map merge requires map or sequence of maps as the value"));
  }

  [[gnu::noinline]] static Status decodeScalar(const Node& n, json::Value& out) {
    auto v = scalar(n);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  }

  [[gnu::noinline]] static Status setMember(const json::Value& key, json::Value&& v, json::Value& out) {
    auto name = keyString(key);
    if (!name) return fail(name.error());
    out[*name] = std::move(v);
    return {};
  }

  static bool isMapping(const Node* n) {
    if (n->kind == NodeKind::Alias) return n->target->kind == NodeKind::Mapping;
    return n->kind == NodeKind::Mapping;
  }

  // Later keys win, so the maps of a merge sequence go in backwards: the
  // first one listed takes precedence.
  Status merge(const Node* n, json::Value& out) {
    if (n->kind == NodeKind::Sequence) {
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
        if (!isMapping(*it)) return wantMap();
        if (auto st = unmarshal(*it, out); !st) return st;
      }
      return {};
    }
    if (!isMapping(n)) return wantMap();
    return unmarshal(n, out);
  }

  // Map keys as a YAML-to-JSON conversion names them.
  static Result<std::string> keyString(const json::Value& k) {
    switch (k.type()) {
      case json::Value::value_t::string: return k.get<std::string>();
      case json::Value::value_t::number_integer: return std::to_string(k.get<int64_t>());
      case json::Value::value_t::number_unsigned: return std::to_string(k.get<uint64_t>());
      case json::Value::value_t::number_float: return formatFloat32(k.get<double>());
      case json::Value::value_t::boolean: return std::string(k.get<bool>() ? "true" : "false");
      case json::Value::value_t::null: return fail(yamlError("unsupported map key: null"));
      default: return fail(yamlError("invalid map key: " + k.dump()));
    }
  }

  static Result<json::Value> scalar(const Node& n) {
    if (n.tag.empty() && !n.plain) return json::Value(n.value);
    std::string_view tag = n.tag;
    bool resolvable = tag.empty() || tag == kStr || tag == kBool || tag == kNull || tag == kInt ||
                      tag == kFloat || tag == kTimestamp;
    if (tag == kBinary) {
      auto bytes = codec::unbase64(n.value);
      if (!bytes) return fail(yamlError("!!binary value contains invalid base64 data"));
      return json::Value(*bytes);
    }
    if (!resolvable) return json::Value(n.value);
    Resolved r = resolvePlain(n.value, tag);
    if (!tag.empty() && tag != kStr && tag != tagName(r.kind)) {
      if (tag == kFloat && (r.kind == Kind::Int || r.kind == Kind::Uint)) {
        return json::Value(r.kind == Kind::Int ? static_cast<double>(r.i) : static_cast<double>(r.u));
      }
      return fail(yamlError(std::string("cannot decode ") + tagName(r.kind) + " `" + n.value + "` as a " +
                            std::string(tag)));
    }
    switch (r.kind) {
      case Kind::Null: return json::Value(nullptr);
      case Kind::Bool: return json::Value(r.b);
      case Kind::Int: return json::Value(r.i);
      case Kind::Uint: return json::Value(r.u);
      case Kind::Float: return json::Value(r.f);
      default: return json::Value(n.value);
    }
  }

  long decodeCount_ = 0;
  long aliasCount_ = 0;
  int aliasDepth_ = 0;
  std::size_t depth_ = 0;
  std::set<const Node*> expanding_;
};

struct Document {
  std::deque<Node> nodes;
  Node* root = nullptr;
};

// Builds the node tree of each document and hands it to `sink`; stops after
// the first document when `firstOnly`.
template <class Sink>
Status readDocuments(std::string_view input, bool firstOnly, Sink&& sink) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) return fail(yamlError("out of memory"));
  ScopeExit deleteParser{[&] { yaml_parser_delete(&parser); }};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()), input.size());

  Document doc;
  std::vector<Node*> stack;
  std::map<std::string, Node*> anchors;
  bool done = false;
  while (!done) {
    yaml_event_t ev;
    if (yaml_parser_parse(&parser, &ev) == 0) return fail(parserError(parser));
    ScopeExit deleteEvent{[&] { yaml_event_delete(&ev); }};

    auto attach = [&](Node* n, const yaml_char_t* anchor) {
      if (anchor != nullptr) {
        anchors[std::string(text(anchor))] = n;
        n->anchored = true;
      }
      if (stack.empty()) doc.root = n;
      else stack.back()->children.push_back(n);
    };
    auto newNode = [&](NodeKind kind, const yaml_char_t* tag) {
      Node& n = doc.nodes.emplace_back();
      n.kind = kind;
      n.tag = shortTag(text(tag));
      return &n;
    };

    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        doc.nodes.clear();
        doc.root = nullptr;
        anchors.clear();
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (auto st = sink(doc); !st) return st;
        if (firstOnly) done = true;
        break;
      case YAML_SCALAR_EVENT: {
        Node* n = newNode(NodeKind::Scalar, ev.data.scalar.tag);
        n->value.assign(reinterpret_cast<const char*>(ev.data.scalar.value), ev.data.scalar.length);
        n->plain = n->tag.empty() && ev.data.scalar.plain_implicit != 0;
        attach(n, ev.data.scalar.anchor);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        Node* n = newNode(seq ? NodeKind::Sequence : NodeKind::Mapping,
                          seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        attach(n, seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
        stack.push_back(n);
        if (stack.size() > kMaxDepth) {
          return fail(yamlError("exceeded max depth of " + std::to_string(kMaxDepth)));
        }
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        stack.pop_back();
        break;
      case YAML_ALIAS_EVENT: {
        std::string name(text(ev.data.alias.anchor));
        auto it = anchors.find(name);
        if (it == anchors.end()) return fail(yamlError("unknown anchor '" + name + "' referenced"));
        Node* n = newNode(NodeKind::Alias, nullptr);
        n->value = name;
        n->target = it->second;
        attach(n, nullptr);
        break;
      }
      default:
        break;
    }
  }
  return {};
}

bool isEmptyDocument(const Document& d) {
  const Node* r = d.root;
  return r == nullptr ||
         (r->kind == NodeKind::Scalar && r->plain && r->value.empty() && !r->anchored);
}

// ---------------------------------------------------------------------------
// Writing: JSON trees into libyaml emitter events, styled as go-yaml v2.

// go-yaml v2's order of map keys: runs of digits compare as numbers, and a
// non-letter sorts before a letter. Works on the UTF-8 text in place.
bool goKeyLess(std::string_view a, std::string_view b) {
  // Decodes like the []rune conversion go-yaml makes (a bad byte is one
  // rune of its own value's class, which only matters for order).
  auto runeAt = [](std::string_view s, std::size_t i, std::size_t& len) -> char32_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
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

Result<std::vector<json::Value>> parseAll(std::string_view text) {
  std::vector<json::Value> docs;
  auto st = readDocuments(text, false, [&](const Document& d) -> Status {
    if (isEmptyDocument(d)) return {};
    auto v = Decoder().decode(d.root);
    if (!v) return fail(v.error());
    docs.push_back(std::move(*v));
    return {};
  });
  if (!st) return fail(st.error());
  return docs;
}

Result<json::Value> parse(std::string_view text) {
  json::Value out;
  auto st = readDocuments(text, true, [&](const Document& d) -> Status {
    if (isEmptyDocument(d)) return {};
    auto v = Decoder().decode(d.root);
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  });
  if (!st) return fail(st.error());
  return out;
}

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
