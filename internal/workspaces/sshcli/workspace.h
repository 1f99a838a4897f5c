// Workspace SSH on this computer: the desktop identity (one Ed25519 pair per
// computer, account and server), its enrolment for an organisation, and the
// road of `kelvo ssh workspace/NAME` up to the hand-over to OpenSSH.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/kelvo/v1/workspace.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/printers/terminal.h"
#include "internal/workspaces/sshcli/config.h"

namespace kelvo {
class Clock;
}

namespace kelvo::sshcli {

// The settings enrolment and `ssh` hand to this package.
struct Options {
  std::string Project;       // project of the Workspace or reserved host
  std::string Org;           // organisation label used in host names
  std::string Home;          // where .ssh and .kelvo lie
  std::string Executable;    // this program's absolute path, written into blocks
  std::string ConfigFile;    // the contexts file's absolute path, written into blocks
  std::string Subject;       // identity subject: server without trailing "/", "\n", user
  std::string Context;       // context name of account-bound blocks
  std::string IdentityFile;  // private key file of a legacy block
  bool PrintConfig = false;  // print the block instead of connecting
  std::vector<std::string> Args;  // the remote command
  bool Interactive = false;       // Stdin is a terminal: questions may be asked
  Reader* Stdin = nullptr;
  Writer* Stdout = nullptr;
  Writer* Stderr = nullptr;
  printers::Sink StderrSink = printers::Sink::file;  // where Stderr goes: notices are shown for it
  // Runs the local ssh program with these arguments ("ssh" first).
  std::function<Status(const std::vector<std::string>&)> Exec;
  // The clock of the configuration file's lock.
  std::shared_ptr<kelvo::Clock> Clock;
};

// What enrolment and `ssh` need of the platform's API.
class API {
 public:
  virtual ~API() = default;
  // Registers the public key line unless a key of its fingerprint is
  // listed already.
  virtual Status EnsureSSHKey(const Context& ctx, const std::string& publicKey) = 0;
  // Asks the Workspace to run (its spec.state).
  virtual Status Start(const Context& ctx, const std::string& project, const std::string& name) = 0;
  virtual Result<api::v1::Workspace> Workspace(const Context& ctx, const std::string& project,
                                               const std::string& name) = 0;
};

// The comment of the desktop identity's private key.
inline constexpr std::string_view kIdentityComment = "kelvo-workspace-desktop";
// The SSHKey object's displayName.
inline constexpr std::string_view kSSHKeyDisplayName = "Desktop Workspaces";

// home/.ssh/kelvo_workspace_HEX_ed25519, HEX the lower-case hexadecimal of
// the first 12 bytes of SHA-256 of subject.
std::string identityPath(const std::string& home, std::string_view subject);
// The server without trailing "/", a line feed and the user.
std::string identitySubject(std::string_view server, std::string_view user);
// "desktop-" and the hexadecimal of the first 10 bytes of SHA-256 of the
// key's wire encoding.
std::string sshKeyName(std::string_view wire);

struct Identity {
  std::string path;       // the private key file
  std::string publicKey;  // "ssh-ed25519 AAAA…" as the .pub file holds it, line feed included
};

// The desktop identity of home and subject, made when missing (never
// replaced), its mode set to 0600, and its .pub file written anew. Errors:
// "desktop SSH identity %s must be a regular file" (a link is not
// followed), "read desktop SSH identity %s: %w", file errors.
Result<Identity> localIdentity(const std::string& home, std::string_view subject);

// Creates path with text only when nothing is there: a synced temporary
// file hard-linked into place, so a concurrent creator's file wins whole.
Status publishIdentity(const std::string& path, std::string_view text);

// Checks that the identity of home and subject is the key of fingerprint.
// Errors: "enrolled Workspace SSH identity is unavailable; run `kelvo
// login`", "enrolled Workspace SSH identity changed; run `kelvo login`",
// read errors.
Status ValidateIdentity(const std::string& home, std::string_view subject, std::string_view fingerprint);

// Enrols this computer for the organisation of o: the identity, its key
// registered, the organisation's account-bound block written (replacing
// that organisation's legacy blocks). Errors: localIdentity's, "register
// this computer's public SSH key: %w", WriteConfig's.
Status Enroll(const Context& ctx, API& api, const std::string& account, const Options& o);

// `ssh workspace/NAME`: checks the Workspace, readies it unless printing,
// ensures its block and prints the block or runs OpenSSH through o.Exec.
Status SSH(const Context& ctx, API& api, const std::string& argument, const Options& o);

// The readiness checks of `ssh` (deleted, failed, stopped by its owner:
// started after a yes, stopped by the system: a notice).
Status ready(const Context& ctx, API& api, const api::v1::Workspace& w, const Options& o);

// Asks prompt on o.Stderr and reads one line from o.Stdin; true for "y"
// or "yes" in any case.
bool confirm(std::string_view prompt, const Options& o);

// The block the Workspace is reached through: the organisation's block
// when enrolment wrote one (nothing written), else a legacy block written
// for it (and its host key pinned).
Result<Entry> Prepare(const Context& ctx, const api::v1::Workspace& w, const Options& o);

// "stopped by its owner", the error `ssh` wraps for an owner-stopped
// Workspace.
const Error& ErrStoppedByOwner();

}  // namespace kelvo::sshcli
