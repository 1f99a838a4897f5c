#include "internal/kube/meta.h"

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"
#include "internal/records/codec.h"

namespace kelvo::kube {

std::string Time::String() const { return t_ ? gotext::formatRFC3339(*t_) : ""; }

std::string Duration::String() const { return gotext::formatDuration(d); }

}  // namespace kelvo::kube

namespace kelvo::records {

void Codec<kube::Time>::encode(const kube::Time& v, nlohmann::ordered_json& out) {
  if (v.isZero()) {
    out = nullptr;
    return;
  }
  out = v.String();
}

Status Codec<kube::Time>::decode(const nlohmann::json& in, kube::Time& v, DecodeContext& ctx) {
  if (in.is_null()) {
    v = kube::Time();
    return {};
  }
  if (!in.is_string()) return fail(typeError(ctx, jsonKindOf(in), "string"));
  auto t = gotext::parseRFC3339Instant(in.get<std::string>());
  if (!t) return fail(t.error());
  v = kube::Time(*t);
  return {};
}

void Codec<kube::Duration>::encode(const kube::Duration& v, nlohmann::ordered_json& out) {
  out = v.String();
}

Status Codec<kube::Duration>::decode(const nlohmann::json& in, kube::Duration& v,
                                     DecodeContext& ctx) {
  if (in.is_null()) return {};
  if (!in.is_string()) return fail(typeError(ctx, jsonKindOf(in), "string"));
  auto d = gotext::parseDuration(in.get<std::string>());
  if (!d) return fail(d.error());
  v.d = *d;
  return {};
}

}  // namespace kelvo::records

KELVO_RECORD_CODEC(kelvo::kube::ObjectMeta);
KELVO_RECORD_CODEC(kelvo::kube::ListMeta);
KELVO_RECORD_CODEC(kelvo::kube::TypeMeta);
KELVO_RECORD_CODEC(kelvo::kube::Condition);
KELVO_RECORD_CODEC(kelvo::kube::Time);
KELVO_RECORD_CODEC(kelvo::kube::Duration);
