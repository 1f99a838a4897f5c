// `cp`: files between the user's machine and the container of a running
// Sandbox, Workspace or Job through the object's `files` subresource, and
// the declared outputs of a Job through its `outputs` subresource, each
// verified against its SHA-256 before it is moved into place.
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

// "cp SRC DST".
std::unique_ptr<command::Command> newCpCmd(core::App& a);

// One side of cp: KIND/NAME:PATH splits at its first colon, the part
// before it at its first slash. Remote when there is a colon, KIND and NAME
// are not empty, NAME has no further slash, and the part before the colon
// holds no backslash and begins with neither "." nor "~" (so C:\x, ./a:b
// and ~/x:y stay local).
struct remoteArg {
  bool remote = false;
  std::string ref;   // KIND/NAME
  std::string path;  // everything after the first colon
};
remoteArg remoteRef(std::string_view arg);

}  // namespace kelvo::cli
