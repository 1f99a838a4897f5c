// The ServiceAccount kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using ServiceAccountSpec = RawObject;
using ServiceAccountStatus = RawObject;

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
