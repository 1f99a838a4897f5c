// The emulator's API behind the network: discovery, the object store, its
// watches and the error bodies. It knows nothing of sockets; the server hands
// it a parsed request and writes the reply it gets back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "internal/base/clock.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"
#include "tests/platform/watch.h"

namespace kelvo::emulator {

class Store {
 public:
  // Times of objects and tables come from clock.
  Store(std::string baseURL, std::shared_ptr<Clock> clock);
  ~Store();

  // Answers one authenticated request. requestId goes into error bodies.
  Reply handle(const Request& req, const std::string& requestId);

  // Forgets a watch that its connection has finished with.
  void unregister(const std::shared_ptr<Watch>& w);

  Status put(const nlohmann::json& object);
  std::optional<nlohmann::json> get(std::string_view apiVersion, std::string_view kind,
                                    std::string_view ns, std::string_view name) const;
  std::vector<nlohmann::json> list(std::string_view apiVersion, std::string_view kind,
                                   std::string_view ns) const;
  bool remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
              std::string_view name);
  // Changes one stored object in place under the store's lock (see
  // Server::update).
  Result<nlohmann::json> update(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                                std::string_view name, const std::function<void(nlohmann::json&)>& change);
  // Calls fn for every later change, on the store's notifier thread (see
  // Server::observe).
  void observe(std::function<void(const std::string&, const nlohmann::json&)> fn);
  // Ends the notifier thread; later changes reach no observer.
  void stopObservers();
  // Waits until the observers have seen the changes made so far.
  void waitObservers();
  void addResource(ResourceInfo info);
  // The admission of the creates of "apiVersion/kind".
  void onCreate(std::string apiVersionKind, CreateHook hook);
  // Stops serving a resource (discovery and the store); its objects go with it.
  void removeResource(const std::string& group, const std::string& resource);

  void sendBookmarks();
  // A watch whose request (sequence through) was admitted but is not open
  // yet gets the error as soon as it opens.
  void sendWatchError(int code, std::string_view reason, std::string_view message, std::uint64_t through = 0);
  // Ends every open watch, and every watch of a request admitted as
  // `through` or before that opens later.
  void closeWatches(std::uint64_t through = 0);
  void compactHistory();

  // Reads a manifest file or a directory of *.json manifests into the store.
  Status seed(const std::string& path);

 private:
  struct Collection {
    ResourceInfo info;
    // (namespace, name) -> object; cluster objects have an empty namespace.
    std::map<std::pair<std::string, std::string>, nlohmann::json> objects;
  };
  struct Change {
    std::uint64_t rv;
    std::string type;
    std::string key;
    nlohmann::json object;
  };
  struct Replay {
    std::string fingerprint;
    Reply reply;
  };

  Reply discovery(const Request& req, const std::string& requestId,
                  const std::vector<std::string>& segs);
  Reply resources(const Request& req, const std::string& requestId,
                  const std::vector<std::string>& segs);
  Reply listOrWatch(const Request& req, const std::string& rid, Collection& c,
                    const std::string& ns, const std::string& name);
  Reply create(const Request& req, const std::string& rid, Collection& c, const std::string& ns);
  Reply patch(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
              const std::string& name);
  Reply update(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
               const std::string& name);
  Reply erase(const Request& req, const std::string& rid, Collection& c, const std::string& ns,
              const std::string& name);
  Reply subresource(const Request& req, const std::string& rid, Collection& c,
                    const std::string& ns, const std::string& name, const std::string& sub);
  // The 422 answer of an object that breaks the naming rules, or nothing.
  std::optional<Reply> invalid(const Collection& c, const nlohmann::json& obj, const std::string& rid) const;
  // One event line of a watch: the object as it is, or in a Table when
  // the watch asked for tables. mu_ held.
  std::string watchLine(Watch& w, const std::string& type, const nlohmann::json& obj) const;
  std::string now() const;
  // Deletes obj with a propagation policy (Orphan, Background or
  // Foreground): an object with finalizers is only marked with its
  // deletionTimestamp; dependents (ownerReferences by uid) are removed or
  // released. mu_ held.
  Reply removeObject(Collection& c, nlohmann::json obj, const std::string& policy);
  std::vector<std::pair<Collection*, nlohmann::json>> dependentsOf(const std::string& uid);
  void removeDependents(const std::string& uid);
  void releaseDependents(const std::string& uid);
  // The fields a write never changes: uid, creation and deletion times,
  // resourceVersion and managedFields come from current.
  static void keepServerFields(nlohmann::json& next, const nlohmann::json& current);
  // Stores a changed object; one being deleted whose last finalizer went is
  // removed instead. Returns the object as the answer shows it. mu_ held.
  nlohmann::json settle(Collection& c, nlohmann::json next);

  Collection* byPath(const std::string& group, const std::string& version,
                     const std::string& resource);
  const Collection* byKind(std::string_view apiVersion, std::string_view kind) const;
  Collection* byKind(std::string_view apiVersion, std::string_view kind);
  static std::string keyOf(const ResourceInfo& info);

  // Stores obj as the new state and tells the watchers; mu_ held.
  void commit(Collection& c, const std::string& type, nlohmann::json obj);
  void stamp(Collection& c, nlohmann::json& obj, const std::string& ns);
  void deliver(const Change& ch);
  void notifyLoop();

  std::string baseURL_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;  // collection keys in discovery order
  std::map<std::string, Collection> collections_;
  std::uint64_t rv_ = 0;
  std::deque<Change> history_;
  std::uint64_t compactedThrough_ = 0;
  std::uint64_t watchesClosedThrough_ = 0;  // request sequence
  std::uint64_t watchErrorThrough_ = 0;     // request sequence
  std::string watchError_;                  // the event line of the last sendWatchError
  std::map<std::string, Replay> replays_;
  std::map<std::string, CreateHook> createHooks_;  // by "apiVersion/kind"
  std::vector<std::weak_ptr<Watch>> watches_;

  // The observers and the changes they have yet to see.
  std::mutex notifyMu_;
  std::condition_variable notifyCv_;
  std::vector<std::function<void(const std::string&, const nlohmann::json&)>> observers_;
  std::deque<std::pair<std::string, nlohmann::json>> outbox_;
  std::uint64_t enqueued_ = 0, delivered_ = 0;
  std::condition_variable deliveredCv_;
  bool notifyStopped_ = false;
  std::thread notifier_;
};

// Status bodies as the platform writes them, with details when given.
nlohmann::ordered_json statusObject(int code, std::string_view reason, std::string_view message,
                                    const StatusExtras& extras, const nlohmann::json* details);
// The standard reason phrase of an HTTP status ("Not Found"), or empty.
std::string statusText(int code);
// What the Kubernetes naming rules find wrong with an object's name,
// generateName, labels and annotations, as (field, reason, message)
// causes; empty when nothing is.
std::vector<std::tuple<std::string, std::string, std::string>> metadataCauses(const nlohmann::json& obj);


}  // namespace kelvo::emulator
