#include "api/kelvo/v1/object.h"

#include <nlohmann/json.hpp>

#include "internal/json/json.h"
#include "internal/records/codec.h"

namespace kelvo::records {

void Codec<api::v1::RawObject>::encode(const api::v1::RawObject& v, nlohmann::ordered_json& out) {
  if (v.json.empty()) {
    out = nlohmann::ordered_json::object();
    return;
  }
  auto tree = json::parseOrdered(v.json);
  out = tree ? std::move(*tree) : nlohmann::ordered_json::object();
}

Status Codec<api::v1::RawObject>::decode(const nlohmann::json& in, api::v1::RawObject& v,
                                         DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_object()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
  v.json = in.empty() ? "" : json::write(in, json::WriteOptions{"", "", false});
  return {};
}

}  // namespace kelvo::records
