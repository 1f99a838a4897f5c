// Typed API records declared once as a field list, from which JSON encoding
// and decoding follow. This header is all a record's header needs, and it
// stays light (no JSON library): the field list is a template body that only
// the codecs files instantiate.
//
// A record is a plain aggregate plus one KELVO_RECORD line list beside it, in
// the record's namespace:
//
//   struct SecretMount {
//     std::string name;
//     std::optional<std::int32_t> version;
//   };
//   KELVO_RECORD(SecretMount,
//     KELVO_FIELD(name, "name", Always),
//     KELVO_FIELD(version, "version", Empty));
//
// and one line in a codecs*.cpp file, in the same namespace, that builds its
// codec once for the whole program (internal/records/codec.h):
//
//   KELVO_RECORD_CODEC(SecretMount);
//
// That line also checks the list at compile time: every member listed once,
// no JSON key twice. Fields are written in list order. Rules:
//   Empty   left out when empty, as Go's omitempty: "", 0, false, an empty
//           list or map, an absent optional. Records, times, durations and
//           quantities are never empty, so they are always written.
//   Always  always written: an empty list, map or byte string as null, like
//           Go's nil.
//   NonNull always written, an empty list or map as [] or {}.
//   Inline  a record whose keys stand at this record's level (embedding).
// A member that never travels (Go's json:"-") is listed with KELVO_SKIP, so
// the list still names every member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kelvo::records {

enum class Omit { Empty, Always, NonNull, Inline, Skip };

class Writer;
class Reader;
struct DecodeContext;
struct RecordDesc;

// How one C++ type travels: the engine's view of a codec. Every function
// takes the value by address, so one non-template engine serves all types.
// A plain record is data only: its functions are null and the engine walks
// its field list (record).
struct TypeOps {
  enum class Shape { Scalar, List, Map, Record };
  // The Go type name used in error texts ("int32", "[]string", "Workspace").
  std::string (*typeName)();
  // The omitempty test.
  bool (*empty)(const void* value);
  void (*encode)(const void* value, Writer& w);
  // Reads one JSON value into *value; a wrong JSON type is an error naming
  // the field path (DecodeContext).
  Status (*decode)(Reader& r, void* value, DecodeContext& ctx);
  Shape shape = Shape::Scalar;
  // A record's fields (Inline splices them).
  const RecordDesc* record = nullptr;
  // What an optional, a list or a map holds, for walks over a record's types.
  const TypeOps& (*element)() = nullptr;
};

// One row of a record's field list.
struct FieldDesc {
  const char* key;
  Omit omit;
  const TypeOps& (*ops)();
  std::size_t offset;  // of the member inside the record
};

struct RecordDesc {
  const char* name;
  const FieldDesc* fields;
  std::size_t count;
};

// The engine's dispatch: a type's own function, or the field-list walk.
std::string typeNameOf(const TypeOps& ops);
bool isEmpty(const TypeOps& ops, const void* value);
void encodeValue(const TypeOps& ops, const void* value, Writer& w);
Status decodeValue(const TypeOps& ops, Reader& r, void* value, DecodeContext& ctx);

// The codec of one C++ type: `static const TypeOps& ops()`. Specialised
// below for the standard types and for records; wire types (times,
// quantities, GPU requests) declare their own specialisation next to the
// type and define it in their .cpp.
template <class T, class Enable = void>
struct Codec;

// ---- writing ----------------------------------------------------------------

// Compact JSON text in Go's encoding: strings escaped as encoding/json does
// (HTML characters included), integers exact, floats in Go's shortest form.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void null() { value(); out_ += "null"; }
  void boolean(bool b) { value(); out_ += b ? "true" : "false"; }
  void integer(std::int64_t v);
  void unsignedInteger(std::uint64_t v);
  void number(double v);
  void string(std::string_view s);
  // A JSON text written as it is (raw values).
  void raw(std::string_view json) { value(); out_ += json; }
  void beginObject() { value(); out_ += '{'; first_ = true; }
  void key(std::string_view k);
  void endObject() { out_ += '}'; first_ = false; }
  void beginArray() { value(); out_ += '['; first_ = true; }
  void endArray() { out_ += ']'; first_ = false; }

 private:
  void value() {
    if (afterKey_) {
      afterKey_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }
  std::string& out_;
  bool first_ = true;
  bool afterKey_ = false;
};

// ---- reading ----------------------------------------------------------------

// A pull reader over one JSON text, strict as RFC 8259. Malformed text makes
// its methods throw SyntaxError, which the entry points below turn into the
// parser's Go-style message; codecs never catch it.
class Reader {
 public:
  enum class Kind { Null, Bool, Number, String, Array, Object };
  struct SyntaxError {};

  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value.
  Kind peek();
  void null();
  bool boolean();
  // The number's text exactly as written ("1e3", "1.50").
  std::string_view number();
  // The string's value, escapes resolved; invalid UTF-8 and lone surrogate
  // escapes read as U+FFFD, as Go reads them.
  std::string string();
  // Objects: beginObject(), then nextKey() before each member's value until
  // it returns false at the closing brace.
  void beginObject();
  bool nextKey(std::string& key);
  // Arrays: beginArray(), then nextElement() before each element.
  void beginArray();
  bool nextElement();
  // Skips one value and returns its text exactly as written.
  std::string_view skip();
  // Fails unless only blanks follow.
  void end();

 private:
  [[noreturn]] void syntaxError() const;
  void blanks();
  void scanString(std::string* out);
  std::string_view text_;
  std::size_t pos_ = 0;
  bool first_ = false;
};

// The name of a JSON kind in Go's UnmarshalTypeError ("string", "number").
const char* kindName(Reader::Kind k);

// Where a decoding is: the JSON keys from the top and the innermost record,
// for error texts in Go's form.
struct DecodeContext {
  std::vector<const char*> path;
  const char* record = nullptr;
};

// "json: cannot unmarshal <what> into Go struct field <Record>.<path> of
// type <type>" (or "into Go value of type <type>" at the top).
Error typeError(const DecodeContext& ctx, std::string_view what, std::string_view type);
// A value of the right JSON kind that does not parse (a bad time, bad
// Base64): the type error's text followed by ": " and the cause, which stays
// in the chain; at the top, the cause itself.
Error valueError(const DecodeContext& ctx, std::string_view what, std::string_view type, const Error& cause);

// ---- the engine ---------------------------------------------------------------

void encodeRecord(const RecordDesc& d, const void* record, Writer& w);
Status decodeRecord(const RecordDesc& d, Reader& r, void* record, DecodeContext& ctx);

std::string encodeText(const TypeOps& ops, const void* value);
Status decodeText(const TypeOps& ops, std::string_view text, void* value);
void encodeTree(const TypeOps& ops, const void* value, nlohmann::ordered_json& out);
Status decodeTree(const TypeOps& ops, const nlohmann::json& in, void* value);

// ---- entry points -----------------------------------------------------------

// Compact JSON text of v (Go's json.Marshal).
template <class T>
std::string toJSON(const T& v) {
  return encodeText(Codec<T>::ops(), &v);
}
// Decodes JSON text into v: unknown keys are ignored, null leaves plain values
// unchanged and resets optionals, raw values keep their bytes; a syntax error
// reads as Go's, a wrong JSON type is an error naming the path.
template <class T>
Status fromJSON(std::string_view text, T& v) {
  return decodeText(Codec<T>::ops(), text, &v);
}
// The same through a tree (an unstructured object): the tree is written out
// and read back, so raw values come out re-serialised. encode() needs the
// JSON library's full header where it is called.
template <class T, class Tree = nlohmann::ordered_json>
Tree encode(const T& v) {
  Tree out;
  encodeTree(Codec<T>::ops(), &v, out);
  return out;
}
template <class T>
void encodeInto(const T& v, nlohmann::ordered_json& out) {
  encodeTree(Codec<T>::ops(), &v, out);
}
template <class T>
Status decode(const nlohmann::json& in, T& v) {
  return decodeTree(Codec<T>::ops(), in, &v);
}

// ---- declaring records ----------------------------------------------------

// A record's field list as KELVO_RECORD writes it. Checked lists are
// compared with the aggregate's members by KELVO_RECORD_CODEC (the generic
// object shapes are not).
template <std::size_t N>
struct FieldArray {
  const char* name;  // the record's name in error texts
  bool checked;
  FieldDesc fields[N == 0 ? 1 : N];
  static constexpr std::size_t count = N;
};
template <class... F>
constexpr FieldArray<sizeof...(F)> fieldArray(const char* name, bool checked, F... f) {
  return {name, checked, {f...}};
}

// True for types declared with KELVO_RECORD or KELVO_KIND.
template <class T, class = void>
struct IsRecord : std::false_type {};
template <class T>
struct IsRecord<T, std::void_t<decltype(kelvoRecordOps(static_cast<const T*>(nullptr)))>> : std::true_type {};
template <class T>
inline constexpr bool isRecord = IsRecord<T>::value;

template <class T>
struct Codec<T, std::enable_if_t<isRecord<T>>> {
  static const TypeOps& ops() { return kelvoRecordOps(static_cast<const T*>(nullptr)); }
};

// ---- standard types -------------------------------------------------------

const TypeOps& stringOps();
const TypeOps& boolOps();
const TypeOps& int32Ops();
const TypeOps& int64Ops();
const TypeOps& uint32Ops();
const TypeOps& uint64Ops();
const TypeOps& doubleOps();

template <>
struct Codec<std::string> {
  static const TypeOps& ops() { return stringOps(); }
};
template <>
struct Codec<bool> {
  static const TypeOps& ops() { return boolOps(); }
};
template <>
struct Codec<double> {
  static const TypeOps& ops() { return doubleOps(); }
};
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static_assert(sizeof(T) == 4 || sizeof(T) == 8, "records carry 32- and 64-bit integers");
  static const TypeOps& ops() {
    if constexpr (std::is_signed_v<T>) {
      return sizeof(T) == 4 ? int32Ops() : int64Ops();
    } else {
      return sizeof(T) == 4 ? uint32Ops() : uint64Ops();
    }
  }
};

// Bytes travel as standard Base64 with padding (Go's []byte).
using Bytes = std::vector<std::uint8_t>;
const TypeOps& bytesOps();
template <>
struct Codec<Bytes> {
  static const TypeOps& ops() { return bytesOps(); }
};

// A raw JSON value (Go's json.RawMessage): the text exactly as it was read,
// written back as it is; "" is the absent value, written as null.
struct RawJSON {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};
const TypeOps& rawJSONOps();
template <>
struct Codec<RawJSON> {
  static const TypeOps& ops() { return rawJSONOps(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static const TypeOps& ops() {
    static constexpr TypeOps o{
        [] { return typeNameOf(Codec<T>::ops()); },
        [](const void* v) { return !static_cast<const std::optional<T>*>(v)->has_value(); },
        [](const void* v, Writer& w) {
          const auto& opt = *static_cast<const std::optional<T>*>(v);
          if (!opt) return w.null();
          encodeValue(Codec<T>::ops(), &*opt, w);
        },
        [](Reader& r, void* v, DecodeContext& ctx) -> Status {
          auto& opt = *static_cast<std::optional<T>*>(v);
          if (r.peek() == Reader::Kind::Null) {
            r.null();
            opt.reset();
            return {};
          }
          if (!opt) opt.emplace();
          return decodeValue(Codec<T>::ops(), r, &*opt, ctx);
        },
        TypeOps::Shape::Scalar,
        nullptr,
        &Codec<T>::ops,
    };
    return o;
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static const TypeOps& ops() {
    static constexpr TypeOps o{
        [] { return "[]" + typeNameOf(Codec<T>::ops()); },
        [](const void* v) { return static_cast<const std::vector<T>*>(v)->empty(); },
        [](const void* v, Writer& w) {
          const auto& list = *static_cast<const std::vector<T>*>(v);
          if (list.empty()) return w.null();  // Go's nil slice; NonNull fields write []
          const TypeOps& e = Codec<T>::ops();
          w.beginArray();
          for (const auto& x : list) encodeValue(e, &x, w);
          w.endArray();
        },
        [](Reader& r, void* v, DecodeContext& ctx) -> Status {
          auto& list = *static_cast<std::vector<T>*>(v);
          Reader::Kind k = r.peek();
          if (k == Reader::Kind::Null) {
            r.null();
            list.clear();
            return {};
          }
          if (k != Reader::Kind::Array) return fail(typeError(ctx, kindName(k), "[]" + typeNameOf(Codec<T>::ops())));
          const TypeOps& e = Codec<T>::ops();
          std::vector<T> out;
          r.beginArray();
          while (r.nextElement()) {
            out.emplace_back();
            if (auto st = decodeValue(e, r, &out.back(), ctx); !st) return st;
          }
          list = std::move(out);
          return {};
        },
        TypeOps::Shape::List,
        nullptr,
        &Codec<T>::ops,
    };
    return o;
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static const TypeOps& ops() {
    static constexpr TypeOps o{
        [] { return "map[string]" + typeNameOf(Codec<T>::ops()); },
        [](const void* v) { return static_cast<const std::map<std::string, T>*>(v)->empty(); },
        [](const void* v, Writer& w) {
          const auto& m = *static_cast<const std::map<std::string, T>*>(v);
          if (m.empty()) return w.null();
          const TypeOps& e = Codec<T>::ops();
          w.beginObject();
          for (const auto& [k, x] : m) {  // std::map: keys sorted by bytes, as Go sorts them
            w.key(k);
            encodeValue(e, &x, w);
          }
          w.endObject();
        },
        [](Reader& r, void* v, DecodeContext& ctx) -> Status {
          auto& m = *static_cast<std::map<std::string, T>*>(v);
          Reader::Kind k = r.peek();
          if (k == Reader::Kind::Null) {
            r.null();
            m.clear();
            return {};
          }
          if (k != Reader::Kind::Object) {
            return fail(typeError(ctx, kindName(k), "map[string]" + typeNameOf(Codec<T>::ops())));
          }
          const TypeOps& e = Codec<T>::ops();
          std::string key;
          r.beginObject();
          while (r.nextKey(key)) {
            T x{};
            if (auto st = decodeValue(e, r, &x, ctx); !st) return st;
            m[key] = std::move(x);
          }
          return {};
        },
        TypeOps::Shape::Map,
        nullptr,
        &Codec<T>::ops,
    };
    return o;
  }
};

}  // namespace kelvo::records

// Declares the field list of Type (found by argument-dependent lookup) and
// its codec, which KELVO_RECORD_CODEC defines once. Use it in the namespace
// of Type, right after the struct. A record without fields writes {}.
#define KELVO_RECORD(Type, ...)                                                   \
  KELVO_OFFSETS_BEGIN                                                             \
  template <class Self = Type>                                                    \
  constexpr auto kelvoRecordFields(const Type*) {                                 \
    return ::kelvo::records::fieldArray(#Type, true __VA_OPT__(, ) __VA_ARGS__);  \
  }                                                                               \
  KELVO_OFFSETS_END                                                               \
  const ::kelvo::records::TypeOps& kelvoRecordOps(const Type*)

// Field lists locate members by offsetof, which g++ and clang define for
// every class without virtual bases (std::map makes a record leave standard
// layout, where the language leaves offsetof conditionally supported).
#define KELVO_OFFSETS_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")
#define KELVO_OFFSETS_END _Pragma("GCC diagnostic pop")

// One field: the C++ member, its JSON key and its rule (Empty, Always,
// NonNull, Inline).
#define KELVO_FIELD(member, key, rule)                                                      \
  (::kelvo::records::FieldDesc{key, ::kelvo::records::Omit::rule,                           \
                               &::kelvo::records::Codec<decltype(Self::member)>::ops, \
                               offsetof(Self, member)})

// A member that is never written or read.
#define KELVO_SKIP(member) \
  (::kelvo::records::FieldDesc{"", ::kelvo::records::Omit::Skip, nullptr, offsetof(Self, member)})

// Declares the codec of a kind or list kind (a struct deriving from the
// generic object or list shape), which KELVO_RECORD_CODEC defines once.
#define KELVO_KIND(Type) const ::kelvo::records::TypeOps& kelvoRecordOps(const Type*)
