/*
 * Provides the pool command: reports read from a pool, and steering commands that change a pool or
 * a pool action. A report fetches a subresource of the pool through subresource, then either
 * echoes the JSON reply or hands it to the printer chosen in the report table. A steering command
 * completes its argument to a KIND/NAME reference, builds a small merge patch and sends it by way
 * of patchJSON and patchObject. Both families come from one builder each, so a new subcommand
 * mostly means a new table row or a new patch body.
 */
#include "internal/cli/pool.h"

#include <fmt/core.h>

#include "api/kelvo/v1/pool.h"
#include "internal/base/clock.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/getter.h"
#include "internal/cli/patch.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/records/fields.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::getter, core::sessionGetter, core::objectPath;

namespace {

namespace v1 = api::v1;

struct reportOptions {
  // One field is enough because each report has a single query flag.
  std::string value;  // --window, --horizon or --state
  bool json = false;
};

// One report subcommand: NAME POOL with its own query flag and --json.
struct report {
  // Serves both as the subcommand's word and as the subresource requested from the server, so the
  // two cannot differ.
  const char* name;
  const char* shortHelp;
  // Also the name of the query parameter: --window 7d is sent as window=7d.
  const char* flag;
  const char* flagHelp;
  // Receives the raw reply and decodes it itself, which lets reports of different shapes share one
  // signature.
  Status (*print)(Writer&, printers::Sink, std::string_view);
};

// The flag value is passed on unchecked; judging it is left to the server. An empty one is dropped
// by subresource.
Status runReport(App& a, const Context& ctx, const report& r, const reportOptions& o, const std::string& pool) {
  auto body = subresource(a, ctx, "pools", pool, r.name, {{r.flag, o.value}});
  if (!body) return fail(body.error());
  // The reply goes out as received, with a newline added. It is not decoded, so fields unknown to
  // the printers survive.
  if (o.json) return a.out().write(*body + "\n");
  return r.print(a.out(), a.outSink(), *body);
}

std::unique_ptr<command::Command> newReportCmd(App& a, const report& r) {
  auto cmd = std::make_unique<command::Command>(std::string(r.name) + " POOL", r.shortHelp);
  cmd->args = command::exactArgs(1);
  auto o = std::make_shared<reportOptions>();
  cmd->flags().stringVar(o->value, r.flag, "", "", r.flagHelp);
  cmd->flags().boolVar(o->json, "json", "", false, "Print the response as JSON");
  // The report row is captured by value, while the options are shared with the flags that fill
  // them during parsing.
  cmd->run = [&a, r, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runReport(a, c.context(), r, *o, args[0]);
  };
  return cmd;
}

// One steering subcommand: a fixed merge patch of the object its argument
// names, printed with its verb.
std::unique_ptr<command::Command> newSteerCmd(App& a, const char* name, const std::string& argWord,
                                              std::string shortHelp, std::string (*ref)(std::string_view),
                                              std::function<nlohmann::json(App&)> body, const char* verb) {
  auto cmd = std::make_unique<command::Command>(std::string(name) + " " + argWord, std::move(shortHelp));
  cmd->args = command::exactArgs(1);
  cmd->run = [&a, ref, body = std::move(body), verb](command::Command& c, const std::vector<std::string>& args) {
    // The body is built when the command runs, not when it is registered, which matters for a
    // patch that carries the current time.
    return patchJSON(a, c.context(), ref(args[0]), body(a), verb);
  };
  return cmd;
}

std::string duration(const kube::GoDuration& d) { return d.String(); }

// "2006-01-02 15:04" in UTC.
std::string slotHour(const kube::Time& t) {
  // Takes the date from positions 0 to 9 and the time from 11 to 15, skipping the separator:
  // "2025-03-04T05:06:07Z" becomes "2025-03-04 05:06". A text under 16 characters is returned
  // whole, which also keeps substr within range.
  std::string s = t.String();
  if (s.size() < 16) return s;
  return s.substr(0, 10) + " " + s.substr(11, 5);
}

template <class T>
Status decodeReport(std::string_view body, T& out) {
  return records::fromJSON(body, out);
}

}  // namespace

// "a1" becomes "poolactions/a1"; an argument that already has a slash is taken as a full reference
// and left alone.
std::string poolAction(std::string_view arg) {
  if (arg.find('/') != std::string_view::npos) return std::string(arg);
  return "poolactions/" + std::string(arg);
}

// The same rule with pools as the default kind: "gpu-a" becomes "pools/gpu-a".
std::string poolRef(std::string_view arg) {
  if (arg.find('/') != std::string_view::npos) return std::string(arg);
  return "pools/" + std::string(arg);
}

// As a merge patch, the body needs to hold only the fields to change; the object's other fields
// are kept.
Status patchJSON(App& a, const Context& ctx, const std::string& ref, const nlohmann::json& body,
                 std::string_view verb) {
  return patchObject(a, ctx, {ref}, kube::PatchType::Merge, json::write(body), verb);
}

// Looks the object up first, because the request path is built from the mapping, namespace and
// name that the lookup returns.
Result<std::string> subresource(App& a, const Context& ctx, std::string_view resource, std::string_view name,
                                std::string_view sub, const kube::QueryValues& query) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  auto info = g.object({std::string(resource) + "/" + std::string(name)});
  if (!info) return fail(info.error());
  kube::QueryValues q;
  for (const auto& kv : query) {
    // An unset flag arrives as an empty string. Leaving it out, instead of sending "window=", lets
    // the server apply its default.
    if (!kv.second.empty()) q.push_back(kv);
  }
  std::string body;
  Status st = g.rawJSONText(ctx, "GET", objectPath(info->mapping, info->namespace_, info->name, {std::string(sub)}), q,
                            {}, nullptr, body);
  if (!st) return fail(st.error());
  return body;
}

Status printUtilization(Writer& w, printers::Sink to, std::string_view body) {
  v1::PoolUtilizationReport r;
  if (auto st = decodeReport(body, r); !st) return st;
  return w.write(fmt::format("GPU utilization {}% over {}\nDevice-hours: busy {} (Kelvo {}), idle {}, offline {}\n",
                             r.Summary.GPUPercent, duration(r.Summary.Window), printers::shown(r.Ledger.Busy, to),
                             printers::shown(r.Ledger.Kelvo, to), printers::shown(r.Ledger.Idle, to),
                             printers::shown(r.Ledger.Offline, to)));
}

Status printForecast(Writer& w, printers::Sink, std::string_view body) {
  v1::PoolForecast f;
  if (auto st = decodeReport(body, f); !st) return st;
  std::string head = fmt::format("Peak demand over {}: p50 {:.1f}, p90 {:.1f} GPUs\n", duration(f.Horizon),
                                 f.PeakDemandGPUs.P50, f.PeakDemandGPUs.P90);
  // The shortfall line appears only when the forecast carries such a time.
  if (f.ShortfallTime) head += "Shortfall from " + f.ShortfallTime->String() + "\n";
  if (auto st = w.write(head); !st) return st;
  tabwriter::TabWriter tw(w, 0, 4, 2, ' ', 0);
  std::string table = "HOUR\tDEMAND P50\tDEMAND P90\tFREE P50\tCAPACITY\n";
  for (const auto& s : f.Slots) {
    // Demand and free GPUs keep one decimal and capacity none: 12.34 prints as 12.3, and a
    // capacity of 64 as 64.
    table += fmt::format("{}\t{:.1f}\t{:.1f}\t{:.1f}\t{:.0f}\n", slotHour(s.StartTime), s.DemandGPUs.P50,
                         s.DemandGPUs.P90, s.FreeGPUs.P50, s.CapacityGPU);
  }
  if (auto st = tw.write(table); !st) return st;
  // Column widths depend on later rows, so the writer holds text back; without the flush, rows
  // could be missing from the output.
  return tw.flush();
}

// Decodes every item before writing, so a malformed one yields an error and no partial table.
Status printRecommendations(Writer& w, printers::Sink to, std::string_view body) {
  auto tree = json::parse(body);
  if (!tree) return fail(tree.error());
  if (!tree->is_object()) return fail(errorf("json: cannot unmarshal {} into the recommendations reply", tree->type_name()));
  std::vector<v1::PoolRecommendation> items;
  // A missing or null items field counts as an empty list and ends in "No recommendations."; any
  // other value that is not an array is an error.
  if (auto it = tree->find("items"); it != tree->end() && !it->is_null()) {
    if (!it->is_array()) return fail(errorf("json: cannot unmarshal {} into items", it->type_name()));
    for (const auto& item : *it) {
      v1::PoolRecommendation r;
      if (auto st = records::decode(item, r); !st) return st;
      items.push_back(std::move(r));
    }
  }
  if (items.empty()) return w.write("No recommendations.\n");
  tabwriter::TabWriter tw(w, 0, 4, 2, ' ', 0);
  std::string table = "ID\tKIND\tSTATE\tCONFIDENCE\tSAVINGS (30D)\tRATIONALE\n";
  for (const auto& r : items) {
    std::string rationale = r.Rationale;
    // A newline would end the table row, so a rationale of several lines is joined into one with
    // spaces.
    for (char& c : rationale) {
      if (c == '\n') c = ' ';
    }
    // The amount is a string and is not reformatted: "120.50" shows as "$120.50", an empty one as
    // "-".
    std::string savings = r.EstimatedSavingsUSD.empty() ? "-" : "$" + r.EstimatedSavingsUSD;
    table += fmt::format("{}\t{}\t{}\t{}%\t{}\t{}\n", printers::shownCell(r.ID, to), printers::shownCell(r.Kind, to),
                         printers::shownCell(r.State, to), r.ConfidencePercent, printers::shownCell(savings, to),
                         printers::shownCell(rationale, to));
  }
  if (auto st = tw.write(table); !st) return st;
  return tw.flush();
}

std::unique_ptr<command::Command> newPoolCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("pool", "Pool utilization, forecasts, recommendations and actions");
  static const report reports[] = {
      {"utilization", "Show a pool's GPU utilization and device-hour ledger", "window",
       "Window to summarize, up to 30d (default 24h)", printUtilization},
      {"forecast", "Show a pool's demand forecast with p50 and p90 bands", "horizon",
       "Forecast horizon: 24h or 7d (default 7d)", printForecast},
      {"recommendations", "List a pool's recommendations", "state",
       "Only Open, Dismissed, Actioned or Expired recommendations", printRecommendations},
  };
  for (const auto& r : reports) cmd->addCommand(newReportCmd(a, r));

  // Yields {"spec":{"decision":"Approved"}} for approve. The value is fixed when the command is
  // registered, so the App argument goes unused.
  auto decision = [](const char* d) {
    return [v = nlohmann::json{{"spec", {{"decision", d}}}}](App&) { return v; };
  };
  cmd->addCommand(newSteerCmd(a, "approve", "ACTION", "Approve a proposed PoolAction", poolAction,
                              decision("Approved"), "approved"));
  cmd->addCommand(newSteerCmd(a, "reject", "ACTION", "Reject a proposed PoolAction", poolAction,
                              decision("Rejected"), "rejected"));
  // Revert writes an annotation instead of a spec field. Its value is the App clock's time when
  // the command runs, so a later revert replaces the earlier time.
  cmd->addCommand(newSteerCmd(
      a, "revert", "ACTION", "Undo an executed PoolAction where the action allows it", poolAction,
      [](App& app) {
        std::string at = gotext::formatRFC3339(app.Clock->now());
        return nlohmann::json{{"metadata", {{"annotations", {{"kelvo.dev/revert-requested-at", at}}}}}};
      },
      "revert requested"));
  // Pause and resume differ only in this JSON boolean: pause sends
  // {"spec":{"act":{"paused":true}}}, and other fields under act are untouched.
  auto paused = [](bool p) {
    return [v = nlohmann::json{{"spec", {{"act", {{"paused", p}}}}}}](App&) { return v; };
  };
  cmd->addCommand(newSteerCmd(a, "pause", "POOL", "Pause every automated action in a pool", poolRef, paused(true),
                              "act paused"));
  cmd->addCommand(newSteerCmd(a, "resume", "POOL", "Resume every automated action in a pool", poolRef,
                              paused(false), "act resumed"));
  return cmd;
}

}  // namespace kelvo::cli
