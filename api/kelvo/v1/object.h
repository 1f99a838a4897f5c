// The common shape of every kelvo.dev/v1 object and list: type meta inline,
// metadata, spec and status, each always written.
#pragma once

#include <string>
#include <tuple>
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
// the JSON object it was decoded from (compact text; "" for an empty one,
// which is written as {}).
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

template <class Spec, class Status>
constexpr auto kelvoRecordFields(const Object<Spec, Status>*) {
  using Self = Object<Spec, Status>;
  auto common = std::make_tuple(KELVO_FIELD(typeMeta, "", Inline), KELVO_FIELD(metadata, "metadata", Always));
  auto withSpec = [&] {
    if constexpr (std::is_same_v<Spec, None>) {
      return common;
    } else {
      return std::tuple_cat(common, std::make_tuple(KELVO_FIELD(spec, "spec", Always)));
    }
  }();
  if constexpr (std::is_same_v<Status, None>) {
    return withSpec;
  } else {
    return std::tuple_cat(withSpec, std::make_tuple(KELVO_FIELD(status, "status", Always)));
  }
}

template <class T>
struct List {
  kube::TypeMeta typeMeta;
  kube::ListMeta metadata;
  std::vector<T> items;
  friend bool operator==(const List&, const List&) = default;
};

template <class T>
constexpr auto kelvoRecordFields(const List<T>*) {
  using Self = List<T>;
  return std::make_tuple(KELVO_FIELD(typeMeta, "", Inline), KELVO_FIELD(metadata, "metadata", Always),
                         KELVO_FIELD(items, "items", NonNull));
}

}  // namespace kelvo::api::v1

namespace kelvo::records {

template <>
struct Codec<api::v1::RawObject> {
  static std::string typeName() { return "object"; }
  static bool empty(const api::v1::RawObject&) { return false; }
  static void encode(const api::v1::RawObject& v, nlohmann::ordered_json& out);
  static Status decode(const nlohmann::json& in, api::v1::RawObject& v, DecodeContext& ctx);
};

}  // namespace kelvo::records
