// `kelvo auth`: the exec-credential plug-in that hands a context's API key
// to Kubernetes tools, and the local permission check of a credential.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/cli/whoami.h"

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// The verbs that need only the ":read" scope of a resource.
bool isReadVerb(std::string_view verb);

// True when the principal may perform verb on resource in project: the
// project must be among its projects (or they hold "*", or are empty, or the
// project is empty), and a scope must be "*", the required scope, or
// "*:read" for a read. exec, attach and port-forward need
// "processes:write"; verbs compare case-sensitively.
bool canI(const whoami& w, std::string_view verb, std::string_view resource, std::string_view project);

// The compact ExecCredential JSON carrying token, with a line end.
std::string execCredential(std::string_view token);

// "auth" with "can-i VERB RESOURCE" and "token".
std::unique_ptr<command::Command> newAuthCmd(core::App& a);

}  // namespace kelvo::cli
