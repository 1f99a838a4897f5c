// The write tools: estimate, apply, delete, set_state, request and record,
// with the confirmation protocol of apply.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/codec/path.h"
#include "internal/gotext/gotext.h"
#include "internal/json/compact.h"
#include "internal/json/json.h"
#include "internal/mcp/tooldef.h"
#include "internal/records/codec.h"

namespace kelvo::mcp {

// ---- input records ------------------------------------------------------------

struct manifestIn {
  // Kept as raw JSON text, so fields this server knows nothing about reach the API too.
  records::RawJSON manifest;
};
KELVO_RECORD(manifestIn, KELVO_FIELD(manifest, "manifest", Always));
#define KELVO_MCP_MANIFEST_NOTE {"manifest", "the object as JSON: apiVersion, kind, metadata, spec"}
constexpr keyNote manifestInNotes[] = {KELVO_MCP_MANIFEST_NOTE};

// The arguments of both steps of apply: confirmed and etag together select the create, and
// anything less gives the dry-run. idempotencyKey is used only by the create.
struct applyIn {
  records::RawJSON manifest;
  bool confirmed = false;
  std::string etag;
  std::string idempotencyKey;
};
KELVO_RECORD(applyIn, KELVO_FIELD(manifest, "manifest", Always), KELVO_FIELD(confirmed, "confirmed", Empty),
             KELVO_FIELD(etag, "etag", Empty), KELVO_FIELD(idempotencyKey, "idempotencyKey", Empty));
constexpr keyNote applyInNotes[] = {KELVO_MCP_MANIFEST_NOTE,
                                    {"confirmed", "true only after the dry-run was shown and accepted"},
                                    {"etag", "the etag of the accepted dry-run"}};
#undef KELVO_MCP_MANIFEST_NOTE

struct stateIn {
  mcp::ref ref;
  std::string state;
};
// Inline puts the keys of ref beside state, so the arguments read {"kind":…,"name":…,"state":…}
// with no "ref" level. The notes follow the same flat layout.
KELVO_RECORD(stateIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(state, "state", Always));
constexpr keyNote stateInNotes[] = {KELVO_MCP_REF_NOTES,
                                    {"state", "the spec.state to set, such as Suspended or Running"}};

struct requestIn {
  mcp::ref ref;
  std::string action;
};
KELVO_RECORD(requestIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(action, "action", Always));
constexpr keyNote requestInNotes[] = {
    KELVO_MCP_REF_NOTES,
    {"action", "restart, refresh-secrets, reload-sinks, verify, resend, start, reimport or approve-burst"}};

struct recordIn {
  mcp::ref ref;
  std::string subresource;
  records::RawJSON body;
  std::string idempotencyKey;
};
KELVO_RECORD(recordIn, KELVO_FIELD(ref, "", Inline), KELVO_FIELD(subresource, "subresource", Always),
             KELVO_FIELD(body, "body", Always), KELVO_FIELD(idempotencyKey, "idempotencyKey", Empty));
constexpr keyNote recordInNotes[] = {
    KELVO_MCP_REF_NOTES,
    {"subresource", "messages, team-controls, resolutions, retries, redemptions or replays"}};

// def needs a codec for each input record of this file, both to derive the schema and to decode
// the arguments.
KELVO_RECORD_CODEC(manifestIn);
KELVO_RECORD_CODEC(applyIn);
KELVO_RECORD_CODEC(stateIn);
KELVO_RECORD_CODEC(requestIn);
KELVO_RECORD_CODEC(recordIn);

namespace {

constexpr std::string_view kLaunchedBy = "kelvo.dev/launched-by";
constexpr std::string_view kNext = "show the estimate; to create, call apply again with confirmed: true and this etag";


// Compares raw JSON text, so the string "null", which carries its quotes, does not match.
bool isNull(std::string_view value) { return value == "null"; }

// A string member read as Go reads it into a string field: keys matched
// exactly or without regard to case, the last one deciding, null leaving
// it as it was and any other type a failure.
bool readString(const members& ms, std::string_view key, std::string& out) {
  // {"kind":"A","Kind":"B"} yields B, and a null after that leaves B. A member of the wrong type
  // fails at once, even if a later duplicate would fit.
  for (const member& m : ms) {
    if (!gotext::equalFold(m.key, key) || isNull(m.value)) continue;
    if (!records::fromJSON(m.value, out)) return false;
  }
  return true;
}

// The manifest's kind and its metadata's namespace, read as Go reads
// {kind, metadata{name, namespace}}: false when the shapes do not fit (a
// null manifest reads as empty).
bool readManifest(std::string_view manifest, std::string& kind, std::string& ns) {
  // kind stays empty here, which target then refuses.
  if (isNull(manifest)) return true;
  auto top = membersOf(manifest);
  if (!top || !readString(*top, "kind", kind)) return false;
  std::string name;
  // Repeated metadata members add up: a namespace from the first survives a second that has only a
  // name. name is read just to check its type, and its value is dropped.
  for (const member& m : *top) {
    if (!gotext::equalFold(m.key, "metadata") || isNull(m.value)) continue;
    auto meta = membersOf(m.value);
    if (!meta || !readString(*meta, "name", name) || !readString(*meta, "namespace", ns)) return false;
  }
  return true;
}

// The member key of an object as an object, as Go's map holds it (the
// last of equal keys): empty when missing or null.
Result<members> objectMember(const members& ms, std::string_view key) {
  // Overwriting found on each match makes the last duplicate win. A null in that last one counts
  // as missing, whatever came before it.
  const member* found = nullptr;
  for (const member& m : ms) {
    if (m.key == key) found = &m;
  }
  if (found == nullptr || isNull(found->value)) return members{};
  auto inner = membersOf(found->value);
  if (!inner) return fail(invalidArguments(fmt::format("{} must be a JSON object", key)));
  return *inner;
}

// The object's text with its member key set to value: in the place of the
// first such member (the others dropped), else at the end.
std::string withMember(const members& ms, std::string_view key, std::string_view value) {
  // With key a and value 9, {"a":1,"b":2,"a":3} becomes {"a":9,"b":2}. Dropping the later
  // duplicates matters, because a reader that keeps the last one would otherwise see the old
  // value. value is inserted as it is and must already be JSON text.
  std::string out = "{";
  bool placed = false;
  auto add = [&out](std::string_view k, std::string_view v) {
    // The opening brace is the one character present before the first member, so a longer text
    // means a comma is due.
    if (out.size() > 1) out += ',';
    json::appendString(out, k, false);
    out += ':';
    out += v;
  };
  for (const member& m : ms) {
    if (m.key != key) {
      add(m.key, m.value);
    } else if (!placed) {
      add(key, value);
      placed = true;
    }
  }
  if (!placed) add(key, value);
  return out + "}";
}

// {"k1":{"k2":…:"value"}}: value as a JSON string under the nested keys.
std::string nested(std::initializer_list<std::string_view> keys, std::string_view value) {
  // For the keys spec and state with the value Suspended, the loop writes {"spec":{"state": and
  // the end adds "Suspended" and two closing braces. Keys and value are both written as JSON
  // strings, so quotes in them cannot alter the structure.
  std::string out;
  for (std::string_view k : keys) {
    out += '{';
    json::appendString(out, k);
    out += ':';
  }
  json::appendString(out, value);
  out.append(keys.size(), '}');
  return out;
}

// Where a manifest is created and what is sent: the kind's collection in
// the manifest's namespace, and the manifest labelled as launched by this
// server.
struct creation {
  std::string path;
  std::string body;
};

// dryRun and runApply both build their request here, so the same manifest gives the same path and
// body in the evaluation and in the create. Everything is checked before a request is sent.
Result<creation> target(const Registry& r, std::string_view manifest) {
  std::string kind, ns;
  // The order counts: readManifest sees only text that is valid JSON, and kind is tested only
  // after it has been read.
  if (!isJSON(manifest) || !readManifest(manifest, kind, ns) || kind.empty()) {
    return fail(invalidArguments("manifest must be a JSON object with kind and metadata"));
  }
  auto k = r.Catalog.Lookup(kind);
  if (!k) return fail(k.error());
  // The empty name makes this the path of the collection, not of one object.
  auto path = (*k)->Path(ns, "");
  if (!path) return fail(path.error());
  auto obj = membersOf(manifest);
  if (!obj) return fail(invalidArguments("manifest must be a JSON object"));
  auto metadata = objectMember(*obj, "metadata");
  if (!metadata) return fail(metadata.error());
  auto labels = objectMember(*metadata, "labels");
  if (!labels) return fail(labels.error());
  // The object is rebuilt from the inside out: labels, then metadata, then the whole. {"kind":"X"}
  // gains "metadata":{"labels":{"kelvo.dev/launched-by":"mcp"}}; labels already there are kept,
  // except that a launched-by value in the manifest is replaced.
  std::string labelled = withMember(*labels, kLaunchedBy, R"("mcp")");
  std::string text = withMember(*obj, "metadata", withMember(*metadata, "labels", labelled));
  // Re-encoded as Go writes JSON; numbers keep their text.
  auto body = json::compact(text);
  if (!body) return fail(body.error());
  return creation{std::move(*path), std::move(*body)};
}

// The server's evaluation of the create: {"dryRun":true,"object":…,"etag":…}
// and, for apply, what the model is to do next.
Result<std::string> dryRun(const CallContext& c, const Registry& r, std::string_view manifest, bool withNext) {
  auto t = target(r, manifest);
  if (!t) return fail(t.error());
  Request req;
  req.Method = "POST";
  req.Path = std::move(t->path);
  // This parameter is what sets the request apart from the create in runApply, which posts to the
  // same path.
  req.Query["dryRun"] = {"All"};
  req.Body = std::move(t->body);
  Response answer;
  // The etag comes from the reply's headers, which doJSON's result does not contain, hence the
  // separate answer.
  auto reply = doJSON(c, r, req, &answer);
  if (!reply) return fail(reply.error());
  // doJSON returns JSON text on success, even for an empty body, so the reply can be spliced in
  // unquoted. The etag is plain header text and has to be encoded: an ETag of "abc" with its
  // quotes becomes "\"abc\"".
  std::string out = R"({"dryRun":true,"object":)" + *reply + R"(,"etag":)";
  json::appendString(out, answer.Header.get("ETag"));
  if (withNext) {
    out += R"(,"next":)";
    json::appendString(out, kNext);
  }
  out += '}';
  return out;
}

// A merge patch (JSON text) of the object at path.
Result<std::string> patch(const CallContext& c, const Registry& r, std::string path, std::string value) {
  Request req;
  req.Method = "PATCH";
  req.Path = std::move(path);
  // The content type tells the server to merge: members the body does not name stay as they are,
  // so callers send only the path to the value they change.
  req.Header.set("Content-Type", "application/merge-patch+json");
  req.Body = std::move(value);
  return doJSON(c, r, req);
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// The comparison is exact, case included.
bool offered(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Leaves out the "next" hint, which only makes sense within apply.
Result<std::string> runEstimate(const CallContext& c, const Registry& r, const manifestIn& in) {
  return dryRun(c, r, in.manifest.text, false);
}

Result<std::string> runApply(const CallContext& c, const Registry& r, const applyIn& in) {
  // confirmed without an etag falls back to the dry-run, so no create is sent that is not tied to
  // an evaluation.
  if (!in.confirmed || in.etag.empty()) return dryRun(c, r, in.manifest.text, true);
  auto t = target(r, in.manifest.text);
  if (!t) return fail(t.error());
  Request req;
  req.Method = "POST";
  req.Path = std::move(t->path);
  req.Body = std::move(t->body);
  // The etag goes back as the dry-run returned it, making the create conditional on it.
  req.Header.set("If-Match", in.etag);
  if (!in.idempotencyKey.empty()) req.Header.set("Idempotency-Key", in.idempotencyKey);
  return doJSON(c, r, req);
}

// The path is resolved first, so an unknown kind or an invalid path fails before anything is sent.
Result<std::string> runDelete(const CallContext& c, const Registry& r, const ref& in) {
  auto obj = object(r, in.kind, in.name, in.project);
  if (!obj) return fail(obj.error());
  Request req;
  req.Method = "DELETE";
  req.Path = std::move(obj->path);
  return doJSON(c, r, req);
}

Result<std::string> runSetState(const CallContext& c, const Registry& r, const stateIn& in) {
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project);
  if (!obj) return fail(obj.error());
  const auto& states = obj->kind->States;
  // A kind that lists no states passes any value on to the server. For one that lists Running and
  // Suspended, "running" is refused here, and the message names the choices.
  if (!states.empty() && !offered(states, in.state)) {
    return fail(errorf("{} takes spec.state {}", obj->kind->KindName, joined(states)));
  }
  return patch(c, r, std::move(obj->path), nested({"spec", "state"}, in.state));
}

Result<std::string> runRequest(const CallContext& c, const Registry& r, const requestIn& in) {
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project);
  if (!obj) return fail(obj.error());
  const auto& requests = obj->kind->Requests;
  if (!requests.empty() && !offered(requests, in.action)) {
    return fail(errorf("{} takes requests {}", obj->kind->KindName, joined(requests)));
  }
  // The action restart becomes the annotation kelvo.dev/restart-requested-at. Its value is the
  // registry's clock at the call, so a later request writes a new time over the earlier one.
  std::string key = "kelvo.dev/" + in.action + "-requested-at";
  return patch(c, r, std::move(obj->path),
               nested({"metadata", "annotations", key}, gotext::formatRFC3339(r.Clock->now())));
}

// The subresource as path text: each segment escaped, and refused when it
// could climb out of the object or reach another resource (an empty, "."
// or ".." segment) or mean something else to a server that decodes it
// (a "%", "#" or blank).
Result<std::string> subresourcePath(std::string_view sub) {
  std::string out;
  // For "a/b" the first pass takes "a" and leaves "b"; the second finds no slash, takes the rest
  // and stops. An empty subresource is one empty segment and is refused.
  for (std::string_view rest = sub;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // The explicit length 9 counts the literal's terminating NUL after its eight visible
    // characters and escapes, so a NUL byte in a segment is refused too.
    if (seg.empty() || seg == "." || seg == ".." ||
        seg.find_first_of(std::string_view("%# \t\n\v\f\r", 9)) != std::string_view::npos) {
      return fail(invalidArguments(fmt::format("subresource {} must be plain path segments", gotext::quote(sub))));
    }
    // Each segment is escaped on its own, so the slashes that join them remain separators.
    out += (out.empty() ? "" : "/") + escape(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

Result<std::string> runRecord(const CallContext& c, const Registry& r, const recordIn& in) {
  auto kind = r.Catalog.Lookup(in.ref.kind);
  if (!kind) return fail(kind.error());
  // A view into in, which outlives it. Slashes at either end are trimmed, so "/messages/" is read
  // as "messages" rather than refused for its empty segments.
  std::string_view sub = in.subresource;
  while (sub.starts_with('/')) sub.remove_prefix(1);
  while (sub.ends_with('/')) sub.remove_suffix(1);
  const auto& records = (*kind)->Records;
  if (!records.empty()) {
    // The listed word may stand at either end: if the kind lists replays, both "replays/7" and
    // "x/7/replays" pass. Without a slash, first is the whole text.
    std::string_view first = sub.substr(0, sub.find('/'));
    std::string_view last = codec::pathSplit(sub).second;
    if (!offered(records, first) && !offered(records, last)) {
      return fail(errorf("{} takes records {}", (*kind)->KindName, joined(records)));
    }
  }
  // Runs for each kind, listed records or not, and covers the middle segments that the check above
  // does not look at.
  auto subPath = subresourcePath(sub);
  if (!subPath) return fail(subPath.error());
  auto path = (*kind)->Path(in.ref.project, in.ref.name);
  if (!path) return fail(path.error());
  Request req;
  req.Method = "POST";
  req.Path = *path + "/" + *subPath;
  // An empty body is sent as an empty object, so the request still carries JSON.
  req.Body = in.body.empty() ? std::string("{}") : in.body.text;
  if (!in.idempotencyKey.empty()) req.Header.set("Idempotency-Key", in.idempotencyKey);
  return doJSON(c, r, req);
}

}  // namespace

Result<std::vector<Tool>> writeTools() {
  // Failures are gathered along with the tools; collectTools then returns the first failure, or
  // the tools in the order pushed here.
  std::vector<Result<Tool>> defs;
  // Marked as no write and read-only although it sends a POST, because runEstimate can only reach
  // the dry-run.
  defs.push_back(def<manifestIn>(tableTool("estimate", "estimate", false, {.idempotent = true, .readOnly = true},
                                           "Dry-run a manifest: the would-be object, status.estimate, "
                                           "blockingReasons and the etag apply binds."),
                                 runEstimate, manifestInNotes));
  defs.push_back(def<applyIn>(tableTool("apply", "apply", true, {.destructive = false, .idempotent = true},
                                        "Create a manifest. Without confirmed it returns the dry-run and its etag; "
                                        "call again with confirmed: true and that etag after the user accepts the "
                                        "estimate."),
                              runApply, applyInNotes));
  // Takes ref itself as its input record, so the arguments are just kind, name and project.
  defs.push_back(def<ref>(tableTool("delete", "delete", true, {.destructive = true, .idempotent = true},
                                    "Delete an object; a running one is stopped first."),
                          runDelete, refNotes));
  defs.push_back(def<stateIn>(tableTool("set_state", "set_state", true, {.destructive = true, .idempotent = true},
                                        "Set spec.state to suspend, resume, stop or cancel; cancel is destructive."),
                              runSetState, stateInNotes));
  defs.push_back(def<requestIn>(tableTool("request", "request", true, {.destructive = false, .idempotent = true},
                                          "Request an action through its kelvo.dev/<action>-requested-at "
                                          "annotation."),
                                runRequest, requestInNotes));
  defs.push_back(def<recordIn>(
      tableTool("record", "record", true, {.destructive = false, .idempotent = true},
                "Create a record subresource: an AgentRun message or team-controls request, a resolution, retry, "
                "redemption or webhook replay. For team-controls send taskId, action (Retry, Redirect, Cancel), "
                "requestKey and instruction only for Redirect. Read team first for allowed actions. A receipt means "
                "queued, not applied; inspect team again for the result. Reuse requestKey and idempotencyKey on an "
                "unchanged retry."),
      runRecord, recordInNotes));
  return collectTools(std::move(defs));
}

}  // namespace kelvo::mcp
