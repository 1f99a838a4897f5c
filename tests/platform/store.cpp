/*
 * Keeps API objects in one collection per resource and spreads their changes to watches and
 * observers. put and remove end in commit, which gives the object the next resource version,
 * stores or erases it, queues it for the observers, hands it to the matching watches and adds it
 * to a bounded history. mu_ guards the objects, watches and history; notifyMu_ guards the observer
 * queue and is taken inside mu_, not the other way round. Observers run on a thread of their own
 * with neither lock held, so they may call back into the store, while watches are fed on the
 * writing thread.
 */
#include "tests/platform/store.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/yaml/yaml.h"
#include "tests/platform/store_parts.h"

namespace kelvo::emulator {

using namespace detail;

namespace {

constexpr std::size_t kHistoryLimit = 10000;

}  // namespace

std::optional<Reply> Store::invalid(const Collection& c, const json& obj, const std::string& rid) const {
  auto causes = metadataCauses(obj);
  if (causes.empty()) return std::nullopt;
  // "Job.kelvo.dev "x" is invalid: FIELD: MESSAGE", several in brackets.
  std::vector<std::string> errors;
  for (const auto& [field, reason, message] : causes) errors.push_back(field + ": " + message);
  std::string listed = errors.size() == 1 ? errors.front() : "[" + join(errors, ", ") + "]";
  StatusExtras ex;
  ex.fix = "fix the listed fields; `kelvo explain <kind>.<field>` documents each one";
  // Moved only now, because the loop above still reads causes to build the message.
  ex.causes = std::move(causes);
  json details = {{"name", metaString(obj, "name")}, {"group", c.info.group}, {"kind", c.info.kind}};
  return errorReply(422, "Invalid",
                    fmt::format("{}.{} \"{}\" is invalid: {}", c.info.kind, c.info.group, metaString(obj, "name"),
                                listed),
                    rid, ex, &details);
}

// ---------------------------------------------------------------------------

Store::Store(std::string baseURL, std::shared_ptr<Clock> clock) : baseURL_(std::move(baseURL)), clock_(std::move(clock)) {
  for (const auto& info : builtinResources()) addResource(info);
}

// A std::thread that is still joinable when destroyed ends the program, so the notifier is joined
// before the members go.
Store::~Store() { stopObservers(); }

std::string Store::now() const { return formatTime(std::chrono::system_clock::to_time_t(clock_->now())); }

void Store::observe(std::function<void(const std::string&, const json&)> fn) {
  std::lock_guard lock(notifyMu_);
  if (notifyStopped_) return;
  observers_.push_back(std::move(fn));
  if (!notifier_.joinable()) notifier_ = std::thread([this] { notifyLoop(); });
}

void Store::stopObservers() {
  {
    std::lock_guard lock(notifyMu_);
    // Set under the lock, so the notifier cannot test the flag, miss the notification and then
    // sleep on.
    notifyStopped_ = true;
  }
  notifyCv_.notify_all();
  deliveredCv_.notify_all();
  // An observer may call this on the notifier thread, and a thread cannot join itself.
  if (notifier_.joinable() && notifier_.get_id() != std::this_thread::get_id()) notifier_.join();
}

void Store::notifyLoop() {
  std::unique_lock lock(notifyMu_);
  for (;;) {
    notifyCv_.wait(lock, [&] { return notifyStopped_ || !outbox_.empty(); });
    // Stopping comes before the queue: changes still in outbox_ are not delivered.
    if (notifyStopped_) return;
    auto change = std::move(outbox_.front());
    outbox_.pop_front();
    // The copy lets observe add to observers_ while the callbacks run unlocked. Without the
    // unlock, an observer that changes the store would block in commit on notifyMu_.
    auto observers = observers_;
    lock.unlock();
    for (const auto& fn : observers) {
      try {
        fn(change.first, change.second);
      } catch (const std::exception&) {
        // An observer's failure is its own; the others still see the change.
      }
    }
    lock.lock();
    // Counted after the last observer has returned, so waitObservers does not wake before their
    // work is done.
    delivered_++;
    deliveredCv_.notify_all();
  }
}

void Store::waitObservers() {
  std::unique_lock lock(notifyMu_);
  // The target is fixed on entry, so changes queued later do not prolong the wait. A call from an
  // observer would wait for the very change being delivered, which counts only after that observer
  // returns.
  std::uint64_t target = enqueued_;
  deliveredCv_.wait(lock, [&] { return delivered_ >= target || notifyStopped_; });
}

Result<json> Store::update(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                           std::string_view name, const std::function<void(json&)>& change) {
  std::lock_guard lock(mu_);
  Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return fail(errorf("update: no resource serves {} {}", apiVersion, kind));
  auto it = c->objects.find({c->info.namespaced ? std::string(ns) : "", std::string(name)});
  if (it == c->objects.end()) return fail(errorf("update: {} {:?} not found", kind, name));
  json next = it->second;
  // This runs with mu_ held, and mu_ is not recursive: the callback may edit its argument but must
  // not call the store.
  change(next);
  keepServerFields(next, it->second);
  // The identity is put back whatever the callback did, so the object cannot move to another key
  // or collection.
  next["apiVersion"] = it->second["apiVersion"];
  next["kind"] = it->second["kind"];
  next["metadata"]["name"] = it->second["metadata"]["name"];
  if (c->info.namespaced) next["metadata"]["namespace"] = it->second["metadata"]["namespace"];
  // An edit without effect makes no new version and no event, so an observer that updates in
  // answer to an event does not go round forever.
  if (next == it->second) return next;
  return settle(*c, std::move(next));
}

std::string Store::keyOf(const ResourceInfo& info) {
  return info.group + "/" + info.version + "/" + info.resource;
}

void Store::addResource(ResourceInfo info) {
  std::lock_guard lock(mu_);
  std::string key = keyOf(info);
  // A resource added again keeps its place in the order and its objects; only info is replaced.
  if (collections_.count(key) == 0) order_.push_back(key);
  collections_[key].info = std::move(info);
}

void Store::onCreate(std::string apiVersionKind, CreateHook hook) {
  std::lock_guard lock(mu_);
  createHooks_[std::move(apiVersionKind)] = std::move(hook);
}

void Store::removeResource(const std::string& group, const std::string& resource) {
  std::lock_guard lock(mu_);
  for (auto it = collections_.begin(); it != collections_.end();) {
    // The version is not compared, so all versions of the resource go.
    if (it->second.info.group == group && it->second.info.resource == resource) {
      std::erase(order_, it->first);
      it = collections_.erase(it);
    } else {
      ++it;
    }
  }
}

Store::Collection* Store::byPath(const std::string& group, const std::string& version,
                                 const std::string& resource) {
  auto it = collections_.find(group + "/" + version + "/" + resource);
  return it == collections_.end() ? nullptr : &it->second;
}

const Store::Collection* Store::byKind(std::string_view apiVersion, std::string_view kind) const {
  // The pointer found here stays valid until removeResource erases the collection, so it is to be
  // used while mu_ is still held.
  for (const auto& [key, c] : collections_) {
    if (groupVersion(c.info) == apiVersion && c.info.kind == kind) return &c;
  }
  return nullptr;
}

Store::Collection* Store::byKind(std::string_view apiVersion, std::string_view kind) {
  return const_cast<Collection*>(std::as_const(*this).byKind(apiVersion, kind));
}

void Store::stamp(Collection& c, json& obj, const std::string& ns) {
  obj["apiVersion"] = groupVersion(c.info);
  obj["kind"] = c.info.kind;
  json& meta = obj["metadata"];
  if (!meta.is_object()) meta = json::object();
  if (c.info.namespaced) {
    meta["namespace"] = ns;
  } else {
    meta.erase("namespace");
  }
  if (!meta.contains("uid")) meta["uid"] = randomUID();
  if (!meta.contains("creationTimestamp") || meta["creationTimestamp"].is_null()) {
    meta["creationTimestamp"] = now();
  }
  if (!meta.contains("generation")) meta["generation"] = 1;
}

void Store::commit(Collection& c, const std::string& type, json obj) {
  std::uint64_t rv = ++rv_;
  // A deletion gets a version of its own too, so its event comes after the object's last change.
  obj["metadata"]["resourceVersion"] = std::to_string(rv);
  auto id = std::make_pair(metaString(obj, "namespace"), metaString(obj, "name"));
  if (type == "DELETED") {
    c.objects.erase(id);
  } else {
    c.objects[id] = obj;
  }
  {
    std::lock_guard lock(notifyMu_);
    if (!observers_.empty() && !notifyStopped_) {
      outbox_.emplace_back(type, obj);
      enqueued_++;
      notifyCv_.notify_one();
    }
  }
  // obj is moved only here, after the map and the outbox have taken their copies.
  Change ch{rv, type, keyOf(c.info), std::move(obj)};
  deliver(ch);
  history_.push_back(std::move(ch));
  while (history_.size() > kHistoryLimit) {
    // With the limit of 10000, change 10001 pushes out version 1 and compactedThrough_ becomes 1.
    compactedThrough_ = history_.front().rv;
    history_.pop_front();
  }
}

void Store::deliver(const Change& ch) {
  // Watches are held weakly; those that no longer exist are left out of alive and so forgotten in
  // passing.
  std::vector<std::weak_ptr<Watch>> alive;
  for (auto& weak : watches_) {
    auto w = weak.lock();
    if (!w) continue;
    alive.push_back(weak);
    if (w->resourceKey != ch.key) continue;
    if (!w->ns.empty() && metaString(ch.object, "namespace") != w->ns) continue;
    if (!w->name.empty() && metaString(ch.object, "name") != w->name) continue;
    auto labels = parseLabelSelector(w->labelSelector);
    auto fields = parseFieldSelector(w->fieldSelector);
    if (!labels || !fields || !matchesLabels(*labels, ch.object) ||
        !matchesFields(*fields, ch.object)) {
      continue;
    }
    // push runs the watch's wake on this thread with mu_ held, so a wake that called the store
    // would deadlock.
    w->push(watchLine(*w, ch.type, ch.object));
  }
  watches_ = std::move(alive);
}

std::string Store::watchLine(Watch& w, const std::string& type, const json& obj) const {
  if (!w.table) return eventLine(type, obj);
  auto c = collections_.find(w.resourceKey);
  if (c == collections_.end()) return eventLine(type, obj);
  json t = tableOf(c->second.info, {&obj}, metaString(obj, "resourceVersion"),
                   std::chrono::system_clock::to_time_t(clock_->now()));
  // As the API server does, only the first Table of a watch carries the
  // column definitions; later ones leave them to the client to keep.
  if (w.columnsSent) t["columnDefinitions"] = nullptr;
  w.columnsSent = true;
  return eventLine(type, t);
}

void Store::unregister(const std::shared_ptr<Watch>& w) {
  std::lock_guard lock(mu_);
  std::erase_if(watches_, [&](const std::weak_ptr<Watch>& x) {
    auto p = x.lock();
    return !p || p == w;
  });
}

// ---------------------------------------------------------------------------
// Test access

Status Store::put(const json& object) {
  if (!object.is_object()) return fail(newError("put: the object is not a JSON object"));
  std::string apiVersion = object.value("apiVersion", "");
  std::string kind = object.value("kind", "");
  std::lock_guard lock(mu_);
  Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return fail(errorf("put: no resource serves {} {}", apiVersion, kind));
  std::string name = metaString(object, "name");
  if (name.empty()) return fail(errorf("put: {} without metadata.name", kind));
  std::string ns = metaString(object, "namespace");
  // Only a namespaced kind falls back to "default". For a cluster kind stamp erases the namespace,
  // so its key is an empty string and the name.
  if (c->info.namespaced && ns.empty()) ns = "default";
  json obj = object;
  auto existing = c->objects.find({c->info.namespaced ? ns : "", name});
  bool replace = existing != c->objects.end();
  if (replace) {
    // Taken over before stamp, which makes a new uid only where none is set, so a replaced object
    // keeps its uid.
    obj["metadata"]["uid"] = existing->second["metadata"]["uid"];
  }
  stamp(*c, obj, ns);
  commit(*c, replace ? "MODIFIED" : "ADDED", std::move(obj));
  return {};
}

std::optional<json> Store::get(std::string_view apiVersion, std::string_view kind,
                               std::string_view ns, std::string_view name) const {
  std::lock_guard lock(mu_);
  const Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return std::nullopt;
  auto it = c->objects.find({c->info.namespaced ? std::string(ns) : "", std::string(name)});
  if (it == c->objects.end()) return std::nullopt;
  return it->second;
}

std::vector<json> Store::list(std::string_view apiVersion, std::string_view kind,
                              std::string_view ns) const {
  std::lock_guard lock(mu_);
  std::vector<json> out;
  const Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return out;
  // An empty ns lists all namespaces; the map's order gives results sorted by namespace, then
  // name.
  for (const auto& [id, obj] : c->objects) {
    if (ns.empty() || id.first == ns) out.push_back(obj);
  }
  return out;
}

bool Store::remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                   std::string_view name) {
  std::lock_guard lock(mu_);
  Collection* c = byKind(apiVersion, kind);
  if (c == nullptr) return false;
  auto it = c->objects.find({c->info.namespaced ? std::string(ns) : "", std::string(name)});
  if (it == c->objects.end()) return false;
  // Finalizers are not looked at here. commit takes its object by value, so the copy outlives the
  // entry that it erases.
  commit(*c, "DELETED", it->second);
  return true;
}

void Store::sendBookmarks() {
  std::lock_guard lock(mu_);
  for (auto& weak : watches_) {
    if (auto w = weak.lock(); w && w->bookmarks) {
      // A bookmark carries the current version without making a new one.
      w->push(eventLine("BOOKMARK", {{"kind", w->kind},
                                     {"apiVersion", w->apiVersion},
                                     {"metadata", {{"resourceVersion", std::to_string(rv_)}}}}));
    }
  }
}

void Store::sendWatchError(int code, std::string_view reason, std::string_view message, std::uint64_t through) {
  std::lock_guard lock(mu_);
  // Converted through text, since statusObject builds an ordered_json and eventLine takes a json.
  json status = json::parse(dump(statusObject(code, reason, message, {}, nullptr)));
  watchError_ = eventLine("ERROR", status);
  watchErrorThrough_ = std::max(watchErrorThrough_, through);
  for (auto& weak : watches_) {
    if (auto w = weak.lock()) w->push(watchError_);
  }
}

void Store::closeWatches(std::uint64_t through) {
  std::lock_guard lock(mu_);
  // The maximum keeps a larger bound from an earlier call when through is smaller, such as the
  // default 0.
  watchesClosedThrough_ = std::max(watchesClosedThrough_, through);
  for (auto& weak : watches_) {
    if (auto w = weak.lock()) w->finish();
  }
  watches_.clear();
}

void Store::compactHistory() {
  std::lock_guard lock(mu_);
  history_.clear();
  // Leaves the bound as if the history limit had pushed out each change made so far.
  compactedThrough_ = rv_;
}

Status Store::seed(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> files;
  if (fs::is_directory(path, ec)) {
    for (const auto& e : fs::directory_iterator(path, ec)) {
      auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".json" || ext == ".yaml" || ext == ".yml")) files.push_back(e.path());
    }
    if (ec) return fail(errorf("seed {}: {}", path, ec.message()));
    // Directory iteration has no fixed order; sorting makes put hand out the same versions in each
    // run.
    std::sort(files.begin(), files.end());
  } else {
    files.push_back(path);
  }
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    if (!in) return fail(errorf("seed {}: cannot open", f.string()));
    std::stringstream buf;
    buf << in.rdbuf();
    std::vector<json> docs;
    auto ext = f.extension();
    if (ext == ".yaml" || ext == ".yml") {
      auto parsed = yaml::parseAll(buf.str());
      if (!parsed) return fail(parsed.error().wrap("seed " + f.string()));
      docs = std::move(*parsed);
    } else {
      json doc = json::parse(buf.str(), nullptr, false);
      if (doc.is_discarded()) return fail(errorf("seed {}: not valid JSON", f.string()));
      docs.push_back(std::move(doc));
    }
    std::vector<json> objects;
    for (auto& doc : docs) {
      // Arrays and list objects with items are unpacked into single objects, because put takes one
      // at a time.
      if (doc.is_array()) {
        for (auto& o : doc) objects.push_back(o);
      } else if (doc.is_object() && doc.contains("items") && doc["items"].is_array()) {
        for (auto& o : doc["items"]) objects.push_back(o);
      } else {
        objects.push_back(doc);
      }
    }
    for (const auto& o : objects) {
      // The first failure ends the seed; objects put before it stay stored.
      if (auto st = put(o); !st) return fail(st.error().wrap("seed " + f.string()));
    }
  }
  return {};
}

}  // namespace kelvo::emulator
