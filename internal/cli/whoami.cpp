/*
 * Asks the server who the signed-in principal is and shows the answer as a table or as JSON. The
 * command first requires a session, then builds a getter on it, and fetchWhoami makes the request
 * and decodes the reply. The table adds the project from the session to the server's answer, while
 * the JSON holds the decoded record alone.
 */
#include "internal/cli/whoami.h"

#include <string>
#include <vector>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/display.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/core/session.h"
#include "internal/command/command.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/records/codec.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::noArgs, core::getter, core::newGetter, core::session, core::requireToken, core::requireSession,
      core::userLabel;

KELVO_RECORD_CODEC(whoami);

namespace {

// The order of the list is the order of preference. It returns a reference, not a copy, so the
// texts must outlive its use; the static empty string keeps the fallback valid after the return.
const std::string& firstNonEmpty(std::initializer_list<const std::string*> texts) {
  static const std::string none;
  for (const std::string* t : texts)
    if (!t->empty()) return *t;
  return none;
}

struct whoamiOptions {
  std::string output;
};

// Collects the rows in one text, with a tab between label and value to form the columns. The final
// flush is needed because the writer holds text back until it knows the column widths.
Status writeTable(App& a, const whoami& w, const session& s) {
  tabwriter::TabWriter tw(a.out(), 0, 8, 2, ' ', 0);
  std::string text;
  auto row = [&text, to = a.outSink()](std::string_view label, const std::string& value) {
    text += label;
    text += '\t';
    printers::appendShownCell(text, value, to);
    text += '\n';
  };
  row("Principal:", w.Kind + " " + firstNonEmpty({&w.Email, &w.ServiceAccount, &w.User}));
  row("Org:", firstNonEmpty({&w.OrgName, &w.Org}));
  row("Role:", w.Role);
  row("Project:", s.Project);
  row("Scopes:", join(w.Scopes, ","));
  // Left out when empty, unlike the rows above, which are printed even without a value.
  if (!w.AvailableUSD.empty()) row("Available:", "$" + w.AvailableUSD);
  if (auto st = tw.write(text); !st) return st;
  return tw.flush();
}

Status runWhoami(App& a, const Context& ctx, const whoamiOptions& o) {
  auto s = requireSession(a);
  if (!s) return fail(s.error());
  auto g = newGetter(a, *s);
  auto w = fetchWhoami(a, ctx, *g);
  if (!w) return fail(w.error());
  // Only "json" is machine-readable here; any other value, yaml included,
  // shows the table.
  if (o.output == "json") return a.out().write(whoamiJSON(*w) + "\n");
  return writeTable(a, *w, *s);
}

}  // namespace

// The token is checked before the request, so a session without one fails without a call to the
// server.
Result<whoami> fetchWhoami(App&, const Context& ctx, getter& g) {
  if (auto s = requireToken(g.s); !s) return fail(s.error());
  nlohmann::json reply;
  if (auto st = g.rawJSON(ctx, "GET", std::string(kWhoamiPath), {}, {}, nullptr, &reply); !st)
    return fail(st.error());
  whoami w;
  if (auto st = records::decode(reply, w); !st) return fail(st.error());
  return w;
}

// Makes a new request on each call. A principal without a User gives an empty name and no error,
// so callers must handle both outcomes.
Result<std::string> whoamiName(App& a, const Context& ctx, getter& g) {
  auto w = fetchWhoami(a, ctx, g);
  if (!w) return fail(w.error());
  if (w->User.empty()) return std::string();
  return userLabel(w->User);
}

std::string whoamiJSON(const whoami& w) {
  // Keeps the keys in the order they are added; plain nlohmann::json would sort them.
  nlohmann::ordered_json tree;
  records::encodeInto(w, tree);
  return json::write(tree, json::WriteOptions{"  ", "", true});
}

std::unique_ptr<command::Command> newWhoamiCmd(App& a) {
  auto cmd = std::make_unique<command::Command>(
      "whoami", "Show the signed-in principal, org, role, project, scopes and available credit");
  auto o = std::make_shared<whoamiOptions>();
  cmd->flags().stringVar(o->output, "output", "o", "", "json for machine-readable output");
  cmd->args = noArgs;
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>&) -> Status {
    return runWhoami(a, c.context(), *o);
  };
  return cmd;
}

}  // namespace kelvo::cli
