// Shell completion of KIND, KIND/NAME and context names: the functions the
// framework's hidden completion command calls while the user waits at a
// prompt. Each asks the server at most once, within a short time limit, and
// answers with nothing (never a message) when anything fails.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {

class App;
class getter;

// The top-level commands whose positional arguments complete as kinds and
// object names.
inline constexpr std::array<std::string_view, 19> kCompletingCommands{
    "get",      "describe", "delete",       "logs", "exec", "edit",    "attach", "wait",   "label", "annotate",
    "patch",    "port-forward", "top",      "open", "suspend", "resume", "cancel", "start", "stop"};

// How long completion waits for the server.
inline constexpr Duration kCompletionTimeLimit = std::chrono::seconds(2);

// Gives the completing commands among root's direct children (those without
// a completion of their own) completeRefs, and root's --context the context
// names of the contexts file in byte order (none when it cannot be read).
// Called once, after every command was added.
void registerCompletions(App& a, command::Command& root);

// Candidates for a KIND or KIND/NAME argument of cmd, with "no file
// completion": for a word with "/", the kind before the first "/" joined to
// each of its object names; with no argument typed yet, the kinds; for the
// second argument (every further one of get and delete) after a KIND, its
// object names. No key, no server or no answer within the time limit: no
// candidates.
command::Completions completeRefs(App& a, command::Command& cmd, const std::vector<std::string>& args,
                                  std::string_view toComplete);

// The resource names the server offers (subresources left out), sorted by
// bytes, duplicates between groups kept; the lists a partly failed
// discovery returned still count. None on failure.
std::vector<std::string> completeKinds(getter& g, const Context& ctx);

// The names of the objects of kind (as typed), in the answer's order: one
// list of at most 500 objects, in the session's project for namespaced
// kinds. None on failure.
std::vector<std::string> completeNames(getter& g, const Context& ctx, std::string_view kind);

}  // namespace kelvo::cli::core
