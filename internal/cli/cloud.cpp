/*
 * Builds the `kelvo cloud` command tree and does the work behind it. For connect, flags land in a
 * shared connectOptions, runConnect checks them against one row of the keyClouds table and gathers
 * the secrets in a credentials map, and only then is a server contacted. ensureCloudAccount must
 * come before putCredentials, which looks the account up by name and uploads the secrets to a
 * separate path, so they are not part of the account object. Key and kubeconfig text moves between
 * functions in secretBuffer, and the plain strings used on the way are wiped with wipeString.
 * Inventory and onboarding are single requests whose replies are printed.
 */
#include "internal/cli/cloud.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/core.h>

#include "api/kelvo/v1/cloud_account.h"
#include "internal/base/file.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/pool.h"
#include "internal/cli/secret.h"
#include "internal/cli/system/system.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/status.h"
#include "internal/printers/terminal.h"
#include "internal/providers/kubernetes/kubeconfig.h"
#include "internal/records/fields.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::usageErrorOf, core::usagef, core::getter, core::sessionGetter, core::objectPath;

namespace {

namespace v1 = api::v1;

// Caps a key read from a terminal or from standard input; a key taken from an environment variable
// is not measured against it.
constexpr std::size_t kMaxKeyBytes = 16384;
// Applies only when the kubeconfig comes from standard input; a named file is read with SIZE_MAX
// as its cap.
constexpr std::size_t kMaxKubeconfigBytes = 65536;

// Values follow the field order of keyCloud. Names must be lower case, because findKeyCloud lowers
// only the text it is given. The provider texts are compared again in runConnect ("GCP",
// "Kubernetes") and ensureCloudAccount ("AWS", "GCP", "Azure"), so changing one here changes which
// branch runs. The cloud names are also written out by hand in runConnect's usage error and in
// connect's long help, which a new row does not update.
constexpr keyCloud keyClouds[] = {
    {"lambda", "Lambda", "apiKey", "sshKeyName", "the name of an SSH key registered in the account", false},
    {"runpod", "RunPod", "apiKey", "", "", false},
    {"digitalocean", "DigitalOcean", "token", "sshKeyFingerprint", "the fingerprint of an SSH key in the account", false},
    {"thunder", "Thunder", "apiToken", "", "", false},
    {"aws", "AWS", "", "", "", false},
    {"gcp", "GCP", "", "", "", false},
    {"azure", "Azure", "", "", "", false},
    {"kubernetes", "Kubernetes", "", "", "", false},
    {"nebius", "Nebius", "privateKeyPEM", "", "", true},
    {"denvr", "Denvr", "apiKey", "", "", false},
    {"jarvis", "Jarvis", "apiKey", "", "", false},
    {"massedcompute", "MassedCompute", "apiKey", "", "", false},
};

// The flags of one connect run. Empty text, an empty list, priority 0 and scaleUpWait -1 each
// stand for a flag that was not given, and the functions below leave such settings out of what
// they send.
struct connectOptions {
  std::string creditLimit, period, maxHourly;
  int priority = 0;
  std::string burst, sshKey, keyEnv, gcpProject, kubeconfigFile, ns, region;
  // Cannot use 0 for "not given", since 0 minutes is a real setting; every test for the flag is
  // therefore >= 0.
  int scaleUpWait = -1;
  std::vector<std::string> gpus;
  std::map<std::string, std::string> fields;
};

// The credential fields on their way to the server; every value is zeroed
// when the run ends, whichever way it ends.
struct credentials {
  // Kept sorted by key, which is what gives encodeCredentials its sorted output. Write through
  // set, since assigning directly would skip the wipe of the old value.
  std::map<std::string, std::string> values;
  ~credentials() {
    for (auto& [k, v] : values) wipeString(v, "credential field");
  }
  // Stores one field, replacing an earlier value of the same key. The old text is wiped before
  // reserve, because growing the string could free its memory with the secret still in it. The
  // value must not point into the slot it replaces, which is already wiped when the copy is made.
  void set(const std::string& key, std::string_view value) {
    auto& slot = values[key];
    wipeString(slot, "credential field");
    // Reserved first, so the copy never moves (which would leave one behind).
    slot.reserve(value.size());
    slot.assign(value);
  }
};

// Changes only the bytes A to Z and leaves the rest, UTF-8 bytes included, as they are, so the
// result does not depend on the locale: "RunPod" becomes "runpod".
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One JSON object of texts, keys sorted, built in a buffer that is zeroed
// when it goes.
secretBuffer encodeCredentials(const credentials& c) {
  std::size_t bound = 2;
  for (const auto& [k, v] : c.values) bound += 6 * (k.size() + v.size()) + 6;
  secretBuffer body("credentials body", bound);
  // Holds one "key":"value" pair in plain text at a time; it is wiped as soon as the pair has been
  // copied into body.
  std::string piece;
  piece.reserve(bound);
  body.push_back('{');
  bool first = true;
  for (const auto& [k, v] : c.values) {
    if (!first) body.push_back(',');
    first = false;
    json::appendString(piece, k);
    piece += ':';
    json::appendString(piece, v);
    body.append(piece);
    wipeString(piece, "credentials body");
    // Reserved again so that the next pair does not depend on how much capacity the wipe left.
    piece.reserve(bound);
  }
  body.push_back('}');
  return body;
}

// Builds spec.execute with the credit limit, which runConnect has checked is not empty, and only
// those other settings that were given. Leaving a key out matters on update: ensureCloudAccount
// then sends null for it.
nlohmann::json executeSettings(const connectOptions& o) {
  nlohmann::json e = {{"creditLimitUSD", o.creditLimit}};
  if (o.priority != 0) e["priority"] = o.priority;
  if (!o.period.empty()) e["period"] = o.period;
  if (!o.maxHourly.empty()) e["maxHourlyUSD"] = o.maxHourly;
  if (!o.burst.empty()) e["burstToMarket"] = o.burst;
  return e;
}

// Keeps the order of the flags. The rate stays text, so 2.10 is sent as "2.10" and is not rounded
// through a floating-point number.
nlohmann::json gpuJSON(const std::vector<gpuEntry>& gpus) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& g : gpus) {
    nlohmann::json e = {{"type", g.type}, {"hourlyUSD", g.hourlyUSD}};
    // Present only when labels were given, so an entry without labels carries no empty selector.
    if (g.nodeSelector) e["nodeSelector"] = *g.nodeSelector;
    list.push_back(std::move(e));
  }
  return list;
}

// Creates the account, or updates it when one of that name exists. The settings in execute replace
// the earlier ones as a set, while the Kubernetes settings change only where a flag was given. The
// kubernetes argument is empty for other providers.
Status ensureCloudAccount(App& a, const Context& ctx, const std::string& name, std::string_view provider,
                          const nlohmann::json& execute, const std::optional<nlohmann::json>& kubernetes) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto mapping = g.resourceFor("cloudaccounts");
  if (!mapping) return fail(mapping.error());
  auto d = g.dynamic();
  if (!d) return fail(d.error());
  kube::ResourceClient rc = d->resource(*mapping);
  auto existing = rc.get(ctx, name);
  if (!existing) {
    // Only a definite "not found" leads to creation; a refused or failed lookup is returned, so it
    // cannot be mistaken for a missing account.
    if (!kube::isNotFound(existing.error())) return fail(existing.error());
    // AWS, GCP and Azure accounts are never created here, since each first needs a setup step
    // outside this command; the error names that step. For these three, connect only updates an
    // existing account.
    if (provider == "AWS") {
      return fail(usagef(
          "connect AWS account {0} first (kelvo create cloudaccount {0} --provider aws --account-id ID) and create its "
          "execute stack from the onboarding",
          name));
    }
    if (provider == "GCP") {
      return fail(usagef(
          "connect GCP account {} first in the console under Hostbay \u203a Clouds, which asks Google for consent, and "
          "run its execute script from the onboarding",
          name));
    }
    if (provider == "Azure") {
      return fail(usagef(
          "connect Azure subscription {} first in the console under Hostbay \u203a Clouds, run its onboarding script in "
          "Azure Cloud Shell, then its execute script",
          name));
    }
    // Rates are needed only at creation. For an existing account a missing gpus key means that the
    // stored list is kept.
    if (kubernetes && !kubernetes->contains("gpus")) {
      return fail(usagef("--gpu is required to create Kubernetes account {}: each GPU type and your hourly rate", name));
    }
    nlohmann::json spec = {{"provider", provider}, {"execute", execute}};
    if (kubernetes) spec["kubernetes"] = *kubernetes;
    nlohmann::json obj = {{"apiVersion", "kelvo.dev/v1"},
                          {"kind", "CloudAccount"},
                          {"metadata", {{"name", name}}},
                          {"spec", std::move(spec)}};
    auto created = rc.create(ctx, obj);
    if (!created) return fail(created.error());
    return {};
  }

  std::string have = kube::nestedString(*existing, {"spec", "provider"});
  // Checked before any write, so reusing a name for another cloud changes nothing on the existing
  // account.
  if (have != provider) return fail(usagef("cloudaccount/{} is a {} account, not {}", name, have, provider));
  // In a JSON merge patch null removes a field, so a setting left off this run is cleared and not
  // carried over. With only --credit-limit 500 on an account whose period was Total, the patch
  // holds creditLimitUSD "500" and null for the other four, and the stored period goes.
  nlohmann::json patch = {{"period", nullptr}, {"maxHourlyUSD", nullptr}, {"burstToMarket", nullptr},
                          {"priority", nullptr}};
  // Laid over the nulls, so this must come after them. A new optional key in executeSettings also
  // needs a null above, or it could be set but not cleared by leaving its flag out.
  for (const auto& [k, v] : execute.items()) patch[k] = v;
  nlohmann::json spec = {{"execute", std::move(patch)}};
  if (kubernetes) {
    // The namespace of an existing account is compared and never patched: a different one is
    // refused before anything is written.
    std::string ns = kube::nestedString(*existing, {"spec", "kubernetes", "namespace"});
    std::string want = (*kubernetes)["namespace"].get<std::string>();
    if (ns != want) {
      return fail(usagef("cloudaccount/{} runs pods in namespace {}; connect another account for another namespace",
                         name, ns));
    }
    nlohmann::json k = nlohmann::json::object();
    // A merge patch replaces an array as a whole, so the --gpu flags of one run must name every
    // type to keep; types not repeated are dropped. Without any --gpu the key is left out and the
    // stored list stays.
    if (kubernetes->contains("gpus")) k["gpus"] = (*kubernetes)["gpus"];
    if (kubernetes->contains("scaleUpWaitMinutes")) k["scaleUpWaitMinutes"] = (*kubernetes)["scaleUpWaitMinutes"];
    spec["kubernetes"] = std::move(k);
  }
  auto patched = rc.patch(ctx, name, kube::PatchType::Merge, json::write(nlohmann::json{{"spec", std::move(spec)}}));
  if (!patched) return fail(patched.error());
  return {};
}

// Uploads the fields with a PUT to the account's credentials path. The account is looked up first,
// to get its mapping, namespace and name for the path, so it must already exist.
Status putCredentials(App& a, const Context& ctx, const std::string& name, const credentials& creds) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto info = g.object({"cloudaccounts/" + name});
  if (!info) return fail(info.error());
  auto d = g.dynamic();
  if (!d) return fail(d.error());
  // Encoded after the lookups have succeeded, so a failure there leaves no JSON copy of the
  // secrets to clean up.
  secretBuffer body = encodeCredentials(creds);
  kube::RESTClient::Call call;
  call.method = "PUT";
  call.path = objectPath(info->mapping, info->namespace_, info->name, {"credentials"});
  // Reserved to the full size first, so the body is written once and does not move while it is
  // filled.
  call.body.reserve(body.size());
  call.body.assign(body.view());
  call.hasBody = true;
  call.contentType = "application/json";
  auto answer = d->rest()->raw(ctx, std::move(call));
  if (!answer) return fail(answer.error());
  return {};
}

// Checks the flags, collects the secrets and then makes the two server updates. The return
// statements need no cleanup of their own, because creds wipes itself when it goes out of scope.
Status runConnect(App& a, const Context& ctx, const connectOptions& o,
                  const std::string& cloud, const std::string& name) {
  const keyCloud* row = findKeyCloud(cloud);
  if (row == nullptr) {
    return fail(usagef(
        "CLOUD must be lambda, runpod, digitalocean, thunder, nebius, denvr, jarvis, massedcompute, aws, gcp, azure or "
        "kubernetes, not {}",
        gotext::quote(cloud)));
  }
  // Checked before any key is read, so a forgotten flag does not first cost the user a paste at
  // the prompt.
  if (o.creditLimit.empty()) {
    return fail(usageErrorOf("--credit-limit is required: the most cloud spend Kelvo may cause there per period"));
  }
  if (!row->sshKey.empty() && o.sshKey.empty()) {
    return fail(usagef("--ssh-key is required for {}: {}", cloud, row->sshKeyFor));
  }

  credentials creds;
  // The free-form fields go in first, so the dedicated sources win: with --field apiKey=x for
  // lambda, the key read below overwrites x.
  for (const auto& [k, v] : o.fields) creds.set(k, v);
  // Rows without a secret field skip this, so connecting aws, gcp, azure or kubernetes does not
  // wait for a key on standard input.
  if (!row->secret.empty()) {
    auto key = readCloudKey(a, o.keyEnv, row->multiline);
    if (!key) return fail(key.error());
    creds.set(std::string(row->secret), key->trimmed());
  }
  if (!row->sshKey.empty()) creds.set(std::string(row->sshKey), o.sshKey);
  if (!o.gcpProject.empty()) {
    if (row->provider != "GCP") return fail(usageErrorOf("--gcp-project applies only to gcp"));
    creds.set("projectId", o.gcpProject);
  }
  const bool kubernetes = row->provider == "Kubernetes";
  // Refuses these flags for other clouds, so they are not silently ignored.
  if (!kubernetes && (!o.kubeconfigFile.empty() || !o.ns.empty() || !o.region.empty() || !o.gpus.empty() ||
                      o.scaleUpWait >= 0)) {
    return fail(usageErrorOf("--kubeconfig-file, --namespace, --region, --gpu and --scale-up-wait apply only to kubernetes"));
  }
  std::optional<nlohmann::json> k8s;
  if (kubernetes) {
    if (o.kubeconfigFile.empty() || o.ns.empty()) {
      return fail(usageErrorOf("--kubeconfig-file and --namespace are required for kubernetes"));
    }
    auto kubeconfig = readKubeconfig(a, o.kubeconfigFile);
    if (!kubeconfig) return fail(kubeconfig.error());
    // Stores the reduced text that readKubeconfig returns, not the bytes of the file.
    creds.set("kubeconfig", kubeconfig->view());
    auto gpus = parseGPUFlags(o.gpus);
    if (!gpus) return fail(gpus.error());
    k8s = nlohmann::json{{"namespace", o.ns}};
    if (!o.region.empty()) (*k8s)["region"] = o.region;
    if (o.scaleUpWait >= 0) (*k8s)["scaleUpWaitMinutes"] = o.scaleUpWait;
    // parseGPUFlags returns nothing when no --gpu was given, and the key then stays out, which
    // ensureCloudAccount tells apart from a given list.
    if (*gpus) (*k8s)["gpus"] = gpuJSON(**gpus);
  }
  // The account must exist before its credentials can be stored. If the second step fails the
  // account keeps its new settings, and running the command again takes the update path. A cloud
  // with no key and no fields still sends the second request, with the body {}.
  if (auto st = ensureCloudAccount(a, ctx, name, row->provider, executeSettings(o), k8s); !st) return st;
  if (auto st = putCredentials(a, ctx, name, creds); !st) return st;
  // Only "Total", in any case, reads as "in total"; an empty period and other values print "per
  // month".
  return a.out().write(fmt::format("cloudaccount/{} connected: Kelvo places your work there first, up to ${} {}\n", name,
                                   o.creditLimit, gotext::equalFold(o.period, "Total") ? "in total" : "per month"));
}

// --- inventory and onboarding ---

struct inventoryOptions {
  std::string resource;
  bool json = false;
};

// The resource goes to the server as given, empty included; printInventory later picks its table
// from the reply and not from this option.
Status runInventory(App& a, const Context& ctx, const inventoryOptions& o, const std::string& account) {
  auto body = subresource(a, ctx, "cloudaccounts", account, "inventory", {{"resource", o.resource}});
  if (!body) return fail(body.error());
  if (o.json) return a.out().write(*body + "\n");
  return printInventory(a.out(), a.outSink(), *body);
}

Status runOnboarding(App& a, const Context& ctx, const std::string& account) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto info = g.object({"cloudaccounts/" + account});
  if (!info) return fail(info.error());
  // Sent as the request body {}. It is passed by address, so it has to live until rawJSON returns.
  const nlohmann::json empty = nlohmann::json::object();
  nlohmann::json reply;
  Status st = g.rawJSON(ctx, "POST", objectPath(info->mapping, info->namespace_, info->name, {"onboarding"}), {}, {},
                        &empty, &reply);
  if (!st) return st;
  return a.out().write(json::write(reply, json::WriteOptions{"  ", "", false}) + "\n");
}

// The key read from a terminal or standard input, trimmed.
Result<secretBuffer> keyOf(const secretBuffer& read) {
  // A view into the caller's buffer, so it is copied into a buffer of its own before returning.
  // Input of nothing but white space is refused here and does not become an empty key.
  std::string_view trimmed = read.trimmed();
  if (trimmed.empty()) return fail(usageErrorOf("no API key on standard input; pipe it in or pass --key-env"));
  secretBuffer out("cloud key", trimmed.size());
  out.append(trimmed);
  return out;
}

}  // namespace

// The pointer refers to the constant table, so it stays valid for the whole run and must not be
// freed.
const keyCloud* findKeyCloud(std::string_view cloud) {
  std::string lower = lowerASCII(cloud);
  for (const auto& row : keyClouds) {
    if (row.name == lower) return &row;
  }
  return nullptr;
}

// Splits each value at its commas: the first part is the type and rate, the others are labels.
// "H100-SXM=2.10,pool=a" gives type "H100-SXM", rate "2.10" and the selector pool: a. The rate is
// only checked for being non-empty, not for being a number.
Result<std::optional<std::vector<gpuEntry>>> parseGPUFlags(const std::vector<std::string>& values) {
  if (values.empty()) return std::optional<std::vector<gpuEntry>>();
  std::vector<gpuEntry> out;
  for (const auto& value : values) {
    std::vector<std::string_view> parts;
    std::string_view rest = value;
    for (;;) {
      auto comma = rest.find(',');
      // With no comma left, find gives npos and substr returns the whole remainder, so parts has
      // at least one element and parts[0] below is valid. A trailing comma adds an empty part,
      // which is then refused as a label.
      parts.push_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    auto eq = parts[0].find('=');
    // Both sides are required: "=2.10" fails on eq == 0 and "H100=" fails because the sign is the
    // last character.
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == parts[0].size()) {
      return fail(usagef("--gpu {}: expected TYPE=USD, such as H100-SXM=2.10", gotext::quote(value)));
    }
    gpuEntry e{std::string(parts[0].substr(0, eq)), std::string(parts[0].substr(eq + 1)), std::nullopt};
    for (std::size_t i = 1; i < parts.size(); ++i) {
      auto leq = parts[i].find('=');
      // Only the label name is required. "pool=" is accepted with an empty value, and "a=b=c"
      // splits at the first sign into a and "b=c". A label repeated within one value keeps its
      // last setting.
      if (leq == std::string_view::npos || leq == 0) {
        return fail(usagef("--gpu {}: expected node labels as LABEL=VALUE", gotext::quote(value)));
      }
      if (!e.nodeSelector) e.nodeSelector.emplace();
      (*e.nodeSelector)[std::string(parts[i].substr(0, leq))] = std::string(parts[i].substr(leq + 1));
    }
    out.push_back(std::move(e));
  }
  return std::optional<std::vector<gpuEntry>>(std::move(out));
}

// Tries its sources in a fixed order and does not fall through: once --key-env is given, an unset
// or blank variable is an error and standard input is not read.
Result<secretBuffer> readCloudKey(App& a, const std::string& envName, bool multiline) {
  if (!envName.empty()) {
    std::optional<std::string> value = a.env().lookup(envName);
    secretBuffer key("cloud key");
    if (value) {
      key.append(*value);
      // Wipes the copy that lookup returned; the environment of the process itself is not changed.
      wipeString(*value, "cloud key");
    }
    std::string_view trimmed = key.trimmed();
    if (trimmed.empty()) return fail(usagef("the environment variable {} is empty", envName));
    secretBuffer out("cloud key", trimmed.size());
    out.append(trimmed);
    return out;
  }
  int fd = a.in().fd();
  // IsTerminal is a replaceable function that may be unset, so it is tested before it is called.
  // Without it, or without a descriptor, the input is read as a pipe.
  if (fd >= 0 && a.IsTerminal && a.IsTerminal(fd)) {
    if (multiline) {
      return fail(usageErrorOf(
          "this key is a private key of several lines, which a terminal prompt cannot take; pass --key-env NAME or "
          "pipe the key in"));
    }
    // The prompt goes to the error stream, which keeps standard output free for the command's
    // result.
    if (auto st = a.errOut().write("Paste the API key, then press Enter: "); !st) return fail(st.error());
    Context ctx = a.runContext().value_or(Context::background());
    // The user's Enter is not echoed either, so a newline is written afterwards, before the result
    // is examined, and the next message starts on its own line even when the read failed.
    auto line = readHiddenLine(ctx, fd, kMaxKeyBytes, "cloud key");
    (void)a.errOut().write("\n");
    if (!line) return fail(line.error());
    return keyOf(*line);
  }
  auto read = readCapped(a.in(), kMaxKeyBytes, "cloud key");
  if (!read) return fail(read.error());
  return keyOf(*read);
}

Result<secretBuffer> readKubeconfig(App& a, const std::string& path) {
  // Wrapped in a lambda so that standard input and a named file give one result with a single
  // error check below.
  auto bytes = [&]() -> Result<secretBuffer> {
    if (path == "-") return readCapped(a.in(), kMaxKubeconfigBytes, "kubeconfig file");
    int fd = system::openRead(path);
    // errno has to be read straight after the failed open, before another call can change it.
    if (fd < 0) return fail(pathError("open", path, errno));
    FdReader r(fd);
    // The descriptor is closed before the result is examined, so it is released on success and on
    // failure.
    auto read = readCapped(r, SIZE_MAX, "kubeconfig file");
    ::close(fd);
    if (!read) return fail(read.error().wrap("read " + path));
    return read;
  }();
  if (!bytes) return fail(bytes.error());
  auto parsed = providers::kubernetes::ParseKubeconfig(bytes->view());
  if (!parsed) return fail(usagef("{}: {}", path, parsed.error().what()));
  // A plain string that holds credentials, so it is copied into a buffer of exactly its size and
  // wiped at once.
  std::string minimal = parsed->Minimal();
  secretBuffer out("kubeconfig", minimal.size());
  out.append(minimal);
  wipeString(minimal, "kubeconfig");
  return out;
}

std::string gpuList(const std::map<std::string, std::int32_t>& gpus) {
  if (gpus.empty()) return "-";
  std::vector<std::string> entries;
  for (const auto& [model, count] : gpus) entries.push_back(fmt::format("{}x{}", count, model));
  // The map is ordered by model but the output by the finished text, count first: 8 of A100 and 16
  // of H100 give "16xH100,8xA100", since "1" sorts before "8".
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ',';
    out += e;
  }
  return out;
}

// Decodes the reply, builds the whole table as tab-separated text and lets the TabWriter align it.
// Texts from the reply pass through cell, which shows them in the form that suits the destination;
// counts are printed directly.
Status printInventory(Writer& w, printers::Sink to, std::string_view body) {
  v1::CloudAccountInventory inv;
  if (auto st = records::fromJSON(body, inv); !st) return st;
  auto cell = [to](std::string_view s) { return printers::shownCell(s, to); };
  tabwriter::TabWriter tw(w, 0, 4, 2, ' ', 0);
  std::string table;
  if (inv.Resource == "gpus") {
    table = "MODEL\tGPUS\tINSTANCES\tREGIONS\n";
    for (const auto& g : inv.GPUs) {
      std::string regions;
      // Joined first and passed through cell as one text, so the regions fill a single column.
      for (const auto& r : g.Regions) regions += (regions.empty() ? "" : ",") + r;
      table += fmt::format("{}\t{}\t{}\t{}\n", cell(g.Model), g.GPUs, g.Instances, cell(regions));
    }
  } else if (inv.Resource == "spend") {
    table = "DAY\tSERVICE\tREGION\tCOST\n";
    for (const auto& s : inv.Spend) {
      table += fmt::format("{}\t{}\t{}\t{}\n", cell(s.Day), cell(s.Service), s.Region.empty() ? "-" : cell(s.Region),
                           cell(s.Cost + " " + s.Currency));
    }
  } else {
    // Also the table for an empty or unknown resource name, not only for "instances".
    table = "ID\tREGION\tTYPE\tSTATE\tGPUS\tNODE\n";
    for (const auto& i : inv.Instances) {
      table += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", cell(i.ID), cell(i.Region), cell(i.InstanceType), cell(i.State),
                           cell(gpuList(i.GPUs)), i.Node.empty() ? "-" : cell(i.Node));
    }
  }
  // The flush is needed as well as the write: column widths depend on all rows, so the writer
  // holds text back until then.
  if (auto st = tw.write(table); !st) return st;
  return tw.flush();
}

std::unique_ptr<command::Command> newCloudConnectCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("connect CLOUD NAME",
                                                "Run your work in your own cloud account with its API key (Beta)");
  cmd->longHelp =
      "Connect your own cloud account so Kelvo places your work there first, within a credit limit, and uses Kelvo "
      "capacity when it runs out (see --burst). CLOUD is `lambda`, `runpod`, `digitalocean`, `thunder`, `nebius`, "
      "`denvr`, `jarvis` or `massedcompute`, or `aws`, `gcp` or `azure`, which take an account already connected "
      "whose execute stack or script has run and read no key; on GCP, --gcp-project picks one of its projects "
      "(default the first). `kubernetes` runs each machine as a pod in one namespace of your own GPU cluster: apply "
      "the Kelvo manifest there first, then pass its ServiceAccount's kubeconfig with --kubeconfig-file, the "
      "namespace, and each GPU type with your own hourly rate per GPU as --gpu TYPE=USD[,LABEL=VALUE...], the node "
      "labels that pick its nodes; only the kubeconfig's current server, certificate authority and token are sent. "
      "--scale-up-wait sets how long a pod no node has room for waits for your autoscaler (default 10 minutes, 0 for "
      "a fixed-size pool). The API key (the service account's private key for `nebius`) is read from standard "
      "input, or from the environment variable --key-env names; it is never printed and Kelvo never returns it. "
      "--field gives the key's other fields, such as `projectID` and `region` for `nebius`, `cluster` for `denvr` or "
      "`scriptID` for `jarvis`.";
  cmd->example =
      "  kelvo cloud connect lambda my-lambda --credit-limit 500 --ssh-key my-key --key-env LAMBDA_API_KEY\n"
      "  kelvo cloud connect aws aws-main --credit-limit 500\n"
      "  kelvo cloud connect gcp gcp-main --credit-limit 1000 --gcp-project my-training-project\n"
      "  kelvo cloud connect azure azure-main --credit-limit 1000\n"
      "  kelvo cloud connect kubernetes gpu-cluster --kubeconfig-file kelvo.kubeconfig --namespace kelvo \\\n"
      "    --gpu H100-SXM=2.10 --credit-limit 2000\n"
      "  kelvo cloud connect denvr my-denvr --credit-limit 300 --field cluster=Msc1 --key-env DENVR_API_KEY\n"
      "  printf '%s' \"$RUNPOD_API_KEY\" | kelvo cloud connect runpod my-runpod --credit-limit 200";
  // runConnect is handed args[0] and args[1] without a further check, so it relies on this count.
  cmd->args = command::exactArgs(2);
  // Shared because the flags write into its members and run reads them after this function has
  // returned; the copy captured by run keeps it alive. The App is captured by reference and must
  // outlive the command.
  auto o = std::make_shared<connectOptions>();
  command::FlagSet& f = cmd->flags();
  f.stringVar(o->creditLimit, "credit-limit", "", "", "Most cloud spend in USD Kelvo may cause in the account per period");
  f.stringVar(o->period, "period", "", "", "Monthly (default) or Total");
  f.stringVar(o->maxHourly, "max-hourly", "", "",
              "Most USD per hour of machines running there at once (default the credit limit)");
  f.intVar(o->priority, "priority", "", 0,
           "Order among your accounts: 1 takes work first; unset comes after every numbered account");
  f.stringVar(o->burst, "burst", "", "",
              "When the account is full or out of credit: Allow (default), Approve or Deny Kelvo capacity");
  f.stringVar(o->sshKey, "ssh-key", "", "",
              "SSH key the cloud installs on machines (Lambda: key name; DigitalOcean: fingerprint)");
  f.stringVar(o->keyEnv, "key-env", "", "", "Environment variable holding the API key, instead of standard input");
  f.stringVar(o->gcpProject, "gcp-project", "", "", "GCP project to run work in, one of the account's (default the first)");
  f.stringVar(o->kubeconfigFile, "kubeconfig-file", "", "",
              "Kubernetes: the Kelvo ServiceAccount's kubeconfig file, or - for standard input");
  f.stringVar(o->ns, "namespace", "", "", "Kubernetes: the namespace Kelvo runs pods in, where its manifest is applied");
  f.stringVar(o->region, "region", "", "", "Kubernetes: the country the cluster runs in, such as us or fi (default us)");
  // The default -1 marks the flag as not given and must stay below 0, which runConnect's tests
  // depend on.
  f.intVar(o->scaleUpWait, "scale-up-wait", "", -1,
           "Kubernetes: minutes a pod no node has room for waits for your autoscaler, 0 to 20 (default 10; 0 for a "
           "fixed-size pool)");
  // parseGPUFlags does its own splitting at commas, so each value has to arrive whole, labels
  // included.
  f.stringArrayVar(o->gpus, "gpu", "", {},
                   "Kubernetes: a GPU type and your hourly USD per GPU, with the node labels that pick its nodes: "
                   "TYPE=USD[,LABEL=VALUE...]; repeat per type (required on create)");
  f.stringToStringVar(o->fields, "field", "", {}, "Another field of the key, as name=value (repeatable)");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runConnect(a, c.context(), *o, args[0], args[1]);
  };
  return cmd;
}

std::unique_ptr<command::Command> newCloudCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("cloud", "Connect and inspect your cloud accounts");

  auto inventory = std::make_unique<command::Command>("inventory ACCOUNT",
                                                      "List the instances, GPUs or spend a cloud account's last sync saw");
  inventory->example = "  kelvo cloud inventory aws-main\n  kelvo cloud inventory aws-main --resource gpus";
  inventory->args = command::exactArgs(1);
  // Shared for the same reason as connect's options: the flag bindings and the run function use it
  // after this function ends.
  auto io = std::make_shared<inventoryOptions>();
  inventory->flags().stringVar(io->resource, "resource", "", "", "instances, gpus or spend (default instances)");
  inventory->flags().boolVar(io->json, "json", "", false, "Print the response as JSON");
  inventory->run = [&a, io](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runInventory(a, c.context(), *io, args[0]);
  };
  // The move leaves the local pointer empty, so flags, arguments and run have to be set before
  // this.
  cmd->addCommand(std::move(inventory));

  cmd->addCommand(newCloudConnectCmd(a));

  auto onboarding = std::make_unique<command::Command>("onboarding ACCOUNT",
                                                       "Get setup instructions to connect an AWS, Google Cloud or Azure account");
  onboarding->example = "  kelvo cloud onboarding aws-main --org my-team";
  onboarding->args = command::exactArgs(1);
  onboarding->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runOnboarding(a, c.context(), args[0]);
  };
  cmd->addCommand(std::move(onboarding));
  return cmd;
}

}  // namespace kelvo::cli
