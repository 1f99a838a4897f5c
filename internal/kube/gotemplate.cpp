/*
 * Parses Go-style templates into a tree and runs that tree over a JSON value. GoTemplate::parse
 * lets Parser read the source in one pass, recursing for control blocks and parenthesized
 * pipelines; GoTemplate::execute then has Exec walk the nodes, evaluate pipelines and append text
 * to the caller's string. Parser methods share a read position, and Exec methods share a variable
 * stack and the first error, which stops the walk. Nodes keep byte offsets into the source, which
 * the tree stores so that errors can be given as line and column.
 */
#include "internal/kube/gotemplate.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"
#include "internal/kube/jsonpath.h"

namespace kelvo::kube {

namespace gotemplate_detail {

// The parser picks the kind from the operand's first byte and what follows: "." alone is Dot, ".a"
// is Field, "(...)" is Pipe and "(...).a" is Chain.
enum class ArgKind { Dot, Field, Variable, Identifier, Literal, Nil, Pipe, Chain };

// Declared ahead because the types are recursive: a Pipe holds commands, these hold arguments, and
// an argument may hold a parenthesized Pipe.
struct Pipe;

struct Arg {
  ArgKind kind = ArgKind::Dot;
  // Byte offset into the source, turned into a line and column when an error is reported.
  std::size_t pos = 0;
  std::string name;                 // Variable or Identifier name
  std::vector<std::string> fields;  // Field, Variable, Chain: the field names after it
  // Execution refers to this value in place instead of copying it, so the tree has to outlive the
  // run.
  json::Value literal;
  std::shared_ptr<Pipe> pipe;       // Pipe, Chain
  std::string text;                 // as written, for error contexts
};

// One stage of a pipeline. The parser refuses an empty stage, so args has at least one element,
// and evalCommand takes the first without checking.
struct Command {
  std::size_t pos = 0;
  std::vector<Arg> args;
  std::string text;
};

struct Pipe {
  std::size_t pos = 0;
  // Variable names with their leading "$"; empty when the pipeline declares or assigns nothing.
  std::vector<std::string> decl;
  bool assign = false;  // "=" rather than ":="
  std::vector<Command> cmds;
};

enum class NodeKind { Text, Action, If, Range, With };

// Text nodes use text and the other kinds use pipe. An "else if" is stored as a single If node
// inside elseList.
struct Node {
  NodeKind kind = NodeKind::Text;
  std::string text;
  std::shared_ptr<Pipe> pipe;
  std::vector<Node> list, elseList;
};

struct Tree {
  std::string name;
  std::string source;
  std::vector<Node> root;
};

}  // namespace gotemplate_detail

using namespace gotemplate_detail;

namespace {

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// Bytes from 0x80 up count as letters, so names in UTF-8 are read whole without decoding them.
bool isIdentStart(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80;
}
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }

// Used as a set of names; the mapped numbers are not read. The parser rejects names that are not
// listed, so a new function needs an entry here as well as a branch in Exec::call.
const std::map<std::string, int>& builtins() {
  static const std::map<std::string, int> b = {
      {"and", 0}, {"or", 0},  {"not", 0}, {"len", 0}, {"index", 0}, {"print", 0},  {"printf", 0}, {"println", 0},
      {"eq", 0},  {"ne", 0},  {"lt", 0},  {"le", 0},  {"gt", 0},    {"ge", 0},     {"base64decode", 0},
      {"exists", 0}, {"html", 0}, {"js", 0}, {"urlquery", 0}, {"slice", 0}, {"call", 0}};
  return b;
}

// The parser works straight on the source: text up to "{{", then one action
// parsed token by token.
class Parser {
 public:
  // Keeps a view of the source, not a copy, so the text must stay in place while parsing runs.
  Parser(std::string name, std::string_view src) : name_(std::move(name)), src_(src) {}

  Result<std::vector<Node>> parseAll() {
    std::vector<Node> root;
    std::string endWord;
    auto st = parseList(root, endWord);
    if (!st) return fail(st.error());
    // The outermost list may end just at the end of input; an "end" or "else" that comes back here
    // belongs to no open block.
    if (!endWord.empty()) return fail(err(lastActionPos_, "unexpected {{" + endWord + "}}"));
    return root;
  }

 private:
  Error err(std::size_t pos, const std::string& msg) const {
    return newError(fmt::format("template: {}:{}: {}", name_, lineOf(pos), msg));
  }
  int lineOf(std::size_t pos) const {
    int line = 1;
    for (std::size_t i = 0; i < pos && i < src_.size(); ++i) line += src_[i] == '\n';
    return line;
  }

  // Parses nodes until {{end}}, {{else…}} or the end of input; endWord is
  // "" at the end of input, "end" or "else" (pos_ after "else").
  Status parseList(std::vector<Node>& out, std::string& endWord) {
    endWord.clear();
    for (;;) {
      std::size_t open = src_.find("{{", pos_);
      std::string text(src_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_));
      if (open == std::string_view::npos) {
        // The last text has no following action, so a trim requested by the previous action must
        // be applied here as well.
        if (trimRightPending_) {
          std::size_t k = 0;
          while (k < text.size() && isSpaceByte(text[k])) ++k;
          text.erase(0, k);
          trimRightPending_ = false;
        }
        if (!text.empty()) out.push_back(textNode(std::move(text)));
        pos_ = src_.size();
        return {};
      }
      std::size_t p = open + 2;
      // The dash trims when white space follows it. In "{{- 3}}" it is a trim marker, while in
      // "{{-3}}" it stays part of the number.
      bool trimLeft = p + 1 < src_.size() && src_[p] == '-' && isSpaceByte(src_[p + 1]);
      // Trims the text already read before this action: "a \n{{- .x}}" leaves just "a". Stepping
      // over two bytes then skips the dash and one white space byte.
      if (trimLeft) {
        while (!text.empty() && isSpaceByte(text.back())) text.pop_back();
        p += 2;
      }
      if (trimRightPending_) {
        std::size_t k = 0;
        while (k < text.size() && isSpaceByte(text[k])) ++k;
        text.erase(0, k);
        trimRightPending_ = false;
      }
      if (!text.empty()) out.push_back(textNode(std::move(text)));
      pos_ = p;
      // Remembered because an action left unclosed is reported where it opened, not where the
      // input ran out.
      lastActionPos_ = open;
      skipSpace();
      // Comments.
      if (src_.substr(pos_).starts_with("/*")) {
        std::size_t end = src_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return fail(err(open, "unclosed comment"));
        pos_ = end + 2;
        // After a comment the action has to close at once; anything else there is a syntax error
        // from closeAction.
        skipSpace();
        if (auto st = closeAction(); !st) return st;
        continue;
      }
      std::string word = peekWord();
      if (word == "end" || word == "else") {
        pos_ += word.size();
        endWord = word;
        // An "end" is closed here, but an "else" is left open, because parseControl still has to
        // see whether "if" or "with" follows it.
        if (word == "end") {
          skipSpace();
          if (auto st = closeAction(); !st) return st;
        }
        return {};
      }
      if (word == "if" || word == "with" || word == "range") {
        pos_ += word.size();
        auto n = parseControl(word, open);
        if (!n) return fail(n.error());
        out.push_back(std::move(*n));
        continue;
      }
      // Go template keywords refused during parsing, so that they are not reported as unknown
      // functions.
      if (word == "define" || word == "template" || word == "block" || word == "break" || word == "continue") {
        return fail(err(open, "unexpected <" + word + "> in command"));
      }
      // parsePipe also consumes the closing braces, so the next round starts on plain text.
      auto pipe = parsePipe(open, false);
      if (!pipe) return fail(pipe.error());
      Node n;
      n.kind = NodeKind::Action;
      n.pipe = std::move(*pipe);
      out.push_back(std::move(n));
    }
  }

  // Reads the pipeline, then the body through parseList, which recurses back here for inner
  // blocks. The word that ended the body decides whether an else branch follows.
  Result<Node> parseControl(const std::string& word, std::size_t open) {
    Node n;
    n.kind = word == "if" ? NodeKind::If : word == "with" ? NodeKind::With : NodeKind::Range;
    auto pipe = parsePipe(open, true);
    if (!pipe) return fail(pipe.error());
    n.pipe = std::move(*pipe);
    std::string endWord;
    if (auto st = parseList(n.list, endWord); !st) return fail(st.error());
    // The body ran to the end of the input without its "end".
    if (endWord.empty()) return fail(err(src_.size(), "unexpected EOF"));
    if (endWord == "else") {
      skipSpace();
      std::string next = peekWord();
      if ((next == "if" && n.kind == NodeKind::If) || (next == "with" && n.kind == NodeKind::With)) {
        // {{else if …}} is an if nested in the else branch, sharing its end.
        pos_ += next.size();
        // In "{{if .a}}x{{else if .b}}y{{end}}" the inner call consumes the one "end", so the
        // outer node returns at once instead of looking for another.
        auto inner = parseControl(next, open);
        if (!inner) return fail(inner.error());
        n.elseList.push_back(std::move(*inner));
        return n;
      }
      if (auto st = closeAction(); !st) return fail(st.error());
      if (auto st = parseList(n.elseList, endWord); !st) return fail(st.error());
      // A second "else" in the same block ends the list too, and is rejected here.
      if (endWord != "end") return fail(err(src_.size(), endWord.empty() ? "unexpected EOF" : "expected end; found {{else}}"));
    }
    return n;
  }

  static Node textNode(std::string s) {
    Node n;
    n.kind = NodeKind::Text;
    n.text = std::move(s);
    return n;
  }

  void skipSpace() {
    while (pos_ < src_.size() && isSpaceByte(src_[pos_])) {
      // Stops before the space of a closing trim marker, since closeAction matches that space as
      // part of " -}}".
      if (src_.substr(pos_).starts_with(" -}}")) return;
      ++pos_;
    }
  }
  std::string peekWord() const {
    std::size_t e = pos_;
    while (e < src_.size() && isIdentChar(src_[e])) ++e;
    // A word directly followed by "." or "(" is not reported, so the caller does not treat it as a
    // keyword. The read position does not move here.
    if (e < src_.size() && (src_[e] == '.' || src_[e] == '(')) return "";
    return std::string(src_.substr(pos_, e - pos_));
  }
  bool atClose() const {
    auto rest = src_.substr(pos_);
    return rest.starts_with("}}") || rest.starts_with(" -}}") || rest.starts_with("-}}");
  }
  Status closeAction() {
    auto rest = src_.substr(pos_);
    if (rest.starts_with(" -}}")) {
      pos_ += 4;
      // Kept in a member because the text to trim may be read by a different parseList call, for
      // example when this action opens or ends a block.
      trimRightPending_ = true;
      return {};
    }
    if (rest.starts_with("}}")) {
      pos_ += 2;
      return {};
    }
    if (pos_ >= src_.size()) return fail(err(lastActionPos_, "unclosed action"));
    return fail(err(pos_, fmt::format("unexpected {} in end", gotext::quote(rest.substr(0, 1)))));
  }

  // A pipeline up to "}}" (or ")" when nested).
  Result<std::shared_ptr<Pipe>> parsePipe(std::size_t open, bool control, bool nested = false) {
    auto pipe = std::make_shared<Pipe>();
    skipSpace();
    pipe->pos = pos_;
    // Declarations: $x := or $x, $y :=.
    {
      // A leading variable is ambiguous: "$x := 1" declares, while "$x.name" reads. The names are
      // read on trial, and the position is restored when no ":=" or "=" follows.
      std::size_t save = pos_;
      std::vector<std::string> vars;
      for (;;) {
        if (pos_ >= src_.size() || src_[pos_] != '$') break;
        std::size_t e = pos_ + 1;
        while (e < src_.size() && isIdentChar(src_[e])) ++e;
        vars.emplace_back(src_.substr(pos_, e - pos_));
        pos_ = e;
        skipSpace();
        if (src_.substr(pos_).starts_with(":=") || (src_.substr(pos_).starts_with("=") && !src_.substr(pos_).starts_with("=="))) {
          pipe->assign = src_[pos_] == '=';
          pos_ += pipe->assign ? 1 : 2;
          pipe->decl = vars;
          // Lets parseOperand accept the name from here on. Names are not removed at "end", so
          // scope is checked again when Exec::evalArg looks the variable up.
          for (auto& v : vars) declared_.push_back(v);
          break;
        }
        // A second name is accepted for control actions, as in "range $i, $v := .items".
        if (control && vars.size() == 1 && pos_ < src_.size() && src_[pos_] == ',') {
          ++pos_;
          skipSpace();
          continue;
        }
        vars.clear();
        // Not a declaration: go back so the variable is parsed as an ordinary operand.
        pos_ = save;
        break;
      }
    }
    for (;;) {
      skipSpace();
      Command cmd;
      cmd.pos = pos_;
      std::size_t cmdStart = pos_;
      for (;;) {
        skipSpace();
        // Checked on each round, so the reads of the current byte below, and the test for "|"
        // after the loop, stay within the source.
        if (pos_ >= src_.size()) return fail(err(open, "unclosed action"));
        if (nested && src_[pos_] == ')') break;
        if (!nested && atClose()) break;
        if (src_[pos_] == '|') break;
        if (!nested && src_[pos_] == ')') return fail(err(pos_, "unexpected right paren"));
        auto a = parseOperand(open);
        if (!a) return fail(a.error());
        cmd.args.push_back(std::move(*a));
      }
      // Cuts trailing white space from the command text, which is quoted as the context of
      // execution errors.
      std::size_t e = pos_;
      while (e > cmdStart && isSpaceByte(src_[e - 1])) --e;
      cmd.text = std::string(src_.substr(cmdStart, e - cmdStart));
      if (cmd.args.empty()) return fail(err(pos_, "missing value for command"));
      pipe->cmds.push_back(std::move(cmd));
      if (src_[pos_] == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    // A nested pipeline leaves its ")" in place for parseOperand to check and consume.
    if (!nested) {
      if (auto st = closeAction(); !st) return fail(st.error());
    }
    return pipe;
  }

  void readFields(std::vector<std::string>& fields, std::string& text) {
    // Takes a dot just when a name follows. For ".a.b" it appends "a" and "b" to fields and the
    // same characters to text.
    while (pos_ < src_.size() && src_[pos_] == '.' && pos_ + 1 < src_.size() && isIdentStart(src_[pos_ + 1])) {
      std::size_t e = pos_ + 1;
      while (e < src_.size() && isIdentChar(src_[e])) ++e;
      fields.emplace_back(src_.substr(pos_ + 1, e - pos_ - 1));
      text += src_.substr(pos_, e - pos_);
      pos_ = e;
    }
  }

  Result<Arg> parseOperand(std::size_t open) {
    Arg a;
    a.pos = pos_;
    char c = src_[pos_];
    if (c == '.') {
      if (pos_ + 1 < src_.size() && isIdentStart(src_[pos_ + 1])) {
        a.kind = ArgKind::Field;
        // The position of a chain is that of its second element, as Go
        // reports it.
        std::size_t first = pos_;
        readFields(a.fields, a.text);
        // For ".a.bc" starting at offset 0 the first name has one byte, so the position becomes 0
        // + 1 + 1 = 2, the second dot. A single field keeps the position of its own dot.
        a.pos = a.fields.size() > 1 ? first + 1 + a.fields[0].size() : first;
        return a;
      }
      ++pos_;
      a.kind = ArgKind::Dot;
      a.text = ".";
      return a;
    }
    if (c == '$') {
      std::size_t e = pos_ + 1;
      while (e < src_.size() && isIdentChar(src_[e])) ++e;
      a.kind = ArgKind::Variable;
      a.name = std::string(src_.substr(pos_, e - pos_));
      // "$" needs no declaration, because Exec::run binds it to the root data.
      bool known = a.name == "$";
      for (auto& d : declared_) known = known || d == a.name;
      if (!known) return fail(err(pos_, fmt::format("undefined variable {}", gotext::quote(a.name))));
      a.text = a.name;
      pos_ = e;
      readFields(a.fields, a.text);
      return a;
    }
    if (c == '"' || c == '`') {
      std::size_t e = pos_ + 1;
      while (e < src_.size() && src_[e] != c) {
        // In a double-quoted string a backslash makes the scan skip the next byte, so an escaped
        // quote does not end it. Raw strings have no escapes and may span lines.
        if (c == '"' && src_[e] == '\\') ++e;
        if (c == '"' && e < src_.size() && src_[e] == '\n') return fail(err(pos_, "unterminated quoted string"));
        ++e;
      }
      // Also catches a backslash at the very end, which moves the scan past the source.
      if (e >= src_.size()) return fail(err(pos_, c == '"' ? "unterminated quoted string" : "unterminated raw quoted string"));
      std::string lit(src_.substr(pos_, e + 1 - pos_));
      auto s = gotext::unquote(lit);
      if (!s) return fail(err(pos_, s.error().what()));
      a.kind = ArgKind::Literal;
      a.literal = *s;
      a.text = lit;
      pos_ = e + 1;
      return a;
    }
    if (c == '\'') {
      std::size_t e = src_.find('\'', pos_ + 1);
      if (e == std::string_view::npos) return fail(err(pos_, "unterminated character constant"));
      std::string lit(src_.substr(pos_, e + 1 - pos_));
      auto s = gotext::unquote(lit);
      if (!s) return fail(err(pos_, s.error().what()));
      a.kind = ArgKind::Literal;
      // A character constant becomes the integer of its code point, so 'a' is 97.
      a.literal = static_cast<std::int64_t>(gotext::decodeRune(*s).rune);
      a.text = lit;
      pos_ = e + 1;
      return a;
    }
    if (c == '(') {
      ++pos_;
      auto p = parsePipe(open, false, true);
      if (!p) return fail(p.error());
      // The nested call stops at ")" without consuming it; the opening brace position is used for
      // the error.
      if (pos_ >= src_.size() || src_[pos_] != ')') return fail(err(open, "unclosed left paren"));
      ++pos_;
      a.kind = ArgKind::Pipe;
      a.pipe = std::move(*p);
      a.text = std::string(src_.substr(a.pos, pos_ - a.pos));
      if (pos_ < src_.size() && src_[pos_] == '.') {
        a.kind = ArgKind::Chain;
        readFields(a.fields, a.text);
      }
      return a;
    }
    if ((c >= '0' && c <= '9') || c == '-' || c == '+') {
      std::size_t e = pos_ + 1;
      // A sign inside a number is taken just after e or E, which keeps "1e-3" in one token.
      while (e < src_.size() && (isIdentChar(src_[e]) || src_[e] == '.' ||
                                 ((src_[e] == '-' || src_[e] == '+') && (src_[e - 1] == 'e' || src_[e - 1] == 'E')))) {
        ++e;
      }
      std::string t(src_.substr(pos_, e - pos_));
      char* end = nullptr;
      a.kind = ArgKind::Literal;
      a.text = t;
      // Base 0 accepts prefixes, so "0x10" is 16 and "010" is 8. The result counts when the whole
      // token was consumed; "1.5" stops at the dot and falls through to the floating-point
      // reading.
      long long i = std::strtoll(t.c_str(), &end, 0);
      if (*end == '\0' && end != t.c_str()) {
        a.literal = static_cast<std::int64_t>(i);
      } else {
        double d = std::strtod(t.c_str(), &end);
        if (*end != '\0' || end == t.c_str()) return fail(err(pos_, "bad number syntax: " + gotext::quote(t)));
        a.literal = d;
      }
      pos_ = e;
      return a;
    }
    if (isIdentStart(c)) {
      std::size_t e = pos_;
      while (e < src_.size() && isIdentChar(src_[e])) ++e;
      std::string w(src_.substr(pos_, e - pos_));
      pos_ = e;
      a.text = w;
      if (w == "true" || w == "false") {
        a.kind = ArgKind::Literal;
        a.literal = w == "true";
        return a;
      }
      if (w == "nil") {
        a.kind = ArgKind::Nil;
        return a;
      }
      // An unknown function fails during parsing, before any output is written.
      if (!builtins().contains(w)) return fail(err(a.pos, fmt::format("function {} not defined", gotext::quote(w))));
      a.kind = ArgKind::Identifier;
      a.name = w;
      return a;
    }
    return fail(err(pos_, fmt::format("unexpected {} in operand", gotext::quote(src_.substr(pos_, 1)))));
  }

  std::string name_;
  std::string_view src_;
  std::size_t pos_ = 0;
  std::size_t lastActionPos_ = 0;
  // Set by a closing " -}}" and cleared once the following text has been trimmed.
  bool trimRightPending_ = false;
  std::vector<std::string> declared_;
};

// base64.StdEncoding.DecodeString: padded, no white space.
Result<std::string> base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int q[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::size_t at = i + k;
      // Input whose length is not a multiple of four runs out inside a group and fails; empty
      // input skips the loop and gives an empty string.
      if (at >= in.size()) return fail(errorf("illegal base64 data at input byte {}", in.size()));
      char c = in[at];
      // Padding is accepted in the third or fourth place of the last group, and a third-place "="
      // needs another one after it. Any other "=" falls through and is reported as an illegal
      // byte.
      if (c == '=' && k >= 2 && at + (4 - k) == in.size() + 0 && (k == 3 || in[i + 3] == '=')) {
        q[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (q[k] = val(c)) < 0) return fail(errorf("illegal base64 data at input byte {}", at));
    }
    // Four 6-bit values form 24 bits, or three bytes. "aGk=" gives 26, 6, 36 and a padding 0; the
    // top two bytes are 104 and 105, "hi", and the single pad drops the third.
    unsigned v = (unsigned(q[0]) << 18) | (unsigned(q[1]) << 12) | (unsigned(q[2]) << 6) | unsigned(q[3]);
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// A value during execution: a reference into the data, or an owned value,
// or no value at all (a missing map key).
struct Val {
  // Points into the template data or a literal in the tree without owning it, so both must outlive
  // the run.
  const json::Value* ref = nullptr;
  // An integer constant of the template itself, of Go type int.
  bool goInt = false;
  // Shared, so copying a Val into variables and argument lists does not copy the JSON below it.
  std::shared_ptr<json::Value> own;
  // A JSON null is still a valid value; just a missing one is invalid. Call get() after this has
  // returned true.
  bool valid() const { return ref != nullptr || own != nullptr; }
  const json::Value& get() const { return ref ? *ref : *own; }
  static Val of(json::Value v) {
    Val x;
    x.own = std::make_shared<json::Value>(std::move(v));
    return x;
  }
  static Val at(const json::Value& v) {
    Val x;
    x.ref = &v;
    return x;
  }
};

bool truth(const Val& v) {
  if (!v.valid()) return false;
  const json::Value& j = v.get();
  switch (j.type()) {
    case json::Value::value_t::null: return false;
    case json::Value::value_t::boolean: return j.get<bool>();
    case json::Value::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case json::Value::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case json::Value::value_t::number_float: return j.get<double>() != 0;
    case json::Value::value_t::string: return !j.get_ref<const std::string&>().empty();
    // Arrays and objects are true when they have elements.
    default: return !j.empty();
  }
}

std::string printable(const Val& v) {
  // A missing value and a null print alike here, while print and printf tell the missing one apart
  // as "<nil>".
  if (!v.valid() || v.get().is_null()) return "<no value>";
  return goText(v.get());
}

struct ExecError {
  std::size_t pos;
  std::string context;
  std::string msg;
};

class Exec {
 public:
  Exec(const Tree& t, bool allowMissing, std::string& out) : t_(t), allowMissing_(allowMissing), out_(out) {}

  std::optional<ExecError> run(const json::Value& data) {
    // "$" has to be the bottom entry, since evalArg compares dot with vars_.front() to recognize
    // the root.
    vars_.push_back({"$", Val::at(data)});
    walkList(t_.root, Val::at(data));
    return error_;
  }

 private:
  void walkList(const std::vector<Node>& list, const Val& dot) {
    for (const Node& n : list) {
      // Errors are kept in error_ instead of thrown, so each step tests it before going on.
      if (error_) return;
      walk(n, dot);
    }
  }

  void walk(const Node& n, const Val& dot) {
    switch (n.kind) {
      case NodeKind::Text:
        out_ += n.text;
        return;
      case NodeKind::Action: {
        Val v = evalPipe(dot, *n.pipe);
        if (error_) return;
        // An action that declares or assigns a variable prints nothing.
        if (n.pipe->decl.empty()) out_ += printable(v);
        return;
      }
      case NodeKind::If:
      case NodeKind::With: {
        // Variables pushed by the condition or the body sit above this mark and are dropped at the
        // end of the block. An assignment with "=" to an outer variable changes an entry below it
        // and so survives.
        std::size_t mark = vars_.size();
        Val v = evalPipe(dot, *n.pipe);
        if (error_) return;
        if (truth(v)) {
          // With moves dot to the value for its body; its else branch keeps the outer dot.
          walkList(n.list, n.kind == NodeKind::With ? v : dot);
        } else {
          walkList(n.elseList, dot);
        }
        vars_.resize(mark);
        return;
      }
      case NodeKind::Range: {
        std::size_t mark = vars_.size();
        // Works on a copy without the declaration, because evalPipe would otherwise bind the names
        // to the whole collection instead of to each element.
        Pipe p = *n.pipe;
        std::vector<std::string> decl = p.decl;
        p.decl.clear();
        Val v = evalPipe(dot, p);
        if (error_) return;
        bool any = false;
        auto iterate = [&](const Val& key, const Val& elem) {
          any = true;
          // A single name receives the element; with two names the first receives the index or
          // key.
          if (decl.size() == 1) vars_.push_back({decl[0], elem});
          if (decl.size() == 2) {
            vars_.push_back({decl[0], key});
            vars_.push_back({decl[1], elem});
          }
          walkList(n.list, elem);
          // Drops this round's variables, including those the body declared, before the next
          // element is bound.
          vars_.resize(mark);
        };
        if (v.valid()) {
          const json::Value& j = v.get();
          if (j.is_array()) {
            for (std::size_t i = 0; i < j.size() && !error_; ++i) {
              // Elements of referenced data are referenced too; those of an owned value are
              // copied, so they do not depend on the collection's lifetime.
              iterate(Val::of(static_cast<std::int64_t>(i)), v.ref ? Val::at((*v.ref)[i]) : Val::of(j[i]));
            }
          } else if (j.is_object()) {
            for (auto it = j.begin(); it != j.end() && !error_; ++it) {
              iterate(Val::of(it.key()), v.ref ? Val::at(it.value()) : Val::of(it.value()));
            }
          } else if (j.is_number_integer()) {
            // An integer n runs from 0 to n - 1, so 3 gives 0, 1, 2, and zero or a negative number
            // goes to the else branch.
            for (std::int64_t i = 0; i < j.get<std::int64_t>() && !error_; ++i) {
              iterate(Val::of(i), Val::of(i));
            }
          } else if (!j.is_null()) {
            // Strings, booleans and floats end here; null and missing values count as empty
            // collections instead.
            fault(n.pipe->pos, "range", fmt::format("range can't iterate over {}", goText(j)));
            return;
          }
        }
        if (!any && !error_) walkList(n.elseList, dot);
        vars_.resize(mark);
        return;
      }
    }
  }

  void fault(std::size_t pos, const std::string& context, std::string msg) {
    // Keeps the first error, as later ones may just follow from it.
    if (!error_) error_ = ExecError{pos, context, std::move(msg)};
  }

  Val evalPipe(const Val& dot, const Pipe& p) {
    Val v;
    bool have = false;
    for (const Command& c : p.cmds) {
      // Each stage receives the previous result as its final argument; the first gets a null
      // pointer, which tells it apart from a stage fed a missing value.
      v = evalCommand(dot, c, have ? &v : nullptr);
      have = true;
      if (error_) return {};
    }
    for (const auto& name : p.decl) {
      if (p.assign) {
        // Searches from the top of the stack, so "=" changes the innermost variable of that name.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == name) {
            it->second = v;
            break;
          }
        }
      } else {
        vars_.push_back({name, v});
      }
    }
    return v;
  }

  Val field(const Val& recv, const std::string& name, std::size_t pos, const std::string& ctx, bool top) {
    // A missing value stays missing through the rest of a chain, so with allowMissing_ set
    // ".a.b.c" gives no value when "a" is absent.
    if (!recv.valid()) return {};
    const json::Value& j = recv.get();
    // A null that is present in the data is a fault even when missing keys are allowed.
    if (j.is_null()) {
      fault(pos, ctx, fmt::format("nil pointer evaluating interface {{}}.{}", name));
      return {};
    }
    if (j.is_object()) {
      auto it = j.find(name);
      if (it == j.end()) {
        if (!allowMissing_) fault(pos, ctx, fmt::format("map has no entry for key {}", gotext::quote(name)));
        return {};
      }
      return recv.ref ? Val::at(*it) : Val::of(*it);
    }
    fault(pos, ctx, fmt::format("can't evaluate field {} in type {}", name, top ? goTypeName(j) : "interface {}"));
    return {};
  }

  Val fields(Val v, const std::vector<std::string>& names, std::size_t pos, const std::string& ctx, bool top) {
    for (const auto& n : names) {
      v = field(v, n, pos, ctx, top);
      // Just the first step may start at the root; after it, type errors name the type as
      // interface {}.
      top = false;
      if (error_) return {};
    }
    return v;
  }

  Val evalArg(const Val& dot, const Arg& a, const std::string& ctx) {
    switch (a.kind) {
      case ArgKind::Dot:
        return dot;
      case ArgKind::Field:
        // Comparing addresses tells whether dot is the root itself, which selects the concrete
        // type name in error texts.
        return fields(dot, a.fields, a.pos, a.text, dot.ref == vars_.front().second.ref);
      case ArgKind::Variable: {
        // The innermost declaration wins. The lookup can still fail for a name the parser
        // accepted, when its block has already ended.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == a.name) return fields(it->second, a.fields, a.pos, a.text, false);
        }
        fault(a.pos, a.text, fmt::format("undefined variable: {}", a.name));
        return {};
      }
      case ArgKind::Literal: {
        Val v = Val::at(a.literal);
        // Marks integer constants so that printf names their type as int.
        v.goInt = a.literal.is_number_integer();
        return v;
      }
      case ArgKind::Nil:
        fault(a.pos, ctx, "nil is not a command");
        return {};
      case ArgKind::Pipe:
        return evalPipe(dot, *a.pipe);
      case ArgKind::Chain: {
        Val v = evalPipe(dot, *a.pipe);
        if (error_) return {};
        return fields(v, a.fields, a.pos, a.text, false);
      }
      case ArgKind::Identifier:
        // A function name used as an argument is called with no arguments.
        return call(dot, a, {}, nullptr, ctx);
    }
    return {};
  }

  Val evalCommand(const Val& dot, const Command& c, const Val* final) {
    const Arg& first = c.args.front();
    if (first.kind == ArgKind::Identifier) {
      std::vector<Val> args;
      for (std::size_t i = 1; i < c.args.size(); ++i) {
        args.push_back(evalArg(dot, c.args[i], c.text));
        if (error_) return {};
      }
      return call(dot, first, std::move(args), final, c.text);
    }
    // Arguments and piped input make sense for functions; other operands must stand alone as the
    // first stage.
    if (c.args.size() > 1 || final != nullptr) {
      if (first.kind == ArgKind::Field || first.kind == ArgKind::Chain) {
        fault(c.pos, c.text, fmt::format("{} is not a method but has arguments", first.fields.back()));
      } else {
        fault(c.pos, c.text, fmt::format("can't give argument to non-function {}", first.text));
      }
      return {};
    }
    return evalArg(dot, first, c.text);
  }

  Val call(const Val& dot, const Arg& fn, std::vector<Val> args, const Val* final, const std::string& ctx) {
    (void)dot;
    // Piped input goes last: "x" | printf "%s-%s" "a" calls printf with the format, then "a", then
    // "x", and yields "a-x".
    if (final) args.push_back(*final);
    const std::string& name = fn.name;
    auto bad = [&](std::string msg) {
      fault(fn.pos, ctx, "error calling " + name + ": " + std::move(msg));
      return Val{};
    };
    auto wrongArgs = [&](std::size_t want) {
      fault(fn.pos, ctx, fmt::format("wrong number of args for {}: want {} got {}", name, want, args.size()));
      return Val{};
    };
    if (name == "and" || name == "or") {
      if (args.empty()) {
        fault(fn.pos, ctx, fmt::format("wrong number of args for {}: want at least 1 got 0", name));
        return {};
      }
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        // "or" stops at the first true argument and "and" at the first false one; otherwise the
        // last is returned. So and 0 5 returns 0, and or "" "b" returns "b", the values themselves
        // and not booleans.
        if (truth(args[i]) == (name == "or")) return args[i];
      }
      return args.back();
    }
    if (name == "not") {
      if (args.size() != 1) return wrongArgs(1);
      return Val::of(!truth(args[0]));
    }
    if (name == "len") {
      if (args.size() != 1) return wrongArgs(1);
      if (!args[0].valid()) return bad("reflect: call of reflect.Value.Type on zero Value");
      const json::Value& j = args[0].get();
      // Counts bytes, not characters.
      if (j.is_string()) return Val::of(static_cast<std::int64_t>(j.get_ref<const std::string&>().size()));
      if (j.is_array() || j.is_object()) return Val::of(static_cast<std::int64_t>(j.size()));
      return bad(fmt::format("len of type {}", goTypeName(j)));
    }
    if (name == "index") {
      if (args.empty()) {
        fault(fn.pos, ctx, "wrong number of args for index: want at least 1 got 0");
        return {};
      }
      Val v = args[0];
      for (std::size_t i = 1; i < args.size(); ++i) {
        if (!v.valid()) return bad("index of untyped nil");
        const json::Value& j = v.get();
        // A missing key becomes null, which fails the type checks below with an error.
        const json::Value& k = args[i].valid() ? args[i].get() : json::Value();
        if (j.is_array()) {
          if (!k.is_number_integer()) return bad("cannot index slice/array with type " + goTypeName(k));
          auto idx = k.get<std::int64_t>();
          if (idx < 0 || idx >= static_cast<std::int64_t>(j.size())) return bad(fmt::format("index out of range: {}", idx));
          v = v.ref ? Val::at((*v.ref)[static_cast<std::size_t>(idx)]) : Val::of(j[static_cast<std::size_t>(idx)]);
        } else if (j.is_object()) {
          if (!k.is_string()) return bad("value has type " + goTypeName(k) + "; should be string");
          auto it = j.find(k.get<std::string>());
          // An absent key gives no value whatever allowMissing_ says, unlike access through a
          // field.
          if (it == j.end()) return {};
          v = v.ref ? Val::at(*it) : Val::of(*it);
        } else if (j.is_null()) {
          return bad("index of untyped nil");
        } else {
          return bad("can't index item of type " + goTypeName(j));
        }
      }
      return v;
    }
    if (name == "exists") {
      // kubectl's exists: every key in turn is present in the maps.
      if (args.empty()) return Val::of(false);
      Val v = args[0];
      for (std::size_t i = 1; i < args.size(); ++i) {
        // A wrong type or a missing step answers false instead of raising an error.
        if (!v.valid() || !v.get().is_object() || !args[i].valid() || !args[i].get().is_string()) return Val::of(false);
        auto it = v.get().find(args[i].get().get<std::string>());
        if (it == v.get().end()) return Val::of(false);
        // Copies the entry before the old v is released, since the iterator may point into the
        // value v owns.
        v = Val::of(*it);
      }
      return Val::of(true);
    }
    if (name == "base64decode") {
      if (args.size() != 1) return wrongArgs(1);
      if (!args[0].valid() || !args[0].get().is_string()) return bad("base64decode: the argument is not a string");
      auto d = base64Decode(args[0].get().get_ref<const std::string&>());
      if (!d) return bad("base64 decode failed: " + d.error().what());
      return Val::of(std::move(*d));
    }
    if (name == "print" || name == "println") {
      std::string s;
      for (std::size_t i = 0; i < args.size(); ++i) {
        bool isStr = args[i].valid() && args[i].get().is_string();
        bool prevStr = i > 0 && args[i - 1].valid() && args[i - 1].get().is_string();
        // println separates all arguments, print just neighbours that are both not strings: print
        // 1 2 gives "1 2", print "a" 1 gives "a1".
        if (i > 0 && (name == "println" || (!isStr && !prevStr))) s += ' ';
        s += args[i].valid() ? goText(args[i].get()) : "<nil>";
      }
      if (name == "println") s += '\n';
      return Val::of(s);
    }
    if (name == "printf") {
      if (args.empty() || !args[0].valid() || !args[0].get().is_string()) {
        fault(fn.pos, ctx, "wrong number of args for printf: want at least 1 got 0");
        return {};
      }
      return Val::of(sprintf(args[0].get().get<std::string>(), args, 1));
    }
    if (name == "eq" || name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
      if (args.size() < 2) {
        fault(fn.pos, ctx, "missing argument for comparison");
        return {};
      }
      if (name != "eq" && args.size() != 2) return wrongArgs(2);
      // "eq" compares the first argument with each later one until a match: eq 1 2 1 fails on 2
      // and succeeds on 1. The other operators have exactly two arguments and return in the first
      // round.
      for (std::size_t i = 1; i < args.size(); ++i) {
        auto r = compare(args[0], args[i], name);
        if (!r) return bad(r.error().what());
        if (name == "eq") {
          if (*r) return Val::of(true);
          continue;
        }
        return Val::of(*r);
      }
      return Val::of(false);
    }
    fault(fn.pos, ctx, fmt::format("function {} not implemented", gotext::quote(name)));
    return {};
  }

  static Result<bool> compare(const Val& a, const Val& b, const std::string& op) {
    if (!a.valid() || !b.valid()) return fail(newError("incompatible types for comparison"));
    const json::Value& x = a.get();
    const json::Value& y = b.get();
    // Kind 0 stands for null, arrays and objects, which cannot be compared, except that two nulls
    // are equal under eq and ne.
    auto kind = [](const json::Value& v) {
      if (v.is_boolean()) return 1;
      if (v.is_number_integer()) return 2;
      if (v.is_number_float()) return 3;
      if (v.is_string()) return 4;
      return 0;
    };
    int kx = kind(x), ky = kind(y);
    bool ordered = op != "eq" && op != "ne";
    if (kx == 0 || ky == 0) {
      if (!ordered && x.is_null() && y.is_null()) return op == "eq";
      return fail(newError(ordered || (kx != 0 || ky != 0) ? "incompatible types for comparison"
                                                           : "invalid type for comparison"));
    }
    // No conversion between numbers: eq 1 1.0 is an error, because one is an integer and the other
    // a float.
    if (kx != ky) return fail(newError("incompatible types for comparison"));
    int c = 0;
    if (kx == 1) {
      if (ordered) return fail(newError("invalid type for comparison"));
      c = x.get<bool>() == y.get<bool>() ? 0 : 1;
    } else if (kx == 2) {
      auto p = x.get<std::int64_t>(), q = y.get<std::int64_t>();
      c = p < q ? -1 : p > q ? 1 : 0;
    } else if (kx == 3) {
      double p = x.get<double>(), q = y.get<double>();
      // The value 2 means unordered, which happens with NaN: eq is then false, ne is true, and the
      // test further down makes the ordering operators false.
      c = p < q ? -1 : p > q ? 1 : p == q ? 0 : 2;
    } else {
      int r = x.get_ref<const std::string&>().compare(y.get_ref<const std::string&>());
      c = r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    if (op == "eq") return c == 0;
    if (op == "ne") return c != 0;
    if (c == 2) return false;
    if (op == "lt") return c < 0;
    if (op == "le") return c <= 0;
    if (op == "gt") return c > 0;
    return c >= 0;
  }

  // fmt.Sprintf over the verbs templates use: %s %v %d %q %t %f %x %%,
  // with flags "-", "0", "+" and a width and precision.
  static std::string sprintf(const std::string& f, const std::vector<Val>& args, std::size_t next) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') {
        out += f[i];
        continue;
      }
      std::size_t j = i + 1;
      bool minus = false, zero = false, plus = false;
      // The space and "#" flags are accepted but have no effect. A leading 0 is consumed as a
      // flag, so "%05d" means zero padding with width 5.
      while (j < f.size() && (f[j] == '-' || f[j] == '0' || f[j] == '+' || f[j] == ' ' || f[j] == '#')) {
        minus |= f[j] == '-';
        zero |= f[j] == '0';
        plus |= f[j] == '+';
        ++j;
      }
      // -1 means not given, which differs from the precision 0 that a bare "." sets.
      int width = -1, prec = -1;
      if (j < f.size() && f[j] >= '0' && f[j] <= '9') {
        width = 0;
        while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + (f[j++] - '0');
      }
      if (j < f.size() && f[j] == '.') {
        ++j;
        prec = 0;
        while (j < f.size() && f[j] >= '0' && f[j] <= '9') prec = prec * 10 + (f[j++] - '0');
      }
      if (j >= f.size()) {
        out += "%!(NOVERB)";
        break;
      }
      char verb = f[j];
      // Resumes the outer loop after the verb, also on the paths that continue early.
      i = j;
      if (verb == '%') {
        out += '%';
        continue;
      }
      if (next >= args.size()) {
        out += fmt::format("%!{}(MISSING)", verb);
        continue;
      }
      const Val& a = args[next++];
      std::string s;
      const json::Value none;
      // A missing argument is handled as null, so the type tests below need no separate case.
      const json::Value& v = a.valid() ? a.get() : none;
      // Hides the namespace function of the same name within this loop, so that template constants
      // are reported as int.
      auto goTypeName = [&](const json::Value& x) { return a.goInt ? std::string("int") : kube::goTypeName(x); };
      switch (verb) {
        case 'v':
        case 's':
          // Numbers and booleans do not suit %s and print as a mismatch: the constant 5 gives
          // "%!s(int=5)".
          if (verb == 's' && !v.is_string() && !v.is_object() && !v.is_array() && !v.is_null()) {
            s = fmt::format("%!s({}={})", goTypeName(v), goText(v));
          } else {
            s = a.valid() ? goText(v) : "<nil>";
          }
          if (prec >= 0 && verb == 's' && s.size() > static_cast<std::size_t>(prec)) s.resize(static_cast<std::size_t>(prec));
          break;
        case 'd':
          if (v.is_number_integer()) {
            s = std::to_string(v.get<std::int64_t>());
            if (plus && v.get<std::int64_t>() >= 0) s = "+" + s;
          } else {
            s = fmt::format("%!d({}={})", goTypeName(v), goText(v));
          }
          break;
        case 'q':
          s = v.is_string() ? gotext::quote(v.get<std::string>()) : fmt::format("%!q({}={})", goTypeName(v), goText(v));
          break;
        case 't':
          s = v.is_boolean() ? (v.get<bool>() ? "true" : "false") : fmt::format("%!t({}={})", goTypeName(v), goText(v));
          break;
        case 'f':
        case 'g':
        case 'e':
          if (v.is_number()) {
            // Without a precision, f and e use 6 digits, and g passes -1 on to the formatter.
            s = gotext::formatFloat(v.get<double>(), verb, verb == 'f' && prec < 0 ? 6 : (verb == 'e' && prec < 0 ? 6 : prec));
            if (plus && v.get<double>() >= 0) s = "+" + s;
          } else {
            s = fmt::format("%!{}({}={})", verb, goTypeName(v), goText(v));
          }
          break;
        case 'x':
          if (v.is_number_integer()) {
            s = fmt::format("{:x}", v.get<std::int64_t>());
          } else if (v.is_string()) {
            // Each byte becomes two hex digits, so "hi" prints as 6869.
            for (unsigned char c : v.get_ref<const std::string&>()) s += fmt::format("{:02x}", c);
          } else {
            s = fmt::format("%!x({}={})", goTypeName(v), goText(v));
          }
          break;
        default:
          s = fmt::format("%!{}({}={})", verb, goTypeName(v), goText(v));
      }
      // The width counts characters, not bytes, so text beyond ASCII still lines up.
      if (width > 0 && gotext::runeCount(s) < static_cast<std::size_t>(width)) {
        std::size_t padn = static_cast<std::size_t>(width) - gotext::runeCount(s);
        if (minus) {
          s.append(padn, ' ');
        } else if (zero && verb != 's' && verb != 'q' && verb != 'v') {
          // Zeros go after a sign: "%05d" with -42 needs two and gives "-0042". The "-" flag is
          // tested first and pads with spaces on the right.
          std::size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
          s.insert(at, padn, '0');
        } else {
          s.insert(0, padn, ' ');
        }
      }
      out += s;
    }
    // Arguments left over are shown after the text: printf "%d" 1 2 gives "1%!(EXTRA int=2)".
    if (next < args.size()) {
      out += "%!(EXTRA ";
      for (std::size_t k = next; k < args.size(); ++k) {
        if (k > next) out += ", ";
        const json::Value none;
        const json::Value& v = args[k].valid() ? args[k].get() : none;
        out += (args[k].goInt ? std::string("int") : goTypeName(v)) + "=" + goText(v);
      }
      out += ")";
    }
    return out;
  }

  const Tree& t_;
  bool allowMissing_;
  std::string& out_;
  // A stack with the innermost scope at the back; blocks cut it back to the size they found.
  std::vector<std::pair<std::string, Val>> vars_;
  std::optional<ExecError> error_;
};

}  // namespace

Result<GoTemplate> GoTemplate::parse(std::string name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = name;
  // Stored before parsing because the parser keeps a view of this string; the tree is on the heap,
  // so handing over its pointer does not move the text.
  tree->source = std::string(text);
  Parser p(name, tree->source);
  auto root = p.parseAll();
  if (!root) return fail(root.error());
  tree->root = std::move(*root);
  GoTemplate t;
  t.name_ = std::move(name);
  t.tree_ = std::move(tree);
  return t;
}

Status GoTemplate::execute(std::string& out, const json::Value& data) const {
  // Output is appended while walking, so after an error the caller's string still holds what was
  // written before it.
  Exec ex(*tree_, allowMissing_, out);
  auto e = ex.run(data);
  if (!e) return {};
  const std::string& src = tree_->source;
  int line = 1;
  std::size_t lineStart = 0;
  // Lines count from 1 and columns from 0, in bytes. For "ab\n{{.x}}" a fault at offset 5 has its
  // line start at 3 and is reported as 2:2.
  for (std::size_t i = 0; i < e->pos && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return fail(newError(fmt::format("template: {}:{}:{}: executing {} at <{}>: {}", name_, line, e->pos - lineStart,
                                   gotext::quote(name_), e->context, e->msg)));
}

}  // namespace kelvo::kube
