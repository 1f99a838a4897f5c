// GPU requests and secret mounts: records that also read a short text form
// ("H100!:8", a bare secret name). Encoding always writes the object form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/kube/quantity.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

struct GPURequest {
  std::vector<std::string> type;
  bool exact = false;
  std::int32_t count = 0;  // 0 in the object form means one GPU
  std::optional<kube::Quantity> minMemory;
  std::string interconnect;

  // Types joined with ",", "!" when exact, ":" and the count (always written).
  std::string String() const;
  friend bool operator==(const GPURequest&, const GPURequest&) = default;
};
KELVO_RECORD(GPURequest,
  KELVO_FIELD(type, "type", Empty),
  KELVO_FIELD(exact, "exact", Empty),
  KELVO_FIELD(count, "count", Empty),
  KELVO_FIELD(minMemory, "minMemory", Empty),
  KELVO_FIELD(interconnect, "interconnect", Empty));

// The text of a possibly absent request: "" when absent.
std::string gpuRequestText(const GPURequest* r);

// Reads the text form into r (resetting it first). Errors:
// `gpu "X": the count after ':' must be a number` and
// `gpu "X": the count after ':' must be 1, 2, 4 or 8`.
Status parseGPURequestText(std::string_view text, GPURequest& r);

struct SecretMount {
  std::string name;
  std::optional<std::int32_t> version;
  friend bool operator==(const SecretMount&, const SecretMount&) = default;
};
KELVO_RECORD(SecretMount,
  KELVO_FIELD(name, "name", Always),
  KELVO_FIELD(version, "version", Empty));

}  // namespace kelvo::api::v1

namespace kelvo::records {

// A JSON string in the text form, else the object form; an object with
// "count": 0 is refused.
template <>
struct Codec<api::v1::GPURequest> {
  static const TypeOps& ops();
};

// A JSON string is the secret's name; otherwise the object form.
template <>
struct Codec<api::v1::SecretMount> {
  static const TypeOps& ops();
};

}  // namespace kelvo::records
