// The two commands that help a user start: `secret create`, the secret
// generator under a shorter road, and `init`, which writes a starting
// manifest or Python app into the current directory.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// "secret" with its one subcommand "create NAME".
std::unique_ptr<command::Command> newSecretCmd(core::App& a);

// "init [job|app|agent|sandbox]": works offline, never replaces a file
// without --force.
std::unique_ptr<command::Command> newInitCmd(core::App& a);

// The DNS label form of a name: contextName's form cut to 63 characters
// and trimmed of "-" again; never empty.
std::string dnsLabel(std::string_view s);

}  // namespace kelvo::cli
