// Reading: libyaml's events into a node tree per document, then the tree
// into JSON as go-yaml v2 decodes it.
#include "internal/yaml/yaml.h"

#include <yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/yaml/resolve.h"

namespace kelvo::yaml {
namespace {

// Turns YAML text into JSON values in two steps: libyaml events become a node tree, and a
// recursive decoder walks that tree into JSON. The event loop owns the nodes of one document at a
// time and hands the tree to a callback at the document's end, before the next document start
// clears it. The two entry points differ in that callback and in whether reading goes on past the
// first document; both skip empty documents and use a fresh decoder per tree, so its counters
// start at zero. Failures travel back as status values and end the reading.
enum class NodeKind { Scalar, Sequence, Mapping, Alias };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  std::string value;  // scalar text, or the anchor an alias names
  std::string tag;    // short form: "!!str", "!foo"
  bool plain = false; // an untagged plain scalar
  bool anchored = false;
  std::vector<Node*> children;  // mappings: key, value, key, value, ...
  // Not owned. It may be a collection that encloses the alias, so a walk through targets can loop;
  // Decoder::alias stops that.
  Node* target = nullptr;       // aliases
};

// An absent tag or anchor is a null pointer, which string_view's constructor must not get. The
// view lasts only as long as the event it points into.
std::string_view textOf(const yaml_char_t* p) {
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
  // Falls linearly between the two bounds: at 2,200,000 decodes, halfway, the ratio is 0.99 -
  // 0.445 = 0.545.
  return 0.99 - 0.89 * (static_cast<double>(decodeCount - low) / static_cast<double>(high - low));
}

// Go's strconv.FormatFloat(v, 'g', -1, 32), used for float map keys.
std::string formatFloat32(double d) {
  // Narrowing comes first, so distinct doubles can share a name: 16777216.0 and 16777217.0 both
  // give "1.6777216e+07".
  float f = static_cast<float>(d);
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  int prec = 1;
  // Takes the fewest significant digits that read back as the same float; nine are enough for
  // every finite one. 0.1 stops at the first try with "1e-01".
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
  // The decimal point's place within digits: 1.5e+03 has digits "15" and dp 4, while 0.05 has
  // digits "5" and dp -1.
  int dp = exp + 1;
  int eprec = 6;
  if (eprec > nd && nd >= dp) eprec = nd;
  std::string out = neg ? "-" : "";
  // Exponent form starts below 1e-4 and at 1e6: 100000 stays "100000", 1000000 becomes "1e+06",
  // and 0.00001 becomes "1e-05".
  if (exp < -4 || exp >= eprec) {
    out += digits[0];
    if (nd > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (dp <= 0) {
    // The point lies before the digits: "5" with dp -1 becomes "0.05".
    out += "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    // The point lies at or past the last digit, so zeros fill up to it: "15" with dp 4 becomes
    // "1500".
    out += digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  } else {
    // The point falls inside the digits: "125" with dp 2 becomes "12.5".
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
    // Both floors must be passed before the ratio matters, so small documents may alias freely. At
    // 2,000 decodes the limit is 0.99, so more than 1,980 of them must lie under an alias to fail.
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
    // Every level passes here, an alias and its target taking one each. The count is restored
    // before the status is returned, on failure too.
    ++depth_;
    Status st = unmarshalNode(n, out);
    --depth_;
    return st;
  }

  [[gnu::noinline]] Status unmarshalNode(const Node* n, json::Value& out) {
    switch (n->kind) {
      case NodeKind::Alias: return alias(n, out);
      case NodeKind::Scalar: return decodeScalar(*n, out, inKey_ == 0);
      case NodeKind::Sequence: return sequence(n, out);
      case NodeKind::Mapping: return mapping(n, out);
    }
    return {};
  }

  [[gnu::noinline]] Status alias(const Node* n, json::Value& out) {
    // The set holds the alias nodes open on the current path. In "&x [*x]" the alias leads to the
    // sequence, which leads to the same alias again, and the second visit fails. Erasing the node
    // afterwards lets it be decoded again when an enclosing anchor is expanded elsewhere.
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
      // Decodes straight into the new element; the reference has to hold only until the next
      // emplace_back.
      if (auto st = unmarshal(c, items.emplace_back()); !st) return st;
    }
    return {};
  }

  [[gnu::noinline]] Status mapping(const Node* n, json::Value& out) {
    // Keeping an existing object is what makes merging work: merge() passes the outer mapping here
    // as out. Entries apply in source order and a later one replaces an earlier one of the same
    // name, so "<<: {a: 2}" followed by "a: 1" gives 1.
    if (!out.is_object()) out = json::Value::object();
    for (std::size_t k = 0; k + 1 < n->children.size(); k += 2) {
      const Node* key = n->children[k];
      const Node* value = n->children[k + 1];
      // A quoted "<<" without a tag is not plain, so it stays an ordinary key.
      if (key->kind == NodeKind::Scalar && key->value == "<<" && (key->plain || key->tag == kMerge)) {
        if (auto st = merge(value, out); !st) return st;
        continue;
      }
      json::Value kv;
      // A counter rather than a flag, because a key may itself be a mapping with keys; everything
      // beneath the outer key still sees a non-zero value.
      ++inKey_;
      Status keyRead = unmarshal(key, kv);
      --inKey_;
      if (!keyRead) return keyRead;
      // One hop is enough: alias nodes are attached without an anchor, so a target is never an
      // alias.
      const Node* keyNode = key->kind == NodeKind::Alias ? key->target : key;
      if (keyNode->kind == NodeKind::Scalar && keyNode->tag == kBinary && kv.is_string()) {
        kv = gotext::validUTF8(kv.get_ref<const std::string&>());
      }
      json::Value v;
      // The value is decoded before the key is turned into a name, so when both are bad the
      // value's error is the one returned.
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

  // Go's JSON form holds text: the bytes of a !!binary value that are no
  // UTF-8 become U+FFFD, as a write and a read again would make them. Inside
  // a key they stay, so that a key refused is named as Go names it.
  [[gnu::noinline]] static Status decodeScalar(const Node& n, json::Value& out, bool text) {
    auto v = scalar(n);
    if (!v) return fail(v.error());
    out = std::move(*v);
    // scalar() returns a string or an error for this tag, so get_ref meets the type it asks for.
    if (text && n.tag == kBinary) out = gotext::validUTF8(out.get_ref<const std::string&>());
    return {};
  }

  [[gnu::noinline]] static Status setMember(const json::Value& key, json::Value&& v, json::Value& out) {
    auto name = keyString(key);
    if (!name) return fail(name.error());
    // Keys of different types can meet in one name: 1 and "1" both become "1", and the later value
    // stays.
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
    // An alias to a sequence is refused here; only a sequence written in place may list several
    // maps. Going through unmarshal keeps merged maps under the alias, depth and cycle checks.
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
      // Go's JSON form: a !!binary string inside need not be UTF-8.
      default: return fail(yamlError("invalid map key: " + json::write(k)));
    }
  }

  static Result<json::Value> scalar(const Node& n) {
    // Quoted and block text without a tag is never resolved, so "123" in quotes stays a string.
    if (n.tag.empty() && !n.plain) return json::Value(n.value);
    std::string_view tag = n.tag;
    bool resolvable = tag.empty() || tag == kStr || tag == kBool || tag == kNull || tag == kInt ||
                      tag == kFloat || tag == kTimestamp;
    if (tag == kBinary) {
      auto bytes = codec::unbase64(n.value);
      if (!bytes) return fail(yamlError("!!binary value contains invalid base64 data"));
      return json::Value(*bytes);
    }
    // Any other tag, such as "!foo", is dropped and the text kept as a string.
    if (!resolvable) return json::Value(n.value);
    Resolved r = resolvePlain(n.value, tag);
    if (!tag.empty() && tag != kStr && tag != tagName(r.kind)) {
      // An integer is accepted where a float is asked for: "!!float 3" gives 3.0. Any other
      // mismatch between tag and resolved kind is an error, except under !!str.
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

  // Calls to unmarshal; it only grows, so a node reached through several aliases counts each time.
  long decodeCount_ = 0;
  long aliasCount_ = 0;
  int aliasDepth_ = 0;
  int inKey_ = 0;  // reading a mapping's key
  std::size_t depth_ = 0;
  // Alias nodes, not their targets, on the path now being decoded.
  std::set<const Node*> expanding_;
};

struct Document {
  // A deque, because emplace_back leaves existing elements where they are; children, target, the
  // open stack and the anchor table all hold pointers into it.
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
    // Registered only after a successful parse, and run at the end of each pass or on an early
    // return. Nodes must therefore copy their text out of the event.
    ScopeExit deleteEvent{[&] { yaml_event_delete(&ev); }};

    auto attach = [&](Node* n, const yaml_char_t* anchor) {
      if (anchor != nullptr) {
        // Registered when a collection opens, before its children are read, so an alias inside can
        // name its own container. A repeated anchor replaces the entry for later aliases, while
        // earlier ones keep their target.
        anchors[std::string(textOf(anchor))] = n;
        n->anchored = true;
      }
      if (stack.empty()) doc.root = n;
      else stack.back()->children.push_back(n);
    };
    auto newNode = [&](NodeKind kind, const yaml_char_t* tag) {
      Node& n = doc.nodes.emplace_back();
      n.kind = kind;
      n.tag = shortTag(textOf(tag));
      return &n;
    };

    switch (ev.type) {
      case YAML_STREAM_END_EVENT:
        done = true;
        break;
      case YAML_DOCUMENT_START_EVENT:
        // Destroys the previous document's nodes, so a sink must not keep pointers into them.
        // Anchors do not carry over between documents.
        doc.nodes.clear();
        doc.root = nullptr;
        anchors.clear();
        break;
      case YAML_DOCUMENT_END_EVENT:
        if (auto st = sink(doc); !st) return st;
        // No further events are asked for, so later documents are not decoded.
        if (firstOnly) done = true;
        break;
      case YAML_SCALAR_EVENT: {
        Node* n = newNode(NodeKind::Scalar, ev.data.scalar.tag);
        // Copied by length, since a double-quoted scalar can hold a NUL through an escape.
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
        // Attached while the parent is still on top of the stack; pushing first would make the
        // node its own child.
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
        std::string name(textOf(ev.data.alias.anchor));
        auto it = anchors.find(name);
        // Only anchors already met in this document count, so a forward reference fails.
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
  // libyaml reports a document without content as an empty plain scalar. An explicit "~" or
  // "null", a quoted empty string, or a bare tag or anchor counts as content.
  return r == nullptr ||
         (r->kind == NodeKind::Scalar && r->plain && r->value.empty() && !r->anchored);
}

}  // namespace


Result<std::vector<json::Value>> parseAll(std::string_view text) {
  std::vector<json::Value> docs;
  auto st = readDocuments(text, false, [&](const Document& d) -> Status {
    // Skipped documents leave no entry, so positions in the result can differ from those in the
    // text.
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
  // Stays null when the first document is empty or there is none, which a caller cannot tell from
  // an explicit null. Content in a later document is not looked for.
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

}  // namespace kelvo::yaml
