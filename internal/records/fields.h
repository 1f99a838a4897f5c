// Typed API records declared once as a field list, from which JSON encoding
// and decoding follow (internal/records/codec.h). This header stays light so
// record headers can include it; codec.h, which needs the JSON library, is
// included only by the .cpp files that instantiate the codecs.
//
// A record is a plain struct plus one KELVO_RECORD line list beside it:
//
//   struct SecretMount {
//     std::string name;
//     std::optional<std::int32_t> version;
//   };
//   KELVO_RECORD(SecretMount,
//     KELVO_FIELD(name, "name", Always),
//     KELVO_FIELD(version, "version", Empty));
//
// Fields are written in declaration order. Rules:
//   Empty   left out when empty, as Go's omitempty: "", 0, false, an empty
//           list or map, an absent optional. Records, times, durations and
//           quantities are never empty, so they are always written.
//   Always  always written: an empty list or map as null, like Go's nil.
//   NonNull always written, an empty list or map as [] or {}.
//   Inline  a record whose keys stand at this record's level (embedding).
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"

namespace kelvo::records {

enum class Omit { Empty, Always, NonNull, Inline };

template <class T, class M>
struct Field {
  M T::*member;
  const char* key;
  Omit omit;
};

template <class T, class M>
constexpr Field<T, M> field(M T::*member, const char* key, Omit omit) {
  return {member, key, omit};
}

// Where a decoding is: the JSON keys from the top and the innermost record,
// for error texts in Go's form.
struct DecodeContext {
  std::vector<std::string> path;
  const char* record = nullptr;
};

// "json: cannot unmarshal <what> into Go struct field <Record>.<path> of
// type <type>" (or "into Go value of type <type>" at the top).
Error typeError(const DecodeContext& ctx, std::string_view what, std::string_view type);

// The codec of one C++ type: encode into a JSON slot, decode from a JSON
// value, and the emptiness test of the Empty rule. Specialised in codec.h for
// the standard types and records; wire types (times, quantities, ...) declare
// their own specialisation next to the type.
template <class T, class Enable = void>
struct Codec;

// Encodes a record (or any type with a Codec) to an insertion-ordered tree.
template <class T>
nlohmann::ordered_json encode(const T& v);
// encode() into an existing slot, for callers that only see json_fwd.h.
template <class T>
void encodeInto(const T& v, nlohmann::ordered_json& out);
// Decodes a tree into v: unknown keys are ignored, null leaves plain values
// unchanged and resets optionals; a wrong JSON type is an error naming the path.
template <class T>
Status decode(const nlohmann::json& in, T& v);
// Compact JSON text of v, and decoding from JSON text.
template <class T>
std::string toJSON(const T& v);
template <class T>
Status fromJSON(std::string_view text, T& v);

}  // namespace kelvo::records

// Declares the field list of Type (found by argument-dependent lookup). Use it
// in the namespace of Type, right after the struct.
#define KELVO_RECORD(Type, ...)                                            \
  [[maybe_unused]] inline constexpr auto kelvoRecordFields(const Type*) { \
    using Self = Type;                                                     \
    return std::make_tuple(__VA_ARGS__);                                   \
  }                                                                        \
  [[maybe_unused]] inline constexpr const char* kelvoRecordName(const Type*) { return #Type; }

// One field: the C++ member, its JSON key and its rule (Empty, Always, NonNull, Inline).
#define KELVO_FIELD(member, key, rule) \
  ::kelvo::records::field(&Self::member, key, ::kelvo::records::Omit::rule)

// Instantiates encode/decode/toJSON/fromJSON of Type in one .cpp file, so
// callers need only this header.
#define KELVO_RECORD_CODEC(Type)                                                       \
  template nlohmann::ordered_json kelvo::records::encode<Type>(const Type&);           \
  template void kelvo::records::encodeInto<Type>(const Type&, nlohmann::ordered_json&); \
  template kelvo::Status kelvo::records::decode<Type>(const nlohmann::json&, Type&);   \
  template std::string kelvo::records::toJSON<Type>(const Type&);                      \
  template kelvo::Status kelvo::records::fromJSON<Type>(std::string_view, Type&)
