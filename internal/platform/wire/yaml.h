// YAML forms of the dialect's records (internal/platform/wire/wire.h). The
// YAML layer reads a document into a JSON tree; go-yaml then accepts a
// duration either as an integer of nanoseconds or as Go duration text
// ("1h30m", "250ms"), which the JSON form does not. durationsFromText turns
// such texts into integers so the record's JSON decoder reads the tree.
// Writing stays integers of nanoseconds, as in JSON.
//
// Include only from .cpp files: it needs the records engine's codecs.
#pragma once

#include <string>

#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/platform/wire/wire.h"
#include "internal/records/fields.h"

namespace kelvo::wire {

namespace detail {

// Walks the tree of a value of the given type alongside the type's codec.
inline void durationsFromText(const records::TypeOps& ops, json::Value& slot) {
  if (&ops == &records::Codec<Duration>::ops()) {
    if (!slot.is_string()) return;
    // A text that is no duration stays a string, so decoding reports the
    // field with the engine's type error.
    if (auto d = gotext::parseDuration(slot.get_ref<const std::string&>())) slot = static_cast<std::int64_t>(d->count());
    return;
  }
  if (ops.record != nullptr) {
    if (!slot.is_object()) return;
    const records::RecordDesc& d = *ops.record;
    for (std::size_t i = 0; i < d.count; ++i) {
      const records::FieldDesc& f = d.fields[i];
      if (f.omit == records::Omit::Skip) continue;
      if (f.omit == records::Omit::Inline) {
        durationsFromText(f.ops(), slot);
      } else if (auto it = slot.find(f.key); it != slot.end()) {
        durationsFromText(f.ops(), *it);
      }
    }
    return;
  }
  if (ops.element == nullptr) return;
  if (ops.shape == records::TypeOps::Shape::List) {
    if (!slot.is_array()) return;
    for (auto& e : slot) durationsFromText(ops.element(), e);
  } else if (ops.shape == records::TypeOps::Shape::Map) {
    if (!slot.is_object()) return;
    for (auto& [k, e] : slot.items()) durationsFromText(ops.element(), e);
  } else {
    durationsFromText(ops.element(), slot);  // an optional
  }
}

}  // namespace detail

// Rewrites, in the tree of a T, every duration given as Go duration text to
// its nanoseconds, through nested records, lists, maps and optionals.
template <class T>
void durationsFromText(json::Value& node) {
  detail::durationsFromText(records::Codec<T>::ops(), node);
}

}  // namespace kelvo::wire
