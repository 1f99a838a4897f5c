/*
 * Builds the api-resources command, whose callback gets a discovery client from the session and
 * prints the server's preferred resources as an aligned table. Rows are collected and sorted in
 * memory first, so a session or discovery error returns before the header is written.
 */
#include "internal/cli/apiresources.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/printers/terminal.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::noArgs, core::sessionGetter;

namespace {

Status runAPIResources(App& a, const Context& ctx) {
  auto g = sessionGetter(a);
  if (!g) return fail(g.error());
  auto disc = (*g)->ToDiscoveryClient();
  if (!disc) return fail(disc.error());
  // The list must show what the server offers now, not what was cached.
  (*disc)->invalidate();
  std::optional<Error> partial;
  auto resources = (*disc)->serverPreferredResources(ctx, &partial);
  if (!resources) return fail(resources.error());
  if (partial) return fail(*partial);

  std::vector<std::string> lines;
  const printers::Sink to = a.outSink();
  for (const auto& r : *resources) {
    if (r.resource.name.find('/') != std::string::npos) continue;
    // The core group has an empty name, so its version stands alone: group "" with v1 gives "v1",
    // while group batch with v1 gives "batch/v1".
    std::string gv = r.group.empty() ? r.version : r.group + "/" + r.version;
    lines.push_back(fmt::format("{}\t{}\t{}\t{}\t{}", printers::shownCell(r.resource.name, to),
                                printers::shownCell(join(r.resource.shortNames, ","), to), printers::shownCell(gv, to),
                                r.resource.namespaced ? "true" : "false", printers::shownCell(r.resource.kind, to)));
  }
  // Whole tab-joined rows are compared, so the name decides first; a tab sorts below printable
  // characters, which puts job before jobs.
  std::sort(lines.begin(), lines.end());

  tabwriter::TabWriter w(a.out(), 0, 8, 3, ' ', 0);
  if (auto st = w.write("NAME\tSHORTNAMES\tAPIVERSION\tNAMESPACED\tKIND\n"); !st) return st;
  for (const auto& l : lines) {
    if (auto st = w.write(l + "\n"); !st) return st;
  }
  // Column widths depend on later rows, so text may be held back until this flush.
  return w.flush();
}

}  // namespace

std::unique_ptr<command::Command> newAPIResourcesCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("api-resources", "List the kinds the server offers");
  cmd->args = noArgs;
  cmd->run = [&a](command::Command& c, const std::vector<std::string>&) -> Status {
    return runAPIResources(a, c.context());
  };
  return cmd;
}

}  // namespace kelvo::cli
