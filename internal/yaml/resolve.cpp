// Plain scalar resolution, as go-yaml v2 resolves untagged plain scalars,
// and the YAML 1.1 types other readers find in them.
#include "internal/yaml/resolve.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo::yaml {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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

namespace {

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

}  // namespace

Resolved resolvePlain(std::string_view in, std::string_view tag) {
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

namespace {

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

}  // namespace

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

}  // namespace kelvo::yaml
