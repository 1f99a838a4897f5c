// The common shape of every kelvo.dev/v1 object and list: type meta inline,
// metadata, spec and status, each always written.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "internal/kube/meta.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// The spec or status of a kind that has none.
struct None {
  friend bool operator==(const None&, const None&) = default;
};

// A spec or status whose records are not modelled as typed records: it keeps
// the JSON object it was decoded from, exactly as written ("" for an empty
// one, which is written as {}).
struct RawObject {
  std::string json;
  friend bool operator==(const RawObject&, const RawObject&) = default;
};

template <class Spec, class Status>
struct Object {
  kube::TypeMeta typeMeta;
  kube::ObjectMeta metadata;
  [[no_unique_address]] Spec spec{};
  [[no_unique_address]] Status status{};
  friend bool operator==(const Object&, const Object&) = default;
};

// The field list of every kind: a kind without a spec or status (None)
// has no such key at all.
KELVO_OFFSETS_BEGIN
template <class Spec, class Status>
constexpr auto kelvoRecordFields(const Object<Spec, Status>*) {
  using Self = Object<Spec, Status>;
  constexpr bool hasSpec = !std::is_same_v<Spec, None>;
  constexpr bool hasStatus = !std::is_same_v<Status, None>;
  constexpr auto typeMeta = KELVO_FIELD(typeMeta, "", Inline);
  constexpr auto metadata = KELVO_FIELD(metadata, "metadata", Always);
  if constexpr (hasSpec && hasStatus) {
    return records::fieldArray("", false, typeMeta, metadata, KELVO_FIELD(spec, "spec", Always),
                               KELVO_FIELD(status, "status", Always));
  } else if constexpr (hasSpec) {
    return records::fieldArray("", false, typeMeta, metadata, KELVO_FIELD(spec, "spec", Always));
  } else if constexpr (hasStatus) {
    return records::fieldArray("", false, typeMeta, metadata, KELVO_FIELD(status, "status", Always));
  } else {
    return records::fieldArray("", false, typeMeta, metadata);
  }
}
KELVO_OFFSETS_END

template <class T>
struct List {
  kube::TypeMeta typeMeta;
  kube::ListMeta metadata;
  std::vector<T> items;
  friend bool operator==(const List&, const List&) = default;
};

KELVO_OFFSETS_BEGIN
template <class T>
constexpr auto kelvoRecordFields(const List<T>*) {
  using Self = List<T>;
  return records::fieldArray("", false, KELVO_FIELD(typeMeta, "", Inline), KELVO_FIELD(metadata, "metadata", Always),
                             KELVO_FIELD(items, "items", NonNull));
}
KELVO_OFFSETS_END

}  // namespace kelvo::api::v1

namespace kelvo::records {

// A JSON object kept as the text it was read from; an empty one is {}.
template <>
struct Codec<api::v1::RawObject> {
  static const TypeOps& ops();
};

}  // namespace kelvo::records
