// The store's answers to requests: discovery, and the verbs on the
// collections and objects of its resources.
#include <algorithm>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/codec/hex.h"
#include "tests/platform/mcp.h"
#include "tests/platform/store.h"
#include "tests/platform/store_parts.h"

namespace kelvo::emulator {

using namespace detail;

// Routes a request by the segments of its path: the fixed version and namespace answers come
// first, then discovery for GETs of up to three segments under "apis", then the verbs from four
// segments on. Another method on a short path, such as a POST to /apis/GROUP/VERSION, matches none
// of these and gets a 404 and not a 405.
Reply Store::handle(const Request& req, const std::string& rid) {
  std::vector<std::string> segs;
  {
    std::stringstream p(req.path);
    std::string seg;
    while (std::getline(p, seg, '/')) {
      // Empty segments are dropped, so /apis/ and /apis route alike. The /version test below
      // compares the raw path instead and does not accept a trailing slash.
      if (!seg.empty()) segs.push_back(seg);
    }
  }
  if (req.path == "/version") {
    if (req.method != "GET") return methodNotAllowed(req, rid);
    return replyJSON(200, {{"major", "1"},
                           {"minor", "32"},
                           {"gitVersion", "v1.32.4"},
                           {"gitCommit", "0000000000000000000000000000000000000000"},
                           {"gitTreeState", "clean"},
                           {"buildDate", "2026-01-01T00:00:00Z"},
                           {"goVersion", "go1.23.8"},
                           {"compiler", "gc"},
                           {"platform", "linux/amd64"}});
  }
  // kubectl looks up the namespace of a missing object to tell which of the
  // two is missing; every project answers as an existing namespace.
  if (req.method == "GET" && segs.size() == 4 && segs[0] == "api" && segs[1] == "v1" &&
      segs[2] == "namespaces") {
    return replyJSON(200, {{"apiVersion", "v1"},
                           {"kind", "Namespace"},
                           {"metadata", {{"name", segs[3]}}},
                           {"spec", json::object()},
                           {"status", {{"phase", "Active"}}}});
  }
  if (segs.empty() || segs[0] != "apis") return pathNotFound(rid);
  if (req.method == "GET" && segs.size() <= 3) {
    // One or two segments go straight to discovery, which refuses an unknown group itself. With
    // three, an unknown version has to be caught here, because discovery would answer it with 200
    // and an empty resource list.
    bool known = segs.size() <= 2;
    if (!known) {
      // The lock ends with this block: discovery and resources each take mu_ themselves.
      std::lock_guard lock(mu_);
      for (const auto& [k, c] : collections_) {
        if (c.info.group == segs[1] && c.info.version == segs[2]) known = true;
      }
    }
    if (known) return discovery(req, rid, segs);
  }
  if (segs.size() >= 4) return resources(req, rid, segs);
  return pathNotFound(rid);
}

// Answers three depths from the registered collections: the list of groups (one segment), one
// group (two), or the resources of one version (three). The same grouping pass serves the first
// two. The caller has already checked that a version with three segments exists.
Reply Store::discovery(const Request& req, const std::string& rid,
                       const std::vector<std::string>& segs) {
  std::lock_guard lock(mu_);
  // Groups and their versions in the order the resources were added.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (const auto& key : order_) {
    const auto& info = collections_.at(key).info;
    // A linear search in a vector and not a map, which would sort the groups and lose the order of
    // order_.
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == info.group; });
    if (g == groups.end()) {
      groups.push_back({info.group, {}});
      g = groups.end() - 1;
    }
    if (std::find(g->second.begin(), g->second.end(), info.version) == g->second.end()) {
      // Two resources of one group and version reach this point twice; the search above keeps the
      // version listed once.
      g->second.push_back(info.version);
    }
  }
  // Needs at least one version, since it reads versions.front(). The loop above ensures that: a
  // group it adds gets its first version in the same pass. With v1beta1 and v1 registered in that
  // order, v1 is preferred; with v1beta1 and v1alpha1, v1beta1 is.
  auto groupJSON = [](const std::string& name, const std::vector<std::string>& versions) {
    json vs = json::array();
    for (const auto& v : versions) vs.push_back({{"groupVersion", name + "/" + v}, {"version", v}});
    // v1 is the preferred version where it is served.
    std::string preferred = versions.front();
    if (std::find(versions.begin(), versions.end(), "v1") != versions.end()) preferred = "v1";
    return json{{"name", name},
                {"versions", vs},
                {"preferredVersion", {{"groupVersion", name + "/" + preferred}, {"version", preferred}}}};
  };
  Reply r;
  if (segs.size() == 1) {
    json list = json::array();
    for (const auto& [name, versions] : groups) list.push_back(groupJSON(name, versions));
    r = replyJSON(200, {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", list}});
  } else if (segs.size() == 2) {
    auto g = std::find_if(groups.begin(), groups.end(), [&](auto& x) { return x.first == segs[1]; });
    if (g == groups.end()) return pathNotFound(rid);
    json body = groupJSON(g->first, g->second);
    body["kind"] = "APIGroup";
    body["apiVersion"] = "v1";
    r = replyJSON(200, body);
  } else {
    json resources = json::array();
    for (const auto& key : order_) {
      const auto& info = collections_.at(key).info;
      if (info.group != segs[1] || info.version != segs[2]) continue;
      json res = {{"name", info.resource},
                  {"singularName", info.singular},
                  {"namespaced", info.namespaced},
                  {"kind", info.kind},
                  {"verbs", info.verbs}};
      if (!info.shortNames.empty()) res["shortNames"] = info.shortNames;
      if (!info.categories.empty()) res["categories"] = info.categories;
      if (info.group == "kelvo.dev") addMCPExtensions(info.kind, res);
      resources.push_back(res);
      // A subresource is listed as its own entry named "resource/sub", directly after its parent.
      // It takes the parent's kind and the verb "get" unless a case below says otherwise.
      for (const auto& sub : info.subresources) {
        std::string kind = info.kind;
        std::vector<std::string> verbs{"get"};
        if (sub == "previews") {
          kind = "Preview";
          verbs = {"create"};
        } else if (sub == "tokens") {
          kind = "Token";
          verbs = {"create"};
        } else if (sub == "status") {
          verbs = {"get", "patch", "update"};
        } else if (sub == "messages" || sub == "team-controls") {
          verbs = {"create"};
        }
        resources.push_back({{"name", info.resource + "/" + sub},
                             {"singularName", ""},
                             {"namespaced", info.namespaced},
                             {"kind", kind},
                             {"verbs", verbs}});
      }
    }
    r = replyJSON(200, {{"kind", "APIResourceList"},
                        {"apiVersion", "v1"},
                        {"groupVersion", segs[1] + "/" + segs[2]},
                        {"resources", resources}});
  }
  // The tag is a hash of the finished body as 16 hex digits in quotes, so a hash of 255 gives
  // "00000000000000ff". std::hash need not give the same value in another run of the program, so a
  // tag means something only to the process that made it.
  std::string etag = fmt::format("\"{:016x}\"", std::hash<std::string>{}(r.body));
  r.headers.push_back({"ETag", etag});
  r.headers.push_back({"Cache-Control", "no-cache, private"});
  // An exact comparison with one tag: a list of tags or "*" does not match and gets the full body.
  // The 304 keeps the ETag header added above and drops the body with its content type.
  if (req.header("If-None-Match") == etag) {
    r.status = 304;
    r.body.clear();
    r.contentType.clear();
  }
  return r;
}

// Resolves the path to a collection, a name and a subresource, checks the verb against the ones
// the resource declares, and hands over to the method for it. Nothing is served for a verb that
// discovery does not list for the resource.
Reply Store::resources(const Request& req, const std::string& rid,
                       const std::vector<std::string>& segs) {
  const std::string& group = segs[1];
  const std::string& version = segs[2];
  std::vector<std::string> rest(segs.begin() + 3, segs.end());
  std::string ns;
  bool withNamespace = false;
  // Takes the namespace pair off the front, so /apis/G/V/namespaces/p1/jobs/a leaves [jobs, a]
  // with ns "p1". At least three segments are required, so that something remains to name the
  // resource.
  if (rest.size() >= 3 && rest[0] == "namespaces") {
    ns = rest[1];
    withNamespace = true;
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  // What may remain is the resource, then an object name, then a subresource.
  if (rest.empty() || rest.size() > 3) return pathNotFound(rid);
  // Held until the verb has answered. The methods called from here read and change collections_,
  // history_, replays_ and rv_ without locking, so they rely on this lock, and a lookup stays
  // valid up to the commit that follows it.
  std::lock_guard lock(mu_);
  Collection* c = byPath(group, version, rest[0]);
  if (c == nullptr) return pathNotFound(rid);
  if (withNamespace && !c->info.namespaced) return pathNotFound(rid);
  std::string name = rest.size() >= 2 ? rest[1] : "";
  std::string sub = rest.size() == 3 ? rest[2] : "";
  // Without a namespace a namespaced resource can be listed or watched across namespaces, but a
  // single object cannot be addressed, since objects are keyed by (namespace, name).
  if (c->info.namespaced && !withNamespace && !name.empty()) return pathNotFound(rid);
  auto allowed = [&](const char* verb) {
    return std::find(c->info.verbs.begin(), c->info.verbs.end(), verb) != c->info.verbs.end();
  };
  // Handled before the verb checks below, because the resource's own verbs do not speak for its
  // subresources.
  if (!sub.empty()) {
    if (std::find(c->info.subresources.begin(), c->info.subresources.end(), sub) ==
        c->info.subresources.end()) {
      return pathNotFound(rid);
    }
    return subresource(req, rid, *c, ns, name, sub);
  }
  const std::string& m = req.method;
  // A GET with a name still comes here when it carries a watch query: a single object is watched
  // as a collection filtered down to that name.
  if (m == "GET" && (name.empty() || !req.queryValue("watch").empty())) {
    bool watch = truthy(req.queryValue("watch"));
    if (!allowed(watch ? "watch" : "list")) return methodNotAllowed(req, rid);
    return listOrWatch(req, rid, *c, ns, name);
  }
  if (m == "GET") {
    if (!allowed("get")) return methodNotAllowed(req, rid);
    auto it = c->objects.find({ns, name});
    if (it == c->objects.end()) return notFound(c->info, name, rid);
    if (wantsTable(req)) {
      return replyJSON(200, tableOf(c->info, {&it->second}, metaString(it->second, "resourceVersion"),
                                    std::chrono::system_clock::to_time_t(clock_->now())));
    }
    return replyJSON(200, it->second);
  }
  if (m == "POST" && name.empty()) {
    if (!allowed("create")) return methodNotAllowed(req, rid);
    // A list may span namespaces, but a new object needs one to live in.
    if (c->info.namespaced && !withNamespace) return pathNotFound(rid);
    return create(req, rid, *c, ns);
  }
  if (m == "PATCH" && !name.empty()) {
    if (!allowed("patch")) return methodNotAllowed(req, rid);
    return patch(req, rid, *c, ns, name);
  }
  if (m == "PUT" && !name.empty()) {
    if (!allowed("update")) return methodNotAllowed(req, rid);
    return update(req, rid, *c, ns, name);
  }
  if (m == "DELETE" && !name.empty()) {
    if (!allowed("delete")) return methodNotAllowed(req, rid);
    return erase(req, rid, *c, ns, name);
  }
  return methodNotAllowed(req, rid);
}

// Serves lists and watches with the same filters. Both selectors are parsed first, so a malformed
// one gets a 400 before a stream is opened.
Reply Store::listOrWatch(const Request& req, const std::string& rid, Collection& c,
                         const std::string& ns, const std::string& name) {
  auto labels = parseLabelSelector(req.queryValue("labelSelector"));
  if (!labels) return badRequest(labels.error().what(), rid);
  auto fields = parseFieldSelector(req.queryValue("fieldSelector"));
  if (!fields) return badRequest(fields.error().what(), rid);
  auto selected = [&](const json& o) {
    // An empty ns or name does not filter, which is how a request across namespaces selects
    // objects from each of them.
    if (!ns.empty() && metaString(o, "namespace") != ns) return false;
    if (!name.empty() && metaString(o, "name") != name) return false;
    return matchesLabels(*labels, o) && matchesFields(*fields, o);
  };

  if (truthy(req.queryValue("watch"))) {
    auto w = std::make_shared<Watch>();
    // The watch is kept in watches_ after this call returns, so it gets its own copy of what the
    // request asked for and holds no reference to the request or the local selectors.
    w->resourceKey = keyOf(c.info);
    w->ns = ns;
    w->name = name;
    w->labelSelector = req.queryValue("labelSelector");
    w->fieldSelector = req.queryValue("fieldSelector");
    w->bookmarks = truthy(req.queryValue("allowWatchBookmarks"));
    w->kind = c.info.kind;
    w->apiVersion = groupVersion(c.info);
    w->table = wantsTable(req);
    std::string from = req.queryValue("resourceVersion");
    // Without a version, or with "0", the watcher knows nothing yet, so the present objects are
    // sent as ADDED events. With a version it is taken to hold the state up to there and gets only
    // the later changes.
    if (from.empty() || from == "0") {
      for (const auto& [id, obj] : c.objects) {
        if (selected(obj)) w->push(watchLine(*w, "ADDED", obj));
      }
    } else {
      std::uint64_t start = 0;
      try {
        start = std::stoull(from);
      } catch (...) {
        return badRequest(fmt::format("invalid resourceVersion {:?}", from), rid);
      }
      // A start equal to compactedThrough_ still passes, since only changes after it are needed.
      // With compactedThrough_ at 40, a watch from 40 works and one from 39 is expired.
      if (start < compactedThrough_) {
        StatusExtras ex;
        ex.fix = "list again and watch from the new resourceVersion";
        ex.requestId = rid;
        // The 410 travels as an ERROR event inside the stream, which then ends; the request itself
        // is not answered with an error. The status object goes through text to become the plain
        // json that eventLine takes.
        w->push(eventLine(
            "ERROR", json::parse(dump(statusObject(
                         410, "Expired",
                         fmt::format("resourceVersion {} is older than the retained history", from),
                         ex, nullptr)))));
        w->finish();
      } else {
        for (const auto& ch : history_) {
          // Strictly greater: the client already has the change numbered start, so a watch from 41
          // begins with 42. History is shared by the collections, hence the check of the key.
          if (ch.rv > start && ch.key == w->resourceKey && selected(ch.object)) {
            w->push(watchLine(*w, ch.type, ch.object));
          }
        }
      }
    }
    // A watch the test failed or closed while its request was on its way
    // gets that at once.
    if (req.sequence != 0 && req.sequence <= watchErrorThrough_) w->push(watchError_);
    if (req.sequence != 0 && req.sequence <= watchesClosedThrough_) w->finish();
    // Registered under the same hold of mu_ as the replay above. Releasing the lock in between
    // would let a change slip past both the replay and the live stream.
    watches_.push_back(w);
    Reply r;
    r.watch = w;
    if (auto t = req.queryValue("timeoutSeconds"); !t.empty()) {
      try {
        r.watchTimeout = std::chrono::seconds(std::stoll(t));
      } catch (...) {
        return badRequest(fmt::format("invalid timeoutSeconds {:?}", t), rid);
      }
    }
    return r;
  }

  std::vector<const json*> items;
  for (const auto& [id, obj] : c.objects) {
    if (selected(obj)) items.push_back(&obj);
  }
  // The continue token is the (namespace, name) of the last item sent.
  if (auto token = req.queryValue("continue"); !token.empty()) {
    // The token is the hex of "namespace/name": p1/a becomes the bytes 70 31 2f 61. For a resource
    // without namespaces the part before the slash is empty, which is still valid; a token without
    // a slash is refused.
    auto decoded = codec::unhex(token);
    auto slash = decoded ? decoded->find('/') : std::string::npos;
    if (!decoded || slash == std::string::npos) {
      return badRequest("the provided continue parameter is not valid", rid);
    }
    auto after = std::make_pair(decoded->substr(0, slash), decoded->substr(slash + 1));
    // Compares by order and does not look the last item up, so paging goes on correctly even if
    // that object was deleted between two pages. This needs c.objects to iterate in (namespace,
    // name) order.
    std::erase_if(items, [&](const json* o) {
      return std::make_pair(metaString(*o, "namespace"), metaString(*o, "name")) <= after;
    });
  }
  std::string cont;
  long long remaining = 0;
  if (auto l = req.queryValue("limit"); !l.empty()) {
    long long limit = 0;
    try {
      limit = std::stoll(l);
    } catch (...) {
      return badRequest(fmt::format("invalid limit {:?}", l), rid);
    }
    // A limit of zero or less means no limit, and one that covers the remaining items yields no
    // token, which tells the client it has reached the end. With 5 items and a limit of 2, two are
    // sent, 3 remain, and the token names the second.
    if (limit > 0 && static_cast<std::size_t>(limit) < items.size()) {
      remaining = static_cast<long long>(items.size()) - limit;
      items.resize(static_cast<std::size_t>(limit));
      const json* last = items.back();
      cont = codec::hex(metaString(*last, "namespace") + "/" + metaString(*last, "name"));
    }
  }
  // The version of the store as a whole, not of the newest item, so a watch started from it gets
  // just the changes made after this list.
  std::string rv = std::to_string(rv_);
  if (wantsTable(req)) {
    json t = tableOf(c.info, items, rv, std::chrono::system_clock::to_time_t(clock_->now()));
    if (!cont.empty()) t["metadata"]["continue"] = cont;
    return replyJSON(200, t);
  }
  json meta = {{"resourceVersion", rv}};
  if (!cont.empty()) {
    meta["continue"] = cont;
    meta["remainingItemCount"] = remaining;
  }
  json arr = json::array();
  for (const json* o : items) arr.push_back(*o);
  return replyJSON(200, {{"kind", c.info.kind + "List"},
                         {"apiVersion", groupVersion(c.info)},
                         {"metadata", meta},
                         {"items", arr}});
}

// Creates an object in stages whose order matters: replay of a known Idempotency-Key, the checks
// on the body, the accepted dry run, validation, naming, the comparison with an existing object,
// the create hook, and last the commit. A dry run takes the same way and leaves just before the
// commit.
Reply Store::create(const Request& req, const std::string& rid, Collection& c, const std::string& ns) {
  auto dry = dryRun(req);
  if (!dry) return badRequest(dry.error().what(), rid);
  auto manager = fieldManager(req);
  if (!manager) return badRequest(manager.error().what(), rid);
  std::string key = req.header("Idempotency-Key");
  // Path and body together identify the request, so one key used in another namespace or with
  // another body is refused and not answered with the wrong object.
  std::string fingerprint = req.path + "\n" + req.body;
  if (!key.empty()) {
    if (auto it = replays_.find(key); it != replays_.end()) {
      if (it->second.fingerprint != fingerprint) {
        StatusExtras ex;
        ex.fix = "send a new Idempotency-Key for a different request";
        return errorReply(409, "IdempotencyKeyReused",
                          fmt::format("Idempotency-Key {} was already used for a different request", key),
                          rid, ex);
      }
      // The stored answer is sent again without creating anything. For a generateName this matters
      // most: a retry gets the name of the first attempt and not a second object.
      Reply r = it->second.reply;
      r.headers.push_back({"Idempotent-Replayed", "true"});
      return r;
    }
  }
  // Saves an answer under the key, refusals included, so a retry sees the same outcome. Dry runs
  // are not saved, or the real create with that key would get the dry run's answer. The returns
  // that do not pass through here, such as the 400s and the 412, leave the key free for a
  // corrected body.
  auto remember = [&](Reply r) {
    if (!key.empty() && !*dry) replays_[key] = Replay{fingerprint, r};
    return r;
  };

  json obj = json::parse(req.body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    return badRequest("the request body is not a JSON object", rid);
  }
  // A body may leave out kind and apiVersion; they are compared with the resource only when
  // present.
  if (obj.contains("kind") && obj["kind"] != c.info.kind) {
    return badRequest(fmt::format("the kind of the object ({}) does not match the resource {}",
                                  obj["kind"].is_string() ? obj["kind"].get<std::string>() : dump(obj["kind"]),
                                  qualified(c.info)),
                      rid);
  }
  if (obj.contains("apiVersion") && obj["apiVersion"] != groupVersion(c.info)) {
    return badRequest(fmt::format("the apiVersion of the object does not match {}", groupVersion(c.info)),
                      rid);
  }
  // Must be computed before the object is changed below. A generated name or an added label would
  // otherwise enter the tag, and the real create could not match the tag of its dry run.
  const std::string tag = evaluationTag(obj, ns);
  // A dry run skips this check, since it is what hands out a new tag. A create without If-Match is
  // accepted without a dry run before it.
  if (std::string accepted = req.header("If-Match"); !*dry && !accepted.empty() && accepted != tag) {
    StatusExtras ex;
    ex.fix = "run the dry run again, show its estimate and confirm with its etag";
    return errorReply(412, "PreconditionFailed",
                      fmt::format("the object no longer matches the accepted dry run (etag {})", accepted), rid, ex);
  }
  // operator[] adds a null metadata when there is none, and the next line turns that, or a value
  // of another type, into an object. The reference stays in use down to the labels.
  json& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::object();
  if (c.info.namespaced) {
    std::string bodyNs = metaString(obj, "namespace");
    if (!bodyNs.empty() && bodyNs != ns) {
      return badRequest("the namespace of the provided object does not match the namespace sent on the request",
                        rid);
    }
  }
  if (auto bad = invalid(c, obj, rid)) return remember(std::move(*bad));
  std::string name = metaString(obj, "name");
  if (name.empty()) {
    std::string prefix = metaString(obj, "generateName");
    if (prefix.empty()) {
      StatusExtras ex;
      ex.fix = "fix the listed fields; `kelvo explain <kind>.<field>` documents each one";
      ex.causes.push_back({"metadata.name", "FieldValueRequired",
                           "Required value: name or generateName is required"});
      return remember(errorReply(422, "Invalid",
                                 fmt::format("{} is invalid: metadata.name: Required value",
                                             c.info.kind),
                                 rid, ex));
    }
    // Draws suffixes until the name is free in this namespace. Since mu_ is held, it is still free
    // at the commit.
    do {
      name = prefix + randomSuffix();
    } while (c.objects.count({ns, name}) != 0);
    meta["name"] = name;
  }
  // Server-owned fields are the server's to set.
  meta.erase("resourceVersion");
  meta.erase("uid");
  meta.erase("creationTimestamp");
  meta.erase("generation");
  meta.erase("managedFields");
  meta.erase("deletionTimestamp");
  if (!meta.contains("labels") || !meta["labels"].is_object()) meta["labels"] = json::object();
  std::string who = req.principal.empty() ? "anonymous" : req.principal;
  // Overwrites a value the client sent, so the label names the principal of the request and cannot
  // be chosen in the body.
  meta["labels"][kCreatedBy] = who;

  if (auto it = c.objects.find({ns, name}); it != c.objects.end()) {
    auto differ = specDiff(it->second, obj);
    // Creating the same thing twice succeeds: with an equal spec the stored object comes back with
    // 200 and stays as it is, even if labels or other metadata differ. With {a:1, b:2} stored and
    // {a:1, b:3} sent, the answer is a 409 that names spec.b.
    if (differ.empty()) return remember(replyJSON(200, it->second));
    json details = {{"name", name}, {"group", c.info.group}, {"kind", c.info.resource},
                    {"diff", join(differ, ", ")}};
    StatusExtras ex;
    ex.fix = "choose another name, delete the existing object, or apply the change with `kelvo apply`";
    return remember(errorReply(409, "AlreadyExists",
                               fmt::format("{} \"{}\" already exists with a different spec: {} differ",
                                           c.info.resource, name, join(differ, ", ")),
                               rid, ex, &details));
  }
  stamp(c, obj, ns);
  recordManager(obj, *manager, "Update", now());
  // Collects what a hook wants in this one answer but not in the store. It is merged into a copy
  // after the commit, so later reads and watch events do not show it.
  json answerOnly = json::object();
  if (auto hook = createHooks_.find(groupVersion(c.info) + "/" + c.info.kind); hook != createHooks_.end()) {
    // The hook also runs for a dry run, with the flag passed on, and may refuse. It has to come
    // before the commit, because a refusal must leave nothing stored.
    if (auto refused = hook->second(req, obj, answerOnly, *dry)) return remember(std::move(*refused));
  }
  if (*dry) {
    // No object exists under this uid, so the answer does not offer one. The ETag is what the
    // client sends as If-Match to confirm.
    obj["metadata"].erase("uid");
    Reply r = replyJSON(201, obj);
    r.headers.push_back({"ETag", tag});
    return r;
  }
  commit(c, "ADDED", obj);
  // Answers with a copy of what the store now holds and not with obj, so that the client sees the
  // object as committed.
  json answer = c.objects.at({ns, name});
  answer.merge_patch(answerOnly);
  return remember(replyJSON(201, answer));
}

// Applies the patch to a copy of the stored object and then treats the result like a whole new
// object. Checks run on that result, so they hold for both patch formats, and the stored object
// stays untouched until settle.
Reply Store::patch(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                   const std::string& name) {
  auto dry = dryRun(req);
  if (!dry) return badRequest(dry.error().what(), rid);
  auto manager = fieldManager(req);
  if (!manager) return badRequest(manager.error().what(), rid);
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  std::string type = asciiLower(req.header("Content-Type"));
  // Cuts off parameters, so "application/merge-patch+json; charset=utf-8" is recognised.
  if (auto semi = type.find(';'); semi != std::string::npos) type = trim(type.substr(0, semi));
  json p = json::parse(req.body, nullptr, false);
  if (p.is_discarded()) return badRequest("the patch is not valid JSON", rid);
  const json& current = it->second;
  json result;
  // A strategic merge patch is applied as a plain merge patch: null removes a key, objects merge,
  // and a list replaces the stored list as a whole.
  if (type == "application/merge-patch+json" || type == "application/strategic-merge-patch+json") {
    if (!p.is_object()) return badRequest("a merge patch must be a JSON object", rid);
    result = current;
    result.merge_patch(p);
  } else if (type == "application/json-patch+json") {
    if (!p.is_array()) return badRequest("a JSON patch must be a JSON array of operations", rid);
    try {
      // Returns a new document and throws if an operation fails, such as a "test" that does not
      // hold, so a half-applied patch is not kept.
      result = current.patch(p);
    } catch (const json::exception& e) {
      StatusExtras ex;
      ex.fix = "get the object again and build the patch from its newest version";
      return errorReply(422, "Invalid", fmt::format("the JSON patch cannot be applied: {}", e.what()), rid,
                        ex);
    }
  } else {
    return errorReply(415, "UnsupportedMediaType",
                      fmt::format("the body of the request was in an unknown format - accepted media "
                                  "types include: application/json-patch+json, "
                                  "application/merge-patch+json ({:?} given)",
                                  req.header("Content-Type")),
                      rid);
  }
  // The type of result is tested first because operator[] with a key throws on an array. Removing
  // metadata by the patch leaves null here and is refused.
  if (!result.is_object() || !result["metadata"].is_object()) {
    return badRequest("the patched object is not a valid object", rid);
  }
  if (metaString(result, "name") != name || metaString(result, "namespace") != ns) {
    return badRequest("a patch may not change the name or namespace of an object", rid);
  }
  // A patch that does not mention resourceVersion carries the current one over from the stored
  // object, so this passes by itself. With "41" stored, a patch that sets "40" gets the conflict.
  std::string wanted = metaString(result, "resourceVersion");
  if (!wanted.empty() && wanted != metaString(current, "resourceVersion")) {
    return conflict(c.info, name, rid);
  }
  if (auto bad = invalid(c, result, rid)) return std::move(*bad);
  // Comes after the conflict check, since it overwrites the resourceVersion that check reads, and
  // before the comparison below, so an attempt to change a server-owned field does not count as a
  // change.
  keepServerFields(result, current);
  result["apiVersion"] = current["apiVersion"];
  result["kind"] = current["kind"];
  // A patch without effect ends here, with no commit. It must stay before recordManager, whose new
  // time would make each result differ.
  if (result == current) return replyJSON(200, current);
  recordManager(result, *manager, "Update", now());
  // Only a changed spec raises the generation: a label edit leaves 3 at 3, a spec edit makes it 4.
  if (result.value("spec", json()) != current.value("spec", json())) {
    result["metadata"]["generation"] = current["metadata"].value("generation", 1) + 1;
  }
  if (*dry) return replyJSON(200, result);
  return replyJSON(200, settle(c, std::move(result)));
}

// Replaces the whole object: unlike in patch, a field missing from the body is gone, apart from
// the server's own fields. The remaining steps follow patch, with the same conflict check and the
// same quiet answer when nothing changed.
Reply Store::update(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                    const std::string& name) {
  auto dry = dryRun(req);
  if (!dry) return badRequest(dry.error().what(), rid);
  auto manager = fieldManager(req);
  if (!manager) return badRequest(manager.error().what(), rid);
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  json obj = json::parse(req.body, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return badRequest("the request body is not a JSON object", rid);
  if (!obj["metadata"].is_object()) obj["metadata"] = json::object();
  if (metaString(obj, "name") != name) {
    return badRequest("the name of the object does not match the name on the URL", rid);
  }
  std::string wanted = metaString(obj, "resourceVersion");
  const json& current = it->second;
  // Without a resourceVersion in the body the write is unconditional and replaces whatever is
  // stored.
  if (!wanted.empty() && wanted != metaString(current, "resourceVersion")) return conflict(c.info, name, rid);
  if (auto bad = invalid(c, obj, rid)) return std::move(*bad);
  keepServerFields(obj, current);
  obj["apiVersion"] = current["apiVersion"];
  obj["kind"] = current["kind"];
  // The namespace comes from the URL, so the body may leave it out.
  if (c.info.namespaced) obj["metadata"]["namespace"] = ns;
  int generation = current["metadata"].value("generation", 1);
  // keepServerFields does not cover the generation, so it is set here in both cases. This has to
  // happen before the comparison below, or a body without a generation would look like a change.
  obj["metadata"]["generation"] =
      obj.value("spec", json()) != current.value("spec", json()) ? generation + 1 : generation;
  if (obj == current) return replyJSON(200, current);
  recordManager(obj, *manager, "Update", now());
  if (*dry) return replyJSON(200, obj);
  return replyJSON(200, settle(c, std::move(obj)));
}

namespace {

// The options of a DELETE: from its DeleteOptions body, the query keys
// filling what the body leaves out.
struct deleteOptions {
  bool dryRun = false;
  // Empty when the request names none; erase then uses "Background".
  std::string propagationPolicy;
  // An empty precondition is not checked.
  std::string preconditionRV, preconditionUID;
};

// Reads the query first and lets the body override it. For dryRun the two add up: an "All" in
// either place is enough, and an empty list in the body does not switch off the query's.
Result<deleteOptions> deleteOptionsOf(const Request& req) {
  deleteOptions o;
  auto dry = dryRun(req);
  if (!dry) return fail(dry.error());
  o.dryRun = *dry;
  o.propagationPolicy = req.queryValue("propagationPolicy");
  if (!trim(req.body).empty()) {
    json opts = json::parse(req.body, nullptr, false);
    if (opts.is_discarded() || !opts.is_object()) return fail(newError("the delete options are not a JSON object"));
    if (auto pre = opts.find("preconditions"); pre != opts.end() && pre->is_object()) {
      o.preconditionRV = pre->value("resourceVersion", "");
      o.preconditionUID = pre->value("uid", "");
    }
    if (auto p = opts.find("propagationPolicy"); p != opts.end() && p->is_string()) {
      o.propagationPolicy = p->get<std::string>();
    }
    if (auto d = opts.find("dryRun"); d != opts.end() && d->is_array()) {
      for (const auto& v : *d) {
        // Each element is checked, so one wrong value refuses the whole request and the delete
        // does not run for real by mistake.
        if (v != "All") return fail(errorf("Invalid dryRun value {}: the only accepted value is \"All\"", dump(v)));
        o.dryRun = true;
      }
    }
  }
  return o;
}

}  // namespace

Reply Store::erase(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                   const std::string& name) {
  auto opts = deleteOptionsOf(req);
  if (!opts) return badRequest(opts.error().what(), rid);
  const std::string& policy = opts->propagationPolicy;
  // Checked before the lookup, so a wrong policy gets its 422 whether or not the object exists.
  if (!policy.empty() && policy != "Orphan" && policy != "Background" && policy != "Foreground") {
    StatusExtras ex;
    ex.causes.push_back({"propagationPolicy", "FieldValueNotSupported",
                         fmt::format("Unsupported value: {:?}: supported values: \"Foreground\", "
                                     "\"Background\", \"Orphan\"", policy)});
    return errorReply(422, "Invalid",
                      fmt::format("DeleteOptions.meta.k8s.io \"\" is invalid: propagationPolicy: Unsupported "
                                  "value: {:?}: supported values: \"Foreground\", \"Background\", \"Orphan\"",
                                  policy),
                      rid, ex);
  }
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  if ((!opts->preconditionRV.empty() && opts->preconditionRV != metaString(it->second, "resourceVersion")) ||
      (!opts->preconditionUID.empty() && opts->preconditionUID != metaString(it->second, "uid"))) {
    return conflict(c.info, name, rid);
  }
  // A copy, because the deletion below removes the entry that the iterator points to.
  json obj = it->second;
  if (opts->dryRun) return replyJSON(200, obj);
  return removeObject(c, std::move(obj), policy.empty() ? "Background" : policy);
}

// Deletes one object, or marks it when finalizers hold it, and treats its dependents by policy.
// The answer is 200 with the object when it is gone and 202 when it is only marked.
Reply Store::removeObject(Collection& c, json obj, const std::string& policy) {
  std::string uid = metaString(obj, "uid");
  std::string ns = metaString(obj, "namespace"), name = metaString(obj, "name");
  // A Foreground deletion waits for the dependents, which the emulator's
  // collector removes at once; an Orphan one lets them go their own way.
  if (policy == "Orphan") {
    // Done before the owner goes, so the dependents no longer refer to it when it is deleted.
    releaseDependents(uid);
  } else if (policy == "Foreground") {
    removeDependents(uid);
  }
  if (hasFinalizers(obj)) {
    // Held by its finalizers: marked, and gone once the last is removed.
    if (!beingDeleted(obj)) {
      obj["metadata"]["deletionTimestamp"] = now();
      obj["metadata"]["deletionGracePeriodSeconds"] = 0;
      commit(c, "MODIFIED", obj);
    }
    return replyJSON(202, c.objects.at({ns, name}));
  }
  commit(c, "DELETED", obj);
  // The owner has left its collection by now, so objects that own each other do not recurse for
  // ever: with A and B owning each other, deleting A removes B, and the search for B's dependents
  // no longer finds A.
  if (policy == "Background") removeDependents(uid);
  // obj is the local copy from before the commit, so the version of the deletion has to be written
  // into it by hand.
  obj["metadata"]["resourceVersion"] = std::to_string(rv_);
  return replyJSON(200, obj);
}

// Finds the objects in each collection whose ownerReferences hold this uid. It returns copies,
// because the callers commit to the same collections while they go through the result, which
// iterators into them would not survive.
std::vector<std::pair<Store::Collection*, json>> Store::dependentsOf(const std::string& uid) {
  std::vector<std::pair<Collection*, json>> out;
  // Needed because a reference without a uid reads as "" below and would match an empty uid.
  if (uid.empty()) return out;
  for (auto& [key, c] : collections_) {
    for (const auto& [id, obj] : c.objects) {
      const json& refs = obj["metadata"].value("ownerReferences", json::array());
      if (!refs.is_array()) continue;
      for (const auto& r : refs) {
        if (r.is_object() && r.value("uid", "") == uid) {
          out.emplace_back(&c, obj);
          // Two references to the same owner still list the object once.
          break;
        }
      }
    }
  }
  return out;
}

void Store::removeDependents(const std::string& uid) {
  // Recurses through removeObject, so a chain of owners is removed down to its end. The replies
  // are dropped: a dependent with finalizers is just marked and does not stop the others.
  for (auto& [c, obj] : dependentsOf(uid)) removeObject(*c, std::move(obj), "Background");
}

// Takes the one owner out of each dependent and keeps the others. With owners u1 and u2, releasing
// u1 leaves [u2]; if u1 was the only one, the key goes away and no empty list stays behind. Each
// dependent changed is a commit of its own.
void Store::releaseDependents(const std::string& uid) {
  for (auto& [c, obj] : dependentsOf(uid)) {
    json kept = json::array();
    for (const auto& r : obj["metadata"]["ownerReferences"]) {
      if (!(r.is_object() && r.value("uid", "") == uid)) kept.push_back(r);
    }
    if (kept.empty()) {
      obj["metadata"].erase("ownerReferences");
    } else {
      obj["metadata"]["ownerReferences"] = kept;
    }
    commit(*c, "MODIFIED", std::move(obj));
  }
}

// Makes the listed metadata fields equal to the stored ones, so a client can neither set, change
// nor drop them; in particular it cannot take back a deletion. Finalizers are left to the client,
// since removing them is how a held deletion is completed. Both arguments need a metadata object,
// which the callers ensure for next.
void Store::keepServerFields(json& next, const json& current) {
  const json& cm = current["metadata"];
  json& nm = next["metadata"];
  for (const char* k : {"uid", "creationTimestamp", "resourceVersion", "managedFields", "deletionTimestamp",
                        "deletionGracePeriodSeconds"}) {
    if (cm.contains(k)) {
      nm[k] = cm[k];
    } else {
      nm.erase(k);
    }
  }
}

// The last step of patch and update. If the write removed the last finalizer of an object marked
// for deletion, the object is deleted now and the answer is its final state; otherwise the write
// is stored as a modification.
json Store::settle(Collection& c, json next) {
  if (beingDeleted(next) && !hasFinalizers(next)) {
    commit(c, "DELETED", next);
    next["metadata"]["resourceVersion"] = std::to_string(rv_);
    return next;
  }
  // Taken before next is moved from, since the lookup after the commit needs it.
  std::pair<std::string, std::string> id{metaString(next, "namespace"), metaString(next, "name")};
  commit(c, "MODIFIED", std::move(next));
  return c.objects.at(id);
}

// Looks the parent object up first, so a missing one gives 404 for each subresource. Only a POST
// to previews has an answer here; it builds a URL and stores nothing.
Reply Store::subresource(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
                         const std::string& name, const std::string& sub) {
  auto it = c.objects.find({ns, name});
  if (it == c.objects.end()) return notFound(c.info, name, rid);
  if (sub == "previews" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("port") ||
        !body["port"].is_number_integer()) {
      return badRequest("a preview request needs an integer port", rid);
    }
    // A resource without namespaces gets "-" in place of the namespace, which keeps the number of
    // path segments the same. For jobs in p1, the name a and port 8080 give
    // /previews/jobs/p1/a/8080 after the base URL.
    std::string url = fmt::format("{}/previews/{}/{}/{}/{}", baseURL_, c.info.resource,
                                  ns.empty() ? "-" : ns, name, body["port"].get<long long>());
    return replyJSON(200, {{"url", url}});
  }
  return methodNotAllowed(req, rid);
}

}  // namespace kelvo::emulator
