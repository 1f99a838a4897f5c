// The ServiceAccount kind of kelvo.dev/v1: a non-personal identity with
// scopes, and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Scopes is a vector, so order and repeats count in comparison: "a:read" then "b:read" is not
// equal to the reverse. Code that looks for a real change of rights has to compare them as sets.
struct ServiceAccountSpec {
  std::vector<std::string> Scopes;
  std::string Description;
  friend bool operator==(const ServiceAccountSpec&, const ServiceAccountSpec&) = default;
};
KELVO_RECORD(ServiceAccountSpec,
  KELVO_FIELD(Scopes, "scopes", Empty),
  KELVO_FIELD(Description, "description", Empty));

// An unset time is the starting state and means no use is recorded; test it before reading.
struct ServiceAccountStatus {
  std::optional<kube::Time> LastUsedTime;
  friend bool operator==(const ServiceAccountStatus&, const ServiceAccountStatus&) = default;
};
KELVO_RECORD(ServiceAccountStatus,
  KELVO_FIELD(LastUsedTime, "lastUsedTime", Empty));

// Both halves are marked Empty throughout, so an account with no scopes, no description and no
// recorded use is still a valid value of this type.
struct ServiceAccount : Object<ServiceAccountSpec, ServiceAccountStatus> {
  static constexpr const char* kKind = "ServiceAccount";
};
KELVO_KIND(ServiceAccount);
struct ServiceAccountList : List<ServiceAccount> {
  static constexpr const char* kKind = "ServiceAccountList";
};
KELVO_KIND(ServiceAccountList);

// Registers ServiceAccount, ServiceAccountList under kelvo.dev/v1.
Status addServiceAccountKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
