/*
 * Turns verbs on one Kubernetes resource into REST calls over JSON objects. The verbs get their
 * path and headers from ResourceClient::call, add query options and, where needed, a body, and
 * pass the result to the RESTClient that DynamicClient shares among its resources. Failures travel
 * back as Result errors, whether they come from the name check, the encoder or the request. The
 * helpers that read unstructured objects give empty text for missing parts, so callers must test
 * for empty themselves.
 */
#include "internal/kube/dynamic.h"

#include "internal/json/document.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"

namespace kelvo::kube {

namespace {

// Options at their default stay out of the query. A limit of 0 means no limit parameter, while
// timeoutSeconds is an optional, so an explicit 0 there is still sent.
void addListOptions(QueryValues& q, const ListOptions& o) {
  if (!o.labelSelector.empty()) q.emplace_back("labelSelector", o.labelSelector);
  if (!o.fieldSelector.empty()) q.emplace_back("fieldSelector", o.fieldSelector);
  if (o.limit > 0) q.emplace_back("limit", std::to_string(o.limit));
  if (!o.continueToken.empty()) q.emplace_back("continue", o.continueToken);
  if (!o.resourceVersion.empty()) q.emplace_back("resourceVersion", o.resourceVersion);
  if (o.allowWatchBookmarks) q.emplace_back("allowWatchBookmarks", "true");
  if (o.timeoutSeconds) q.emplace_back("timeoutSeconds", std::to_string(*o.timeoutSeconds));
}

void addWriteOptions(QueryValues& q, const std::string& fieldManager, bool dryRun) {
  if (dryRun) q.emplace_back("dryRun", "All");
  if (!fieldManager.empty()) q.emplace_back("fieldManager", fieldManager);
}

// Turns an exception from the JSON writer into an error result, so create and update can report an
// object that cannot be serialized.
Result<std::string> encode(const nlohmann::json& v) {
  try {
    return json::write(v);
  } catch (const std::exception& e) {
    return fail(errorf("encode object: {}", e.what()));
  }
}

// Gives "" when metadata is absent or not an object, or when the name is not a string; update
// relies on that to refuse unnamed objects.
std::string nameOf(const nlohmann::json& obj) {
  auto md = obj.find("metadata");
  if (md == obj.end() || !md->is_object()) return "";
  auto n = md->find("name");
  return n != md->end() && n->is_string() ? n->get<std::string>() : "";
}

}  // namespace

std::string nestedString(const nlohmann::json& obj, const std::vector<std::string>& path) {
  // Walks by pointer, so no subtree is copied on the way down. An empty path leaves cur on the
  // object itself, which yields "" unless that value is a string.
  const nlohmann::json* cur = &obj;
  for (const auto& key : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : "";
}

std::string kindRef(std::string_view kind, std::string_view name) {
  std::string out(kind);
  for (char& c : out) {
    // Lowers ASCII letters alone, so the result does not depend on the locale and other bytes pass
    // through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  out += '/';
  out += name;
  return out;
}

std::string refOf(const nlohmann::json& obj) {
  return kindRef(nestedString(obj, {"kind"}), nestedString(obj, {"metadata", "name"}));
}

std::string patchContentType(PatchType t) {
  switch (t) {
    case PatchType::Merge: return "application/merge-patch+json";
    case PatchType::JSON: return "application/json-patch+json";
    case PatchType::Strategic: return "application/strategic-merge-patch+json";
    case PatchType::Apply: return "application/apply-patch+yaml";
  }
  // Reached for a value outside the enumerators, which is then sent as a merge patch.
  return "application/merge-patch+json";
}

ResourceClient::ResourceClient(std::shared_ptr<RESTClient> rest, RESTMapping mapping, std::string ns)
    : rest_(std::move(rest)), m_(std::move(mapping)), ns_(std::move(ns)) {}

RESTClient::Call ResourceClient::call(std::string method, const std::string& name,
                                      const std::vector<std::string>& sub) const {
  RESTClient::Call c;
  c.method = std::move(method);
  RESTMapping m = m_;
  // A namespaced resource without a namespace is the all-namespaces path.
  m.namespaced = m_.namespaced && !ns_.empty();
  c.path = objectPath(m, ns_, name, sub);
  for (const auto& [k, v] : extra_.fields()) c.header.set(k, v);
  // POST headers are set after the general ones and for this method alone, so update, patch and
  // remove go out without them.
  if (c.method == "POST") {
    for (const auto& [k, v] : postExtra_.fields()) c.header.set(k, v);
  }
  return c;
}

Result<nlohmann::json> ResourceClient::get(const kelvo::Context& ctx, const std::string& name,
                                           const std::vector<std::string>& subresources) {
  // An empty name would build the same path that listDocument uses, and the request would address
  // the collection instead of one object.
  if (name.empty()) return fail(newError("resource name may not be empty"));
  return rest_->object(ctx, call("GET", name, subresources));
}

Result<nlohmann::json> ResourceClient::list(const kelvo::Context& ctx, const ListOptions& o) {
  // Shares the request with listDocument, then expands the compact document into an ordinary JSON
  // value.
  auto doc = listDocument(ctx, o);
  if (!doc) return fail(doc.error());
  return json::toValue((*doc)->root());
}

Result<std::shared_ptr<json::Document>> ResourceClient::listDocument(const kelvo::Context& ctx, const ListOptions& o,
                                                                    const json::ParseOptions& parse) {
  auto c = call("GET", "", {});
  addListOptions(c.query, o);
  return rest_->document(ctx, std::move(c), parse);
}

Result<std::unique_ptr<Watch>> ResourceClient::watch(const kelvo::Context& ctx, const ListOptions& o) {
  auto c = call("GET", "", {});
  addListOptions(c.query, o);
  c.query.emplace_back("watch", "true");
  // The stream runs under its own cancellable context, so the watch can be ended without
  // cancelling the caller's context. The cancel function goes to the Watch on success and is
  // called here when opening fails.
  auto [wctx, cancel] = withCancel(ctx);
  auto resp = rest_->stream(wctx, std::move(c));
  if (!resp) {
    cancel();
    return fail(resp.error());
  }
  return std::make_unique<Watch>(resp->body, cancel);
}

Result<nlohmann::json> ResourceClient::create(const kelvo::Context& ctx, const nlohmann::json& obj, const CreateOptions& o,
                                              const std::vector<std::string>& subresources) {
  auto body = encode(obj);
  if (!body) return fail(body.error());
  // A plain create posts to the collection and leaves the name in the body, so no name is
  // required. With subresources the path must include the object's name, for example the name,
  // then "eviction".
  std::string name = subresources.empty() ? "" : nameOf(obj);
  auto c = call("POST", name, subresources);
  addWriteOptions(c.query, o.fieldManager, o.dryRun);
  c.body = std::move(*body);
  c.hasBody = true;
  return rest_->object(ctx, std::move(c));
}

Result<nlohmann::json> ResourceClient::update(const kelvo::Context& ctx, const nlohmann::json& obj, const CreateOptions& o,
                                              const std::vector<std::string>& subresources) {
  std::string name = nameOf(obj);
  // PUT addresses one object, so the name has to be known before anything is encoded or sent.
  if (name.empty()) return fail(newError("resource name may not be empty"));
  auto body = encode(obj);
  if (!body) return fail(body.error());
  auto c = call("PUT", name, subresources);
  addWriteOptions(c.query, o.fieldManager, o.dryRun);
  c.body = std::move(*body);
  c.hasBody = true;
  return rest_->object(ctx, std::move(c));
}

Result<nlohmann::json> ResourceClient::patch(const kelvo::Context& ctx, const std::string& name, PatchType type,
                                             std::string data, const PatchOptions& o,
                                             const std::vector<std::string>& subresources) {
  if (name.empty()) return fail(newError("resource name may not be empty"));
  auto c = call("PATCH", name, subresources);
  addWriteOptions(c.query, o.fieldManager, o.dryRun);
  if (o.force) c.query.emplace_back("force", "true");
  c.body = std::move(data);
  c.hasBody = true;
  c.contentType = patchContentType(type);
  return rest_->object(ctx, std::move(c));
}

Result<nlohmann::json> ResourceClient::remove(const kelvo::Context& ctx, const std::string& name, const DeleteOptions& o) {
  // Without this check an empty name would send DELETE to the collection path.
  if (name.empty()) return fail(newError("resource name may not be empty"));
  auto c = call("DELETE", name, {});
  nlohmann::json opts = nlohmann::json::object();
  if (!o.propagationPolicy.empty()) opts["propagationPolicy"] = o.propagationPolicy;
  // Tested as an optional, so a grace period of 0 is sent and stays distinct from an unset one.
  if (o.gracePeriodSeconds) opts["gracePeriodSeconds"] = *o.gracePeriodSeconds;
  if (o.dryRun) opts["dryRun"] = nlohmann::json::array({"All"});
  // The kind and apiVersion are added after this test; set earlier, they would make opts non-empty
  // and every delete would carry a body.
  if (!opts.empty()) {
    opts["kind"] = "DeleteOptions";
    opts["apiVersion"] = "v1";
    c.body = json::write(opts);
    c.hasBody = true;
  }
  return rest_->json(ctx, std::move(c));
}

}  // namespace kelvo::kube
