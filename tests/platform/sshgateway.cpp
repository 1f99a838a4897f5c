/*
 * Registers SSH public keys and answers the WebSocket upgrades of SSH tunnels on an emulated API
 * server. installSSHGateway puts two routes on the server, and an observer when a host key is
 * given; the routes share one State with the returned handle, whose counters show what they did.
 * An upgrade passes path, header and object checks, then the 503 answers still due to a Workspace
 * that is not Running, and ends in a Reply naming the bridge or tunnel peer.
 */
#include "tests/platform/sshgateway.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "internal/codec/base64.h"
#include "internal/digest/digest.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

// mu guards the map and both counters. opts is filled before the routes are registered and only
// read afterwards, so installSSHGateway reads it without the lock.
struct SSHGateway::State {
  mutable std::mutex mu;
  SSHGatewayOptions opts;
  std::map<std::string, int> starts;  // Workspace → 503 answers given
  std::size_t tunnels = 0;
  std::size_t starting = 0;
};

std::size_t SSHGateway::tunnels() const {
  std::lock_guard lk(state->mu);
  return state->tunnels;
}

std::size_t SSHGateway::starting() const {
  std::lock_guard lk(state->mu);
  return state->starting;
}

namespace {

using json = nlohmann::json;

std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  std::stringstream ss(path);
  std::string seg;
  while (std::getline(ss, seg, '/')) {
    if (!seg.empty()) out.push_back(seg);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// Only the second word is hashed, so a changed comment at the end of the line leaves the
// fingerprint as it was. A missing or undecodable second word gives "", which the key route turns
// into a 422.
std::string fingerprintOf(const std::string& publicKey) {
  std::istringstream in(publicKey);
  std::string type, data;
  in >> type >> data;
  if (data.empty()) return "";
  auto wire = codec::unbase64(data);
  if (!wire) return "";
  return "SHA256:" + codec::base64Raw(digest::sha256(*wire));
}

SSHGateway installSSHGateway(Server& server, SSHGatewayOptions o) {
  auto st = std::make_shared<SSHGateway::State>();
  st->opts = std::move(o);
  Server* srv = &server;

  server.route("POST", "/apis/kelvo.dev/v1/sshkeys", [st, srv](const Request& req) -> std::optional<Reply> {
    if (req.path != "/apis/kelvo.dev/v1/sshkeys") return std::nullopt;
    // Parsing without exceptions gives a discarded value on bad JSON; that is no object either, so
    // both cases end in the 400.
    auto obj = json::parse(req.body, nullptr, false);
    if (!obj.is_object()) return replyStatus(400, "BadRequest", "the body is not a JSON object");
    std::string name = obj["metadata"].value("name", "");
    std::string key = obj["spec"].value("publicKey", "");
    std::string fp = fingerprintOf(key);
    if (name.empty() || fp.empty()) return replyStatus(422, "Invalid", "spec.publicKey: not an SSH public key");
    if (srv->get("kelvo.dev/v1", "SSHKey", "", name)) {
      return replyStatus(409, "AlreadyExists", "sshkeys.kelvo.dev \"" + name + "\" already exists");
    }
    obj["status"] = {{"fingerprint", fp}};
    if (auto put = srv->put(obj); !put) return replyStatus(422, "Invalid", put.error().what());
    // The lock keeps the lines of concurrent registrations from mixing in the file, and the key is
    // appended only after the store took the object.
    std::lock_guard lk(st->mu);
    if (!st->opts.authorizedKeys.empty()) {
      std::ofstream out(st->opts.authorizedKeys, std::ios::app);
      out << key;
      if (!key.empty() && key.back() != '\n') out << '\n';
    }
    return replyJSON(201, *srv->get("kelvo.dev/v1", "SSHKey", "", name));
  });

  server.route("GET", "/apis/kelvo.dev/v1/namespaces/", [st, srv](const Request& req) -> std::optional<Reply> {
    // /apis/kelvo.dev/v1/namespaces/NS/(workspaces|reservedhosts)/NAME/ssh
    auto seg = segments(req.path);
    // In /apis/kelvo.dev/v1/namespaces/team/workspaces/web/ssh, team is part 4, workspaces 5, web
    // 6 and ssh 7.
    if (seg.size() != 8 || seg[7] != "ssh" || (seg[5] != "workspaces" && seg[5] != "reservedhosts")) {
      return std::nullopt;
    }
    if (!equalFold(req.header("Upgrade"), "websocket")) return replyStatus(400, "BadRequest", "the SSH gateway speaks WebSocket");
    if (!req.header("Sec-WebSocket-Protocol").empty()) {
      return replyStatus(400, "BadRequest", "the SSH gateway takes no subprotocol");
    }
    const std::string& ns = seg[4];
    const std::string& name = seg[6];
    bool workspace = seg[5] == "workspaces";
    auto obj = srv->get("kelvo.dev/v1", workspace ? "Workspace" : "ReservedHost", ns, name);
    if (!obj) return replyStatus(404, "NotFound", seg[5] + ".kelvo.dev \"" + name + "\" not found");
    std::lock_guard lk(st->mu);
    if (workspace) {
      if ((*obj)["spec"].value("state", "") == "Stopped") {
        return replyStatus(409, "Conflict", "workspace " + name + " was stopped by its owner");
      }
      std::string phase = (*obj)["status"].is_object() ? (*obj)["status"].value("phase", "") : "";
      if (phase != "Running") {
        int& given = st->starts[ns + "/" + name];
        // With startingAnswers 2, the first two upgrades raise given to 1 and 2 and get a 503; the
        // third finds 2 < 2 false, marks the Workspace Running and goes on.
        if (given < st->opts.startingAnswers) {
          ++given;
          ++st->starting;
          Reply r = replyStatus(503, "ServiceUnavailable", "Workspace " + name + " is starting.");
          r.headers.push_back({"Retry-After", st->opts.retryAfter});
          return r;
        }
        (*obj)["status"]["phase"] = "Running";
        (void)srv->put(*obj);
      }
    }
    if (st->opts.target.empty() && st->opts.bridge.empty()) {
      return replyStatus(502, "BadGateway", "this emulator has no SSH bridge");
    }
    ++st->tunnels;
    Reply r;
    if (!st->opts.bridge.empty()) {
      r.bridge = st->opts.bridge;
    } else {
      r.tunnel = st->opts.target;
    }
    return r;
  });

  if (!st->opts.hostKey.empty()) {
    std::string key = st->opts.hostKey;
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    std::string domain = st->opts.hostDomain;
    server.observe([srv, key, domain](const std::string& type, const json& obj) {
      if (type == "DELETED" || obj.value("kind", "") != "Workspace") return;
      const json& status = obj.contains("status") && obj["status"].is_object() ? obj["status"] : json::object();
      // The update below causes another change event; that one has connect and stops here, so the
      // observer does not feed itself.
      if (status.value("phase", "") != "Running" || status.contains("connect")) return;
      const std::string ns = obj["metadata"].value("namespace", "");
      const std::string name = obj["metadata"].value("name", "");
      (void)srv->update("kelvo.dev/v1", "Workspace", ns, name, [&](json& w) {
        // Checked again on the stored object, which may have gained connect since the event was
        // queued.
        if (!w["status"].contains("connect")) {
          // Workspace web in team gets the host web.team.acme.kelvo with the default domain.
          w["status"]["connect"] = {{"ssh", {{"host", name + "." + ns + "." + domain}, {"hostKey", key}}}};
        }
      });
    });
  }
  return SSHGateway{st};
}

}  // namespace kelvo::emulator
