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

#include <nlohmann/json.hpp>

#include "internal/json/document.h"

#include "internal/gotext/gotext.h"

namespace kelvo::yaml {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";
constexpr std::string_view kStr = "!!str", kInt = "!!int", kFloat = "!!float", kBool = "!!bool",
                           kNull = "!!null", kTimestamp = "!!timestamp", kBinary = "!!binary",
                           kMerge = "!!merge";

// Deeper input would exhaust the stack of the recursive decoder (and of
// every recursive walk over the tree after it); real documents stay far below.
constexpr std::size_t kMaxDepth = 1000;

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
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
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
std::optional<double> parseDecimalFloat(const std::string& s) {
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
  int year = std::atoi(std::string(s.substr(0, 4)).c_str());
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

std::string withoutUnderscores(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '_') out += c;
  }
  return out;
}

const std::map<std::string, Resolved, std::less<>>& resolveMap() {
  static const auto* m = [] {
    auto* r = new std::map<std::string, Resolved, std::less<>>;
    auto add = [&](std::initializer_list<const char*> words, Resolved v) {
      for (const char* w : words) (*r)[w] = v;
    };
    add({"y", "Y", "yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"}, {Kind::Bool, true});
    add({"n", "N", "no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"}, {Kind::Bool, false});
    add({"", "~", "null", "Null", "NULL"}, {Kind::Null});
    Resolved nan{Kind::Float};
    nan.f = std::numeric_limits<double>::quiet_NaN();
    add({".nan", ".NaN", ".NAN"}, nan);
    Resolved inf{Kind::Float};
    inf.f = std::numeric_limits<double>::infinity();
    add({".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}, inf);
    inf.f = -inf.f;
    add({"-.inf", "-.Inf", "-.INF"}, inf);
    add({"<<"}, {Kind::Merge});
    return r;
  }();
  return *m;
}

// The first byte decides which resolutions are tried at all: '<<' starts
// with a byte outside the table, so as a value it stays a string.
char hintOf(std::string_view s) {
  if (s.empty()) return 'N';
  char c = s[0];
  if (c == '+' || c == '-') return 'S';
  if (isDigit(c)) return 'D';
  if (std::strchr("yYnNtTfFoO~", c) != nullptr) return 'M';
  if (c == '.') return '.';
  return 0;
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
  const auto& m = resolveMap();
  if (auto it = m.find(in); it != m.end()) return it->second;
  switch (hint) {
    case '.':
      if (underscoresBetweenDigits(in)) {
        std::string plain = withoutUnderscores(in);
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
      std::string plain = withoutUnderscores(in);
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

std::optional<std::string> decodeBase64(std::string_view s) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0, pad = 0;
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (isDigit(c)) v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') { ++pad; continue; }
    else if (c == '\n' || c == '\r') continue;
    else return std::nullopt;
    if (pad) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  if (pad > 2) return std::nullopt;
  return out;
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
      return fail(yamlError("document contains excessive aliasing"));
    }
    return {};
  }

  // Decodes n into out; a mapping adds its keys to out when out is already
  // an object (the target of a merge).
  Status unmarshal(const Node* n, json::Value& out) {
    if (auto st = count(); !st) return st;
    // Aliases can stack trees that were each shallow enough on their own.
    if (depth_ >= kMaxDepth) return fail(yamlError("exceeded max depth of " + std::to_string(kMaxDepth)));
    ++depth_;
    Status st = unmarshalNode(n, out);
    --depth_;
    return st;
  }

  Status unmarshalNode(const Node* n, json::Value& out) {
    switch (n->kind) {
      case NodeKind::Alias: {
        if (expanding_.count(n) != 0) return fail(yamlError("anchor '" + n->value + "' value contains itself"));
        expanding_.insert(n);
        ++aliasDepth_;
        Status st = unmarshal(n->target, out);
        --aliasDepth_;
        expanding_.erase(n);
        return st;
      }
      case NodeKind::Scalar: {
        auto v = scalar(*n);
        if (!v) return fail(v.error());
        out = std::move(*v);
        return {};
      }
      case NodeKind::Sequence: {
        out = json::Value::array();
        for (const Node* c : n->children) {
          json::Value item;
          if (auto st = unmarshal(c, item); !st) return st;
          out.push_back(std::move(item));
        }
        return {};
      }
      case NodeKind::Mapping:
        if (!out.is_object()) out = json::Value::object();
        return mapping(n, out);
    }
    return {};
  }

  Status mapping(const Node* n, json::Value& out) {
    for (std::size_t k = 0; k + 1 < n->children.size(); k += 2) {
      const Node* key = n->children[k];
      const Node* value = n->children[k + 1];
      if (key->kind == NodeKind::Scalar && key->value == "<<" && (key->plain || key->tag == kMerge)) {
        if (auto st = merge(value, out); !st) return st;
        continue;
      }
      json::Value kv;
      if (auto st = unmarshal(key, kv); !st) return st;
      auto name = keyString(kv);
      if (!name) return fail(name.error());
      json::Value v;
      if (auto st = unmarshal(value, v); !st) return st;
      out[*name] = std::move(v);
    }
    return {};
  }

  static bool isMapping(const Node* n) {
    if (n->kind == NodeKind::Alias) return n->target->kind == NodeKind::Mapping;
    return n->kind == NodeKind::Mapping;
  }

  // Later keys win, so the maps of a merge sequence go in backwards: the
  // first one listed takes precedence.
  Status merge(const Node* n, json::Value& out) {
    Error wantMap = yamlError("map merge requires map or sequence of maps as the value");
    if (n->kind == NodeKind::Sequence) {
      for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) {
        if (!isMapping(*it)) return fail(wantMap);
        if (auto st = unmarshal(*it, out); !st) return st;
      }
      return {};
    }
    if (!isMapping(n)) return fail(wantMap);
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
      auto bytes = decodeBase64(n.value);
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
  struct Guard {
    yaml_parser_t* p;
    ~Guard() { yaml_parser_delete(p); }
  } guard{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(input.data()), input.size());

  Document doc;
  std::vector<Node*> stack;
  std::map<std::string, Node*> anchors;
  bool done = false;
  while (!done) {
    yaml_event_t ev;
    if (yaml_parser_parse(&parser, &ev) == 0) return fail(parserError(parser));
    struct EventGuard {
      yaml_event_t* e;
      ~EventGuard() { yaml_event_delete(e); }
    } eguard{&ev};

    auto attach = [&](Node* n, const yaml_char_t* anchor) -> Status {
      if (anchor != nullptr) {
        anchors[std::string(text(anchor))] = n;
        n->anchored = true;
      }
      if (stack.empty()) doc.root = n;
      else stack.back()->children.push_back(n);
      return {};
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

template <class J>
bool deeperThan(const J& v, std::size_t limit) {
  if (!v.is_structured()) return false;
  if (limit == 0) return true;
  for (const auto& e : v) {
    if (e.is_structured() && deeperThan(e, limit - 1)) return true;
  }
  return false;
}

// JSON trees as libyaml emitter events, styled as go-yaml v2 styles them.
// The text goes to a string, or in pieces to a Writer.
class Emitter {
 public:
  explicit Emitter(Writer* sink = nullptr) : sink_(sink) {
    yaml_emitter_initialize(&e_);
    yaml_emitter_set_output(&e_, &Emitter::write, this);
    yaml_emitter_set_unicode(&e_, 1);
  }
  ~Emitter() { yaml_emitter_delete(&e_); }
  Emitter(const Emitter&) = delete;
  Emitter& operator=(const Emitter&) = delete;

  template <class T>
  Status run(const T& v) {
    yaml_event_t ev;
    yaml_stream_start_event_initialize(&ev, YAML_UTF8_ENCODING);
    emit(ev);
    yaml_document_start_event_initialize(&ev, nullptr, nullptr, nullptr, 1);
    emit(ev);
    node(v);
    yaml_document_end_event_initialize(&ev, 1);
    emit(ev);
    yaml_stream_end_event_initialize(&ev);
    emit(ev);
    yaml_emitter_flush(&e_);
    if (!failed_.has_value()) {
      // libyaml ends the stream with "..." after a keep-chomped block
      // scalar; kubectl's YAML never carries that marker.
      constexpr std::string_view marker = "\n...\n";
      if (out_.size() >= marker.size() && std::string_view(out_).substr(out_.size() - marker.size()) == marker) {
        out_.resize(out_.size() - marker.size() + 1);
      }
      if (sink_ != nullptr) {
        if (auto st = sink_->write(out_); !st) failed_ = st.error();
        out_.clear();
      }
    }
    if (failed_) return fail(*failed_);
    return {};
  }

  std::string& text() { return out_; }

 private:
  // Keeps the last bytes back so the end marker can still be cut.
  static constexpr std::size_t kFlushAt = 64 * 1024, kKeep = 8;

  static int write(void* data, unsigned char* buffer, size_t size) {
    auto* self = static_cast<Emitter*>(data);
    self->out_.append(reinterpret_cast<const char*>(buffer), size);
    if (self->sink_ != nullptr && self->out_.size() >= kFlushAt && !self->failed_) {
      std::size_t n = self->out_.size() - kKeep;
      if (auto st = self->sink_->write(std::string_view(self->out_).substr(0, n)); !st) {
        self->failed_ = st.error();
        return 0;
      }
      self->out_.erase(0, n);
    }
    return 1;
  }

  void emit(yaml_event_t& ev) {
    // The events are well formed and the text valid UTF-8, so the emitter
    // has nothing to refuse; a failure would only truncate the output.
    yaml_emitter_emit(&e_, &ev);
  }

  void scalar(std::string_view s, yaml_scalar_style_t style) {
    yaml_event_t ev;
    yaml_scalar_event_initialize(&ev, nullptr, nullptr, reinterpret_cast<yaml_char_t*>(const_cast<char*>(s.data())),
                                 static_cast<int>(s.size()), 1, 1, style);
    emit(ev);
  }

  void string(std::string_view raw, bool validUTF8 = false) {
    std::string fixed;
    std::string_view s = raw;
    if (!validUTF8) {
      fixed = gotext::validUTF8(raw);
      s = fixed;
    }
    yaml_scalar_style_t style = YAML_PLAIN_SCALAR_STYLE;
    if (s.find('\n') != std::string_view::npos) style = YAML_LITERAL_SCALAR_STYLE;
    else if (resolvePlain(s).kind != Kind::Str || isBase60Float(s)) style = YAML_DOUBLE_QUOTED_SCALAR_STYLE;
    scalar(s, style);
  }

  void key(std::string_view k, bool validUTF8) {
    // go-yaml writes this key plain and then reads it back as a merge key,
    // losing the entry; quoted, it stays an ordinary key.
    if (k == "<<") {
      scalar(k, YAML_DOUBLE_QUOTED_SCALAR_STYLE);
    } else {
      string(k, validUTF8);
    }
  }

  void startSequence() {
    yaml_event_t ev;
    yaml_sequence_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_SEQUENCE_STYLE);
    emit(ev);
  }
  void endSequence() {
    yaml_event_t ev;
    yaml_sequence_end_event_initialize(&ev);
    emit(ev);
  }
  void startMapping() {
    yaml_event_t ev;
    yaml_mapping_start_event_initialize(&ev, nullptr, nullptr, 1, YAML_BLOCK_MAPPING_STYLE);
    emit(ev);
  }
  void endMapping() {
    yaml_event_t ev;
    yaml_mapping_end_event_initialize(&ev);
    emit(ev);
  }

  template <class J>
  void node(const J& v) {
    switch (v.type()) {
      case J::value_t::null:
      case J::value_t::discarded: scalar("null", YAML_PLAIN_SCALAR_STYLE); break;
      case J::value_t::boolean: scalar(v.template get<bool>() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE); break;
      case J::value_t::number_integer: scalar(std::to_string(v.template get<int64_t>()), YAML_PLAIN_SCALAR_STYLE); break;
      case J::value_t::number_unsigned: scalar(std::to_string(v.template get<uint64_t>()), YAML_PLAIN_SCALAR_STYLE); break;
      case J::value_t::number_float: scalar(floatText(v.template get<double>()), YAML_PLAIN_SCALAR_STYLE); break;
      case J::value_t::string: string(v.template get_ref<const std::string&>()); break;
      case J::value_t::binary: string(std::string(v.get_binary().begin(), v.get_binary().end())); break;
      case J::value_t::array:
        startSequence();
        for (const auto& item : v) node(item);
        endSequence();
        break;
      case J::value_t::object: {
        startMapping();
        std::vector<std::pair<const std::string*, const J*>> items;
        for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
        if constexpr (std::is_same_v<J, json::Value>) {
          std::stable_sort(items.begin(), items.end(),
                           [](const auto& a, const auto& b) { return goKeyLess(*a.first, *b.first); });
        }
        for (const auto& [k, value] : items) {
          key(*k, false);
          node(*value);
        }
        endMapping();
        break;
      }
    }
  }

  void node(const json::Node& v) {
    using K = json::Node::Kind;
    switch (v.kind()) {
      case K::Null: scalar("null", YAML_PLAIN_SCALAR_STYLE); break;
      case K::Bool: scalar(v.boolValue() ? "true" : "false", YAML_PLAIN_SCALAR_STYLE); break;
      case K::Int: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.intValue());
        scalar(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), YAML_PLAIN_SCALAR_STYLE);
        break;
      }
      case K::BigInt: scalar(v.str(), YAML_PLAIN_SCALAR_STYLE); break;
      case K::Float: scalar(floatText(v.floatValue()), YAML_PLAIN_SCALAR_STYLE); break;
      case K::String: string(v.str(), v.validUTF8()); break;
      case K::Array:
        startSequence();
        for (const json::Node& item : v.items()) node(item);
        endSequence();
        break;
      case K::Object: {
        startMapping();
        auto ms = v.members();
        // Members come in byte order, which mostly is go-yaml's order too.
        bool ordered = true;
        for (std::size_t i = 1; i < ms.size() && ordered; ++i) ordered = !goKeyLess(ms[i].key.str(), ms[i - 1].key.str());
        if (ordered) {
          for (const json::Member& m : ms) {
            key(m.key.str(), m.key.validUTF8());
            node(m.value);
          }
        } else {
          std::vector<const json::Member*> sorted;
          sorted.reserve(ms.size());
          for (const json::Member& m : ms) sorted.push_back(&m);
          std::stable_sort(sorted.begin(), sorted.end(), [](const json::Member* a, const json::Member* b) {
            return goKeyLess(a->key.str(), b->key.str());
          });
          for (const json::Member* m : sorted) {
            key(m->key.str(), m->key.validUTF8());
            node(m->value);
          }
        }
        endMapping();
        break;
      }
    }
  }

  yaml_emitter_t e_;
  Writer* sink_;
  std::string out_;
  std::optional<Error> failed_;
};

bool isSpaceAt(std::string_view s, std::size_t i) { return i < s.size() && s[i] == ' '; }

std::size_t widthAt(unsigned char c) {
  return (c & 0x80) == 0 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
}

bool isBreakAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  return u(i) == '\r' || u(i) == '\n' || (u(i) == 0xC2 && u(i + 1) == 0x85) ||
         (u(i) == 0xE2 && u(i + 1) == 0x80 && (u(i + 2) == 0xA8 || u(i + 2) == 0xA9));
}

bool isPrintableAt(std::string_view s, std::size_t i) {
  auto u = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0; };
  unsigned char c = u(i);
  return c == 0x0A || (c >= 0x20 && c <= 0x7E) || (c == 0xC2 && u(i + 1) >= 0xA0) || (c > 0xC2 && c < 0xED) ||
         (c == 0xED && u(i + 1) < 0xA0) || c == 0xEE ||
         (c == 0xEF && !(u(i + 1) == 0xBB && u(i + 2) == 0xBF) &&
          !(u(i + 1) == 0xBF && (u(i + 2) == 0xBE || u(i + 2) == 0xBF))) ||
         c >= 0xF0;
}

// libyaml's analysis of whether a scalar may be written plain in block context.
bool blockPlainAllowed(std::string_view s) {
  if (s.empty()) return true;
  if (s.substr(0, 3) == "---" || s.substr(0, 3) == "...") return false;
  bool blockInd = false, lineBreaks = false, special = false;
  bool precededBySpace = true;
  bool leadingSpace = false, trailingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = widthAt(static_cast<unsigned char>(s[i]));
    bool followedBySpace = i + w >= s.size() || isSpaceAt(s, i + w) || s[i + w] == '\t' || isBreakAt(s, i + w);
    char c = s[i];
    if (i == 0) {
      if (std::strchr("#,[]{}&*!|>'\"%@`", c) != nullptr) blockInd = true;
      else if ((c == '?' || c == ':' || c == '-') && followedBySpace) blockInd = true;
    } else {
      if (c == ':' && followedBySpace) blockInd = true;
      else if (c == '#' && precededBySpace) blockInd = true;
    }
    if (!isPrintableAt(s, i)) special = true;
    if (isBreakAt(s, i)) lineBreaks = true;
    if (c == ' ') {
      if (i == 0) leadingSpace = true;
      if (i + w == s.size()) trailingSpace = true;
    }
    precededBySpace = c == ' ' || c == '\t' || isBreakAt(s, i);
    i += w;
  }
  return !(leadingSpace || trailingSpace || lineBreaks || special || blockInd);
}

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

std::string write(const json::Value& v) {
  Emitter e;
  (void)e.run(v);  // without a sink nothing fails
  return std::move(e.text());
}

std::string write(const json::Ordered& v) {
  Emitter e;
  (void)e.run(v);
  return std::move(e.text());
}

Status write(Writer& w, const json::Node& v) {
  if (deeperThan(v, kMaxDepth)) return fail(yamlError("exceeded max depth of " + std::to_string(kMaxDepth)));
  return Emitter(&w).run(v);
}

Status write(Writer& w, const json::Value& v) {
  if (deeperThan(v, kMaxDepth)) return fail(yamlError("exceeded max depth of " + std::to_string(kMaxDepth)));
  return Emitter(&w).run(v);
}

bool needsQuotes(std::string_view s) {
  if (resolvePlain(s).kind != Kind::Str || isBase60Float(s)) return true;
  return !blockPlainAllowed(s);
}

}  // namespace kelvo::yaml
