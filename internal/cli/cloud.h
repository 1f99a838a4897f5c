// `kelvo cloud`: the organisation's own cloud accounts and clusters
// (CloudAccount objects). `connect` creates or updates an account's
// execution settings and stores its credentials through the write-only
// credentials subresource; `inventory` prints what the last sync saw;
// `onboarding` prints the setup instructions of an AWS, GCP or Azure account.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/printers/terminal.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

class secretBuffer;

// "cloud" with inventory, connect and onboarding, in that order.
std::unique_ptr<command::Command> newCloudCmd(core::App& a);
// "connect CLOUD NAME".
std::unique_ptr<command::Command> newCloudConnectCmd(core::App& a);

// One cloud `connect` reaches, keyed by its lower-case CLI name.
struct keyCloud {
  std::string_view name;
  std::string_view provider;   // spec.provider
  std::string_view secret;     // credential field of the API key; empty: no key
  std::string_view sshKey;     // credential field of --ssh-key; empty: none
  std::string_view sshKeyFor;  // the hint when --ssh-key is missing
  bool multiline = false;      // a PEM key, which a terminal prompt cannot take
};
// The row of a CLI name (matched without regard to case), or null.
const keyCloud* findKeyCloud(std::string_view cloud);

// One --gpu value read: TYPE=USD[,LABEL=VALUE...].
struct gpuEntry {
  std::string type;
  std::string hourlyUSD;
  std::optional<std::map<std::string, std::string>> nodeSelector;  // only with labels
};
// The entries of the --gpu values in order; nothing for no values. Usage
// errors: "--gpu %q: expected TYPE=USD, such as H100-SXM=2.10" and
// "--gpu %q: expected node labels as LABEL=VALUE".
Result<std::optional<std::vector<gpuEntry>>> parseGPUFlags(const std::vector<std::string>& values);

// The API key: the named environment variable's value trimmed; else a
// no-echo line from a terminal standard input (refused for a multi-line
// key); else standard input to its end, cut at 16384 bytes, then trimmed.
Result<secretBuffer> readCloudKey(core::App& a, const std::string& envName, bool multiline);
// The minimal form of the kubeconfig at path ("-": standard input, cut at
// 65536 bytes); a kubeconfig that fails the check is the usage error
// "PATH: MESSAGE". The bytes read are zeroed on every return.
Result<secretBuffer> readKubeconfig(core::App& a, const std::string& path);

// The inventory reply as its table (instances, gpus or spend, as the reply
// says) to w, which goes to `to`; a reply that is not the inventory record
// is the decoding error.
Status printInventory(Writer& w, printers::Sink to, std::string_view body);
// "%dx%s" per model, sorted as texts, joined by ","; "-" for none.
std::string gpuList(const std::map<std::string, std::int32_t>& gpus);

}  // namespace kelvo::cli
