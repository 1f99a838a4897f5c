// The CloudAccount kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using CloudAccountSpec = RawObject;
using CloudAccountStatus = RawObject;

struct CloudAccount : Object<CloudAccountSpec, CloudAccountStatus> {
  static constexpr const char* kKind = "CloudAccount";
};
KELVO_KIND(CloudAccount);
struct CloudAccountList : List<CloudAccount> {
  static constexpr const char* kKind = "CloudAccountList";
};
KELVO_KIND(CloudAccountList);

// Registers CloudAccount, CloudAccountList under kelvo.dev/v1.
Status addCloudAccountKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
