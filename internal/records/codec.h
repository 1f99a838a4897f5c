// Building record codecs: include only from the codecs*.cpp files, where one
// KELVO_RECORD_CODEC line per record (in the record's namespace) defines the
// codec that KELVO_RECORD or KELVO_KIND declared. Each record's codec is
// built in exactly one file; every other file only calls it.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/records/fields.h"

namespace kelvo::records {

namespace detail {

template <class F>
struct FieldTraits;
template <class Owner, class M, M Owner::*P>
struct FieldTraits<Field<P>> {
  using Member = M;
  static constexpr M Owner::*pointer = P;
};

// Converts to any member type: probes how many members an aggregate has.
struct AnyMember {
  template <class T>
  operator T&() const;
};
template <class T, std::size_t... I>
constexpr bool initializableWith(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}

template <auto A, auto B>
constexpr bool sameMember() {
  if constexpr (std::is_same_v<decltype(A), decltype(B)>) {
    return A == B;
  } else {
    return false;
  }
}

template <class T>
using FieldsOf = decltype(kelvoRecordFields(static_cast<const T*>(nullptr)));

template <class T>
constexpr auto fieldsOf = kelvoRecordFields(static_cast<const T*>(nullptr));

template <class T, std::size_t I>
using FieldAt = std::tuple_element_t<I, decltype(FieldsOf<T>::fields)>;

template <class T, std::size_t... I>
constexpr bool membersDistinct(std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  bool ok = true;
  // For each field I: no later field names the same member.
  (([&]<std::size_t A>() {
     [&]<std::size_t... J>(std::index_sequence<J...>) {
       ((ok = ok && (J <= A || !sameMember<FieldTraits<FieldAt<T, A>>::pointer,
                                           FieldTraits<FieldAt<T, J>>::pointer>())),
        ...);
     }(std::make_index_sequence<n>{});
   }.template operator()<I>()),
   ...);
  return ok;
}

template <class Rec, auto P>
void* memberAt(void* record) {
  return &(static_cast<Rec*>(record)->*P);
}

template <class Rec, class F>
constexpr FieldDesc describe(const F& f) {
  using M = typename FieldTraits<F>::Member;
  return {f.key, f.omit, &Codec<M>::ops, &memberAt<Rec, FieldTraits<F>::pointer>};
}

template <class T, std::size_t... I>
constexpr auto describeAll(std::index_sequence<I...>) {
  constexpr auto& list = fieldsOf<T>;
  static_assert(((std::get<I>(list.fields).omit != Omit::Inline ||
                  isRecord<typename FieldTraits<FieldAt<T, I>>::Member>) && ...),
                "an Inline field is a record");
  // A record without fields still needs an array to point at.
  return std::array<FieldDesc, sizeof...(I) == 0 ? 1 : sizeof...(I)>{describe<T>(std::get<I>(list.fields))...};
}

template <class T>
constexpr const char* recordName() {
  if constexpr (requires { T::kKind; }) {
    return T::kKind;
  } else {
    return fieldsOf<T>.name;
  }
}

}  // namespace detail

// True when T's field list names as many fields as T has members and no
// member twice: every member is listed exactly once.
template <class T>
constexpr bool listsEveryMemberOnce() {
  using L = detail::FieldsOf<T>;
  constexpr bool count = detail::initializableWith<T>(std::make_index_sequence<L::size>{}) &&
                         !detail::initializableWith<T>(std::make_index_sequence<L::size + 1>{});
  if constexpr (!count) {
    return false;
  } else {
    return detail::membersDistinct<T>(std::make_index_sequence<L::size>{});
  }
}

// True when no two fields of T share a JSON key (inline fields have none).
template <class T>
constexpr bool keysAreUnique() {
  constexpr auto& list = detail::fieldsOf<T>;
  return std::apply(
      [](const auto&... f) {
        const std::string_view keys[] = {std::string_view(f.key)..., std::string_view()};
        constexpr std::size_t n = sizeof...(f);
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = i + 1; j < n; ++j) {
            if (!keys[i].empty() && keys[i] == keys[j]) return false;
          }
        }
        return true;
      },
      list.fields);
}

// The codec of record T, built once.
template <class T>
const TypeOps& buildRecordOps() {
  using L = detail::FieldsOf<T>;
  if constexpr (L::checked) {
    static_assert(std::is_aggregate_v<T>, "a record is a plain aggregate");
    static_assert(listsEveryMemberOnce<T>(), "the field list must name every member of the record exactly once");
    static_assert(keysAreUnique<T>(), "two fields of the record share a JSON key");
  }
  static constexpr auto fields = detail::describeAll<T>(std::make_index_sequence<L::size>{});
  static constexpr RecordDesc desc{detail::recordName<T>(), fields.data(), L::size};
  static constexpr TypeOps ops{
      [] { return std::string(desc.name); },
      [](const void*) { return false; },  // Go's omitempty never leaves out a struct
      [](const void* v, Writer& w) { encodeRecord(desc, v, w); },
      [](Reader& r, void* v, DecodeContext& ctx) { return decodeRecord(desc, r, v, ctx); },
      TypeOps::Shape::Record,
      &desc,
  };
  return ops;
}

// An insertion-ordered tree of v (typed records keep declaration order).
template <class T>
nlohmann::ordered_json encode(const T& v) {
  nlohmann::ordered_json out;
  encodeInto(v, out);
  return out;
}

}  // namespace kelvo::records

// Defines the codec of Type, which KELVO_RECORD or KELVO_KIND declared. Use
// it in Type's namespace, in a codecs*.cpp file.
#define KELVO_RECORD_CODEC(Type) \
  const ::kelvo::records::TypeOps& kelvoRecordOps(const Type*) { return ::kelvo::records::buildRecordOps<Type>(); }
