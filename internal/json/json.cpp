#include "internal/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"

namespace kelvo::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// What a byte below 0x80 needs inside a string: 0 written as is, 1 a short
// escape or \u00XX, 2 only escaped when HTML escaping is on.
struct AsciiClass {
  unsigned char v[128];
  constexpr AsciiClass() : v() {
    for (int c = 0; c < 0x20; c++) v[c] = 1;
    v[static_cast<int>('"')] = 1;
    v[static_cast<int>('\\')] = 1;
    v[static_cast<int>('<')] = 2;
    v[static_cast<int>('>')] = 2;
    v[static_cast<int>('&')] = 2;
  }
};
constexpr AsciiClass kAscii;

// Go's appendString: invalid UTF-8 is written as the escape \ufffd, one per
// bad byte, and U+2028/U+2029 are escaped so the text is safe in JavaScript.
// \b and \f take their short forms, as encoding/json writes them since Go 1.22.
void writeString(std::string& out, std::string_view s, bool escapeHTML) {
  out += '"';
  std::size_t start = 0;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      unsigned char cls = kAscii.v[b];
      if (cls == 0 || (cls == 2 && !escapeHTML)) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      i++;
      start = i;
      continue;
    }
    gotext::DecodedRune d = gotext::decodeRune(s.substr(i, 4));
    if (d.rune == 0xFFFD && d.size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  out.append(s.data() + start, n - start);
  out += '"';
}

void writeBase64(std::string& out, const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16 | static_cast<std::uint32_t>(bytes[i + 1]) << 8 |
                      bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = static_cast<std::uint32_t>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<std::uint32_t>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  out += '"';
}

template <class Int>
void writeInteger(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// NaN and infinities have no JSON form (Go refuses them); callers never pass
// them, and null keeps the output parseable if one slips through.
void writeFloat(std::string& out, double v) {
  // Integral values below 1e15 read the same in Go's shortest 'f' form and
  // as integers, and that is the common case worth skipping the digit search.
  if (v != 0 && std::fabs(v) < 1e15 && std::trunc(v) == v) {
    writeInteger(out, static_cast<std::int64_t>(v));
    return;
  }
  out += gotext::formatFloatJSON(v);
}

template <class J>
class Writer {
 public:
  Writer(std::string& out, const WriteOptions& o)
      : out_(out), o_(o), pretty_(!o.indent.empty() || !o.prefix.empty()) {}

  void value(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded:
        out_ += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        writeInteger(out_, v.template get<std::int64_t>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        writeInteger(out_, v.template get<std::uint64_t>());
        return;
      case nlohmann::json::value_t::number_float:
        writeFloat(out_, v.template get<double>());
        return;
      case nlohmann::json::value_t::string:
        writeString(out_, *v.template get_ptr<const typename J::string_t*>(), o_.escapeHTML);
        return;
      case nlohmann::json::value_t::binary:
        writeBase64(out_, *v.template get_ptr<const typename J::binary_t*>());
        return;
      case nlohmann::json::value_t::array: {
        const auto& a = *v.template get_ptr<const typename J::array_t*>();
        if (a.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const J& e : a) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          value(e, depth + 1);
        }
        newline(depth);
        out_ += ']';
        return;
      }
      case nlohmann::json::value_t::object: {
        const auto& obj = *v.template get_ptr<const typename J::object_t*>();
        if (obj.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : obj) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          writeString(out_, key, o_.escapeHTML);
          out_ += ':';
          if (pretty_) out_ += ' ';
          value(member, depth + 1);
        }
        newline(depth);
        out_ += '}';
        return;
      }
    }
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_ += '\n';
    out_ += o_.prefix;
    for (int i = 0; i < depth; i++) out_ += o_.indent;
  }

  std::string& out_;
  const WriteOptions& o_;
  bool pretty_;
};

template <class J>
std::string writeAny(const J& v, const WriteOptions& o) {
  std::string out;
  out.reserve(256);
  Writer<J>(out, o).value(v, 0);
  return out;
}

// ---------------------------------------------------------------- parsing

constexpr std::size_t kMaxNestingDepth = 10000;

// Go's json.SyntaxError texts quote the offending byte as a rune.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string r;
  gotext::appendRune(r, c);
  std::string q = gotext::quote(r);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The syntax check of Go's decoder, byte by byte, so errors read as Go's.
// It also notes whether strings hold invalid UTF-8 or surrogate escapes,
// which Go turns into U+FFFD and nlohmann refuses.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // The error text, or "" when the text is one valid JSON value.
  std::string check() {
    for (pos_ = 0; pos_ < text_.size(); pos_++) {
      if (!step(static_cast<unsigned char>(text_[pos_]))) return err_;
    }
    if (endTop_) return "";
    if (!step(' ')) return err_;
    if (endTop_) return "";
    return "unexpected end of JSON input";
  }

  bool needsRepair() const { return needsRepair_; }

 private:
  enum class State {
    beginValue, beginValueOrEmpty, beginStringOrEmpty, beginString, endValue, endTop,
    inString, inStringEsc, inStringEscU, neg, one, zero, dot, dot0, e, eSign, e0, literal,
  };
  enum class Parse : char { objectKey, objectValue, arrayValue };

  bool error(unsigned char c, std::string_view context) {
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
    return false;
  }

  bool push(unsigned char c, Parse p) {
    stack_.push_back(p);
    if (stack_.size() > kMaxNestingDepth) return error(c, "exceeded max depth");
    return true;
  }

  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      state_ = State::endTop;
      endTop_ = true;
    } else {
      state_ = State::endValue;
    }
  }

  bool step(unsigned char c) {
    switch (state_) {
      case State::beginValueOrEmpty:
        if (isSpace(c)) return true;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case State::beginValue:
        return beginValue(c);
      case State::beginStringOrEmpty:
        if (isSpace(c)) return true;
        if (c == '}') {
          stack_.back() = Parse::objectValue;
          return endValue(c);
        }
        [[fallthrough]];
      case State::beginString:
        if (isSpace(c)) return true;
        if (c == '"') {
          state_ = State::inString;
          return true;
        }
        return error(c, "looking for beginning of object key string");
      case State::endValue:
        return endValue(c);
      case State::endTop:
        if (!isSpace(c)) return error(c, "after top-level value");
        return true;
      case State::inString:
        if (c == '"') {
          state_ = State::endValue;
          return true;
        }
        if (c == '\\') {
          state_ = State::inStringEsc;
          return true;
        }
        if (c < 0x20) return error(c, "in string literal");
        if (c >= 0x80) {
          gotext::DecodedRune d = gotext::decodeRune(text_.substr(pos_, 4));
          if (d.rune == 0xFFFD && d.size == 1) {
            needsRepair_ = true;
          } else {
            pos_ += d.size - 1;
          }
        }
        return true;
      case State::inStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::inString;
            return true;
          case 'u':
            state_ = State::inStringEscU;
            hexLeft_ = 4;
            escape_ = 0;
            return true;
          default:
            return error(c, "in string escape code");
        }
      case State::inStringEscU:
        if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
        escape_ = escape_ << 4 | static_cast<unsigned>(isDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
        if (--hexLeft_ == 0) {
          if (escape_ >= 0xD800 && escape_ <= 0xDFFF) needsRepair_ = true;
          state_ = State::inString;
        }
        return true;
      case State::neg:
        if (c == '0') {
          state_ = State::zero;
          return true;
        }
        if (c >= '1' && c <= '9') {
          state_ = State::one;
          return true;
        }
        return error(c, "in numeric literal");
      case State::one:
        if (isDigit(c)) return true;
        return zero(c);
      case State::zero:
        return zero(c);
      case State::dot:
        if (isDigit(c)) {
          state_ = State::dot0;
          return true;
        }
        return error(c, "after decimal point in numeric literal");
      case State::dot0:
        if (isDigit(c)) return true;
        if (c == 'e' || c == 'E') {
          state_ = State::e;
          return true;
        }
        return endValue(c);
      case State::e:
        if (c == '+' || c == '-') {
          state_ = State::eSign;
          return true;
        }
        [[fallthrough]];
      case State::eSign:
        if (isDigit(c)) {
          state_ = State::e0;
          return true;
        }
        return error(c, "in exponent of numeric literal");
      case State::e0:
        if (isDigit(c)) return true;
        return endValue(c);
      case State::literal:
        if (c != static_cast<unsigned char>(*literalRest_)) {
          return error(c, std::string("in literal ") + literalName_ + " (expecting " + quoteChar(static_cast<unsigned char>(*literalRest_)) + ")");
        }
        if (*++literalRest_ == '\0') state_ = State::endValue;
        return true;
    }
    return true;
  }

  bool zero(unsigned char c) {
    if (c == '.') {
      state_ = State::dot;
      return true;
    }
    if (c == 'e' || c == 'E') {
      state_ = State::e;
      return true;
    }
    return endValue(c);
  }

  bool beginValue(unsigned char c) {
    if (isSpace(c)) return true;
    switch (c) {
      case '{':
        state_ = State::beginStringOrEmpty;
        return push(c, Parse::objectKey);
      case '[':
        state_ = State::beginValueOrEmpty;
        return push(c, Parse::arrayValue);
      case '"':
        state_ = State::inString;
        return true;
      case '-':
        state_ = State::neg;
        return true;
      case '0':
        state_ = State::zero;
        return true;
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (c >= '1' && c <= '9') {
          state_ = State::one;
          return true;
        }
        return error(c, "looking for beginning of value");
    }
  }

  bool literal(const char* name) {
    literalName_ = name;
    literalRest_ = name + 1;
    state_ = State::literal;
    return true;
  }

  bool endValue(unsigned char c) {
    if (stack_.empty()) {
      state_ = State::endTop;
      endTop_ = true;
      return step(c);
    }
    if (isSpace(c)) {
      state_ = State::endValue;
      return true;
    }
    switch (stack_.back()) {
      case Parse::objectKey:
        if (c == ':') {
          stack_.back() = Parse::objectValue;
          state_ = State::beginValue;
          return true;
        }
        return error(c, "after object key");
      case Parse::objectValue:
        if (c == ',') {
          stack_.back() = Parse::objectKey;
          state_ = State::beginString;
          return true;
        }
        if (c == '}') {
          pop();
          return true;
        }
        return error(c, "after object key:value pair");
      case Parse::arrayValue:
        if (c == ',') {
          state_ = State::beginValue;
          return true;
        }
        if (c == ']') {
          pop();
          return true;
        }
        return error(c, "after array element");
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  State state_ = State::beginValue;
  std::vector<Parse> stack_;
  bool endTop_ = false;
  bool needsRepair_ = false;
  std::string err_;
  const char* literalName_ = "";
  const char* literalRest_ = "";
  int hexLeft_ = 0;
  unsigned escape_ = 0;
};

unsigned hexValue(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    v = v << 4 | static_cast<unsigned>(isDigit(u) ? u - '0' : (u | 0x20) - 'a' + 10);
  }
  return v;
}

// The surrogate escape at s[i] ("\uXXXX"), or 0.
unsigned surrogateAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return 0;
  for (std::size_t j = i + 2; j < i + 6; j++) {
    if (!isHex(static_cast<unsigned char>(s[j]))) return 0;
  }
  unsigned v = hexValue(s.substr(i + 2, 4));
  return v >= 0xD800 && v <= 0xDFFF ? v : 0;
}

// Rewrites what Go's decoder reads as U+FFFD (invalid UTF-8 in strings,
// unpaired surrogate escapes) so nlohmann accepts it. The text is valid JSON.
std::string repair(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!inString) {
      if (c == '"') inString = true;
      out += static_cast<char>(c);
      i++;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += '"';
      i++;
    } else if (c == '\\') {
      if (unsigned hi = surrogateAt(s, i); hi != 0) {
        unsigned lo = hi <= 0xDBFF ? surrogateAt(s, i + 6) : 0;
        if (lo >= 0xDC00) {
          out.append(s, i, 12);
          i += 12;
        } else {
          out += "\\ufffd";
          i += 6;
        }
      } else {
        out.append(s, i, 2);
        i += 2;
      }
    } else if (c >= 0x80) {
      gotext::DecodedRune d = gotext::decodeRune(s.substr(i, 4));
      if (d.rune == 0xFFFD && d.size == 1) {
        out += "\xef\xbf\xbd";
      } else {
        out.append(s, i, d.size);
      }
      i += d.size;
    } else {
      out += static_cast<char>(c);
      i++;
    }
  }
  return out;
}

// nlohmann's texts without their "[json.exception.x.n] " tag; a number too
// large for a double reads as Go's unmarshal error.
std::string libraryErrorText(const nlohmann::json::exception& e) {
  std::string what = e.what();
  if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != std::string::npos) {
    what.erase(0, close + 2);
  }
  if (e.id == 406) {
    auto a = what.find('\'');
    auto b = what.rfind('\'');
    if (a != std::string::npos && b > a) {
      return "json: cannot unmarshal number " + what.substr(a + 1, b - a - 1) + " into Go value of type float64";
    }
  }
  return what;
}

template <class J>
Result<J> parseAny(std::string_view text) {
  Scanner scanner(text);
  if (std::string err = scanner.check(); !err.empty()) return fail(newError(std::move(err)));
  try {
    if (scanner.needsRepair()) {
      std::string fixed = repair(text);
      return J::parse(fixed.begin(), fixed.end());
    }
    return J::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(newError(libraryErrorText(e)));
  }
}

template <class To, class From>
To convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To out = To::object();
      for (const auto& [key, member] : *v.template get_ptr<const typename From::object_t*>()) {
        out[key] = convert<To>(member);
      }
      return out;
    }
    case nlohmann::json::value_t::array: {
      To out = To::array();
      auto& a = *out.template get_ptr<typename To::array_t*>();
      const auto& src = *v.template get_ptr<const typename From::array_t*>();
      a.reserve(src.size());
      for (const From& e : src) a.push_back(convert<To>(e));
      return out;
    }
    case nlohmann::json::value_t::string:
      return To(*v.template get_ptr<const typename From::string_t*>());
    case nlohmann::json::value_t::boolean:
      return To(v.template get<bool>());
    case nlohmann::json::value_t::number_integer:
      return To(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return To(v.template get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return To(v.template get<double>());
    case nlohmann::json::value_t::binary:
      return To::binary(*v.template get_ptr<const typename From::binary_t*>());
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
  }
  return To();
}

}  // namespace

std::string write(const Value& v, const WriteOptions& o) { return writeAny(v, o); }

std::string write(const Ordered& v, const WriteOptions& o) { return writeAny(v, o); }

Result<Value> parse(std::string_view text) { return parseAny<Value>(text); }

Result<Ordered> parseOrdered(std::string_view text) { return parseAny<Ordered>(text); }

Value toValue(const Ordered& o) { return convert<Value>(o); }

Ordered toOrdered(const Value& v) { return convert<Ordered>(v); }

}  // namespace kelvo::json
