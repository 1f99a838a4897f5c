// `kelvo explain`: the documentation of a kind or one of its fields, as the
// server publishes it in the OpenAPI v3 document of the kind's group and
// version.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvo::command {
class Command;
}

namespace kelvo::cli::core {
class App;
}

namespace kelvo::cli {

// KIND[.FIELD...] as the resource word before the first "." and the field
// path after it, cut at every "." ("jobs.kelvo.dev" is the field path
// kelvo, dev of jobs).
std::pair<std::string, std::vector<std::string>> splitExplainPath(std::string_view arg);

// "explain KIND[.FIELD...]" with --recursive and -o plaintext.
std::unique_ptr<command::Command> newExplainCmd(core::App& a);

}  // namespace kelvo::cli
