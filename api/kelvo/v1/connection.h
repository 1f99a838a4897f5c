// The Connection kind of kelvo.dev/v1: a connection to an outside service
// (Neon, W&B or S3).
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

// Describes a connection as a spec and a status, each a plain struct followed by a KELVO_RECORD
// that ties its members to their external keys. ConnectionSpec has one optional block per service
// beside a plain Type string, and the types themselves set no link between Type and the blocks.
// Object and List wrap these records into the two kinds that addConnectionKinds gives to a scheme.
// A member added without a KELVO_FIELD line would count in operator== but have no key in its
// record.
struct NeonConnection {
  std::string Branch;
  friend bool operator==(const NeonConnection&, const NeonConnection&) = default;
};
KELVO_RECORD(NeonConnection,
  KELVO_FIELD(Branch, "branch", Empty));

struct WandBConnection {
  std::string Entity;
  std::string Project;
  // Starts false, so a value built without touching it equals one where Live was set to false.
  bool Live = false;
  friend bool operator==(const WandBConnection&, const WandBConnection&) = default;
};
KELVO_RECORD(WandBConnection,
  KELVO_FIELD(Entity, "entity", Always),
  KELVO_FIELD(Project, "project", Always),
  KELVO_FIELD(Live, "live", Empty));

// Bucket and Region are marked Always, Prefix and Endpoint Empty. All four are plain strings, so
// an unset member and an empty one are the same value.
struct S3Connection {
  std::string Bucket;
  std::string Prefix;
  std::string Region;
  std::string Endpoint;
  friend bool operator==(const S3Connection&, const S3Connection&) = default;
};
KELVO_RECORD(S3Connection,
  KELVO_FIELD(Bucket, "bucket", Always),
  KELVO_FIELD(Prefix, "prefix", Empty),
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(Endpoint, "endpoint", Empty));

struct ConnectionSpec {
  std::string Type;
  std::string Secret;
  std::string Scope;
  // An absent block differs from a present one with nothing in it: nullopt does not equal
  // NeonConnection{}. Test for presence before reading through any of these three.
  std::optional<NeonConnection> Neon;
  std::optional<WandBConnection> WandB;
  std::optional<S3Connection> S3;
  // Separate from the Region inside S3; setting one leaves the other as it was.
  std::string Region;
  friend bool operator==(const ConnectionSpec&, const ConnectionSpec&) = default;
};
KELVO_RECORD(ConnectionSpec,
  KELVO_FIELD(Type, "type", Always),
  KELVO_FIELD(Secret, "secret", Empty),
  KELVO_FIELD(Scope, "scope", Empty),
  KELVO_FIELD(Neon, "neon", Empty),
  KELVO_FIELD(WandB, "wandb", Empty),
  KELVO_FIELD(S3, "s3", Empty),
  KELVO_FIELD(Region, "region", Empty));

struct GitHubInstallation {
  std::string Account;
  std::int64_t InstallationID = 0;
  // Order counts in the comparison: {"a", "b"} and {"b", "a"} are unequal.
  std::vector<std::string> Repositories;
  friend bool operator==(const GitHubInstallation&, const GitHubInstallation&) = default;
};
KELVO_RECORD(GitHubInstallation,
  KELVO_FIELD(Account, "account", Always),
  KELVO_FIELD(InstallationID, "installationId", Always),
  KELVO_FIELD(Repositories, "repositories", Empty));

struct ConnectionStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  std::vector<std::string> EgressHosts;
  // nullopt means no time is recorded, so no special time value has to stand for that.
  std::optional<kube::Time> LastVerifiedTime;
  std::string InstallURL;
  std::string ExternalID;
  std::optional<GitHubInstallation> GitHub;
  friend bool operator==(const ConnectionStatus&, const ConnectionStatus&) = default;
};
KELVO_RECORD(ConnectionStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(EgressHosts, "egressHosts", Empty),
  KELVO_FIELD(LastVerifiedTime, "lastVerifiedTime", Empty),
  KELVO_FIELD(InstallURL, "installURL", Empty),
  KELVO_FIELD(ExternalID, "externalId", Empty),
  KELVO_FIELD(GitHub, "github", Empty));

struct Connection : Object<ConnectionSpec, ConnectionStatus> {
  static constexpr const char* kKind = "Connection";
};
KELVO_KIND(Connection);
struct ConnectionList : List<Connection> {
  static constexpr const char* kKind = "ConnectionList";
};
KELVO_KIND(ConnectionList);

// Registers Connection, ConnectionList under kelvo.dev/v1.
Status addConnectionKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
