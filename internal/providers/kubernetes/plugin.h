// The Kubernetes provider plugin: work runs as pods in one namespace of a
// customer's own cluster. This header holds the plugin's configuration and
// the customer's GPU declarations with their checks, the catalogue and
// prices derived from them, the plugin's Info, and the pieces of its API
// client that read the cluster's answers: the error records, the path and
// text helpers and the test for a refused key.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/netaddr/netaddr.h"
#include "internal/platform/money/money.h"
#include "internal/providers/providers.h"
#include "internal/records/fields.h"

namespace kelvo {
class Clock;
}  // namespace kelvo

namespace kelvo::providers::kubernetes {

// What one GPU of a type brings (YAML "vcpuPerGPU", "memoryGiBPerGPU").
struct GPUConfig {
  std::int64_t VCPU = 0;
  std::int64_t MemoryGiB = 0;
};
KELVO_RECORD(GPUConfig, KELVO_FIELD(VCPU, "vcpuPerGPU", Always), KELVO_FIELD(MemoryGiB, "memoryGiBPerGPU", Always));

// The plugin's part of the platform's provider configuration.
struct Config {
  std::vector<std::string> Regions;
  std::vector<std::int64_t> Counts;
  std::int64_t DiskGB = 0;
  std::map<std::string, GPUConfig> GPUs;

  // Stops at the first fault: "regions, counts, diskGB and gpus are
  // required", "region %q: want a two-letter country key such as us",
  // "count %d: want 1 to 8 GPUs", "gpu %q: want vcpuPerGPU and memoryGiBPerGPU".
  Status Validate() const;
};
KELVO_RECORD(Config, KELVO_FIELD(Regions, "regions", Always), KELVO_FIELD(Counts, "counts", Always),
             KELVO_FIELD(DiskGB, "diskGB", Always), KELVO_FIELD(GPUs, "gpus", Always));

// The configuration as the platform holds it: what NewConfig makes and New
// takes.
struct ConfigValue final : PluginConfig {
  Config Value;
  Status Validate() const override { return Value.Validate(); }
};

// Fixed when the plugin is registered.
struct Options {
  Duration Poll = std::chrono::seconds(2);  // between the looks at a pod being placed
  // Prefixes the address guard admits although they are not public.
  std::vector<netaddr::Prefix> Allow;
  // The API server ports the guard admits; none means 443 and 6443.
  std::vector<int> Ports;
  std::shared_ptr<kelvo::Clock> PollClock;  // the clock of the looks at a pod; the real one when empty
};

// One GPU type a customer declares with the cluster key.
struct GPU {
  std::string Type;
  std::string HourlyUSD;  // decimal dollars per GPU and hour
  std::map<std::string, std::string> NodeSelector;
};
KELVO_RECORD(GPU, KELVO_FIELD(Type, "type", Always), KELVO_FIELD(HourlyUSD, "hourlyUSD", Always),
             KELVO_FIELD(NodeSelector, "nodeSelector", Empty));

// The customer's "gpus" field: empty gives none; otherwise a JSON array of
// GPU records ("gpus is not a JSON array of GPU types") whose every price
// reads with ParseUSD above zero ("GPU type %q: hourlyUSD is not a positive
// amount", the first offending type).
Result<std::vector<GPU>> DecodeGPUs(std::string_view text);

// "h100-x8": the type in lower case, "-x" and the count.
std::string SKU(std::string_view gpuType, std::int64_t count);
// The configured type and count whose SKU is sku: types in name order,
// counts in their order.
struct Shape {
  std::string type;
  std::int64_t count = 0;
};
std::optional<Shape> shape(const Config& cfg, std::string_view sku);
// The hourly price of count GPUs: ParseUSD of the price times count, exact;
// an overflow fails with "the rate of %d %s GPUs: %w".
Result<money::MicrosPerHour> rate(const GPU& gpu, std::int64_t count);

// Every configured shape: types in name order, counts in their order.
Catalog catalogOf(const Config& cfg);
// The Info of a configured plugin.
providers::Info infoOf(const Config& cfg);

// An answer of the cluster's API outside 2xx: "%s %s: status %d %s".
class APIError : public ErrorNode {
 public:
  std::string Method, Op;
  int Status = 0;
  std::string Reason, Kind, Message;
  std::string text() const override;
};
Error apiError(std::string method, std::string op, int status, std::string reason, std::string kind,
               std::string message);

// A permission the key's ServiceAccount lacks or must not have; it wraps
// ErrGrantIncomplete.
class GrantError : public ErrorNode {
 public:
  std::string Missing;
  std::string text() const override { return Missing; }
  const ErrorNode* cause() const override { return ErrGrantIncomplete().node(); }
};
Error grantError(std::string missing);

// The transport's failures, tested by identity.
const Error& errNotPublic();    // "the API server's address is not a public one Kelvo may connect to"
const Error& errCertificate();  // "the API server's certificate does not verify"
const Error& errUnreachable();  // "the API server could not be reached"
const Error& errNoAnswer();     // "the API server did not answer"
// True for the failures that prove the request never reached the server.
bool notSent(const Error& e);

// The path without "/api/v1/namespaces/NS/" ("pods/x"); others unchanged.
std::string op(std::string_view path);
// Printable characters only, at most 200 bytes, no character cut in half.
std::string sanitize(std::string_view text);
// "a=1,b=2": the entries in name order.
std::string selector(const std::map<std::string, std::string>& labels);
// Whether an answer refuses the key itself: 401; 403 naming the key's
// ServiceAccount user as the one who "cannot"; 404 of the namespace.
bool refused(const APIError& e, std::string_view serviceAccount);
// The error after the plugin's mapping: an APIError becomes "REASON: ..."
// around an HTTPError (and ErrKeyRefused when the key was refused); other
// errors stay as they are.
Error mapAPIError(const Error& e, std::string_view serviceAccount);

// The constructor: reads the account's cluster key ("server", "token",
// "namespace", "region" all or none; "gpus", "scaleUpWaitMinutes",
// "certificateAuthority" optional) and builds the guarded client. Without a
// key the plugin has no client and every call that needs one fails with "no
// cluster key". An overall time-out of deps.HTTP above zero replaces the
// client's 120 seconds.
Result<std::unique_ptr<Provider>> New(const PluginConfig& cfg, const AccountSecrets& secrets, const PluginDeps& deps,
                                      const Options& options);

// The registration record with New bound to options.
providers::Plugin NewPlugin(Options options);
// The record the package keeps, built by init(): NewPlugin of {2 s, no
// Allow, no Ports}.
const providers::Plugin& registration();

// The start-up tables: the two-letter region form and the permissions a key
// must and must not have.
struct Permission {
  std::string resource, verb;
};
struct ForbiddenProbe {
  std::string verb, namespace_, description;
};
const std::vector<Permission>& requiredPermissions();
const std::vector<ForbiddenProbe>& forbiddenProbes();
bool validRegion(std::string_view region);

Status init();

}  // namespace kelvo::providers::kubernetes
