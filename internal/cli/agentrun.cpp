/*
 * Implements the agentrun commands: send, steps, answer, team and three that control a task. Their
 * run functions open a session getter, resolve the argument to a runRef, call one subresource path
 * and print the reply. The team report has a longer way: decodeTeam folds the reply's keys,
 * teamReport builds tab-separated text and a TabWriter aligns it. In the readable output, server
 * text passes through teamCell or a printers function first, because a stray tab or newline would
 * break the tables. Options live in shared pointers that the flags write and the run closures
 * read.
 */
#include "internal/cli/agentrun.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "internal/base/strings.h"
#include "internal/cli/core/app.h"
#include "internal/cli/core/errors.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/getter.h"
#include "internal/command/command.h"
#include "internal/gotext/gotext.h"
#include "internal/json/compact.h"
#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/rawjson.h"
#include "internal/printers/terminal.h"
#include "internal/records/codec.h"
#include "internal/tabwriter/tabwriter.h"
#include "internal/transport/transport.h"

namespace kelvo::cli {

using core::App, core::noArgs, core::getter, core::sessionGetter, core::objectPath, core::isAPIError;

namespace {

// ---- The records of the subresources' replies. The team reply is matched
// to its fields without regard to case: its keys are folded before decoding
// (foldKeys), so these lists name the folded keys.

struct teamSummary {
  // An empty title makes deriveSummary fill the summary from the task list.
  std::string Title;
  std::string Message;
  std::string Action;
  std::int64_t Completed = 0;
  std::int64_t Total = 0;
  std::int64_t Active = 0;
};
KELVO_RECORD(teamSummary,
             KELVO_FIELD(Title, "title", Empty),
             KELVO_FIELD(Message, "message", Empty),
             KELVO_FIELD(Action, "action", Empty),
             KELVO_FIELD(Completed, "completed", Empty),
             KELVO_FIELD(Total, "total", Empty),
             KELVO_FIELD(Active, "active", Empty));

// A request made on a task, printed under its row as "action: state message". A task without one
// gets no such line.
struct teamControl {
  std::string Action;
  std::string State;
  std::string Message;
};
KELVO_RECORD(teamControl,
             KELVO_FIELD(Action, "action", Empty),
             KELVO_FIELD(State, "state", Empty),
             KELVO_FIELD(Message, "message", Empty));

// One task of the report. State and WaitReason are compared with fixed words such as "Completed"
// or "Files"; a word not known here falls through to the general wording and is no error.
struct teamTask {
  std::string ID;
  std::string Name;
  std::string State;
  std::string Assignment;
  // Takes the place of Assignment in the third column unless empty.
  std::string Progress;
  std::string WaitReason;
  std::int64_t Attempt = 0;
  std::vector<std::string> Actions;
  std::optional<teamControl> Control;
  // Task IDs, as in WaitingFor; dependencyLine turns them into names and uses this list only while
  // WaitingFor is empty.
  std::vector<std::string> DependsOn;
  std::vector<std::string> WritePaths;
  std::vector<std::string> WaitingFor;
};
KELVO_RECORD(teamTask,
             KELVO_FIELD(ID, "id", Empty),
             KELVO_FIELD(Name, "name", Empty),
             KELVO_FIELD(State, "state", Empty),
             KELVO_FIELD(Assignment, "assignment", Empty),
             KELVO_FIELD(Progress, "progress", Empty),
             KELVO_FIELD(WaitReason, "waitreason", Empty),
             KELVO_FIELD(Attempt, "attempt", Empty),
             KELVO_FIELD(Actions, "actions", Empty),
             KELVO_FIELD(Control, "control", Empty),
             KELVO_FIELD(DependsOn, "dependson", Empty),
             KELVO_FIELD(WritePaths, "writepaths", Empty),
             KELVO_FIELD(WaitingFor, "waitingfor", Empty));

struct teamPlanning {
  std::string Mode;
  // Printed only when Mode is "Manual".
  std::int64_t Requested = 0;
  std::int64_t Concurrency = 0;
  std::int64_t Ready = 0;
  std::int64_t TaskCount = 0;
};
KELVO_RECORD(teamPlanning,
             KELVO_FIELD(Mode, "mode", Empty),
             KELVO_FIELD(Requested, "requested", Empty),
             KELVO_FIELD(Concurrency, "concurrency", Empty),
             KELVO_FIELD(Ready, "ready", Empty),
             KELVO_FIELD(TaskCount, "taskcount", Empty));

struct teamVerification {
  std::string State;
};
KELVO_RECORD(teamVerification, KELVO_FIELD(State, "state", Empty));

// The peak is printed only when ObservedCalls is above 0: measured from no finished calls it would
// say nothing.
struct teamConcurrency {
  std::int64_t PeakModelCalls = 0;
  std::int64_t ObservedCalls = 0;
};
KELVO_RECORD(teamConcurrency,
             KELVO_FIELD(PeakModelCalls, "peakmodelcalls", Empty),
             KELVO_FIELD(ObservedCalls, "observedcalls", Empty));

struct teamProgress {
  teamSummary Summary;
  std::vector<teamTask> Items;
  std::optional<teamPlanning> Planning;
  std::optional<teamVerification> Verification;
  std::optional<teamConcurrency> Concurrency;
  // 0 prints the note about runs that predate team tracking; above 1 adds file access and
  // dependencies to the task rows. Version 1 gets neither.
  std::int64_t Version = 0;
};
KELVO_RECORD(teamProgress,
             KELVO_FIELD(Summary, "summary", Always),
             KELVO_FIELD(Items, "items", Always),
             KELVO_FIELD(Planning, "planning", Empty),
             KELVO_FIELD(Verification, "verification", Empty),
             KELVO_FIELD(Concurrency, "concurrency", Empty),
             KELVO_FIELD(Version, "version", Always));

// Unlike the team records, these and the receipt are decoded without foldKeys, so their lists name
// the keys in mixed case: "resultSize", not "resultsize".
struct journalStep {
  std::int64_t ID = 0;
  std::string Name;
  std::int64_t Occurrence = 0;
  std::string Effect;
  std::string Outcome;
  std::int64_t ResultSize = 0;
};
KELVO_RECORD(journalStep,
             KELVO_FIELD(ID, "id", Always),
             KELVO_FIELD(Name, "name", Always),
             KELVO_FIELD(Occurrence, "occurrence", Always),
             KELVO_FIELD(Effect, "effect", Always),
             KELVO_FIELD(Outcome, "outcome", Always),
             KELVO_FIELD(ResultSize, "resultSize", Always));

struct journalSteps {
  std::vector<journalStep> Items;
};
KELVO_RECORD(journalSteps, KELVO_FIELD(Items, "items", Always));

// The reply of a POST on messages or team-controls.
struct agentRunReceipt {
  std::int64_t Seq = 0;
  std::string MessageKey;
};
KELVO_RECORD(agentRunReceipt,
             KELVO_FIELD(Seq, "seq", Always),
             KELVO_FIELD(MessageKey, "messageKey", Always));

KELVO_RECORD_CODEC(teamSummary);
KELVO_RECORD_CODEC(teamControl);
KELVO_RECORD_CODEC(teamTask);
KELVO_RECORD_CODEC(teamPlanning);
KELVO_RECORD_CODEC(teamVerification);
KELVO_RECORD_CODEC(teamConcurrency);
KELVO_RECORD_CODEC(teamProgress);
KELVO_RECORD_CODEC(journalStep);
KELVO_RECORD_CODEC(journalSteps);
KELVO_RECORD_CODEC(agentRunReceipt);

struct sendOptions {
  std::string key;
  std::string output;
};

struct outputOptions {
  std::string output;
};

struct taskOptions {
  // When empty, runTaskControl makes a key itself, so the request carries one either way.
  std::string key;
  std::string output;
  std::string instruction;
};

// ---- Resolving the run.

// The REST paths of one AgentRun's subresources and its name as the server
// gave it.
struct runRef {
  // Turns a subresource name such as "steps" into its REST path. It captures what it needs by
  // value and does not depend on the lookup result it was made from.
  std::function<std::string(const std::string& sub)> path;
  std::string name;
};

// Looks the run up before any subresource is called, so a failed lookup ends the command here. A
// bare "triage" is asked for as "agentrun/triage"; an argument that already holds a slash is
// passed on unchanged.
Result<runRef> agentRunRef(App&, getter& g, std::string_view arg) {
  std::string ref(arg);
  if (ref.find('/') == std::string::npos) ref = "agentrun/" + ref;
  auto info = g.object({ref});
  if (!info) return fail(info.error());
  std::string name = info->name;
  // The object's own metadata.name is preferred for display, with info->name as the fallback. The
  // REST path below is built from info->name in both cases.
  if (info->object) {
    if (const json::Node* meta = info->object->find("metadata")) {
      if (const json::Node* n = meta->stringAt("name")) name = std::string(n->str());
    }
  }
  return runRef{[mapping = info->mapping, ns = info->namespace_, obj = info->name](const std::string& sub) {
                  return objectPath(mapping, ns, obj, {sub});
                },
                std::move(name)};
}

// ---- Decoding.

// A struct key as Go's decoder compares it: ASCII letters lower-cased, and
// the Kelvin sign and long s, which fold to k and s, as those letters.
std::string foldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // Steps by whole runes, so "TaskCount" becomes "taskcount" and a multi-byte character is never
  // split.
  for (std::size_t i = 0; i < key.size();) {
    gotext::DecodedRune d = gotext::decodeRune(key.substr(i));
    if (d.rune == U'\u212A') {
      out += 'k';
    } else if (d.rune == U'\u017F') {
      out += 's';
    } else if (d.size == 1 && key[i] >= 'A' && key[i] <= 'Z') {
      out += static_cast<char>(key[i] - 'A' + 'a');
    } else {
      // Copied from key and not encoded anew, so these bytes stay exactly as they came.
      out.append(key, i, d.size);
    }
    i += d.size;
  }
  return out;
}

// The tree with every object key folded; of keys that fold alike the last
// in the text wins, as the last of such keys wins in Go.
nlohmann::json foldKeys(const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // items() of an ordered tree runs in text order, so with "Title" followed by "title" the
    // second assignment replaces the first.
    for (const auto& [k, item] : v.items()) out[foldKey(k)] = foldKeys(item);
    return out;
  }
  if (v.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : v) out.push_back(foldKeys(item));
    return out;
  }
  return json::toValue(v);
}

Status decodeTeam(std::string_view reply, teamProgress& out) {
  // An ordered parse is needed: a tree sorted by key would lose the text order by which foldKeys
  // picks among keys that fold alike.
  auto tree = json::parseOrdered(reply);
  if (!tree) return fail(tree.error());
  return records::decode(foldKeys(*tree), out);
}

// For replies whose keys match the field lists as they stand. The record is handed out only if all
// of it decoded.
template <class T>
Result<T> decodeReply(const nlohmann::json& reply) {
  T out;
  if (auto st = records::decode(reply, out); !st) return fail(st.error());
  return out;
}

// ---- The team report.

// The summary the server leaves to the client when it sends no title.
void deriveSummary(teamProgress& p) {
  // With a title, the server's summary is taken as sent, its counts included.
  if (!p.Summary.Title.empty()) return;
  p.Summary.Title = "Team progress";
  p.Summary.Action = "InspectRun";
  p.Summary.Total = static_cast<std::int64_t>(p.Items.size());
  for (const auto& t : p.Items) {
    if (t.State == "Completed") p.Summary.Completed++;
    // Queued tasks count as active. One task each in Completed, Running and Queued gives 1 / 3
    // complete and 2 active; a task in another state counts in Total alone.
    if (t.State == "Running" || t.State == "Queued") p.Summary.Active++;
  }
}

// The ID stays visible beside the name because the retry, redirect and cancel commands take it as
// their TASK argument.
std::string taskLabel(const teamTask& t) {
  if (t.Name.empty()) return t.ID;
  return t.Name + " (" + t.ID + ")";
}

// "Follows: …", "Shared files in use by: …" or "Waiting for: …" with the
// tasks' names (their IDs when they have none; "" for an ID no task has).
std::string dependencyLine(const teamTask& t, const std::map<std::string, std::string>& names) {
  std::string prefix;
  // Points at one of t's own lists, so nothing is copied.
  const std::vector<std::string>* ids = nullptr;
  // Nothing holds the task up, so the line tells which tasks it comes after instead.
  if (t.WaitingFor.empty()) {
    prefix = "Follows: ";
    ids = &t.DependsOn;
  } else if (t.WaitReason == "Files") {
    prefix = "Shared files in use by: ";
    ids = &t.WaitingFor;
  } else {
    prefix = "Waiting for: ";
    ids = &t.WaitingFor;
  }
  if (ids->empty()) return {};
  std::vector<std::string> labels;
  for (const auto& id : *ids) {
    auto it = names.find(id);
    // An unknown ID still takes its place in the list: an unknown one followed by "Build" reads ",
    // Build".
    labels.push_back(it == names.end() ? std::string() : it->second);
  }
  return prefix + join(labels, ", ");
}

// The first line fills the three columns. The further lines begin with two tabs, which leave TASK
// and STATE blank and put the text under the third column.
std::string taskLines(const teamTask& t, const teamProgress& p, const std::map<std::string, std::string>& names) {
  std::string s = fmt::format("{}\t{}\t{}\n", teamCell(taskLabel(t)), teamCell(t.State),
                              teamCell(t.Progress.empty() ? t.Assignment : t.Progress));
  if (t.Attempt > 0) s += fmt::format("\t\tAttempt {}\n", t.Attempt);
  // The list is joined before teamCell sees it, so the limit of 100 runes holds for the whole list
  // and not for one entry.
  if (!t.Actions.empty()) s += fmt::format("\t\tAvailable: {}\n", teamCell(join(t.Actions, ", ")));
  if (t.Control) {
    s += fmt::format("\t\t{}: {} {}\n", teamCell(t.Control->Action), teamCell(t.Control->State),
                     teamCell(t.Control->Message));
  }
  if (t.WaitReason == "Capacity") s += "\t\tWaiting for a team slot\n";
  if (p.Version > 1) {
    std::string files = t.WritePaths.empty() ? "Read-only; no shell commands"
                                             : "Assigned files: " + join(t.WritePaths, ", ");
    // The label counts towards teamCell's limit too: "Assigned files: " takes 16 runes, which
    // leaves 84 for the paths before the cut.
    s += fmt::format("\t\t{}\n", teamCell(files));
    if (std::string deps = dependencyLine(t, names); !deps.empty()) s += fmt::format("\t\t{}\n", teamCell(deps));
  }
  return s;
}

// The command to suggest for the summary's action. An action not listed gives no hint and leaves
// the rest of the report as it is. run is inserted as given, so the caller passes it already fit
// for the terminal.
std::string nextHint(std::string_view action, std::string_view run) {
  if (action == "InspectRun") return fmt::format("\nNext: kelvo describe agentrun {}\n", run);
  if (action == "ViewAnswer") return fmt::format("\nNext: kelvo agentrun answer {}\n", run);
  if (action == "ManageTasks") {
    return fmt::format(
        "\nNext: kelvo agentrun retry-task {0} TASK, redirect-task {0} TASK --instruction TEXT, or cancel-task {0} "
        "TASK\nUse only the actions listed for that task.\n",
        run);
  }
  if (action == "SendMessage") return fmt::format("\nNext: kelvo agentrun send {} \"Your follow-up\"\n", run);
  return {};
}

// Returns text that still holds its tabs; printTeamReport aligns it. p is not const because
// deriveSummary may fill in its summary, which has to happen before the heading and the hint at
// the end read it.
std::string teamReport(teamProgress& p, std::string_view runName, printers::Sink to) {
  deriveSummary(p);
  // Run names are the server's DNS-style names: never cut, only shown.
  const std::string run = printers::shown(runName, to);
  const teamSummary& sum = p.Summary;
  std::string s = fmt::format("{}\n{}\n\n{} / {} tasks complete \u00b7 {} active\n", teamCell(sum.Title),
                              teamCell(sum.Message), sum.Completed, sum.Total, sum.Active);
  if (p.Planning) {
    const teamPlanning& pl = *p.Planning;
    s += fmt::format("Team size: up to {} at once ({}); {} ready of {} tasks", pl.Concurrency, teamCell(pl.Mode),
                     pl.Ready, pl.TaskCount);
    if (pl.Mode == "Manual") s += fmt::format("; requested maximum {}", pl.Requested);
    s += "\n";
  }
  if (p.Version == 0) s += "This run predates team tracking. Use agentrun steps for its history.\n";
  if (p.Concurrency && p.Concurrency->ObservedCalls > 0) {
    s += fmt::format("Peak parallel model calls: {} (measured from {} finished calls)\n",
                     p.Concurrency->PeakModelCalls, p.Concurrency->ObservedCalls);
  }
  if (!p.Items.empty()) {
    std::map<std::string, std::string> names;
    // Names are gathered before the first row is made, since a task may refer to one further down.
    // For tasks that share an ID, emplace keeps the first name.
    for (const auto& t : p.Items) names.emplace(t.ID, t.Name.empty() ? t.ID : t.Name);
    s += "\nTASK\tSTATE\tASSIGNMENT / PROGRESS\n";
    for (const auto& t : p.Items) s += taskLines(t, p, names);
  }
  if (p.Verification) s += fmt::format("\nVerification: {}\n", teamCell(p.Verification->State));
  s += nextHint(sum.Action, run);
  s += "\nUse -o json for task results, files, usage and check output.\n";
  return s;
}

// ---- The commands.

Status runAnswer(App& a, const Context& ctx, const std::string& arg) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  auto ref = agentRunRef(a, **gs, arg);
  if (!ref) return fail(ref.error());
  auto text = (*gs)->getText(ctx, ref->path("answer"));
  if (!text) return fail(text.error());
  std::string shown = printers::shown(*text, a.outSink());
  // Ends the output with a newline even when the answer is empty, so that a shell prompt starts on
  // a line of its own.
  if (!shown.ends_with('\n')) shown += '\n';
  return a.out().write(shown);
}

Status runSteps(App& a, const Context& ctx, const outputOptions& o, const std::string& arg) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  auto ref = agentRunRef(a, **gs, arg);
  if (!ref) return fail(ref.error());
  nlohmann::json reply;
  if (auto st = (*gs)->rawJSON(ctx, "GET", ref->path("steps"), {}, {}, nullptr, &reply); !st) return st;
  auto steps = decodeReply<journalSteps>(reply);
  if (!steps) return fail(steps.error());
  // Written from the decoded records, so it holds the fields of journalStep and nothing else the
  // server sent; runTeam passes on the reply itself.
  if (o.output == "json") return a.out().write(records::toJSON(*steps) + "\n");
  tabwriter::TabWriter tw(a.out(), 0, 8, 2, ' ', 0);
  const printers::Sink to = a.outSink();
  std::string table = "STEP\tNAME\tEFFECT\tOUTCOME\tRESULT BYTES\n";
  for (const auto& s : steps->Items) {
    // The occurrence tells apart steps of the same name, as in "fetch#1" and "fetch#2".
    table += fmt::format("{}\t{}#{}\t{}\t{}\t{}\n", s.ID, printers::shownCell(s.Name, to), s.Occurrence,
                         printers::shownCell(s.Effect, to), printers::shownCell(s.Outcome, to), s.ResultSize);
  }
  if (auto st = tw.write(table); !st) return st;
  // Column widths depend on the rows together, so flush follows the last write, and its status
  // decides whether the table was printed.
  return tw.flush();
}

Status runSend(App& a, const Context& ctx, const sendOptions& o, const std::string& arg, const std::string& message) {
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  auto ref = agentRunRef(a, **gs, arg);
  if (!ref) return fail(ref.error());
  // The double braces make an object: nlohmann reads a list of pairs that begin with a string as
  // keys and values.
  nlohmann::json body = {{"payload", message}};
  // Without --key the field is left out altogether instead of being sent as an empty string.
  if (!o.key.empty()) body["messageKey"] = o.key;
  nlohmann::json reply;
  if (auto st = (*gs)->rawJSON(ctx, "POST", ref->path("messages"), {}, {}, &body, &reply); !st) return st;
  auto receipt = decodeReply<agentRunReceipt>(reply);
  if (!receipt) return fail(receipt.error());
  if (o.output == "json") return a.out().write(records::toJSON(*receipt) + "\n");
  return a.out().write(
      fmt::format("message {} sent to agentrun/{}\n", receipt->Seq, printers::shown(ref->name, a.outSink())));
}

Status runTeam(App& a, const Context& ctx, const outputOptions& o, const std::string& arg) {
  // Tested before the session is opened, so a mistyped -o ends the command without a request.
  if (!o.output.empty() && o.output != "json") {
    return fail(errorf("unsupported output {}: use -o json or omit -o for a summary", gotext::quote(o.output)));
  }
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  auto ref = agentRunRef(a, **gs, arg);
  if (!ref) return fail(ref.error());
  // Kept as text because -o json prints the reply itself, and decoding into teamProgress would
  // drop the fields it does not list. The readable report parses the text later.
  std::string reply;
  if (auto st = (*gs)->rawJSONText(ctx, "GET", ref->path("team"), {}, {}, nullptr, reply); !st) return st;
  if (o.output == "json") {
    // An empty reply is an absent value, which the JSON writer spells null.
    if (reply.empty()) return a.out().write("null\n");
    auto compacted = json::compact(reply);
    if (!compacted) return fail(compacted.error());
    return a.out().write(*compacted + "\n");
  }
  return printTeamReport(a.out(), a.outSink(), reply, ref->name);
}

// The instruction of a redirect: something besides white space, at most
// 16384 bytes in all.
bool instructionFits(std::string_view s) { return s.size() <= 16384 && !gotext::fields(s).empty(); }

// Asks the server to retry, redirect or cancel one task. Success means that the request was saved,
// not that it was carried out, so the closing message sends the user to agentrun team.
Status runTaskControl(App& a, const Context& ctx, const std::string& action, const taskOptions& o,
                      const std::string& arg, const std::string& task) {
  if (!o.output.empty() && o.output != "json") {
    return fail(errorf("unsupported output {}: use -o json or omit -o", gotext::quote(o.output)));
  }
  // The limit counts bytes, not characters: 8192 two-byte letters just fit. Retry and Cancel take
  // no instruction and skip the test.
  if (action == "Redirect" && !instructionFits(o.instruction)) {
    return fail(newError("--instruction must contain 1\u201316384 UTF-8 bytes"));
  }
  auto gs = sessionGetter(a);
  if (!gs) return fail(gs.error());
  auto ref = agentRunRef(a, **gs, arg);
  if (!ref) return fail(ref.error());
  // Settled once, because the same key goes into the body, into the Idempotency-Key header and
  // into the advice after an unknown outcome. A key made anew at each use would not let a repeated
  // command match the first request.
  const std::string key = o.key.empty() ? kube::idempotencyKey("team-control") : o.key;
  nlohmann::json body = {{"taskId", task}, {"action", action}, {"requestKey", key}};
  // Only redirect-task registers this flag, so for the other two actions the field stays out of
  // the body.
  if (!o.instruction.empty()) body["instruction"] = o.instruction;
  nlohmann::json reply;
  Status st = (*gs)->rawJSON(ctx, "POST", ref->path("team-controls"), {}, {{"Idempotency-Key", key}}, &body, &reply);
  if (!st) {
    // Without an answer the request may or may not have been saved; a
    // request that was never sent (a key no header can carry) is known not
    // to have been.
    const Error& err = st.error();
    // An API error is itself an answer from the server, so the outcome is known. What remains,
    // such as a connection lost after sending, prints the key, since a generated one would
    // otherwise be lost to the user. A failure to print this advice is ignored in favour of the
    // request's own error.
    if (!isAPIError(err) && !err.is(transport::errNotSent())) {
      (void)a.errOut().write(
          fmt::format("Request outcome is unknown; repeat the unchanged command with --key {}.\n", teamCell(key)));
    }
    return st;
  }
  auto receipt = decodeReply<agentRunReceipt>(reply);
  if (!receipt) return fail(receipt.error());
  if (o.output == "json") return a.out().write(records::toJSON(*receipt) + "\n");
  return a.out().write(fmt::format(
      "{} request saved for {} (key {}). An in-flight operation may finish first.\nCheck application: kelvo "
      "agentrun team {}\n",
      action, teamCell(task), teamCell(receipt->MessageKey), printers::shown(ref->name, a.outSink())));
}

// Builds one of the three task commands. "Retry" names the command "retry-task", while the
// capitalised word itself is what the server gets as the action.
std::unique_ptr<command::Command> newAgentRunTaskCmd(App& a, const std::string& action) {
  const std::string verb = asciiLower(action);
  auto cmd = std::make_unique<command::Command>(verb + "-task RUN TASK",
                                                action + " one subtask while preserving completed siblings");
  cmd->longHelp = action +
                  " one subtask in its parent's shared sandbox. Read agentrun team first for allowed actions. "
                  "The receipt confirms the request was saved, not executed. It applies between operations, so "
                  "in-flight work may finish first. Shared files are retained; cancellation does not undo file "
                  "changes. Redirect preserves the task's dependencies and file access.";
  cmd->example = "  kelvo agentrun " + verb + "-task triage task-1-2 --key request-1";
  if (action == "Redirect") cmd->example += " --instruction \"Check the edge cases in the assigned files\"";
  cmd->args = command::exactArgs(2);
  // Shared with the run closure, which keeps the options alive after this function returns:
  // parsing writes them, run reads them.
  auto o = std::make_shared<taskOptions>();
  cmd->flags().stringVar(o->key, "key", "", "", "Stable request key; reuse it for an unchanged retry");
  cmd->flags().stringVar(o->output, "output", "o", "", "Output format: json prints the saved request receipt");
  if (action == "Redirect") {
    cmd->flags().stringVar(o->instruction, "instruction", "", "",
                           "New assignment within the task's existing file access");
    (void)cmd->markFlagRequired("instruction");
  }
  // exactArgs(2) above is what makes args[0] and args[1] valid here. The App is held by reference
  // and must outlive the command.
  cmd->run = [&a, action, o](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runTaskControl(a, c.context(), action, *o, args[0], args[1]);
  };
  return cmd;
}

}  // namespace

// Makes text fit one table cell: a control character, tab and newline included, becomes a space,
// and longer text is cut after 100 runes and marked with an ellipsis.
std::string teamCell(std::string_view s) {
  constexpr std::size_t kMaxRunes = 100;
  std::string out;
  out.reserve(s.size());
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size();) {
    gotext::DecodedRune d = gotext::decodeRune(s.substr(i));
    i += d.size;
    // Reached only when a further rune has been read, so text of exactly 100 runes comes back
    // whole, while 101 runes give the first 100 and the ellipsis.
    if (runes == kMaxRunes) return out + "\u2026";
    char32_t r = d.rune;
    // Covers the controls below space, DEL and the range 0x80 to 0x9F. One space replaces one
    // rune, so the count stays right.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) r = U' ';
    gotext::appendRune(out, r);
    ++runes;
  }
  return out;
}

// Decoding ends before the writer is touched, so a reply that does not decode prints nothing.
Status printTeamReport(Writer& w, printers::Sink to, std::string_view reply, std::string_view run) {
  teamProgress p;
  if (auto st = decodeTeam(reply, p); !st) return st;
  tabwriter::TabWriter tw(w, 0, 8, 2, ' ', 0);
  if (auto st = tw.write(teamReport(p, run, to)); !st) return st;
  return tw.flush();
}

// Assembles the command tree; agentrun without a subcommand prints its help. The closures hold a
// by reference, so the App must outlive the returned command.
std::unique_ptr<command::Command> newAgentRunCmd(App& a) {
  auto cmd = std::make_unique<command::Command>("agentrun", "Follow a team, manage a task, or continue a run");
  cmd->args = noArgs;
  cmd->run = [](command::Command& c, const std::vector<std::string>&) -> Status { return c.help(); };

  auto send = std::make_unique<command::Command>("send NAME MESSAGE",
                                                 "Send a message to an AgentRun, which takes it as its next prompt");
  send->longHelp =
      "Send a message to an AgentRun. A run created with spec.keepAlive waits for messages after each turn and "
      "wakes for this one; a running run reads it after its current turn. A finished run refuses it.";
  send->example =
      "  kelvo agentrun send triage \"Now check the closed ones too\"\n"
      "  kelvo agentrun send triage \"Retry\" --key retry-1";
  send->args = command::exactArgs(2);
  // Each subcommand with flags has an options object of its own, so a value parsed for one never
  // shows up in another.
  auto so = std::make_shared<sendOptions>();
  send->flags().stringVar(so->key, "key", "", "", "Message key: sending the same key again delivers the message once");
  send->flags().stringVar(so->output, "output", "o", "", "Output format: json prints the receipt");
  send->run = [&a, so](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runSend(a, c.context(), *so, args[0], args[1]);
  };
  // Comes last for this subcommand: after the move send is null, so flags and run must be set
  // before.
  cmd->addCommand(std::move(send));

  auto steps = std::make_unique<command::Command>("steps NAME", "List an AgentRun's journal steps: what it did, in order");
  steps->example = "  kelvo agentrun steps triage";
  steps->args = command::exactArgs(1);
  auto sto = std::make_shared<outputOptions>();
  steps->flags().stringVar(sto->output, "output", "o", "", "Output format: json");
  steps->run = [&a, sto](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runSteps(a, c.context(), *sto, args[0]);
  };
  cmd->addCommand(std::move(steps));

  auto answer = std::make_unique<command::Command>("answer NAME", "Print an AgentRun's last answer in full");
  answer->example = "  kelvo agentrun answer triage";
  answer->args = command::exactArgs(1);
  // There are no flags to read here, so the closure needs the App alone.
  answer->run = [&a](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runAnswer(a, c.context(), args[0]);
  };
  cmd->addCommand(std::move(answer));

  auto team = std::make_unique<command::Command>("team NAME", "Show team progress, saved results and verification");
  team->example = "  kelvo agentrun team triage\n  kelvo agentrun team triage -o json";
  team->args = command::exactArgs(1);
  auto to = std::make_shared<outputOptions>();
  team->flags().stringVar(to->output, "output", "o", "", "Output format: json (full team evidence)");
  team->run = [&a, to](command::Command& c, const std::vector<std::string>& args) -> Status {
    return runTeam(a, c.context(), *to, args[0]);
  };
  cmd->addCommand(std::move(team));

  // The spelling matters: these words are sent to the server as the action and compared with
  // "Redirect" to decide on the instruction flag.
  for (const char* action : {"Retry", "Redirect", "Cancel"}) cmd->addCommand(newAgentRunTaskCmd(a, action));
  return cmd;
}

}  // namespace kelvo::cli
