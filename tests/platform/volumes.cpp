/*
 * Answers upload and revision requests for Volumes from lists kept in memory. handle() splits the
 * path, checks that the Volume exists, then holds one mutex while open() or commit() runs. A Write
 * session remembers the revision it started from, and its commit is accepted while that is still
 * the latest, so numbers rise by one. Snapshot contents do not pass through here, just their IDs
 * and sizes. volumes() gives the same Impl to the HTTP route and to the Volumes object that tests
 * read.
 */
#include "tests/platform/volumes.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "internal/codec/base64.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/bucket.h"
#include "tests/platform/emulator.h"

namespace kelvo::emulator {

using nlohmann::json;

namespace {

constexpr std::string_view kProjects = "/apis/kelvo.dev/v1/namespaces/";

struct Session {
  std::string ns, name, mode;
  std::int32_t base = 0;  // the revision it started from
  // Set by a successful commit; the session stays in the map, and a second PUT for it gets 404.
  bool committed = false;
};

}  // namespace

struct Volumes::Impl {
  Impl(Server& s, VolumeStore st) : server(s), store(std::move(st)) {}
  Server& server;
  VolumeStore store;
  // Guards revs, sessions and next. committed() calls server.update with it held, so nothing that
  // runs inside that call may lock it again.
  mutable std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::vector<VolumeRevisionInfo>> revs;
  std::map<std::string, Session> sessions;
  int next = 1;

  // The caller holds mu. 0 stands for a Volume without revisions, so the first one gets number 1.
  std::int32_t latestLocked(const std::string& ns, const std::string& name) const {
    auto it = revs.find({ns, name});
    return it == revs.end() || it->second.empty() ? 0 : it->second.back().revision;
  }

  // Records a new latest revision in the Volume's status.
  void committed(const std::string& ns, const std::string& name, const VolumeRevisionInfo& rev) {
    (void)server.update("kelvo.dev/v1", "Volume", ns, name, [&](json& o) {
      // A missing status appears here as null and is replaced by an object before its fields are
      // set.
      json& st = o["status"];
      if (!st.is_object()) st = json::object();
      st["revision"] = rev.revision;
      st["lastCommitTime"] = rev.time;
      st["used"] = std::to_string(rev.bytes);
    });
  }

  VolumeRevisionInfo revision(std::int32_t number, std::string snapshot, std::int64_t bytes, std::int64_t files,
                              std::string origin, const Request& req) const {
    return {number, std::move(snapshot), bytes, files, server.timestamp(), std::move(origin), req.principal};
  }

  // Between Volumes, just the prefix and the repository key differ; endpoint, bucket and
  // credentials come from the shared store.
  json grant(const std::string& ns, const std::string& name) const {
    return {{"endpoint", store.endpoint},
            {"region", store.region},
            {"bucket", store.bucket},
            {"prefix", Volumes::prefix(ns, name)},
            {"credentials", {{"accessKeyId", store.accessKeyID}, {"secretAccessKey", store.secretAccessKey}}},
            {"repositoryKey", codec::base64(Volumes::repositoryKey(ns, name))},
            {"expirationTime", "2030-01-01T00:00:00Z"}};
  }

  // nullopt means the path is not one of these; once the path matches, a missing Volume is a 404
  // from here.
  std::optional<Reply> handle(const Request& req) {
    // /apis/kelvo.dev/v1/namespaces/NS/volumes/NAME/{uploads[/ID],revisions}
    if (!req.path.starts_with(kProjects)) return std::nullopt;
    std::vector<std::string> parts;
    std::string rest = req.path.substr(kProjects.size());
    // "team/volumes/data/uploads/up-3" gives five parts. The <= keeps an empty last part after a
    // trailing slash, so "uploads/" has five parts too and does not count as a POST to "uploads".
    for (std::size_t at = 0; at <= rest.size();) {
      auto slash = rest.find('/', at);
      if (slash == std::string::npos) slash = rest.size();
      parts.push_back(rest.substr(at, slash - at));
      at = slash + 1;
    }
    if (parts.size() < 4 || parts[1] != "volumes") return std::nullopt;
    const std::string& ns = parts[0];
    const std::string& name = parts[2];
    const std::string& sub = parts[3];
    if (sub != "uploads" && sub != "revisions") return std::nullopt;
    if (!server.get("kelvo.dev/v1", "Volume", ns, name)) {
      return replyStatus(404, "NotFound", fmt::format("volumes.kelvo.dev \"{}\" not found", name));
    }
    // Held until the reply is built, so that no other commit can come between reading the latest
    // revision and appending the next.
    std::lock_guard lk(mu);
    if (sub == "revisions" && parts.size() == 4 && req.method == "GET") {
      json items = json::array();
      auto& list = revs[{ns, name}];
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        json item = {{"revision", it->revision},
                     {"time", it->time.empty() ? server.timestamp() : it->time},
                     {"size", it->bytes},
                     {"files", it->files},
                     {"origin", it->origin.empty() ? "upload" : it->origin}};
        if (!it->createdBy.empty()) item["createdBy"] = it->createdBy;
        items.push_back(std::move(item));
      }
      return replyJSON(200, {{"items", items}});
    }
    if (sub != "uploads") return std::nullopt;
    if (parts.size() == 4 && req.method == "POST") return open(ns, name, req);
    if (parts.size() == 5 && req.method == "PUT") return commit(ns, name, parts[4], req);
    return replyStatus(405, "MethodNotAllowed", "method not allowed");
  }

  Reply open(const std::string& ns, const std::string& name, const Request& req) {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // ends in the 400 below.
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("mode")) return replyStatus(400, "BadRequest", "mode is required");
    std::string mode = body["mode"].get<std::string>();
    auto& list = revs[{ns, name}];
    std::string id = fmt::format("up-{}", next++);
    json out = {{"id", id}, {"mode", mode}, {"phase", "Open"}};
    // Clear needs no later PUT: with latest at 3 it appends an empty revision 4 and returns,
    // storing no session and giving no grant.
    if (mode == "Clear") {
      std::int32_t r = latestLocked(ns, name) + 1;
      list.push_back(revision(r, "", 0, 0, "clear", req));
      committed(ns, name, list.back());
      out["phase"] = "Committed";
      out["revision"] = r;
      return replyJSON(201, out);
    }
    if (mode != "Write" && mode != "Read") return replyStatus(400, "BadRequest", "mode must be Write, Read or Clear");
    std::int32_t base = latestLocked(ns, name);
    // A Read may name an older revision; 0, the state before the first one, is accepted too. A
    // Write starts from the latest whatever the body says.
    if (mode == "Read" && body.contains("revision")) {
      base = body["revision"].get<std::int32_t>();
      bool known = base == 0;
      for (const auto& r : list) known = known || r.revision == base;
      if (!known) return replyStatus(404, "NotFound", fmt::format("volume {} has no revision {}", name, base));
    }
    for (const auto& r : list) {
      // snapshotId stays out of the answer when the base is 0 or a cleared revision, since there
      // is no snapshot to start from.
      if (r.revision == base && !r.snapshotID.empty()) out["snapshotId"] = r.snapshotID;
    }
    out["baseRevision"] = base;
    out["grant"] = grant(ns, name);
    sessions[id] = {ns, name, mode, base, false};
    return replyJSON(201, out);
  }

  Reply commit(const std::string& ns, const std::string& name, const std::string& id, const Request& req) {
    auto s = sessions.find(id);
    // An unknown ID, another Volume's session, a Read session and one already committed all get
    // the same 404.
    if (s == sessions.end() || s->second.ns != ns || s->second.name != name || s->second.mode != "Write" ||
        s->second.committed) {
      return replyStatus(404, "NotFound", fmt::format("upload \"{}\" not found", id));
    }
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("commit") || !body["commit"].contains("snapshotId")) {
      return replyStatus(400, "BadRequest", "commit.snapshotId is required");
    }
    std::int32_t latest = latestLocked(ns, name);
    // Two Write sessions opened at revision 4: the first commit makes 5, the second finds 5
    // instead of 4 and gets 409. Its base stays 4, so the client has to open a new session.
    if (latest != s->second.base) {
      return replyStatus(409, "Conflict", fmt::format("volume {} moved to revision {}", name, latest));
    }
    const json& c = body["commit"];
    // bytes and files are optional in the commit and count as 0 when left out.
    revs[{ns, name}].push_back(revision(latest + 1, c["snapshotId"].get<std::string>(), c.value("bytes", std::int64_t{0}),
                                        c.value("files", std::int64_t{0}), "upload", req));
    committed(ns, name, revs[{ns, name}].back());
    s->second.committed = true;
    return replyJSON(200, {{"id", id}, {"mode", "Write"}, {"phase", "Committed"}, {"revision", latest + 1},
                       {"snapshotId", c["snapshotId"]}});
  }
};

// The closing slash keeps the prefix of a Volume "a" from also matching the objects of "ab".
std::string Volumes::prefix(const std::string& ns, const std::string& name) { return "volumes/" + ns + "/" + name + "/"; }

std::string Volumes::repositoryKey(const std::string& ns, const std::string& name) {
  std::string key = "key:" + ns + "/" + name;
  // Pads with '#' or cuts to exactly 32 bytes: "key:team/data" has 13 and gets 19 more. Built from
  // the names alone, so later sessions of a Volume get the same key.
  key.resize(32, '#');
  return key;
}

std::vector<VolumeRevisionInfo> Volumes::revisions(const std::string& ns, const std::string& name) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->revs.find({ns, name});
  // Returns a copy, which the caller can read after the lock is gone.
  return it == impl_->revs.end() ? std::vector<VolumeRevisionInfo>{} : it->second;
}

// Raises the latest number, so a Write session opened before this call gets 409 on its commit.
void Volumes::addRevision(const std::string& ns, const std::string& name, const std::string& snapshotID) {
  std::lock_guard lk(impl_->mu);
  impl_->revs[{ns, name}].push_back(
      {impl_->latestLocked(ns, name) + 1, snapshotID, 0, 0, impl_->server.timestamp(), "upload", ""});
}

Volumes& volumes(Server& s, const VolumeStore& store) {
  return *s.module<Volumes>([&] {
    VolumeStore granted = store;
    // Without an endpoint the grants point at the emulator's own bucket, which must first be told
    // the key pair they carry.
    if (granted.endpoint.empty()) {
      Bucket& own = bucket(s);
      own.allow(granted.accessKeyID, granted.secretAccessKey);
      granted.endpoint = own.endpoint();
    }
    auto impl = std::make_shared<Volumes::Impl>(s, granted);
    // The route's function shares ownership of the Impl, so it stays alive as long as the route
    // does.
    s.route("", std::string(kProjects), [impl](const Request& req) { return impl->handle(req); });
    // A Volume is ready for uploads once made.
    s.observe([&s](const std::string& type, const json& obj) {
      if (type != "ADDED" || obj.value("kind", "") != "Volume") return;
      // A phase given by whoever made the Volume is kept, so a test can start with one that is not
      // Ready.
      if (obj.contains("status") && obj["status"].is_object() && obj["status"].contains("phase")) return;
      const json& md = obj["metadata"];
      (void)s.update("kelvo.dev/v1", "Volume", md.value("namespace", ""), md.value("name", ""), [&](json& o) {
        if (!o["status"].is_object()) o["status"] = json::object();
        o["status"]["phase"] = "Ready";
      });
    });
    return std::make_shared<Volumes>(impl);
  });
}

}  // namespace kelvo::emulator
