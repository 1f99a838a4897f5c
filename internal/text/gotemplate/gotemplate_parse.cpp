// The lexer and parser of Go's text/template (text/template/parse), state
// for state and production for production, so that what parses, what does
// not, and every message match kubectl's Go.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/text/gotemplate/gotemplate_impl.h"

namespace kelvo::gotemplate::gotemplate_detail {

// ---------------------------------------------------------------- nodes

void ListNode::writeTo(std::string& out) const {
  for (const auto& n : nodes) n->writeTo(out);
}

void ListNode::releaseChildren(std::vector<NodePtr>& out) {
  for (auto& n : nodes) out.push_back(std::move(n));
  nodes.clear();
}

void CommentNode::writeTo(std::string& out) const {
  out += "{{";
  out += text;
  out += "}}";
}

void VariableNode::writeTo(std::string& out) const {
  for (std::size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) out += '.';
    out += ident[i];
  }
}

void CommandNode::writeTo(std::string& out) const {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (args[i]->type == NodeType::Pipe) {
      out += '(';
      args[i]->writeTo(out);
      out += ')';
      continue;
    }
    args[i]->writeTo(out);
  }
}

void CommandNode::releaseChildren(std::vector<NodePtr>& out) {
  for (auto& a : args) out.push_back(std::move(a));
  args.clear();
}

void PipeNode::writeTo(std::string& out) const {
  if (!decl.empty()) {
    for (std::size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->writeTo(out);
    }
    out += isAssign ? " = " : " := ";
  }
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->writeTo(out);
  }
}

void PipeNode::releaseChildren(std::vector<NodePtr>& out) {
  for (auto& c : cmds) out.push_back(std::move(c));
  cmds.clear();
}

void ActionNode::writeTo(std::string& out) const {
  out += "{{";
  pipe->writeTo(out);
  out += "}}";
}

void ActionNode::releaseChildren(std::vector<NodePtr>& out) { out.push_back(std::move(pipe)); }

void FieldNode::writeTo(std::string& out) const {
  for (const auto& id : ident) {
    out += '.';
    out += id;
  }
}

void ChainNode::writeTo(std::string& out) const {
  if (node->type == NodeType::Pipe) {
    out += '(';
    node->writeTo(out);
    out += ')';
  } else {
    node->writeTo(out);
  }
  for (const auto& f : field) {
    out += '.';
    out += f;
  }
}

void ChainNode::releaseChildren(std::vector<NodePtr>& out) { out.push_back(std::move(node)); }

void BranchNode::writeTo(std::string& out) const {
  out += "{{";
  out += type == NodeType::If ? "if" : type == NodeType::Range ? "range" : "with";
  out += ' ';
  pipe->writeTo(out);
  out += "}}";
  list->writeTo(out);
  if (elseList) {
    out += "{{else}}";
    elseList->writeTo(out);
  }
  out += "{{end}}";
}

void BranchNode::releaseChildren(std::vector<NodePtr>& out) {
  if (pipe) out.push_back(std::move(pipe));
  if (list) out.push_back(std::move(list));
  if (elseList) out.push_back(std::move(elseList));
}

void TemplateNode::writeTo(std::string& out) const {
  out += "{{template ";
  out += gotext::quote(name);
  if (pipe) {
    out += ' ';
    pipe->writeTo(out);
  }
  out += "}}";
}

void TemplateNode::releaseChildren(std::vector<NodePtr>& out) {
  if (pipe) out.push_back(std::move(pipe));
}

Tree::~Tree() {
  // A template nested thousands deep would otherwise be freed by as many
  // nested destructor calls.
  std::vector<NodePtr> pending;
  if (root) pending.push_back(std::move(root));
  while (!pending.empty()) {
    NodePtr n = std::move(pending.back());
    pending.pop_back();
    n->releaseChildren(pending);
  }
}

std::string location(const TreeSet& set, std::size_t pos) {
  std::string_view text(set.text);
  text = text.substr(0, std::min(pos, text.size()));
  std::size_t nl = text.rfind('\n');
  std::size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
  std::size_t line = 1;
  for (char c : text) line += c == '\n';
  return fmt::format("{}:{}:{}", set.parseName, line, col);
}

bool isFunction(std::string_view name) {
  static const std::set<std::string, std::less<>> kFunctions = {
      "and", "call", "html", "index", "slice", "js", "len", "not", "or", "print", "printf", "println",
      "urlquery", "eq", "ge", "gt", "le", "lt", "ne", "exists", "base64decode"};
  return kFunctions.contains(name);
}

namespace {

// ---------------------------------------------------------------- lexer

enum class Item {
  Error, Bool, Char, CharConstant, Comment, Complex, Assign, Declare, Eof, Field, Identifier, LeftDelim,
  LeftParen, Number, Pipe, RawString, RightDelim, RightParen, Space, String, Text, Variable,
  Keyword,  // keywords follow
  Block, Break, Continue, Dot, Define, Else, End, If, Nil, Range, Template, With
};

struct Token {
  Item typ = Item::Eof;
  std::size_t pos = 0;
  std::string val;
  int line = 1;
};

// item.String(): how an unexpected token is named in messages.
std::string describe(const Token& t) {
  if (t.typ == Item::Eof) return "EOF";
  if (t.typ == Item::Error) return t.val;
  if (t.typ > Item::Keyword) return "<" + t.val + ">";
  if (gotext::runeCount(t.val) > 10) {
    std::string_view v = t.val;
    std::size_t i = 0;
    for (int n = 0; n < 10; ++n) i += gotext::decodeRune(v.substr(i)).size;
    return gotext::quote(v.substr(0, i)) + "...";
  }
  return gotext::quote(t.val);
}

std::optional<Item> keyword(std::string_view w) {
  static const std::pair<std::string_view, Item> kKeys[] = {
      {".", Item::Dot},       {"block", Item::Block}, {"break", Item::Break}, {"continue", Item::Continue},
      {"define", Item::Define}, {"else", Item::Else}, {"end", Item::End},     {"if", Item::If},
      {"range", Item::Range}, {"nil", Item::Nil},     {"template", Item::Template}, {"with", Item::With}};
  for (const auto& [k, v] : kKeys) {
    if (k == w) return v;
  }
  return std::nullopt;
}

constexpr int kEOF = -1;
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr std::string_view kSpaceChars = " \t\r\n";

bool isSpace(int r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
bool isAlphaNumeric(int r) {
  return r == '_' || (r >= 0 && (gotext::isLetter(static_cast<char32_t>(r)) || gotext::isDigit(static_cast<char32_t>(r))));
}
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == '-' && isSpace(s[1]); }
bool hasRightTrimMarker(std::string_view s) { return s.size() >= 2 && isSpace(s[0]) && s[1] == '-'; }
bool containsRune(std::string_view set, int r) { return r >= 0 && r < 0x80 && set.find(static_cast<char>(r)) != set.npos; }

// fmt's %#U: "U+007D '}'", or "U+0001" for what does not print.
std::string sharpU(int r) {
  std::string out = fmt::format("U+{:04X}", static_cast<unsigned>(r));
  if (r >= 0 && gotext::isPrint(static_cast<char32_t>(r))) {
    out += " '";
    gotext::appendRune(out, static_cast<char32_t>(r));
    out += '\'';
  }
  return out;
}

class Lexer {
 public:
  explicit Lexer(std::string_view input) : input_(input) {}

  bool breakOK = true, continueOK = true;

  Token nextItem() {
    item_ = Token{Item::Eof, pos_, "EOF", startLine_};
    State s = insideAction_ ? State::InsideAction : State::Text;
    while (s != State::Done) s = step(s);
    return item_;
  }

 private:
  enum class State { Done, Text, LeftDelim, Comment, RightDelim, InsideAction, Space, Identifier, Field, Variable,
                     Char, Number, Quote, RawQuote };

  State step(State s) {
    switch (s) {
      case State::Text: return lexText();
      case State::LeftDelim: return lexLeftDelim();
      case State::Comment: return lexComment();
      case State::RightDelim: return lexRightDelim();
      case State::InsideAction: return lexInsideAction();
      case State::Space: return lexSpace();
      case State::Identifier: return lexIdentifier();
      case State::Field: return lexFieldOrVariable(Item::Field);
      case State::Variable: return atTerminator() ? emit(Item::Variable) : lexFieldOrVariable(Item::Variable);
      case State::Char: return lexChar();
      case State::Number: return lexNumber();
      case State::Quote: return lexQuote();
      case State::RawQuote: return lexRawQuote();
      case State::Done: break;
    }
    return State::Done;
  }

  int next() {
    if (pos_ >= input_.size()) {
      atEOF_ = true;
      return kEOF;
    }
    auto d = gotext::decodeRune(input_.substr(pos_));
    pos_ += d.size;
    if (d.rune == '\n') line_++;
    lastWidth_ = d.size;
    lastRune_ = d.rune;
    return static_cast<int>(d.rune);
  }
  int peek() {
    int r = next();
    backup();
    return r;
  }
  // Steps back over the rune next() returned (Go calls it once per next).
  void backup() {
    if (!atEOF_ && pos_ > 0) {
      pos_ -= lastWidth_;
      if (lastRune_ == '\n') line_--;
    }
  }
  Token thisItem(Item t) {
    Token i{t, start_, std::string(input_.substr(start_, pos_ - start_)), startLine_};
    start_ = pos_;
    startLine_ = line_;
    return i;
  }
  State emit(Item t) { return emitItem(thisItem(t)); }
  State emitItem(Token i) {
    item_ = std::move(i);
    return State::Done;
  }
  void ignore() {
    for (std::size_t k = start_; k < pos_; ++k) line_ += input_[k] == '\n';
    start_ = pos_;
    startLine_ = line_;
  }
  bool accept(std::string_view valid) {
    if (containsRune(valid, next())) return true;
    backup();
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (containsRune(valid, next())) {
    }
    backup();
  }
  State errorf(std::string msg) {
    item_ = Token{Item::Error, start_, std::move(msg), startLine_};
    start_ = 0;
    pos_ = 0;
    input_ = input_.substr(0, 0);
    return State::Done;
  }

  static std::size_t rightTrimLength(std::string_view s) {
    std::size_t e = s.find_last_not_of(kSpaceChars);
    return e == std::string_view::npos ? s.size() : s.size() - e - 1;
  }
  static std::size_t leftTrimLength(std::string_view s) {
    std::size_t b = s.find_first_not_of(kSpaceChars);
    return b == std::string_view::npos ? s.size() : b;
  }

  State lexText() {
    std::size_t x = input_.find(kLeftDelim, pos_);
    if (x != std::string_view::npos) {
      if (x > pos_) {
        pos_ = x;
        std::size_t trimLength = 0;
        std::size_t delimEnd = pos_ + kLeftDelim.size();
        if (hasLeftTrimMarker(input_.substr(delimEnd))) {
          trimLength = rightTrimLength(input_.substr(start_, pos_ - start_));
        }
        pos_ -= trimLength;
        for (std::size_t k = start_; k < pos_; ++k) line_ += input_[k] == '\n';
        Token i = thisItem(Item::Text);
        pos_ += trimLength;
        ignore();
        if (!i.val.empty()) return emitItem(std::move(i));
      }
      return State::LeftDelim;
    }
    pos_ = input_.size();
    if (pos_ > start_) {
      for (std::size_t k = start_; k < pos_; ++k) line_ += input_[k] == '\n';
      return emit(Item::Text);
    }
    return emit(Item::Eof);
  }

  // At a right delimiter, possibly preceded by a trim marker.
  bool atRightDelim(bool* trimSpaces) {
    std::string_view rest = input_.substr(pos_);
    if (hasRightTrimMarker(rest) && rest.substr(2).starts_with(kRightDelim)) {
      *trimSpaces = true;
      return true;
    }
    *trimSpaces = false;
    return rest.starts_with(kRightDelim);
  }

  State lexLeftDelim() {
    pos_ += kLeftDelim.size();
    bool trimSpace = hasLeftTrimMarker(input_.substr(pos_));
    std::size_t afterMarker = trimSpace ? 2 : 0;
    if (input_.substr(pos_ + afterMarker).starts_with(kLeftComment)) {
      pos_ += afterMarker;
      ignore();
      return State::Comment;
    }
    Token i = thisItem(Item::LeftDelim);
    insideAction_ = true;
    pos_ += afterMarker;
    ignore();
    parenDepth_ = 0;
    return emitItem(std::move(i));
  }

  State lexComment() {
    pos_ += kLeftComment.size();
    std::size_t x = input_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return errorf("unclosed comment");
    pos_ = x + kRightComment.size();
    bool trimSpace = false;
    if (!atRightDelim(&trimSpace)) return errorf("comment ends before closing delimiter");
    for (std::size_t k = start_; k < pos_; ++k) line_ += input_[k] == '\n';
    thisItem(Item::Comment);
    if (trimSpace) pos_ += 2;
    pos_ += kRightDelim.size();
    if (trimSpace) pos_ += leftTrimLength(input_.substr(pos_));
    ignore();
    return State::Text;
  }

  State lexRightDelim() {
    bool trimSpace = false;
    atRightDelim(&trimSpace);
    if (trimSpace) {
      pos_ += 2;
      ignore();
    }
    pos_ += kRightDelim.size();
    Token i = thisItem(Item::RightDelim);
    if (trimSpace) {
      pos_ += leftTrimLength(input_.substr(pos_));
      ignore();
    }
    insideAction_ = false;
    return emitItem(std::move(i));
  }

  State lexInsideAction() {
    bool trim = false;
    if (atRightDelim(&trim)) {
      if (parenDepth_ == 0) return State::RightDelim;
      return errorf("unclosed left paren");
    }
    int r = next();
    if (r == kEOF) return errorf("unclosed action");
    if (isSpace(r)) {
      backup();
      return State::Space;
    }
    switch (r) {
      case '=': return emit(Item::Assign);
      case ':':
        if (next() != '=') return errorf("expected :=");
        return emit(Item::Declare);
      case '|': return emit(Item::Pipe);
      case '"': return State::Quote;
      case '`': return State::RawQuote;
      case '$': return State::Variable;
      case '\'': return State::Char;
      case '(':
        parenDepth_++;
        return emit(Item::LeftParen);
      case ')':
        parenDepth_--;
        if (parenDepth_ < 0) return errorf("unexpected right paren");
        return emit(Item::RightParen);
      default: break;
    }
    if (r == '.') {
      if (pos_ < input_.size()) {
        char c = input_[pos_];
        if (c < '0' || c > '9') return State::Field;
      }
    }
    if (r == '.' || r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return State::Number;
    }
    if (isAlphaNumeric(r)) {
      backup();
      return State::Identifier;
    }
    if (r < 0x80 && gotext::isPrint(static_cast<char32_t>(r))) return emit(Item::Char);
    return errorf("unrecognized character in action: " + sharpU(r));
  }

  State lexSpace() {
    int numSpaces = 0;
    for (;;) {
      int r = peek();
      if (!isSpace(r)) break;
      next();
      numSpaces++;
    }
    std::string_view before = input_.substr(pos_ - 1);
    if (hasRightTrimMarker(before) && before.substr(2).starts_with(kRightDelim)) {
      backup();
      if (numSpaces == 1) return State::RightDelim;
    }
    return emit(Item::Space);
  }

  State lexIdentifier() {
    for (;;) {
      int r = next();
      if (isAlphaNumeric(r)) continue;
      backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      if (!atTerminator()) return errorf("bad character " + sharpU(r));
      if (auto k = keyword(word); k && *k > Item::Keyword) {
        if ((*k == Item::Break && !breakOK) || (*k == Item::Continue && !continueOK)) return emit(Item::Identifier);
        return emit(*k);
      }
      if (word[0] == '.') return emit(Item::Field);
      if (word == "true" || word == "false") return emit(Item::Bool);
      return emit(Item::Identifier);
    }
  }

  State lexFieldOrVariable(Item typ) {
    if (atTerminator()) return emit(typ == Item::Variable ? Item::Variable : Item::Dot);
    int r;
    for (;;) {
      r = next();
      if (!isAlphaNumeric(r)) {
        backup();
        break;
      }
    }
    if (!atTerminator()) return errorf("bad character " + sharpU(r));
    return emit(typ);
  }

  bool atTerminator() {
    int r = peek();
    if (isSpace(r)) return true;
    switch (r) {
      case kEOF:
      case '.':
      case ',':
      case '|':
      case ':':
      case ')':
      case '(': return true;
      default: break;
    }
    return input_.substr(pos_).starts_with(kRightDelim);
  }

  State lexChar() {
    for (;;) {
      int r = next();
      if (r == '\\') {
        int e = next();
        if (e != kEOF && e != '\n') continue;
        return errorf("unterminated character constant");
      }
      if (r == kEOF || r == '\n') return errorf("unterminated character constant");
      if (r == '\'') break;
    }
    return emit(Item::CharConstant);
  }

  State lexNumber() {
    if (!scanNumber()) return errorf("bad number syntax: " + gotext::quote(input_.substr(start_, pos_ - start_)));
    int sign = peek();
    if (sign == '+' || sign == '-') {
      if (!scanNumber() || input_[pos_ - 1] != 'i') {
        return errorf("bad number syntax: " + gotext::quote(input_.substr(start_, pos_ - start_)));
      }
      return emit(Item::Complex);
    }
    return emit(Item::Number);
  }

  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    if (digits.size() == 10 + 1 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 16 + 6 + 1 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    accept("i");
    if (isAlphaNumeric(peek())) {
      next();
      return false;
    }
    return true;
  }

  State lexQuote() {
    for (;;) {
      int r = next();
      if (r == '\\') {
        int e = next();
        if (e != kEOF && e != '\n') continue;
        return errorf("unterminated quoted string");
      }
      if (r == kEOF || r == '\n') return errorf("unterminated quoted string");
      if (r == '"') break;
    }
    return emit(Item::String);
  }

  State lexRawQuote() {
    for (;;) {
      int r = next();
      if (r == kEOF) return errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    return emit(Item::RawString);
  }

  std::string_view input_;
  std::size_t pos_ = 0, start_ = 0;
  std::size_t lastWidth_ = 0;
  char32_t lastRune_ = 0;
  bool atEOF_ = false;
  int parenDepth_ = 0;
  int line_ = 1, startLine_ = 1;
  Token item_;
  bool insideAction_ = false;
};

// ---------------------------------------------------------------- numbers

// strconv's parsers, as booleans: a template number either reads or not.
bool parseUint(std::string_view s, std::uint64_t& out) {
  auto v = gotext::parseUint(s);
  if (v) out = *v;
  return v.has_value();
}
bool parseInt(std::string_view s, std::int64_t& out) {
  auto v = gotext::parseInt(s);
  if (v) out = *v;
  return v.has_value();
}
bool parseFloat(std::string_view s, double& out) {
  auto v = gotext::parseFloat(s);
  if (v) out = *v;
  return v.has_value();
}

bool fitsInt64(double f) { return f >= -9223372036854775808.0 && f < 9223372036854775808.0 && std::trunc(f) == f; }
bool fitsUint64(double f) { return f >= 0 && f < 18446744073709551616.0 && std::trunc(f) == f; }

void simplifyComplex(NumberNode& n) {
  n.isFloat = n.im == 0;
  if (n.isFloat) {
    n.f = n.re;
    n.isInt = fitsInt64(n.f);
    if (n.isInt) n.i = static_cast<std::int64_t>(n.f);
    n.isUint = fitsUint64(n.f);
    if (n.isUint) n.u = static_cast<std::uint64_t>(n.f);
  }
}

// fmt.Sscan of a complex128 written as the lexer takes it: real, sign,
// imaginary, "i", optionally in parentheses.
Result<std::pair<double, double>> scanComplex(std::string_view s) {
  std::size_t i = 0;
  auto accept = [&](std::string_view set) {
    if (i < s.size() && set.find(s[i]) != set.npos) {
      i++;
      return true;
    }
    return false;
  };
  auto floatToken = [&]() {
    std::size_t start = i;
    accept("+-");
    std::string_view digits = "0123456789_";
    std::string_view exp = "eEpP";
    if (accept("0") && accept("xX")) {
      digits = "0123456789aAbBcCdDeEfF_";
      exp = "pP";
    }
    while (accept(digits)) {
    }
    if (accept(".")) {
      while (accept(digits)) {
      }
    }
    if (accept(exp)) {
      accept("+-");
      while (accept("0123456789_")) {
      }
    }
    return s.substr(start, i - start);
  };
  const Error syntax = newError("syntax error scanning complex number");
  bool parens = accept("(");
  std::string_view re = floatToken();
  std::size_t signAt = i;
  if (!accept("+-")) return fail(syntax);
  std::string im(s.substr(signAt, 1));
  im += floatToken();
  if (!accept("i")) return fail(syntax);
  if (parens && !accept(")")) return fail(syntax);
  auto r = gotext::parseFloat(re);
  if (!r) return fail(r.error());
  auto m = gotext::parseFloat(im);
  if (!m) return fail(m.error());
  return std::pair{*r, *m};
}

// ---------------------------------------------------------------- parser

// Go's limit on nested parentheses (text/template/parse maxStackDepth).
constexpr int kMaxStackDepth = 10000;
// Nested actions ({{if}}, {{range}}, {{with}}, {{block}}) have no limit in
// Go, where the stack grows to a gigabyte; here this bound keeps every
// template within the stack its evaluation runs on.
constexpr int kMaxNesting = 100000;

struct ParseError {
  std::string msg;
};

class Parser {
 public:
  Parser(std::string name, TreeSet& set, Lexer& lex) : name_(std::move(name)), set_(set), lex_(lex) {}

  // Parses the top-level template, adding it and every definition to set.
  bool parseTop() {
    vars_ = {"$"};
    auto root = newList(peek().pos);
    while (peek().typ != Item::Eof) {
      if (failed()) return false;
      if (peek().typ == Item::LeftDelim) {
        Token delim = next();
        if (nextNonSpace().typ == Item::Define) {
          Parser def("definition", set_, lex_);
          def.parseName_ = parseName_;
          def.shareState(*this);
          def.parseDefinition();
          takeState(def);
          if (failed()) return false;
          continue;
        }
        backup2(delim);
      }
      NodePtr n = textOrAction();
      if (failed()) return false;
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        errorf("unexpected " + n->str());
        return false;
      }
      root->nodes.push_back(std::move(n));
    }
    if (failed()) return false;
    add(std::move(root));
    return !failed();
  }

  std::optional<ParseError> error;
  std::string parseName_;

 private:
  bool failed() const { return error.has_value(); }

  // The lexer and lookahead are shared with nested definitions.
  void shareState(Parser& from) {
    token_[0] = from.token_[0];
    token_[1] = from.token_[1];
    token_[2] = from.token_[2];
    peekCount_ = from.peekCount_;
    depth_ = from.depth_;
  }
  void takeState(Parser& from) {
    token_[0] = from.token_[0];
    token_[1] = from.token_[1];
    token_[2] = from.token_[2];
    peekCount_ = from.peekCount_;
    if (from.error) error = from.error;
  }

  Token next() {
    if (peekCount_ > 0) {
      peekCount_--;
    } else {
      token_[0] = lex_.nextItem();
    }
    return token_[peekCount_];
  }
  void backup() { peekCount_++; }
  void backup2(Token t1) {
    token_[1] = std::move(t1);
    peekCount_ = 2;
  }
  void backup3(Token t2, Token t1) {
    token_[1] = std::move(t1);
    token_[2] = std::move(t2);
    peekCount_ = 3;
  }
  Token peek() {
    if (peekCount_ > 0) return token_[peekCount_ - 1];
    peekCount_ = 1;
    token_[0] = lex_.nextItem();
    return token_[0];
  }
  Token nextNonSpace() {
    Token t;
    do {
      t = next();
    } while (t.typ == Item::Space);
    return t;
  }
  Token peekNonSpace() {
    Token t = nextNonSpace();
    backup();
    return t;
  }

  void errorf(const std::string& msg) {
    if (error) return;
    error = ParseError{fmt::format("template: {}:{}: {}", parseName_, token_[0].line, msg)};
  }

  void unexpected(const Token& token, const std::string& context) {
    if (token.typ == Item::Error) {
      std::string extra;
      if (actionLine_ != 0 && actionLine_ != token.line) {
        extra = fmt::format(" in action started at {}:{}", parseName_, actionLine_);
        if (token.val.ends_with(" action")) extra = extra.substr(std::string_view(" in action").size());
      }
      errorf(token.val + extra);
      return;
    }
    errorf("unexpected " + describe(token) + " in " + context);
  }

  Token expect(Item expected, const std::string& context) {
    Token t = nextNonSpace();
    if (t.typ != expected) unexpected(t, context);
    return t;
  }
  Token expectOneOf(Item a, Item b, const std::string& context) {
    Token t = nextNonSpace();
    if (t.typ != a && t.typ != b) unexpected(t, context);
    return t;
  }

  std::unique_ptr<ListNode> newList(std::size_t pos) { return std::make_unique<ListNode>(pos); }

  static bool isEmptyTree(const Node* n) {
    if (n == nullptr) return true;
    switch (n->type) {
      case NodeType::Comment: return true;
      case NodeType::List:
        for (const auto& c : static_cast<const ListNode*>(n)->nodes) {
          if (!isEmptyTree(c.get())) return false;
        }
        return true;
      case NodeType::Text: return isSpaceOnly(static_cast<const TextNode*>(n)->text);
      default: return false;
    }
  }

  // bytes.TrimSpace leaves nothing: only Unicode white space.
  static bool isSpaceOnly(std::string_view t) {
    while (!t.empty()) {
      auto d = gotext::decodeRune(t);
      char32_t r = d.rune;
      bool space = r == '\t' || r == '\n' || r == '\v' || r == '\f' || r == '\r' || r == ' ' || r == 0x85 ||
                   r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 ||
                   r == 0x202F || r == 0x205F || r == 0x3000;
      if (!space || (d.size == 1 && static_cast<unsigned char>(t[0]) >= 0x80)) return false;
      t.remove_prefix(d.size);
    }
    return true;
  }

  // add: installs the tree under its name; an empty tree never replaces one
  // with content, and two with content conflict.
  void add(std::unique_ptr<ListNode> root) {
    auto it = set_.trees.find(name_);
    if (it == set_.trees.end() || isEmptyTree(it->second->root.get())) {
      auto tree = std::make_unique<Tree>();
      tree->name = name_;
      tree->root = std::move(root);
      set_.trees[name_] = std::move(tree);
      return;
    }
    if (!isEmptyTree(root.get())) {
      errorf("template: multiple definition of template " + gotext::quote(name_));
      // The tree goes when root does.
    }
  }

  void parseDefinition() {
    const std::string context = "define clause";
    Token name = expectOneOf(Item::String, Item::RawString, context);
    if (failed()) return;
    auto unq = gotext::unquote(name.val);
    if (!unq) {
      errorf(unq.error().what());
      return;
    }
    name_ = *unq;
    expect(Item::RightDelim, context);
    if (failed()) return;
    vars_ = {"$"};
    NodePtr end;
    auto root = itemList(end);
    if (failed()) return;
    if (end->type != NodeType::End) {
      errorf("unexpected " + end->str() + " in " + context);
      return;
    }
    add(std::move(root));
  }

  // itemList: textOrAction* up to {{end}} or {{else}}, returned in next.
  std::unique_ptr<ListNode> itemList(NodePtr& nextNode) {
    auto list = newList(peekNonSpace().pos);
    while (peekNonSpace().typ != Item::Eof) {
      if (failed()) return list;
      NodePtr n = textOrAction();
      if (failed()) return list;
      if (n->type == NodeType::End || n->type == NodeType::Else) {
        nextNode = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
    return list;
  }

  NodePtr textOrAction() {
    Token token = nextNonSpace();
    switch (token.typ) {
      case Item::Text: return std::make_unique<TextNode>(token.pos, token.val);
      case Item::LeftDelim: {
        actionLine_ = token.line;
        NodePtr n = action();
        actionLine_ = 0;
        return n;
      }
      case Item::Comment: return std::make_unique<CommentNode>(token.pos, token.val);
      default:
        unexpected(token, "input");
        return std::make_unique<TextNode>(token.pos, "");
    }
  }

  NodePtr action() {
    Token token = nextNonSpace();
    switch (token.typ) {
      case Item::Block: return blockControl();
      case Item::Break: return breakControl(token, true);
      case Item::Continue: return breakControl(token, false);
      case Item::Else: return elseControl();
      case Item::End: return std::make_unique<EndNode>(expect(Item::RightDelim, "end").pos);
      case Item::If: return branchControl(NodeType::If, "if");
      case Item::Range: return branchControl(NodeType::Range, "range");
      case Item::Template: return templateControl();
      case Item::With: return branchControl(NodeType::With, "with");
      default: break;
    }
    backup();
    Token t = peek();
    auto pipe = pipeline("command", Item::RightDelim);
    return std::make_unique<ActionNode>(t.pos, t.line, std::move(pipe));
  }

  NodePtr breakControl(const Token& token, bool isBreak) {
    Token t = nextNonSpace();
    if (t.typ != Item::RightDelim) unexpected(t, isBreak ? "{{break}}" : "{{continue}}");
    if (!failed() && rangeDepth_ == 0) errorf(isBreak ? "{{break}} outside {{range}}" : "{{continue}} outside {{range}}");
    return std::make_unique<BreakNode>(token.pos, token.line, isBreak);
  }

  std::unique_ptr<PipeNode> pipeline(const std::string& context, Item end) {
    Token token = peekNonSpace();
    auto pipe = std::make_unique<PipeNode>(token.pos, token.line);
    for (bool again = true; again && !failed();) {
      again = false;
      Token v = peekNonSpace();
      if (v.typ != Item::Variable) break;
      next();
      Token tokenAfterVariable = peek();
      Token nxt = peekNonSpace();
      if (nxt.typ == Item::Assign || nxt.typ == Item::Declare) {
        pipe->isAssign = nxt.typ == Item::Assign;
        nextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
        vars_.push_back(v.val);
      } else if (nxt.typ == Item::Char && nxt.val == ",") {
        nextNonSpace();
        pipe->decl.push_back(std::make_unique<VariableNode>(v.pos, std::vector<std::string>{v.val}));
        vars_.push_back(v.val);
        if (context == "range" && pipe->decl.size() < 2) {
          Item p = peekNonSpace().typ;
          if (p == Item::Variable || p == Item::RightDelim || p == Item::RightParen) {
            again = true;
            continue;
          }
          errorf("range can only initialize variables");
          return pipe;
        }
        errorf("too many declarations in " + context);
        return pipe;
      } else if (tokenAfterVariable.typ == Item::Space) {
        backup3(v, tokenAfterVariable);
      } else {
        backup2(v);
      }
    }
    while (!failed()) {
      Token t = nextNonSpace();
      if (t.typ == end) {
        checkPipeline(*pipe, context);
        return pipe;
      }
      switch (t.typ) {
        case Item::Bool:
        case Item::CharConstant:
        case Item::Complex:
        case Item::Dot:
        case Item::Field:
        case Item::Identifier:
        case Item::Number:
        case Item::Nil:
        case Item::RawString:
        case Item::String:
        case Item::Variable:
        case Item::LeftParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(t, context);
          break;
      }
    }
    return pipe;
  }

  void checkPipeline(const PipeNode& pipe, const std::string& context) {
    if (pipe.cmds.empty()) {
      errorf("missing value for " + context);
      return;
    }
    for (std::size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::Bool:
        case NodeType::Dot:
        case NodeType::Nil:
        case NodeType::Number:
        case NodeType::String:
          errorf(fmt::format("non executable command in pipeline stage {}", i + 1));
          return;
        default: break;
      }
    }
  }

  // The body of if, range and with, up to {{end}}, with {{else}} and the
  // {{else if}} / {{else with}} chains.
  NodePtr branchControl(NodeType type, const std::string& context) {
    if (++depth_ > kMaxNesting) {
      errorf("max expression depth exceeded");
      return std::make_unique<TextNode>(0, "");
    }
    set_.depth = std::max(set_.depth, static_cast<std::size_t>(depth_));
    std::size_t varMark = vars_.size();
    auto pipe = pipeline(context, Item::RightDelim);
    auto node = std::make_unique<BranchNode>(type, pipe->pos, pipe->line);
    node->pipe = std::move(pipe);
    if (failed()) return node;
    if (type == NodeType::Range) rangeDepth_++;
    NodePtr nextNode;
    node->list = itemList(nextNode);
    if (type == NodeType::Range) rangeDepth_--;
    if (failed()) return node;
    if (nextNode->type == NodeType::Else) {
      if (type == NodeType::If && peek().typ == Item::If) {
        next();
        node->elseList = newList(nextNode->pos);
        node->elseList->nodes.push_back(branchControl(NodeType::If, "if"));
      } else if (type == NodeType::With && peek().typ == Item::With) {
        next();
        node->elseList = newList(nextNode->pos);
        node->elseList->nodes.push_back(branchControl(NodeType::With, "with"));
      } else {
        node->elseList = itemList(nextNode);
        if (!failed() && nextNode->type != NodeType::End) errorf("expected end; found " + nextNode->str());
      }
    }
    vars_.resize(varMark);
    depth_--;
    return node;
  }

  NodePtr elseControl() {
    Token p = peekNonSpace();
    if (p.typ == Item::If || p.typ == Item::With) return std::make_unique<ElseNode>(p.pos, p.line);
    Token t = expect(Item::RightDelim, "else");
    return std::make_unique<ElseNode>(t.pos, t.line);
  }

  NodePtr blockControl() {
    const std::string context = "block clause";
    Token token = nextNonSpace();
    std::string name = parseTemplateName(token, context);
    if (failed()) return std::make_unique<TextNode>(0, "");
    auto pipe = pipeline(context, Item::RightDelim);
    if (failed()) return std::make_unique<TextNode>(0, "");
    set_.invokes = true;
    if (++depth_ > kMaxNesting) {
      errorf("max expression depth exceeded");
      return std::make_unique<TextNode>(0, "");
    }
    Parser block(name, set_, lex_);
    block.parseName_ = parseName_;
    block.shareState(*this);
    block.vars_ = {"$"};
    NodePtr end;
    auto root = block.itemList(end);
    if (!block.failed() && end->type != NodeType::End) block.errorf("unexpected " + end->str() + " in " + context);
    if (!block.failed()) block.add(std::move(root));
    takeState(block);
    depth_--;
    return std::make_unique<TemplateNode>(token.pos, token.line, name, std::move(pipe));
  }

  NodePtr templateControl() {
    const std::string context = "template clause";
    Token token = nextNonSpace();
    std::string name = parseTemplateName(token, context);
    if (failed()) return std::make_unique<TextNode>(0, "");
    set_.invokes = true;
    std::unique_ptr<PipeNode> pipe;
    if (nextNonSpace().typ != Item::RightDelim) {
      backup();
      pipe = pipeline(context, Item::RightDelim);
    }
    return std::make_unique<TemplateNode>(token.pos, token.line, name, std::move(pipe));
  }

  std::string parseTemplateName(const Token& token, const std::string& context) {
    if (token.typ == Item::String || token.typ == Item::RawString) {
      auto s = gotext::unquote(token.val);
      if (!s) {
        errorf(s.error().what());
        return "";
      }
      return *s;
    }
    unexpected(token, context);
    return "";
  }

  std::unique_ptr<CommandNode> command() {
    auto cmd = std::make_unique<CommandNode>(peekNonSpace().pos);
    while (!failed()) {
      peekNonSpace();
      NodePtr operand = this->operand();
      if (failed()) return cmd;
      if (operand) cmd->args.push_back(std::move(operand));
      Token t = next();
      if (t.typ == Item::Space) continue;
      if (t.typ == Item::RightDelim || t.typ == Item::RightParen) {
        backup();
      } else if (t.typ != Item::Pipe) {
        unexpected(t, "operand");
      }
      break;
    }
    if (!failed() && cmd->args.empty()) errorf("empty command");
    return cmd;
  }

  NodePtr operand() {
    NodePtr node = term();
    if (!node || failed()) return node;
    if (peek().typ == Item::Field) {
      auto chain = std::make_unique<ChainNode>(peek().pos, nullptr);
      while (peek().typ == Item::Field) {
        std::string f = next().val;
        chain->field.push_back(f.substr(1));
      }
      switch (node->type) {
        case NodeType::Field: {
          auto* fn = static_cast<FieldNode*>(node.get());
          std::vector<std::string> ident = fn->ident;
          ident.insert(ident.end(), chain->field.begin(), chain->field.end());
          return std::make_unique<FieldNode>(chain->pos, std::move(ident));
        }
        case NodeType::Variable: {
          auto* vn = static_cast<VariableNode*>(node.get());
          std::vector<std::string> ident = vn->ident;
          ident.insert(ident.end(), chain->field.begin(), chain->field.end());
          return std::make_unique<VariableNode>(chain->pos, std::move(ident));
        }
        case NodeType::Bool:
        case NodeType::String:
        case NodeType::Number:
        case NodeType::Nil:
        case NodeType::Dot:
          errorf("unexpected . after term " + gotext::quote(node->str()));
          return node;
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  NodePtr term() {
    Token token = nextNonSpace();
    switch (token.typ) {
      case Item::Identifier:
        if (!isFunction(token.val)) {
          errorf("function " + gotext::quote(token.val) + " not defined");
          return nullptr;
        }
        return std::make_unique<IdentifierNode>(token.pos, token.val);
      case Item::Dot: return std::make_unique<DotNode>(token.pos);
      case Item::Nil: return std::make_unique<NilNode>(token.pos);
      case Item::Variable: return useVar(token.pos, token.val);
      case Item::Field: return std::make_unique<FieldNode>(token.pos, splitFields(token.val));
      case Item::Bool: return std::make_unique<BoolNode>(token.pos, token.val == "true");
      case Item::CharConstant:
      case Item::Complex:
      case Item::Number: return newNumber(token);
      case Item::LeftParen: {
        if (stackDepth_ >= kMaxStackDepth) {
          errorf("max expression depth exceeded");
          return nullptr;
        }
        stackDepth_++;
        depth_++;
        set_.depth = std::max(set_.depth, static_cast<std::size_t>(depth_));
        auto p = pipeline("parenthesized pipeline", Item::RightParen);
        stackDepth_--;
        depth_--;
        return p;
      }
      case Item::String:
      case Item::RawString: {
        auto s = gotext::unquote(token.val);
        if (!s) {
          errorf(s.error().what());
          return nullptr;
        }
        return std::make_unique<StringNode>(token.pos, token.val, std::move(*s));
      }
      default: break;
    }
    backup();
    return nullptr;
  }

  static std::vector<std::string> splitFields(std::string_view v) {
    // A field token is ".name"; chains arrive token by token.
    return {std::string(v.substr(1))};
  }

  NodePtr useVar(std::size_t pos, const std::string& name) {
    auto v = std::make_unique<VariableNode>(pos, std::vector<std::string>{name});
    for (const auto& known : vars_) {
      if (known == name) return v;
    }
    errorf("undefined variable " + gotext::quote(name));
    return nullptr;
  }

  NodePtr newNumber(const Token& token) {
    auto n = std::make_unique<NumberNode>(token.pos, token.val);
    const std::string& text = token.val;
    if (token.typ == Item::CharConstant) {
      std::string_view body = std::string_view(text).substr(1);
      char32_t r = 0;
      bool multibyte = false;
      if (!gotext::unquoteChar(body, text[0], r, multibyte)) {
        errorf("invalid syntax");
        return nullptr;
      }
      if (body != "'") {
        errorf("malformed character constant: " + text);
        return nullptr;
      }
      n->i = r;
      n->isInt = true;
      n->u = r;
      n->isUint = true;
      n->f = r;
      n->isFloat = true;
      return n;
    }
    if (token.typ == Item::Complex) {
      auto c = scanComplex(text);
      if (!c) {
        errorf(c.error().what());
        return nullptr;
      }
      n->re = c->first;
      n->im = c->second;
      n->isComplex = true;
      simplifyComplex(*n);
      return n;
    }
    if (!text.empty() && text.back() == 'i') {
      double f = 0;
      if (parseFloat(std::string_view(text).substr(0, text.size() - 1), f)) {
        n->isComplex = true;
        n->re = 0;
        n->im = f;
        simplifyComplex(*n);
        return n;
      }
    }
    std::uint64_t u = 0;
    if (parseUint(text, u)) {
      n->isUint = true;
      n->u = u;
    }
    std::int64_t i = 0;
    if (parseInt(text, i)) {
      n->isInt = true;
      n->i = i;
      if (i == 0) {
        n->isUint = true;
        n->u = u;
      }
    }
    if (n->isInt) {
      n->isFloat = true;
      n->f = static_cast<double>(n->i);
    } else if (n->isUint) {
      n->isFloat = true;
      n->f = static_cast<double>(n->u);
    } else {
      double f = 0;
      if (parseFloat(text, f)) {
        if (text.find_first_of(".eEpP") == std::string::npos) {
          errorf("integer overflow: " + gotext::quote(text));
          return nullptr;
        }
        n->isFloat = true;
        n->f = f;
        if (!n->isInt && fitsInt64(f)) {
          n->isInt = true;
          n->i = static_cast<std::int64_t>(f);
        }
        if (!n->isUint && fitsUint64(f)) {
          n->isUint = true;
          n->u = static_cast<std::uint64_t>(f);
        }
      }
    }
    if (!n->isInt && !n->isUint && !n->isFloat) {
      errorf("illegal number syntax: " + gotext::quote(text));
      return nullptr;
    }
    return n;
  }

  std::string name_;
  TreeSet& set_;
  Lexer& lex_;
  Token token_[3];
  int peekCount_ = 0;
  std::vector<std::string> vars_;
  int actionLine_ = 0;
  int rangeDepth_ = 0;
  int stackDepth_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<std::shared_ptr<TreeSet>> parseTemplates(const std::string& name, std::string_view text) {
  auto set = std::make_shared<TreeSet>();
  set->parseName = name;
  set->text = std::string(text);
  Lexer lex(set->text);
  // kubectl names no function break or continue, so both are keywords.
  lex.breakOK = !isFunction("break");
  lex.continueOK = !isFunction("continue");
  Parser p(name, *set, lex);
  p.parseName_ = name;
  if (!p.parseTop() || p.error) {
    return fail(newError(p.error ? p.error->msg : "template: " + name + ": parse failed"));
  }
  return set;
}

}  // namespace kelvo::gotemplate::gotemplate_detail
