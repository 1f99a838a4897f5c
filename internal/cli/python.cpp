#include "internal/cli/python.h"

#include <algorithm>

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/proc/proc.h"

namespace kelvo::cli {

using core::App, core::exitWith, core::usagef;

bool isPythonVerb(std::string_view word) {
  return std::find(pythonVerbs.begin(), pythonVerbs.end(), word) != pythonVerbs.end();
}

bool isPythonTarget(std::string_view arg) {
  return (arg.size() >= 3 && arg.substr(arg.size() - 3) == ".py") || arg.find(".py::") != std::string_view::npos;
}

Status runPython(App& a, const kelvo::Context& ctx, const std::string& verb, const std::vector<std::string>& args) {
  // The lookup only picks the name; the child is then found by the ordinary
  // PATH search, as any program started by name.
  std::string program = "python3";
  if (a.LookPath && !a.LookPath("python3")) program = "python";

  proc::Options opts;
  opts.argv = {program, "-m", "kelvo._app", verb};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.in = a.Streams.In.get();
  opts.out = a.Streams.Out.get();
  opts.err = a.Streams.ErrOut.get();
  auto status = proc::run(ctx, opts);
  if (!status) return fail(status.error());
  if (status->success()) return {};
  // The runner has said what went wrong on the shared stderr; we only pass
  // its status on.
  if (status->exited()) return fail(exitWith(status->code));
  return fail(newError(status->text()));
}

std::unique_ptr<command::Command> newPythonCmd(App& a, const std::string& verb) {
  auto cmd = std::make_unique<command::Command>(verb + " APP.py");
  if (verb == "deploy") {
    cmd->shortHelp = "Deploy the kelvo.App in APP.py as a persistent App";
  } else if (verb == "serve") {
    cmd->shortHelp = "Run the App in APP.py and redeploy it whenever a file changes";
  }
  cmd->example = "  kelvo " + verb + " app.py";
  cmd->args = command::exactArgs(1);
  cmd->run = [&a, verb](command::Command& c, const std::vector<std::string>& args) -> Status {
    if (!isPythonTarget(args[0])) return fail(usagef("{} takes a Python file that defines a kelvo.App, such as app.py", verb));
    return runPython(a, c.context(), verb, {args[0]});
  };
  return cmd;
}

}  // namespace kelvo::cli
