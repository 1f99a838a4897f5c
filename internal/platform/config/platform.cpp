/*
 * Declares the variables of the platform's own sections, from database and key material to
 * sign-in, image registry and browser access to Workspaces, and checks their values. Each keys()
 * table tells bindSection how to fill a record; Validate then tests the filled record without
 * changing it. Answers that depend on the deployment are not written back: Crypto::Effective,
 * Workspaces::Domain and Auth::RequiredFor take the environment as an argument, so reading the raw
 * fields misses the local fallbacks. Optional settings pass when empty, and settings that work
 * only as a pair must be set together.
 */
#include "internal/platform/config/platform.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/platform/config/jsonfields.h"

namespace kelvo::config {

namespace {

// The development key-encryption key and token pepper: fixed values for the
// local environment only, overridable like any setting.
constexpr const char* kDevKeyURI = "local://Uf6yHpkzS2EWWTobRC2J14Y1tPe7YQxCSnklFKRIHIA=";
constexpr const char* kDevPepper = "1:eUMmUNL65/cKXbDecoMR5MSjlw0TUndCiI4pFOcWV79+uEY=";
// Cloudflare's Workers domain, under which each account has its subdomain.
constexpr std::string_view kWorkersDomain = "workers.dev";
// This origin and the next serve only as samples in error messages; no setting falls back to them.
constexpr const char* kExampleAPIOrigin = "https://api.kelvo.dev";
constexpr const char* kExampleConsoleOrigin = "https://console.kelvo.dev";

// Shorthand for the tables below: a key with S has its value left out of bindKey's error messages.
constexpr KeyFlags S{.secret = true};
constexpr KeyFlags none{};
KeyFlags def(const char* d) { return KeyFlags{.def = d}; }

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  // The size test must come first: with a shorter s the unsigned subtraction would wrap and substr
  // would throw.
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

bool postgresURL(std::string_view s) {
  // Only the scheme is compared, so a text that parses but has another scheme fails, as does the
  // empty string.
  auto u = netaddr::parseURL(s);
  return u && (u->Scheme == "postgres" || u->Scheme == "postgresql");
}

bool httpURLWithHost(std::string_view s) {
  auto u = netaddr::parseURL(s);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

// True for the empty string, so a caller that needs digits must check the length as well.
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// One DNS label: 1 to 63 lower-case letters, digits or hyphens, beginning
// and ending with a letter or digit.
bool dnsLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// "^[a-z0-9][a-z0-9.-]*\.[a-z]{2,}$"
bool edgeHost(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= '0' && s[0] <= '9'))) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  auto dot = s.rfind('.');
  // The part after the last dot needs at least two characters, and the loop below admits letters
  // only: `gw.example.com` passes, `gw.example.c` and `gw.example.c0m` do not.
  if (dot == std::string_view::npos || dot == 0 || s.size() - dot - 1 < 2) return false;
  for (char c : s.substr(dot + 1)) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

bool isOrigin(std::string_view s) {
  auto u = netaddr::parseURL(s);
  // One trailing slash is accepted, since parsing then gives the path "/"; a longer path is
  // refused.
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty() && (u->Path.empty() || u->Path == "/");
}

// ---- Platform and its records ----

Keys<Database> Database::keys() {
  return {key("URL", &Database::URL, KeyFlags{.required = true, .notEmpty = true, .secret = true},
              "Postgres URL: the pooled session-mode endpoint on port 5432 in the cloud, the compose database locally"),
          key("MAX_CONNS", &Database::MaxConns, def("0"), "pool size override; 0 uses the role budget of PoolSize")};
}

// Sums a budget for each role that runs in the process, unless MaxConns overrides it: api with
// gateway gives 8 + 6 = 14. A role without a budget adds nothing, and a role listed twice counts
// twice. The result is at least 2, also for an empty list.
std::int32_t Database::PoolSize(const std::vector<Role>& roles) const {
  if (MaxConns > 0) return MaxConns;
  std::int32_t n = 0;
  for (const auto& r : roles) {
    if (r == "api") n += 8;
    if (r == "controller") n += 12;
    if (r == "gateway") n += 6;
    if (r == "inference") n += 4;
  }
  return n < 2 ? 2 : n;
}

Keys<Telemetry> Telemetry::keys() {
  return {key("LOG_LEVEL", &Telemetry::LogLevel, def("info"), "minimum log level: debug, info, warn or error"),
          key("SENTRY_DSN", &Telemetry::SentryDSN, S, "Sentry DSN; empty disables error reporting")};
}

Keys<Listen> Listen::keys() {
  return {key("HTTP_ADDR", &Listen::HTTP, def(":8080"),
              "public HTTP listener: API, gateway client streams, inference and health"),
          key("METRICS_ADDR", &Listen::Metrics, def(":9100"), "Prometheus metrics listener")};
}

Keys<ObjStore> ObjStore::keys() {
  return {
      key("ENDPOINT", &ObjStore::Endpoint, none,
          "S3 API endpoint; empty uses AWS S3; for Cloudflare R2 the account's R2 endpoint"),
      key("REGION", &ObjStore::Region, def("auto"), "S3 signing region; R2 uses auto"),
      key("ACCESS_KEY_ID", &ObjStore::AccessKeyID, S, "access key id; empty uses the AWS default credential chain"),
      key("SECRET_ACCESS_KEY", &ObjStore::SecretAccessKey, S, "secret access key"),
      key("BUCKET_PREFIX", &ObjStore::BucketPrefix, KeyFlags{.required = true, .notEmpty = true},
          "bucket name prefix; the buckets are the prefix followed by -data, -logs, -ephemeral, -registry and -releases"),
      key("R2_ACCOUNT_ID", &ObjStore::R2AccountID, none,
          "Cloudflare account id; when set, temporary storage credentials are issued through R2 instead of the AWS "
          "security token service"),
      key("R2_API_TOKEN", &ObjStore::R2APIToken, S, "Cloudflare API token allowed to create R2 temporary credentials"),
  };
}

// Puts the hyphen in itself, so both the prefix and the name come without one: prefix `acme` and
// name `logs` give `acme-logs`.
std::string ObjStore::Bucket(std::string_view name) const { return BucketPrefix + "-" + std::string(name); }

Keys<Crypto> Crypto::keys() {
  // The two development values are bound in every environment, through their defaults, but
  // Effective uses them only in the local one.
  return {
      key("KMS_KEY_URI", &Crypto::KeyURI, S,
          "key-encryption key: an aws-kms:// URI of a KMS key in the cloud, local:// with the standard Base64 form of "
          "32 bytes locally; empty uses the development key when the environment is local"),
      key("TOKEN_PEPPERS", &Crypto::Peppers, KeyFlags{.list = true, .secret = true},
          "token HMAC peppers, each a version, \":\" and standard Base64, KMS-encrypted in the cloud; the highest "
          "version signs new tokens; empty uses the development pepper when the environment is local"),
      key("DEV_KMS_KEY_URI", &Crypto::DevKeyURI, KeyFlags{.def = kDevKeyURI, .secret = true},
          "the development key-encryption key that the local environment uses when KELVO_KMS_KEY_URI is empty"),
      key("DEV_TOKEN_PEPPER", &Crypto::DevPepper, KeyFlags{.def = kDevPepper, .secret = true},
          "the development token pepper that the local environment uses when KELVO_TOKEN_PEPPERS is empty"),
  };
}

// Returns a copy with the development values filled in where the local environment left a setting
// empty. Elsewhere the copy equals the record, so a missing key or pepper stays empty and Validate
// can report it. Code that needs the key material should take it from here, not from KeyURI and
// Peppers.
Crypto Crypto::Effective(const Environment& env) const {
  Crypto c = *this;
  if (env != "local") return c;
  if (c.KeyURI.empty()) c.KeyURI = DevKeyURI;
  // The fallback becomes a list of one pepper; a configured list is never mixed with it.
  if (c.Peppers.empty()) c.Peppers = {DevPepper};
  return c;
}

Keys<Platform> Platform::keys() {
  // The order of this table is also the order in which bindSection reports faults.
  Keys<Platform> k;
  k.push_back(key("ENV", &Platform::Env, def("local"),
                  "the deployment: local (compose, continuous integration, tests), staging or prod"));
  // nest puts the prefix before each name of the record, so URL becomes KELVO_DATABASE_URL.
  // Records nested with an empty prefix share one name space with ENV, so their key names must not
  // collide.
  nest(k, "DATABASE_", &Platform::Database, Database::keys());
  nest(k, "", &Platform::Telemetry, Telemetry::keys());
  nest(k, "", &Platform::Listen, Listen::keys());
  nest(k, "OBJSTORE_", &Platform::ObjStore, ObjStore::keys());
  nest(k, "", &Platform::Crypto, Crypto::keys());
  return k;
}

// Gathers every fault before returning, so an operator sees all of them at once. An unknown
// environment does not end the check: the tests below then treat it like any deployment that is
// not local.
Status Platform::Validate() const {
  Faults f;
  if (Env != "local" && Env != "staging" && Env != "prod") {
    f.add("KELVO_ENV=" + gotext::quote(Env) + ": want local, staging or prod");
  }
  if (!postgresURL(Database.URL)) f.add("KELVO_DATABASE_URL: want a postgres:// URL");
  // Zero is valid and is the default: it leaves the size to PoolSize.
  if (Database.MaxConns < 0) f.add("KELVO_DATABASE_MAX_CONNS: must not be negative");
  if (!ObjStore.Endpoint.empty()) {
    auto u = netaddr::parseURL(ObjStore.Endpoint);
    if (!u || u->Host.empty()) f.add("KELVO_OBJSTORE_ENDPOINT: want an http(s) URL");
  }
  // The two emptiness tests differ exactly when one of the pair is set and the other is not.
  if (ObjStore.R2AccountID.empty() != ObjStore.R2APIToken.empty()) {
    f.add("KELVO_OBJSTORE_R2_ACCOUNT_ID and KELVO_OBJSTORE_R2_API_TOKEN: set both or neither");
  }
  // Tests the configured list itself; in the local environment an empty one is filled by
  // Effective.
  if (Env != "local" && Crypto.Peppers.empty()) f.add("KELVO_TOKEN_PEPPERS: required outside KELVO_ENV=local");
  // The type needs its namespace here because the member Crypto hides the type's name inside
  // Platform.
  config::Crypto c = Crypto.Effective(Env);
  if (c.KeyURI.empty()) {
    f.add("KELVO_KMS_KEY_URI: required outside KELVO_ENV=local");
  } else if (hasPrefix(c.KeyURI, "aws-kms://")) {
  } else if (hasPrefix(c.KeyURI, "local://")) {
    if (Env != "local") f.add("KELVO_KMS_KEY_URI: local:// keys are for KELVO_ENV=local only");
  } else {
    f.add("KELVO_KMS_KEY_URI: want aws-kms:// or local://");
  }
  return f.status();
}

// ---- Listeners, API, sign-in, registry, webhooks, Workspaces ----

Keys<OpsListen> OpsListen::keys() { return {key("OPS_ADDR", &OpsListen::Addr, def(":8081"), "ops API listener")}; }

Keys<GatewayListen> GatewayListen::keys() {
  return {key("NODE_ADDR", &GatewayListen::Node, def(":8443"), "node protocol listener"),
          key("INTERNAL_ADDR", &GatewayListen::Internal, def(":9090"), "internal stream-bridge listener")};
}

Keys<Core> Core::keys() {
  return {
      key("WATCH_DATABASE_URL", &Core::WatchDatabaseURL, S,
          "Postgres URL of the watch tailer's single connection, logged in as the database role kelvo_watch; empty "
          "uses the database URL, whose login must then bypass row-level security (compose)"),
      key("CORS_ORIGINS", &Core::CORSOrigins, none,
          "browser origins allowed to call the API: the console and admin applications"),
      key("PUBLIC_API_URL", &Core::PublicAPIURL, none,
          "public origin of the API, which the hosted MCP endpoint's protected-resource metadata and its 401 "
          "challenge name (RFC 9728); empty uses the loopback origin on the port of the public listener when the "
          "environment is local, and leaves the /mcp endpoint unmounted elsewhere"),
  };
}

// Both URLs are optional and checked only when set. Every bad CORS entry gets its own line, so two
// wrong origins give two faults.
Status Core::Validate() const {
  Faults f;
  if (!WatchDatabaseURL.empty() && !postgresURL(WatchDatabaseURL)) {
    f.add("KELVO_WATCH_DATABASE_URL: want a postgres:// URL");
  }
  if (!PublicAPIURL.empty() && !isOrigin(PublicAPIURL)) {
    f.add("KELVO_PUBLIC_API_URL: " + PublicAPIURL + " is not an origin such as " + kExampleAPIOrigin);
  }
  // An empty entry, as `a,,b` produces, is no origin and fails here too.
  for (const auto& o : CORSOrigins) {
    if (!isOrigin(o)) f.add("KELVO_CORS_ORIGINS: " + o + " is not an origin such as " + kExampleConsoleOrigin);
  }
  return f.status();
}

Keys<Auth> Auth::keys() {
  return {
      key("AUTH_URL", &Auth::URL, none,
          "base URL of the Supabase Auth service (a loopback address in compose); empty, which only the local "
          "environment allows, accepts only API keys and ServiceAccount tokens"),
      key("AUTH_JWKS_URL", &Auth::JWKSURL, none,
          "JWKS URL of the sign-in service's signing keys; empty derives it from the base URL"),
      key("AUTH_ISSUER", &Auth::Issuer, none,
          "expected iss claim of user access tokens; required outside the local environment, where empty skips the "
          "issuer check"),
  };
}

// An explicit JWKS URL wins over the one derived from the base URL. An empty result means that
// neither is set, which RequiredFor reports outside the local environment.
std::string Auth::JWKS() const {
  if (!JWKSURL.empty()) return JWKSURL;
  if (!URL.empty()) return URL + "/.well-known/jwks.json";
  return "";
}

Status Auth::Validate() const {
  Faults f;
  // The first pair is spelled out so that the compiler can deduce the list's element type; the
  // others follow from it. Pointers avoid copying the strings.
  for (auto [var, value] : {std::pair<const char*, const std::string*>{"KELVO_AUTH_URL", &URL},
                            {"KELVO_AUTH_JWKS_URL", &JWKSURL},
                            {"KELVO_AUTH_ISSUER", &Issuer}}) {
    if (!value->empty() && !httpURLWithHost(*value)) f.add(std::string(var) + ": want an http(s) URL");
  }
  return f.status();
}

// Separate from Validate because the section holds no environment name: Validate judges only the
// form of the values that are set, while this tells whether the needed ones are there. Setting
// KELVO_AUTH_JWKS_URL alone is enough for the first test, as JWKS() then returns it.
Status Auth::RequiredFor(const Environment& env) const {
  if (env == "local") return {};
  Faults f;
  if (JWKS().empty()) f.add("KELVO_AUTH_URL (or KELVO_AUTH_JWKS_URL) is required outside KELVO_ENV=local");
  if (Issuer.empty()) f.add("KELVO_AUTH_ISSUER is required outside KELVO_ENV=local");
  return f.status();
}

Keys<Registry> Registry::keys() {
  return {key("REGISTRY_HOST", &Registry::Host, none,
              "host of the platform's image registry (a local registry port in compose); empty disables image "
              "builds, mirrors and registry tokens"),
          key("REGISTRY_SIGNING_KEY", &Registry::SigningKey, S,
              "P-256 private key in PEM (SEC 1 or PKCS #8) that signs registry bearer tokens; the registry trusts its "
              "public key")};
}

// Decodes the PEM armour first, then tries the bytes as a SEC 1 key and, if that fails, as PKCS
// #8. Errors carry a fixed text and never the key. The key is parsed anew on each call, and the
// returned pointer shares ownership with its copies.
Result<std::shared_ptr<EVP_PKEY>> Registry::Key() const {
  auto notPEM = [] { return fail(newError("KELVO_REGISTRY_SIGNING_KEY: want a PEM private key")); };
  auto notECDSA = [] { return fail(newError("KELVO_REGISTRY_SIGNING_KEY: want an ECDSA P-256 private key")); };
  // The memory BIO reads straight from SigningKey without copying it, so the string must stay
  // unchanged while bio lives.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(SigningKey.data(), static_cast<int>(SigningKey.size())),
                                                BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success the three buffers belong to this function: name and header are released at once,
  // and der releases data on every later return.
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return notPEM();
  OPENSSL_free(name);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> der(data, [](unsigned char* p) { OPENSSL_clear_free(p, 0); });
  // The d2i functions advance the pointer they are given, so they get p and data keeps the start.
  // For the same reason p is set back before the second attempt.
  const unsigned char* p = data;
  EVP_PKEY* key = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len);  // SEC 1
  if (key == nullptr) {
    p = data;
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    if (info == nullptr) return notECDSA();
    key = EVP_PKCS82PKEY(info);
    // The key does not depend on info once it is converted, so info is freed whether or not the
    // conversion worked.
    PKCS8_PRIV_KEY_INFO_free(info);
  }
  // Takes ownership before the checks, so each early return below frees the key.
  std::shared_ptr<EVP_PKEY> owned(key, EVP_PKEY_free);
  // key is null here if the PKCS #8 conversion failed. The type test is needed because PKCS #8 can
  // also hold other kinds of key, such as RSA.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return notECDSA();
  char group[64] = {};
  std::size_t glen = 0;
  if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen) != 1) return notECDSA();
  std::string_view g(group, glen);
  if (g != "prime256v1" && g != "secp224r1" && g != "secp384r1" && g != "secp521r1") return notECDSA();
  return owned;
}

Status Registry::Validate() const {
  // Both empty is a valid state: it switches the registry features off.
  if (Host.empty() && SigningKey.empty()) return {};
  if (Host.empty() || SigningKey.empty()) {
    return fail(newError("KELVO_REGISTRY_HOST and KELVO_REGISTRY_SIGNING_KEY: set both or neither"));
  }
  // The parsed key is dropped; the call serves to report an unusable one when the configuration is
  // checked, not at the first signature.
  auto k = Key();
  if (!k) return fail(k.error());
  return {};
}

Keys<Webhooks> Webhooks::keys() {
  // No list flag is needed: key() sets it for members that are string vectors, so the text is
  // split at commas.
  return {key("WEBHOOKS_ALLOW_PREFIXES", &Webhooks::AllowPrefixes, none,
              "address prefixes that the outbound address guard would refuse but webhook deliveries may reach; only "
              "the local environment allows any (compose receivers)")};
}

// Parses the list on each call and stops at the first bad entry, so the result is either complete
// or an error. The original error is wrapped under the variable's name. An empty list gives an
// empty result, not a fault.
Result<std::vector<netaddr::Prefix>> Webhooks::Prefixes() const {
  std::vector<netaddr::Prefix> out;
  for (const auto& s : AllowPrefixes) {
    auto p = netaddr::parsePrefix(s);
    if (!p) return fail(wrapWith("KELVO_WEBHOOKS_ALLOW_PREFIXES: " + p.error().what(), p.error()));
    out.push_back(*p);
  }
  return out;
}

Status Webhooks::Validate() const {
  auto p = Prefixes();
  if (!p) return fail(p.error());
  return {};
}

Keys<Workspaces> Workspaces::keys() {
  // There is no default here because it depends on the environment; Domain() supplies it.
  return {key("USERCONTENT_DOMAIN", &Workspaces::UserContentDomain, none,
              "registrable domain of preview URLs and Workspace browser tools, addressed as https:// + port + - + host "
              "id + . + domain; never the API's domain, and one the platform owns, since it receives each exchange "
              "token; unset outside the local environment turns browser tools and previews off; the local environment "
              "defaults to the development user-content domain")};
}

// A configured domain wins everywhere. An empty result, possible only outside the local
// environment, means that browser tools and previews are off.
std::string Workspaces::Domain(const Environment& env) const {
  if (!UserContentDomain.empty()) return UserContentDomain;
  return env == "local" ? kDevUserContentDomain : "";
}

Status Workspaces::Validate() const {
  const std::string& d = UserContentDomain;
  if (d.empty()) return {};
  // The refused characters rule out a scheme, port, path or user part: `example.com:8080` fails on
  // the colon. `localhost` fails because it has no dot.
  if (d.find_first_of("/:@ ") != std::string::npos || d.find('.') == std::string::npos) {
    return fail(newError(std::string("KELVO_USERCONTENT_DOMAIN: want a bare domain such as ") + kDevUserContentDomain));
  }
  return {};
}

// ---- Workspace edge ----

Status decodeWorkspaceEdgeSpec(std::string_view text, WorkspaceEdgeSpec& out) {
  // Blank text counts as not configured and leaves out untouched.
  if (blank(text)) return {};
  WorkspaceEdgeSpec spec;
  Fields fields = {stringField("domain", spec.Domain), stringField("backend_origin", spec.BackendOrigin),
                   stringField("key", spec.Key)};
  // The detailed reason is replaced by a fixed text. The fields refer to spec, so reading must end
  // before spec is moved; out changes only after the whole object was read.
  if (!readJSONObject(text, fields, false)) return fail(newError("invalid Workspace edge JSON configuration"));
  out = std::move(spec);
  return {};
}

Status decodeWorkspaceEdgeAccountSpec(std::string_view text, WorkspaceEdgeAccountSpec& out) {
  if (blank(text)) return {};
  WorkspaceEdgeAccountSpec spec;
  Fields fields = {stringField("account_id", spec.AccountID), stringField("api_token", spec.APIToken)};
  if (!readJSONObject(text, fields, false)) return fail(newError("invalid Workspace edge JSON configuration"));
  out = std::move(spec);
  return {};
}

Keys<WorkspaceEdge> WorkspaceEdge::keys() {
  // The value is one JSON object that contains the key, so the entire setting is marked secret,
  // domain and origin included.
  return {jsonKey("WORKSPACE_EDGE", &WorkspaceEdge::Edge, decodeWorkspaceEdgeSpec, S,
                  "optional browser ingress: domain (a Cloudflare Workers account domain), backend_origin (a dedicated "
                  "HTTPS gateway origin), key (32 random bytes in standard Base64); shared only by controller and "
                  "gateway")};
}

// All three parts empty means that the edge is off; once any is set, all three must hold. The
// tests are chained through ok, and any failure gives the same message, which names the
// requirements but not the values.
Status WorkspaceEdge::Validate() const {
  const auto& e = Edge;
  if (e.Domain.empty() && e.BackendOrigin.empty() && e.Key.empty()) return {};
  bool ok = true;
  auto dot = e.Domain.find('.');
  // Splits at the first dot: `acme.workers.dev` gives the label `acme` and the rest `workers.dev`.
  // `a.acme.workers.dev` fails, as its rest is longer. The npos test comes first because the later
  // steps need a real position.
  ok = ok && dot != std::string::npos && dnsLabel(std::string_view(e.Domain).substr(0, dot)) &&
       std::string_view(e.Domain).substr(dot + 1) == kWorkersDomain;
  auto u = netaddr::parseURL(e.BackendOrigin);
  // Stricter than isOrigin: even a lone trailing slash, a port or user data is refused. An empty
  // query or fragment leaves no text in its parsed field, so ForceQuery covers a bare `?` and the
  // search of the raw string a bare `#`.
  ok = ok && u && u->Scheme == "https" && !u->Host.empty() && !u->HasUser && u->Port().empty() && u->Path.empty() &&
       u->RawQuery.empty() && !u->ForceQuery && u->Fragment.empty() && e.BackendOrigin.find('#') == std::string::npos;
  // Short-circuiting keeps u from being used when parsing failed, since ok is false by then. A
  // backend under the Workers domain is refused because the origin has to be a separate one.
  ok = ok && edgeHost(u->Host) && !hasSuffix(u->Host, kWorkersDomain);
  auto key = codec::unbase64(e.Key);
  // The length is counted after decoding: 32 bytes take 44 characters in padded Base64.
  ok = ok && key && key->size() == 32;
  if (!ok) {
    return fail(newError("KELVO_WORKSPACE_EDGE: require account." + std::string(kWorkersDomain) +
                         ", dedicated HTTPS DNS origin, and 32-byte base64 key"));
  }
  return {};
}

Keys<WorkspaceEdgeAccount> WorkspaceEdgeAccount::keys() {
  return {jsonKey("WORKSPACE_EDGE_ACCOUNT", &WorkspaceEdgeAccount::Account, decodeWorkspaceEdgeAccountSpec, S,
                  "optional provisioning of browser endpoints: account_id and api_token with the right to edit Workers "
                  "scripts; controller only; required together with the edge ingress")};
}

Status WorkspaceEdgeAccount::Validate() const {
  const auto& a = Account;
  if (a.AccountID.empty() && a.APIToken.empty()) return {};
  // Also catches a half-filled record: a missing id fails the length test, and a missing token
  // counts as blank. The length must be tested beside lowerHex, which accepts an empty string.
  if (a.AccountID.size() != 32 || !lowerHex(a.AccountID) || blank(a.APIToken)) {
    return fail(newError("KELVO_WORKSPACE_EDGE_ACCOUNT: require account_id and api_token"));
  }
  return {};
}

}  // namespace kelvo::config
