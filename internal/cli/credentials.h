// The hooks and value converters the generator rows of credentials and
// agent runs attach: flag aliases, key lifetimes, project binding,
// server-named enrollment tokens, the refused session flag of agent runs
// and the SSH key set-up with its Ed25519 key pairs.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/cli/generate.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
class getter;
}

namespace kelvo::cli {

// Makes each alias a second name of its flag on cmd's own flag set
// ("scope" sets "scopes"); other names stay as they are.
void aliasFlags(command::Command& cmd, const std::map<std::string, std::string>& aliases);

// The conv of apikey's --expires: the clock's now plus the duration, as
// RFC 3339 UTC with whole seconds. A duration that does not parse or is
// not positive is the usage error "--expires must be a positive duration
// such as 720h".
Result<json::Value> expiresIn(core::App& a, const std::string& text);

// The prepare hook of apikey: a key bound to a ServiceAccount is bound to
// the session's project too (spec.project).
Result<afterFunc> bindKeyProject(core::App& a, command::Command& cmd, core::getter& g, json::Value& manifest,
                                 const createOptions& o);

// The prepare hook of enrollmenttoken: without a name the server picks one
// from the prefix "etok-".
Result<afterFunc> nameTokenByServer(core::App& a, command::Command& cmd, core::getter& g, json::Value& manifest,
                                    const createOptions& o);

// The flags hook of apikey: --scope is --scopes.
void apiKeyFlags(command::Command& cmd);

// The flags hook of enrollmenttoken: --pool is required.
void enrollmentTokenFlags(command::Command& cmd);

// The flags hook of agentrun: a hidden --session that is refused before
// anything else, pointing at `kelvo agentrun send`.
void refuseSession(command::Command& cmd);

// The flags hook of sshkey: --generate, --key-file, the aliases
// --public-key-file and --public-key of --from-file, and the check that
// exactly one of --from-file and --generate is given.
void sshKeyFlags(command::Command& cmd);

// The prepare hook of sshkey: names the key after the principal and the
// host when no name was given; with --generate makes a pair, sends its
// public key and (unless a dry run) writes the pair, which the returned
// after-function removes again when the command fails.
Result<afterFunc> prepareSSHKey(core::App& a, command::Command& cmd, core::getter& g, json::Value& manifest,
                                const createOptions& o);

// The e-mail name of the signed-in principal and the host name, as a key
// name; fetchWhoami's error on failure.
Result<std::string> defaultSSHKeyName(core::App& a, const Context& ctx, core::getter& g);

// Lower case, runs outside a-z and 0-9 as one "-", no "-" at either end,
// at most 63 characters; "key" when nothing is left.
std::string keyNameOf(std::string_view text);

// The conv of sshkey's --from-file: the one public key line of the file
// ("-": standard input), at most 64 KiB read. Refuses a private key, a
// file without a key and a file with several.
Result<json::Value> readPublicKey(core::App& a, const std::string& path);

// "~", "~/..." and "~\..." with the App's home directory in place of "~";
// other paths unchanged.
std::string expandHome(const core::App& a, std::string_view path);

// A generated Ed25519 key pair, ready to be written.
struct keyPair {
  std::string private_;    // OpenSSH private-key file (PEM), unencrypted, commented with the name
  std::string authorized;  // "ssh-ed25519 AAAA...": what the server receives
  std::string public_;     // authorized, a blank, the name and a line break

  // The private key at path (0600) and the public key at path + ".pub"
  // (0644), missing directories made 0700; neither file is ever replaced,
  // and the private one is removed again when the public one fails.
  Status write(const std::string& path) const;
};

// A new pair from the system's secure random source, named name.
Result<keyPair> newEd25519KeyPair(std::string_view name);

// Writes bytes to a new file at path with mode; an existing path is the
// usage error naming --key-file and --from-file; a failed write or close
// removes the file.
Status createNew(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace kelvo::cli
