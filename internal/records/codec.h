// Building record codecs: include only from the codecs*.cpp files, where one
// KELVO_RECORD_CODEC line per record (in the record's namespace) defines the
// codec that KELVO_RECORD or KELVO_KIND declared. A record's codec is plain
// data (its field list), built at compile time in exactly one file; every
// other file only refers to it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <type_traits>
#include <utility>

#include "internal/records/fields.h"

namespace kelvo::records {

namespace detail {

// Converts to any member type: probes how many members an aggregate has. It
// is only asked whether a brace list compiles and never runs, but it has a
// body: a std::optional<R> member makes the compiler instantiate optional's
// converting constructor, which uses it, and clang refuses a function used
// but not defined when R has no linkage (a record in an anonymous namespace).
struct AnyMember {
  template <class T>
  operator T&() const {
    std::abort();
  }
};
template <class T, std::size_t... I>
constexpr bool initializableWith(std::index_sequence<I...>) {
  return requires { T{(void(I), AnyMember{})...}; };
}

template <class T>
constexpr auto fieldsOf = kelvoRecordFields(static_cast<const T*>(nullptr));

template <class T>
constexpr const char* recordName() {
  if constexpr (requires { T::kKind; }) {
    return T::kKind;
  } else {
    return fieldsOf<T>.name;
  }
}

template <class List>
constexpr bool offsetsDistinct(const List& list) {
  for (std::size_t i = 0; i < list.count; ++i) {
    for (std::size_t j = i + 1; j < list.count; ++j) {
      if (list.fields[i].offset == list.fields[j].offset) return false;
    }
  }
  return true;
}

template <class List>
constexpr bool keysDistinct(const List& list) {
  for (std::size_t i = 0; i < list.count; ++i) {
    const std::string_view key = list.fields[i].key;
    if (key.empty()) continue;  // inline fields
    for (std::size_t j = i + 1; j < list.count; ++j) {
      if (key == list.fields[j].key) return false;
    }
  }
  return true;
}

}  // namespace detail

// True when T's field list names every member of T exactly once: as many
// fields as the aggregate has members, no two at the same member.
template <class T>
constexpr bool listsEveryMemberOnce() {
  constexpr auto& list = detail::fieldsOf<T>;
  constexpr std::size_t n = list.count;
  return detail::initializableWith<T>(std::make_index_sequence<n>{}) &&
         !detail::initializableWith<T>(std::make_index_sequence<n + 1>{}) && detail::offsetsDistinct(list);
}

// True when no two fields of T share a JSON key (inline fields have none).
template <class T>
constexpr bool keysAreUnique() {
  return detail::keysDistinct(detail::fieldsOf<T>);
}

// The codec of record T.
template <class T>
const TypeOps& buildRecordOps() {
  static constexpr auto& list = detail::fieldsOf<T>;
  if constexpr (list.checked) {
    static_assert(std::is_aggregate_v<T> && !std::is_polymorphic_v<T>, "a record is a plain aggregate");
    static_assert(listsEveryMemberOnce<T>(), "the field list must name every member of the record exactly once");
    static_assert(keysAreUnique<T>(), "two fields of the record share a JSON key");
  }
  static constexpr RecordDesc desc{detail::recordName<T>(), list.fields, list.count};
  static constexpr TypeOps ops{nullptr, nullptr, nullptr, nullptr, TypeOps::Shape::Record, &desc};
  return ops;
}

}  // namespace kelvo::records

// Defines the codec of Type, which KELVO_RECORD or KELVO_KIND declared. Use
// it in Type's namespace, in a codecs*.cpp file.
#define KELVO_RECORD_CODEC(Type) \
  const ::kelvo::records::TypeOps& kelvoRecordOps(const Type*) { return ::kelvo::records::buildRecordOps<Type>(); }
