// External plug-ins: a first word that names no command runs "kelvo-WORD"
// from the PATH with the remaining arguments, the App's streams and the
// whole environment; its exit code becomes ours, unmapped.
#include "internal/cli/core/plugin.h"

#include "internal/cli/core/app.h"
#include "internal/cli/core/env.h"
#include "internal/command/command.h"
#include "internal/proc/proc.h"

namespace kelvo::cli::core {

namespace {

// Runs path with the arguments after the plug-in's word, waits, and returns
// its exit status (-1 when it did not exit normally), or the error of
// starting it. An interrupt does not end it: the plug-in decides for itself.
Result<int> runProgram(App& a, const std::string& path, const std::vector<std::string>& args) {
  proc::Options o;
  o.argv.push_back(path);
  o.argv.insert(o.argv.end(), args.begin() + 1, args.end());
  o.in = &a.in();
  o.out = &a.out();
  o.err = &a.errOut();
  auto child = proc::Child::start(o);
  if (!child) return fail(child.error());
  auto st = child->wait();
  if (!st) return fail(st.error());
  return st->exited() ? st->code : -1;
}

}  // namespace

std::pair<int, bool> runPlugin(App& a, command::Command& root, const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0][0] == '-' || !a.LookPath) return {0, false};
  if (auto found = root.find(args); found && found->command != &root) return {0, false};
  const std::string& word = args[0];
  if (word == "help" || word == "completion" || word == "__complete") return {0, false};
  // A word lookPath takes as a path would name a file outside the PATH
  // ("kelvo-x/../y"; on Windows also "kelvo-x\..\y", which needs no folder
  // kelvo-x, and "kelvo-x:y").
  if (namesAPath(word)) return {0, false};
  auto path = a.LookPath("kelvo-" + word);
  if (!path) return {0, false};
  auto code = runProgram(a, *path, args);
  if (!code) {
    (void)a.errOut().write(fmt::format("Error: plugin {}: {}\n", *path, code.error().what()));
    return {1, true};
  }
  return {*code, true};
}

}  // namespace kelvo::cli::core
