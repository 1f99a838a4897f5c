// Compact JSON trees for the bulk of server answers: one parse of the text
// into 16-byte nodes in an arena, strings pointing into the text where they
// need no decoding, object members sorted by key bytes (Go's map order, the
// last of duplicate keys kept). Writing follows the same Go rules as Value.
// Nodes are plain views: a Document owns the memory they point into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/json/json.h"

namespace kelvo::json {

struct ParseOptions {
  // Members in the text's order, duplicates included (for Ordered trees);
  // otherwise sorted by key bytes with the last of equal keys kept.
  bool keepOrder = false;
  // The elements of the root object's "items" array are checked but not
  // kept: the array is left empty and the document tells where each element
  // lies in the text, so a listing can be printed one item at a time
  // without the tree of all of them.
  bool setItemsAside = false;
};

struct Member;

class Node {
 public:
  // Int holds an int64; BigInt an integer beyond int64, kept as its digits.
  enum class Kind : std::uint8_t { Null, Bool, Int, BigInt, Float, String, Array, Object };

  Node() = default;
  static Node null() { return Node(); }
  static Node boolean(bool b);
  static Node integer(std::int64_t i);
  static Node number(double f);
  // A string whose bytes live elsewhere (in a Document, or static).
  static Node string(std::string_view s);
  // An array of nodes that live elsewhere (in a Document), not copied.
  static Node array(std::span<const Node> items);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  bool boolValue() const { return u_.b; }
  std::int64_t intValue() const { return u_.i; }
  double floatValue() const { return u_.f; }
  // The text of a String, or the digits of a BigInt; "" otherwise.
  std::string_view str() const {
    if (kind_ != Kind::String && kind_ != Kind::BigInt) return {};
    return {u_.s, size_};
  }
  // The elements of an Array (empty otherwise).
  std::span<const Node> items() const {
    if (kind_ != Kind::Array) return {};
    return {u_.items, size_};
  }
  // The members of an Object in key order (empty otherwise).
  std::span<const Member> members() const;
  // The value of an Object's key, or null when absent or not an Object.
  const Node* find(std::string_view key) const;
  // The text at key when it is a String there, else nullptr.
  const Node* stringAt(std::string_view key) const;

  // True for an Object whose members are in the order of a text (parsed to
  // keep it, or made from an Ordered tree) rather than by key.
  bool keyOrdered() const { return kind_ == Kind::Object && (flags_ & kSorted) == 0; }

  // True when the string's bytes are printable ASCII with nothing JSON
  // escapes (so they are written as they are).
  bool plainASCII() const { return (flags_ & kPlainASCII) != 0; }
  // True when the string is valid UTF-8 (parsed strings always are).
  bool validUTF8() const { return (flags_ & (kPlainASCII | kValidUTF8)) != 0; }

 private:
  friend class Document;
  friend class Parser;
  static constexpr std::uint8_t kPlainASCII = 1;
  // An Object whose members are in key order (parsed without keeping the
  // text's order), so find can search them by halves.
  static constexpr std::uint8_t kSorted = 2;
  static constexpr std::uint8_t kValidUTF8 = 4;
  static std::uint8_t stringFlags(std::string_view s);

  Kind kind_ = Kind::Null;
  std::uint8_t flags_ = 0;
  std::uint32_t size_ = 0;
  union U {
    bool b;
    std::int64_t i;
    double f;
    const char* s;
    const Node* items;
    const Member* members;
  } u_{};
};
static_assert(sizeof(Node) == 16);

struct Member {
  Node key;  // a String
  Node value;
};

// The members of an Object in Go's map order: by key bytes, the last of
// equal keys kept (as they are already unless the object keeps a text's
// order); empty for anything else.
std::vector<const Member*> membersByKey(const Node& obj);

// Memory for large texts and trees: blocks from 2 MiB up are mapped from the
// kernel in huge pages, so a many-megabyte answer costs a few page faults
// instead of thousands; memory never touched is never resident.
class Block {
 public:
  Block() = default;
  explicit Block(std::size_t size);
  Block(Block&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), mapped_(o.mapped_) {}
  Block& operator=(Block&& o) noexcept;
  ~Block();
  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

// A growing text, read in pieces (an answer's body) without copies as it grows
// in the common case of a known length.
class TextBuffer {
 public:
  // Room for at least capacity bytes before the first growth.
  explicit TextBuffer(std::size_t capacity = 0);
  // A place for up to n more bytes; commit the count written.
  char* room(std::size_t n);
  void commit(std::size_t n) { size_ += n; }
  void append(std::string_view s);
  std::string_view view() const { return {block_.data(), size_}; }
  std::size_t size() const { return size_; }
  // Empties the text, keeping its memory.
  void clear() { size_ = 0; }
  // The bytes that fit before the buffer grows.
  std::size_t spare() const { return block_.size() - size_; }

 private:
  Block block_;
  std::size_t size_ = 0;
};

// The owner of a tree: the parsed text and the arena its nodes live in.
// Building functions copy what they are given into the arena.
class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  const Node& root() const { return root_; }
  void setRoot(Node n) { root_ = n; }

  // A copy of s in this document.
  Node string(std::string_view s);
  // An integer beyond int64, kept as its decimal digits.
  Node bigInteger(std::string_view digits);
  Node array(std::span<const Node> items);
  // An object of these members, sorted by key bytes (the last of equal keys
  // kept); keys must be String nodes.
  Node object(std::span<const Member> members);
  // An object of these members in their order, duplicates kept.
  Node objectInOrder(std::span<const Member> members);
  // obj with key set to value (added or replaced); obj must be an Object.
  Node with(const Node& obj, std::string_view key, Node value);
  // The elements of an array of this document, to replace in place.
  std::span<Node> itemsOf(const Node& array) { return {const_cast<Node*>(array.items().data()), array.items().size()}; }
  // A deep copy of n (which may live in another document).
  Node copy(const Node& n);

  // Memory the arena holds, for measurements.
  std::size_t arenaBytes() const;

  // The text the document was parsed from.
  std::string_view text() const { return text_.view(); }
  // The texts of the root's "items" elements in their order, each one valid
  // JSON value, when they were set aside (the tree's "items" is then empty);
  // empty when nothing was set aside.
  const std::vector<std::string_view>& itemsAside() const { return aside_; }
  // The deepest nesting of arrays and objects in what was parsed into the
  // document, items set aside included (0 for scalars alone).
  std::size_t depth() const { return depth_; }

  // Drops the tree (not the text) and what the arena holds, keeping its
  // last block for the next tree: a document parsed into again and again
  // touches the same memory each time.
  void clear();

 private:
  friend class Parser;
  friend Result<std::shared_ptr<Document>> parseDocument(TextBuffer text, const ParseOptions& o);
  friend Result<Node> parseInto(Document& doc, std::string_view text, const ParseOptions& o);
  // Inlined where the nodes are made: the common case is a few
  // instructions, the rest is grow's.
  inline void* allocate(std::size_t bytes, std::size_t align);
  [[gnu::noinline]] void grow(std::size_t bytes);
  // Makes room for at least bytes in the current block.
  void reserve(std::size_t bytes);

  TextBuffer text_;
  std::vector<Block> blocks_;
  char* cur_ = nullptr;
  std::size_t left_ = 0;
  std::size_t total_ = 0;
  Node root_;
  std::vector<std::string_view> aside_;
  std::size_t depth_ = 0;
};

// A node that keeps its document alive (an aliasing shared pointer).
using NodeRef = std::shared_ptr<const Node>;
// The root of doc as a NodeRef.
NodeRef rootOf(const std::shared_ptr<Document>& doc);
// n, which lives in doc, as a NodeRef.
NodeRef refInto(const std::shared_ptr<Document>& doc, const Node* n);

// Parses one JSON text as Go's decoder reads it into interface{} values:
// the errors are parse()'s ("invalid character 'x' looking for beginning of
// value", "unexpected end of JSON input", "... exceeded max depth"), invalid
// UTF-8 and lone surrogate escapes become U+FFFD, and a number beyond the
// float64 range fails as Go's unmarshal does.
Result<std::shared_ptr<Document>> parseDocument(TextBuffer text, const ParseOptions& o = {});
Result<std::shared_ptr<Document>> parseDocument(std::string_view text, const ParseOptions& o = {});
// Parses text into doc's arena without keeping the text: the tree's strings
// may point into text, so it is for trees converted before text goes.
Result<Node> parseInto(Document& doc, std::string_view text, const ParseOptions& o = {});

// The Go encoding of n (json.Marshal, or MarshalIndent with o's indent),
// appended to out. Integers keep all their digits.
void write(std::string& out, const Node& n, const WriteOptions& o = {});
void write(TextBuffer& out, const Node& n, const WriteOptions& o = {});
std::string write(const Node& n, const WriteOptions& o = {});
// The same streamed to w in pieces of about 64 KiB, with suffix after the
// value (kubectl's printers end with a newline).
Status write(Writer& w, const Node& n, const WriteOptions& o, std::string_view suffix);

// The nlohmann tree of n, typed as nlohmann's own parser types numbers
// (unsigned when not negative; integers beyond 64 bits become floats), and
// a document holding the tree of v.
Value toValue(const Node& n);
Ordered toOrdered(const Node& n);
std::shared_ptr<Document> fromValue(const Value& v);
std::shared_ptr<Document> fromOrdered(const Ordered& v);

}  // namespace kelvo::json
