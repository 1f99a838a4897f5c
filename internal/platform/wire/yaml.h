// YAML forms of the dialect's records (internal/platform/wire/wire.h). The
// YAML layer reads a document into a JSON tree; go-yaml then accepts a
// duration either as an integer of nanoseconds or as Go duration text
// ("1h30m", "250ms"), which the JSON form does not. durationsFromText turns
// such texts into integers so the record's JSON decoder reads the tree.
// Writing stays integers of nanoseconds, as in JSON.
//
// Include only from .cpp files: it needs the records engine's codecs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "internal/gotext/gotext.h"
#include "internal/platform/wire/wire.h"
#include "internal/records/codec.h"

namespace kelvo::wire {

template <class T>
void durationsFromText(json::Value& node);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class M>
void durationField(json::Value& slot) {
  if constexpr (std::is_same_v<M, Duration>) {
    if (!slot.is_string()) return;
    // A text that is no duration stays a string, so decoding reports the
    // field with the engine's type error.
    if (auto d = gotext::parseDuration(slot.get_ref<const std::string&>())) slot = static_cast<std::int64_t>(d->count());
  } else if constexpr (records::isRecord<M>) {
    durationsFromText<M>(slot);
  } else if constexpr (records::IsVector<M>::value) {
    if (!slot.is_array()) return;
    for (auto& e : slot) durationField<typename M::value_type>(e);
  } else if constexpr (records::IsMap<M>::value) {
    if (!slot.is_object()) return;
    for (auto& [k, e] : slot.items()) durationField<typename M::mapped_type>(e);
  } else if constexpr (IsOptional<M>::value) {
    durationField<typename M::value_type>(slot);
  }
}

template <class T, class M>
void durationKey(json::Value& node, const records::Field<T, M>& f) {
  if (f.omit == records::Omit::Inline) {
    if constexpr (records::isRecord<M>) durationsFromText<M>(node);
    return;
  }
  auto it = node.find(f.key);
  if (it != node.end()) durationField<M>(*it);
}

}  // namespace detail

// Rewrites, in the tree of a T, every duration given as Go duration text to
// its nanoseconds, through nested records, lists, maps and optionals.
template <class T>
void durationsFromText(json::Value& node) {
  if (!node.is_object()) return;
  std::apply([&](const auto&... f) { (detail::durationKey(node, f), ...); },
             kelvoRecordFields(static_cast<const T*>(nullptr)));
}

}  // namespace kelvo::wire
