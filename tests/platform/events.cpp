/*
 * Turns the phase changes of stored objects into Event objects in the same store. The server holds
 * one Recorder as a module, and an observer passes it each change of the store. It compares the
 * object's phase with the one last recorded for that uid and, when it is new, builds an Event and
 * puts it. That put is itself a change and comes back to the observer, where it is dropped by its
 * kind, so recording does not feed itself.
 */
#include "tests/platform/events.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {
namespace {

using nlohmann::json;

// A missing key, a non-object on the way and a value that is no string all give "", so callers
// treat absent and empty alike.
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

class Recorder {
 public:
  explicit Recorder(Server& s) : server_(s) {}

  void seen(const std::string& type, const json& obj) {
    std::string kind = obj.value("kind", "");
    std::string ns = text(obj, {"metadata", "namespace"});
    // Events are about the work of a project; an Event about an Event (or
    // an Attempt, whose owner has its own) would only repeat it.
    if (ns.empty() || kind == "Event" || kind == "Attempt") return;
    std::string uid = text(obj, {"metadata", "uid"});
    std::string phase = text(obj, {"status", "phase"});
    {
      // The lock covers only the phase map and is released before record calls the server.
      std::lock_guard lk(mu_);
      if (type == "DELETED") {
        phases_.erase(uid);
        return;
      }
      // A first sight makes an empty entry, so Pending, Pending, Running gives two Events. An
      // empty phase leaves the entry as it was.
      auto& last = phases_[uid];
      if (phase.empty() || phase == last) return;
      last = phase;
    }
    record(obj, kind, ns, phase);
  }

 private:
  void record(const json& obj, const std::string& kind, const std::string& ns, const std::string& phase) {
    std::string name = text(obj, {"metadata", "name"});
    bool failed = phase == "Failed";
    std::string message = fmt::format("{} {} is {}", kind, name, phase);
    if (std::string why = text(obj, {"status", "message"}); !why.empty() && (failed || phase == "Cancelled")) {
      message += ": " + why;
    }
    std::string now = server_.timestamp();
    json event = {{"apiVersion", "kelvo.dev/v1"},
                  {"kind", "Event"},
                  // A counter of fixed width: the names sort in the order
                  // the events were recorded, as listings show them.
                  {"metadata", {{"name", fmt::format("{}.{:016x}", name, ++seq_)}, {"namespace", ns}}},
                  {"involvedObject",
                   {{"apiVersion", obj.value("apiVersion", "")},
                    {"kind", kind},
                    {"name", name},
                    {"namespace", ns},
                    {"uid", text(obj, {"metadata", "uid"})}}},
                  {"type", failed ? "Warning" : "Normal"},
                  {"reason", phase},
                  {"message", message},
                  {"firstTime", now},
                  {"lastTime", now},
                  {"count", 1},
                  {"source", {{"component", "kelvo-emulator"}}}};
    (void)server_.put(event);
  }

  Server& server_;
  std::mutex mu_;
  std::map<std::string, std::string> phases_;  // uid -> the phase last recorded
  // Atomic because record runs outside mu_.
  std::atomic<std::uint64_t> seq_{0};
};

}  // namespace

void installEvents(Server& s) {
  (void)s.module<Recorder>([&] {
    auto recorder = std::make_shared<Recorder>(s);
    // The weak pointer leaves ownership with the server's module table; once the Recorder is gone,
    // later changes are ignored.
    s.observe([weak = std::weak_ptr<Recorder>(recorder)](const std::string& type, const json& obj) {
      if (auto r = weak.lock()) r->seen(type, obj);
    });
    return recorder;
  });
}

}  // namespace kelvo::emulator
