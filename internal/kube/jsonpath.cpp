/*
 * Turns JSONPath templates such as {.items[*].name} into a node tree and runs the tree over a JSON
 * value. parse() has Parser produce a flat list of texts and actions, and nest() folds range
 * blocks into a tree. findResults() hands the tree to Evaluator, where a step maps a list of value
 * pointers to a new list, so a path is a chain of such steps; printing is a separate pass over the
 * result sets. The pointers lead into the caller's data or into literals of the tree, so both must
 * outlive the results. The printers at the end render values the way Go's fmt does.
 */
#include "internal/kube/jsonpath.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"

namespace kelvo::kube {

namespace jsonpath_detail {

enum class Kind { List, Text, Field, Recursive, Wildcard, Array, Union, Filter, Int, Float, Bool, Identifier, Range, End };

// One number of [start:end:step]. evalArray fills in an unknown one once it has the length: start
// 0, end the length, step 1.
struct Param {
  int value = 0;
  bool known = false;
  // Set when the end was worked out from a single index, as [3] becomes 3 to 4. For [-1] the
  // derived end is 0 and has to mean the length, while a written 0, as in [0:0], stays 0.
  bool derived = false;
};

struct Node {
  Kind kind = Kind::List;
  std::string text;                 // Text, Field, Identifier, Filter operator
  std::vector<Node> nodes;          // List; Range: the expression; Union: lists
  std::vector<Node> body;           // Range: the nodes up to its end
  std::vector<Node> right;          // Filter: right side (as one List at [0]); left in nodes[0]
  Param params[3];                  // Array
  json::Value literal;              // Int, Float, Bool, Text value
};

}  // namespace jsonpath_detail

using jsonpath_detail::Kind;
using jsonpath_detail::Node;
using jsonpath_detail::Param;

namespace {

// Outside 0 to 255, the range of real bytes, so nothing in the input can pass for the end.
constexpr int eof = -1;

bool isSpace(int r) { return r == ' ' || r == '\t'; }
bool isEndOfLine(int r) { return r == '\r' || r == '\n'; }
// Where a field name stops unless the character is escaped. Operators are not in the set, because
// parseFilter cuts them off before a sub-parser sees the path.
bool isTerminator(int r) {
  if (isSpace(r) || isEndOfLine(r)) return true;
  switch (r) {
    case eof: case '.': case ',': case '[': case ']': case '$': case '@': case '{': case '}':
      return true;
  }
  return false;
}
bool isDigit(int r) { return r >= '0' && r <= '9'; }
bool isAlphaNumeric(int r) {
  return r == '_' || isDigit(r) || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || r >= 0x80;
}

// strconv.Unquote, with single-quoted strings of any length read like
// double-quoted ones.
Result<std::string> unquoteExtend(std::string_view s) {
  // Go allows just one character between single quotes, so 'abc' is rewrapped as "abc". The size
  // check keeps a lone quote from counting as both ends.
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') {
    std::string d = "\"";
    d.append(s.substr(1, s.size() - 2));
    d += '"';
    return gotext::unquote(d);
  }
  return gotext::unquote(s);
}

// The lexer and parser mirror the Kubernetes one: pos/start over the input,
// actions parsed into flat node lists.
class Parser {
 public:
  // The parser owns its text: sub-parsers are made from temporaries.
  explicit Parser(std::string input) : text_(std::move(input)), in_(text_) {}
  // in_ views text_, so a copied parser would go on reading the other one's buffer.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // Splits the template into literal texts and {...} actions, in order: a{.b}c becomes Text a, a
  // List holding Field b, and Text c. start_ marks the first character not yet taken and pos_ the
  // reading place; consume() returns what lies between and moves start_ up.
  Status parseText(std::vector<Node>& root) {
    for (;;) {
      if (in_.substr(pos_).starts_with("{")) {
        if (pos_ > start_) root.push_back(text(consume()));
        pos_ += 1;
        consume();
        Node list;
        list.kind = Kind::List;
        if (auto st = parseInsideAction(list); !st) return st;
        root.push_back(std::move(list));
        pos_ += 1;  // the closing brace
        consume();
        continue;
      }
      if (next() == eof) break;
    }
    if (pos_ > start_) root.push_back(text(consume()));
    return {};
  }

  // An action's body without braces (filters and union members).
  Status parseBare(Node& list) {
    // Bare input has no closing brace, so the end of the text closes the action.
    list.kind = Kind::List;
    return parseInsideAction(list, true);
  }

 private:
  static Node text(std::string s) {
    Node n;
    n.kind = Kind::Text;
    n.literal = std::move(s);
    return n;
  }

  // Bytes come back unsigned so that those above 0x7F don't turn negative and meet eof. At the end
  // width_ is 0, which makes a following backup() do nothing.
  int next() {
    if (pos_ >= in_.size()) {
      width_ = 0;
      return eof;
    }
    width_ = 1;
    return static_cast<unsigned char>(in_[pos_++]);
  }
  int peek() const { return pos_ >= in_.size() ? eof : static_cast<unsigned char>(in_[pos_]); }
  void backup() { pos_ -= width_; }
  std::string consume() {
    std::string s(in_.substr(start_, pos_ - start_));
    start_ = pos_;
    return s;
  }
  // Steps over one character of a field name, or returns false without moving at a terminator. A
  // backslash takes the next character along, so a\.b stays one name; parseField removes the
  // backslash afterwards.
  bool advance() {
    int r = next();
    if (r == '\\') {
      next();
    } else if (isTerminator(r)) {
      backup();
      return false;
    }
    return true;
  }

  // Appends nodes to cur in path order until the action closes. Each turn starts with start_ equal
  // to pos_, because each branch consumes what it read; the parse functions rely on that to find
  // their own text between the two, and a new branch must keep to it.
  Status parseInsideAction(Node& cur, bool bare = false) {
    for (;;) {
      std::string_view rest = in_.substr(pos_);
      if (!bare && rest.starts_with("}")) return {};
      // Keywords are matched before single characters, or they would end up as identifiers. Only a
      // marker is added; the expression after range follows as ordinary nodes and nest() joins
      // them.
      if (rest.starts_with("range") || rest.starts_with("end")) {
        Node n;
        n.kind = rest.starts_with("range") ? Kind::Range : Kind::End;
        pos_ += n.kind == Kind::Range ? 5 : 3;
        consume();
        cur.nodes.push_back(std::move(n));
        continue;
      }
      int r = next();
      if (r == eof && bare) return {};
      if (r == eof || isEndOfLine(r)) return fail(newError("unclosed action"));
      // These leave no node: $.a, @.a and .a parse alike, each starting from the value the
      // evaluator holds at that point.
      if (r == ' ' || r == '@' || r == '$') {
        consume();
        continue;
      }
      Status st;
      if (r == '[') {
        st = parseArray(cur);
      } else if (r == '"' || r == '\'') {
        st = parseQuote(cur, r);
      } else if (r == '.') {
        st = parseField(cur);
      } else if (r == '+' || r == '-' || isDigit(r)) {
        backup();
        st = parseNumber(cur);
      } else if (isAlphaNumeric(r)) {
        backup();
        st = parseIdentifier(cur);
      } else {
        backup();
        auto dr = gotext::decodeRune(in_.substr(pos_));
        std::string u = fmt::format("U+{:04X}", static_cast<unsigned>(dr.rune));
        if (gotext::isPrint(dr.rune)) {
          u += " '";
          gotext::appendRune(u, dr.rune);
          u += "'";
        }
        return fail(newError("unrecognized character in action: " + u));
      }
      if (!st) return st;
    }
  }

  // true and false become literals. Another word parses as an Identifier and fails only when
  // walk() meets it.
  Status parseIdentifier(Node& cur) {
    int r;
    while ((r = next()) != eof && isAlphaNumeric(r)) {
    }
    if (r != eof) backup();
    std::string v = consume();
    Node n;
    if (v == "true" || v == "false") {
      n.kind = Kind::Bool;
      n.literal = v == "true";
    } else {
      n.kind = Kind::Identifier;
      n.text = v;
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  // A dot decides the type: 1.5 is a Float, 15 an Int. The loop also takes exponent letters and
  // inner signs, so the conversion must be seen to reach the end of the text: in 1e3 there is no
  // dot, strtoll stops at the e and the number is refused.
  Status parseNumber(Node& cur) {
    int r = next();
    if (r != '+' && r != '-') backup();
    while ((r = next()) != eof && (isDigit(r) || r == '.' || r == 'e' || r == 'E' || r == '+' || r == '-')) {
    }
    if (r != eof) backup();
    std::string v = consume();
    Node n;
    char* end = nullptr;
    if (v.find('.') != std::string::npos) {
      n.kind = Kind::Float;
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0') return fail(errorf("cannot parse number {}", v));
      n.literal = d;
    } else {
      n.kind = Kind::Int;
      long long i = std::strtoll(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0') return fail(errorf("cannot parse number {}", v));
      n.literal = static_cast<std::int64_t>(i);
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  // The opening quote is already read but still lies at start_, so consume() returns the string
  // with its quotes, as unquoteExtend needs it.
  Status parseQuote(Node& cur, int end) {
    for (;;) {
      int r = next();
      if (r == eof || r == '\n') return fail(newError("unterminated quoted string"));
      if (r == '\\') {
        int e = next();
        if (e != eof && e != '\n') continue;
        break;
      }
      if (r == end) break;
    }
    std::string value = consume();
    auto s = unquoteExtend(value);
    if (!s) return fail(errorf("unquote string {} error {}", value, s.error().what()));
    cur.nodes.push_back(text(std::move(*s)));
    return {};
  }

  Status parseField(Node& cur) {
    // A second dot right after the first is recursive descent; the field
    // (or wildcard) after it is parsed as usual.
    if (peek() == '.') {
      // Takes the first dot only; the second is read on the next turn, so ..a gives Recursive and
      // then Field a.
      consume();
      Node n;
      n.kind = Kind::Recursive;
      cur.nodes.push_back(std::move(n));
      return {};
    }
    consume();
    while (advance()) {
    }
    std::string value = consume();
    Node n;
    if (value == "*") {
      n.kind = Kind::Wildcard;
    } else {
      n.kind = Kind::Field;
      value.erase(std::remove(value.begin(), value.end(), '\\'), value.end());
      n.text = std::move(value);
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  // Reads [?(left op right)]. The condition is cut out as text, split at its first run of operator
  // characters, and each side gets a parser of its own: in @.a==1 opStart is 3 and opEnd 5, giving
  // @.a, == and 1. The operator's spelling is not checked until compareValues runs.
  Status parseFilter(Node& cur) {
    pos_ += 2;  // "?(" after the consumed "["
    consume();
    bool begin = false, end = false;
    int pair = 0;
    for (;;) {
      int r = next();
      if (r == eof || r == '\n') return fail(newError("unterminated filter"));
      if (r == '"' || r == '\'') {
        if (!begin) {
          begin = true;
          pair = r;
          continue;
        }
        // pos_ is already past the quote, so the character before the quote is at pos_ - 2. An
        // escaped quote or one of the other type doesn't close the string.
        if (in_[pos_ - 2] != '\\' && r == pair) end = true;
      } else if (r == ')') {
        // Equal flags mean that no string has begun or that it is closed. In @.a==")" the first
        // parenthesis comes while only begin is set and is passed over.
        if (begin == end) break;
      }
    }
    if (next() != ']') return fail(newError("unclosed array expect ]"));
    std::string t = consume();
    t.resize(t.size() - 2);
    // ^([^!<>=]+)([!<>=]+)(.+?)$
    std::size_t opStart = t.find_first_of("!<>=");
    Node f;
    f.kind = Kind::Filter;
    Node left;
    // With no operator, or nothing to its left, the text is an existence test: [?(@.a)] keeps
    // elements where .a yields something.
    if (opStart == std::string::npos || opStart == 0) {
      Parser p(t);
      if (auto st = p.parseBare(left); !st) return st;
      f.text = "exists";
      f.nodes.push_back(std::move(left));
      Node empty;
      f.right.push_back(std::move(empty));
    } else {
      std::size_t opEnd = t.find_first_not_of("!<>=", opStart);
      if (opEnd == std::string::npos) {
        // No right operand: the whole text is an existence test.
        Parser p(t);
        if (auto st = p.parseBare(left); !st) return st;
        f.text = "exists";
        f.nodes.push_back(std::move(left));
        f.right.emplace_back();
      } else {
        Parser lp(t.substr(0, opStart));
        if (auto st = lp.parseBare(left); !st) return st;
        Node right;
        Parser rp(t.substr(opEnd));
        if (auto st = rp.parseBare(right); !st) return st;
        f.text = t.substr(opStart, opEnd - opStart);
        f.nodes.push_back(std::move(left));
        f.right.push_back(std::move(right));
      }
    }
    cur.nodes.push_back(std::move(f));
    return {};
  }

  Status parseArray(Node& cur) {
    if (in_.substr(pos_).starts_with("?(")) return parseFilter(cur);
    for (;;) {
      int r = next();
      if (r == eof || r == '\n') return fail(newError("unterminated array"));
      if (r == ']') break;
    }
    std::string t = consume();
    t = t.substr(1, t.size() - 2);
    // * is the slice with neither bound given. It therefore takes arrays only, unlike .* which
    // also walks objects.
    if (t == "*") t = ":";

    if (t.find(',') != std::string::npos) {
      Node u;
      u.kind = Kind::Union;
      std::size_t from = 0;
      for (;;) {
        std::size_t comma = t.find(',', from);
        std::string piece = t.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        std::size_t a = piece.find_first_not_of(' ');
        std::size_t b = piece.find_last_not_of(' ');
        piece = a == std::string::npos ? "" : piece.substr(a, b - a + 1);
        Node member;
        // The brackets are put back so that each member parses as a subscript of its own: [0,2]
        // becomes [0] and [2], ['a','b'] becomes .a and .b.
        Parser p("[" + piece + "]");
        if (auto st = p.parseBare(member); !st) return st;
        u.nodes.push_back(std::move(member));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      cur.nodes.push_back(std::move(u));
      return {};
    }

    // A quoted key reads as a field path: ['a'] is .a.
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'' &&
        t.find('\'', 1) == t.size() - 1) {
      // The key is read as a path, so dots divide it unless escaped: ['a.b'] is .a.b, while
      // ['a\.b'] is the single key a.b.
      Node sub;
      Parser p("." + t.substr(1, t.size() - 2));
      if (auto st = p.parseBare(sub); !st) return st;
      for (auto& n : sub.nodes) cur.nodes.push_back(std::move(n));
      return {};
    }

    // ^(-?[\d]*)(:-?[\d]*)?(:-?[\d]*)?$
    std::string parts[3];
    bool present[3] = {true, false, false};
    {
      std::size_t i = 0;
      auto digits = [&](std::string& into) {
        if (i < t.size() && t[i] == '-') into += t[i++];
        while (i < t.size() && isDigit(t[i])) into += t[i++];
      };
      digits(parts[0]);
      for (int k = 1; k < 3 && i < t.size() && t[i] == ':'; ++k) {
        ++i;
        present[k] = true;
        digits(parts[k]);
      }
      // Leftover text means the subscript doesn't fit the grammar, as with [x] or [1:2:3:4].
      if (i != t.size()) return fail(newError("invalid array index " + t));
    }
    Node n;
    n.kind = Kind::Array;
    for (int k = 0; k < 3; ++k) {
      const std::string& v = parts[k];
      // Filled in order, since a derived end needs the start. [2] gives 2 and a derived 3; [2:]
      // gives 2 and an unknown end; [:2] leaves the start unknown and sets the end to 2.
      if (present[k] && !(k == 0 && v.empty())) {
        if (k > 0 && v.empty()) {
          n.params[k].known = false;
        } else {
          char* end = nullptr;
          long val = std::strtol(v.c_str(), &end, 10);
          if (v == "-" || *end != '\0') return fail(errorf("array index {} is not a number", v));
          n.params[k].known = true;
          n.params[k].value = static_cast<int>(val);
        }
      } else if (k == 1) {
        n.params[1].known = true;
        n.params[1].value = n.params[0].value + 1;
        n.params[1].derived = true;
      }
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  // Declared before in_, because members are initialized in this order and in_ views text_.
  std::string text_;
  std::string_view in_;
  std::size_t pos_ = 0, start_ = 0, width_ = 0;
};

// Range blocks: the flat list of top-level nodes becomes a tree where a
// range owns the nodes up to its end (or to the end of the template).
std::vector<Node> nest(std::vector<Node>& flat, std::size_t& i, bool inRange) {
  // All levels of the recursion share i: an inner call moves it past the block's end and the
  // caller goes on from there. {range .items[*]}{.name}{end} comes in as three lists and leaves as
  // one Range with .items[*] in nodes and .name in body.
  std::vector<Node> out;
  while (i < flat.size()) {
    Node& n = flat[i];
    // Outside a range the end node is kept, so that run() can report it.
    if (n.kind == Kind::List && !n.nodes.empty() && n.nodes.front().kind == Kind::End && inRange) {
      ++i;
      return out;
    }
    if (n.kind == Kind::List && !n.nodes.empty() && n.nodes.front().kind == Kind::Range) {
      Node r;
      r.kind = Kind::Range;
      r.nodes.assign(std::make_move_iterator(n.nodes.begin() + 1), std::make_move_iterator(n.nodes.end()));
      ++i;
      r.body = nest(flat, i, true);
      out.push_back(std::move(r));
      continue;
    }
    out.push_back(std::move(n));
    ++i;
  }
  return out;
}

using Values = std::vector<const json::Value*>;

enum class Basic { Bool, Int, Float, String, Other };

Basic basicOf(const json::Value& v) {
  if (v.is_boolean()) return Basic::Bool;
  if (v.is_number_integer()) return Basic::Int;
  if (v.is_number_float()) return Basic::Float;
  if (v.is_string()) return Basic::String;
  return Basic::Other;
}

// text/template's eq and lt on two basic values.
Result<bool> compareValues(const json::Value& a, const json::Value& b, const std::string& op) {
  // Both sides must be of one group: 1 against 1.0 is an error, not a match. Two nulls can be
  // tested for equality; a null against something else fails, as do arrays and objects.
  Basic ka = basicOf(a), kb = basicOf(b);
  bool ordered = op != "==" && op != "!=";
  if (ka == Basic::Other || kb == Basic::Other) {
    if (!ordered && ka == Basic::Other && kb == Basic::Other && a.is_null() && b.is_null()) {
      return op == "==";
    }
    return fail(newError(ordered ? "invalid type for comparison" : "incompatible types for comparison"));
  }
  if (ka != kb) return fail(newError("incompatible types for comparison"));
  int c = 0;
  switch (ka) {
    case Basic::Bool:
      if (ordered) return fail(newError("invalid type for comparison"));
      c = a.get<bool>() == b.get<bool>() ? 0 : 1;
      break;
    case Basic::Int: {
      // Signed and unsigned integers are both Int, and converting one to the other could wrap. In
      // floating point -1 stays below 1. Template literals are stored signed, so mixed pairs can
      // occur.
      if (a.is_number_unsigned() || b.is_number_unsigned()) {
        auto x = a.get<long double>(), y = b.get<long double>();
        c = x < y ? -1 : (x > y ? 1 : 0);
      } else {
        auto x = a.get<std::int64_t>(), y = b.get<std::int64_t>();
        c = x < y ? -1 : (x > y ? 1 : 0);
      }
      break;
    }
    case Basic::Float: {
      double x = a.get<double>(), y = b.get<double>();
      // 2 stands for unordered, which happens with NaN: != then holds, while == and the orderings
      // do not.
      c = x < y ? -1 : (x > y ? 1 : (x == y ? 0 : 2));
      break;
    }
    case Basic::String: {
      int r = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
      break;
    }
    case Basic::Other:
      break;
  }
  if (op == "==") return c == 0;
  if (op == "!=") return c != 0;
  if (c == 2) return false;
  if (op == "<") return c < 0;
  if (op == ">") return c > 0;
  if (op == "<=") return c <= 0;
  if (op == ">=") return c >= 0;
  return fail(errorf("unrecognized filter operator {}", op));
}

// Runs a tree against data. The current values travel as arguments, not as members, which lets
// run() call itself for a range body with another value.
class Evaluator {
 public:
  Evaluator(bool allowMissing, std::vector<std::unique_ptr<json::Value>>& owned)
      : allowMissing_(allowMissing), owned_(owned) {}

  // Adds one set for each text or action it passes, in output order; a range adds those of its
  // body once per item.
  Status run(const std::vector<Node>& nodes, const json::Value* cur, std::vector<Values>& sets) {
    for (const Node& n : nodes) {
      if (n.kind == Kind::Range) {
        // Each value of the expression becomes the current value for one run of the body, so .name
        // there is looked up in the item, and a nested range starts from that item too. No values
        // means no runs.
        auto items = evalList(Values{cur}, n.nodes);
        if (!items) return fail(items.error());
        for (const json::Value* item : *items) {
          if (auto st = run(n.body, item, sets); !st) return st;
        }
        continue;
      }
      if (n.kind == Kind::List && !n.nodes.empty() && n.nodes.front().kind == Kind::End) {
        return fail(newError("not in range, nothing to end"));
      }
      auto r = walk(Values{cur}, n);
      if (!r) return fail(r.error());
      sets.push_back(std::move(*r));
    }
    return {};
  }

 private:
  const json::Value* keep(json::Value v) {
    owned_.push_back(std::make_unique<json::Value>(std::move(v)));
    return owned_.back().get();
  }

  // Feeds each node's output to the next: for .items[0].name the list goes from the root to the
  // items array, then its first element, then that element's name.
  Result<Values> evalList(Values in, const std::vector<Node>& nodes) {
    for (const Node& n : nodes) {
      auto r = walk(in, n);
      if (!r) return r;
      in = std::move(*r);
    }
    return in;
  }

  Result<Values> walk(const Values& in, const Node& n) {
    switch (n.kind) {
      case Kind::List:
        return evalList(in, n.nodes);
      case Kind::Text:
      case Kind::Int:
      case Kind::Float:
      case Kind::Bool:
        // The literal replaces the input, whatever that was.
        return Values{&n.literal};
      case Kind::Field:
        return evalField(in, n);
      case Kind::Array:
        return evalArray(in, n);
      case Kind::Wildcard:
        return evalWildcard(in);
      case Kind::Recursive:
        return evalRecursive(in);
      case Kind::Union: {
        // Each member starts from the same input, and results are joined in written order with
        // duplicates kept: [0,0] yields the first element twice.
        Values out;
        for (const Node& member : n.nodes) {
          auto r = evalList(in, member.nodes);
          if (!r) return r;
          out.insert(out.end(), r->begin(), r->end());
        }
        return out;
      }
      case Kind::Filter:
        return evalFilter(in, n);
      case Kind::Identifier:
        return fail(newError("unrecognized identifier " + n.text));
      case Kind::Range:
      case Kind::End:
        return in;
    }
    return in;
  }

  // Looks the key up in each object and passes by values of other types. With missing keys
  // disallowed it fails only if none of the inputs has the key; ..name depends on that, since it
  // asks many objects that lack it. No input gives no output and no error.
  Result<Values> evalField(const Values& in, const Node& n) {
    Values out;
    if (in.empty()) return out;
    for (const json::Value* v : in) {
      if (v->is_object()) {
        auto it = v->find(n.text);
        if (it != v->end()) out.push_back(&*it);
      }
    }
    if (out.empty() && !allowMissing_) return fail(newError(n.text + " is not found"));
    return out;
  }

  Result<Values> evalArray(const Values& in, const Node& n) {
    Values out;
    for (const json::Value* v : in) {
      if (v->is_null()) continue;
      if (!v->is_array()) return fail(newError(goTypeName(*v) + " is not array or slice"));
      // Worked on as a copy, because the node is applied to arrays of different lengths.
      Param p[3] = {n.params[0], n.params[1], n.params[2]};
      int len = static_cast<int>(v->size());
      if (!p[0].known) p[0].value = 0;
      // Negative numbers count from the end. With 5 elements [-1] arrives as -1 and a derived 0,
      // and becomes 4 to 5; [-2] arrives as -2 and -1, and becomes 3 to 4.
      if (p[0].value < 0) p[0].value += len;
      if (!p[1].known) p[1].value = len;
      if (p[1].value < 0 || (p[1].value == 0 && p[1].derived)) p[1].value += len;
      // Equal bounds, as in [2:2], select nothing. This must come before the range checks, or [*]
      // on an empty array, which is 0 to 0, would be out of bounds.
      if (p[1].value == p[0].value) return out;
      if (p[0].value >= len || p[0].value < 0) {
        return fail(errorf("array index out of bounds: index {}, length {}", p[0].value, len));
      }
      if (p[1].value > len || p[1].value < 0) {
        // The end is exclusive, so the last index asked for is reported: [0:5] on 3 elements names
        // index 4.
        return fail(errorf("array index out of bounds: index {}, length {}", p[1].value - 1, len));
      }
      if (p[0].value > p[1].value) {
        return fail(errorf("starting index {} is greater than ending index {}", p[0].value, p[1].value));
      }
      int step = 1;
      if (p[2].known) {
        if (p[2].value <= 0) return fail(newError("step must be > 0"));
        step = p[2].value;
      }
      for (int i = p[0].value; i < p[1].value; i += step) out.push_back(&(*v)[static_cast<std::size_t>(i)]);
    }
    return out;
  }

  Result<Values> evalWildcard(const Values& in) {
    Values out;
    for (const json::Value* v : in) {
      if (v->is_object() || v->is_array()) {
        for (const auto& e : *v) out.push_back(&e);
      }
    }
    return out;
  }

  // Yields each non-empty object or array at every depth, a parent ahead of what it contains;
  // scalars and empty containers are left out. {"a":{"b":1}} gives the whole object and then the
  // inner one, where a following .b finds 1.
  Result<Values> evalRecursive(const Values& in) {
    Values out;
    for (const json::Value* v : in) {
      Values children;
      if (v->is_object() || v->is_array()) {
        for (const auto& e : *v) children.push_back(&e);
      }
      if (!children.empty()) {
        out.push_back(v);
        auto r = evalRecursive(children);
        if (!r) return r;
        out.insert(out.end(), r->begin(), r->end());
      }
    }
    return out;
  }

  // Keeps the elements that pass, in order. Both sides are evaluated with the element as current
  // value, so @.a==@.b compares two of its own fields.
  Result<Values> evalFilter(const Values& in, const Node& n) {
    Values out;
    for (const json::Value* v : in) {
      if (!v->is_array()) return fail(newError(goText(*v) + " is not array or slice and cannot be filtered"));
      for (const auto& e : *v) {
        Values item{&e};
        auto lefts = evalList(item, n.nodes[0].nodes);
        if (n.text == "exists") {
          // A lookup that fails counts as not there, so even with missing keys disallowed the
          // element is dropped and the run goes on.
          if (lefts && !lefts->empty()) out.push_back(&e);
          continue;
        }
        if (!lefts) return lefts;
        // Nothing on a side drops the element, for != as well: with missing keys allowed,
        // [?(@.a!=1)] doesn't keep elements without .a.
        if (lefts->empty()) continue;
        if (lefts->size() > 1) return fail(newError("can only compare one element at a time"));
        auto rights = evalList(item, n.right[0].nodes);
        if (!rights) return rights;
        if (rights->empty()) continue;
        if (rights->size() > 1) return fail(newError("can only compare one element at a time"));
        auto pass = compareValues(*lefts->front(), *rights->front(), n.text);
        if (!pass) return fail(pass.error());
        if (*pass) out.push_back(&e);
      }
    }
    return out;
  }

  bool allowMissing_;
  std::vector<std::unique_ptr<json::Value>>& owned_;
};

void appendGoSyntax(std::string& out, const json::Value& v, bool inInterface);

}  // namespace

Result<JSONPath> JSONPath::parse(std::string name, std::string_view text) {
  std::vector<Node> flat;
  Parser p{std::string(text)};
  if (auto st = p.parseText(flat); !st) return fail(st.error());
  std::size_t i = 0;
  auto root = std::make_shared<Node>();
  root->kind = Kind::List;
  root->nodes = nest(flat, i, false);
  JSONPath j;
  j.name_ = std::move(name);
  j.root_ = std::move(root);
  return j;
}

Result<JSONPath::Results> JSONPath::findResults(const json::Value& data) const {
  Results r;
  r.owned = std::make_shared<std::vector<std::unique_ptr<json::Value>>>();
  if (!root_) return fail(errorf("{} is an incomplete jsonpath template", name_));
  Evaluator ev(allowMissing_, *r.owned);
  if (auto st = ev.run(root_->nodes, &data, r.sets); !st) return fail(st.error());
  return r;
}

void JSONPath::printResults(std::string& out, const std::vector<const json::Value*>& set) const {
  // As JSON a whole set becomes one array, so an empty or single result is printed in brackets
  // too.
  if (outputJSON_) {
    json::Value arr = json::Value::array();
    for (const json::Value* v : set) arr.push_back(*v);
    out += json::write(arr, json::WriteOptions{"    ", "", true});
    out += '\n';
    return;
  }
  for (std::size_t i = 0; i < set.size(); ++i) {
    const json::Value& v = *set[i];
    // Containers go out as JSON here and a null as null, not in the map[...] and <nil> forms that
    // goText() uses.
    if (v.is_object() || v.is_array()) {
      out += json::write(v);
    } else if (v.is_null()) {
      out += "null";
    } else {
      out += goText(v);
    }
    if (i + 1 != set.size()) out += ' ';
  }
}

Result<std::string> JSONPath::executeToString(const json::Value& data) const {
  auto r = findResults(data);
  if (!r) return fail(r.error());
  std::string out;
  for (const auto& set : r->sets) printResults(out, set);
  return out;
}

// The text is complete before the write, so a failed evaluation leaves w untouched.
Status JSONPath::execute(Writer& w, const json::Value& data) const {
  auto s = executeToString(data);
  if (!s) return fail(s.error());
  return w.write(*s);
}

namespace {

// Go's %v form, with strings unquoted even inside containers: {"a":1,"b":[true,null]} gives
// map[a:1 b:[true <nil>]].
void appendGoText(std::string& out, const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "<nil>";
      break;
    case json::Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::Value::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::Value::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::Value::value_t::number_float:
      out += gotext::formatFloatV(v.get<double>());
      break;
    case json::Value::value_t::string:
      out += v.get_ref<const std::string&>();
      break;
    case json::Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        appendGoText(out, e);
      }
      out += ']';
      break;
    }
    case json::Value::value_t::object: {
      out += "map[";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ' ';
        first = false;
        out += it.key();
        out += ':';
        appendGoText(out, it.value());
      }
      out += ']';
      break;
    }
    default:
      break;
  }
}

// Go's %#v form, with strings and keys quoted: ["x",null] gives []interface {}{"x", interface
// {}(nil)}.
void appendGoSyntax(std::string& out, const json::Value& v, bool inInterface) {
  switch (v.type()) {
    case json::Value::value_t::null:
      out += "interface {}(nil)";
      break;
    case json::Value::value_t::string:
      out += gotext::quote(v.get_ref<const std::string&>());
      break;
    case json::Value::value_t::array: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        appendGoSyntax(out, e, true);
      }
      out += '}';
      break;
    }
    case json::Value::value_t::object: {
      out += "map[string]interface {}{";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        out += gotext::quote(it.key());
        out += ':';
        appendGoSyntax(out, it.value(), true);
      }
      out += '}';
      break;
    }
    default:
      (void)inInterface;
      appendGoText(out, v);
      break;
  }
}

}  // namespace

std::string goText(const json::Value& v) {
  std::string out;
  appendGoText(out, v);
  return out;
}

std::string goSyntax(const json::Value& v) {
  std::string out;
  appendGoSyntax(out, v, false);
  return out;
}

std::string goTypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: return "map[string]interface {}";
    case json::Value::value_t::array: return "[]interface {}";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::number_integer: return "int64";
    case json::Value::value_t::number_unsigned: return "int64";  // unstructured integers are int64
    case json::Value::value_t::number_float: return "float64";
    case json::Value::value_t::boolean: return "bool";
    // A null has no Go type, and %T prints it as <nil>.
    default: return "<nil>";
  }
}

}  // namespace kelvo::kube
