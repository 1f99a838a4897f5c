/*
 * Moves Sandboxes and Workspaces through their phases by writing to the server's store, one phase
 * per timer step. Store events enter through seen, which picks the objects to manage and either
 * advances them at once or sets a timer; the timer's fire calls advance, which writes the next
 * phase, starts or ends Attempts and schedules again until the object is at rest. A later change
 * of spec.state comes in as a new event and sets it moving again. One mutex guards the shared
 * bookkeeping and is released before advance runs, because schedule takes it again.
 */
#include "tests/platform/lifecycle.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/strings.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {
namespace {

using nlohmann::json;

constexpr const char* kAPI = "kelvo.dev/v1";

// Walks the path key by key. A missing key, a non-object on the way and a value that is not a
// string all give an empty string, so callers treat an absent phase and an empty one alike.
std::string text(const json& obj, std::initializer_list<const char*> path) {
  const json* cur = &obj;
  for (const char* k : path) {
    if (!cur->is_object()) return {};
    auto it = cur->find(k);
    if (it == cur->end()) return {};
    cur = &*it;
  }
  return cur->is_string() ? cur->get<std::string>() : std::string();
}

// The state the user asked for; Running unless spec.state says Stopped.
bool wantsStopped(const json& obj) { return text(obj, {"spec", "state"}) == "Stopped"; }

// True when no further step is due. Failed is final whatever spec.state asks for.
bool atRest(const json& obj) {
  std::string phase = text(obj, {"status", "phase"});
  if (phase == "Failed") return true;
  return wantsStopped(obj) ? phase == "Stopped" : phase == "Running";
}

// The next phase on the way to the state asked for.
std::string nextPhase(const std::string& phase, bool stop) {
  if (phase.empty()) return "Pending";
  if (phase == "Pending") return stop ? "Stopped" : "Starting";
  if (phase == "Starting") return stop ? "Stopping" : "Running";
  if (phase == "Running") return stop ? "Stopping" : "Running";
  if (phase == "Stopping") return "Stopped";
  if (phase == "Stopped") return stop ? "Stopped" : "Starting";
  return phase;
}

// The offering work is placed on: the emulator's offering of the GPU
// family it asks for, else its CPU one.
std::string offeringFor(const json& obj) {
  std::string family;
  const json* gpu = nullptr;
  if (auto spec = obj.find("spec"); spec != obj.end() && spec->is_object()) {
    if (auto res = spec->find("resources"); res != spec->end() && res->is_object()) {
      if (auto g = res->find("gpu"); g != res->end()) gpu = &*g;
    }
  }
  if (gpu != nullptr && gpu->is_string()) {
    // The family ends at the first ":" or "!", so "A100:2" gives A100 and in the end local-a100.
    // Without either mark find_first_of returns npos and the whole string is taken.
    family = gpu->get<std::string>().substr(0, gpu->get<std::string>().find_first_of(":!"));
  } else if (gpu != nullptr && gpu->is_object() && gpu->contains("type") && (*gpu)["type"].is_array() &&
             !(*gpu)["type"].empty() && (*gpu)["type"][0].is_string()) {
    // In the object form only the first entry of the type list counts.
    family = (*gpu)["type"][0].get<std::string>();
  }
  return "local-" + (family.empty() ? std::string("cpu") : asciiLower(family));
}

// Replaces the Ready condition in place, or appends it if there is none, and leaves other
// conditions alone.
void setCondition(json& status, const std::string& phase, const std::string& now) {
  bool ready = phase == "Running";
  json cond = {{"type", "Ready"},
               {"status", ready ? "True" : "False"},
               {"reason", ready ? "Running" : phase},
               {"lastTransitionTime", now}};
  json& conds = status["conditions"];
  if (!conds.is_array()) conds = json::array();
  for (auto& c : conds) {
    if (c.is_object() && c.value("type", "") == "Ready") {
      // The time moves only when the status flips: from Pending to Starting Ready stays False and
      // keeps its old time, while the step to Running makes it True and takes now.
      if (cond["status"] == c.value("status", "")) cond["lastTransitionTime"] = c.value("lastTransitionTime", now);
      c = cond;
      return;
    }
  }
  conds.push_back(cond);
}

// Must be owned by a shared_ptr, since schedule hands weak_from_this to its timers.
class Lives : public std::enable_shared_from_this<Lives> {
 public:
  Lives(Server& s, LifecycleOptions o) : server_(s), opts_(o) {
    // A zero or negative step becomes 1 ms.
    opts_.step = std::max(opts_.step, std::chrono::milliseconds(1));
  }

  // No step runs once this returns.
  void close() {
    // The wait gives up the lock, so a step already under way can still finish; closed_ stops it
    // from scheduling another.
    std::unique_lock lk(mu_);
    closed_ = true;
    for (auto& [key, timer] : pending_) timer->stop();
    pending_.clear();
    idle_.wait(lk, [&] { return running_ == 0; });
  }

  void seen(const std::string& type, const json& obj) {
    std::string kind = obj.value("kind", "");
    if (kind != "Sandbox" && kind != "Workspace") return;
    std::string uid = text(obj, {"metadata", "uid"});
    std::string ns = text(obj, {"metadata", "namespace"}), name = text(obj, {"metadata", "name"});
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      if (type == "DELETED") {
        managed_.erase(uid);
        return;
      }
      if (managed_.count(uid) == 0) {
        // Only an object first seen as ADDED without a phase is taken on. One put with a phase
        // never enters managed_, so its later events end here too.
        if (type != "ADDED" || !text(obj, {"status", "phase"}).empty()) return;
        managed_.insert(uid);
      }
    }
    if (text(obj, {"status", "phase"}).empty()) {
      // The first phase is written without waiting. With the default step of 200 ms a new object
      // is Pending at once, Starting after 200 ms and Running after 400 ms.
      advance(kind, ns, name);
      return;
    }
    if (!atRest(obj)) schedule(kind, ns, name);
  }

 private:
  static std::string keyOf(const std::string& kind, const std::string& ns, const std::string& name) {
    return kind + "/" + ns + "/" + name;
  }

  void schedule(const std::string& kind, const std::string& ns, const std::string& name) {
    std::lock_guard lk(mu_);
    std::string key = keyOf(kind, ns, name);
    // An event and advance may both ask for a step of the same object; the second request is
    // dropped, so phases do not go by faster than one a step.
    if (closed_ || pending_.count(key) != 0) return;
    std::weak_ptr<Lives> weak = weak_from_this();
    // The lock is held until the timer is stored, so a fire on another thread cannot erase the key
    // before it is there. The weak pointer keeps a waiting timer from prolonging the life of this
    // object.
    pending_[key] = server_.clock().afterFunc(opts_.step, [weak, kind, ns, name] {
      if (auto self = weak.lock()) self->fire(kind, ns, name);
    });
  }

  void fire(const std::string& kind, const std::string& ns, const std::string& name) {
    {
      std::lock_guard lk(mu_);
      // Erased before advance runs, or schedule would find the key still taken and the life would
      // stop after this step.
      pending_.erase(keyOf(kind, ns, name));
      if (closed_) return;
      // Counted under the same lock as the check of closed_, so close either prevents this step or
      // waits for it.
      running_++;
    }
    advance(kind, ns, name);
    std::lock_guard lk(mu_);
    running_--;
    idle_.notify_all();
  }

  // One step of the object towards the state asked for, with its Attempt.
  void advance(const std::string& kind, const std::string& ns, const std::string& name) {
    std::string from, to, now = rfc3339Now();
    std::int64_t epoch = 0;
    // Phase and target are worked out from the object inside the update, not from the event that
    // led here, so a change of spec.state made during the wait counts.
    auto changed = server_.update(kAPI, kind, ns, name, [&](json& o) {
      from = text(o, {"status", "phase"});
      to = nextPhase(from, wantsStopped(o));
      if (to == from) return;
      json& status = o["status"];
      if (!status.is_object()) status = json::object();
      status["phase"] = to;
      setCondition(status, to, now);
      if (to == "Running") {
        // The epoch goes up by one from the last recorded attempt: a Sandbox named box first gets
        // box-1, and after a stop and restart box-2.
        epoch = status.contains("attempt") && status["attempt"].is_object()
                    ? status["attempt"].value("epoch", std::int64_t{0}) + 1
                    : 1;
        if (kind == "Sandbox") status["attempt"] = {{"name", fmt::format("{}-{}", name, epoch)}, {"epoch", epoch}};
        status["lastActivityTime"] = now;
      }
    });
    if (!changed || to == from) return;
    if (to == "Running") startAttempt(kind, *changed, epoch, now);
    // Running is left for Stopping, so the Attempt is ended at that step, before the object
    // reaches Stopped.
    if (from == "Running") endAttempts(kind, ns, name);
    if (!atRest(*changed)) schedule(kind, ns, name);
  }

  // The label, such as kelvo.dev/sandbox with the owner's name as value, is what endAttempts
  // searches by; change both together.
  void startAttempt(const std::string& kind, const json& owner, std::int64_t epoch, const std::string& now) {
    std::string ns = text(owner, {"metadata", "namespace"}), name = text(owner, {"metadata", "name"});
    json attempt = {
        {"apiVersion", kAPI},
        {"kind", "Attempt"},
        {"metadata",
         {{"name", fmt::format("{}-{}", name, epoch)},
          {"namespace", ns},
          {"labels", {{"kelvo.dev/" + asciiLower(kind), name}}},
          {"ownerReferences",
           json::array({{{"apiVersion", kAPI},
                         {"kind", kind},
                         {"name", name},
                         {"uid", text(owner, {"metadata", "uid"})},
                         {"controller", true}}})}}},
        {"spec", {{"slot", "local-0"}, {"epoch", epoch}}},
        {"status",
         {{"phase", "Running"},
          {"placement",
           {{"offering", offeringFor(owner)}, {"regionClass", "us"}, {"rateUSDPerHour", "0.00"}, {"candidates", 1}}},
          {"timings", {{"startTime", now}}}}}};
    (void)server_.put(attempt);
  }

  void endAttempts(const std::string& kind, const std::string& ns, const std::string& name) {
    for (const auto& a : server_.list(kAPI, "Attempt", ns)) {
      if (text(a, {"metadata", "labels", ("kelvo.dev/" + asciiLower(kind)).c_str()}) != name) continue;
      // Attempts of earlier runs that have already ended are left untouched.
      if (text(a, {"status", "phase"}) != "Running") continue;
      (void)server_.update(kAPI, "Attempt", ns, text(a, {"metadata", "name"}),
                           [](json& o) { o["status"]["phase"] = "Stopped"; });
    }
  }

  std::string rfc3339Now() const { return server_.timestamp(); }

  Server& server_;
  LifecycleOptions opts_;
  // Guards managed_, pending_, running_ and closed_.
  std::mutex mu_;
  std::condition_variable idle_;
  std::set<std::string> managed_;  // uids of the objects whose life runs here
  // At most one waiting timer for each kind/namespace/name.
  std::map<std::string, std::shared_ptr<Timer>> pending_;
  // Timer steps now in advance; close waits for zero.
  int running_ = 0;
  bool closed_ = false;
};

// The module: its lives end before the store does.
struct LifecycleModule {
  std::shared_ptr<Lives> lives;
  ~LifecycleModule() {
    if (lives) lives->close();
  }
};

}  // namespace

// The module holds the owning pointer and the observer a weak one, so once the module is gone
// events that still arrive are ignored.
void installLifecycles(Server& s, const LifecycleOptions& options) {
  (void)s.module<LifecycleModule>([&] {
    auto lives = std::make_shared<Lives>(s, options);
    s.observe([weak = std::weak_ptr<Lives>(lives)](const std::string& type, const json& obj) {
      if (auto l = weak.lock()) l->seen(type, obj);
    });
    auto module = std::make_shared<LifecycleModule>();
    module->lives = lives;
    return module;
  });
}

}  // namespace kelvo::emulator
