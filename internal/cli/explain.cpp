/*
 * Builds the explain command and runs it: the one argument is cut into a resource word and a field
 * path, the word is mapped to an API resource, and the printer gets that mapping together with an
 * OpenAPI v3 client taken from discovery. A lookup that fails ends the run with its own error,
 * before the printer is reached.
 */
#include "internal/cli/explain.h"

#include "internal/cli/core/app.h"
#include "internal/cli/core/getter.h"
#include "internal/command/command.h"
#include "internal/printers/explain.h"

namespace kelvo::cli {

using core::App, core::getter, core::sessionGetter;

namespace {

struct explainOptions {
  bool recursive = false;
  std::string output;
};

Status runExplain(App& a, const Context& ctx, const explainOptions& o, const std::string& arg) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto [resource, fieldPath] = splitExplainPath(arg);
  auto mapping = g.resourceFor(resource);
  if (!mapping) return fail(mapping.error());
  auto disc = g.ToDiscoveryClient();
  if (!disc) return fail(disc.error());
  kube::OpenAPIV3 client = (*disc)->openAPIV3();
  return printers::printExplanation(ctx, fieldPath, a.out(), a.outSink(), client, *mapping, o.recursive, o.output);
}

}  // namespace

// "job.spec.resources.gpu" gives job and {spec, resources, gpu}; "job" alone gives an empty path.
// Empty parts are kept, so "job." gives job and one empty field name.
std::pair<std::string, std::vector<std::string>> splitExplainPath(std::string_view arg) {
  auto dot = arg.find('.');
  std::pair<std::string, std::vector<std::string>> out{std::string(arg.substr(0, dot)), {}};
  if (dot == std::string_view::npos) return out;
  std::string_view rest = arg.substr(dot + 1);
  while (true) {
    auto next = rest.find('.');
    out.second.emplace_back(rest.substr(0, next));
    if (next == std::string_view::npos) break;
    rest.remove_prefix(next + 1);
  }
  return out;
}

std::unique_ptr<command::Command> newExplainCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("explain KIND[.FIELD...]",
                                                "Show the documentation of a kind or one of its fields");
  cmd->example =
      "  kelvo explain jobs\n"
      "  kelvo explain job.spec.resources.gpu\n"
      "  kelvo explain sandbox.spec --recursive";
  cmd->args = command::exactArgs(1);
  // The flags write into this object and run reads it later, so run holds a share that keeps it
  // alive after this function returns. The exact count of one argument is what lets run use
  // args.front().
  auto o = std::make_shared<explainOptions>();
  command::FlagSet& fs = cmd->flags();
  fs.boolVar(o->recursive, "recursive", "", false, "Print every nested field");
  fs.stringVar(o->output, "output", "o", "plaintext", "Output format: plaintext or plaintext-openapiv2");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runExplain(a, c.context(), *o, args.front());
  };
  return cmd;
}

}  // namespace kelvo::cli
