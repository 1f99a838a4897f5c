/*
 * Plugs the emulator's API keys, enrollment tokens, ServiceAccount tokens, invites and members
 * into a Server. The create hooks and routes share one Impl, set up by access(); they return a
 * Reply to answer a request themselves and an empty optional to let the server carry on. Keys for
 * APIKeys and ServiceAccounts go through mint, which registers them with the server and counts
 * them. A mutex guards the name-to-key map that revoke needs, while the counter is atomic and does
 * without it.
 */
#include "tests/platform/access.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAPI = "kelvo.dev/v1";
constexpr std::string_view kProjects = "/apis/kelvo.dev/v1/namespaces/";
constexpr auto kTokenLifetime = 2160h;  // 90 days
constexpr auto kTokenLimit = 8760h;
constexpr auto kInviteLifetime = 168h;

// Gives two hex digits per random byte, so randomHex(20) yields 40 characters.
std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  return codec::hex(raw);
}

// Walks nested objects by pointer, without copying them. A missing key, a non-object on the way or
// a value that is not a string gives "", so callers cannot tell these from a field that is present
// but empty.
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

Reply invalid(const std::string& kind, const std::string& name, const std::string& field, const std::string& message) {
  StatusExtras ex;
  ex.fix = "fix the listed fields; `kelvo explain <kind>.<field>` documents each one";
  ex.causes.emplace_back(field, "FieldValueInvalid", message);
  Reply r;
  r.status = 422;
  r.body = statusBody(422, "Invalid", fmt::format("{}.kelvo.dev {:?} is invalid: {}: {}", kind, name, field, message), ex);
  return r;
}

}  // namespace

struct Access::Impl {
  explicit Impl(Server& s) : server(s) {}
  Server& server;
  std::atomic<std::size_t> minted{0};
  std::mutex mu;
  std::map<std::string, std::string> keysByName;  // APIKey name -> its key

  // The key is registered before it is returned, so it can already sign in when the client reads
  // the answer.
  std::string mint(const std::string& prefix, const std::string& user) {
    std::string key = prefix + randomHex(20);
    server.acceptToken({key, user});
    minted++;
    return key;
  }

  // An API key: made with its key, which only this answer shows.
  std::optional<Reply> createKey(const Request& req, json& obj, json& answerOnly, bool dryRun) {
    // A dry run leaves before mint, so no key becomes valid, the counter stays put and the object
    // gets no status.
    if (dryRun) return std::nullopt;
    std::string user = req.principal.empty() ? "anonymous" : req.principal;
    std::string key = mint("kelvo_", user);
    {
      std::lock_guard lk(mu);
      keysByName[text(obj, {"metadata", "name"})] = key;
    }
    // The object itself keeps 12 characters to recognise the key by: "kelvo_" and the first six
    // hex digits. The full key goes into answerOnly instead.
    obj["status"] = {{"prefix", key.substr(0, 12)}, {"user", user}};
    answerOnly["status"] = {{"token", key}};
    return std::nullopt;
  }

  // Revokes the key of an API key that is deleted; the store deletes it.
  void revoke(const std::string& name) {
    std::lock_guard lk(mu);
    // An unknown name is a no-op, and erasing the entry makes a second delete of the same name one
    // too.
    if (auto it = keysByName.find(name); it != keysByName.end()) {
      server.revokeToken(it->second);
      keysByName.erase(it);
    }
  }

  // An enrollment token: its install command, shown once, and its expiry.
  std::optional<Reply> createEnrollment(json& obj, json& answerOnly, bool dryRun) {
    std::string name = text(obj, {"metadata", "name"});
    // text gives "" for an absent or non-string ttl, so both fall back to 24h.
    auto ttl = gotext::parseDuration(text(obj, {"spec", "ttl"}).empty() ? "24h" : text(obj, {"spec", "ttl"}));
    // Both ends are allowed: 1m and 24h pass, while 59s and 25h get the 422.
    if (!ttl || *ttl < 1min || *ttl > 24h) {
      return invalid("EnrollmentToken", name, "spec.ttl", "Invalid value: must be from 1m0s to 24h0m0s");
    }
    auto expires = server.clock().now() + *ttl;
    obj["status"] = {{"phase", "Active"}, {"expirationTime", rfc3339Of(expires)}};
    // The status above is filled in for dry runs too, but a token is made just for a real create.
    // It does not go through mint, so it is not counted in minted.
    if (!dryRun) {
      answerOnly["status"] = {{"installCommand", fmt::format("curl -fsSL {}/install/node.sh | sudo sh -s -- --token {}",
                                                             server.baseURL(), "etok_" + randomHex(16))}};
    }
    return std::nullopt;
  }

  // The path must start with kProjects, the prefix this handler is registered under, because that
  // many characters are cut off unchecked.
  std::optional<Reply> serviceAccountToken(const Request& req) {
    // /apis/kelvo.dev/v1/namespaces/NS/serviceaccounts/NAME/tokens
    std::string rest = req.path.substr(kProjects.size());
    std::vector<std::string> seg;
    // The <= lets a trailing slash yield a last, empty segment: "ns1/serviceaccounts/bot/tokens"
    // gives four segments, the same text with "/" at the end gives five and is not matched below.
    for (std::size_t at = 0; at <= rest.size();) {
      auto slash = rest.find('/', at);
      if (slash == std::string::npos) slash = rest.size();
      seg.push_back(rest.substr(at, slash - at));
      at = slash + 1;
    }
    if (seg.size() != 4 || seg[1] != "serviceaccounts" || seg[3] != "tokens") return std::nullopt;
    const std::string& ns = seg[0];
    const std::string& name = seg[2];
    if (!server.get(kAPI, "ServiceAccount", ns, name)) {
      return replyStatus(404, "NotFound", fmt::format("serviceaccounts {:?} not found", name));
    }
    // No body means no options, so it counts as {}. With exceptions off, bad JSON parses to a
    // discarded value, which is not an object and gets the 400.
    json body = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (!body.is_object()) return replyStatus(400, "BadRequest", "the body is not a JSON object");
    Duration lifetime = kTokenLifetime;
    if (auto d = body.find("duration"); d != body.end()) {
      // Starting out as a failure sends a non-string duration to the same 422 as an unparsable
      // one.
      Result<Duration> parsed = fail(newError("the duration is not a text"));
      if (d->is_string()) parsed = gotext::parseDuration(d->get<std::string>());
      // 8760h itself passes; 0s does not.
      if (!parsed || *parsed <= Duration::zero() || *parsed > kTokenLimit) {
        return invalid("TokenRequest", name, "duration", "Invalid value: must be positive and at most 8760h0m0s");
      }
      lifetime = *parsed;
    }
    // For account bot in ns1 the user is "system:serviceaccount:ns1:bot". The token is not entered
    // in keysByName, so revoke does not reach it.
    std::string token = mint("kelvo_sa_", "system:serviceaccount:" + ns + ":" + name);
    return replyJSON(201, json{{"token", token}, {"expirationTime", rfc3339Of(server.clock().now() + lifetime)}});
  }

  std::optional<Reply> invite(const Request& req) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return replyStatus(400, "BadRequest", "the body is not a JSON object");
    // A whole Invite object is the store's to create.
    if (body.contains("kind") || body.contains("metadata")) return std::nullopt;
    std::string email = body.value("email", "");
    if (email.empty() || email.find('@') == std::string::npos) {
      return invalid("Invite", "", "email", fmt::format("Invalid value: {:?}: an e-mail address", email));
    }
    std::string role = body.value("role", "Member");
    static const std::vector<std::string> roles{"Owner", "Admin", "Member", "Viewer"};
    // The match is case-sensitive, so "member" gets the 422; a role left out has already become
    // "Member".
    if (std::find(roles.begin(), roles.end(), role) == roles.end()) {
      StatusExtras ex;
      std::string message = fmt::format("Unsupported value: {:?}: supported values: \"Owner\", \"Admin\", \"Member\", \"Viewer\"", role);
      ex.causes.emplace_back("role", "FieldValueNotSupported", message);
      Reply r;
      r.status = 422;
      r.body = statusBody(422, "Invalid", "Invite.kelvo.dev is invalid: role: " + message, ex);
      return r;
    }
    json spec = {{"email", email}, {"role", role}};
    // Without an array here, the spec has no projects field at all.
    if (body.contains("projects") && body["projects"].is_array()) spec["projects"] = body["projects"];
    std::string name = "inv-" + randomHex(4);
    json obj = {{"apiVersion", kAPI},
                {"kind", "Invite"},
                {"metadata", {{"name", name}, {"labels", {{"kelvo.dev/created-by", req.principal}}}}},
                {"spec", spec},
                {"status", {{"phase", "Pending"}, {"expirationTime", rfc3339Of(server.clock().now() + kInviteLifetime)}}}};
    // The Invite is read back so that the answer is the object as the store holds it; the
    // dereference relies on put having succeeded.
    if (auto st = server.put(obj); !st) return replyStatus(500, "InternalError", st.error().what());
    return replyJSON(201, *server.get(kAPI, "Invite", "", name));
  }

  void members() {
    for (const auto& p : server.options().tokens) {
      // Leaves an existing Member unchanged, and lets several start tokens name the same user.
      if (server.get(kAPI, "Member", "", p.user)) continue;
      (void)server.put({{"apiVersion", kAPI},
                        {"kind", "Member"},
                        {"metadata", {{"name", p.user}}},
                        {"spec", {{"role", "Owner"}}},
                        {"status", {{"user", {{"id", p.user}, {"email", p.user + "@example.com"}}}, {"role", "Owner"}}}});
    }
  }

  static std::string rfc3339Of(TimePoint t) { return rfc3339(std::chrono::system_clock::to_time_t(t)); }
};

std::size_t Access::minted() const { return impl_->minted; }

namespace {

// controls holds a bare pointer to the Impl; the shared_ptr beside it keeps that target alive as
// long as the module.
struct AccessModule {
  std::shared_ptr<Access::Impl> impl;
  Access controls;
};

}  // namespace

// Each handler captures the shared_ptr by value, so the Impl lives as long as any of them. The
// Impl refers to s by reference, so s must outlive its use.
Access& access(Server& s) {
  return s.module<AccessModule>([&] {
    auto impl = std::make_shared<Access::Impl>(s);
    s.onCreate(kAPI, "APIKey", [impl](const Request& req, json& obj, json& answerOnly, bool dryRun) {
      return impl->createKey(req, obj, answerOnly, dryRun);
    });
    s.onCreate(kAPI, "EnrollmentToken", [impl](const Request&, json& obj, json& answerOnly, bool dryRun) {
      return impl->createEnrollment(obj, answerOnly, dryRun);
    });
    s.route("DELETE", "/apis/kelvo.dev/v1/apikeys/", [impl](const Request& req) -> std::optional<Reply> {
      std::string name = req.path.substr(std::string("/apis/kelvo.dev/v1/apikeys/").size());
      // A dry run, an empty name or a longer path revokes nothing. In each case the empty return
      // leaves the deletion itself to the store.
      if (!name.empty() && name.find('/') == std::string::npos && req.queryValue("dryRun").empty()) impl->revoke(name);
      return std::nullopt;
    });
    s.route("POST", std::string(kProjects), [impl](const Request& req) { return impl->serviceAccountToken(req); });
    s.route("POST", "/apis/kelvo.dev/v1/invites", [impl](const Request& req) -> std::optional<Reply> {
      // Asks for the exact path, so that a longer one such as .../invites/inv-1 is not taken for a
      // new invite.
      if (req.path != "/apis/kelvo.dev/v1/invites") return std::nullopt;
      return impl->invite(req);
    });
    impl->members();
    return std::make_shared<AccessModule>(AccessModule{impl, Access(*impl)});
  })->controls;
}

}  // namespace kelvo::emulator
