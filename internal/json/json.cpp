#include "internal/json/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "internal/codec/base64.h"
#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/json/compact.h"
#include "internal/json/document.h"
#include "internal/json/encoding.h"
#include "internal/json/nlohmann.h"

namespace kelvo::json {
namespace {

using codec::kHexDigits;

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
          char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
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
      out += kHexDigits[d.rune & 0xF];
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
  out += '"';
  codec::appendBase64(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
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

  // Containers are walked from a stack of our own: a tree may nest as deep
  // as the parser allows, deeper than a thread's stack holds frames of a
  // recursive writer under the sanitizers.
  void value(const J& root, int) {
    struct Frame {
      const J* v;
      std::size_t next = 0;
      typename J::object_t::const_iterator member{};
    };
    std::vector<Frame> stack;
    auto open = [&](const J& v) {
      if (v.is_array() && !v.empty()) {
        out_ += '[';
        stack.push_back(Frame{&v});
      } else if (v.is_object() && !v.empty()) {
        out_ += '{';
        stack.push_back(Frame{&v, 0, v.template get_ptr<const typename J::object_t*>()->begin()});
      } else {
        scalar(v);
      }
    };
    open(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      int depth = static_cast<int>(stack.size());
      if (f.v->is_array()) {
        const auto& a = *f.v->template get_ptr<const typename J::array_t*>();
        if (f.next == a.size()) {
          stack.pop_back();
          newline(depth - 1);
          out_ += ']';
          continue;
        }
        if (f.next++ > 0) out_ += ',';
        newline(depth);
        open(a[f.next - 1]);
      } else {
        const auto& obj = *f.v->template get_ptr<const typename J::object_t*>();
        if (f.member == obj.end()) {
          stack.pop_back();
          newline(depth - 1);
          out_ += '}';
          continue;
        }
        if (f.next++ > 0) out_ += ',';
        newline(depth);
        const auto& [key, member] = *f.member++;
        writeString(out_, key, o_.escapeHTML);
        out_ += ':';
        if (pretty_) out_ += ' ';
        open(member);
      }
    }
  }

 private:
  // A value that is no container, or an empty one.
  void scalar(const J& v) {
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
      case nlohmann::json::value_t::array:
        out_ += "[]";
        return;
      case nlohmann::json::value_t::object:
        out_ += "{}";
        return;
    }
  }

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

template <class To, class From>
To convertScalar(const From& v) {
  switch (v.type()) {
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
    default:
      return To();
  }
}

// From a stack of our own, as fromNode: trees nest as deep as the parser
// allows.
template <class To, class From>
To convert(const From& root) {
  struct Frame {
    const From* v;
    std::size_t next;
    typename From::object_t::const_iterator member;
    To* out;
  };
  std::vector<Frame> stack;
  auto begin = [&stack](const From& v, To& slot) {
    if (v.is_array()) {
      slot = To::array();
      slot.template get_ptr<typename To::array_t*>()->reserve(v.size());
      if (!v.empty()) stack.push_back(Frame{&v, 0, {}, &slot});
    } else if (v.is_object()) {
      slot = To::object();
      if (!v.empty()) stack.push_back(Frame{&v, 0, v.template get_ptr<const typename From::object_t*>()->begin(), &slot});
    } else {
      slot = convertScalar<To>(v);
    }
  };
  To result;
  begin(root, result);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const From* child = nullptr;
    To* slot = nullptr;
    if (f.v->is_array()) {
      const auto& a = *f.v->template get_ptr<const typename From::array_t*>();
      if (f.next == a.size()) {
        stack.pop_back();
        continue;
      }
      child = &a[f.next++];
      slot = &f.out->template get_ptr<typename To::array_t*>()->emplace_back();
    } else {
      if (f.member == f.v->template get_ptr<const typename From::object_t*>()->end()) {
        stack.pop_back();
        continue;
      }
      const auto& [key, member] = *f.member++;
      child = &member;
      slot = &(*f.out)[key];
    }
    begin(*child, *slot);
  }
  return result;
}

// nlohmann's own parser types a number that is not negative as unsigned;
// trees from either parser compare and print alike.
template <class J>
J scalarOf(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::Bool: return J(n.boolValue());
    case Node::Kind::Int:
      if (n.intValue() >= 0) return J(static_cast<std::uint64_t>(n.intValue()));
      return J(n.intValue());
    case Node::Kind::BigInt: {
      std::string_view d = n.str();
      std::uint64_t u = 0;
      auto r = std::from_chars(d.data(), d.data() + d.size(), u);
      if (r.ec == std::errc() && r.ptr == d.data() + d.size()) return J(u);
      return J(std::strtod(std::string(d).c_str(), nullptr));
    }
    case Node::Kind::Float: return J(n.floatValue());
    case Node::Kind::String: return J(typename J::string_t(n.str()));
    default: return J();
  }
}

// Trees come as deep as the parser allows (10,000 levels), deeper than a
// thread's stack holds frames of a recursive copy (under the sanitizers
// especially), so containers are filled from a stack of our own.
template <class J>
J fromNode(const Node& root) {
  struct Frame {
    const Node* node;
    std::size_t next;
    J* out;
  };
  std::vector<Frame> stack;
  // Fills slot with n's value, or with an empty container whose elements
  // follow from the stack.
  auto begin = [&stack](const Node& n, J& slot) {
    if (n.isArray()) {
      slot = J::array();
      slot.template get_ptr<typename J::array_t*>()->reserve(n.items().size());
      if (!n.items().empty()) stack.push_back(Frame{&n, 0, &slot});
    } else if (n.isObject()) {
      slot = J::object();
      if (!n.members().empty()) stack.push_back(Frame{&n, 0, &slot});
    } else {
      slot = scalarOf<J>(n);
    }
  };
  J result;
  begin(root, result);
  while (!stack.empty()) {
    Frame& f = stack.back();
    J* slot = nullptr;
    const Node* child = nullptr;
    if (f.node->isArray()) {
      auto items = f.node->items();
      if (f.next == items.size()) {
        stack.pop_back();
        continue;
      }
      child = &items[f.next++];
      // Earlier elements are complete when the array grows, so moving them
      // leaves no frame pointing at them.
      auto& a = *f.out->template get_ptr<typename J::array_t*>();
      slot = &a.emplace_back();
    } else {
      auto ms = f.node->members();
      if (f.next == ms.size()) {
        stack.pop_back();
        continue;
      }
      const Member& m = ms[f.next++];
      child = &m.value;
      if constexpr (std::is_same_v<J, Value>) {
        // Members mostly come sorted, so each goes in at the end; of equal
        // keys the last is kept, as Go keeps it.
        auto& obj = *f.out->template get_ptr<typename J::object_t*>();
        slot = &obj.emplace_hint(obj.end(), std::string(m.key.str()), J())->second;
      } else {
        // Text order with duplicates: the first place, the last value.
        slot = &(*f.out)[std::string(m.key.str())];
      }
    }
    begin(*child, *slot);
  }
  return result;
}

template <class J>
Node scalarNodeOf(Document& doc, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: return Node();
    case nlohmann::json::value_t::boolean: return Node::boolean(v.template get<bool>());
    case nlohmann::json::value_t::number_integer: return Node::integer(v.template get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.template get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Node::integer(static_cast<std::int64_t>(u));
      }
      std::string digits;
      encoding::appendInteger(digits, u);
      return doc.bigInteger(digits);
    }
    case nlohmann::json::value_t::number_float: return Node::number(v.template get<double>());
    case nlohmann::json::value_t::string: return doc.string(v.template get_ref<const std::string&>());
    case nlohmann::json::value_t::binary: {
      // Written as Go writes []byte: base64 text.
      std::string s;
      writeBase64(s, v.get_binary());
      return doc.string(std::string_view(s).substr(1, s.size() - 2));
    }
    default: return Node();
  }
}

// From a stack of our own, as fromNode: trees nest as deep as the parser
// allows. A container's node is made once its elements are.
template <class J>
Node nodeOf(Document& doc, const J& root) {
  struct Frame {
    const J* v;
    typename J::const_iterator it;
    std::vector<Node> items;
    std::vector<Member> members;
  };
  auto make = [&doc](const Frame& f) {
    if (f.v->is_array()) return doc.array(f.items);
    if constexpr (std::is_same_v<J, Ordered>) return doc.objectInOrder(f.members);
    return doc.object(f.members);
  };
  std::vector<Frame> stack;
  // Starts v: a frame for a container with elements, else its node in done.
  Node done;
  auto begin = [&](const J& v) {
    if ((v.is_array() || v.is_object()) && !v.empty()) {
      stack.push_back(Frame{&v, v.begin(), {}, {}});
      if (v.is_array()) {
        stack.back().items.reserve(v.size());
      } else {
        stack.back().members.reserve(v.size());
      }
      return false;
    }
    done = v.is_array() || v.is_object() ? make(Frame{&v, v.begin(), {}, {}}) : scalarNodeOf(doc, v);
    return true;
  };
  auto attach = [](Frame& f, Node n) {
    if (f.v->is_array()) {
      f.items.push_back(n);
    } else {
      f.members.back().value = n;
    }
  };
  if (begin(root)) return done;
  for (;;) {
    Frame& f = stack.back();
    if (f.it == f.v->end()) {
      Node n = make(f);
      stack.pop_back();
      if (stack.empty()) return n;
      attach(stack.back(), n);
      continue;
    }
    auto it = f.it++;
    if (f.v->is_object()) f.members.push_back(Member{doc.string(it.key()), Node()});
    if (begin(it.value())) attach(stack.back(), done);
  }
}

}  // namespace

namespace encoding {

void appendString(std::string& out, std::string_view s, bool escapeHTML) { writeString(out, s, escapeHTML); }
void appendInteger(std::string& out, std::int64_t v) { writeInteger(out, v); }
void appendInteger(std::string& out, std::uint64_t v) { writeInteger(out, v); }
void appendFloat(std::string& out, double v) { writeFloat(out, v); }

void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) { writeBase64(out, bytes); }

}  // namespace encoding

std::string write(const Value& v, const WriteOptions& o) { return writeAny(v, o); }

std::string write(const Ordered& v, const WriteOptions& o) { return writeAny(v, o); }

Status checkFinite(const Value& v) {
  std::vector<const Value*> pending{&v};
  while (!pending.empty()) {
    const Value* n = pending.back();
    pending.pop_back();
    if (n->is_number_float()) {
      double f = n->get<double>();
      if (std::isfinite(f)) continue;
      return fail(newError(std::string("json: unsupported value: ") + (std::isnan(f) ? "NaN" : f > 0 ? "+Inf" : "-Inf")));
    }
    // Backwards onto the stack, so that the first member comes off first.
    if (n->is_structured()) {
      for (auto it = n->rbegin(); it != n->rend(); ++it) pending.push_back(&*it);
    }
  }
  return {};
}

Result<Value> parse(std::string_view text) {
  Document doc;
  auto root = parseInto(doc, text);
  if (!root) return fail(root.error());
  return fromNode<Value>(*root);
}

Result<Ordered> parseOrdered(std::string_view text) {
  ParseOptions o;
  o.keepOrder = true;
  Document doc;
  auto root = parseInto(doc, text, o);
  if (!root) return fail(root.error());
  return fromNode<Ordered>(*root);
}

Result<std::string> compact(std::string_view text, bool escapeHTML) {
  {
    Document doc;
    if (auto root = parseInto(doc, text); !root) return fail(root.error());
  }
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out += kHexDigits[static_cast<unsigned char>(c) >> 4];
      out += kHexDigits[static_cast<unsigned char>(c) & 0xF];
      escaped = false;
      continue;
    }
    if (escapeHTML && c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
        (static_cast<unsigned char>(text[i + 2]) & ~1u) == 0xA8) {
      out += "\\u202";
      out += kHexDigits[static_cast<unsigned char>(text[i + 2]) & 0xF];
      i += 2;
      escaped = false;
      continue;
    }
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      out += c;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out += c;
  }
  return out;
}

Value toValue(const Node& n) { return fromNode<Value>(n); }

Ordered toOrdered(const Node& n) { return fromNode<Ordered>(n); }

std::shared_ptr<Document> fromValue(const Value& v) {
  auto doc = std::make_shared<Document>();
  doc->setRoot(nodeOf(*doc, v));
  return doc;
}

std::shared_ptr<Document> fromOrdered(const Ordered& v) {
  auto doc = std::make_shared<Document>();
  doc->setRoot(nodeOf(*doc, v));
  return doc;
}

void appendString(std::string& out, std::string_view s, bool escapeHTML) { writeString(out, s, escapeHTML); }

void appendFloat(std::string& out, double v) { writeFloat(out, v); }

void appendBase64(std::string& out, const std::vector<std::uint8_t>& bytes) { writeBase64(out, bytes); }

Value toValue(const Ordered& o) { return convert<Value>(o); }

Ordered toOrdered(const Value& v) { return convert<Ordered>(v); }

}  // namespace kelvo::json
