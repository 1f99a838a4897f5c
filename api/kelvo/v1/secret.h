// The Secret kind of kelvo.dev/v1: versioned secret data, and its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// The same value has a different form in each map: the bytes of "abc" are "YWJj" on the wire in
// Data and "abc" in StringData. Comparison does not convert between them, so a value moved from
// one map to the other makes the specs unequal.
struct SecretSpec {
  std::string Type;
  std::map<std::string, records::Bytes> Data;  // Base64 on the wire; never printed
  std::map<std::string, std::string> StringData;  // plain text on the wire; never printed
  friend bool operator==(const SecretSpec&, const SecretSpec&) = default;
};
KELVO_RECORD(SecretSpec,
  KELVO_FIELD(Type, "type", Empty),
  KELVO_FIELD(Data, "data", Empty),
  KELVO_FIELD(StringData, "stringData", Empty));

// Describes one version by number, time, author and key names; the values themselves have no field
// here.
struct SecretVersionInfo {
  std::int32_t Version = 0;
  kube::Time CreateTime;
  std::string CreatedBy;
  std::vector<std::string> Keys;
  friend bool operator==(const SecretVersionInfo&, const SecretVersionInfo&) = default;
};
KELVO_RECORD(SecretVersionInfo,
  KELVO_FIELD(Version, "version", Always),
  KELVO_FIELD(CreateTime, "createTime", Always),
  KELVO_FIELD(CreatedBy, "createdBy", Empty),
  KELVO_FIELD(Keys, "keys", Empty));

// Also limited to metadata: key names appear, secret values do not. Keep it so when adding fields,
// since a status is read more widely than a spec is written.
struct SecretStatus {
  std::string Phase;
  std::string Reason;
  // Starts at 0 and is marked Empty, whereas the Version inside each SecretVersionInfo is marked
  // Always.
  std::int32_t Version = 0;
  std::vector<std::string> Keys;
  std::vector<SecretVersionInfo> Versions;
  // Unset means no use is recorded, which a plain time could not say without a special value.
  std::optional<kube::Time> LastUsedTime;
  friend bool operator==(const SecretStatus&, const SecretStatus&) = default;
};
KELVO_RECORD(SecretStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Version, "version", Empty),
  KELVO_FIELD(Keys, "keys", Empty),
  KELVO_FIELD(Versions, "versions", Empty),
  KELVO_FIELD(LastUsedTime, "lastUsedTime", Empty));

struct Secret : Object<SecretSpec, SecretStatus> {
  static constexpr const char* kKind = "Secret";
};
KELVO_KIND(Secret);
struct SecretList : List<Secret> {
  static constexpr const char* kKind = "SecretList";
};
KELVO_KIND(SecretList);

// Registers Secret, SecretList under kelvo.dev/v1.
Status addSecretKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
