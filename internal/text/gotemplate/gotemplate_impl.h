// The parts of the Go template engine that its translation units share:
// the values a template computes with (the reflect.Values of Go's
// text/template over unstructured data), fmt's printing of them, and the
// parse tree. Only gotemplate*.cpp include this.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/json.h"

namespace kelvo::gotemplate::gotemplate_detail {

// ---------------------------------------------------------------- values

enum class Kind : std::uint8_t { Invalid, Nil, Bool, Int, Uint, Float, Complex, String, Slice, Map };

// A value as text/template sees it. Data reaches a template as
// map[string]interface {} whose elements are interface {} values holding
// nil, bool, int64, float64, string, []interface {} or a nested map; a
// template adds int, float64 and complex128 constants, uint8 bytes and
// the strings and slices its functions return. `iface` marks a value still
// wrapped in its interface {} (an element of a map or slice), which Go
// unwraps after each pipeline stage. Strings, slices and maps refer into
// the data or into storage `keep` holds.
struct Val {
  Kind kind = Kind::Invalid;
  bool iface = false;
  const char* type = nullptr;  // Int and Uint: "int", "int64", "uint8", "uint64"
  union {
    bool b;
    std::int64_t i;
    std::uint64_t u;
    double f;
  };
  double imag = 0;                     // Complex: f is the real part
  std::string_view s;                  // String
  const json::Value* node = nullptr;   // Slice: an array; Map: an object
  std::size_t lo = 0, hi = 0;          // Slice: the elements [lo, hi) of node
  std::shared_ptr<const void> keep;

  Val() : i(0) {}
  bool valid() const { return kind != Kind::Invalid; }
  std::size_t len() const;
  // The element of a Slice, as an interface {} value.
  Val at(std::size_t k) const;
};

Val boolVal(bool b);
Val intVal(std::int64_t v, const char* type = "int");
Val uintVal(std::uint64_t v, const char* type);
Val floatVal(double f);
Val complexVal(double re, double im);
// A string the value owns.
Val stringVal(std::string s);
// A string or a JSON value kept alive by keep.
Val stringView(std::string_view s, std::shared_ptr<const void> keep);
// A JSON value as the element of a map or slice of the data (iface set),
// or as the data itself (iface not set).
Val jsonVal(const json::Value& j, const std::shared_ptr<const void>& keep, bool iface);

// reflect.Value.Type().String(); "interface {}" for a wrapped value. Not
// defined for Invalid (Go panics).
std::string typeName(const Val& v);
// The dynamic type of what an interface {} holds: "<nil>" for nil.
std::string dynamicTypeName(const Val& v);
// indirect: the value inside an interface, and whether that is nil.
Val indirect(const Val& v, bool* isNil);
// indirectInterface: the value inside an interface; Invalid for a nil one.
Val indirectInterface(const Val& v);
// The interface {} argument fmt receives for v: Nil (untyped nil) for a
// missing or nil value, else the value unwrapped.
Val asAny(const Val& v);
// isTrue: the truth of a value; false in ok for values without one.
bool isTrue(const Val& v, bool* ok = nullptr);
// reflect.Value.String(): a string's text, else "<T Value>".
std::string valueString(const Val& v);

// ---------------------------------------------------------------- fmt

// fmt.Sprint, fmt.Sprintln and fmt.Sprintf over interface {} arguments
// (asAny values), every verb, flag, width, precision and argument index of
// Go's fmt with its error forms ("%!d(string=x)", "%!s(MISSING)",
// "%!(EXTRA int=1)", "%!(BADWIDTH)", "%!(NOVERB)").
std::string sprint(const std::vector<Val>& args);
std::string sprintln(const std::vector<Val>& args);
std::string sprintf(std::string_view format, const std::vector<Val>& args);

// ---------------------------------------------------------------- tree

enum class NodeType {
  Text, Action, Bool, Chain, Command, Dot, Field, Identifier, If, List, Nil, Number, Pipe, Range, String,
  Template, Variable, With, Comment, Break, Continue, Else, End
};

struct Node {
  explicit Node(NodeType t, std::size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  // The node as Go's String() writes it (error contexts).
  virtual void writeTo(std::string& out) const = 0;
  std::string str() const {
    std::string s;
    writeTo(s);
    return s;
  }
  // Moves the children out, so deep trees are freed without recursion.
  virtual void releaseChildren(std::vector<std::unique_ptr<Node>>&) {}

  NodeType type;
  std::size_t pos;  // byte offset in the text
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode;
struct PipeNode;
struct CommandNode;
struct VariableNode;

struct ListNode final : Node {
  explicit ListNode(std::size_t p) : Node(NodeType::List, p) {}
  void writeTo(std::string& out) const override;
  void releaseChildren(std::vector<NodePtr>& out) override;
  std::vector<NodePtr> nodes;
};

struct TextNode final : Node {
  TextNode(std::size_t p, std::string t) : Node(NodeType::Text, p), text(std::move(t)) {}
  void writeTo(std::string& out) const override { out += text; }
  std::string text;
};

struct CommentNode final : Node {
  CommentNode(std::size_t p, std::string t) : Node(NodeType::Comment, p), text(std::move(t)) {}
  void writeTo(std::string& out) const override;
  std::string text;
};

struct VariableNode final : Node {
  VariableNode(std::size_t p, std::vector<std::string> i) : Node(NodeType::Variable, p), ident(std::move(i)) {}
  void writeTo(std::string& out) const override;
  std::vector<std::string> ident;  // "$x", then the fields after it
};

struct CommandNode final : Node {
  explicit CommandNode(std::size_t p) : Node(NodeType::Command, p) {}
  void writeTo(std::string& out) const override;
  void releaseChildren(std::vector<NodePtr>& out) override;
  std::vector<NodePtr> args;
};

struct PipeNode final : Node {
  PipeNode(std::size_t p, int l) : Node(NodeType::Pipe, p), line(l) {}
  void writeTo(std::string& out) const override;
  void releaseChildren(std::vector<NodePtr>& out) override;
  int line;
  bool isAssign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode final : Node {
  ActionNode(std::size_t p, int l, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Action, p), line(l), pipe(std::move(pp)) {}
  void writeTo(std::string& out) const override;
  void releaseChildren(std::vector<NodePtr>& out) override;
  int line;
  std::unique_ptr<PipeNode> pipe;
};

struct IdentifierNode final : Node {
  IdentifierNode(std::size_t p, std::string i) : Node(NodeType::Identifier, p), ident(std::move(i)) {}
  void writeTo(std::string& out) const override { out += ident; }
  std::string ident;
};

struct DotNode final : Node {
  explicit DotNode(std::size_t p) : Node(NodeType::Dot, p) {}
  void writeTo(std::string& out) const override { out += '.'; }
};

struct NilNode final : Node {
  explicit NilNode(std::size_t p) : Node(NodeType::Nil, p) {}
  void writeTo(std::string& out) const override { out += "nil"; }
};

struct FieldNode final : Node {
  FieldNode(std::size_t p, std::vector<std::string> i) : Node(NodeType::Field, p), ident(std::move(i)) {}
  void writeTo(std::string& out) const override;
  std::vector<std::string> ident;
};

struct ChainNode final : Node {
  ChainNode(std::size_t p, NodePtr n) : Node(NodeType::Chain, p), node(std::move(n)) {}
  void writeTo(std::string& out) const override;
  void releaseChildren(std::vector<NodePtr>& out) override;
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode final : Node {
  BoolNode(std::size_t p, bool v) : Node(NodeType::Bool, p), value(v) {}
  void writeTo(std::string& out) const override { out += value ? "true" : "false"; }
  bool value;
};

struct NumberNode final : Node {
  NumberNode(std::size_t p, std::string t) : Node(NodeType::Number, p), text(std::move(t)) {}
  void writeTo(std::string& out) const override { out += text; }
  bool isInt = false, isUint = false, isFloat = false, isComplex = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
  double re = 0, im = 0;
  std::string text;
};

struct StringNode final : Node {
  StringNode(std::size_t p, std::string q, std::string t)
      : Node(NodeType::String, p), quoted(std::move(q)), text(std::move(t)) {}
  void writeTo(std::string& out) const override { out += quoted; }
  std::string quoted, text;
};

struct EndNode final : Node {
  explicit EndNode(std::size_t p) : Node(NodeType::End, p) {}
  void writeTo(std::string& out) const override { out += "{{end}}"; }
};

struct ElseNode final : Node {
  ElseNode(std::size_t p, int l) : Node(NodeType::Else, p), line(l) {}
  void writeTo(std::string& out) const override { out += "{{else}}"; }
  int line;
};

// if, range and with.
struct BranchNode final : Node {
  BranchNode(NodeType t, std::size_t p, int l) : Node(t, p), line(l) {}
  void writeTo(std::string& out) const override;
  void releaseChildren(std::vector<NodePtr>& out) override;
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list, elseList;
};

struct BreakNode final : Node {
  BreakNode(std::size_t p, int l, bool isBreak) : Node(isBreak ? NodeType::Break : NodeType::Continue, p), line(l) {}
  void writeTo(std::string& out) const override { out += type == NodeType::Break ? "{{break}}" : "{{continue}}"; }
  int line;
};

struct TemplateNode final : Node {
  TemplateNode(std::size_t p, int l, std::string n, std::unique_ptr<PipeNode> pp)
      : Node(NodeType::Template, p), line(l), name(std::move(n)), pipe(std::move(pp)) {}
  void writeTo(std::string& out) const override;
  void releaseChildren(std::vector<NodePtr>& out) override;
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

// One parsed template: its root, under the name it was defined with.
struct Tree {
  Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree();
  std::string name;
  std::unique_ptr<ListNode> root;
};

// Everything one text defines: the top-level template and each {{define}}
// and {{block}}, by name; the text they index into.
struct TreeSet {
  std::string parseName;  // the top-level name, used in every location
  std::string text;
  std::map<std::string, std::unique_ptr<Tree>> trees;
  // The deepest nesting of lists and pipelines, so execution knows how much
  // stack it may need; and whether any template is invoked (recursion).
  std::size_t depth = 0;
  bool invokes = false;
};

// The functions a template may name: Go's builtins and kubectl's.
bool isFunction(std::string_view name);

// Parses text as the template name. Errors are Go's, as
// `template: output:1: unexpected "}" in operand`.
Result<std::shared_ptr<TreeSet>> parseTemplates(const std::string& name, std::string_view text);

// Go's "line:col" of a byte offset, as ErrorContext writes it.
std::string location(const TreeSet& set, std::size_t pos);

}  // namespace kelvo::gotemplate::gotemplate_detail
