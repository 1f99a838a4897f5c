// The write tools: estimate, apply, delete, set_state, request and record,
// with the confirmation protocol of apply.
#include <algorithm>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/mcp/tooldef.h"
#include "internal/records/codec.h"

namespace kelvo::mcp {

// ---- input records ------------------------------------------------------------

struct manifestIn {
  records::RawJSON manifest;
};
KELVO_RECORD(manifestIn, KELVO_FIELD(manifest, "manifest", Always));
#define KELVO_MCP_MANIFEST_NOTE {"manifest", "the object as JSON: apiVersion, kind, metadata, spec"}
constexpr keyNote manifestInNotes[] = {KELVO_MCP_MANIFEST_NOTE};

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

KELVO_RECORD_CODEC(manifestIn);
KELVO_RECORD_CODEC(applyIn);
KELVO_RECORD_CODEC(stateIn);
KELVO_RECORD_CODEC(requestIn);
KELVO_RECORD_CODEC(recordIn);

namespace {

using Object = nlohmann::ordered_json;

constexpr std::string_view kLaunchedBy = "kelvo.dev/launched-by";
constexpr std::string_view kNext = "show the estimate; to create, call apply again with confirmed: true and this etag";

// The values of an object's members whose keys match key as Go matches
// struct fields: exactly, or else without regard to case; in document
// order, so the last one decides.
std::vector<const Object*> membersFolded(const Object& obj, std::string_view key) {
  std::vector<const Object*> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.key() == key || gotext::equalFold(it.key(), key)) out.push_back(&it.value());
  }
  return out;
}

// A string member read as Go reads it into a string field: null leaves it
// as it was, any other type is a failure.
bool readString(const Object& obj, std::string_view key, std::string& out) {
  for (const Object* v : membersFolded(obj, key)) {
    if (v->is_null()) continue;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
  }
  return true;
}

// The manifest's kind and its metadata's name and namespace, read as Go
// reads {kind, metadata{name, namespace}}: false when the shapes do not
// fit (a null manifest reads as empty).
bool readManifest(const Object& m, std::string& kind, std::string& ns) {
  if (m.is_null()) return true;
  if (!m.is_object() || !readString(m, "kind", kind)) return false;
  std::string name;
  for (const Object* meta : membersFolded(m, "metadata")) {
    if (meta->is_null()) continue;
    if (!meta->is_object() || !readString(*meta, "name", name) || !readString(*meta, "namespace", ns)) return false;
  }
  return true;
}

// The member key of obj as an object: a new one when missing or null.
Result<Object> objectMember(const Object& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Object::object();
  if (!it->is_object()) return fail(invalidArguments(fmt::format("{} must be a JSON object", key)));
  return *it;
}

// Where a manifest is created and what is sent: the kind's collection in
// the manifest's namespace, and the manifest labelled as launched by this
// server.
struct creation {
  std::string path;
  std::string body;
};

Result<creation> target(const Registry& r, std::string_view manifest) {
  auto parsed = json::parseOrdered(manifest);
  std::string kind, ns;
  if (!parsed || !readManifest(*parsed, kind, ns) || kind.empty()) {
    return fail(invalidArguments("manifest must be a JSON object with kind and metadata"));
  }
  auto k = r.Catalog.Lookup(kind);
  if (!k) return fail(k.error());
  auto path = (*k)->Path(ns, "");
  if (!path) return fail(path.error());
  Object& obj = *parsed;
  if (!obj.is_object()) return fail(invalidArguments("manifest must be a JSON object"));
  auto metadata = objectMember(obj, "metadata");
  if (!metadata) return fail(metadata.error());
  auto labels = objectMember(*metadata, "labels");
  if (!labels) return fail(labels.error());
  (*labels)[std::string(kLaunchedBy)] = "mcp";
  (*metadata)["labels"] = std::move(*labels);
  obj["metadata"] = std::move(*metadata);
  return creation{std::move(*path), json::write(obj)};
}

// The server's evaluation of the create: {"dryRun":true,"object":…,"etag":…}
// and, for apply, what the model is to do next.
Result<std::string> dryRun(const CallContext& c, const Registry& r, std::string_view manifest, bool withNext) {
  auto t = target(r, manifest);
  if (!t) return fail(t.error());
  Request req;
  req.Method = "POST";
  req.Path = std::move(t->path);
  req.Query["dryRun"] = {"All"};
  req.Body = std::move(t->body);
  Response answer;
  auto reply = doJSON(c, r, req, &answer);
  if (!reply) return fail(reply.error());
  std::string out = R"({"dryRun":true,"object":)" + *reply + R"(,"etag":)";
  json::appendString(out, answer.Header.get("ETag"));
  if (withNext) {
    out += R"(,"next":)";
    json::appendString(out, kNext);
  }
  out += '}';
  return out;
}

// A merge patch of the object at path.
Result<std::string> patch(const CallContext& c, const Registry& r, std::string path, const Object& value) {
  Request req;
  req.Method = "PATCH";
  req.Path = std::move(path);
  req.Header.set("Content-Type", "application/merge-patch+json");
  req.Body = json::write(value);
  return doJSON(c, r, req);
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ", ") + s;
  return out;
}

bool offered(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

Result<std::string> runEstimate(const CallContext& c, const Registry& r, const manifestIn& in) {
  return dryRun(c, r, in.manifest.text, false);
}

Result<std::string> runApply(const CallContext& c, const Registry& r, const applyIn& in) {
  if (!in.confirmed || in.etag.empty()) return dryRun(c, r, in.manifest.text, true);
  auto t = target(r, in.manifest.text);
  if (!t) return fail(t.error());
  Request req;
  req.Method = "POST";
  req.Path = std::move(t->path);
  req.Body = std::move(t->body);
  req.Header.set("If-Match", in.etag);
  if (!in.idempotencyKey.empty()) req.Header.set("Idempotency-Key", in.idempotencyKey);
  return doJSON(c, r, req);
}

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
  if (!states.empty() && !offered(states, in.state)) {
    return fail(errorf("{} takes spec.state {}", obj->kind->KindName, joined(states)));
  }
  return patch(c, r, std::move(obj->path), Object{{"spec", {{"state", in.state}}}});
}

Result<std::string> runRequest(const CallContext& c, const Registry& r, const requestIn& in) {
  auto obj = object(r, in.ref.kind, in.ref.name, in.ref.project);
  if (!obj) return fail(obj.error());
  const auto& requests = obj->kind->Requests;
  if (!requests.empty() && !offered(requests, in.action)) {
    return fail(errorf("{} takes requests {}", obj->kind->KindName, joined(requests)));
  }
  Object annotations{{"kelvo.dev/" + in.action + "-requested-at", gotext::formatRFC3339(r.Clock->now())}};
  return patch(c, r, std::move(obj->path), Object{{"metadata", {{"annotations", std::move(annotations)}}}});
}

// The subresource as path text: each segment escaped, and refused when it
// could climb out of the object or reach another resource (an empty, "."
// or ".." segment) or mean something else to a server that decodes it
// (a "%", "#" or blank).
Result<std::string> subresourcePath(std::string_view sub) {
  std::string out;
  for (std::string_view rest = sub;;) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == ".." ||
        seg.find_first_of(std::string_view("%# \t\n\v\f\r", 9)) != std::string_view::npos) {
      return fail(invalidArguments(fmt::format("subresource {} must be plain path segments", gotext::quote(sub))));
    }
    out += (out.empty() ? "" : "/") + escape(seg);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

Result<std::string> runRecord(const CallContext& c, const Registry& r, const recordIn& in) {
  auto kind = r.Catalog.Lookup(in.ref.kind);
  if (!kind) return fail(kind.error());
  std::string_view sub = in.subresource;
  while (sub.starts_with('/')) sub.remove_prefix(1);
  while (sub.ends_with('/')) sub.remove_suffix(1);
  const auto& records = (*kind)->Records;
  if (!records.empty()) {
    std::string_view first = sub.substr(0, sub.find('/'));
    std::string_view last = sub.substr(sub.rfind('/') == std::string_view::npos ? 0 : sub.rfind('/') + 1);
    if (!offered(records, first) && !offered(records, last)) {
      return fail(errorf("{} takes records {}", (*kind)->KindName, joined(records)));
    }
  }
  auto subPath = subresourcePath(sub);
  if (!subPath) return fail(subPath.error());
  auto path = (*kind)->Path(in.ref.project, in.ref.name);
  if (!path) return fail(path.error());
  Request req;
  req.Method = "POST";
  req.Path = *path + "/" + *subPath;
  req.Body = in.body.empty() ? std::string("{}") : in.body.text;
  if (!in.idempotencyKey.empty()) req.Header.set("Idempotency-Key", in.idempotencyKey);
  return doJSON(c, r, req);
}

}  // namespace

Result<std::vector<Tool>> writeTools() {
  std::vector<Result<Tool>> defs;
  defs.push_back(def<manifestIn>(tableTool("estimate", "estimate", false, {.idempotent = true, .readOnly = true},
                                           "Dry-run a manifest: the would-be object, status.estimate, "
                                           "blockingReasons and the etag apply binds."),
                                 runEstimate, manifestInNotes));
  defs.push_back(def<applyIn>(tableTool("apply", "apply", true, {.destructive = false, .idempotent = true},
                                        "Create a manifest. Without confirmed it returns the dry-run and its etag; "
                                        "call again with confirmed: true and that etag after the user accepts the "
                                        "estimate."),
                              runApply, applyInNotes));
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
