/*
 * Parses Kubernetes-style JSONPath templates and evaluates them against JSON data, giving sets of
 * values or finished text. Parser turns the input into a flat Program of text and action nodes,
 * and JSONPath::parse then pairs ranges with their ends by index. Evaluator runs the items in
 * order, feeds each node's output to the next one in its list, and repeats a range's body once per
 * item. Results are pointers, not copies: they lead into the caller's data, the program's literals
 * or the result's Storage, and these must outlive them. The remaining functions render values as
 * Go would print them, for both the Node and the nlohmann form.
 */
#include "internal/text/jsonpath/jsonpath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <optional>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/text/deepstack.h"

namespace kelvo::jsonpath {

namespace jsonpath_detail {

// The first kind is a container: its nodes run as a chain, each taking the values the one before
// it gave. A Union holds such lists side by side, all fed the same input.
enum class Kind { List, Text, Field, Recursive, Wildcard, Array, Union, Filter, Int, Float, Bool, Identifier };

// One of the three numbers in [start:end:step]. When known is false the number was left out and
// evalArray fills in the default. derived marks an end worked out from a single index, so [2] is
// stored as start 2, end 3, derived.
struct Param {
  std::int64_t value = 0;
  bool known = false;
  bool derived = false;
};

// One step of a parsed template. Which members count depends on kind; the others keep their
// defaults.
struct Node {
  Kind kind = Kind::List;
  std::string text;          // Field, Identifier, Filter operator
  std::vector<Node> nodes;   // List; Union: its lists; Filter: left and right lists
  Param params[3];           // Array
  json::Node literal;        // Text (its bytes in the program's literals), Int, Float, Bool
};

// The template: its top-level text and actions in order, and for each
// action that opens a range the index of the action that ends it (the end
// of the template when none does). Nesting lives in these indices, not in
// the tree, so a range nested thousands deep costs no recursion to parse or
// to free.
struct Program {
  // Results point at the literal inside these nodes, so the vector must not change or be freed
  // while results are in use.
  std::vector<Node> items;
  // Held on the heap, so the reference the Parser takes and the bytes the Text nodes use stay put
  // if the Program itself is moved.
  std::unique_ptr<json::Document> literals = std::make_unique<json::Document>();
  std::vector<std::size_t> rangeEnd;  // per item; meaningful for ranges
  std::vector<bool> isRange, isEnd;
  // Evaluation recurses once per nested range, so findResults uses this to choose the stack it
  // runs on.
  std::size_t depth = 0;              // the deepest range nesting
};

}  // namespace jsonpath_detail

using jsonpath_detail::Kind;
using jsonpath_detail::Node;
using jsonpath_detail::Param;
using jsonpath_detail::Program;

namespace {

// Negative, so it cannot clash with a decoded rune. The functions below test for r >= 0 before
// they cast to char32_t.
constexpr int eof = -1;
// Ranges may nest this deep (the Kubernetes parser sets no bound; Go's
// growing stack gives out near a million).
constexpr std::size_t kMaxRangeDepth = 100000;
// Deeper ranges than this are evaluated on a deep stack.
constexpr std::size_t kShallowRanges = 256;

bool isSpace(int r) { return r == ' ' || r == '\t'; }
bool isEndOfLine(int r) { return r == '\r' || r == '\n'; }
// Characters that end a field or an identifier. End of input is one of them, which is what stops
// the scanning loops there. A '-' is not, so ".a-b" reads as the single field "a-b".
bool isTerminator(int r) {
  if (isSpace(r) || isEndOfLine(r)) return true;
  switch (r) {
    case eof: case '.': case ',': case '[': case ']': case '$': case '@': case '{': case '}':
      return true;
  }
  return false;
}
bool isDigit(int r) { return r >= 0 && gotext::isDigit(static_cast<char32_t>(r)); }
bool isAlphaNumeric(int r) { return r == '_' || (r >= 0 && gotext::isLetter(static_cast<char32_t>(r))) || isDigit(r); }

// UnquoteExtend: strconv.Unquote that also reads single-quoted strings of
// any length, with the quote mark as the one that may be escaped.
Result<std::string> unquoteExtend(std::string_view s) {
  if (s.size() < 2) return fail(newError("invalid syntax"));
  char quote = s.front();
  if (quote != s.back() || (quote != '"' && quote != '\'')) return fail(newError("invalid syntax"));
  s = s.substr(1, s.size() - 2);
  // With no escape and no inner quote mark the body is already the value. Otherwise the loop below
  // decodes it rune by rune, and an unescaped inner quote is left to unquoteChar to judge.
  if (s.find('\\') == std::string_view::npos && s.find(quote) == std::string_view::npos) return std::string(s);
  std::string out;
  while (!s.empty()) {
    char32_t c = 0;
    bool multibyte = false;
    if (!gotext::unquoteChar(s, quote, c, multibyte)) return fail(newError("invalid syntax"));
    // A value that is not multibyte stands for one raw byte and is appended as such; encoding it
    // as a rune would turn a byte of 0x80 or more into two bytes.
    if (c < 0x80 || !multibyte) {
      out += static_cast<char>(c);
    } else {
      gotext::appendRune(out, c);
    }
  }
  return out;
}

// strconv.Atoi.
bool atoi(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  bool neg = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  std::uint64_t n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (n > (std::uint64_t{1} << 63)) return false;
  }
  // The magnitude 2^63 fits only with a minus sign. It is negated as an unsigned number, ~n + 1,
  // because negating it as a signed one would overflow; "-9223372036854775808" gives INT64_MIN
  // this way.
  if (!neg && n > static_cast<std::uint64_t>(INT64_MAX)) return false;
  out = neg ? static_cast<std::int64_t>(~n + 1) : static_cast<std::int64_t>(n);
  return true;
}

// fmt's %#U of a rune.
std::string sharpU(int r) {
  // The code point has at least four hex digits, and the character itself follows when it is
  // printable: '#' gives U+0023 '#'.
  std::string u = fmt::format("U+{:04X}", static_cast<unsigned>(r));
  if (r >= 0 && gotext::isPrint(static_cast<char32_t>(r))) {
    u += " '";
    gotext::appendRune(u, static_cast<char32_t>(r));
    u += "'";
  }
  return u;
}

// The Kubernetes JSONPath parser, production for production, with its
// recursion (one call per token) turned into loops.
class Parser {
 public:
  // The texts of the template go into literals.
  Parser(std::string input, json::Document& literals) : in_(std::move(input)), literals_(literals) {}

  // Parse: the text and actions of the whole input, top level first.
  Status parse(std::vector<Node>& root) {
    // Each turn takes the text up to the next '{' and then the action behind it. Empty text makes
    // no node, so "{.a}{.b}" yields two lists and nothing between them. The first error ends the
    // parse.
    for (;;) {
      std::size_t open = in_.find('{', pos_);
      if (open == std::string::npos) {
        pos_ = in_.size();
        if (pos_ > start_) root.push_back(textNode(consume()));
        return {};
      }
      pos_ = open;
      if (pos_ > start_) root.push_back(textNode(consume()));
      pos_ += 1;
      // Drops the '{' so that the first token of the action starts right after it.
      consume();
      Node list;
      list.kind = Kind::List;
      if (auto st = insideAction(list); !st) return st;
      root.push_back(std::move(list));
    }
  }

  // parseAction: the first action of "{" + text + "}".
  Result<Node> parseAction(std::string_view text) {
    // The sub-parser writes to the same literals document, so the strings of the nodes it returns
    // stay valid after it is gone.
    Parser p("{" + std::string(text) + "}", literals_);
    std::vector<Node> root;
    if (auto st = p.parse(root); !st) return fail(st.error());
    // There is a first item once the parse succeeds, because the input starts with '{' and so
    // yields a list before anything else.
    return std::move(root.front());
  }

 private:
  Node textNode(std::string_view s) {
    Node n;
    n.kind = Kind::Text;
    n.literal = literals_.string(s);
    return n;
  }

  // Reads one rune and remembers its size in bytes, so that backup can undo the step.
  int next() {
    if (pos_ >= in_.size()) {
      // A zero width makes backup after the end of input a step of nothing, so callers need not
      // treat that case apart.
      width_ = 0;
      return eof;
    }
    auto d = gotext::decodeRune(std::string_view(in_).substr(pos_));
    width_ = d.size;
    pos_ += width_;
    return static_cast<int>(d.rune);
  }
  // Uses up the one step that backup can undo: calling backup after peek, without a next between
  // them, would move before the current position.
  int peek() {
    int r = next();
    backup();
    return r;
  }
  // Undoes the last next, and that one only. The width is not cleared, so a second call in a row
  // would step back too far.
  void backup() { pos_ -= width_; }
  // Returns the pending token, the bytes from start_ to pos_, and starts the next token there.
  // Callers that ignore the result use it to skip what was read.
  std::string consume() {
    std::string s = in_.substr(start_, pos_ - start_);
    start_ = pos_;
    return s;
  }
  // Takes one rune of a field and says whether to go on. A backslash takes the next rune with it,
  // whatever it is, so in ".a\.b" the second dot does not end the field.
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

  // parseInsideAction up to its right delimiter (or, for the bodies of
  // sub-parsers, the end of input).
  Status insideAction(Node& cur) {
    for (;;) {
      std::string_view rest = std::string_view(in_).substr(pos_);
      // The longer openings are tested before single characters: "[?(" would otherwise go to
      // parseArray as a plain bracket, and ".." to parseField as a field with an empty name.
      if (rest.starts_with("}")) {
        pos_ += 1;
        consume();
        return {};
      }
      Status st;
      if (rest.starts_with("[?(")) {
        st = parseFilter(cur);
      } else if (rest.starts_with("..")) {
        st = parseRecursive(cur);
      } else {
        int r = next();
        // Reaching the end of input or of the line before '}' is an error, so an action cannot
        // span lines.
        if (r == eof || isEndOfLine(r)) return fail(newError("unclosed action"));
        // These leave no node behind, so "$.a", "@.a" and ".a" parse alike. Inside a range '$'
        // therefore means the current item, not the root of the data.
        if (r == ' ' || r == '@' || r == '$') {
          consume();
          continue;
        }
        if (r == '[') {
          st = parseArray(cur);
        } else if (r == '"' || r == '\'') {
          // The opening quote is read but still pending, since parseQuote needs both quote marks
          // in its token. The bracket passed to parseArray is pending in the same way.
          st = parseQuote(cur, r);
        } else if (r == '.') {
          st = parseField(cur);
        } else if (r == '+' || r == '-' || isDigit(r)) {
          // Puts the rune back so that the number, or below the identifier, is read whole from its
          // first character.
          backup();
          st = parseNumber(cur);
        } else if (isAlphaNumeric(r)) {
          backup();
          st = parseIdentifier(cur);
        } else {
          return fail(newError("unrecognized character in action: " + sharpU(r)));
        }
      }
      if (!st) return st;
    }
  }

  // Reads a bare word. Words other than true and false are accepted here whatever they are; an
  // unknown one fails in Evaluator::walk, when it is evaluated.
  Status parseIdentifier(Node& cur) {
    for (;;) {
      int r = next();
      if (isTerminator(r)) {
        backup();
        break;
      }
    }
    std::string v = consume();
    Node n;
    if (v == "true" || v == "false") {
      n.kind = Kind::Bool;
      n.literal = json::Node::boolean(v == "true");
    } else {
      n.kind = Kind::Identifier;
      n.text = std::move(v);
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  // "..": recursive descent, never twice in a row (which would only repeat
  // every value); a field may follow at once.
  Status parseRecursive(Node& cur) {
    if (!cur.nodes.empty() && cur.nodes.back().kind == Kind::Recursive) {
      return fail(newError("invalid multiple recursive descent"));
    }
    pos_ += 2;
    consume();
    Node n;
    n.kind = Kind::Recursive;
    cur.nodes.push_back(std::move(n));
    // "..a" becomes a Recursive node and then the field "a". For "..[0]" nothing more is read here
    // and insideAction goes on with the bracket.
    if (isAlphaNumeric(peek())) return parseField(cur);
    return {};
  }

  Status parseNumber(Node& cur) {
    int r = peek();
    if (r == '+' || r == '-') next();
    for (;;) {
      r = next();
      // Dots are taken freely, so "1.2.3" arrives as one token and is turned down below.
      if (r != '.' && !isDigit(r)) {
        backup();
        break;
      }
    }
    std::string v = consume();
    Node n;
    std::int64_t i = 0;
    // The integer reading is tried first: "12" gives an Int, while "1.5" fails on its dot and is
    // read as a Float. The difference matters in filters, where the two kinds do not compare.
    if (atoi(v, i)) {
      n.kind = Kind::Int;
      n.literal = json::Node::integer(i);
    } else {
      // strconv.ParseFloat of sign, digits and dots only.
      errno = 0;
      char* end = nullptr;
      // end stays null when the token has no ASCII digit or holds some other character, so the
      // test below rejects a lone "-" without a call to strtod. For "1.2.3" strtod stops at the
      // second dot and *end is not the terminator.
      double d = v.find_first_not_of("+-.0123456789") == std::string::npos && v.find_first_of("0123456789") != std::string::npos
                     ? std::strtod(v.c_str(), &end)
                     : 0;
      if (end == nullptr || *end != '\0' || std::isinf(d) || std::count(v.begin(), v.end(), '.') > 1) {
        return fail(errorf("cannot parse number {}", v));
      }
      n.kind = Kind::Float;
      n.literal = json::Node::number(d);
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  Status parseArray(Node& cur) {
    for (;;) {
      // The bracket ends at the first ']' found, quoted or not.
      int r = next();
      if (r == eof || r == '\n') return fail(newError("unterminated array"));
      if (r == ']') break;
    }
    std::string t = consume();
    // The token still has both brackets; this takes them off.
    t = t.substr(1, t.size() - 2);
    // A star is the slice with both ends open, so it needs no node kind of its own.
    if (t == "*") t = ":";

    // Each piece is trimmed of spaces and parsed as a bracket of its own: "[0, 2]" gives the
    // members "[0]" and "[2]", in that order. A member may be a slice or a quoted key as well as
    // an index.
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
        auto member = parseAction("[" + piece + "]");
        if (!member) return fail(member.error());
        u.nodes.push_back(std::move(*member));
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      cur.nodes.push_back(std::move(u));
      return {};
    }

    // ^'([^']*)'$: a quoted key reads as a field path, ['a'] as .a.
    if (t.size() >= 2 && t.front() == '\'' && t.back() == '\'' && t.find('\'', 1) == t.size() - 1) {
      auto sub = parseAction("." + t.substr(1, t.size() - 2));
      if (!sub) return fail(sub.error());
      // The nodes are spliced into the current list, not nested in it. ['a.b'] is parsed as ".a.b"
      // and adds two fields, a and b; ['a\.b'] adds the single field "a.b".
      for (auto& n : sub->nodes) cur.nodes.push_back(std::move(n));
      return {};
    }

    // ^(-?[\d]*)(:-?[\d]*)?(:-?[\d]*)?$
    std::string parts[3];
    // Tells a colon without a number from no colon at all. "[1:]" has an open end, while "[1]"
    // asks for one item.
    bool present[3] = {true, false, false};
    {
      std::size_t i = 0;
      // Takes an optional minus and then digits, and may take nothing. Whatever is left after at
      // most two colons makes the index invalid. "1:-1:2" gives the parts "1", "-1" and "2".
      auto digits = [&](std::string& into) {
        if (i < t.size() && t[i] == '-') into += t[i++];
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') into += t[i++];
      };
      digits(parts[0]);
      for (int k = 1; k < 3 && i < t.size() && t[i] == ':'; ++k) {
        ++i;
        present[k] = true;
        digits(parts[k]);
      }
      if (i != t.size()) return fail(newError("invalid array index " + t));
    }
    Node n;
    n.kind = Kind::Array;
    for (int k = 0; k < 3; ++k) {
      const std::string& v = parts[k];
      // The start has no colon before it, so it counts as given when it has text. The other two
      // count as given once their colon was seen.
      bool given = k == 0 ? !v.empty() : present[k];
      if (given) {
        if (k > 0 && v.empty()) {
          n.params[k].known = false;
        } else {
          n.params[k].known = true;
          if (!atoi(v, n.params[k].value)) return fail(errorf("array index {} is not a number", v));
        }
      } else if (k == 1) {
        // A single index is stored as a slice of length one. For [-1] the end comes out as 0,
        // which would select nothing if taken literally; derived lets evalArray read it as the
        // length of the list.
        n.params[1].known = true;
        n.params[1].value = n.params[0].value + 1;
        n.params[1].derived = true;
      }
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  Status parseFilter(Node& cur) {
    pos_ += 3;
    consume();
    // begin is set at the first quote mark and end at its unescaped partner. While they differ the
    // scan is inside that string, and a ')' there does not close the filter.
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
        // pos_ is already past the quote, so pos_ - 2 is the byte just before it.
        if (in_[pos_ - 2] != '\\' && r == pair) end = true;
      } else if (r == ')') {
        if (begin == end) break;
      }
    }
    if (next() != ']') return fail(newError("unclosed array expect ]"));
    // The token is the condition followed by ")]", whose two characters are then cut off.
    std::string t = consume();
    t.resize(t.size() - 2);
    Node f;
    f.kind = Kind::Filter;
    // ^([^!<>=]+)([!<>=]+)(.+?)$: an operator that runs to the end gives
    // its last character up to the right operand, so "@.v==" compares
    // with "=" (which then fails to parse) rather than testing a field "v==".
    std::size_t opStart = t.find_first_of("!<>=");
    // For "@.v>=3" opStart is 3 and opEnd is 5, which gives the left side "@.v", the operator ">="
    // and the right side "3".
    std::size_t opEnd = opStart == std::string::npos ? opStart : t.find_first_not_of("!<>=", opStart);
    if (opStart != std::string::npos && opEnd == std::string::npos && t.size() - opStart >= 2) opEnd = t.size() - 1;
    if (opStart == std::string::npos || opStart == 0 || opEnd == std::string::npos) {
      auto left = parseAction(t);
      if (!left) return fail(left.error());
      f.text = "exists";
      f.nodes.push_back(std::move(*left));
      // An empty right side keeps the rule that a Filter has two lists, though evalFilter does not
      // read it for "exists".
      f.nodes.emplace_back();
    } else {
      auto left = parseAction(t.substr(0, opStart));
      if (!left) return fail(left.error());
      auto right = parseAction(t.substr(opEnd));
      if (!right) return fail(right.error());
      // A run such as "=" or "=<" is stored as it is; compareValues rejects it when the filter is
      // evaluated.
      f.text = t.substr(opStart, opEnd - opStart);
      f.nodes.push_back(std::move(*left));
      f.nodes.push_back(std::move(*right));
    }
    cur.nodes.push_back(std::move(f));
    return {};
  }

  Status parseQuote(Node& cur, int end) {
    for (;;) {
      int r = next();
      if (r == eof || r == '\n') return fail(newError("unterminated quoted string"));
      // Only the quote mark that opened the string can close it, so a double-quoted string may
      // hold single quotes and the reverse.
      if (r == end && in_[pos_ - 2] != '\\') break;
    }
    std::string value = consume();
    auto s = unquoteExtend(value);
    if (!s) return fail(errorf("unquote string {} error {}", value, s.error().what()));
    cur.nodes.push_back(textNode(*s));
    return {};
  }

  Status parseField(Node& cur) {
    // Drops the leading dot. When parseRecursive calls, nothing is pending and this does nothing.
    consume();
    while (advance()) {
    }
    std::string value = consume();
    Node n;
    if (value == "*") {
      n.kind = Kind::Wildcard;
    } else {
      n.kind = Kind::Field;
      // The backslashes kept terminators from ending the field in advance and are not part of the
      // name. The test for "*" comes first, so "\*" names a field called "*" and is not a
      // wildcard.
      value.erase(std::remove(value.begin(), value.end(), '\\'), value.end());
      n.text = std::move(value);
    }
    cur.nodes.push_back(std::move(n));
    return {};
  }

  std::string in_;
  json::Document& literals_;
  // start_ is where the pending token begins, pos_ the next byte to read, width_ the size of the
  // last rune read. All three are in bytes.
  std::size_t pos_ = 0, start_ = 0, width_ = 0;
};

// Looks at the direct nodes of an action only. Text items are not lists and so cannot open or
// close a range.
bool hasIdentifier(const Node& list, std::string_view name) {
  if (list.kind != Kind::List) return false;
  return std::any_of(list.nodes.begin(), list.nodes.end(),
                     [&](const Node& n) { return n.kind == Kind::Identifier && n.text == name; });
}

// A value among the results: a node of the data, of the template or of the
// result's own storage, or no value at all (null as the root of a range's
// iteration, which kubectl prints "<no value>").
using Values = std::vector<const json::Node*>;

enum class Basic { Bool, Int, Float, String, Other };

// An integer beyond 64 bits is a float64 to kubectl, and compares as one.
Basic basicOf(const json::Node& v) {
  switch (v.kind()) {
    case json::Node::Kind::Bool: return Basic::Bool;
    case json::Node::Kind::Int: return Basic::Int;
    case json::Node::Kind::BigInt:
    case json::Node::Kind::Float: return Basic::Float;
    case json::Node::Kind::String: return Basic::String;
    default: return Basic::Other;
  }
}

double floatOf(const json::Node& v) {
  // The digits are copied to a std::string because strtod needs a terminated buffer.
  if (v.kind() == json::Node::Kind::BigInt) return std::strtod(std::string(v.str()).c_str(), nullptr);
  return v.floatValue();
}

// The comparisons of the template functions the Kubernetes filters use:
// only booleans, numbers and strings compare, each with its own kind, and
// booleans only for equality. An unknown operator fails before the operands
// are looked at.
Result<bool> compareValues(const json::Node& a, const json::Node& b, const std::string& op) {
  static const std::string_view kOperators[] = {"==", "!=", "<", ">", "<=", ">="};
  if (std::find(std::begin(kOperators), std::end(kOperators), op) == std::end(kOperators)) {
    return fail(errorf("unrecognized filter operator {}", op));
  }
  // Kinds must match exactly: the integer 1 against the float 1.0 is an error, not a match.
  Basic ka = basicOf(a), kb = basicOf(b);
  bool ordered = op != "==" && op != "!=";
  if (ka == Basic::Other || kb == Basic::Other) return fail(newError("invalid type for comparison"));
  if (ka != kb) return fail(newError("incompatible types for comparison"));
  int c = 0;
  switch (ka) {
    case Basic::Bool:
      if (ordered) return fail(newError("invalid type for comparison"));
      c = a.boolValue() == b.boolValue() ? 0 : 1;
      break;
    case Basic::Int: {
      auto x = a.intValue(), y = b.intValue();
      c = x < y ? -1 : (x > y ? 1 : 0);
      break;
    }
    case Basic::Float: {
      double x = floatOf(a), y = floatOf(b);
      // 2 means neither less, greater nor equal, which happens with NaN. Then "==" is false, "!="
      // is true, and the ordered operators give false below.
      c = x < y ? -1 : (x > y ? 1 : (x == y ? 0 : 2));
      break;
    }
    case Basic::String: {
      int r = a.str().compare(b.str());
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
  return c >= 0;
}

}  // namespace

// Owns the values that exist in neither the caller's data nor the program. Results holds it
// through a shared pointer, so the pointers in its sets stay good after findResults returns.
struct JSONPath::Storage {
  // A string's bytes as the integers Go's reflection sees (stable addresses).
  std::deque<json::Node> bytes;
  // The document of data given as an nlohmann tree.
  std::shared_ptr<json::Document> data;
};

namespace {

class Evaluator {
 public:
  Evaluator(const Program& p, bool allowMissing, JSONPath::Storage& owned)
      : p_(p), allowMissing_(allowMissing), owned_(owned) {}

  // FindResults over the items [from, to) with cur as the data.
  Status run(std::size_t from, std::size_t to, const json::Node* cur, std::vector<Values>& sets) {
    // A plain item appends one set, even an empty one. A range appends none of its own, only those
    // of its body, once per item.
    for (std::size_t i = from; i < to;) {
      const Node& n = p_.items[i];
      // Marks only an end with no open range; matched ones are jumped over below. The failure
      // comes when the item is reached, so a template with a stray end still parses.
      if (p_.isEnd[i]) return fail(newError("not in range, nothing to end"));
      if (p_.isRange[i]) {
        // The items may be the program's own literals, which the results
        // of the body then point to: walked in place, not in a copy ("range"
        // itself passes its input on).
        auto items = walk(Values{cur}, n);
        if (!items) return fail(items.error());
        std::size_t end = p_.rangeEnd[i];
        for (const json::Node* item : *items) {
          // The body sees each item as its data; a null one is no value.
          const json::Node* data = item != nullptr && item->isNull() ? nullptr : item;
          // With {range .items[*]}, {.name}, {end} as items 0 to 2, the body is the span from 1 up
          // to but not including 2. A range over nothing skips its body together with any error in
          // it.
          if (auto st = run(i + 1, std::min(end, to), data, sets); !st) return st;
        }
        // For a range without an end this is past the item count, which ends the loop.
        i = end + 1;
        continue;
      }
      auto r = walk(Values{cur}, n);
      if (!r) return fail(r.error());
      sets.push_back(std::move(*r));
      ++i;
    }
    return {};
  }

 private:
  // Runs the nodes as a chain and stops at the first error. With no nodes the input comes back
  // unchanged, which is how "{@}" gives the current value.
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
      case Kind::List: return evalList(in, n.nodes);
      // Text gives one value whatever the number of inputs, unlike the literals below, which give
      // none when there is no input.
      case Kind::Text: return Values{&n.literal};
      case Kind::Int:
      case Kind::Float:
      case Kind::Bool: return Values(in.size(), &n.literal);  // one per input, as kubectl gives them
      case Kind::Field: return evalField(in, n);
      case Kind::Array: return evalArray(in, n);
      case Kind::Wildcard: return evalWildcard(in);
      case Kind::Recursive: return evalRecursive(in);
      case Kind::Union: {
        Values out;
        // The members share one input and their outputs are joined in template order, so a value
        // chosen by two members appears twice.
        for (const Node& member : n.nodes) {
          auto r = evalList(in, member.nodes);
          if (!r) return r;
          out.insert(out.end(), r->begin(), r->end());
        }
        return out;
      }
      case Kind::Filter: return evalFilter(in, n);
      case Kind::Identifier:
        if (n.text == "range") return in;
        return fail(newError("unrecognized identifier " + n.text));
    }
    return in;
  }

  // Values without the field are passed over, and it is an error only when no input has it and
  // missing keys are not allowed. An empty input yields an empty result without error, so a chain
  // that already came up empty stays quiet.
  Result<Values> evalField(const Values& in, const Node& n) {
    Values out;
    if (in.empty()) return out;
    for (const json::Node* v : in) {
      if (v == nullptr) continue;
      if (const json::Node* f = v->find(n.text)) out.push_back(f);
    }
    if (out.empty() && !allowMissing_) return fail(newError(n.text + " is not found"));
    return out;
  }

  Result<Values> evalArray(const Values& in, const Node& n) {
    Values out;
    for (const json::Node* v : in) {
      if (v == nullptr || v->isNull()) continue;
      if (!v->isArray()) return fail(newError(goTypeName(*v) + " is not array or slice"));
      // A fresh copy for each input, since the numbers are adjusted to the length of that list and
      // must not carry over to the next.
      Param p[3] = {n.params[0], n.params[1], n.params[2]};
      auto items = v->items();
      auto len = static_cast<std::int64_t>(items.size());
      if (!p[0].known) p[0].value = 0;
      if (p[0].value < 0) p[0].value += len;
      if (!p[1].known) p[1].value = len;
      // For [-1] on three items the start becomes -1 + 3 = 2 and the derived end 0 + 3 = 3, which
      // selects the last item. An end of 0 that was written out, as in [0:0], stays 0.
      if (p[1].value < 0 || (p[1].value == 0 && p[1].derived)) p[1].value += len;
      // Comes before the bounds checks, so [*] on an empty list, start 0 and end 0, gives nothing
      // rather than an index error.
      if (p[1].value == p[0].value) return out;
      if (p[0].value >= len || p[0].value < 0) {
        return fail(errorf("array index out of bounds: index {}, length {}", p[0].value, len));
      }
      if (p[1].value > len || p[1].value < 0) {
        // The end is exclusive, so the message names the last index asked for: [0:5] on three
        // items reports index 4.
        return fail(errorf("array index out of bounds: index {}, length {}", p[1].value - 1, len));
      }
      if (p[0].value > p[1].value) {
        return fail(errorf("starting index {} is greater than ending index {}", p[0].value, p[1].value));
      }
      std::int64_t step = 1;
      if (p[2].known) {
        if (p[2].value <= 0) return fail(newError("step must be > 0"));
        step = p[2].value;
      }
      // Start and end are within the list by now, which keeps the index valid at each step.
      // [0:5:2] on five items picks 0, 2 and 4.
      for (std::int64_t i = p[0].value; i < p[1].value; i += step) out.push_back(&items[static_cast<std::size_t>(i)]);
    }
    return out;
  }

  // The children of a value: a map's values (in key order), a list's items
  // and, as Go reflects them, a string's bytes.
  void children(const json::Node& v, Values& out) {
    // Null, numbers and booleans add nothing, and neither does an empty container or string.
    // evalRecursive relies on that to leave them out.
    if (v.isObject()) {
      for (const json::Member* m : json::membersByKey(v)) out.push_back(&m->value);
    } else if (v.isArray()) {
      for (const auto& e : v.items()) out.push_back(&e);
    } else if (v.isString()) {
      // The byte values exist nowhere in the data, so they are stored in owned_ and pointed to
      // there. A deque keeps earlier elements in place as it grows; a vector would not.
      for (unsigned char c : v.str()) out.push_back(&owned_.bytes.emplace_back(json::Node::integer(c)));
    }
  }

  // A value without children adds nothing and raises no error.
  Result<Values> evalWildcard(const Values& in) {
    Values out;
    for (const json::Node* v : in) {
      if (v != nullptr) children(*v, out);
    }
    return out;
  }

  // Every value with children, then (depth first) those below it.
  Result<Values> evalRecursive(const Values& in) {
    // An explicit stack stands in for recursion, so deeply nested data does not use up the call
    // stack. For {"a":{"b":1}} the result is the whole object and then {"b":1}; the number 1 has
    // no children and is left out.
    Values out;
    struct Frame {
      Values values;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{in, 0});
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.values.size()) {
        stack.pop_back();
        continue;
      }
      // The position moves on before the push below, because growing the vector can move the
      // frames and leave top dangling.
      const json::Node* v = top.values[top.next++];
      if (v == nullptr || v->isNull()) continue;
      Values kids;
      children(*v, kids);
      if (kids.empty()) continue;
      out.push_back(v);
      stack.push_back(Frame{std::move(kids), 0});
    }
    return out;
  }

  Result<Values> evalFilter(const Values& in, const Node& n) {
    Values out;
    for (const json::Node* v : in) {
      // Each input has to be an array. One that is not fails the whole filter, with its Go text in
      // the message.
      if (v == nullptr || !v->isArray()) {
        return fail(newError((v ? goText(*v) : std::string("<invalid reflect.Value>")) +
                             " is not array or slice and cannot be filtered"));
      }
      for (const auto& e : v->items()) {
        Values item{&e};
        auto lefts = evalList(item, n.nodes[0].nodes);
        // An error on the left side, such as a missing field, counts as not existing. In a
        // comparison the same error is passed on and ends the evaluation.
        if (n.text == "exists") {
          if (lefts && !lefts->empty()) out.push_back(&e);
          continue;
        }
        if (!lefts) return lefts;
        if (lefts->empty()) continue;
        if (lefts->size() > 1) return fail(newError("can only compare one element at a time"));
        // The right side is evaluated against the same element, so "@.a==@.b" compares two fields
        // of one item.
        auto rights = evalList(item, n.nodes[1].nodes);
        if (!rights) return rights;
        if (rights->empty()) continue;
        if (rights->size() > 1) return fail(newError("can only compare one element at a time"));
        if (lefts->front() == nullptr || rights->front() == nullptr) continue;
        auto pass = compareValues(*lefts->front(), *rights->front(), n.text);
        if (!pass) return fail(pass.error());
        if (*pass) out.push_back(&e);
      }
    }
    return out;
  }

  const Program& p_;
  bool allowMissing_;
  // Receives the byte values made by children. It is the Storage of the Results being filled, not
  // the evaluator's own.
  JSONPath::Storage& owned_;
};

// Declared ahead of its definition because printResults calls it further up.
void appendGoText(std::string& out, const json::Node& v);
void appendGoSyntax(std::string& out, const json::Node& v);
void appendGoSyntax(std::string& out, const json::Value& v, bool inInterface);

}  // namespace

Result<JSONPath> JSONPath::parse(std::string name, std::string_view text) {
  auto prog = std::make_shared<Program>();
  Parser p{std::string(text), *prog->literals};
  if (auto st = p.parse(prog->items); !st) return fail(st.error());
  // Match each range with the end that closes it.
  std::size_t n = prog->items.size();
  // The default, the item count, means a range without an end: its body then runs to the end of
  // the template.
  prog->rangeEnd.assign(n, n);
  prog->isRange.assign(n, false);
  prog->isEnd.assign(n, false);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < n; ++i) {
    const Node& item = prog->items[i];
    // An end closes the innermost open range, which is the last index on the stack. An action that
    // holds both words counts as a range.
    if (hasIdentifier(item, "range")) {
      prog->isRange[i] = true;
      open.push_back(i);
      if (open.size() > kMaxRangeDepth) return fail(newError("max expression depth exceeded"));
      prog->depth = std::max(prog->depth, open.size());
    } else if (hasIdentifier(item, "end")) {
      if (open.empty()) {
        prog->isEnd[i] = true;
      } else {
        prog->rangeEnd[open.back()] = i;
        open.pop_back();
      }
    }
  }
  JSONPath j;
  j.name_ = std::move(name);
  j.program_ = std::move(prog);
  return j;
}

Result<JSONPath::Results> JSONPath::findResults(const json::Node& data) const {
  Results r;
  // Created before the evaluator, which keeps a reference to it.
  r.owned = std::make_shared<Storage>();
  // An object that did not come from a successful parse has no program to run.
  if (!program_) return fail(errorf("{} is an incomplete jsonpath template", name_));
  Evaluator ev(*program_, allowMissing_, *r.owned);
  Status st;
  // The status leaves through the captured st, so the same callable serves on either stack.
  auto run = [&] { st = ev.run(0, program_->items.size(), &data, r.sets); };
  if (program_->depth > kShallowRanges) {
    text::onDeepStack(run);
  } else {
    run();
  }
  if (!st) return fail(st.error());
  return r;
}

Result<JSONPath::Results> JSONPath::findResults(const json::Value& data) const {
  auto doc = json::fromValue(data);
  auto r = findResults(doc->root());
  // The sets point into the converted document, so it is handed to the results; otherwise it would
  // be freed on return.
  if (r) r->owned->data = std::move(doc);
  return r;
}

void JSONPath::printResults(std::string& out, const std::vector<const json::Node*>& set) const {
  // In JSON mode the set is written as an array even when it holds one value, and a missing value
  // becomes null.
  if (outputJSON_) {
    json::Document d;
    std::vector<json::Node> items;
    items.reserve(set.size());
    for (const json::Node* v : set) items.push_back(v ? *v : json::Node::null());
    json::write(out, d.array(items), json::WriteOptions{"    ", "", true});
    out += '\n';
    return;
  }
  for (std::size_t i = 0; i < set.size(); ++i) {
    // A missing value and a JSON null are kept apart: the first prints as "<no value>", the second
    // as "null". Objects and arrays print as JSON, strings bare without quotes, and single spaces
    // separate the values.
    if (set[i] == nullptr) {
      out += "<no value>";
    } else if (set[i]->isObject() || set[i]->isArray()) {
      json::write(out, *set[i]);
    } else if (set[i]->isNull()) {
      out += "null";
    } else {
      appendGoText(out, *set[i]);
    }
    if (i + 1 != set.size()) out += ' ';
  }
}

Result<std::string> JSONPath::executeToString(const json::Node& data) const {
  auto r = findResults(data);
  if (!r) return fail(r.error());
  std::string out;
  // Sets are joined with nothing between them. In "{.a}-{.b}" the dash is a set of its own from
  // the template's text.
  for (const auto& set : r->sets) printResults(out, set);
  return out;
}

Result<std::string> JSONPath::executeToString(const json::Value& data) const {
  // The document lives until the text is built, and the text points to nothing in it, so it need
  // not be kept.
  auto doc = json::fromValue(data);
  return executeToString(doc->root());
}

Status JSONPath::execute(Writer& w, const json::Node& data) const {
  // The whole text is built first, so nothing is written when the evaluation fails.
  auto s = executeToString(data);
  if (!s) return fail(s.error());
  return w.write(*s);
}

namespace {

// Follows Go's %v: {"b":[1,2],"a":"x"} prints as map[a:x b:[1 2]], with keys in sorted order and
// strings unquoted.
void appendGoText(std::string& out, const json::Node& v) {
  switch (v.kind()) {
    case json::Node::Kind::Null: out += "<nil>"; break;
    case json::Node::Kind::Bool: out += v.boolValue() ? "true" : "false"; break;
    case json::Node::Kind::Int: out += std::to_string(v.intValue()); break;
    // Written from its own digits, so no precision is lost even though filters compare it as a
    // float.
    case json::Node::Kind::BigInt: out += v.str(); break;
    case json::Node::Kind::Float: out += gotext::formatFloatV(v.floatValue()); break;
    case json::Node::Kind::String: out += v.str(); break;
    case json::Node::Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out += ' ';
        first = false;
        appendGoText(out, e);
      }
      out += ']';
      break;
    }
    case json::Node::Kind::Object: {
      out += "map[";
      bool first = true;
      for (const json::Member* m : json::membersByKey(v)) {
        if (!first) out += ' ';
        first = false;
        out += m->key.str();
        out += ':';
        appendGoText(out, m->value);
      }
      out += ']';
      break;
    }
  }
}

// Follows Go's %#v: ["a",1] prints as []interface {}{"a", 1}, with strings and keys quoted.
void appendGoSyntax(std::string& out, const json::Node& v) {
  switch (v.kind()) {
    case json::Node::Kind::Null: out += "interface {}(nil)"; break;
    case json::Node::Kind::String: out += gotext::quote(v.str()); break;
    case json::Node::Kind::Array: {
      out += "[]interface {}{";
      bool first = true;
      for (const auto& e : v.items()) {
        if (!first) out += ", ";
        first = false;
        appendGoSyntax(out, e);
      }
      out += '}';
      break;
    }
    case json::Node::Kind::Object: {
      out += "map[string]interface {}{";
      bool first = true;
      for (const json::Member* m : json::membersByKey(v)) {
        if (!first) out += ", ";
        first = false;
        out += gotext::quote(m->key.str());
        out += ':';
        appendGoSyntax(out, m->value);
      }
      out += '}';
      break;
    }
    // Booleans and numbers read the same in both forms. Containers must be handled above, since
    // their elements would lose their quotes here.
    default: appendGoText(out, v); break;
  }
}

// The nlohmann counterpart of the Node version. Members come in the object's own iteration order
// here, not through membersByKey.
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
    // The remaining nlohmann types, binary and discarded, print nothing.
    default:
      break;
  }
}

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

// Gives the Go type a decoded value would have. Null, and any type not listed, gives "<nil>".
std::string goTypeName(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::object: return "map[string]interface {}";
    case json::Value::value_t::array: return "[]interface {}";
    case json::Value::value_t::string: return "string";
    case json::Value::value_t::number_integer: return "int64";
    case json::Value::value_t::number_unsigned: return "int64";  // unstructured integers are int64
    case json::Value::value_t::number_float: return "float64";
    case json::Value::value_t::boolean: return "bool";
    default: return "<nil>";
  }
}

std::string goText(const json::Node& v) {
  std::string out;
  appendGoText(out, v);
  return out;
}

std::string goSyntax(const json::Node& v) {
  std::string out;
  appendGoSyntax(out, v);
  return out;
}

// A BigInt is named float64, in line with basicOf, which compares it as one. evalArray uses these
// names in its error for values that are not lists.
std::string goTypeName(const json::Node& v) {
  switch (v.kind()) {
    case json::Node::Kind::Object: return "map[string]interface {}";
    case json::Node::Kind::Array: return "[]interface {}";
    case json::Node::Kind::String: return "string";
    case json::Node::Kind::Int: return "int64";
    case json::Node::Kind::BigInt:
    case json::Node::Kind::Float: return "float64";
    case json::Node::Kind::Bool: return "bool";
    default: return "<nil>";
  }
}

}  // namespace kelvo::jsonpath
