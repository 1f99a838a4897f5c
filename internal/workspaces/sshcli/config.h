// The marked blocks this program writes into the user's OpenSSH
// configuration, and the host keys it pins in its own known-hosts file.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo {
class Clock;
}

namespace kelvo::sshcli {

// One marked block: "# BEGIN kelvo HOST", the body, "# END kelvo HOST".
struct Entry {
  std::string Host;            // the Host pattern and the markers' key
  std::string User;            // empty: "kelvo"
  std::string KnownHostsFile;  // legacy form: this program's known-hosts file
  std::string Executable;      // absolute path of this program; empty: "kelvo"
  std::string ConfigFile;      // the contexts file the hidden commands use
  std::string IdentityFile;    // empty: no identity lines
  std::string Context;         // account-bound form: the --context value
  std::string Account;         // non-empty selects the account-bound form
  std::string Fingerprint;     // account-bound form: SHA256:… of the enrolled key
  std::string Raw;             // non-empty: the whole body, as it is

  // The body: Raw, or the account-bound or legacy lines, each ending in a
  // line feed, all but the first indented by two blanks.
  std::string String() const;
};

// OpenSSH's "%%" for every "%".
std::string commandToken(std::string_view s);
// Wrapped in double quotes when it holds a blank or a tab.
std::string configQuote(std::string_view s);
// Windows command-line quoting, always quoted (backslash runs doubled before
// a quote and at the end; invalid UTF-8 as U+FFFD).
std::string proxyQuote(std::string_view s);
// POSIX shell word: unchanged when non-empty and free of the shell's special
// characters, else single-quoted with each ' written '\''.
std::string shellQuote(std::string_view s);

// The text without the blocks of host (markers compared without surrounding
// white space); a begin marker without its end drops the rest.
std::string removeBlock(std::string_view text, std::string_view host);

// Replaces the entry's block in the configuration file at path (and, for
// the organisation pattern, the legacy blocks of that organisation's
// Workspaces). The new block goes before the file's first Host or Match
// section, after any leading global directives, so those stay global. The
// file is changed under its lock file (waiting on clock, at most 30 s) and
// replaced atomically as 0600; a symlink is followed to its target.
// Errors: the entry's checks ("ssh config: ..."), read, lock and write errors.
Status WriteConfig(const std::string& path, const Entry& entry, Clock& clock, const kelvo::Context& ctx);

// Makes the known-hosts file at path hold exactly one line for host: the
// host, a blank and key. Errors: "workspace host key %q is not an SSH public
// key", a host that is not an SSH target, a line over 64 KiB, lock and file
// errors.
Status PinHostKey(const std::string& path, std::string_view host, std::string_view key, Clock& clock,
                  const kelvo::Context& ctx);

// home/.ssh/config and home/.kelvo/known_hosts.
std::pair<std::string, std::string> Paths(const std::string& home);

}  // namespace kelvo::sshcli
