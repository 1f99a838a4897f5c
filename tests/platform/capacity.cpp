/*
 * Adds the subresources of pools and cloud accounts to the emulator as two prefix routes. A
 * request's path is split into object name and subresource, the object is looked up in the
 * server's store, the query or body is checked, and the answer comes from a report a test has set
 * or else from a plain one built on the spot. A route that returns nullopt declines the request,
 * which the server then offers to later routes and finally to its store. Tests and routes share
 * one Impl, whose mutex guards the reports and the credentials.
 */
#include "tests/platform/capacity.h"

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

using nlohmann::json;
using namespace std::chrono_literals;

// Owned jointly by the Capacity handle and both route handlers through shared_ptr, so it lives
// until the last of them is destroyed.
struct Capacity::Impl {
  explicit Impl(Server& s) : server(s) {}

  Server& server;
  // Guards both maps: tests set and read them while routes answer on other threads.
  mutable std::mutex mu;
  // Keyed by resource, object name and subresource, for example ("pools", "a", "forecast").
  std::map<std::tuple<std::string, std::string, std::string>, std::string> reports;
  std::map<std::string, std::string> credentials;

  // Returns a copy, so the caller can parse or send the body after the lock is released.
  std::optional<std::string> report(const std::string& resource, const std::string& name, const std::string& sub) {
    std::lock_guard lk(mu);
    auto it = reports.find({resource, name, sub});
    if (it == reports.end()) return std::nullopt;
    return it->second;
  }
};

// Neither the body nor the object's existence is checked here. The routes look the object up
// first, so a report for an object that is not in the store still gets a 404.
void Capacity::setReport(const std::string& resource, const std::string& name, const std::string& sub,
                         std::string body) {
  std::lock_guard lk(impl_->mu);
  impl_->reports[{resource, name, sub}] = std::move(body);
}

// The text is the request body exactly as PUT, and nullopt until a PUT for the account has passed
// accountRoute's checks.
std::optional<std::string> Capacity::credentials(const std::string& account) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->credentials.find(account);
  if (it == impl_->credentials.end()) return std::nullopt;
  return it->second;
}

namespace {

constexpr std::string_view kGroupPath = "/apis/kelvo.dev/v1/";

Reply notFound(const std::string& resource, const std::string& name) {
  return replyStatus(404, "NotFound", fmt::format("{}.kelvo.dev \"{}\" not found", resource, name));
}

// "/apis/kelvo.dev/v1/RESOURCE/NAME/SUB" to (NAME, SUB) for one of the
// organisation-level resources.
std::optional<std::pair<std::string, std::string>> subOf(const std::string& path, std::string_view resource) {
  // For "pools", "/apis/kelvo.dev/v1/pools/a/forecast" leaves the rest "a/forecast", which splits
  // at index 1 into ("a", "forecast").
  std::string prefix = std::string(kGroupPath) + std::string(resource) + "/";
  if (!path.starts_with(prefix)) return std::nullopt;
  std::string rest = path.substr(prefix.size());
  auto slash = rest.find('/');
  // "a" alone is the object itself and has no subresource, so the route declines it and the store
  // can answer.
  if (slash == std::string::npos || slash == 0) return std::nullopt;
  std::string sub = rest.substr(slash + 1);
  // Exactly one segment may follow the name: "a/" and "a/b/c" are both declined.
  if (sub.empty() || sub.find('/') != std::string::npos) return std::nullopt;
  return std::make_pair(rest.substr(0, slash), sub);
}

// A window such as 24h, 90m or 7d (days are the platform's own unit).
std::optional<Duration> window(const std::string& text) {
  // "7d" parses the 7 and gives 168h. A lone "d" has no number before it and goes on to
  // parseDuration.
  if (text.size() > 1 && text.back() == 'd') {
    auto days = gotext::parseInt(std::string_view(text).substr(0, text.size() - 1));
    if (!days || *days < 0) return std::nullopt;
    return std::chrono::hours(24 * *days);
  }
  auto d = gotext::parseDuration(text);
  if (!d) return std::nullopt;
  return *d;
}

// Builds the report for a pool without a stored one. poolRoute calls it only after checking the
// subresource and the query, and the code below relies on that.
json poolReport(const json& pool, const std::string& sub, const Request& req) {
  const json status = pool.value("status", json::object());
  if (sub == "utilization") {
    const json u = status.value("utilization", json::object());
    std::string w = req.queryValue("window");
    Duration d = 24h;
    // Dereferenced without a test because poolRoute has already refused a utilization window that
    // does not parse.
    if (!w.empty()) d = *window(w);
    return {{"kind", "PoolUtilizationReport"},
            {"apiVersion", "kelvo.dev/v1"},
            {"summary", {{"window", gotext::formatDuration(d)}, {"gpuPercent", u.value("gpuPercent", 0)}}},
            {"ledger", {{"busy", "0"}, {"kelvo", "0"}, {"idle", "0"}, {"offline", "0"}}}};
  }
  // Only "24h" gives the short horizon; both "7d" and no horizon give 168h0m0s. A missing
  // generatedTime is sent as null.
  if (sub == "forecast") {
    const json f = status.value("forecast", json::object());
    json out = {{"kind", "PoolForecast"},
                {"apiVersion", "kelvo.dev/v1"},
                {"horizon", req.queryValue("horizon") == "24h" ? "24h0m0s" : "168h0m0s"},
                {"generatedTime", f.value("generatedTime", json())},
                {"modelVersion", "emulator"},
                {"peakDemandGPUs", f.value("peakDemandGPUs", json{{"p50", 0}, {"p90", 0}})},
                {"slots", json::array()}};
    // Unlike generatedTime, the key is left out altogether when the pool's status has none.
    if (f.contains("shortfallTime")) out["shortfallTime"] = f["shortfallTime"];
    return out;
  }
  // Only recommendations are left here, and without a stored report the list is empty.
  return {{"items", json::array()}};
}

// The checks run in a fixed order: path, object, query, then stored report. A missing pool
// therefore gives 404 even with a bad query, and a bad query gives 400 even when a report is
// stored.
std::optional<Reply> poolRoute(Capacity::Impl& c, const Request& req) {
  auto at = subOf(req.path, "pools");
  if (!at) return std::nullopt;
  const auto& [name, sub] = *at;
  if (sub != "utilization" && sub != "forecast" && sub != "recommendations") return std::nullopt;
  auto pool = c.server.get("kelvo.dev/v1", "Pool", "", name);
  if (!pool) return notFound("pools", name);
  // Other subresources ignore the window. The upper limit is inclusive: 30d is 720h and passes,
  // 31d is 744h and is refused.
  if (std::string w = req.queryValue("window"); sub == "utilization" && !w.empty()) {
    auto d = window(w);
    if (!d || *d <= 0s || *d > std::chrono::hours(24 * 30)) {
      return replyStatus(400, "BadRequest", fmt::format("window {} must be from 1h to 30d", gotext::quote(w)));
    }
  }
  if (std::string h = req.queryValue("horizon"); sub == "forecast" && !h.empty() && h != "24h" && h != "7d") {
    return replyStatus(400, "BadRequest", fmt::format("horizon {} must be 24h or 7d", gotext::quote(h)));
  }
  std::string state = req.queryValue("state");
  if (sub == "recommendations" && !state.empty() && state != "Open" && state != "Dismissed" && state != "Actioned" &&
      state != "Expired") {
    return replyStatus(400, "BadRequest",
                       fmt::format("state {} must be Open, Dismissed, Actioned or Expired", gotext::quote(state)));
  }
  if (auto stored = c.report("pools", name, sub)) {
    if (sub == "recommendations" && !state.empty()) {
      // Parsing without exceptions yields a discarded value for malformed text. That is not an
      // object, so such a body is sent unfiltered below.
      json body = json::parse(*stored, nullptr, false);
      if (body.is_object() && body.contains("items") && body["items"].is_array()) {
        // Entries that are not objects or have another state are dropped; the body's other fields
        // stay as stored.
        json kept = json::array();
        for (const auto& item : body["items"]) {
          if (item.is_object() && item.value("state", "") == state) kept.push_back(item);
        }
        body["items"] = kept;
        return replyJSON(200, body);
      }
    }
    Reply r;
    r.body = *stored;
    return r;
  }
  return replyJSON(200, poolReport(*pool, sub, req));
}

std::optional<Reply> accountRoute(Capacity::Impl& c, const Request& req) {
  auto at = subOf(req.path, "cloudaccounts");
  if (!at) return std::nullopt;
  const auto& [name, sub] = *at;
  // Each subresource takes a single method. Any other pairing, such as GET on credentials, is
  // declined rather than refused here.
  const bool inventory = sub == "inventory" && req.method == "GET";
  const bool onboarding = sub == "onboarding" && req.method == "POST";
  const bool credentials = sub == "credentials" && req.method == "PUT";
  if (!inventory && !onboarding && !credentials) return std::nullopt;
  auto account = c.server.get("kelvo.dev/v1", "CloudAccount", "", name);
  if (!account) return notFound("cloudaccounts", name);
  std::string provider = (*account)["spec"].value("provider", "");

  if (inventory) {
    std::string resource = req.queryValue("resource");
    if (!resource.empty() && resource != "instances" && resource != "gpus" && resource != "spend") {
      return replyStatus(400, "BadRequest",
                         fmt::format("resource {} must be instances, gpus or spend", gotext::quote(resource)));
    }
    // The stored inventory is the same for every resource value, but an unknown value has been
    // refused by now.
    if (auto stored = c.report("cloudaccounts", name, "inventory")) {
      Reply r;
      r.body = *stored;
      return r;
    }
    return replyJSON(200, {{"kind", "CloudAccountInventory"},
                           {"apiVersion", "kelvo.dev/v1"},
                           {"metadata", json::object()},
                           {"resource", resource.empty() ? "instances" : resource}});
  }
  if (onboarding) {
    if (provider != "AWS" && provider != "GCP" && provider != "Azure") {
      return replyStatus(400, "BadRequest", fmt::format("cloudaccount/{} is a {} account: onboarding is for AWS, GCP and Azure accounts", name, provider));
    }
    return replyJSON(200, {{"provider", provider},
                           {"account", name},
                           {"steps", json::array({"Open the console <Clouds> page & follow the steps",
                                                  "Run the execute " + std::string(provider == "AWS" ? "stack" : "script")})}});
  }
  // Malformed JSON becomes a discarded value instead of an exception and so ends in the 400 below.
  json body = json::parse(req.body, nullptr, false);
  // {"a": "x"} passes and {"a": 1} does not. An empty object has no value to fail the test and is
  // accepted.
  bool texts = body.is_object();
  if (texts) {
    for (const auto& [k, v] : body.items()) texts = texts && v.is_string();
  }
  if (!texts) return replyStatus(400, "BadRequest", "credentials must be a JSON object of texts");
  {
    // Stored only after all checks, so a refused PUT leaves the earlier credentials in place.
    std::lock_guard lk(c.mu);
    c.credentials[name] = req.body;
  }
  Reply r;
  r.status = 204;
  // A 204 has no body, so it names no content type either.
  r.contentType.clear();
  return r;
}

}  // namespace

// The factory registers the routes while the module is being made, so later calls return the same
// controls without adding the routes again.
Capacity& capacity(Server& s) {
  return *s.module<Capacity>([&] {
    auto impl = std::make_shared<Capacity::Impl>(s);
    // Registered for all methods; anything but GET is declined so that it can reach the store.
    s.route("", std::string(kGroupPath) + "pools/", [impl](const Request& req) -> std::optional<Reply> {
      if (req.method != "GET") return std::nullopt;
      return poolRoute(*impl, req);
    });
    s.route("", std::string(kGroupPath) + "cloudaccounts/", [impl](const Request& req) {
      return accountRoute(*impl, req);
    });
    return std::make_shared<Capacity>(impl);
  });
}

void installCapacity(Server& s) { (void)capacity(s); }

}  // namespace kelvo::emulator
