// The local OpenSSH client: the probe that enrolment runs before it writes a
// block, and the connection that `ssh` hands over to it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo::sshcli {

// Finds a program on the PATH (the App's LookPath in the program).
using LookPath = std::function<Result<std::string>(const std::string& name)>;

// Runs `ssh -G -F /dev/null -o KnownHostsCommand=none localhost` (NUL for
// /dev/null on Windows) with every stream on the null device; killed when
// ctx ends. Error: "Workspace SSH
// needs OpenSSH 8.5 or newer with KnownHostsCommand support: CAUSE" when ssh
// is missing, cannot start or exits with any status but 0.
Status ProbeOpenSSH(const kelvo::Context& ctx, const LookPath& lookPath);

// Runs `ssh -- ALIAS REMOTE...` on this process's own standard streams and
// waits for it (killed when ctx ends). Returns its exit status, or 128 plus
// the signal that ended it. The "--" keeps an alias or remote word that
// begins with "-" from being read as an option. Errors: "ssh is not
// installed: install OpenSSH (it ships with macOS, Linux and Windows 10+)",
// and the start or wait failure.
Result<int> RunOpenSSH(const kelvo::Context& ctx, const LookPath& lookPath, std::string_view alias,
                       const std::vector<std::string>& remote);

}  // namespace kelvo::sshcli
