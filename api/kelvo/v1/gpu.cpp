#include "api/kelvo/v1/gpu.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {
namespace {

// strconv.ParseInt(s, 10, 32): an optional sign, decimal digits, no blanks.
std::optional<std::int32_t> parseInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::string GPURequest::String() const {
  std::string out;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i > 0) out += ',';
    out += type[i];
  }
  if (exact) out += '!';
  out += ':';
  out += std::to_string(count);
  return out;
}

std::string gpuRequestText(const GPURequest* r) { return r == nullptr ? "" : r->String(); }

Status parseGPURequestText(std::string_view text, GPURequest& r) {
  r = GPURequest{};
  r.count = 1;
  std::string_view head = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    head = text.substr(0, colon);
    auto count = parseInt32(text.substr(colon + 1));
    if (!count) {
      return fail(newError("gpu " + gotext::quote(text) + ": the count after ':' must be a number"));
    }
    if (*count <= 0) {
      return fail(newError("gpu " + gotext::quote(text) + ": the count after ':' must be 1, 2, 4 or 8"));
    }
    r.count = *count;
  }
  if (!head.empty() && head.back() == '!') {
    r.exact = true;
    head.remove_suffix(1);
  }
  if (!head.empty()) r.type = {std::string(head)};
  return {};
}

}  // namespace kelvo::api::v1

namespace kelvo::records {

using api::v1::GPURequest;
using api::v1::SecretMount;

void Codec<GPURequest>::encode(const GPURequest& v, nlohmann::ordered_json& out) {
  RecordCodec<GPURequest>::encode(v, out);
}

Status Codec<GPURequest>::decode(const nlohmann::json& in, GPURequest& v, DecodeContext& ctx) {
  // A null reads as the empty text, as decoding null into a string succeeds.
  if (in.is_string() || in.is_null()) {
    return api::v1::parseGPURequestText(in.is_null() ? "" : in.get_ref<const std::string&>(), v);
  }
  // An explicit count of 0 would silently mean one GPU; refuse it. A probe
  // that cannot read the count leaves the error to the plain decoding.
  if (in.is_object()) {
    auto it = in.find("count");
    if (it != in.end() && it->is_number_integer() && it->get<std::int64_t>() == 0) {
      return fail(newError(
          "gpu.count 0: the count must be 1, 2, 4 or 8; omit it for one GPU, or omit gpu for no GPU"));
    }
  }
  return RecordCodec<GPURequest>::decode(in, v, ctx);
}

void Codec<SecretMount>::encode(const SecretMount& v, nlohmann::ordered_json& out) {
  RecordCodec<SecretMount>::encode(v, out);
}

Status Codec<SecretMount>::decode(const nlohmann::json& in, SecretMount& v, DecodeContext& ctx) {
  if (in.is_string() || in.is_null()) {
    v.name = in.is_string() ? in.get<std::string>() : "";
    v.version.reset();
    return {};
  }
  return RecordCodec<SecretMount>::decode(in, v, ctx);
}

}  // namespace kelvo::records

KELVO_RECORD_CODEC(kelvo::api::v1::GPURequest);
KELVO_RECORD_CODEC(kelvo::api::v1::SecretMount);
