/*
 * Checks the plugin's configuration and the customer's GPU declarations, and derives SKUs, prices,
 * the catalogue and the Info from them. It also builds the error records of the API client and
 * maps them to the platform's errors. The region pattern, the permission lists and the
 * registration record live in one shared table that init() fills through build; Validate,
 * validRegion and the accessors at the end read it, so init() must have run before them. The
 * remaining functions work on their arguments and constant errors.
 */
#include "internal/providers/kubernetes/plugin.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/platform/refdata/refdata.h"

namespace kelvo::providers::kubernetes {

namespace {

struct Tables {
  refdata::Pattern region;
  std::vector<Permission> required;
  std::vector<ForbiddenProbe> forbidden;
  providers::Plugin record;
};

// Holds the one shared instance: init() fills it and the accessors at the end of the namespace
// hand out references into it.
refdata::Startup<Tables> tables("kubernetes provider");

// Runs inside init(). A pattern that does not compile is returned as an error, so start-up fails
// instead of a later region check.
Result<Tables> build() {
  Tables t;
  auto region = refdata::Pattern::compile("region", "^[a-z]{2}$");
  if (!region) return fail(region.error());
  t.region = std::move(*region);
  for (const char* verb : {"create", "get", "list", "delete"}) t.required.push_back({"pods", verb});
  for (const char* verb : {"create", "patch", "delete"}) t.required.push_back({"secrets", verb});
  t.forbidden = {{"list", "", "in every namespace"}, {"create", "kube-system", "in kube-system"}};
  t.record = NewPlugin(Options{});
  return t;
}

}  // namespace

// The check for missing parts comes first, so the loops below have at least one entry each. GPU
// types are visited in name order, which makes the reported fault the same on each run.
Status Config::Validate() const {
  if (Regions.empty() || Counts.empty() || GPUs.empty() || DiskGB <= 0) {
    return fail(newError("regions, counts, diskGB and gpus are required"));
  }
  for (const auto& r : Regions) {
    if (!validRegion(r)) return fail(newError("region " + gotext::quote(r) + ": want a two-letter country key such as us"));
  }
  for (auto c : Counts) {
    if (c < 1 || c > 8) return fail(errorf("count {}: want 1 to 8 GPUs", c));
  }
  for (const auto& [name, g] : GPUs) {
    if (name.empty() || g.VCPU <= 0 || g.MemoryGiB <= 0) {
      return fail(newError("gpu " + gotext::quote(name) + ": want vcpuPerGPU and memoryGiBPerGPU"));
    }
  }
  return {};
}

Result<std::vector<GPU>> DecodeGPUs(std::string_view text) {
  std::vector<GPU> gpus;
  // An empty field means that no GPU types are declared; it must not reach the JSON reader, where
  // empty text is not valid JSON.
  if (text.empty()) return gpus;
  if (!records::fromJSON(text, gpus)) return fail(newError("gpus is not a JSON array of GPU types"));
  for (const auto& g : gpus) {
    auto usd = ParseUSD(g.HourlyUSD);
    // A price of zero is refused like an unreadable one.
    if (!usd || *usd <= 0) {
      return fail(newError("GPU type " + gotext::quote(g.Type) + ": hourlyUSD is not a positive amount"));
    }
  }
  return gpus;
}

// Lowers ASCII letters only, independent of the locale: "H100" and 8 give "h100-x8".
std::string SKU(std::string_view gpuType, std::int64_t count) {
  std::string out;
  for (char c : gpuType) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return out + "-x" + std::to_string(count);
}

// Builds the SKU of each configured pair and compares, instead of taking sku apart, so a type name
// that itself contains "-x" still resolves. If two type names differ in case alone, the first in
// map order wins.
std::optional<Shape> shape(const Config& cfg, std::string_view sku) {
  for (const auto& [type, g] : cfg.GPUs) {
    for (auto count : cfg.Counts) {
      if (SKU(type, count) == sku) return Shape{type, count};
    }
  }
  return std::nullopt;
}

// The divisor is 1, so the rounding mode has no effect: 2.50 dollars are 2,500,000 micro-dollars,
// and 8 GPUs cost 20,000,000 an hour.
Result<money::MicrosPerHour> rate(const GPU& gpu, std::int64_t count) {
  auto usd = ParseUSD(gpu.HourlyUSD);
  if (!usd) return fail(usd.error());
  auto total = money::mulDiv(*usd, count, 1, money::Rounding::Down);
  if (!total) {
    return fail(wrapWith(fmt::format("the rate of {} {} GPUs: {}", count, gpu.Type, total.error().what()), total.error()));
  }
  return money::MicrosPerHour{*total};
}

// The configuration gives CPU and memory per GPU, so both are multiplied by the count: 16 vCPUs
// per GPU make 64 for a count of 4. The disk is per pod and stays as it is.
Catalog catalogOf(const Config& cfg) {
  Catalog c;
  for (const auto& [type, g] : cfg.GPUs) {  // a std::map: in name order
    for (auto count : cfg.Counts) {
      InstanceType t;
      t.SKU = SKU(type, count);
      t.Accelerator = type;
      t.GPUCount = count;
      t.VCPU = g.VCPU * count;
      t.MemoryGiB = g.MemoryGiB * count;
      t.DiskGB = cfg.DiskGB;
      t.Regions = cfg.Regions;
      t.QuotaFamily = type;
      c.Types.push_back(std::move(t));
    }
  }
  return c;
}

providers::Info infoOf(const Config& cfg) {
  using namespace std::chrono_literals;
  providers::Info i;
  i.ID = "kubernetes";
  i.Runtime = "ProviderContainer";
  i.Bootstrap = {"Entrypoint"};
  // Create keeps this promise by adopting the pod that already has the label's name.
  i.IdempotentCreate = true;
  i.ListLag = 10s;
  i.BillingIncrement = 1s;
  i.StartupBudget = [](const InstanceType&) -> Duration { return 35min; };
  i.Caps.SelectableRegion = true;
  i.Caps.CustomImage = true;
  // The same bound as in Config::Validate; change both together.
  i.Caps.MaxGPUs = 8;
  i.Caps.GPUCounts = cfg.Counts;
  i.RateLimits["create"] = Gate{"Interval", 1s, 0};
  i.Timeouts = Timeouts{23min, 10s, 0s, 30s};
  // The names put "kelvo-" in front of the label: 6 + 57 = 63 characters, the most Kubernetes
  // allows in a label value.
  i.LabelMaxLen = 57;
  i.LabelCharset = "a-z0-9-";
  i.Lifecycle = "Active";
  return i;
}

std::string APIError::text() const { return fmt::format("{} {}: status {} {}", Method, Op, Status, Reason); }

Error apiError(std::string method, std::string op, int status, std::string reason, std::string kind,
               std::string message) {
  auto e = std::make_shared<APIError>();
  e->Method = std::move(method);
  e->Op = std::move(op);
  e->Status = status;
  e->Reason = std::move(reason);
  e->Kind = std::move(kind);
  e->Message = std::move(message);
  return Error(std::move(e));
}

Error grantError(std::string missing) {
  auto e = std::make_shared<GrantError>();
  e->Missing = std::move(missing);
  return Error(std::move(e));
}

// These four errors are recognised by identity, not by text. Code that reports one must return or
// wrap this object; a new error with the same words would not match in notSent.
const Error& errNotPublic() {
  static const Error e = newError("the API server's address is not a public one Kelvo may connect to");
  return e;
}
const Error& errCertificate() {
  static const Error e = newError("the API server's certificate does not verify");
  return e;
}
const Error& errUnreachable() {
  static const Error e = newError("the API server could not be reached");
  return e;
}
const Error& errNoAnswer() {
  static const Error e = newError("the API server did not answer");
  return e;
}

// errNoAnswer is left out on purpose: there the server may have received the request and acted on
// it.
bool notSent(const Error& e) { return e.is(errNotPublic()) || e.is(errCertificate()) || e.is(errUnreachable()); }

// "/api/v1/namespaces/team/pods/x" gives "pods/x". The path of the namespace itself has no further
// slash and is returned whole.
std::string op(std::string_view path) {
  constexpr std::string_view prefix = "/api/v1/namespaces/";
  if (path.substr(0, prefix.size()) != prefix) return std::string(path);
  std::string_view rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(rest.substr(slash + 1));
}

std::string sanitize(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto r = gotext::decodeRune(text.substr(i));
    i += r.size;
    if (gotext::isPrint(r.rune)) gotext::appendRune(out, r.rune);
  }
  if (out.size() <= 200) return out;
  // out[cut] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut moves
  // left: with a three-byte character at 199 to 201 it ends at 199, and the whole character goes.
  std::size_t cut = 200;
  while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  out.resize(cut);
  return out;
}

std::string selector(const std::map<std::string, std::string>& labels) {
  std::string out;
  for (const auto& [k, v] : labels) {
    if (!out.empty()) out += ",";
    out += k + "=" + v;
  }
  return out;
}

// A 403 alone is not enough, since quotas and admission rules answer 403 too. The message must say
// that this very user "cannot" do something.
bool refused(const APIError& e, std::string_view serviceAccount) {
  if (e.Status == 401) return true;
  if (e.Status == 403) return e.Message.find("User \"" + std::string(serviceAccount) + "\" cannot ") != std::string::npos;
  return e.Status == 404 && e.Kind == "namespaces";
}

// The results wrap the HTTP error, and ErrKeyRefused as well for a refused key, so callers can
// test for either with is() instead of reading the text.
Error mapAPIError(const Error& e, std::string_view serviceAccount) {
  const APIError* a = e.as<APIError>();
  if (a == nullptr) return e;
  Error http = httpError(a->Method, a->Op, a->Status, "");
  Error withReason = wrapWith(a->Reason + ": " + http.what(), http);
  if (!refused(*a, serviceAccount)) return withReason;
  return wrapWith(ErrKeyRefused().what() + ": " + withReason.what(), ErrKeyRefused(), withReason);
}

const std::vector<Permission>& requiredPermissions() { return tables.get().required; }
const std::vector<ForbiddenProbe>& forbiddenProbes() { return tables.get().forbidden; }
bool validRegion(std::string_view region) { return tables.get().region.matches(region); }
const providers::Plugin& registration() { return tables.get().record; }

// The accessors above depend on this; a failure of build is returned to the caller.
Status init() { return tables.init(build); }

}  // namespace kelvo::providers::kubernetes
