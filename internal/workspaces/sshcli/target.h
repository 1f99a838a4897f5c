// SSH targets: the parsed form of a Workspace or reserved-host alias, the
// gateway address it maps to, and the `workspace/NAME` argument of `ssh`.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::sshcli {

// A parsed alias. Equal only when all four fields are.
struct Target {
  std::string Name;     // Workspace name, or the node identifier in its nod_ form
  std::string Project;  // project label (the object's namespace)
  std::string Org;      // organisation label
  bool Reserved = false;

  // The gateway's WebSocket address for the API server `server`: trailing
  // slashes dropped, https:// → wss://, http:// → ws://, any other text kept
  // as it is, then /apis/kelvo.dev/v1/namespaces/PROJECT/(workspaces|
  // reservedhosts)/NAME/ssh.
  std::string URL(std::string_view server) const;

  friend bool operator==(const Target&, const Target&) = default;
};

// "not a Workspace SSH host (want <name>.<project>.<org>.kelvo)": every
// failure of ParseTarget is or wraps it.
const Error& ErrNotSSHHost();

// NODE.PROJECT.ORG.kelvo-host (exact case; the first "nod-" of NODE back to
// "nod_", which must be a node identifier) or NAME.PROJECT.ORG.kelvo (case
// folded; three DNS-1123 labels). Errors: the bare ErrNotSSHHost for a bad
// reserved alias, `"HOST": ` + ErrNotSSHHost otherwise.
Result<Target> ParseTarget(std::string_view host);

// The Workspace name of `ssh`'s argument: NAME, or KIND/NAME with KIND one
// of ws, workspace, workspaces in any case; the name kept as given. Errors:
// "kelvo ssh connects to Workspaces: want workspace/<name>, got %q",
// "invalid workspace name %q".
Result<std::string> ParseRef(std::string_view argument);

}  // namespace kelvo::sshcli
