/*
 * Answers which API groups, versions and resources a server offers, asking the server as seldom as
 * it can. The public calls look in memory first (groups_ and lists_, under mu_), then in files
 * below dir_ that are younger than ttl_, then on the server, where document revalidates bodies
 * kept below httpDir_ by their ETag. serverGroups merges the core and named groups,
 * serverResources walks their versions through serverResourcesForGroupVersion, and
 * serverPreferredResources reduces that to one version per resource name in a group. Names from
 * the server become directory names, so they pass safeName before a path is built from them.
 */
#include "internal/kube/discovery.h"

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/native.h"
#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/kube/objectpath.h"
#include "internal/kube/openapi.h"

namespace kelvo::kube {

OpenAPIV3 DiscoveryClient::openAPIV3() const { return OpenAPIV3(rest_.config()); }

namespace fs = std::filesystem;

namespace {

// A missing key and a value of another type both read as "", so the decoders need no error path
// for odd fields.
std::string str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// Elements that are not strings are dropped and the rest keep their order; a missing or non-array
// value gives an empty vector.
std::vector<std::string> strings(const nlohmann::json& o, const char* key) {
  std::vector<std::string> out;
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// A group or version name that is safe as one directory name below the
// cache: the server's words never reach outside it.
bool safeName(const std::string& s, bool allowEmpty) {
  // The core group is named "", so callers pass allowEmpty for groups but not for versions.
  if (s.empty()) return allowEmpty;
  if (s == "." || s == "..") return false;
  // The backslash counts too, as it separates directories on Windows, and a NUL would end the path
  // early in system calls.
  return s.find_first_of("/\\") == std::string::npos && s.find('\0') == std::string::npos;
}

// Callers take nullopt as a cache miss and go on to the server, not as an error.
std::optional<std::string> readFile(const fs::path& p) {
  auto text = readFileIfExists(utf8Of(p));
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Succeeds for a JSON object alone, so the decoders can look up keys at once; what names the
// document in the error.
Result<nlohmann::json> parseDoc(const std::string& text, const std::string& what) {
  auto v = json::parse(text);
  if (!v) return fail(v.error().wrap("decode " + what));
  if (!v->is_object()) return fail(errorf("decode {}: not an object", what));
  return v;
}

// Lenient by design of its checks: without a "resources" array the list is empty, and entries that
// are no objects or have no name are left out while the others stay.
APIResourceList decodeResourceList(const nlohmann::json& v) {
  APIResourceList l;
  l.groupVersion = str(v, "groupVersion");
  auto it = v.find("resources");
  if (it == v.end() || !it->is_array()) return l;
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    APIResource a;
    a.name = str(r, "name");
    a.singularName = str(r, "singularName");
    a.kind = str(r, "kind");
    auto ns = r.find("namespaced");
    // A missing or non-boolean flag counts as false, that is, cluster-scoped.
    a.namespaced = ns != r.end() && ns->is_boolean() && ns->get<bool>();
    a.verbs = strings(r, "verbs");
    a.shortNames = strings(r, "shortNames");
    a.categories = strings(r, "categories");
    if (!a.name.empty()) l.resources.push_back(std::move(a));
  }
  return l;
}

std::vector<APIGroup> decodeGroups(const nlohmann::json& v) {
  std::vector<APIGroup> out;
  auto it = v.find("groups");
  if (it == v.end() || !it->is_array()) return out;
  for (const auto& g : *it) {
    if (!g.is_object()) continue;
    APIGroup grp;
    grp.name = str(g, "name");
    // The group name becomes a directory in the cache, so a group whose name cannot be one is
    // dropped whole.
    if (!safeName(grp.name, true)) continue;
    if (auto vs = g.find("versions"); vs != g.end() && vs->is_array()) {
      for (const auto& ver : *vs) {
        std::string version = ver.is_object() ? str(ver, "version") : "";
        if (safeName(version, false)) grp.versions.push_back(version);
      }
    }
    if (auto pv = g.find("preferredVersion"); pv != g.end() && pv->is_object()) grp.preferredVersion = str(*pv, "version");
    // Without a stated preference the first version that was kept stands in, so {"versions": [v1,
    // v2]} prefers v1.
    if (grp.preferredVersion.empty() && !grp.versions.empty()) grp.preferredVersion = grp.versions.front();
    // A group left without versions has nothing to ask the server for, so it is dropped.
    if (!grp.versions.empty()) out.push_back(std::move(grp));
  }
  return out;
}

// Writes the shape that decodeGroups reads, since servergroups.json is read back through it. The
// core group's groupVersion is the bare version, "v1", where a named group has "apps/v1".
nlohmann::json encodeGroups(const std::vector<APIGroup>& groups) {
  nlohmann::json list = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", nlohmann::json::array()}};
  for (const auto& g : groups) {
    nlohmann::json versions = nlohmann::json::array();
    for (const auto& v : g.versions) {
      versions.push_back({{"groupVersion", g.name.empty() ? v : g.name + "/" + v}, {"version", v}});
    }
    std::string pgv = g.name.empty() ? g.preferredVersion : g.name + "/" + g.preferredVersion;
    list["groups"].push_back({{"name", g.name},
                              {"versions", versions},
                              {"preferredVersion", {{"groupVersion", pgv}, {"version", g.preferredVersion}}}});
  }
  return list;
}

// Splits at the first slash: "apps/v1" gives {"apps", "v1"} and "v1" gives {"", "v1"}. With
// "a/b/c" the version is "b/c", which safeName then refuses.
std::pair<std::string, std::string> splitGroupVersion(const std::string& gv) {
  auto slash = gv.find('/');
  if (slash == std::string::npos) return {"", gv};
  return {gv.substr(0, slash), gv.substr(slash + 1)};
}

}  // namespace

std::string serverDirName(std::string_view server) {
  std::string s(server);
  if (s.rfind("https://", 0) == 0) s.erase(0, 8);
  if (s.rfind("http://", 0) == 0) s.erase(0, 7);
  for (char& c : s) {
    if (c == ':' || c == '/') c = '_';
  }
  // Dots alone would name the cache directory itself or its parent.
  if (s == "." || s == "..") s = "_" + s;
  return s;
}

std::string discoveryCacheDir(const std::string& kelvoDir, std::string_view server) {
  return utf8Of(nativePath(kelvoDir) / "cache" / "discovery" / serverDirName(server));
}

// One directory serves all servers, because document names its entries by a hash of the whole URL,
// host included.
std::string httpCacheDir(const std::string& kelvoDir) { return utf8Of(nativePath(kelvoDir) / "cache" / "http"); }

// The lambda changes cfg before it is moved into rest_. A null clock means the real one; another
// can be passed to control how old cache files seem.
DiscoveryClient::DiscoveryClient(RESTConfig cfg, std::string cacheDir, std::string httpDir, Duration ttl,
                                 std::shared_ptr<Clock> clock)
    : rest_([&] {
        cfg.qps = 0;  // discovery is not rate limited
        return std::move(cfg);
      }()),
      dir_(std::move(cacheDir)),
      httpDir_(std::move(httpDir)),
      ttl_(ttl),
      clock_(clock ? std::move(clock) : realClock()) {}

Result<std::shared_ptr<DiscoveryClient>> newCachedDiscovery(RESTConfig cfg, const std::string& cacheDir,
                                                            const std::string& httpDir, Duration ttl,
                                                            std::shared_ptr<Clock> clock) {
  // document and serverGroups write below these directories, so a directory that cannot be made
  // fails here, before a client exists.
  for (const auto& d : {cacheDir, httpDir}) {
    if (auto st = makePrivateDirs(d, d); !st) return fail(st.error());
  }
  return std::make_shared<DiscoveryClient>(std::move(cfg), cacheDir, httpDir, ttl, std::move(clock));
}

// Forgets the lists in memory and turns off reading by age from then on. ETags are still sent, so
// an unchanged document can come back as a 304, and the files are still rewritten.
void DiscoveryClient::invalidate() {
  std::lock_guard lk(mu_);
  bypassDisk_ = true;
  groups_.reset();
  lists_.clear();
}

// Counts requests sent to the server, failed ones and 304 answers included; hits in memory or on
// disk do not count.
int DiscoveryClient::fetches() const {
  std::lock_guard lk(mu_);
  return fetches_;
}

// One document: from the disk cache while it is fresh, else from the server
// (revalidated through the HTTP cache) and written back. "" with
// tolerateMissing when the server has no such document.
Result<std::string> DiscoveryClient::document(const kelvo::Context& ctx, const std::string& path,
                                              const std::string& cacheFile, bool tolerateMissing) {
  // Both callers hold mu_, which this needs because it reads bypassDisk_ and changes fetches_.
  fs::path file = nativePath(dir_) / nativePath(cacheFile);
  if (!bypassDisk_) {
    std::error_code ec;
    // The error_code form does not throw, so a file that does not exist yet is simply a miss.
    auto mtime = fs::last_write_time(file, ec);
    if (!ec) {
      // File times run on their own clock and are converted to system time before subtracting. The
      // bound is strict: with a ttl of 10 minutes, a file 9 minutes old is used and one of exactly
      // 10 is not.
      auto age = clock_->now() - std::chrono::file_clock::to_sys(mtime);
      if (age < ttl_) {
        if (auto text = readFile(file)) return *text;
      }
    }
  }

  std::string url = rest_.config().host + path;
  // The hash gives a file name of fixed length without separators, whatever the URL holds.
  fs::path httpFile = nativePath(httpDir_) / codec::hex(digest::sha256(url));
  std::string etag, stored;
  if (auto entry = readFile(httpFile)) {
    // An entry is the ETag, a newline, then the body. Without a newline it is ignored, etag stays
    // empty and the request goes out unconditional.
    auto nl = entry->find('\n');
    if (nl != std::string::npos) {
      etag = entry->substr(0, nl);
      stored = entry->substr(nl + 1);
    }
  }
  RESTClient::Call call;
  call.path = path;
  // The condition is sent only when a stored body exists to answer a 304 with.
  if (!etag.empty()) {
    call.header.set("If-None-Match", etag);
    call.notModifiedOK = true;
  }
  ++fetches_;
  auto resp = rest_.stream(ctx, std::move(call));
  if (!resp) {
    auto* st = resp.error().as<apiError>();
    // Returns before any write, so a missing or forbidden document leaves no file behind and is
    // not mistaken for an empty one later.
    if (tolerateMissing && st != nullptr && (st->status().code == 404 || st->status().code == 403)) return std::string();
    return fail(resp.error());
  }
  std::string body;
  if (resp->status == 304 && !etag.empty()) {
    body = stored;
  } else {
    auto b = readBody(*resp);
    if (!b) return fail(b.error());
    body = std::move(*b);
    std::string newTag = resp->header.get("ETag");
    // A tag with a newline would break the entry's layout, and a body without a tag could not be
    // revalidated, so neither is stored.
    if (!newTag.empty() && newTag.find('\n') == std::string::npos) {
      if (auto st = writePrivateFile(utf8Of(httpFile), newTag + "\n" + body, httpDir_); !st)
        return fail(st.error());
    }
  }
  // Written after a 304 as well: the new modification time starts the ttl afresh for the unchanged
  // body.
  if (auto st = writePrivateFile(utf8Of(file), body, dir_); !st) return fail(st.error());
  return body;
}

Result<std::vector<APIGroup>> DiscoveryClient::serverGroups(const kelvo::Context& ctx) {
  // Held across the requests, so a second caller waits and then finds groups_ filled instead of
  // fetching again.
  std::lock_guard lk(mu_);
  if (groups_) return *groups_;
  fs::path file = nativePath(dir_) / "servergroups.json";
  std::vector<APIGroup> groups;
  bool fromDisk = false;
  if (!bypassDisk_) {
    std::error_code ec;
    auto mtime = fs::last_write_time(file, ec);
    if (!ec && clock_->now() - std::chrono::file_clock::to_sys(mtime) < ttl_) {
      if (auto text = readFile(file)) {
        // A cached file that does not parse leaves fromDisk false, and the server is asked as if
        // there were none.
        if (auto v = parseDoc(*text, "servergroups.json")) {
          groups = decodeGroups(*v);
          fromDisk = true;
        }
      }
    }
  }
  if (!fromDisk) {
    // Each document goes through the HTTP cache; the merged list is what
    // the disk cache keeps.
    bool saved = bypassDisk_;
    // Keeps document from answering with an api.json or apis.json still within its ttl; the age of
    // the merged file alone decides.
    bypassDisk_ = true;
    auto core = document(ctx, "/api", "api.json", true);
    // Skipped when the first request failed. "/apis" must exist, while a missing "/api" just means
    // no core group.
    auto all = core ? document(ctx, "/apis", "apis.json", false) : core;
    // Restored before the error returns below, or a failed fetch would leave the disk cache off.
    bypassDisk_ = saved;
    if (!core) return fail(core.error());
    if (!all) return fail(all.error());
    if (!core->empty()) {
      auto v = parseDoc(*core, "/api");
      if (!v) return fail(v.error());
      // The core group keeps the empty name and comes first: "versions": ["v1"] becomes a group ""
      // that prefers v1.
      APIGroup g;
      for (const auto& ver : strings(*v, "versions")) {
        if (safeName(ver, false)) g.versions.push_back(ver);
      }
      if (!g.versions.empty()) {
        g.preferredVersion = g.versions.front();
        groups.push_back(std::move(g));
      }
    }
    auto v = parseDoc(*all, "/apis");
    if (!v) return fail(v.error());
    for (auto& g : decodeGroups(*v)) groups.push_back(std::move(g));
    if (auto st = writePrivateFile(utf8Of(file), json::write(encodeGroups(groups)), dir_); !st)
      return fail(st.error());
  }
  // Set last, so a failure on the way leaves nothing in memory and the next call tries again.
  groups_ = groups;
  return groups;
}

Result<APIResourceList> DiscoveryClient::serverResourcesForGroupVersion(const kelvo::Context& ctx,
                                                                       const std::string& groupVersion) {
  auto [group, version] = splitGroupVersion(groupVersion);
  // Checked before the parts go into the request path and the cache file's path.
  if (!safeName(group, true) || !safeName(version, false)) {
    return fail(errorf("invalid group version \"{}\"", groupVersion));
  }
  std::lock_guard lk(mu_);
  for (const auto& [gv, l] : lists_) {
    if (gv == groupVersion) return l;
  }
  // "v1" is read from /api/v1 and kept in v1/serverresources.json; "apps/v1" from /apis/apps/v1
  // and kept in apps/v1/serverresources.json.
  std::string path = group.empty() ? "/api/" + pathSegment(version)
                                   : "/apis/" + pathSegment(group) + "/" + pathSegment(version);
  std::string file = utf8Of((group.empty() ? fs::path(version) : fs::path(group) / version) / "serverresources.json");
  auto text = document(ctx, path, file, true);
  if (!text) return fail(text.error());
  APIResourceList l;
  l.groupVersion = groupVersion;
  if (!text->empty()) {
    auto v = parseDoc(*text, groupVersion);
    if (!v) return fail(v.error());
    l = decodeResourceList(*v);
    // The name asked for replaces the server's, since serverPreferredResources finds lists by
    // comparing it.
    l.groupVersion = groupVersion;
  }
  // Errors returned earlier, so failed versions are asked for again. A version the server lacks is
  // remembered as an empty list until invalidate.
  lists_.emplace_back(groupVersion, l);
  return l;
}

// Takes no lock itself, as the methods it calls do. One failing version does not fail the call:
// the others are returned and the failures go to partial.
Result<std::vector<APIResourceList>> DiscoveryClient::serverResources(const kelvo::Context& ctx,
                                                                      std::optional<Error>* partial) {
  auto groups = serverGroups(ctx);
  if (!groups) return fail(groups.error());
  std::vector<APIResourceList> out;
  std::string failures;
  std::optional<Error> firstCause;
  for (const auto& g : *groups) {
    for (const auto& v : g.versions) {
      std::string gv = g.name.empty() ? v : g.name + "/" + v;
      auto l = serverResourcesForGroupVersion(ctx, gv);
      if (!l) {
        // Once the context is done the remaining requests would fail too, so this ends the walk
        // instead of counting as a partial failure.
        if (ctx.done()) return fail(l.error());
        failures += (failures.empty() ? "" : ", ") + gv + ": " + l.error().what();
        if (!firstCause) firstCause = l.error();
        continue;
      }
      out.push_back(std::move(*l));
    }
  }
  // partial is left untouched when nothing failed, so the caller should pass it empty. firstCause
  // is set whenever failures has text.
  if (!failures.empty() && partial != nullptr) {
    *partial = wrapWith("unable to retrieve the complete list of server APIs: " + failures, *firstCause);
  }
  return out;
}

Result<std::vector<GroupVersionResource>> DiscoveryClient::serverPreferredResources(const kelvo::Context& ctx,
                                                                                   std::optional<Error>* partial) {
  auto groups = serverGroups(ctx);
  if (!groups) return fail(groups.error());
  auto lists = serverResources(ctx, partial);
  // Versions that failed are reported through partial and do not end up here.
  if (!lists) return fail(lists.error());
  std::vector<GroupVersionResource> out;
  for (const auto& g : *groups) {
    auto listOf = [&](const std::string& v) -> const APIResourceList* {
      std::string gv = g.name.empty() ? v : g.name + "/" + v;
      for (const auto& l : *lists) {
        if (l.groupVersion == gv) return &l;
      }
      return nullptr;
    };
    // The preferred version first, then the others in server order.
    std::vector<std::string> order{g.preferredVersion};
    // With versions v2, v1 and v1 preferred, the order is v1, v2.
    for (const auto& v : g.versions) {
      if (v != g.preferredVersion) order.push_back(v);
    }
    std::vector<std::string> seen;
    std::vector<GroupVersionResource> groupOut;
    for (const auto& v : order) {
      const APIResourceList* l = listOf(v);
      // No list means the version failed to load or is a preferred one that the group does not
      // list.
      if (l == nullptr) continue;
      for (const auto& r : l->resources) {
        // Names with a slash are subresources, such as "pods/status", not resources of their own.
        if (r.name.find('/') != std::string::npos) continue;
        // The first version in order wins, so a resource found only in a lesser version is still
        // reported, with that version. seen starts anew for each group, so equal names in two
        // groups both stay.
        if (std::find(seen.begin(), seen.end(), r.name) != seen.end()) continue;
        seen.push_back(r.name);
        groupOut.push_back({g.name, v, r});
      }
    }
    for (auto& r : groupOut) out.push_back(std::move(r));
  }
  return out;
}

}  // namespace kelvo::kube
