// The contract between the platform's placement and lifecycle machinery and
// the compute-provider plugins that start machines for it: the records a
// plugin exchanges (with their JSON forms; credentials never travel), the
// Provider interface and its optional operations, the creation errors and
// sentinels, the exact dollar parser, and the tables built at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/money/money.h"
#include "internal/platform/refdata/refdata.h"
#include "internal/platform/wire/wire.h"
#include "internal/records/fields.h"

namespace kelvo::providers {

// Enumerations are texts; the values this program produces are named here.
using CreateErrKind = std::string;   // "Rejected", "CapacityUnavailable", "Misconfigured", "Uncertain"
using Reason = std::string;          // "CloudQuota"
using CallClass = std::string;       // "create"
using GateKind = std::string;        // "Interval"
using CapacityType = std::string;    // "OnDemand"
using CapacityClass = std::string;   // "Standard"
using BootstrapKind = std::string;   // "None", "Entrypoint"
using InstanceState = std::string;   // "Unknown", "Pending", "Running", "Stopping"
using RuntimeContract = std::string; // "HostVM", "ProviderContainer", "NativeImage"
using Lifecycle = std::string;       // "Active"
using PriceUnit = std::string;       // "hour"
using AvailabilityBasis = std::string;  // "Unknown"
using PriceSource = std::string;     // "Api", "Override"

// A UUID, travelling in its canonical text form; all zero when unset.
using UUID = refdata::UUID;

struct Ref {
  std::string Provider, Account, ID, Region;
  friend bool operator==(const Ref&, const Ref&) = default;
};
KELVO_RECORD(Ref, KELVO_FIELD(Provider, "provider", Always), KELVO_FIELD(Account, "account", Always),
             KELVO_FIELD(ID, "id", Always), KELVO_FIELD(Region, "region", Empty));

struct InstanceType {
  std::string SKU, Accelerator;
  std::int64_t GPUCount = 0, VCPU = 0, MemoryGiB = 0, DiskGB = 0;
  std::vector<std::string> Regions;
  std::vector<CapacityType> CapacityTypes;
  std::string QuotaFamily;
};
KELVO_RECORD(InstanceType, KELVO_FIELD(SKU, "sku", Always), KELVO_FIELD(Accelerator, "accelerator", Empty),
             KELVO_FIELD(GPUCount, "gpuCount", Always), KELVO_FIELD(VCPU, "vcpu", Always),
             KELVO_FIELD(MemoryGiB, "memoryGiB", Always), KELVO_FIELD(DiskGB, "diskGB", Always),
             KELVO_FIELD(Regions, "regions", Always), KELVO_FIELD(CapacityTypes, "capacityTypes", Empty),
             KELVO_FIELD(QuotaFamily, "quotaFamily", Empty));

struct Catalog {
  std::vector<InstanceType> Types;
};
KELVO_RECORD(Catalog, KELVO_FIELD(Types, "types", Always));

struct OfferingKey {
  std::string Account, SKU, Region;
  providers::CapacityType CapacityType;
  providers::CapacityClass CapacityClass;
  std::int64_t DiskGB = 0;
};
KELVO_RECORD(OfferingKey, KELVO_FIELD(Account, "account", Empty), KELVO_FIELD(SKU, "sku", Always),
             KELVO_FIELD(Region, "region", Always), KELVO_FIELD(CapacityType, "capacityType", Always),
             KELVO_FIELD(CapacityClass, "capacityClass", Empty), KELVO_FIELD(DiskGB, "diskGB", Empty));

struct BootstrapPayload {
  BootstrapKind Kind;
  std::vector<std::uint8_t> Script;  // never serialised
  std::string Token;                 // never serialised
};
KELVO_RECORD(BootstrapPayload, KELVO_FIELD(Kind, "kind", Always), KELVO_SKIP(Script), KELVO_SKIP(Token));

struct ImagePull {
  std::string Ref;
  std::string Username, Password;  // never serialised
};
KELVO_RECORD(ImagePull, KELVO_FIELD(Ref, "ref", Always), KELVO_SKIP(Username), KELVO_SKIP(Password));

struct CreateRequest {
  providers::UUID AllocationID;
  std::string Label, IdempotencyToken;
  OfferingKey Offering;
  std::string Org;
  InstanceType Type;
  BootstrapPayload Bootstrap;              // never serialised
  std::vector<std::uint8_t> SSHPublicKey;  // never serialised
  std::optional<ImagePull> Image;          // never serialised
  std::uint32_t MappedTCPPort = 0;  // a TCP port (0–65535)
  wire::Time ObservedAt;
  money::MicrosPerHour FrozenRateMicrosPerHour;
  std::string BootImage;
  bool base = false;  // never serialised
};
KELVO_RECORD(CreateRequest, KELVO_FIELD(AllocationID, "allocationID", Always), KELVO_FIELD(Label, "label", Always),
             KELVO_FIELD(IdempotencyToken, "idempotencyToken", Empty), KELVO_FIELD(Offering, "offering", Always),
             KELVO_FIELD(Org, "org", Empty), KELVO_FIELD(Type, "type", Always), KELVO_SKIP(Bootstrap),
             KELVO_SKIP(SSHPublicKey), KELVO_SKIP(Image), KELVO_FIELD(MappedTCPPort, "mappedTCPPort", Empty),
             KELVO_FIELD(ObservedAt, "observedAt", Empty),
             KELVO_FIELD(FrozenRateMicrosPerHour, "frozenRateMicrosPerHour", Empty),
             KELVO_FIELD(BootImage, "bootImage", Empty), KELVO_SKIP(base));

struct MappedTCP {
  std::uint32_t PrivatePort = 0;  // a TCP port (0–65535)
  std::string Endpoint;  // address, ":" and port
};
KELVO_RECORD(MappedTCP, KELVO_FIELD(PrivatePort, "privatePort", Always), KELVO_FIELD(Endpoint, "endpoint", Always));

struct Instance {
  providers::Ref Ref;
  std::string Label;
  InstanceState State;
  std::string SKU;
  wire::Time CreatedAt;
  std::string PrivateIP, PublicIP;  // text forms; empty is the zero address
  std::int64_t SSHPort = 0;
  std::vector<std::uint8_t> HostKey;
  std::vector<providers::Ref> Dependents;
  std::optional<money::MicrosPerHour> RateMicrosPerHour;
  std::string Country;
  std::optional<wire::Time> BillingStartedAt;
  wire::Time StartedAt;
  std::vector<providers::MappedTCP> MappedTCP;
};
KELVO_RECORD(Instance, KELVO_FIELD(Ref, "ref", Always), KELVO_FIELD(Label, "label", Always),
             KELVO_FIELD(State, "state", Always), KELVO_FIELD(SKU, "sku", Empty),
             KELVO_FIELD(CreatedAt, "createdAt", Empty), KELVO_FIELD(PrivateIP, "privateIP", Empty),
             KELVO_FIELD(PublicIP, "publicIP", Empty), KELVO_FIELD(SSHPort, "sshPort", Empty),
             KELVO_FIELD(HostKey, "hostKey", Empty), KELVO_FIELD(Dependents, "dependents", Empty),
             KELVO_FIELD(RateMicrosPerHour, "rateMicrosPerHour", Empty), KELVO_FIELD(Country, "country", Empty),
             KELVO_FIELD(BillingStartedAt, "billingStartedAt", Empty), KELVO_FIELD(StartedAt, "startedAt", Empty),
             KELVO_FIELD(MappedTCP, "mappedTCP", Empty));

struct PriceComponent {
  std::string Kind;
  PriceUnit Unit;
  money::Micros Micros;
};
KELVO_RECORD(PriceComponent, KELVO_FIELD(Kind, "kind", Always), KELVO_FIELD(Unit, "unit", Always),
             KELVO_FIELD(Micros, "micros", Always));

struct Observation {
  std::string SKU, Region;
  providers::CapacityType CapacityType;
  providers::CapacityClass CapacityClass;
  std::string Account;
  std::vector<PriceComponent> Components;
  money::MicrosPerHour RateMicrosPerHour;
  Duration Increment{0};
  std::optional<std::int64_t> Available;
  providers::AvailabilityBasis AvailabilityBasis;
  PriceSource Source;
};
KELVO_RECORD(Observation, KELVO_FIELD(SKU, "sku", Always), KELVO_FIELD(Region, "region", Always),
             KELVO_FIELD(CapacityType, "capacityType", Always), KELVO_FIELD(CapacityClass, "capacityClass", Always),
             KELVO_FIELD(Account, "account", Empty), KELVO_FIELD(Components, "components", Always),
             KELVO_FIELD(RateMicrosPerHour, "rateMicrosPerHour", Always), KELVO_FIELD(Increment, "increment", Empty),
             KELVO_FIELD(Available, "available", Empty), KELVO_FIELD(AvailabilityBasis, "availabilityBasis", Always),
             KELVO_FIELD(Source, "source", Always));

struct Observations {
  std::vector<Observation> Items;
  bool Partial = false;
};
KELVO_RECORD(Observations, KELVO_FIELD(Items, "items", Always), KELVO_FIELD(Partial, "partial", Empty));

struct GangCaps {
  bool PrivateNetwork = false, TUN = false, PublicIPv4 = false, UDPEgress = false;
};
KELVO_RECORD(GangCaps, KELVO_FIELD(PrivateNetwork, "privateNetwork", Always), KELVO_FIELD(TUN, "tun", Always),
             KELVO_FIELD(PublicIPv4, "publicIPv4", Always), KELVO_FIELD(UDPEgress, "udpEgress", Always));

struct Caps {
  GangCaps Gang;
  bool Interruptible = false, PreemptionNotice = false, SelectableRegion = false, CustomImage = false;
  std::int64_t MaxGPUs = 0;
  std::vector<std::int64_t> GPUCounts;
};
KELVO_RECORD(Caps, KELVO_FIELD(Gang, "gang", Always), KELVO_FIELD(Interruptible, "interruptible", Always),
             KELVO_FIELD(PreemptionNotice, "preemptionNotice", Always),
             KELVO_FIELD(SelectableRegion, "selectableRegion", Always), KELVO_FIELD(CustomImage, "customImage", Always),
             KELVO_FIELD(MaxGPUs, "maxGPUs", Always), KELVO_FIELD(GPUCounts, "gpuCounts", Empty));

struct Gate {
  GateKind Kind;
  Duration Interval{0};
  std::int64_t N = 0;
};
KELVO_RECORD(Gate, KELVO_FIELD(Kind, "kind", Empty), KELVO_FIELD(Interval, "interval", Empty),
             KELVO_FIELD(N, "n", Empty));

using RateLimitSpec = std::map<CallClass, Gate>;

struct Timeouts {
  Duration Create{0}, Read{0}, Delete{0}, Catalog{0};
};
KELVO_RECORD(Timeouts, KELVO_FIELD(Create, "create", Empty), KELVO_FIELD(Read, "read", Empty),
             KELVO_FIELD(Delete, "delete", Empty), KELVO_FIELD(Catalog, "catalog", Empty));

struct Info {
  std::string ID;
  RuntimeContract Runtime;
  std::vector<BootstrapKind> Bootstrap;
  std::int64_t BootstrapMaxBytes = 0;
  bool StartupSystemd = false;
  std::string SSHUser;
  bool RequiresBillingStart = false;
  bool IdempotentCreate = false;
  Duration ListLag{0};
  Duration BillingIncrement{0};
  std::function<Duration(const InstanceType&)> StartupBudget;  // never serialised; may be absent
  providers::Caps Caps;
  RateLimitSpec RateLimits;
  providers::Timeouts Timeouts;
  std::int64_t LabelMaxLen = 0;
  std::string LabelCharset;
  providers::Lifecycle Lifecycle;

  // The container runtimes an instance of this plugin can run work with.
  std::vector<std::string> Executors() const;
  // How long an instance of type t may take to start: StartupBudget's
  // answer, else 5 minutes.
  Duration Budget(const InstanceType& t) const;
};
KELVO_RECORD(Info, KELVO_FIELD(ID, "id", Always), KELVO_FIELD(Runtime, "runtime", Always),
             KELVO_FIELD(Bootstrap, "bootstrap", Always), KELVO_FIELD(BootstrapMaxBytes, "bootstrapMaxBytes", Empty),
             KELVO_FIELD(StartupSystemd, "startupSystemd", Empty), KELVO_FIELD(SSHUser, "sshUser", Empty),
             KELVO_FIELD(RequiresBillingStart, "requiresBillingStart", Empty),
             KELVO_FIELD(IdempotentCreate, "idempotentCreate", Always), KELVO_FIELD(ListLag, "listLag", Always),
             KELVO_FIELD(BillingIncrement, "billingIncrement", Always), KELVO_SKIP(StartupBudget),
             KELVO_FIELD(Caps, "caps", Always), KELVO_FIELD(RateLimits, "rateLimits", Always),
             KELVO_FIELD(Timeouts, "timeouts", Always), KELVO_FIELD(LabelMaxLen, "labelMaxLen", Always),
             KELVO_FIELD(LabelCharset, "labelCharset", Always), KELVO_FIELD(Lifecycle, "lifecycle", Always));

// One field of a customer's key.
struct KeyField {
  std::string Name;
  bool Optional = false;
};

// The secret values of one provider account; never serialised.
struct AccountSecrets {
  std::string Account;
  std::map<std::string, std::string> Values;
  // The value under name, or "" when there is none.
  std::string Opt(const std::string& name) const;
};

struct QuotaScope {
  std::string Region, Family;
  bool GPUOnly = false;
};

// A failed creation; Kind tells the caller how to act on it.
class CreateError : public ErrorNode {
 public:
  CreateErrKind Kind;
  providers::Reason Reason;
  std::vector<Ref> Discovered;  // what may exist after the failed attempt
  std::optional<QuotaScope> Quota;
  std::optional<Error> Cause;

  // "create KIND", " (REASON)" when there is one, ": CAUSE" when there is one.
  std::string text() const override;
  const ErrorNode* cause() const override { return Cause ? Cause->node() : nullptr; }
};
// An Error whose node is e.
Error createError(CreateError e);
// Creation failures of each kind with the cause given (which may wrap another
// error, kept reachable).
Error Rejected(Error cause);
Error Misconfigured(Error cause);
Error QuotaExceeded(std::string region, std::string family, bool gpuOnly, Error cause);

// An HTTP answer a provider's API refused: "METHOD PATH: status N".
class HTTPError : public ErrorNode {
 public:
  std::string Method, Path;
  int Status = 0;
  std::string Body;  // not part of the text
  std::string text() const override;
};
Error httpError(std::string method, std::string path, int status, std::string body);

// The sentinels: "not found (authoritative)", "the cloud refused the
// account's key", "the account grant is incomplete".
const Error& ErrNotFound();
const Error& ErrKeyRefused();
const Error& ErrGrantIncomplete();

// A configured provider.
class Provider {
 public:
  virtual ~Provider() = default;
  virtual Result<providers::Catalog> Catalog(const Context& ctx) = 0;
  virtual Result<Instance> Create(const Context& ctx, const CreateRequest& req) = 0;
  virtual Status Delete(const Context& ctx, const Ref& ref) = 0;
  virtual Result<Instance> Get(const Context& ctx, const Ref& ref) = 0;
  virtual providers::Info Info() const = 0;
  virtual Result<std::vector<Instance>> List(const Context& ctx, std::string_view labelPrefix) = 0;
  virtual Result<Observations> Observe(const Context& ctx) = 0;
};

// Operations a plugin may offer beyond Provider; callers find them with
// dynamic_cast.
class KeyVerifier {
 public:
  virtual ~KeyVerifier() = default;
  // Checks a customer's key against the provider.
  virtual Status VerifyKey(const Context& ctx) = 0;
};
class DependentManager {
 public:
  virtual ~DependentManager() = default;
  virtual bool IsDependent(const Ref& ref) const = 0;
  virtual Status DeleteDependent(const Context& ctx, const Ref& ref) = 0;
};

class PluginConfig {
 public:
  virtual ~PluginConfig() = default;
  virtual Status Validate() const = 0;
};

struct CapacityClaim {
  std::string Provider, Scope, Label;
  providers::UUID AllocationID;
  std::int64_t Revision = 0;
  bool Active = false;
  std::string Data;  // raw JSON
};
class CapacityClaims {
 public:
  virtual ~CapacityClaims() = default;
  virtual Result<CapacityClaim> Get(const Context& ctx, const std::string& a, const std::string& b, const UUID& id) = 0;
  virtual Result<std::vector<CapacityClaim>> List(const Context& ctx, const std::string& a, const std::string& b) = 0;
  virtual Status Reserve(const Context& ctx, const CapacityClaim& c) = 0;
  virtual Status Save(const Context& ctx, const CapacityClaim& c) = 0;
};

// What a plugin takes over from the platform's HTTP client.
struct HTTPClient {
  Duration Timeout{0};  // the longest one exchange may take; zero: none given
};

// What the platform hands a plugin's constructor.
struct PluginDeps {
  std::string Env;
  std::shared_ptr<providers::CapacityClaims> CapacityClaims;
  std::string Account;
  std::shared_ptr<HTTPClient> HTTP;  // may be absent
  std::shared_ptr<kelvo::Clock> Clock;  // may be absent
  std::function<void(std::string_view msg)> Logger;
  std::string BaseURL;
  bool Customer = false;
};

// The registration record of one plugin.
struct Plugin {
  std::string ID;
  std::vector<std::string> Aliases, Domains;
  std::function<std::unique_ptr<PluginConfig>()> NewConfig;
  std::function<Result<std::unique_ptr<Provider>>(const PluginConfig&, const AccountSecrets&, const PluginDeps&)> New;
  std::vector<KeyField> CustomerKey;
  bool OrgOnly = false;
  std::function<providers::Info()> Info;  // may be absent
};

// Dollars typed by a customer as exact micro-dollars, rounded half up:
// "$1.2345675" → 1234568, "1/3" → 333333, "1e2" → 100000000. Errors: "parse
// usd %q: not a decimal", "... negative", "... out of range".
Result<std::int64_t> ParseUSD(std::string_view text);

// The start-up tables.
const std::map<std::string, std::string>& archAliases();     // "amd64" → "x86_64|amd64"
bool isDigest(std::string_view s);                           // lower-case hexadecimal SHA-256
const std::map<std::string, std::string>& machinePrefixes();  // "local" → "kl-", ...
// The first http(s) URL in text, up to white space or a quote; "" when none.
std::string findURL(std::string_view text);
// The shared address space 100.64.0.0/10.
bool inSharedAddressSpace(std::string_view ip);

// Builds the tables; from main, once.
Status init();

}  // namespace kelvo::providers

namespace kelvo::records {

// A UUID travels as its canonical text.
template <>
struct Codec<refdata::UUID> {
  static const TypeOps& ops();
};

}  // namespace kelvo::records
