/*
 * Serves the answer, steps, team, messages and team-controls subresources of agent runs and
 * records what is posted to them. route splits the path, checks the method, looks the run up in
 * the server and hands over to read, postMessage or postControl. Reads prefer a body that a test
 * has set and otherwise use the run's own status; posts go into a per-run log that tests read back
 * through messages() and controls(). One mutex guards the set bodies and the logs; it is not
 * recursive, so code that holds it must not call Impl::reply.
 */
#include "tests/platform/agents.h"

#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

using nlohmann::json;

namespace {

using RunKey = std::pair<std::string, std::string>;  // project, name

// What one run received, with the receipts already handed out by key.
struct RunLog {
  // Messages and controls share this counter, which is raised before use: a first message gets 1
  // and a control after it gets 2.
  std::int64_t seq = 0;
  std::vector<json> messages;
  std::vector<json> controls;
  // The prefixes keep a message and a control with the same key apart: key "a" becomes "m:a" or
  // "c:a".
  std::map<std::string, json> receipts;  // "m:" or "c:" + key → receipt
};

}  // namespace

struct AgentRuns::Impl {
  explicit Impl(Server& s) : server(s) {}

  Server& server;
  // Mutable so that the const readers messages() and controls() can lock it.
  mutable std::mutex mu;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> replies;  // project, name, sub
  std::map<RunKey, RunLog> runs;

  // Returns a copy made under the lock, so the caller can go on using it while a test sets a new
  // body.
  std::optional<std::string> reply(const std::string& project, const std::string& name, const std::string& sub) {
    std::lock_guard lk(mu);
    auto it = replies.find({project, name, sub});
    if (it == replies.end()) return std::nullopt;
    return it->second;
  }
};

// The run need not exist yet, and a later call replaces the text. An empty text still counts as an
// answer in read.
void AgentRuns::setAnswer(const std::string& project, const std::string& name, std::string text) {
  std::lock_guard lk(impl_->mu);
  impl_->replies[{project, name, "answer"}] = std::move(text);
}

// The body goes out unparsed as the whole response, so it has to include the "items" wrapper
// itself.
void AgentRuns::setSteps(const std::string& project, const std::string& name, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->replies[{project, name, "steps"}] = std::move(body);
}

// Besides being served as it is, this body decides in postControl which tasks and actions are
// accepted.
void AgentRuns::setTeam(const std::string& project, const std::string& name, std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->replies[{project, name, "team"}] = std::move(body);
}

// Returns a copy in the order of arrival. Using find instead of [] avoids creating an empty log
// for a run that received nothing.
std::vector<json> AgentRuns::messages(const std::string& project, const std::string& name) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->runs.find({project, name});
  return it == impl_->runs.end() ? std::vector<json>{} : it->second.messages;
}

std::vector<json> AgentRuns::controls(const std::string& project, const std::string& name) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->runs.find({project, name});
  return it == impl_->runs.end() ? std::vector<json>{} : it->second.controls;
}

namespace {

constexpr std::string_view kNamespaces = "/apis/kelvo.dev/v1/namespaces/";

struct SubPath {
  std::string project, name, sub;
};

// ".../namespaces/PROJECT/agentruns/NAME/SUB" for the subresources served here.
std::optional<SubPath> subOf(const std::string& path) {
  if (!path.starts_with(kNamespaces)) return std::nullopt;
  std::string rest = path.substr(kNamespaces.size());
  std::vector<std::string> parts;
  // "p1/agentruns/r1/steps" splits into four parts. A trailing slash adds a fifth, empty one, so
  // such a path is not matched.
  for (std::size_t start = 0;;) {
    auto slash = rest.find('/', start);
    parts.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 4 || parts[1] != "agentruns" || parts[0].empty() || parts[2].empty()) return std::nullopt;
  const std::string& sub = parts[3];
  if (sub != "answer" && sub != "steps" && sub != "team" && sub != "messages" && sub != "team-controls")
    return std::nullopt;
  return SubPath{parts[0], parts[2], sub};
}

// A run without a status or phase yields "" here and counts as unfinished.
bool finished(const json& run) {
  std::string phase = run.value("status", json::object()).value("phase", "");
  return phase == "Succeeded" || phase == "Failed" || phase == "Cancelled";
}

// The team of a run: the body a test set, else status.team; null when the
// run has none (or it is not an object).
json teamOf(AgentRuns::Impl& impl, const SubPath& at, const json& run) {
  if (auto stored = impl.reply(at.project, at.name, "team")) {
    // A set body that is not a JSON object gives null; status.team is not tried in its place.
    json t = json::parse(*stored, nullptr, false);
    return t.is_object() ? t : json();
  }
  json t = run.value("status", json::object()).value("team", json());
  return t.is_object() ? t : json();
}

Reply read(AgentRuns::Impl& impl, const SubPath& at, const json& run) {
  const json status = run.value("status", json::object());
  if (at.sub == "answer") {
    std::optional<std::string> text = impl.reply(at.project, at.name, "answer");
    // The run's status is consulted just when no test has set an answer; a non-string answer there
    // counts as none and ends in the 404.
    if (!text && status.contains("answer") && status["answer"].is_string()) text = status["answer"].get<std::string>();
    if (!text) return replyStatus(404, "NotFound", fmt::format("agentrun {} has no answer yet", at.name));
    Reply r;
    r.contentType = "text/plain; charset=utf-8";
    r.body = *text;
    return r;
  }
  // Reached for steps and team, as answer has returned above. The set body is sent without
  // checking that it is JSON.
  if (auto stored = impl.reply(at.project, at.name, at.sub)) {
    Reply r;
    r.body = *stored;
    return r;
  }
  if (at.sub == "steps") return replyJSON(200, {{"items", status.value("steps", json::array())}});
  json team = teamOf(impl, at, run);
  // A run without a team gets a 200 with an empty team at version 0, not a 404.
  if (team.is_null()) team = {{"summary", json::object()}, {"items", json::array()}, {"version", 0}};
  return replyJSON(200, team);
}

Reply postMessage(AgentRuns::Impl& impl, const SubPath& at, const json& run, const Request& req) {
  // Comes before the receipt lookup, so once a run has finished even a repeated messageKey gets
  // the 409.
  if (finished(run)) {
    return replyStatus(409, "Conflict",
                       fmt::format("agentrun {} has finished and takes no more messages: create a new run", at.name));
  }
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("payload") || !body["payload"].is_string() ||
      body["payload"].get<std::string>().empty()) {
    return replyStatus(400, "BadRequest", "payload must be a non-empty string");
  }
  std::string key = body.value("messageKey", "");
  // Held from the lookup to the append, so two requests with the same key cannot both take a
  // number and messages stay in seq order.
  std::lock_guard lk(impl.mu);
  RunLog& log = impl.runs[{at.project, at.name}];
  if (!key.empty()) {
    // A repeat gets the first receipt and its body is dropped, even if the payload differs.
    if (auto it = log.receipts.find("m:" + key); it != log.receipts.end()) return replyJSON(200, it->second);
  }
  const std::int64_t seq = ++log.seq;
  // A message without a key that takes number 3 gets "msg-3". That key goes into the receipt; the
  // recorded body gains only the seq.
  if (key.empty()) key = fmt::format("msg-{}", seq);
  json receipt = {{"seq", seq}, {"messageKey", key}};
  log.receipts["m:" + key] = receipt;
  body["seq"] = seq;
  log.messages.push_back(body);
  return replyJSON(200, receipt);
}

Reply postControl(AgentRuns::Impl& impl, const SubPath& at, const json& run, const Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return replyStatus(400, "BadRequest", "the request must be a JSON object");
  const std::string task = body.value("taskId", "");
  const std::string action = body.value("action", "");
  const std::string key = body.value("requestKey", "");
  if (task.empty()) return replyStatus(400, "BadRequest", "taskId is required");
  if (action != "Retry" && action != "Redirect" && action != "Cancel") {
    return replyStatus(400, "BadRequest", fmt::format("action {} must be Retry, Redirect or Cancel", gotext::quote(action)));
  }
  if (key.empty()) return replyStatus(400, "BadRequest", "requestKey is required");
  if (action == "Redirect" && body.value("instruction", "").empty()) {
    return replyStatus(400, "BadRequest", "a Redirect needs an instruction");
  }
  {
    // The lock ends with this block because teamOf can call reply, which takes the same mutex and
    // would deadlock. Looking here before the team check gives a repeated request its receipt even
    // if the action is no longer allowed.
    std::lock_guard lk(impl.mu);
    RunLog& log = impl.runs[{at.project, at.name}];
    if (auto it = log.receipts.find("c:" + key); it != log.receipts.end()) return replyJSON(200, it->second);
  }
  json team = teamOf(impl, at, run);
  // Without an items array there is nothing to check against, and a control for any task is
  // accepted.
  if (team.is_object() && team.contains("items") && team["items"].is_array()) {
    const json* found = nullptr;
    for (const auto& item : team["items"]) {
      // There is no break, so if an id occurs twice the last item counts.
      if (item.is_object() && item.value("id", "") == task) found = &item;
    }
    if (!found) return replyStatus(404, "NotFound", fmt::format("agentrun {} has no task {}", at.name, task));
    // A task without actions allows none. With ["Cancel"], a Retry gets the 409.
    json allowed = found->value("actions", json::array());
    bool ok = false;
    for (const auto& a : allowed) ok = ok || a == action;
    if (!ok) {
      return replyStatus(409, "Conflict", fmt::format("{} is not allowed for task {} now; see agentrun team", action, task));
    }
  }
  std::lock_guard lk(impl.mu);
  RunLog& log = impl.runs[{at.project, at.name}];
  // Continues the numbering of the run's messages. The receipt has the same shape as theirs, with
  // the requestKey under "messageKey".
  const std::int64_t seq = ++log.seq;
  json receipt = {{"seq", seq}, {"messageKey", key}};
  log.receipts["c:" + key] = receipt;
  body["seq"] = seq;
  log.controls.push_back(body);
  return replyJSON(200, receipt);
}

std::optional<Reply> route(AgentRuns::Impl& impl, const Request& req) {
  auto at = subOf(req.path);
  if (!at) return std::nullopt;
  const bool write = at->sub == "messages" || at->sub == "team-controls";
  // The route is registered with an empty method, so methods are sorted out here. This precedes
  // the lookup of the run: a GET on messages of an unknown run gets 405, not 404.
  if (write ? req.method != "POST" : req.method != "GET") {
    return replyStatus(405, "MethodNotAllowed", fmt::format("{} is not allowed on {}", req.method, at->sub));
  }
  auto run = impl.server.get("kelvo.dev/v1", "AgentRun", at->project, at->name);
  if (!run) return replyStatus(404, "NotFound", fmt::format("agentruns.kelvo.dev \"{}\" not found", at->name));
  if (at->sub == "messages") return postMessage(impl, *at, *run, req);
  if (at->sub == "team-controls") return postControl(impl, *at, *run, req);
  return read(impl, *at, *run);
}

}  // namespace

// The handler and the returned object share one Impl, so what a test sets is what requests see.
AgentRuns& agentRuns(Server& s) {
  return *s.module<AgentRuns>([&] {
    auto impl = std::make_shared<AgentRuns::Impl>(s);
    s.route("", std::string(kNamespaces), [impl](const Request& req) { return route(*impl, req); });
    return std::make_shared<AgentRuns>(impl);
  });
}

// For callers that need the routes but not the controls.
void installAgentRuns(Server& s) { (void)agentRuns(s); }

}  // namespace kelvo::emulator
