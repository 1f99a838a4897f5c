// The configuration sections of the deployment itself: the environment,
// database, logging, listeners, object storage and key encryption
// (Platform), the ops and node listeners, the API's origins, sign-in, the
// image registry, webhook egress and the Workspace browser ingress.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/config/keys.h"
#include "internal/netaddr/netaddr.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace kelvo::config {

// The development user-content domain: resolves to loopback, owned by nobody.
inline constexpr const char* kDevUserContentDomain = "usercontent.localhost";

struct Database {
  std::string URL;
  std::int32_t MaxConns = 0;
  // The pool size: MaxConns when above 0, else the roles' budgets summed
  // (api 8, controller 12, gateway 6, inference 4), at least 2.
  std::int32_t PoolSize(const std::vector<Role>& roles) const;
  static Keys<Database> keys();
};

struct Telemetry {
  config::LogLevel LogLevel = config::LogLevel::Info;
  std::string SentryDSN;
  static Keys<Telemetry> keys();
};

struct Listen {
  std::string HTTP;
  std::string Metrics;
  static Keys<Listen> keys();
};

struct ObjStore {
  std::string Endpoint, Region, AccessKeyID, SecretAccessKey, BucketPrefix, R2AccountID, R2APIToken;
  // The bucket prefix, "-" and name.
  std::string Bucket(std::string_view name) const;
  static Keys<ObjStore> keys();
};

struct Crypto {
  std::string KeyURI;
  std::vector<std::string> Peppers;
  // The development key and pepper, used only in the local environment.
  std::string DevKeyURI;
  std::string DevPepper;
  // In the local environment an empty key URI and pepper list become the
  // development ones; otherwise unchanged.
  Crypto Effective(const Environment& env) const;
  static Keys<Crypto> keys();
};

struct Platform {
  Environment Env;
  config::Database Database;
  config::Telemetry Telemetry;
  config::Listen Listen;
  config::ObjStore ObjStore;
  config::Crypto Crypto;
  Status Validate() const;
  static Keys<Platform> keys();
};

struct OpsListen {
  std::string Addr;
  static Keys<OpsListen> keys();
};

struct GatewayListen {
  std::string Node, Internal;
  static Keys<GatewayListen> keys();
};

struct Core {
  std::string WatchDatabaseURL;
  std::vector<std::string> CORSOrigins;
  std::string PublicAPIURL;
  Status Validate() const;
  static Keys<Core> keys();
};

struct Auth {
  std::string URL, JWKSURL, Issuer;
  // The JWKS URL, else the base URL's "/.well-known/jwks.json", else "".
  std::string JWKS() const;
  Status Validate() const;
  // Outside the local environment sign-in must be configured.
  Status RequiredFor(const Environment& env) const;
  static Keys<Auth> keys();
};

struct Registry {
  std::string Host, SigningKey;
  bool Enabled() const { return !Host.empty() && !SigningKey.empty(); }
  // The ECDSA key of the first PEM block (SEC 1, else PKCS #8; NIST curves).
  Result<std::shared_ptr<EVP_PKEY>> Key() const;
  Status Validate() const;
  static Keys<Registry> keys();
};

struct Webhooks {
  std::vector<std::string> AllowPrefixes;
  Result<std::vector<netaddr::Prefix>> Prefixes() const;
  Status Validate() const;
  static Keys<Webhooks> keys();
};

struct Workspaces {
  std::string UserContentDomain;
  std::string Domain(const Environment& env) const;
  Status Validate() const;
  static Keys<Workspaces> keys();
};

struct WorkspaceEdgeSpec {
  std::string Domain, BackendOrigin, Key;
};
struct WorkspaceEdge {
  WorkspaceEdgeSpec Edge;
  Status Validate() const;
  static Keys<WorkspaceEdge> keys();
};

struct WorkspaceEdgeAccountSpec {
  std::string AccountID, APIToken;
};
struct WorkspaceEdgeAccount {
  WorkspaceEdgeAccountSpec Account;
  Status Validate() const;
  static Keys<WorkspaceEdgeAccount> keys();
};

// The strict decoders of the edge settings: empty or white space leaves the
// record unchanged; else exactly one object of the record's keys.
Status decodeWorkspaceEdgeSpec(std::string_view text, WorkspaceEdgeSpec& out);
Status decodeWorkspaceEdgeAccountSpec(std::string_view text, WorkspaceEdgeAccountSpec& out);

// An http(s) URL with a host and a path of "" or "/" only.
bool isOrigin(std::string_view s);

}  // namespace kelvo::config
