// The run tools: wait, outputs, exec and files, which act on running work
// and wait for it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/json/compact.h"
#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/mcp/tooldef.h"
#include "internal/records/codec.h"
#include "internal/workspaces/files/files.h"

namespace kelvo::mcp {

// ---- input records ------------------------------------------------------------

struct waitIn {
  // The target of the call; its kind, name and project are what object() turns into a request
  // path.
  mcp::ref ref;
  std::string forExpr;
  // Zero or negative means 30 in runWait, and anything above 60 is cut to 60.
  std::int64_t timeoutSeconds = 0;
};
KELVO_RECORD(waitIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(forExpr, "for", Always),
             KELVO_FIELD(timeoutSeconds, "timeoutSeconds", Empty));
constexpr keyNote waitInNotes[] = {KELVO_MCP_REF_NOTES,
                                   {"for", "what to wait for: condition=<Type>, phase=<Phase> or delete"},
                                   {"timeoutSeconds", "at most 60"}};

// One record for two uses: an empty output asks for the list, a set one for a single output.
struct outputsIn {
  mcp::ref ref;
  std::string output;
  // Sent only when above zero, so 0 and an absent index make the same request.
  std::int64_t index = 0;
};
KELVO_RECORD(outputsIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(output, "output", Empty),
             KELVO_FIELD(index, "index", Empty));
constexpr keyNote outputsInNotes[] = {
    KELVO_MCP_REF_NOTES, {"output", "omit to list the outputs; set to get a signed link valid 10 minutes"}};

// The command is an argument list, passed on element by element; nothing here joins or splits it
// as a shell line.
struct execIn {
  mcp::ref ref;
  std::vector<std::string> command;
  std::string stdinText;
  // Zero or negative means 60 in runExec, and anything above 300 is cut to 300.
  std::int64_t timeoutSeconds = 0;
  std::int64_t index = 0;
};
KELVO_RECORD(execIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(command, "command", Always),
             KELVO_FIELD(stdinText, "stdin", Empty), KELVO_FIELD(timeoutSeconds, "timeoutSeconds", Empty),
             KELVO_FIELD(index, "index", Empty));
constexpr keyNote execInNotes[] = {KELVO_MCP_REF_NOTES, {"timeoutSeconds", "at most 300"}};

// One record serves all five operations; runFiles reads content and expectedSHA256 only for write
// and ignores them for the others.
struct filesIn {
  mcp::ref ref;
  std::string op;
  std::string path;
  std::string content;
  std::string expectedSHA256;
};
KELVO_RECORD(filesIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(op, "op", Always), KELVO_FIELD(path, "path", Always),
             KELVO_FIELD(content, "content", Empty), KELVO_FIELD(expectedSHA256, "expectedSHA256", Empty));
constexpr keyNote filesInNotes[] = {KELVO_MCP_REF_NOTES,
                                    {"op", "read, write, list, stat or delete"},
                                    {"content", "base64, at most 1 MiB, for write"}};

// What `satisfied` reads of an object.
struct condition {
  std::string type;
  std::string status;
};
KELVO_RECORD(condition, KELVO_FIELD(type, "type", Empty), KELVO_FIELD(status, "status", Empty));
struct phaseStatus {
  std::string phase;
  std::vector<condition> conditions;
};
KELVO_RECORD(phaseStatus, KELVO_FIELD(phase, "phase", Empty), KELVO_FIELD(conditions, "conditions", Empty));
struct watched {
  phaseStatus status;
};
KELVO_RECORD(watched, KELVO_FIELD(status, "status", Empty));

KELVO_RECORD_CODEC(waitIn);
KELVO_RECORD_CODEC(outputsIn);
KELVO_RECORD_CODEC(execIn);
KELVO_RECORD_CODEC(filesIn);
KELVO_RECORD_CODEC(condition);
KELVO_RECORD_CODEC(phaseStatus);
KELVO_RECORD_CODEC(watched);

namespace {

// The pause is not shortened to fit the deadline: with a timeout of 3 s and instant replies the
// object is read at 0, 2 and 4 s, and only the read at 4 s reports the timeout.
constexpr std::chrono::seconds kWaitPause{2};
// How long a signed output link stays valid, as the server makes it.
constexpr std::int64_t kLinkSeconds = 600;

// A limit clamped to 1..most, `otherwise` when zero or negative.
std::int64_t clampSeconds(std::int64_t given, std::int64_t otherwise, std::int64_t most) {
  // Only the upper limit cuts a positive value: (5, 30, 60) gives 5, (500, 60, 300) gives 300 and
  // (0, 30, 60) gives 30. The default is returned as it is, so callers must pass one within the
  // limit.
  return given <= 0 ? otherwise : std::min(given, most);
}

// Polls the object until satisfied accepts it, the deadline passes or the context ends. The read
// comes before the deadline check, so even the shortest wait looks at the object once.
Result<std::string> runWait(const CallContext& c, const Registry& r, const waitIn& in) {
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project);
  if (!obj) return fail(obj.error());
  // Fixed once before the first read, so slow replies use up the wait instead of extending it.
  const TimePoint deadline = r.Clock->now() + std::chrono::seconds(clampSeconds(in.timeoutSeconds, 30, 60));
  Request req;
  req.Path = obj->path;
  for (;;) {
    auto body = doJSON(c, r, req);
    if (!body) {
      // Deletion is seen as a 404, which also covers an object that was already gone at the first
      // read. For any other expression a 404 is an ordinary failure, as is an error that carries
      // no API status.
      const auto* e = body.error().as<mcp::Error>();
      if (in.forExpr == "delete" && e != nullptr && e->Status == 404) return std::string(R"({"deleted":true})");
      return fail(body.error());
    }
    if (satisfied(*body, in.forExpr)) return *body;
    // Running out of time is a result, not an error: the caller gets the last state read. The body
    // is inserted unquoted, so it has to be JSON already.
    if (!(r.Clock->now() < deadline)) return fmt::format(R"({{"timedOut":true,"object":{}}})", *body);
    // A sleep cut short means the call was cancelled; the context's own error is preferred, with
    // the general one as fallback.
    if (!r.Clock->sleep(c.ctx, kWaitPause)) return fail(c.ctx.err().value_or(canceledError()));
  }
}

Result<std::string> runOutputs(const CallContext& c, const Registry& r, const outputsIn& in) {
  std::vector<std::string> segments{"outputs"};
  // The output's name becomes one more path segment, which turns the listing request into one for
  // that output.
  if (!in.output.empty()) segments.push_back(in.output);
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project, segments);
  if (!obj) return fail(obj.error());
  Request req;
  req.Path = obj->path;
  if (in.index > 0) req.Query["index"] = {std::to_string(in.index)};
  // Uses Do instead of doJSON because the status and headers of a redirect are needed, not only a
  // JSON body.
  auto answer = r.API->Do(c, req);
  if (!answer) return fail(answer.error());
  // The link is handed to the model, not fetched: callClient returns the
  // redirect as it came.
  if (std::string location = answer->Header.get("Location"); answer->Status == 302 && !location.empty()) {
    std::string out = R"({"url":)";
    json::appendString(out, location);
    out += R"(,"sha256":)";
    json::appendString(out, answer->Header.get(files::kDigestHeader));
    // The lifetime is the constant above, not read from the reply, so it must be changed together
    // with the server's.
    out += fmt::format(R"(,"expiresInSeconds":{}}})", kLinkSeconds);
    return out;
  }
  // A 302 without a Location also gets here and is judged by its status like any other reply.
  if (auto st = statusError(*answer); !st) return fail(st.error());
  auto body = json::compact(answer->Body);
  if (!body) return fail(body.error().wrap("json: error calling MarshalJSON for type json.RawMessage"));
  return *body;
}

// The members of an exec reply as the tool reads them; a member missing or
// of another type stays empty.
struct processReply {
  std::string name;
  // Optional so that exit code 0 stays distinct from no exit code, which runExec writes as null.
  std::optional<std::int64_t> exitCode;
  std::string stdoutText, stderrText;
};

// Never fails: a body that does not parse gives an empty reply, so the tool still answers, with an
// empty name and a null exit code.
processReply readProcess(std::string_view body) {
  processReply out;
  auto doc = json::parseDocument(body);
  if (!doc) return out;
  const json::Node& root = (*doc)->root();
  if (const json::Node* meta = root.find("metadata")) {
    if (const json::Node* n = meta->stringAt("name")) out.name = std::string(n->str());
  }
  if (const json::Node* status = root.find("status")) {
    // Only an integer node counts; a code given as a string is left out.
    if (const json::Node* code = status->find("exitCode"); code && code->kind() == json::Node::Kind::Int) {
      out.exitCode = code->intValue();
    }
    if (const json::Node* n = status->stringAt("stdout")) out.stdoutText = std::string(n->str());
    if (const json::Node* n = status->stringAt("stderr")) out.stderrText = std::string(n->str());
  }
  return out;
}

Result<std::string> runExec(const CallContext& c, const Registry& r, const execIn& in) {
  // Checked before the target is resolved, so an empty command sends no request.
  if (in.command.empty()) return fail(invalidArguments("command is empty"));
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project, {"processes"});
  if (!obj) return fail(obj.error());
  Request req;
  req.Method = "POST";
  req.Path = obj->path;
  req.Query["wait"] = {"true"};
  req.Query["timeoutSeconds"] = {std::to_string(clampSeconds(in.timeoutSeconds, 60, 300))};
  if (in.index > 0) req.Query["index"] = {std::to_string(in.index)};
  // For the command ls, -l and no stdin the body is {"spec":{"command":["ls","-l"],"stdin":""}}.
  // Each string goes through appendString, which keeps quotes and newlines in an argument from
  // breaking the JSON.
  std::string body = R"({"spec":{"command":[)";
  for (std::size_t i = 0; i < in.command.size(); ++i) {
    if (i > 0) body += ',';
    json::appendString(body, in.command[i]);
  }
  body += R"(],"stdin":)";
  json::appendString(body, in.stdinText);
  body += "}}";
  req.Body = std::move(body);
  auto reply = doJSON(c, r, req);
  if (!reply) return fail(reply.error());
  processReply p = readProcess(*reply);
  std::string out = R"({"process":)";
  json::appendString(out, p.name);
  out += R"(,"exitCode":)";
  out += p.exitCode ? std::to_string(*p.exitCode) : "null";
  // Process output is untrusted data, so both streams are wrapped by untrustedJSON; the limit
  // applies to each stream separately.
  out += R"(,"stdout":)" + untrustedJSON(p.stdoutText, kOutputLimit);
  out += R"(,"stderr":)" + untrustedJSON(p.stderrText, kOutputLimit) + "}";
  return out;
}

// jsonLines reads text of one JSON value per line (blank lines skipped) as
// one compact array; nothing when a line is not JSON or there are none.
std::optional<std::string> jsonLines(std::string_view text) {
  // The lines {"a":1}, a blank one and {"b":2} give [{"a":1},{"b":2}]. A length of 1 means that
  // only the bracket is there, which decides both the comma and the empty case below.
  std::string out = "[";
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; emptying text then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // One bad line discards the whole text, so a partial listing is never returned as if complete.
    if (!isJSON(line)) return std::nullopt;
    auto v = json::compact(line);
    if (!v) return std::nullopt;
    if (out.size() > 1) out += ',';
    out += *v;
  }
  if (out.size() == 1) return std::nullopt;
  return out + "]";
}

// The operation picks the method, headers and query of one request to the same files path. An
// unknown operation or bad content returns before anything is sent.
Result<std::string> runFiles(const CallContext& c, const Registry& r, const filesIn& in) {
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project, {"files"});
  if (!obj) return fail(obj.error());
  Request req;
  req.Path = obj->path;
  req.Query["path"] = {in.path};
  if (in.op == "list" || in.op == "stat") {
    req.Header.set("Accept", "application/json");
    req.Query["op"] = {in.op};
  } else if (in.op == "read") {
    req.Header.set("Accept", "application/octet-stream");
  } else if (in.op == "write") {
    auto bytes = codec::unbase64(in.content);
    // The limit counts decoded bytes, not the longer base64 text.
    if (!bytes || bytes->size() > kFileLimit) return fail(invalidArguments("content must be base64 of at most 1 MiB"));
    req.Method = "PUT";
    req.Header.set("Content-Type", "application/octet-stream");
    // Passed on only when given, so a plain write carries no expected digest.
    if (!in.expectedSHA256.empty()) req.Query["expectedSHA256"] = {in.expectedSHA256};
    req.Body = std::move(*bytes);
  } else if (in.op == "delete") {
    req.Method = "DELETE";
  } else {
    return fail(invalidArguments("op must be read, write, list, stat or delete"));
  }
  auto answer = r.API->Do(c, req);
  if (!answer) return fail(answer.error());
  if (auto st = statusError(*answer); !st) return fail(st.error());
  // Returned before the JSON checks, so a file that happens to hold JSON still comes back wrapped
  // as untrusted content.
  if (in.op == "read") return untrustedJSON(answer->Body, kFileLimit);
  // The whole body is tried as one JSON value first; jsonLines sees only listings that are not.
  if (isJSON(answer->Body)) {
    if (auto v = json::compact(answer->Body)) return fmt::format(R"({{"result":{}}})", *v);
  }
  // A listing of several entries is JSON lines, no one JSON value: they come
  // back as one array rather than being dropped.
  if (in.op == "list") {
    if (auto entries = jsonLines(answer->Body)) return fmt::format(R"({{"result":{}}})", *entries);
  }
  return std::string(R"({"ok":true})");
}

}  // namespace

// Splits at the first "=": "condition=Ready" gives the key condition and the value Ready. A body
// that cannot be decoded counts as not yet satisfied, so runWait keeps polling.
bool satisfied(std::string_view body, std::string_view forExpr) {
  watched w;
  if (!records::fromJSON(body, w)) return false;
  auto eq = forExpr.find('=');
  std::string_view key = forExpr.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? std::string_view() : forExpr.substr(eq + 1);
  if (key == "phase") return gotext::equalFold(w.status.phase, value);
  if (key == "condition") {
    return std::any_of(w.status.conditions.begin(), w.status.conditions.end(), [value](const condition& cond) {
      // The type matches in any letter case, but the status must be exactly "True"; "False" and
      // "Unknown" do not satisfy.
      return gotext::equalFold(cond.type, value) && cond.status == "True";
    });
  }
  // "delete" ends here too: an object that can still be read is not deleted, and runWait
  // recognises the deletion by the 404.
  return false;
}

Result<std::vector<Tool>> runTools() {
  const Annotations reads{.idempotent = true, .readOnly = true};
  // Each definition is kept as a Result, so a failed one travels to collectTools instead of being
  // handled at each entry.
  std::vector<Result<Tool>> defs;
  defs.push_back(def<waitIn>(
      tableTool("wait", "wait", false, reads,
                "Wait up to 60 s for a condition, a phase or deletion; returns the object or timedOut."),
      runWait, waitInNotes));
  defs.push_back(def<outputsIn>(
      tableTool("outputs", "outputs", false, reads,
                "List a Job's or AgentRun's outputs, or get a signed download link for one."),
      runOutputs, outputsInNotes));
  defs.push_back(def<execIn>(
      tableTool("exec", "exec", true, {.destructive = true, .openWorld = true},
                "Run a non-interactive command in a running Sandbox, Workspace or Job as a recorded Process."),
      runExec, execInNotes));
  // Hints belong to the tool, not to the operation, so destructive covers read, list and stat as
  // well.
  defs.push_back(def<filesIn>(tableTool("files", "files", true, {.destructive = true},
                                        "Read, write, list, stat or delete a file in a running Sandbox, Workspace "
                                        "or Job."),
                              runFiles, filesInNotes));
  return collectTools(std::move(defs));
}

}  // namespace kelvo::mcp
