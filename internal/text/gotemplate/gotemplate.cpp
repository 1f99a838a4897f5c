// The executor of Go's text/template (exec.go and funcs.go) with kubectl's
// functions exists and base64decode, over unstructured objects.
#include "internal/text/gotemplate/gotemplate.h"

#include <limits>
#include <optional>
#include <variant>

#include "internal/codec/base64.h"
#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/text/deepstack.h"
#include "internal/text/gotemplate/gotemplate_impl.h"

namespace kelvo::gotemplate {

using namespace gotemplate_detail;

namespace {

// Go's limit on nested template invocations (maxExecDepth).
constexpr int kMaxExecDepth = 100000;
// Templates nested deeper than this, or that invoke templates, run on a
// deep stack.
constexpr std::size_t kShallow = 128;

// What walk reports to its caller about how a node ended. Break and Continue stop the lists they
// pass through on their way up to the nearest walkRange, which consumes them. walkRange and
// walkTemplate both return Normal to walk, so neither value gets past a range or an invoked
// template.
enum class Flow { Normal, Break, Continue };

// The Go types of the builtins' parameters that matter to argument
// evaluation: reflect.Value, interface {}, string, and none at all.
enum class Param { Untyped, Value, Any, String };

// How evalCall checks and types the arguments of a builtin. A piped value counts as the last
// argument, so the number compared with fixed is the written arguments plus one when something is
// piped in.
struct Signature {
  // Types of the leading arguments. For a variadic function the size of this list is the minimum
  // argument count, otherwise it is the exact count.
  std::vector<Param> fixed;
  bool variadic = false;
  // Type of the arguments after the fixed ones. It matters only when variadic is set.
  Param rest = Param::Value;
};

// Returns a reference to one of the function's static objects, so evalCall can hold it without a
// copy. A name not listed falls through to twoValues. evalFunction has already refused names that
// isFunction does not know, so a new builtin with another shape needs its own line here as well as
// in State::call.
const Signature& signatureOf(std::string_view name) {
  static const Signature valueVariadic{{Param::Value}, true, Param::Value};
  static const Signature anyVariadic{{}, true, Param::Any};
  static const Signature printfSig{{Param::String}, true, Param::Any};
  static const Signature oneValue{{Param::Value}, false, Param::Value};
  static const Signature twoValues{{Param::Value, Param::Value}, false, Param::Value};
  static const Signature existsSig{{Param::Any}, true, Param::Any};
  static const Signature oneString{{Param::String}, false, Param::Value};
  // These share one signature because each needs at least one argument and takes the rest as they
  // are. The finer rules sit further on: eq itself refuses a lone argument, and and/or never reach
  // State::call, as evalCall handles them first.
  if (name == "and" || name == "or" || name == "call" || name == "index" || name == "slice" || name == "eq") {
    return valueVariadic;
  }
  if (name == "html" || name == "js" || name == "urlquery" || name == "print" || name == "println") return anyVariadic;
  if (name == "printf") return printfSig;
  if (name == "len" || name == "not") return oneValue;
  if (name == "exists") return existsSig;
  if (name == "base64decode") return oneString;
  return twoValues;  // ge, gt, le, lt, ne
}

// A function's failure: the text after "error calling NAME: ".
struct CallError {
  // Holds the reason alone. evalCall puts the function's name in front and errorf adds the
  // template, the position and the node.
  std::string msg;
};
using CallResult = std::variant<Val, CallError>;

CallResult callFailed(std::string msg) { return CallError{std::move(msg)}; }

// ---------------------------------------------------------------- builtins

CallResult length(const Val& a) {
  // A nil is told apart through isNil, as it gets a message of its own. Strings count bytes, not
  // characters, if len() reports the size of the text it holds.
  bool isNil = false;
  Val item = indirect(a, &isNil);
  if (isNil) return callFailed("len of nil pointer");
  switch (item.kind) {
    case Kind::String:
    case Kind::Slice:
    case Kind::Map: return intVal(static_cast<std::int64_t>(item.len()));
    case Kind::Invalid: return callFailed("reflect: call of reflect.Value.Type on zero Value");
    default: return callFailed("len of type " + typeName(item));
  }
}

// reflect's MapIndex, or the zero interface {} for a key the map lacks.
Val mapIndex(const Val& m, std::string_view key) {
  auto it = m.node->find(key);
  if (it != m.node->end()) return jsonVal(*it, m.keep, true);
  // A missing key is a value here, not a failure: index returns this nil and exists goes on to
  // test it. The strict handling of missing keys is in evalField, which looks fields up itself.
  Val nil;
  nil.kind = Kind::Nil;
  nil.iface = true;
  return nil;
}

// indexArg: an index into something of length cap.
std::variant<std::size_t, CallError> indexArg(const Val& index, std::size_t cap) {
  std::int64_t x = 0;
  // A value still marked iface is refused whatever it holds, so x stays 0 for it and the check
  // after the switch reports its type. index passes its indexes through indirectInterface before
  // calling this.
  switch (index.kind) {
    case Kind::Int: x = index.iface ? 0 : index.i; break;
    case Kind::Uint: x = index.iface ? 0 : static_cast<std::int64_t>(index.u); break;
    case Kind::Invalid: return CallError{"cannot index slice/array with nil"};
    default: break;
  }
  if (index.iface || (index.kind != Kind::Int && index.kind != Kind::Uint)) {
    return CallError{"cannot index slice/array with type " + typeName(index)};
  }
  // The bound is inclusive, since a slice may end at the length: with cap 3, index 3 is accepted
  // and 4 is not. Callers that read an element must rule out x == cap themselves. An unsigned
  // value of 2^63 or more turns negative in the cast above and is refused here too.
  if (x < 0 || static_cast<std::uint64_t>(x) > cap) return CallError{fmt::format("index out of range: {}", x)};
  return static_cast<std::size_t>(x);
}

CallResult index(const std::vector<Val>& argv) {
  // Walks one level into the item for each further argument, so index x 1 "a" takes element 1 of x
  // and then its key "a". With no further argument the item itself comes back.
  Val item = indirectInterface(argv[0]);
  if (!item.valid()) return callFailed("index of untyped nil");
  for (std::size_t k = 1; k < argv.size(); ++k) {
    Val idx = indirectInterface(argv[k]);
    bool isNil = false;
    // Repeated at each level, because the element found by the previous step may itself be wrapped
    // or nil.
    item = indirect(item, &isNil);
    if (isNil) return callFailed("index of nil pointer");
    switch (item.kind) {
      case Kind::Slice:
      case Kind::String: {
        auto x = indexArg(idx, item.len());
        if (auto* e = std::get_if<CallError>(&x)) return *e;
        std::size_t at = std::get<std::size_t>(x);
        // indexArg lets an index equal to the length through, which is right for a slice bound but
        // has no element behind it. For "abc", index 3 stops here while 4 has already failed in
        // indexArg.
        if (at >= item.len()) {
          return callFailed(item.kind == Kind::String ? "reflect: string index out of range"
                                                      : "reflect: slice index out of range");
        }
        if (item.kind == Kind::String) {
          // Indexing a string gives a number, not a one-letter string: index "abc" 1 yields the
          // uint8 value 98. A further index into that number ends in the default case.
          item = uintVal(static_cast<unsigned char>(item.s[at]), "uint8");
        } else {
          item = item.at(at);
        }
        break;
      }
      case Kind::Map: {
        // Objects have string keys only, so a nil or a number as key is an error, not a lookup
        // that finds nothing.
        if (!idx.valid()) return callFailed("value is nil; should be of type string");
        if (idx.kind != Kind::String) return callFailed("value has type " + typeName(idx) + "; should be string");
        item = mapIndex(item, idx.s);
        break;
      }
      default: return callFailed("can't index item of type " + typeName(item));
    }
  }
  return item;
}

// Takes up to three bounds after the item. The result is a narrower view of the same list or text;
// no elements are copied.
CallResult slice(const std::vector<Val>& argv) {
  Val item = indirectInterface(argv[0]);
  if (!item.valid()) return callFailed("slice of untyped nil");
  std::size_t n = argv.size() - 1;
  if (n > 3) return callFailed(fmt::format("too many slice indexes: {}", n));
  if (item.kind == Kind::String) {
    if (n == 3) return callFailed("cannot 3-index slice a string");
  } else if (item.kind != Kind::Slice) {
    return callFailed("can't slice item of type " + typeName(item));
  }
  std::size_t cap = item.len();
  // The defaults stand for bounds left out: slice x is the whole of x, and slice x 1 runs from 1
  // to the length. The third entry is only read when a third bound was given, and then only to
  // check the order.
  std::size_t idx[3] = {0, item.len(), 0};
  for (std::size_t k = 0; k < n; ++k) {
    auto x = indexArg(argv[k + 1], cap);
    if (auto* e = std::get_if<CallError>(&x)) return *e;
    idx[k] = std::get<std::size_t>(x);
  }
  // Must come before the subtraction below. With bounds 3 and 1, idx[1] - idx[0] would wrap around
  // to a huge unsigned length.
  if (idx[0] > idx[1]) return callFailed(fmt::format("invalid slice index: {} > {}", idx[0], idx[1]));
  if (n == 3 && idx[1] > idx[2]) return callFailed(fmt::format("invalid slice index: {} > {}", idx[1], idx[2]));
  Val out = item;
  if (item.kind == Kind::String) {
    out.s = item.s.substr(idx[0], idx[1] - idx[0]);
  } else {
    // Both ends count from the start of the item's own window, not of the underlying list. Slicing
    // a view that starts at 2 with bounds 1 and 3 gives lo 3 and hi 5. Setting hi from out.lo
    // instead would add the first bound twice.
    out.lo = item.lo + idx[0];
    out.hi = item.lo + idx[1];
  }
  return out;
}

// The one test of truth for if, with, not, and and or, so they agree on what counts as empty.
bool truth(const Val& v) { return isTrue(indirectInterface(v)); }

enum class Basic { Invalid, Bool, Complex, Float, Int, String, Uint };

// Folds kinds into the classes that eq and lessThan compare by. Lists, maps and nil values all
// become Basic::Invalid, so callers that need to tell these apart must look at the Val again.
Basic basicKind(const Val& v) {
  switch (v.kind) {
    case Kind::Bool: return Basic::Bool;
    case Kind::Int: return Basic::Int;
    case Kind::Uint: return Basic::Uint;
    case Kind::Float: return Basic::Float;
    case Kind::Complex: return Basic::Complex;
    case Kind::String: return Basic::String;
    default: return Basic::Invalid;
  }
}

const char* const kBadComparisonType = "invalid type for comparison";
const char* const kBadComparison = "incompatible types for comparison";

std::string valueText(const char* verb, const Val& v) { return sprintf(verb, {asAny(v)}); }

// True when the first argument equals at least one of the others: eq 3 1 3 is true. Arguments are
// compared from left to right and the first match ends the loop, so a later argument of an
// incompatible type goes unnoticed after a match but is an error without one.
CallResult eq(const std::vector<Val>& argv) {
  Val a1 = indirectInterface(argv[0]);
  if (argv.size() < 2) return callFailed("missing argument for comparison");
  Basic k1 = basicKind(a1);
  for (std::size_t k = 1; k < argv.size(); ++k) {
    Val a = indirectInterface(argv[k]);
    Basic k2 = basicKind(a);
    bool t = false;
    if (k1 != k2) {
      if (k1 == Basic::Int && k2 == Basic::Uint) {
        // The sign is tested before the cast, as -1 cast to unsigned would equal the largest
        // uint64 value. The mirrored case below does the same with the sides swapped.
        t = a1.i >= 0 && static_cast<std::uint64_t>(a1.i) == a.u;
      } else if (k1 == Basic::Uint && k2 == Basic::Int) {
        // Reached for different classes such as an integer and a string. Two real values of such
        // classes are an error, while an absent value on either side is simply unequal and leaves
        // t false.
        t = a.i >= 0 && a1.u == static_cast<std::uint64_t>(a.i);
      } else if (a1.valid() && a.valid()) {
        return callFailed(kBadComparison);
      }
    } else {
      switch (k1) {
        case Basic::Bool: t = a1.b == a.b; break;
        case Basic::Complex: t = a1.f == a.f && a1.imag == a.imag; break;
        case Basic::Float: t = a1.f == a.f; break;
        case Basic::Int: t = a1.i == a.i; break;
        case Basic::String: t = a1.s == a.s; break;
        case Basic::Uint: t = a1.u == a.u; break;
        // Both sides are lists, maps or absent here. Two absent values are equal and one absent
        // value equals nothing else. Two present ones always end in an error, naming both types if
        // the kinds differ and one type if they match.
        case Basic::Invalid: {
          bool nil1 = !a1.valid(), nil2 = !a.valid();
          if (!nil1 && !nil2 && a1.kind != a.kind) {
            return callFailed(fmt::format("non-comparable types {}: {}, {}: {}", valueText("%s", a1), typeName(a1),
                                          typeName(a), valueText("%v", a)));
          }
          if (nil1 || nil2) {
            t = nil1 == nil2;
          } else {
            return callFailed(fmt::format("non-comparable type {}: {}", valueText("%s", a), typeName(a)));
          }
          break;
        }
      }
    }
    if (t) return boolVal(true);
  }
  return boolVal(false);
}

// Strict order of two single values. Both must be in the same class, except that signed and
// unsigned integers may be mixed. An integer against a float is an error, not a conversion.
std::variant<bool, CallError> lessThan(const Val& x, const Val& y) {
  Val a1 = indirectInterface(x);
  Basic k1 = basicKind(a1);
  if (k1 == Basic::Invalid) return CallError{kBadComparisonType};
  Val a2 = indirectInterface(y);
  Basic k2 = basicKind(a2);
  if (k2 == Basic::Invalid) return CallError{kBadComparisonType};
  if (k1 != k2) {
    // A negative left side is below any unsigned value, so it is decided before the cast, which
    // would otherwise make -1 huge. The next line is the mirror case, where a negative right side
    // makes the answer false.
    if (k1 == Basic::Int && k2 == Basic::Uint) return a1.i < 0 || static_cast<std::uint64_t>(a1.i) < a2.u;
    if (k1 == Basic::Uint && k2 == Basic::Int) return a2.i >= 0 && a1.u < static_cast<std::uint64_t>(a2.i);
    return CallError{kBadComparison};
  }
  switch (k1) {
    case Basic::Bool:
    case Basic::Complex: return CallError{kBadComparisonType};
    case Basic::Float: return a1.f < a2.f;
    case Basic::Int: return a1.i < a2.i;
    case Basic::String: return a1.s < a2.s;
    case Basic::Uint: return a1.u < a2.u;
    case Basic::Invalid: break;
  }
  return CallError{kBadComparisonType};
}

CallResult compare(std::string_view name, const Val& x, const Val& y) {
  // Only valid once the result is known to hold a Val: std::get throws on a CallError, so each use
  // below comes after the error check.
  auto boolOf = [](const CallResult& r) { return std::get<Val>(r).b; };
  if (name == "ne") {
    // Goes through eq with exactly two arguments, so ne fails on the same types as eq. An error is
    // passed on, not turned into true.
    CallResult e = eq({x, y});
    if (auto* err = std::get_if<CallError>(&e)) return *err;
    return boolVal(!boolOf(e));
  }
  auto lt = lessThan(x, y);
  if (auto* err = std::get_if<CallError>(&lt)) return *err;
  bool less = std::get<bool>(lt);
  if (name == "lt") return boolVal(less);
  if (name == "ge") return boolVal(!less);
  // le is < or ==; gt is the inverse of le.
  bool le = less;
  // eq is only asked when less is false. For le 2 3 the first test settles it; for le 3 3 less is
  // false and eq makes it true, so gt 3 3 comes out false.
  if (!le) {
    CallResult e = eq({x, y});
    if (auto* err = std::get_if<CallError>(&e)) return *err;
    le = boolOf(e);
  }
  return boolVal(name == "le" ? le : !le);
}

// evalArgs of html, js and urlquery: fmt.Sprint of the arguments, a nil one
// as "<no value>".
std::string evalArgs(const std::vector<Val>& args) {
  // A lone string is taken as it stands, without a trip through sprint.
  if (args.size() == 1 && args[0].kind == Kind::String) return std::string(args[0].s);
  std::vector<Val> shown;
  shown.reserve(args.size());
  for (const Val& a : args) shown.push_back(a.kind == Kind::Nil ? stringView("<no value>", nullptr) : a);
  return sprint(shown);
}

// Works byte by byte, which is enough for UTF-8: the bytes of a multibyte character are all 0x80
// or above, match no case and are copied unchanged. A NUL byte becomes the replacement character.
std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0': out += "\uFFFD"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string jsEscape(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (std::size_t i = 0; i < b.size(); i++) {
    auto c = static_cast<unsigned char>(b[i]);
    bool special = c == '\\' || c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c == '=' || c < ' ' ||
                   c >= 0x80;
    if (!special) {
      out += static_cast<char>(c);
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          out += "\\u00";
          out += codec::kHexDigitsUpper[c >> 4];
          out += codec::kHexDigitsUpper[c & 0xf];
      }
      continue;
    }
    auto d = gotext::decodeRune(b.substr(i));
    if (gotext::isPrint(d.rune)) {
      out.append(b.substr(i, d.size));
    } else {
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(d.rune));
    }
    // The loop adds one itself, so only the rest of the character is skipped here. A two-byte
    // character moves i by one now and by one in the loop header.
    i += d.size - 1;
  }
  return out;
}

// kubectl's exists: whether index would find something non-nil.
bool exists(const std::vector<Val>& argv) {
  // Turns a nil that is not held in an interface into the empty Val, so later checks see one form
  // of absent value. A nil held in an interface stays as it is, and indirect deals with it.
  auto concrete = [](const Val& v) { return v.kind == Kind::Nil && !v.iface ? Val{} : v; };
  Val v = concrete(argv[0]);
  for (std::size_t k = 1; k < argv.size(); ++k) {
    Val index = concrete(argv[k]);
    bool isNil = false;
    v = indirect(v, &isNil);
    // Where index would report an error, exists answers false: for nil on the way, an index out of
    // range, a key of the wrong type or a value that has no elements.
    if (isNil) return false;
    switch (v.kind) {
      case Kind::Slice:
      case Kind::String: {
        std::int64_t x = 0;
        if (index.kind == Kind::Int) {
          x = index.i;
        } else if (index.kind == Kind::Uint) {
          x = static_cast<std::int64_t>(index.u);
        } else {
          return false;
        }
        // Strict bound, unlike indexArg: the position must hold an element, so x equal to the
        // length is already false.
        if (x < 0 || static_cast<std::uint64_t>(x) >= v.len()) return false;
        v = v.kind == Kind::String ? uintVal(static_cast<unsigned char>(v.s[static_cast<std::size_t>(x)]), "uint8")
                                   : v.at(static_cast<std::size_t>(x));
        break;
      }
      case Kind::Map: {
        std::string key;
        if (index.valid()) {
          if (index.kind != Kind::String) return false;
          key = std::string(index.s);
        }
        v = mapIndex(v, key);
        break;
      }
      default: return false;
    }
  }
  bool isNil = false;
  // The loop tests a value only when another index follows it, so the last one found needs this
  // check. Without it a key that is missing or null at the end of the path would count as
  // existing.
  indirect(v, &isNil);
  return !isNil;
}

// ---------------------------------------------------------------- state

class State {
 public:
  // Keeps references to the tree set and the output, so both must outlive the State. Text is
  // appended to out as the walk goes on, so a run that fails leaves behind what was written before
  // the error.
  State(const TreeSet& set, bool missingError, std::string& out) : set_(set), missingError_(missingError), out_(out) {}

  std::optional<std::string> run(const json::Value& data) {
    auto it = set_.trees.find(set_.parseName);
    // errorf reads tmpl_->name, so a missing tree must be reported directly here, before any
    // walking starts.
    tmpl_ = it == set_.trees.end() ? nullptr : it->second.get();
    if (tmpl_ == nullptr || !tmpl_->root) {
      return fmt::format("template: {}: {} is an incomplete or empty template", set_.parseName,
                         gotext::quote(set_.parseName));
    }
    Val root = jsonVal(data, nullptr, false);
    // $ is the bottom entry of the variable stack and holds the root data. Scopes cut the stack
    // back only to a mark taken after this push, so it stays findable for the whole run.
    vars_.push_back({"$", root});
    walk(root, tmpl_->root.get());
    return err_;
  }

 private:
  bool failed() const { return err_.has_value(); }
  void at(const Node* n) { node_ = n; }

  void errorf(const std::string& msg) {
    // The first error wins. Evaluation functions return an empty Val after a failure, which looks
    // the same as a missing value, so callers must test failed() before they use a result. Later
    // errors would mostly be results of the first.
    if (err_) return;
    const std::string& name = tmpl_->name;
    if (node_ == nullptr) {
      err_ = fmt::format("template: {}: {}", name, msg);
    } else {
      err_ = fmt::format("template: {}: executing {} at <{}>: {}", location(set_, node_->pos), gotext::quote(name),
                         node_->str(), msg);
    }
  }

  // ---- variables

  void push(const std::string& name, Val v) { vars_.emplace_back(name, std::move(v)); }
  void setVar(const std::string& name, const Val& v) {
    // Searches from the newest entry down, so assignment hits the innermost variable of that name.
    // After $x := 1, an if body with $x := 2 and $x = 3 changes its own $x, and the outer one is
    // still 1 when the body ends.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) {
        it->second = v;
        return;
      }
    }
    errorf("undefined variable: " + name);
  }
  // Counts from the top of the stack, with 1 as the newest entry. The stack must hold at least n
  // entries; walkRange relies on evalPipeline having just pushed them.
  void setTopVar(std::size_t n, const Val& v) { vars_[vars_.size() - n].second = v; }
  Val varValue(const std::string& name) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    errorf("undefined variable: " + name);
    return {};
  }

  // ---- walking

  Flow walk(const Val& dot, const Node* node) {
    at(node);
    switch (node->type) {
      case NodeType::Action: {
        const auto* a = static_cast<const ActionNode*>(node);
        Val v = evalPipeline(dot, a->pipe.get());
        if (failed()) return Flow::Normal;
        // A pipeline that declares or assigns a variable prints nothing; its value only goes into
        // the variable.
        if (a->pipe->decl.empty()) printValue(node, v);
        return Flow::Normal;
      }
      case NodeType::Break: return Flow::Break;
      case NodeType::Continue: return Flow::Continue;
      case NodeType::Comment: return Flow::Normal;
      case NodeType::If:
      case NodeType::With: return walkIfOrWith(dot, static_cast<const BranchNode*>(node));
      case NodeType::List:
        for (const auto& n : static_cast<const ListNode*>(node)->nodes) {
          Flow f = walk(dot, n.get());
          // Leaves the rest of the list out on an error and also on break or continue, and hands
          // the flow up so that it passes through enclosing if and with nodes.
          if (failed() || f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NodeType::Range: walkRange(dot, static_cast<const BranchNode*>(node)); return Flow::Normal;
      case NodeType::Template: walkTemplate(dot, static_cast<const TemplateNode*>(node)); return Flow::Normal;
      case NodeType::Text: out_ += static_cast<const TextNode*>(node)->text; return Flow::Normal;
      default: errorf("unknown node: " + node->str()); return Flow::Normal;
    }
  }

  Flow walkIfOrWith(const Val& dot, const BranchNode* n) {
    // Taken before the pipeline runs, so a variable declared in the condition itself goes out of
    // scope with the body. It is visible in both branches, as the stack is cut back only after
    // them.
    std::size_t mark = vars_.size();
    Val val = evalPipeline(dot, n->pipe.get());
    Flow f = Flow::Normal;
    if (!failed()) {
      if (truth(val)) {
        // with makes the tested value the new dot for its body. Its else branch and both branches
        // of if keep the old dot.
        f = walk(n->type == NodeType::With ? val : dot, n->list.get());
      } else if (n->elseList) {
        f = walk(dot, n->elseList.get());
      }
    }
    vars_.resize(std::min(mark, vars_.size()));
    return f;
  }

  void walkRange(const Val& dot, const BranchNode* r) {
    at(r);
    // Two marks are needed. This one lies below the loop variables and is restored after the loop;
    // the one taken after the pipeline lies above them, so each pass drops the body's variables
    // but keeps the loop's own.
    std::size_t outer = vars_.size();
    bool isNil = false;
    Val val = indirect(evalPipeline(dot, r->pipe.get()), &isNil);
    if (failed()) return;
    std::size_t mark = vars_.size();
    const PipeNode& pipe = *r->pipe;
    // Returns false to stop: on a break or a failure.
    auto oneIteration = [&](const Val& index, const Val& elem) {
      // With $i, $e := the pipeline pushed $i and then $e, so the element goes to the top entry
      // and the index to the one below it. With a single variable the top entry gets the element.
      // The assignment form looks its variables up by name instead, since nothing was pushed.
      if (!pipe.decl.empty()) {
        if (pipe.isAssign) {
          setVar(pipe.decl[0]->ident[0], pipe.decl.size() > 1 ? index : elem);
        } else {
          setTopVar(1, elem);
        }
      }
      if (pipe.decl.size() > 1) {
        if (pipe.isAssign) {
          setVar(pipe.decl[1]->ident[0], elem);
        } else {
          setTopVar(2, index);
        }
      }
      if (failed()) return false;
      Flow f = walk(elem, r->list.get());
      vars_.resize(mark);
      // Continue has already ended the body's list, so it counts as a normal pass here and only
      // Break or an error stops the loop.
      return !failed() && f != Flow::Break;
    };
    bool iterated = false;
    switch (val.kind) {
      case Kind::Slice:
        if (val.len() == 0) break;
        iterated = true;
        for (std::size_t i = 0; i < val.len(); ++i) {
          if (!oneIteration(intVal(static_cast<std::int64_t>(i)), val.at(i))) break;
        }
        break;
      case Kind::Map:
        if (val.len() == 0) break;
        iterated = true;
        for (auto it = val.node->begin(); it != val.node->end(); ++it) {
          if (!oneIteration(stringView(it.key(), val.keep), jsonVal(it.value(), val.keep, true))) break;
        }
        break;
      case Kind::Invalid: break;
      default:
        errorf("range can't iterate over " + sprint({asAny(val)}));
        return;
    }
    // else runs only for an empty list or map or an absent value. A loop that stopped at a break
    // in its first pass has iterated, so it does not run else.
    if (!iterated && !failed() && r->elseList) walk(dot, r->elseList.get());
    vars_.resize(std::min(outer, vars_.size()));
  }

  void walkTemplate(const Val& dot, const TemplateNode* t) {
    at(t);
    auto it = set_.trees.find(t->name);
    if (it == set_.trees.end()) {
      errorf("template " + gotext::quote(t->name) + " not defined");
      return;
    }
    // Guards against templates that invoke themselves without end. The count is of invocations
    // open at the same time, not of all that were run.
    if (depth_ == kMaxExecDepth) {
      errorf(fmt::format("exceeded maximum template depth ({})", kMaxExecDepth));
      return;
    }
    // Evaluated while the caller's variables are still in place, since the argument may use them.
    // Only then is the stack swapped for one that holds just $.
    Val newDot = evalPipeline(dot, t->pipe.get());
    if (failed()) return;
    // No dynamic scoping: the invoked template sees only $.
    std::vector<std::pair<std::string, Val>> saved;
    saved.swap(vars_);
    vars_.push_back({"$", newDot});
    const Tree* savedTmpl = tmpl_;
    tmpl_ = it->second.get();
    depth_++;
    // The flow is dropped, so a break in the invoked template cannot end a range of its caller.
    // The lines after it undo the swaps in all cases, including failure; the error text has
    // already been built with the inner template's name.
    walk(newDot, tmpl_->root.get());
    depth_--;
    tmpl_ = savedTmpl;
    vars_.swap(saved);
  }

  // An absent value prints a fixed marker, and a string is appended without formatting. Everything
  // else goes through sprint.
  void printValue(const Node* n, const Val& v) {
    at(n);
    if (!v.valid()) {
      out_ += "<no value>";
      return;
    }
    if (v.kind == Kind::String) {
      out_ += v.s;
      return;
    }
    out_ += sprint({asAny(v)});
  }

  // ---- evaluation

  Val evalPipeline(const Val& dot, const PipeNode* pipe) {
    if (pipe == nullptr) return {};
    at(pipe);
    Val value;
    bool haveFinal = false;
    for (const auto& cmd : pipe->cmds) {
      // Each command gets the previous result as its final argument, and the first gets none. The
      // pointer refers to value itself, which is safe to overwrite only because the command has
      // returned by then.
      value = evalCommand(dot, cmd.get(), haveFinal ? &value : nullptr);
      haveFinal = true;
      if (failed()) return {};
      // An interface {} is unwrapped to what it holds ("lovely!").
      if (value.iface) value = indirectInterface(value);
    }
    // Variables are set after all commands have run, so $x := $x reads the outer $x before the new
    // one exists. With two names both receive the whole value here; walkRange then replaces them
    // on each pass.
    for (const auto& v : pipe->decl) {
      if (pipe->isAssign) {
        setVar(v->ident[0], value);
      } else {
        push(v->ident[0], value);
      }
    }
    return value;
  }

  // Both written arguments and a piped value count: 1 | 2 fails just as 2 1 does, because a
  // constant cannot take either.
  void notAFunction(const std::vector<NodePtr>& args, const Val* final) {
    if (args.size() > 1 || final != nullptr) errorf("can't give argument to non-function " + args[0]->str());
  }

  Val evalCommand(const Val& dot, const CommandNode* cmd, const Val* final) {
    const Node* first = cmd->args[0].get();
    // These node types deal with arguments themselves. The ones left for the second switch are
    // constants and dot, for which notAFunction is checked once for all of them.
    switch (first->type) {
      case NodeType::Field: return evalFieldNode(dot, static_cast<const FieldNode*>(first), &cmd->args, final);
      case NodeType::Chain: return evalChainNode(dot, static_cast<const ChainNode*>(first), &cmd->args, final);
      case NodeType::Identifier:
        return evalFunction(dot, static_cast<const IdentifierNode*>(first), cmd, &cmd->args, final);
      case NodeType::Pipe:
        notAFunction(cmd->args, final);
        if (failed()) return {};
        return evalPipeline(dot, static_cast<const PipeNode*>(first));
      case NodeType::Variable:
        return evalVariableNode(dot, static_cast<const VariableNode*>(first), &cmd->args, final);
      default: break;
    }
    at(first);
    notAFunction(cmd->args, final);
    if (failed()) return {};
    switch (first->type) {
      case NodeType::Bool: return boolVal(static_cast<const BoolNode*>(first)->value);
      case NodeType::Dot: return dot;
      case NodeType::Nil: errorf("nil is not a command"); return {};
      case NodeType::Number: return idealConstant(static_cast<const NumberNode*>(first));
      case NodeType::String: return stringView(static_cast<const StringNode*>(first)->text, nullptr);
      default: break;
    }
    errorf("can't evaluate command " + gotext::quote(first->str()));
    return {};
  }

  Val idealConstant(const NumberNode* c) {
    at(c);
    const std::string& t = c->text;
    // Hex digits include e, so 0x1e must not be taken for a float because of that letter. A hex
    // number with a p exponent is a float and is left out here. runeInt does the same for the
    // character constant 'e'.
    bool hexInt = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string::npos;
    bool runeInt = !t.empty() && t[0] == '\'';
    if (c->isComplex) return complexVal(c->re, c->im);
    // An integer written like a float stays a float: 1e3 gives a float, 1000 an int. The order of
    // tests matters, as one number node may have several of these flags set.
    if (c->isFloat && !hexInt && !runeInt && t.find_first_of(".eEpP") != std::string::npos) return floatVal(c->f);
    if (c->isInt) return intVal(c->i);
    // Reached when the value fits only an unsigned integer, such as 18446744073709551615.
    // Constants become int, so this is an error and not a Uint value.
    if (c->isUint) errorf(t + " overflows int");
    return {};
  }

  Val evalFieldNode(const Val& dot, const FieldNode* field, const std::vector<NodePtr>* args, const Val* final) {
    at(field);
    return evalFieldChain(dot, dot, field, field->ident, 0, args, final);
  }

  Val evalChainNode(const Val& dot, const ChainNode* chain, const std::vector<NodePtr>* args, const Val* final) {
    at(chain);
    if (chain->node->type == NodeType::Nil) {
      errorf("indirection through explicit nil in " + chain->str());
      return {};
    }
    // The base of a chain, such as the parentheses in (index .items 0).name, is evaluated first
    // with no type demanded of it. The arguments belong to the last field, not to the base.
    Val pipe = evalArg(dot, Param::Untyped, chain->node.get());
    if (failed()) return {};
    return evalFieldChain(dot, pipe, chain, chain->field, 0, args, final);
  }

  Val evalVariableNode(const Val& dot, const VariableNode* v, const std::vector<NodePtr>* args, const Val* final) {
    at(v);
    Val value = varValue(v->ident[0]);
    if (failed()) return {};
    // ident[0] is the variable's own name, so $x.a.b holds three entries and the field chain
    // starts at 1. A bare variable has no field left to take arguments, hence the check.
    if (v->ident.size() == 1) {
      if (args) notAFunction(*args, final);
      return value;
    }
    return evalFieldChain(dot, value, v, v->ident, 1, args, final);
  }

  Val evalFieldChain(const Val&, Val receiver, const Node* node, const std::vector<std::string>& ident,
                     std::size_t from, const std::vector<NodePtr>* args, const Val* final) {
    std::size_t n = ident.size();
    for (std::size_t i = from; i + 1 < n; ++i) {
      // Inner fields are looked up without arguments; only the last one is given args and final.
      // For .a.b with an argument, the complaint is therefore about b.
      receiver = evalField(ident[i], node, nullptr, nullptr, receiver);
      if (failed()) return {};
    }
    return evalField(ident[n - 1], node, args, final, receiver);
  }

  Val evalField(const std::string& fieldName, const Node* node, const std::vector<NodePtr>* args, const Val* final,
                const Val& receiver) {
    (void)node;
    // An absent receiver yields an absent value, so .a.b.c on empty data passes quietly through
    // every step unless missing keys are errors.
    if (!receiver.valid()) {
      if (missingError_) errorf("nil data; no entry for key " + gotext::quote(fieldName));
      return {};
    }
    std::string typ = typeName(receiver);
    bool isNil = false;
    Val r = indirect(receiver, &isNil);
    // The type name was taken before indirect, so the message names the type as the template saw
    // it and not what was left after unwrapping.
    if (receiver.iface && isNil) {
      errorf("nil pointer evaluating " + typ + "." + fieldName);
      return {};
    }
    bool hasArgs = (args != nullptr && args->size() > 1) || final != nullptr;
    if (r.kind == Kind::Map) {
      // Object fields are plain data and never callable, so arguments are refused before the
      // lookup, whether or not the key exists.
      if (hasArgs) {
        errorf(fieldName + " is not a method but has arguments");
        return {};
      }
      auto it = r.node->find(fieldName);
      if (it != r.node->end()) return jsonVal(*it, r.keep, true);
      if (missingError_) errorf("map has no entry for key " + gotext::quote(fieldName));
      return {};
    }
    errorf("can't evaluate field " + fieldName + " in type " + typ);
    return {};
  }

  Val evalFunction(const Val& dot, const IdentifierNode* node, const Node* cmd, const std::vector<NodePtr>* args,
                   const Val* final) {
    at(node);
    if (!isFunction(node->ident)) {
      errorf(gotext::quote(node->ident) + " is not a defined function");
      return {};
    }
    return evalCall(dot, cmd, node->ident, args, final);
  }

  // Fits an already computed value to the parameter type. Only Param::String can fail: it takes
  // string values and unwraps them, with no conversion from numbers. Value and Untyped pass the
  // Val through, and Any hands it to asAny.
  Val validateType(const Val& value, Param typ) {
    switch (typ) {
      case Param::Untyped:
      case Param::Value: return value;
      case Param::Any: return asAny(value);
      case Param::String:
        if (!value.valid()) {
          errorf("invalid value; expected string");
          return {};
        }
        if (value.kind == Kind::String) return indirectInterface(value);
        errorf("wrong type for value; expected string; got " +
               (value.iface && value.kind == Kind::Nil ? std::string("interface {}") : dynamicTypeName(value)));
        return {};
    }
    return value;
  }

  Val evalArg(const Val& dot, Param typ, const Node* n) {
    at(n);
    // Node types whose value is known only after evaluation come first and are checked by
    // validateType. Constants drop to the code below, where the type can be judged from the node
    // itself.
    switch (n->type) {
      case NodeType::Dot: return validateType(dot, typ);
      case NodeType::Nil:
        if (typ == Param::String) {
          errorf("cannot assign nil to string");
          return {};
        }
        return typ == Param::Any ? asAny(Val{}) : Val{};
      case NodeType::Field: {
        // A list with one empty entry stands for a command without arguments. Only its size is
        // looked at on this path, so the null entry is never followed.
        static const std::vector<NodePtr> kOne(1);
        Val v = evalFieldNode(dot, static_cast<const FieldNode*>(n), &kOne, nullptr);
        if (failed()) return {};
        return validateType(v, typ);
      }
      case NodeType::Variable: {
        Val v = evalVariableNode(dot, static_cast<const VariableNode*>(n), nullptr, nullptr);
        if (failed()) return {};
        return validateType(v, typ);
      }
      case NodeType::Pipe: {
        Val v = evalPipeline(dot, static_cast<const PipeNode*>(n));
        if (failed()) return {};
        return validateType(v, typ);
      }
      case NodeType::Identifier: {
        Val v = evalFunction(dot, static_cast<const IdentifierNode*>(n), n, nullptr, nullptr);
        if (failed()) return {};
        return validateType(v, typ);
      }
      case NodeType::Chain: {
        Val v = evalChainNode(dot, static_cast<const ChainNode*>(n), nullptr, nullptr);
        if (failed()) return {};
        return validateType(v, typ);
      }
      default: break;
    }
    if (typ == Param::String) {
      // For a string parameter only a string literal is left as valid at this point, so printf 5
      // fails here with the text of the node.
      if (n->type == NodeType::String) return stringView(static_cast<const StringNode*>(n)->text, nullptr);
      errorf("expected string; found " + n->str());
      return {};
    }
    // evalEmptyInterface
    switch (n->type) {
      case NodeType::Bool: return boolVal(static_cast<const BoolNode*>(n)->value);
      case NodeType::Number: return idealConstant(static_cast<const NumberNode*>(n));
      case NodeType::String: return stringView(static_cast<const StringNode*>(n)->text, nullptr);
      default: break;
    }
    errorf("can't handle assignment of " + n->str() + " to empty interface argument");
    return {};
  }

  Val evalCall(const Val& dot, const Node* node, const std::string& name, const std::vector<NodePtr>* args,
               const Val* final) {
    static const std::vector<NodePtr> kNone;
    const std::vector<NodePtr>& all = args ? *args : kNone;
    std::size_t nargs = all.empty() ? 0 : all.size() - 1;  // the zeroth is the function itself
    auto argAt = [&](std::size_t i) { return all[i + 1].get(); };
    const Signature& sig = signatureOf(name);
    // In "x" | printf "%s%s" "y" there are two written arguments and one piped, so nargs is 2 and
    // numIn is 3. The format fills the one fixed place, and "y" and then "x" follow as the rest.
    std::size_t numIn = nargs + (final ? 1 : 0);
    std::size_t numFixed = nargs;
    if (sig.variadic) {
      numFixed = sig.fixed.size();
      if (numIn < numFixed) {
        errorf(fmt::format("wrong number of args for {}: want at least {} got {}", name, sig.fixed.size(), nargs));
        return {};
      }
    } else if (numIn != sig.fixed.size()) {
      errorf(fmt::format("wrong number of args for {}: want {} got {}", name, sig.fixed.size(), numIn));
      return {};
    }

    // Handled before the arguments are collected, because evaluation must stop at the deciding
    // one: in and 0 (index .x 5) the index is never run. The result is that argument itself, not a
    // boolean. A piped value comes last and is returned untested.
    if (name == "and" || name == "or") {
      Val v;
      for (std::size_t i = 0; i < nargs; ++i) {
        v = evalArg(dot, Param::Value, argAt(i));
        if (failed()) return {};
        if (truth(v) == (name == "or")) return v;
      }
      if (final) v = *final;
      return v;
    }

    std::vector<Val> argv;
    argv.reserve(numIn);
    std::size_t i = 0;
    for (; i < numFixed && i < nargs; ++i) {
      argv.push_back(evalArg(dot, sig.fixed[i], argAt(i)));
      if (failed()) return {};
    }
    if (sig.variadic) {
      for (; i < nargs; ++i) {
        argv.push_back(evalArg(dot, sig.rest, argAt(i)));
        if (failed()) return {};
      }
    }
    if (final) {
      // The piped value takes the type of the place it lands in. In "%d" | printf it is argument 0
      // of one fixed, so it must be a string; after a written format it is past the fixed ones and
      // takes rest.
      Param t = sig.fixed.empty() ? sig.rest : sig.fixed.back();
      if (sig.variadic) t = numIn - 1 < numFixed ? sig.fixed[numIn - 1] : sig.rest;
      argv.push_back(validateType(*final, t));
      if (failed()) return {};
    }

    CallResult r = call(name, argv, nargs == 0 ? (final ? valueString(*final) : "") : argAt(0)->str());
    if (auto* e = std::get_if<CallError>(&r)) {
      // Evaluating the arguments has moved node_ on to the last of them. This sets it back so that
      // the message points at the call.
      at(node);
      errorf("error calling " + name + ": " + e->msg);
      return {};
    }
    return std::get<Val>(std::move(r));
  }

  // Relies on evalCall having checked the argument count against the signature, since argv[0] and
  // argv[1] are read without a test. calleeName is used only in the message for call.
  static CallResult call(const std::string& name, const std::vector<Val>& argv, const std::string& calleeName) {
    if (name == "len") return length(argv[0]);
    if (name == "index") return index(argv);
    if (name == "slice") return slice(argv);
    if (name == "not") return boolVal(!truth(argv[0]));
    if (name == "eq") return eq(argv);
    if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
      return compare(name, argv[0], argv[1]);
    }
    if (name == "print") return stringVal(sprint(argv));
    if (name == "println") return stringVal(sprintln(argv));
    if (name == "printf") {
      std::vector<Val> rest(argv.begin() + 1, argv.end());
      return stringVal(sprintf(argv[0].s, rest));
    }
    if (name == "html") return stringVal(htmlEscape(evalArgs(argv)));
    if (name == "js") return stringVal(jsEscape(evalArgs(argv)));
    if (name == "urlquery") return stringVal(gotext::queryEscape(evalArgs(argv)));
    if (name == "exists") return boolVal(exists(argv));
    if (name == "base64decode") {
      auto d = codec::unbase64(argv[0].s);
      if (!d) return callFailed("base64 decode failed: " + d.error().what());
      return stringVal(std::move(*d));
    }
    if (name == "call") {
      // No value of unstructured data is a function.
      Val fn = indirectInterface(argv[0]);
      if (!fn.valid()) return callFailed("call of nil");
      return callFailed("non-function " + calleeName + " of type " + typeName(fn));
    }
    return callFailed("function " + gotext::quote(name) + " not implemented");
  }

  const TreeSet& set_;
  // The template being executed. It changes during walkTemplate and gives errorf the name to
  // report.
  const Tree* tmpl_ = nullptr;
  bool missingError_;
  std::string& out_;
  // A stack of scopes in one vector: push adds at the end, lookups search backwards, and leaving a
  // scope cuts it to an earlier size. walkTemplate swaps the whole vector out.
  std::vector<std::pair<std::string, Val>> vars_;
  int depth_ = 0;
  // The node that errorf quotes. It is only a marker for messages, so evaluation must call at
  // before it can fail.
  const Node* node_ = nullptr;
  std::optional<std::string> err_;
};

// Whether data nests deeper than limit: printing it recurses once a level
// (an object may nest as deep as the JSON reader's bound).
bool deeperThan(const json::Value& data, std::size_t limit) {
  // Uses its own list of pending values in place of recursion, so measuring deep data does not
  // itself need a deep stack. The outermost value has depth 0 and only objects and arrays are
  // added, so with limit 128 a chain of 130 nested arrays is the first to count as deeper.
  std::vector<std::pair<const json::Value*, std::size_t>> pending{{&data, 0}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (depth > limit) return true;
    if (v->is_object() || v->is_array()) {
      for (const auto& e : *v) {
        if (e.is_object() || e.is_array()) pending.emplace_back(&e, depth + 1);
      }
    }
  }
  return false;
}

}  // namespace

Result<GoTemplate> GoTemplate::parse(std::string name, std::string_view text) {
  // Only a placeholder to assign to, as the result may be set from inside the lambda. Both
  // branches below replace it.
  Result<std::shared_ptr<TreeSet>> set = fail(newError(""));
  // A long text may nest deeply enough to need the deep stack to parse.
  if (text.size() > 1024) {
    text::onDeepStack([&] { set = parseTemplates(name, text); });
  } else {
    set = parseTemplates(name, text);
  }
  if (!set) return fail(set.error());
  GoTemplate t;
  // name may be moved only now, as parseTemplates used it above and onDeepStack has finished by
  // the time it returns.
  t.name_ = std::move(name);
  t.set_ = std::move(*set);
  return t;
}

Status GoTemplate::execute(std::string& out, const json::Value& data) const {
  std::optional<std::string> err;
  auto run = [&] {
    State s(*set_, !allowMissing_, out);
    err = s.run(data);
  };
  // Stands before the first use of set_: the lambda above only dereferences it when called, and
  // the depth test below reads it too.
  if (!set_) return fail(newError("template: " + name_ + ": incomplete or empty template"));
  // Three separate reasons for deep recursion: the nesting of the text, templates that invoke each
  // other to a depth unknown before the run, and nested data that is printed. The data is scanned
  // only if the first two do not already decide it.
  if (set_->depth > kShallow || set_->invokes || deeperThan(data, kShallow)) {
    text::onDeepStack(run);
  } else {
    run();
  }
  if (err) return fail(newError(std::move(*err)));
  return {};
}

}  // namespace kelvo::gotemplate
