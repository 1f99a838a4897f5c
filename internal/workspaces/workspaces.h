// Workspace SSH host aliases: the name OpenSSH sees for a Workspace.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::workspaces {

// NAME.PROJECT.ORG.kelvo, the texts as given (no case folding, no checks).
std::string SSHHost(std::string_view name, std::string_view project, std::string_view org);

// The three labels of a Workspace alias, lower-cased. ok only when the
// lower-cased host ends with ".kelvo" and the rest splits at every "." into
// exactly three non-empty parts; the label syntax is not checked. On failure
// all three texts are empty.
struct SSHHostParts {
  std::string name;
  std::string project;
  std::string org;
  bool ok = false;
};
SSHHostParts ParseSSHHost(std::string_view host);

}  // namespace kelvo::workspaces
