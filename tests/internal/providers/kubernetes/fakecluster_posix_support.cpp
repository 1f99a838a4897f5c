/*
 * Plays the API server for one namespace from JSON objects kept in maps by name. Cluster::start
 * launches the emulator and routes "/api" paths to serve, which answers from the maps or returns
 * nothing to leave the request to the emulator. Tests fill and read the same maps through the
 * other methods while server threads use them, so both sides take mu_. The helpers above the class
 * methods take no lock; listOf and applyPatch rely on serve holding it.
 */
#include <fstream>
#include <sstream>

#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "tests/internal/providers/kubernetes/fakecluster.h"

namespace kelvo::fakecluster {

namespace {

using nlohmann::json;
using emulator::Reply;
using emulator::Request;

// The code goes into both the HTTP status and the body. With an empty kind the details are left
// out, and name is then ignored.
Reply status(int code, const std::string& reason, const std::string& message, const std::string& kind,
             const std::string& name) {
  json body = {{"kind", "Status"},      {"apiVersion", "v1"}, {"metadata", json::object()},
               {"status", "Failure"},   {"message", message}, {"reason", reason},
               {"code", code}};
  if (!kind.empty()) body["details"] = {{"name", name}, {"kind", kind}};
  return emulator::replyJSON(code, body);
}

// The resource lands in details.kind as well as in the message, which lets a client tell a missing
// namespace from a missing pod although both are 404.
Reply notFound(const std::string& resource, const std::string& name) {
  return status(404, "NotFound", resource + " \"" + name + "\" not found", resource, name);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece.
// The result thus has at least one element, and path segments keep their positions.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    // For the last piece at is npos, and the huge count that results is clamped by substr to the
    // end of the string.
    out.emplace_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The terms are joined by "and". Equality is the one operator known: "a!=b" is read as a label
// named "a!" and so matches nothing unless such a label exists.
bool selects(const json& obj, const std::string& selector) {
  if (selector.empty()) return true;
  // The object must have metadata, as indexing a const json by a missing key is undefined. Missing
  // labels are fine and count as none.
  const json labels = obj["metadata"].value("labels", json::object());
  for (const auto& term : split(selector, ',')) {
    auto eq = term.find('=');
    if (eq == std::string::npos) return false;
    auto it = labels.find(term.substr(0, eq));
    if (it == labels.end() || *it != term.substr(eq + 1)) return false;
  }
  return true;
}

std::string now() { return gotext::formatRFC3339(std::chrono::system_clock::now()); }

// A JSON pointer's unescaped segments ("/metadata/labels/a~1b").
std::vector<std::string> pointer(const std::string& p) {
  // The split comes before the unescaping, so that a "~1" in a label name turns into a slash
  // without cutting the name in two.
  std::vector<std::string> segs = split(std::string_view(p).substr(1), '/');
  for (auto& s : segs) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // One pass from left to right keeps the escapes apart: "~01" becomes "~1" and is not read
      // again as a slash. A lone "~" at the end stays as it is.
      if (s[i] == '~' && i + 1 < s.size()) {
        out += s[i + 1] == '1' ? '/' : '~';
        ++i;
      } else {
        out += s[i];
      }
    }
    s = out;
  }
  return segs;
}

// Applies a JSON patch; false when an operation fails (a test above all).
bool applyPatch(json& doc, const json& ops) {
  if (!ops.is_array()) return false;
  // The operations run on a copy that replaces the document at the very end. A failed one returns
  // early and leaves the document untouched, even if earlier ones had worked.
  json work = doc;
  for (const auto& op : ops) {
    std::string kind = op.value("op", "");
    auto segs = pointer(op.value("path", ""));
    if (segs.empty()) return false;
    json* parent = &work;
    // Walks to the object that holds the last segment. Missing steps are not created, and arrays
    // are not entered, so a patch through either fails.
    for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
      if (!parent->is_object() || !parent->contains(segs[i])) return false;
      parent = &(*parent)[segs[i]];
    }
    if (!parent->is_object()) return false;
    const std::string& last = segs.back();
    if (kind == "test") {
      // A test needs the member to be there: an absent one fails and is not taken as null.
      if (!parent->contains(last) || (*parent)[last] != op["value"]) return false;
    } else if (kind == "add") {
      (*parent)[last] = op["value"];
    } else if (kind == "replace") {
      // This is what sets replace apart from add, which creates the member or overwrites it.
      if (!parent->contains(last)) return false;
      (*parent)[last] = op["value"];
    } else if (kind == "remove") {
      if (parent->erase(last) == 0) return false;
    } else {
      return false;
    }
  }
  doc = std::move(work);
  return true;
}

// Paging rests on the map's order by name: the continue token is the last name of the page. With a
// limit of 2 and a, b, c the first page holds a and b with token "b", the second holds c with an
// empty token.
json listOf(const char* kind, const std::map<std::string, json>& objects, const Request& req) {
  std::string selector = req.queryValue("labelSelector");
  std::string after = req.queryValue("continue");
  std::size_t limit = 0;
  // A limit that is absent, unreadable, zero or negative leaves 0, which means no limit.
  if (auto l = gotext::parseInt(req.queryValue("limit")); l && *l > 0) limit = static_cast<std::size_t>(*l);
  json items = json::array();
  std::string next;
  // upper_bound starts strictly after the token, so no item comes twice, and paging goes on even
  // if the object named by the token has been deleted meanwhile.
  for (auto it = after.empty() ? objects.begin() : objects.upper_bound(after); it != objects.end(); ++it) {
    if (!selects(it->second, selector)) continue;
    // Reached after the selector test, so a token is handed out just when another matching object
    // exists. A page that is exactly full at the end gets none.
    if (limit != 0 && items.size() == limit) {
      next = items.back()["metadata"]["name"];
      break;
    }
    items.push_back(it->second);
  }
  return {{"kind", kind}, {"apiVersion", "v1"}, {"metadata", {{"resourceVersion", "1"}, {"continue", next}}}, {"items", items}};
}

}  // namespace

// The same account gives the same token each time, and another name gives a different one. That is
// how a test can make a well-formed token that the cluster does not know.
std::string serviceAccountToken(const std::string& ns, const std::string& name) {
  json header = {{"alg", "RS256"}, {"kid", "fake"}};
  json claims = {{"iss", "kubernetes/serviceaccount"}, {"sub", "system:serviceaccount:" + ns + ":" + name}};
  return codec::base64URL(header.dump()) + "." + codec::base64URL(claims.dump()) + "." + codec::base64URL("not a signature");
}

Result<std::unique_ptr<Cluster>> Cluster::start(Options o) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<Cluster> c(new Cluster());
  c->opts_ = std::move(o);
  // opts_ must be set before this line, since the token here and user() below are both built from
  // it.
  c->token_ = serviceAccountToken(c->opts_.ns, c->opts_.serviceAccount);
  emulator::Options eo;
  eo.tls = true;
  // The one token the server knows, with the user name it stands for; the journal shows that name
  // as the principal.
  eo.tokens = {{c->token_, c->user()}};
  eo.threads = 2;
  auto srv = emulator::Server::start(eo);
  if (!srv) return fail(srv.error());
  c->server_ = std::move(*srv);
  std::ifstream in(c->server_->caFile());
  std::stringstream pem;
  pem << in.rdbuf();
  c->caPEM_ = pem.str();
  // The handler keeps a plain pointer. It stays valid when the unique_ptr is returned, as moving
  // that does not move the Cluster it owns.
  Cluster* self = c.get();
  // "/api" also starts "/apis": the handler passes on what it does not serve.
  c->server_->route("", "/api", [self](const Request& r) { return self->serve(r); });
  return c;
}

// The order matters to callers: the VerifyKey test changes the Secrets rule by its index, 1.
json Cluster::manifestRules() {
  return json::array({{{"apiGroups", {""}}, {"resources", {"pods"}}, {"verbs", {"create", "get", "list", "watch", "delete"}}},
                      {{"apiGroups", {""}}, {"resources", {"secrets"}}, {"verbs", {"create", "patch", "delete"}}},
                      {{"apiGroups", {"authorization.k8s.io"}},
                       {"resources", {"selfsubjectaccessreviews", "selfsubjectrulesreviews"}},
                       {"verbs", {"create"}}}});
}

void Cluster::addNode(const std::string& name, const std::map<std::string, std::string>& labels, const std::string& gpus) {
  json node = {{"apiVersion", "v1"}, {"kind", "Node"}, {"metadata", {{"name", name}, {"labels", labels}}},
               {"status", {{"allocatable", {{"cpu", "96"}, {"memory", "1Ti"}}}}}};
  // An empty string leaves the resource out, as on a node without GPUs; "0" states it with none to
  // give.
  if (!gpus.empty()) node["status"]["allocatable"]["nvidia.com/gpu"] = gpus;
  std::lock_guard lk(mu_);
  nodes_[name] = std::move(node);
}

// Replaces a pod of the same name. The uid and creation time are overwritten, while status and
// namespace stay as the caller gave them, unlike in a create over HTTP. The pod must carry a name
// that is a string.
void Cluster::putPod(json pod) {
  std::lock_guard lk(mu_);
  std::string name = pod["metadata"]["name"];
  pod["metadata"]["uid"] = "uid-" + std::to_string(++uid_);
  pod["metadata"]["creationTimestamp"] = now();
  pods_[name] = std::move(pod);
}

// Nothing is filled in here. To have the Secret go with its pod, the caller sets ownerReferences
// to the pod's uid, which exists once the pod has been put or created.
void Cluster::putSecret(json secret) {
  std::lock_guard lk(mu_);
  std::string name = secret["metadata"]["name"];
  secrets_[name] = std::move(secret);
}

// Returns a copy, because a reference would be read after the lock is gone. Unlike a GET over HTTP
// it does not move the pod's script on.
std::optional<json> Cluster::pod(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = pods_.find(name);
  if (it == pods_.end()) return std::nullopt;
  return it->second;
}

std::optional<json> Cluster::secret(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = secrets_.find(name);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

std::size_t Cluster::podCount() const {
  std::lock_guard lk(mu_);
  return pods_.size();
}

// Replaces the stages but not the count of looks. After two GETs of the pod a new script would
// start at its third stage, so set it before the first GET.
void Cluster::script(const std::string& podName, std::vector<Stage> stages) {
  std::lock_guard lk(mu_);
  scripts_[podName] = std::move(stages);
}

// The three values are replaced together. Calling it with rules alone therefore also clears both
// flags.
void Cluster::setRules(json resourceRules, bool incomplete, bool forbidden) {
  std::lock_guard lk(mu_);
  rules_ = std::move(resourceRules);
  incomplete_ = incomplete;
  rulesForbidden_ = forbidden;
}

// Pairs add up and are compared exactly: allowing "list" in "" does not make a review for the
// namespace "kelvo" answer allowed.
void Cluster::allow(const std::string& verb, const std::string& ns) {
  std::lock_guard lk(mu_);
  allowed_.insert({verb, ns});
}

// The path must match whole and without the query, which stays in the returned request for the
// test to check.
std::vector<Request> Cluster::requests(const std::string& method, const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : server_->journal()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// The order of the checks counts: the two reviews come before the rule that passes on other
// "/apis" paths, and nodes, which have no namespace, before the path is taken apart.
std::optional<Reply> Cluster::serve(const Request& req) {
  const std::string& p = req.path;
  if (p == "/api" && req.method == "GET") {
    return emulator::replyJSON(200, {{"kind", "APIVersions"}, {"versions", {"v1"}},
                                     {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", "127.0.0.1"}}}}});
  }
  if (p == "/api/v1" && req.method == "GET") {
    auto res = [](const char* name, const char* kind, bool namespaced, json verbs) {
      return json{{"name", name}, {"singularName", ""}, {"namespaced", namespaced}, {"kind", kind}, {"verbs", verbs}};
    };
    json all = {"create", "delete", "get", "list", "patch"};
    return emulator::replyJSON(200, {{"kind", "APIResourceList"},
                                     {"groupVersion", "v1"},
                                     {"resources",
                                      {res("namespaces", "Namespace", false, {"get", "list"}), res("nodes", "Node", false, {"get", "list"}),
                                       res("pods", "Pod", true, all), res("secrets", "Secret", true, all)}}});
  }
  // Held to the end of the call, since the references and iterators below point into the shared
  // maps. Discovery is answered above without it because it reads no state.
  std::lock_guard lk(mu_);
  if (p == "/apis/authorization.k8s.io/v1/selfsubjectrulesreviews" && req.method == "POST") {
    if (rulesForbidden_) {
      return status(403, "Forbidden", "selfsubjectrulesreviews.authorization.k8s.io is forbidden", "selfsubjectrulesreviews", "");
    }
    // A review is a create: the answer is the posted object with a status added, and the code is
    // 201.
    json body = json::parse(req.body);
    body["status"] = {{"resourceRules", rules_}, {"nonResourceRules", json::array()}, {"incomplete", incomplete_}};
    return emulator::replyJSON(201, body);
  }
  if (p == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews" && req.method == "POST") {
    json body = json::parse(req.body);
    const json& attrs = body["spec"]["resourceAttributes"];
    // A denial is still a 201, with allowed false. Resources other than pods are denied whatever
    // pairs are set.
    bool ok = attrs.value("resource", "") == "pods" &&
              allowed_.count({attrs.value("verb", ""), attrs.value("namespace", "")}) != 0;
    body["status"] = {{"allowed", ok}};
    return emulator::replyJSON(201, body);
  }
  if (p.rfind("/apis", 0) == 0) return std::nullopt;
  if (p == "/api/v1/nodes" && req.method == "GET") return emulator::replyJSON(200, listOf("NodeList", nodes_, req));

  auto segs = split(std::string_view(p).substr(1), '/');  // api v1 namespaces NS resource [name]
  if (segs.size() == 4 && segs[2] == "namespaces" && segs[3] == opts_.ns) return std::nullopt;  // the emulator's namespace
  // Five segments name a collection and six an object. Anything longer, such as a pod's log, is
  // unknown here.
  if (segs.size() < 5 || segs.size() > 6 || segs[2] != "namespaces") return status(404, "NotFound", "the server could not find the requested resource", "", "");
  const std::string& ns = segs[3];
  const std::string& resource = segs[4];
  if (resource != "pods" && resource != "secrets") return status(404, "NotFound", "the server could not find the requested resource", "", "");
  bool pods = resource == "pods";
  auto& objects = pods ? pods_ : secrets_;
  // A list in a foreign namespace is empty with 200; other requests there report the namespace
  // itself as missing.
  if (ns != opts_.ns) {
    if (req.method == "GET" && segs.size() == 5) return emulator::replyJSON(200, listOf(pods ? "PodList" : "SecretList", {}, req));
    return notFound("namespaces", ns);
  }
  if (segs.size() == 5) {
    if (req.method == "GET") return emulator::replyJSON(200, listOf(pods ? "PodList" : "SecretList", objects, req));
    if (req.method != "POST") return status(405, "MethodNotAllowed", "the server does not allow this method", "", "");
    // Parsing without exceptions turns bad JSON into a value that is no object, so it gets the 400
    // below. The checks run from the outside in, each relying on the one before.
    json obj = json::parse(req.body, nullptr, false);
    if (!obj.is_object() || !obj["metadata"].is_object() || !obj["metadata"]["name"].is_string()) {
      return status(400, "BadRequest", "the object has no name", "", "");
    }
    std::string name = obj["metadata"]["name"];
    if (objects.count(name) != 0) {
      return status(409, "AlreadyExists", resource + " \"" + name + "\" already exists", resource, name);
    }
    obj["metadata"]["namespace"] = ns;
    // Pods and Secrets draw on one counter, so a uid is not given twice, even to a pod recreated
    // under an old name.
    obj["metadata"]["uid"] = "uid-" + std::to_string(++uid_);
    obj["metadata"]["creationTimestamp"] = now();
    obj["metadata"]["resourceVersion"] = std::to_string(uid_);
    if (pods) obj["status"] = {{"phase", "Pending"}};
    objects[name] = obj;
    return emulator::replyJSON(201, obj);
  }
  // If the name does not unescape, the raw segment is looked up instead.
  std::string name = gotext::pathUnescape(segs[5]).value_or(segs[5]);
  auto it = objects.find(name);
  if (it == objects.end()) return notFound(resource, name);
  if (req.method == "GET") {
    if (pods) {
      auto& stages = scripts_[name];
      // The default is stored as the pod's script, so later GETs find it there.
      if (stages.empty()) stages = {Stage{"Pending", "True", "", ""}, Stage{"Running", "True", "", ""}};
      std::size_t look = looks_[name]++;
      // The count is clamped to the last stage. With the two default stages, looks 0, 1 and 2 show
      // Pending, Running and Running.
      const Stage& s = stages[std::min(look, stages.size() - 1)];
      json st = {{"phase", s.phase}};
      if (!s.scheduled.empty()) {
        json cond = {{"type", "PodScheduled"}, {"status", s.scheduled}};
        if (!s.reason.empty()) cond["reason"] = s.reason;
        if (!s.message.empty()) cond["message"] = s.message;
        st["conditions"] = json::array({cond});
      }
      // The look is written into the pod, so lists and pod() show the stage of the last GET and do
      // not advance it.
      it->second["status"] = st;
    }
    return emulator::replyJSON(200, it->second);
  }
  if (req.method == "DELETE") {
    // Copied out first, as the erase destroys the pod that holds it.
    std::string uid = it->second["metadata"].value("uid", "");
    objects.erase(it);
    if (pods) {
      for (auto s = secrets_.begin(); s != secrets_.end();) {
        bool owned = false;
        // One matching uid among the owners is enough. Names are not compared, so a Secret of an
        // earlier pod with the same name stays.
        for (const auto& ref : s->second["metadata"].value("ownerReferences", json::array())) owned |= ref.value("uid", "") == uid;
        s = owned ? secrets_.erase(s) : std::next(s);
      }
    }
    return emulator::replyJSON(200, {{"kind", "Status"}, {"apiVersion", "v1"}, {"status", "Success"}});
  }
  // Patching is for Secrets; a pod that exists falls through to the 405 at the end.
  if (req.method == "PATCH" && !pods) {
    if (req.header("Content-Type") != "application/json-patch+json") {
      return status(415, "UnsupportedMediaType", "the body of the request was in an unknown format", "", "");
    }
    // A body that is not JSON parses to a value that is no array, which applyPatch turns down, so
    // it ends in the same 422 as a failed test.
    if (!applyPatch(it->second, json::parse(req.body, nullptr, false))) {
      return status(422, "Invalid", "the server rejected our request due to an error in our request", resource, name);
    }
    return emulator::replyJSON(200, it->second);
  }
  return status(405, "MethodNotAllowed", "the server does not allow this method", "", "");
}

}  // namespace kelvo::fakecluster
