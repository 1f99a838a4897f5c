// The EnrollmentToken kind of kelvo.dev/v1: how a host joins a Pool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Splits a token into what is asked for, a pool with optional labels and lifetime, and what is
// reported back in the status. The lifetime is a duration in the spec, while the status holds a
// point in time, so one cannot be copied into the other without a starting time.
struct EnrollmentTokenSpec {
  std::string Pool;
  // A std::map holds one value per key in sorted order, so insertion order does not affect
  // equality.
  std::map<std::string, std::string> Labels;
  std::optional<kube::GoDuration> TTL;
  friend bool operator==(const EnrollmentTokenSpec&, const EnrollmentTokenSpec&) = default;
};
KELVO_RECORD(EnrollmentTokenSpec,
  KELVO_FIELD(Pool, "pool", Always),
  KELVO_FIELD(Labels, "labels", Empty),
  KELVO_FIELD(TTL, "ttl", Empty));

struct EnrollmentTokenStatus {
  kube::Time ExpirationTime;
  // nullopt records no use; ExpirationTime, by contrast, is a plain member and cannot be absent.
  std::optional<kube::Time> UsedTime;
  std::string Node;
  std::string Token;
  std::string InstallCommand;
  friend bool operator==(const EnrollmentTokenStatus&, const EnrollmentTokenStatus&) = default;
};
KELVO_RECORD(EnrollmentTokenStatus,
  KELVO_FIELD(ExpirationTime, "expirationTime", Always),
  KELVO_FIELD(UsedTime, "usedTime", Empty),
  KELVO_FIELD(Node, "node", Empty),
  KELVO_FIELD(Token, "token", Empty),
  KELVO_FIELD(InstallCommand, "installCommand", Empty));

struct EnrollmentToken : Object<EnrollmentTokenSpec, EnrollmentTokenStatus> {
  static constexpr const char* kKind = "EnrollmentToken";
};
KELVO_KIND(EnrollmentToken);
struct EnrollmentTokenList : List<EnrollmentToken> {
  static constexpr const char* kKind = "EnrollmentTokenList";
};
KELVO_KIND(EnrollmentTokenList);

// Registers EnrollmentToken, EnrollmentTokenList under kelvo.dev/v1.
Status addEnrollmentTokenKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
