#include "internal/json/document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "internal/base/memory.h"
#include "internal/gotext/gotext.h"
#include "internal/json/encoding.h"

namespace kelvo::json {

// ---------------------------------------------------------------- nodes

Node Node::boolean(bool b) {
  Node n;
  n.kind_ = Kind::Bool;
  n.u_.b = b;
  return n;
}

Node Node::integer(std::int64_t i) {
  Node n;
  n.kind_ = Kind::Int;
  n.u_.i = i;
  return n;
}

Node Node::number(double f) {
  Node n;
  n.kind_ = Kind::Float;
  n.u_.f = f;
  return n;
}

namespace {

// What a byte needs inside a JSON string: 0 nothing (printable ASCII that Go
// writes as it is), 1 the end or an escape, 2 a control character, 3 a byte
// of a multi-byte sequence, 4 one of < > & (written escaped, read as is) or
// DEL (written and read as is, but no printable text: YAML must escape it).
struct ByteClass {
  unsigned char v[256];
  constexpr ByteClass() : v() {
    for (int c = 0; c < 0x20; c++) v[c] = 2;
    v[static_cast<int>('"')] = 1;
    v[static_cast<int>('\\')] = 1;
    for (int c = 0x80; c < 0x100; c++) v[c] = 3;
    v[static_cast<int>('<')] = 4;
    v[static_cast<int>('>')] = 4;
    v[static_cast<int>('&')] = 4;
    v[0x7f] = 4;
  }
};
constexpr ByteClass kByte;

// The bytes that end the plain run of a string's body: its closing quote,
// an escape, and the control characters, which no string may hold (classes
// 1 and 2 above).
struct StringEnd {
  unsigned char v[256];
  constexpr StringEnd() : v() {
    for (int c = 0; c < 256; c++) v[c] = kByte.v[c] == 1 || kByte.v[c] == 2;
  }
};
constexpr StringEnd kStringEnd;

std::size_t utf8Length(const unsigned char* p, const unsigned char* end);

}  // namespace

std::uint8_t Node::stringFlags(std::string_view s) {
  bool plain = true;
  for (char c : s) {
    if (kByte.v[static_cast<unsigned char>(c)] != 0) {
      plain = false;
      break;
    }
  }
  if (plain) return kPlainASCII;
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = utf8Length(p, end);
    if (n == 0) return 0;
    p += n;
  }
  return kValidUTF8;
}

Node Node::string(std::string_view s) {
  Node n;
  n.kind_ = Kind::String;
  n.flags_ = stringFlags(s);
  n.size_ = static_cast<std::uint32_t>(s.size());
  n.u_.s = s.data();
  return n;
}

Node Node::array(std::span<const Node> items) {
  Node n;
  n.kind_ = Kind::Array;
  n.size_ = static_cast<std::uint32_t>(items.size());
  n.u_.items = items.data();
  return n;
}

std::span<const Member> Node::members() const {
  if (kind_ != Kind::Object) return {};
  return {u_.members, size_};
}

const Node* Node::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  const Member* m = u_.members;
  if ((flags_ & kSorted) != 0) {
    std::size_t lo = 0, hi = size_;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      int c = m[mid].key.str().compare(key);
      if (c == 0) return &m[mid].value;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return nullptr;
  }
  // Text order: the last of equal keys is the one Go keeps.
  for (std::size_t i = size_; i-- > 0;) {
    if (m[i].key.str() == key) return &m[i].value;
  }
  return nullptr;
}

const Node* Node::stringAt(std::string_view key) const {
  const Node* v = find(key);
  return v != nullptr && v->isString() ? v : nullptr;
}

// ---------------------------------------------------------------- documents

namespace {
constexpr std::size_t kHugePage = kHugePageBytes;
}  // namespace

Block::Block(std::size_t size) : size_(size) {
  if (size >= kHugePage) {
    size_ = (size + kHugePage - 1) & ~(kHugePage - 1);
    data_ = mapBlock(size_);
    mapped_ = true;
  } else if (size > 0) {
    data_ = new char[size];
  }
}

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    this->~Block();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    mapped_ = o.mapped_;
  }
  return *this;
}

Block::~Block() {
  if (data_ == nullptr) return;
  if (mapped_) {
    unmapBlock(data_, size_);
  } else {
    delete[] data_;
  }
  data_ = nullptr;
}

TextBuffer::TextBuffer(std::size_t capacity) : block_(capacity) {}

char* TextBuffer::room(std::size_t n) {
  if (block_.size() - size_ < n) {
    Block bigger(std::max(block_.size() * 2, size_ + n + 4096));
    if (size_ > 0) std::memcpy(bigger.data(), block_.data(), size_);
    block_ = std::move(bigger);
  }
  return block_.data() + size_;
}

void TextBuffer::append(std::string_view s) {
  // An empty buffer has no memory, and memcpy takes no null pointer even
  // for no bytes.
  if (s.empty()) return;
  std::memcpy(room(s.size()), s.data(), s.size());
  commit(s.size());
}

std::vector<const Member*> membersByKey(const Node& obj) {
  std::vector<const Member*> out;
  out.reserve(obj.members().size());
  for (const auto& m : obj.members()) out.push_back(&m);
  if (!obj.keyOrdered()) return out;
  std::stable_sort(out.begin(), out.end(), [](const Member* a, const Member* b) { return a->key.str() < b->key.str(); });
  // Of equal keys the one later in the text stays.
  std::vector<const Member*> kept;
  kept.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size() && out[i + 1]->key.str() == out[i]->key.str()) continue;
    kept.push_back(out[i]);
  }
  return kept;
}

Document::Document() = default;
Document::~Document() = default;

void Document::reserve(std::size_t bytes) {
  if (bytes <= left_) return;
  Block b(bytes);
  cur_ = b.data();
  left_ = b.size();
  total_ += b.size();
  blocks_.push_back(std::move(b));
}

// align is a power of two: the padding is a mask, not a division.
void* Document::allocate(std::size_t bytes, std::size_t align) {
  std::size_t pad = -reinterpret_cast<std::uintptr_t>(cur_) & (align - 1);
  if (cur_ == nullptr || pad + bytes > left_) [[unlikely]] {
    // Blocks grow with the document so a large one takes few of them, and
    // a small one little memory.
    grow(bytes + align);
    pad = -reinterpret_cast<std::uintptr_t>(cur_) & (align - 1);
  }
  char* p = cur_ + pad;
  cur_ = p + bytes;
  left_ -= pad + bytes;
  return p;
}

void Document::grow(std::size_t bytes) {
  reserve(std::max<std::size_t>(bytes, std::clamp<std::size_t>(total_ / 2, 4096, 8u << 20)));
}

std::size_t Document::arenaBytes() const { return total_; }

void Document::clear() {
  root_ = Node();
  aside_.clear();
  depth_ = 0;
  if (blocks_.empty()) return;
  Block last = std::move(blocks_.back());
  blocks_.clear();
  total_ = last.size();
  cur_ = last.data();
  left_ = last.size();
  blocks_.push_back(std::move(last));
}

Node Document::string(std::string_view s) {
  char* p = static_cast<char*>(allocate(s.size() + 1, 1));
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return Node::string(std::string_view(p, s.size()));
}

Node Document::bigInteger(std::string_view digits) {
  Node n = string(digits);
  n.kind_ = Node::Kind::BigInt;
  n.flags_ = 0;
  return n;
}

Node Document::array(std::span<const Node> items) {
  Node n;
  n.kind_ = Node::Kind::Array;
  n.size_ = static_cast<std::uint32_t>(items.size());
  if (!items.empty()) {
    Node* p = static_cast<Node*>(allocate(items.size_bytes(), alignof(Node)));
    std::memcpy(static_cast<void*>(p), items.data(), items.size_bytes());
    n.u_.items = p;
  }
  return n;
}

namespace {

bool keyLess(const Member& a, const Member& b) { return a.key.str() < b.key.str(); }

// a before b by bytes. Most keys differ at their first byte, which spares
// the call that compares the rest.
bool bytesBefore(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a[0] != b[0]) {
    return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
  }
  return a < b;
}

// Sorts members by key bytes in place, keeping only the last of equal keys;
// returns the new count. Servers mostly send sorted keys, so check first.
std::size_t sortMembers(Member* m, std::size_t n) {
  bool sorted = true;
  for (std::size_t i = 1; i < n; ++i) {
    if (!bytesBefore(m[i - 1].key.str(), m[i].key.str())) {
      sorted = false;
      break;
    }
  }
  if (sorted) return n;
  std::stable_sort(m, m + n, keyLess);
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && m[i].key.str() == m[i + 1].key.str()) continue;
    m[out++] = m[i];
  }
  return out;
}

}  // namespace

Node Document::object(std::span<const Member> members) {
  Node n;
  n.kind_ = Node::Kind::Object;
  n.flags_ = Node::kSorted;
  if (!members.empty()) {
    Member* p = static_cast<Member*>(allocate(members.size_bytes(), alignof(Member)));
    std::memcpy(static_cast<void*>(p), members.data(), members.size_bytes());
    n.size_ = static_cast<std::uint32_t>(sortMembers(p, members.size()));
    n.u_.members = p;
  }
  return n;
}

Node Document::objectInOrder(std::span<const Member> members) {
  Node n;
  n.kind_ = Node::Kind::Object;
  n.size_ = static_cast<std::uint32_t>(members.size());
  if (!members.empty()) {
    Member* p = static_cast<Member*>(allocate(members.size_bytes(), alignof(Member)));
    std::memcpy(static_cast<void*>(p), members.data(), members.size_bytes());
    n.u_.members = p;
  }
  return n;
}

Node Document::with(const Node& obj, std::string_view key, Node value) {
  std::vector<Member> ms(obj.members().begin(), obj.members().end());
  ms.push_back(Member{string(key), value});
  return object(ms);
}

Node Document::copy(const Node& n) {
  switch (n.kind()) {
    case Node::Kind::String: return string(n.str());
    case Node::Kind::BigInt: return bigInteger(n.str());
    case Node::Kind::Array: {
      std::vector<Node> items;
      items.reserve(n.items().size());
      for (const Node& e : n.items()) items.push_back(copy(e));
      return array(items);
    }
    case Node::Kind::Object: {
      std::vector<Member> ms;
      ms.reserve(n.members().size());
      for (const Member& m : n.members()) ms.push_back(Member{string(m.key.str()), copy(m.value)});
      return object(ms);
    }
    default: return n;
  }
}

NodeRef rootOf(const std::shared_ptr<Document>& doc) { return NodeRef(doc, &doc->root()); }

NodeRef refInto(const std::shared_ptr<Document>& doc, const Node* n) { return NodeRef(doc, n); }

// ---------------------------------------------------------------- parsing

namespace {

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

// The syntax check of Go's decoder, byte by byte. The parser below accepts
// the same texts; when it refuses one, this names the fault as Go does.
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
        return true;
      case State::inStringEsc:
        switch (c) {
          case 'b': case 'f': case 'n': case 'r': case 't': case '\\': case '/': case '"':
            state_ = State::inString;
            return true;
          case 'u':
            state_ = State::inStringEscU;
            hexLeft_ = 4;
            return true;
          default:
            return error(c, "in string escape code");
        }
      case State::inStringEscU:
        if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
        if (--hexLeft_ == 0) state_ = State::inString;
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
          return error(c, std::string("in literal ") + literalName_ + " (expecting " +
                              quoteChar(static_cast<unsigned char>(*literalRest_)) + ")");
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
  std::string err_;
  const char* literalName_ = "";
  const char* literalRest_ = "";
  int hexLeft_ = 0;
};

int hexDigit(unsigned char c) {
  if (isDigit(c)) return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at p (p points at the backslash), or -1.
int escapeUnit(const char* p, const char* end) {
  if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
  int v = 0;
  for (int i = 2; i < 6; ++i) {
    int d = hexDigit(static_cast<unsigned char>(p[i]));
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// The length of the valid UTF-8 sequence at p, or 0 when the byte there
// starts none (Go reads such a byte as U+FFFD).
std::size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

// One pass over the text into the document's arena. Containers collect
// their values on one scratch stack and are copied out when they close, so
// each value is stored once. Any fault only makes it refuse; the Scanner
// then names the fault.
class Parser {
 public:
  // With aside, the elements of the root's "items" array go there as texts
  // instead of into the tree.
  Parser(Document& doc, std::string_view text, bool keepOrder, std::vector<std::string_view>* aside = nullptr)
      : doc_(doc), p_(text.data()), end_(text.data() + text.size()), keepOrder_(keepOrder), aside_(aside) {
    // Nodes take about twice the text of typical objects; the rest of the
    // block stays virtual. Without the items, the tree is small.
    if (aside == nullptr) doc.reserve(text.size() * 3 + 4096);
    scratch_.clear();
    frames_.clear();
    scratch_.reserve(256);
    frames_.reserve(16);
  }
  // The stacks stay with the thread for the next parse, unless a large
  // text grew them far beyond what most take.
  ~Parser() {
    if (scratch_.capacity() > kKeptNodes) std::vector<Node>().swap(scratch_);
    if (skipStack_.capacity() > kKeptNodes) std::vector<char>().swap(skipStack_);
    if (frames_.capacity() > kKeptNodes) std::vector<Frame>().swap(frames_);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // False on a syntax fault; numberError_ set for a float out of range.
  // Scalars are read straight into their place on the scratch stack: a
  // node written field by field and then copied whole waits for its stores
  // to land, a stall per value.
  bool run(Node& root) {
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      char c = *p_;
      if (!frames_.empty() && frames_.back().aside) {
        const char* start = p_;
        if (!skipValue()) return false;
        if (aside_->empty()) reserveAside(start);
        aside_->emplace_back(start, static_cast<std::size_t>(p_ - start));
      } else if (c == '{' || c == '[') {
        ++p_;
        bool aside = c == '[' && opensItems();
        if (aside && ++asideArrays_ > 1) return false;
        frames_.push_back(Frame{scratch_.size(), c == '{', aside});
        if (frames_.size() > kMaxNestingDepth) return false;
        doc_.depth_ = std::max(doc_.depth_, frames_.size());
        skipSpace();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          frames_.pop_back();
          Node empty;
          empty.kind_ = c == '{' ? Node::Kind::Object : Node::Kind::Array;
          if (c == '{' && !keepOrder_) empty.flags_ = Node::kSorted;
          if (frames_.empty()) return end(root, empty);
          scratch_.push_back(empty);
        } else {
          if (c == '{' && !key()) return false;
          continue;
        }
      } else if (frames_.empty()) {
        if (!scalar(root)) return false;
        skipSpace();
        return p_ == end_;
      } else if (!scalar(scratch_.emplace_back())) {
        return false;
      }
      // A value is in its container: close the containers that end after it.
      for (;;) {
        skipSpace();
        if (p_ == end_) return false;
        const Frame f = frames_.back();
        char d = *p_++;
        if (d == ',') {
          if (f.object && !key()) return false;
          break;
        }
        if (d != (f.object ? '}' : ']')) return false;
        Node closed = close(f);
        frames_.pop_back();
        if (frames_.empty()) return end(root, closed);
        scratch_.push_back(closed);
      }
    }
  }

  const std::string& numberError() const { return numberError_; }
  // True when the root named "items" more than once while its elements
  // were set aside: the tree keeps the last, the texts would mix them.
  bool itemsTwice() const { return asideArrays_ > 1; }

 private:
  struct Frame {
    std::size_t start;
    bool object;
    bool aside = false;  // the root's "items" array, its elements set aside
  };

  // Room for as many items as the text after the first holds if they are
  // as long as it. Grown by doubling instead, a list of many items would
  // touch about twice its final memory, page by page, and each first touch
  // of a page is a fault, dear on virtual machines; room reserved but never
  // reached is never touched.
  void reserveAside(const char* start) {
    auto first = static_cast<std::size_t>(p_ - start) + 1;
    auto rest = static_cast<std::size_t>(end_ - p_);
    aside_->reserve(1 + rest / first + rest / first / 4 + 16);
  }

  // The root is complete: only blanks may follow it.
  bool end(Node& root, Node v) {
    root = v;
    skipSpace();
    return p_ == end_;
  }

  // True when the array about to open is the value of the root's "items".
  bool opensItems() const {
    if (aside_ == nullptr || frames_.size() != 1 || !frames_[0].object || scratch_.empty()) return false;
    const Node& key = scratch_.back();
    return (scratch_.size() - frames_[0].start) % 2 == 1 && key.isString() && key.str() == "items";
  }

  // The scans run on a local pointer: stored back to p_ at each byte, as
  // the compiler must when it cannot keep a member in a register, they take
  // half again as long.
  void skipSpace() {
    const char* p = p_;
    // Every blank is at most ' ', and most bytes here are above it.
    while (p != end_ && static_cast<unsigned char>(*p) <= ' ' && isSpace(static_cast<unsigned char>(*p))) ++p;
    p_ = p;
  }

  Node close(const Frame& f) {
    std::size_t n = scratch_.size() - f.start;
    Node out;
    if (f.object) {
      // Keys and values alternate on the stack, which is a Member's layout.
      static_assert(sizeof(Member) == 2 * sizeof(Node));
      auto* ms = reinterpret_cast<const Member*>(scratch_.data() + f.start);
      if (keepOrder_) {
        out = doc_.objectInOrder(std::span<const Member>(ms, n / 2));
      } else {
        out = doc_.object(std::span<const Member>(ms, n / 2));
      }
    } else {
      out = doc_.array(std::span<const Node>(scratch_.data() + f.start, n));
    }
    scratch_.erase(scratch_.begin() + static_cast<std::ptrdiff_t>(f.start), scratch_.end());
    return out;
  }

  // Checks the value at p_ and moves past it, keeping nothing: an element
  // set aside is only checked here (it is parsed again when printed), so
  // this refuses what the rest of the parser refuses, and no more, without
  // making a node.
  bool skipValue() {
    std::vector<char>& open = skipStack_;  // 1 for an object, 0 for an array
    open.clear();
    for (;;) {
      skipSpace();
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        ++p_;
        open.push_back(c == '{' ? 1 : 0);
        if (frames_.size() + open.size() > kMaxNestingDepth) return false;
        doc_.depth_ = std::max(doc_.depth_, frames_.size() + open.size());
        skipSpace();
        if (p_ != end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
        } else {
          if (c == '{' && !skipKey()) return false;
          continue;
        }
      } else if (c == '"') {
        if (!skipString()) return false;
      } else {
        Node v;
        if (!scalar(v)) return false;
      }
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (p_ == end_) return false;
        bool object = open.back() != 0;
        char d = *p_++;
        if (d == ',') {
          if (object && !skipKey()) return false;
          break;
        }
        if (d != (object ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

  bool skipKey() {
    skipSpace();
    if (p_ == end_ || *p_ != '"' || !skipString()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // A string at p_ (its opening quote) that string() takes: no control
  // byte, and only the escapes it decodes. Any other byte, valid UTF-8 or
  // not, it reads.
  bool skipString() {
    const char* p = p_ + 1;
    for (;;) {
      while (p != end_ && kStringEnd.v[static_cast<unsigned char>(*p)] == 0) ++p;
      if (p == end_ || *p != '\\') break;
      if (end_ - p < 2) return false;
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          continue;
        case 'u':
          if (escapeUnit(p, end_) < 0) return false;
          p += 6;
          continue;
        default:
          return false;
      }
    }
    if (p == end_ || *p != '"') return false;
    p_ = p + 1;
    return true;
  }

  // An object key and the colon after it, pushed onto the scratch stack.
  bool key() {
    skipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    if (!string(scratch_.emplace_back())) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool scalar(Node& v) {
    char c = *p_;
    switch (c) {
      case '"': return string(v);
      case 't': return word("true", Node::boolean(true), v);
      case 'f': return word("false", Node::boolean(false), v);
      case 'n': return word("null", Node(), v);
      default:
        if (c == '-' || isDigit(static_cast<unsigned char>(c))) return number(v);
        return false;
    }
  }

  bool word(std::string_view w, Node value, Node& v) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    v = value;
    return true;
  }

  bool number(Node& v) {
    const char* start = p_;
    bool neg = *p_ == '-';
    if (neg) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && isDigit(static_cast<unsigned char>(*p_))) ++p_;
    } else {
      return false;
    }
    bool isFloat = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(static_cast<unsigned char>(*p_))) return false;
      while (p_ != end_ && isDigit(static_cast<unsigned char>(*p_))) ++p_;
      isFloat = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(static_cast<unsigned char>(*p_))) return false;
      while (p_ != end_ && isDigit(static_cast<unsigned char>(*p_))) ++p_;
      isFloat = true;
    }
    std::string_view text(start, static_cast<std::size_t>(p_ - start));
    if (!isFloat) {
      std::int64_t i = 0;
      auto r = std::from_chars(text.data(), text.data() + text.size(), i);
      if (r.ec == std::errc() && r.ptr == text.data() + text.size()) {
        v = Node::integer(i);
        return true;
      }
      // Beyond 64 bits: the digits themselves, so nothing is lost.
      v = Node::string(text);
      v.kind_ = Node::Kind::BigInt;
      v.flags_ = 0;
      return true;
    }
    double f = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), f);
    if (r.ec == std::errc::result_out_of_range) {
      // Go refuses an overflow but reads an underflow as the nearest value.
      std::string z(text);
      f = std::strtod(z.c_str(), nullptr);
      if (std::isinf(f)) {
        if (numberError_.empty()) numberError_ = z;
        return false;
      }
    }
    v = Node::number(f);
    return true;
  }

  // A string at p_ (its opening quote); escapes decoded, invalid UTF-8 and
  // lone surrogates as U+FFFD, as Go's decoder reads them.
  bool string(Node& v) {
    const char* s = ++p_;
    bool plain = true;
    for (;;) {
      const char* p = p_;
      while (p != end_ && kByte.v[static_cast<unsigned char>(*p)] == 0) ++p;
      p_ = p;
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      switch (kByte.v[c]) {
        case 1:
          if (c == '"') {
            v = Node();
            v.kind_ = Node::Kind::String;
            v.flags_ = plain ? Node::kPlainASCII : Node::kValidUTF8;
            v.size_ = static_cast<std::uint32_t>(p_ - s);
            v.u_.s = s;
            ++p_;
            return true;
          }
          return decode(s, v);
        case 2:
          return false;
        case 3: {
          std::size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p_),
                                     reinterpret_cast<const unsigned char*>(end_));
          if (n == 0) return decode(s, v);
          p_ += n;
          plain = false;
          break;
        }
        default:
          ++p_;
          plain = false;
      }
    }
  }

  // The slow road from s, the first byte of the string's body.
  bool decode(const char* s, Node& v) {
    std::string& out = decoded_;
    out.clear();
    p_ = s;
    for (;;) {
      if (p_ == end_) return false;
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        v = doc_.string(out);
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        std::size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p_),
                                   reinterpret_cast<const unsigned char*>(end_));
        if (n == 0) {
          out += "\xef\xbf\xbd";
          ++p_;
        } else {
          out.append(p_, n);
          p_ += n;
        }
        continue;
      }
      if (c != '\\') {
        out += static_cast<char>(c);
        ++p_;
        continue;
      }
      if (end_ - p_ < 2) return false;
      char e = p_[1];
      switch (e) {
        case '"': case '\\': case '/': out += e; p_ += 2; continue;
        case 'b': out += '\b'; p_ += 2; continue;
        case 'f': out += '\f'; p_ += 2; continue;
        case 'n': out += '\n'; p_ += 2; continue;
        case 'r': out += '\r'; p_ += 2; continue;
        case 't': out += '\t'; p_ += 2; continue;
        case 'u': break;
        default: return false;
      }
      int u = escapeUnit(p_, end_);
      if (u < 0) return false;
      p_ += 6;
      char32_t r = static_cast<char32_t>(u);
      if (u >= 0xD800 && u <= 0xDFFF) {
        int lo = u <= 0xDBFF ? escapeUnit(p_, end_) : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          r = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
          p_ += 6;
        } else {
          r = 0xFFFD;
        }
      }
      gotext::appendRune(out, r);
    }
  }

  Document& doc_;
  const char* p_;
  const char* end_;
  bool keepOrder_;
  std::vector<std::string_view>* aside_;
  int asideArrays_ = 0;
  // A listing's items are parsed one after another, each a small text, and
  // making these stacks anew for each was a twentieth of its parse. One
  // parse at a time runs on a thread, so each thread keeps one set.
  struct Stacks {
    std::vector<char> skip;
    std::vector<Node> scratch;
    std::vector<Frame> frames;
    std::string decoded;
  };
  static constexpr std::size_t kKeptNodes = 1 << 14;
  static Stacks& stacks() {
    thread_local Stacks s;
    return s;
  }
  Stacks& stacks_ = stacks();
  std::vector<char>& skipStack_ = stacks_.skip;
  std::vector<Node>& scratch_ = stacks_.scratch;
  std::vector<Frame>& frames_ = stacks_.frames;
  std::string& decoded_ = stacks_.decoded;
  std::string numberError_;
};

namespace {

Result<Node> parseText(Document& doc, std::string_view text, const ParseOptions& o,
                       std::vector<std::string_view>* aside) {
  Parser p(doc, text, o.keepOrder, aside);
  Node root;
  if (!p.run(root)) {
    if (p.itemsTwice()) {
      aside->clear();
      return parseText(doc, text, o, nullptr);
    }
    if (std::string err = Scanner(text).check(); !err.empty()) return fail(newError(std::move(err)));
    if (!p.numberError().empty()) {
      return fail(newError("json: cannot unmarshal number " + p.numberError() + " into Go value of type float64"));
    }
    return fail(newError("unexpected end of JSON input"));
  }
  return root;
}

}  // namespace

Result<Node> parseInto(Document& doc, std::string_view text, const ParseOptions& o) {
  return parseText(doc, text, o, nullptr);
}

Result<std::shared_ptr<Document>> parseDocument(TextBuffer text, const ParseOptions& o) {
  auto doc = std::make_shared<Document>();
  doc->text_ = std::move(text);
  auto root = parseText(*doc, doc->text_.view(), o, o.setItemsAside ? &doc->aside_ : nullptr);
  if (!root) return fail(root.error());
  doc->root_ = *root;
  return doc;
}

Result<std::shared_ptr<Document>> parseDocument(std::string_view text, const ParseOptions& o) {
  TextBuffer b(text.size());
  b.append(text);
  return parseDocument(std::move(b), o);
}

// ---------------------------------------------------------------- writing

namespace {

class NodeWriter {
 public:
  // Appends to out; with a sink, hands the text to it in pieces of about
  // kFlushAt bytes.
  NodeWriter(TextBuffer& out, const WriteOptions& o, Writer* sink)
      : out_(out), o_(o), pretty_(!o.indent.empty() || !o.prefix.empty()), sink_(sink) {
    if (pretty_ && (lines_.prefix != o.prefix || lines_.indent != o.indent)) {
      lines_.prefix = o.prefix;
      lines_.indent = o.indent;
      lines_.text.clear();
    }
  }
  ~NodeWriter() {
    commit();
    if (borrowed_) threadScratch().held = false;
  }
  NodeWriter(const NodeWriter&) = delete;
  NodeWriter& operator=(const NodeWriter&) = delete;

  // Containers are walked from a stack of our own: a document may nest as
  // deep as the parser allows, deeper than a thread's stack holds frames of
  // a recursive writer under the sanitizers.
  Status value(const Node& root) {
    std::vector<Frame>& stack = scratch_.frames;
    stack.clear();
    auto open = [&](const Node& v) {
      if (v.kind() == Node::Kind::Array && !v.items().empty()) {
        put('[');
        stack.push_back(Frame{&v});
      } else if (v.kind() == Node::Kind::Object && !v.members().empty()) {
        put('{');
        stack.push_back(Frame{&v});
      } else {
        scalar(v);
      }
    };
    open(root);
    while (!stack.empty()) {
      if (sink_ != nullptr && written() >= kFlushAt) {
        if (auto st = flush(); !st) return st;
      }
      Frame& f = stack.back();
      std::size_t depth = stack.size();
      bool array = f.v->kind() == Node::Kind::Array;
      std::size_t size = array ? f.v->items().size() : f.v->members().size();
      if (f.next == size) {
        stack.pop_back();
        newline(depth - 1);
        put(array ? ']' : '}');
        continue;
      }
      std::size_t i = f.next++;
      if (i > 0) put(',');
      newline(depth);
      if (array) {
        open(f.v->items()[i]);
      } else {
        const Member& m = f.v->members()[i];
        string(m.key);
        if (pretty_) {
          put(": ");
        } else {
          put(':');
        }
        open(m.value);
      }
    }
    if (stack.capacity() > 1024) std::vector<Frame>().swap(stack);
    if (sink_ != nullptr && written() >= kFlushAt) return flush();
    return {};
  }

  void put(std::string_view s) {
    copyText(room(s.size()), s.data(), s.size());
    cur_ += s.size();
  }

  Status flush() {
    commit();
    if (sink_ == nullptr || out_.size() == 0) return {};
    auto st = sink_->write(out_.view());
    out_.clear();
    base_ = cur_ = end_ = nullptr;
    return st;
  }

  static constexpr std::size_t kFlushAt = 64 * 1024;

 private:
  struct Frame {
    const Node* v;
    std::size_t next = 0;
  };
  struct Lines {
    std::string prefix, indent, text;
  };
  // The stack and the indents, kept by the thread for the writes of a
  // listing's items one after another; a writer that a sink of another
  // runs on the same thread (while that one is held) has its own.
  struct Scratch {
    std::vector<Frame> frames;
    Lines lines;
    bool held = false;
  };
  static Scratch& threadScratch() {
    thread_local Scratch s;
    return s;
  }
  Scratch& borrow() {
    Scratch& s = threadScratch();
    if (!s.held) {
      s.held = borrowed_ = true;
      return s;
    }
    own_ = std::make_unique<Scratch>();
    return *own_;
  }

  // The text goes through cur_ into the room out_ gave, which ends at end_:
  // a byte is one store, not a call that checks and grows; base_ is where
  // the bytes not yet committed to out_ begin.
  char* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < n) [[unlikely]] grow(n);
    return cur_;
  }
  [[gnu::noinline]] void grow(std::size_t n) {
    commit();
    base_ = cur_ = out_.room(std::max<std::size_t>(n, 4096));
    end_ = cur_ + out_.spare();
  }
  void commit() {
    out_.commit(static_cast<std::size_t>(cur_ - base_));
    base_ = cur_;
  }
  std::size_t written() const { return out_.size() + static_cast<std::size_t>(cur_ - base_); }
  void put(char c) {
    *room(1) = c;
    ++cur_;
  }

  // A value that is no container, or an empty one.
  void scalar(const Node& v) {
    switch (v.kind()) {
      case Node::Kind::Null: put("null"); break;
      case Node::Kind::Bool: put(v.boolValue() ? "true" : "false"); break;
      case Node::Kind::Int: {
        char* d = room(24);
        cur_ = std::to_chars(d, d + 24, v.intValue()).ptr;
        break;
      }
      case Node::Kind::BigInt: put(v.str()); break;
      case Node::Kind::Float:
        spill_.clear();
        encoding::appendFloat(spill_, v.floatValue());
        put(spill_);
        break;
      case Node::Kind::String: string(v); break;
      case Node::Kind::Array: put("[]"); break;
      case Node::Kind::Object: put("{}"); break;
    }
  }

  void string(const Node& s) {
    std::string_view t = s.str();
    if (s.plainASCII()) {
      char* d = room(t.size() + 2);
      d[0] = '"';
      copyText(d + 1, t.data(), t.size());
      d[t.size() + 1] = '"';
      cur_ += t.size() + 2;
      return;
    }
    spill_.clear();
    encoding::appendString(spill_, t, o_.escapeHTML);
    put(spill_);
  }

  // A line break and the indent of depth, cut from one prepared line, kept
  // for the writes that follow with the same indents.
  void newline(std::size_t depth) {
    if (!pretty_) return;
    std::size_t n = 1 + o_.prefix.size() + depth * o_.indent.size();
    if (lines_.text.size() < n) {
      lines_.text = "\n" + o_.prefix;
      while (lines_.text.size() < n + 16 * o_.indent.size()) lines_.text += o_.indent;
    }
    put(std::string_view(lines_.text.data(), n));
  }

  TextBuffer& out_;
  char* base_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  const WriteOptions& o_;
  bool pretty_;
  Writer* sink_;
  bool borrowed_ = false;
  std::unique_ptr<Scratch> own_;
  Scratch& scratch_ = borrow();
  Lines& lines_ = scratch_.lines;
  std::string spill_;
};

}  // namespace

void write(TextBuffer& out, const Node& n, const WriteOptions& o) {
  // Without a sink nothing can fail.
  (void)NodeWriter(out, o, nullptr).value(n);
}

void write(std::string& out, const Node& n, const WriteOptions& o) {
  TextBuffer text;
  write(text, n, o);
  out += text.view();
}

std::string write(const Node& n, const WriteOptions& o) {
  std::string out;
  write(out, n, o);
  return out;
}

Status write(Writer& w, const Node& n, const WriteOptions& o, std::string_view suffix) {
  TextBuffer buf(NodeWriter::kFlushAt + 4096);
  NodeWriter nw(buf, o, &w);
  if (auto st = nw.value(n); !st) return st;
  nw.put(suffix);
  return nw.flush();
}

}  // namespace kelvo::json
