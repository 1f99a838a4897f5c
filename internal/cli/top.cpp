/*
 * Builds the `kelvo top` table by joining fetched objects with metric samples on the object name.
 * runTop drives it: flattenObjects turns the fetched infos into a sorted list, topSamples runs one
 * query per metric column, and printTop renders the rows, taking the money columns from each
 * object's status. Samples are keyed by object name and then by column, so the column names in
 * kTopQueries must match those printTop looks up.
 */
#include "internal/cli/top.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/getter.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/document.h"
#include "internal/json/nlohmann.h"
#include "internal/printers/terminal.h"
#include "internal/prometheus/prometheus.h"
#include "internal/tabwriter/tabwriter.h"

namespace kelvo::cli {

using core::App, core::getter, core::sessionGetter, core::nestedString;

namespace {

using nlohmann::json;

struct topQuery {
  const char* column;
  const char* format;
};

// In each format the doubled braces become literal ones and the inner {} takes the selector, so
// kind="Job" ends up as kelvo_container_cpu_millis{kind="Job"}. Utilization is averaged over a
// name's series because percentages do not add up; the other three are summed.
constexpr topQuery kTopQueries[] = {
    {"GPU", "avg by (name) (kelvo_container_gpu_utilization_percent{{{}}})"},
    {"GPU MEM", "sum by (name) (kelvo_container_gpu_memory_bytes{{{}}})"},
    {"CPU", "sum by (name) (kelvo_container_cpu_millis{{{}}})"},
    {"MEMORY", "sum by (name) (kelvo_container_memory_bytes{{{}}})"},
};

const std::set<std::string, std::less<>> kTerminalPhases = {"Succeeded", "Failed", "Cancelled", "Stopped"};

// A sample cut toward zero, or its own text when it is NaN or infinite and
// has no integer.
std::string truncated(double v) {
  if (!std::isfinite(v)) return gotext::formatFloatV(v);
  // 9e18 lies just below the long long limit of about 9.22e18, so the cast cannot overflow; larger
  // values are printed from the double. 12.9 gives "12" and -12.9 gives "-12".
  if (std::fabs(v) < 9e18) return std::to_string(static_cast<long long>(v));
  return gotext::formatFloat(std::trunc(v), 'f', 0);
}

std::string dollars(const json& obj, std::string_view field) {
  std::string v = nestedString(obj, {"status", "cost", std::string(field)});
  if (v.empty()) return "-";
  // A leading dollar sign is dropped before one is added, so "1.20" and "$1.20" both show as
  // "$1.20".
  return "$" + (v.starts_with('$') ? v.substr(1) : v);
}

struct topOptions {
  bool noHeaders = false;
};

Status runTop(App& a, const Context& ctx, const topOptions& o, const std::vector<std::string>& args) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  getter& g = **gs;
  kube::Builder b = g.builder();
  if (args.size() == 2) {
    b.resourceArgs(args, false);
  } else {
    b.resourceArgs(args, true);
  }
  auto infos = b.infos(ctx);
  if (!infos) return fail(infos.error());
  std::vector<json> objects = flattenObjects(*infos);
  if (objects.empty()) {
    (void)a.errOut().write("No resources found.\n");
    return {};
  }
  std::vector<std::string> names;
  if (args.size() == 2) names.push_back(args[1]);
  // The kind comes from the first object returned, not from the argument, which may be a plural
  // such as jobs. The check for an empty list above must stay ahead of front().
  auto samples = topSamples(g, ctx, nestedString(objects.front(), {"kind"}), names);
  if (!samples) return fail(samples.error());
  return printTop(a, objects, *samples, args.size() == 2, !o.noHeaders);
}

}  // namespace

std::vector<json> flattenObjects(const std::vector<kube::Info>& infos) {
  std::vector<json> out;
  for (const auto& i : infos) {
    if (!i.object) continue;
    json obj = kelvo::json::toValue(*i.object);
    // A list is taken apart into its items, skipping those that are not objects; an object without
    // an items array counts as one itself. Moving is fine because obj is a local value.
    if (auto items = obj.find("items"); obj.is_object() && items != obj.end() && items->is_array()) {
      for (auto& item : *items) {
        if (item.is_object()) out.push_back(std::move(item));
      }
    } else if (obj.is_object()) {
      out.push_back(std::move(obj));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const json& x, const json& y) {
    return nestedString(x, {"metadata", "name"}) < nestedString(y, {"metadata", "name"});
  });
  return out;
}

std::string topSelector(std::string_view kind, const std::vector<std::string>& names) {
  std::string sel = "kind=" + gotext::quote(kind);
  // Only the first name counts; runTop passes at most one. Kind Job and name dev give
  // kind="Job",name="dev".
  if (!names.empty()) sel += ",name=" + gotext::quote(names.front());
  return sel;
}

Result<topSampleMap> topSamples(getter& g, const Context& ctx, std::string_view kind,
                                const std::vector<std::string>& names) {
  transport::RoundTripperPtr rt = kube::transportFor(g.ToRESTConfig());
  auto client =
      prometheus::PromClient::make(std::move(rt), g.s.Server + "/metrics/v1/namespaces/" + gotext::pathEscape(g.s.Project));
  if (!client) return fail(client.error());
  std::string selector = topSelector(kind, names);
  topSampleMap out;
  for (const auto& q : kTopQueries) {
    auto r = client->query(ctx, fmt::format(fmt::runtime(q.format), selector), "10s");
    if (!r) return fail(r.error().wrap("metrics"));
    for (const auto& s : r->vector) {
      auto name = s.metric.find("name");
      // A series without a name label is filed under the empty string. An object or column without
      // a series gets no entry here, which printTop shows as "-".
      out[name == s.metric.end() ? std::string() : name->second][q.column] = s.value;
    }
  }
  return out;
}

std::string gibString(double bytes) { return gotext::formatFloat(bytes / 1073741824.0, 'f', 1) + "Gi"; }

Status printTop(App& a, const std::vector<json>& objects, const topSampleMap& samples, bool named, bool headers) {
  tabwriter::TabWriter w(a.out(), 6, 4, 3, ' ', 0);
  const printers::Sink to = a.outSink();
  std::string out;
  if (headers) out += "NAME\tGPU\tGPU MEM\tCPU\tMEMORY\t$/H\tSPEND\n";
  for (const auto& obj : objects) {
    std::string name = nestedString(obj, {"metadata", "name"});
    auto found = samples.find(name);
    if (!named && found == samples.end() && kTerminalPhases.contains(nestedString(obj, {"status", "phase"}))) continue;
    // Keeps a missing sample, shown as "-", apart from a sample of zero, shown as "0%" or "0.0Gi".
    auto cell = [&](const char* column, auto render) -> std::string {
      if (found == samples.end()) return "-";
      auto v = found->second.find(column);
      return v == found->second.end() ? "-" : render(v->second);
    };
    // GPU use is rounded by adding 0.5 before the cut, so 87.6 becomes 88.1 and then "88%"; CPU is
    // only cut, so 1499.9 gives "1499m".
    std::vector<std::string> cells = {
        name,
        cell("GPU", [](double v) { return truncated(v + 0.5) + "%"; }),
        cell("GPU MEM", gibString),
        cell("CPU", [](double v) { return truncated(v) + "m"; }),
        cell("MEMORY", gibString),
        dollars(obj, "rateUSDPerHour"),
        dollars(obj, "totalUSD"),
    };
    for (std::size_t i = 0; i < cells.size(); ++i) {
      printers::appendShownCell(out, cells[i], to);
      out += i + 1 < cells.size() ? '\t' : '\n';
    }
  }
  if (auto st = w.write(out); !st) return st;
  return w.flush();
}

std::unique_ptr<command::Command> newTopCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("top jobs|sandboxes|workspaces|functions [NAME]",
                                                "Show GPU, CPU and memory use, the hourly rate and spend of running Jobs");
  cmd->example =
      "  kelvo top jobs\n"
      "  kelvo top sandbox dev";
  cmd->args = command::rangeArgs(1, 2);
  auto o = std::make_shared<topOptions>();
  cmd->flags().boolVar(o->noHeaders, "no-headers", "", false, "Omit table headers");
  cmd->run = [&a, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runTop(a, c.context(), *o, args);
  };
  return cmd;
}

}  // namespace kelvo::cli
