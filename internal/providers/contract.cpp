/*
 * Gives the provider contract its shared behaviour: the texts and constructors of its errors, what
 * an Info derives from its fields, and lookups in tables of names, patterns and one address range.
 * init runs build, which prepares those tables; archAliases, isDigest, machinePrefixes, findURL
 * and inSharedAddressSpace read them and so need init first. The errors, Executors, Budget and Opt
 * do not use the tables.
 */
#include "internal/gotext/gotext.h"
#include "internal/netaddr/netaddr.h"
#include "internal/providers/providers.h"

namespace kelvo::providers {

namespace {

struct Tables {
  std::map<std::string, std::string> arch, prefixes;
  refdata::Pattern digest, url;
  netaddr::Prefix shared;
};

refdata::Startup<Tables> tables("providers");

Result<Tables> build() {
  Tables t;
  t.arch = {{"amd64", "x86_64|amd64"}, {"arm64", "aarch64|arm64"}};
  t.prefixes = {{"local", "kl-"}, {"staging", "ks-"}, {"prod", "kp-"}, {"test", "kt-"}};
  auto digest = refdata::Pattern::compile("digest", "^[0-9a-f]+$");  // 64 digits, checked apart
  if (!digest) return fail(digest.error());
  auto url = refdata::Pattern::compile("url", R"(https?://[^\s"']+)");
  if (!url) return fail(url.error());
  t.digest = std::move(*digest);
  t.url = std::move(*url);
  auto shared = netaddr::parsePrefix("100.64.0.0/10");
  if (!shared) return fail(shared.error());
  t.shared = *shared;
  return t;
}

Error kindError(const char* kind, Error cause) {
  CreateError e;
  e.Kind = kind;
  e.Cause = std::move(cause);
  return createError(std::move(e));
}

}  // namespace

// A full text reads "create CapacityUnavailable (CloudQuota): cause"; the brackets go when Reason
// is empty, the tail when there is no Cause.
std::string CreateError::text() const {
  std::string t = "create " + Kind;
  if (!Reason.empty()) t += " (" + Reason + ")";
  if (Cause) t += ": " + Cause->what();
  return t;
}

Error createError(CreateError e) { return Error(std::make_shared<const CreateError>(std::move(e))); }
Error Rejected(Error cause) { return kindError("Rejected", std::move(cause)); }
Error Misconfigured(Error cause) { return kindError("Misconfigured", std::move(cause)); }

Error QuotaExceeded(std::string region, std::string family, bool gpuOnly, Error cause) {
  CreateError e;
  e.Kind = "CapacityUnavailable";
  e.Reason = "CloudQuota";
  e.Quota = QuotaScope{std::move(region), std::move(family), gpuOnly};
  e.Cause = std::move(cause);
  return createError(std::move(e));
}

// The response body is left out of the text and stays available in Body.
std::string HTTPError::text() const { return Method + " " + Path + ": status " + std::to_string(Status); }

Error httpError(std::string method, std::string path, int status, std::string body) {
  auto e = std::make_shared<HTTPError>();
  e->Method = std::move(method);
  e->Path = std::move(path);
  e->Status = status;
  e->Body = std::move(body);
  return Error(std::move(e));
}

// Built on the first call and the same object afterwards, so it does not depend on the order of
// static initialisation across files.
const Error& ErrNotFound() {
  static const Error e = newError("not found (authoritative)");
  return e;
}
const Error& ErrKeyRefused() {
  static const Error e = newError("the cloud refused the account's key");
  return e;
}
const Error& ErrGrantIncomplete() {
  static const Error e = newError("the account grant is incomplete");
  return e;
}

// Only the first bootstrap kind counts, and an empty list reads as "None", which has no executor.
// HostVM is tested before Entrypoint, so a HostVM that starts with Entrypoint gives runc and
// runsc, not inplace.
std::vector<std::string> Info::Executors() const {
  BootstrapKind first = Bootstrap.empty() ? "None" : Bootstrap.front();
  if (first == "None") return {};
  if (Runtime == "HostVM") return {"runc", "runsc"};
  if (first == "Entrypoint" || Runtime == "ProviderContainer" || Runtime == "NativeImage") return {"inplace"};
  return {};
}

Duration Info::Budget(const InstanceType& t) const {
  if (StartupBudget) return StartupBudget(t);
  return std::chrono::minutes(5);
}

std::string AccountSecrets::Opt(const std::string& name) const {
  auto it = Values.find(name);
  return it == Values.end() ? "" : it->second;
}

const std::map<std::string, std::string>& archAliases() { return tables.get().arch; }
// The pattern sets no length, hence the size test. Upper-case digits and a "sha256:" prefix are
// refused.
bool isDigest(std::string_view s) { return s.size() == 64 && tables.get().digest.matches(s); }
const std::map<std::string, std::string>& machinePrefixes() { return tables.get().prefixes; }

std::string findURL(std::string_view text) {
  auto m = tables.get().url.find(text);
  return m ? std::string(*m) : std::string();
}

bool inSharedAddressSpace(std::string_view ip) {
  auto a = netaddr::parseAddr(ip);
  if (!a || !a->is4) return false;
  // Masking to the shared prefix's 10 bits keeps the first octet and the top two bits of the
  // second: after 100, a second octet of 64 to 127 yields the shared prefix itself, while 128 does
  // not.
  netaddr::Prefix p{*a, tables.get().shared.bits};
  return p.masked() == tables.get().shared;
}

Status init() { return tables.init(build); }

}  // namespace kelvo::providers
