// `kelvo ssh` to Workspaces and reserved servers, the hidden `ssh-proxy` and
// `ssh-known-host` that OpenSSH runs from the blocks this program writes,
// and the Workspace SSH enrolment that sign-in runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/kelvo/v1/reserved_host.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/core/session.h"
#include "internal/workspaces/sshcli/target.h"
#include "internal/workspaces/sshcli/workspace.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

struct loginKey;

// The SSH package's server interface over one command's getter.
class workspaceAPI final : public sshcli::API {
 public:
  workspaceAPI(core::App& a, core::getter& g) : a_(a), g_(g) {}
  // Lists sshkeys; POSTs the key (named after its wire hash) when no key of
  // its fingerprint is there; a failed POST is success when the key is
  // listed right after.
  Status EnsureSSHKey(const Context& ctx, const std::string& publicKey) override;
  // Merge patch: spec.state Running, annotation kelvo.dev/start-requested-at.
  Status Start(const Context& ctx, const std::string& project, const std::string& name) override;
  // GET of the Workspace; "decode workspace/%s: %w".
  Result<api::v1::Workspace> Workspace(const Context& ctx, const std::string& project,
                                       const std::string& name) override;
  // Whether sshkeys lists a key of fingerprint (named one of allowed, when
  // any are given).
  Result<bool> sshKeyRegistered(const Context& ctx, std::string_view fingerprint,
                                const std::vector<std::string>& allowed);

 private:
  core::App& a_;
  core::getter& g_;
};

// Sets up Workspace SSH for each signed-in organisation: the OpenSSH probe,
// then per key whoami (a personal account), the organisation's label
// checked as a host label, and Enroll. context, when not empty, names the
// context the blocks bind to instead of the one made from the key's
// organisation. The first failure is returned.
Status enrollWorkspaceSSH(core::App& a, const Context& ctx, const std::string& server,
                          const std::vector<loginKey>& keys, const std::string& context = {});

// The reserved host behind a node identifier in the session's project.
// Errors: the usage error "reserved server SSH requires node/<node ID>",
// the API's, "reserved server connection details are unavailable".
Result<api::v1::ReservedHost> reservedHost(const Context& ctx, core::getter& g, const std::string& id);
// reservedHost whose connection names target exactly and whose access is
// granted and ready; the texts of each refusal.
Result<api::v1::ReservedHost> authorizeReservedHostSSH(const Context& ctx, core::getter& g, const sshcli::Target& t);

// The absolute path of the running program.
Result<std::string> executablePath();

// `ssh`, and the hidden `ssh-proxy` and `ssh-known-host`.
std::unique_ptr<command::Command> newSSHCmd(core::App& a);
std::unique_ptr<command::Command> newSSHProxyCmd(core::App& a);
std::unique_ptr<command::Command> newSSHKnownHostCmd(core::App& a);

}  // namespace kelvo::cli
