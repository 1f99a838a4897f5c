// Discovery: the server's groups and resources, kept on disk under the
// client directory and fresh there for a time to live; an HTTP cache beside
// it lets a stale document be revalidated instead of read again.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/kube/restconfig.h"

namespace kelvo::kube {

class OpenAPIV3;

struct APIResource {
  std::string name;  // plural, or "plural/subresource"
  std::string singularName;
  std::string kind;
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> shortNames;
  std::vector<std::string> categories;
};

struct APIResourceList {
  std::string groupVersion;  // "kelvo.dev/v1", or "v1" for the core group
  std::vector<APIResource> resources;
};

struct APIGroup {
  std::string name;  // "" for the core group
  std::vector<std::string> versions;
  std::string preferredVersion;
};

// A resource with the group and version it was taken from.
struct GroupVersionResource {
  std::string group;
  std::string version;
  APIResource resource;
};

// The cache directory name of a server: a leading "https://", then a
// leading "http://", removed, every ":" and "/" replaced by "_".
std::string serverDirName(std::string_view server);
// <kelvoDir>/cache/discovery/<serverDirName(server)>
std::string discoveryCacheDir(const std::string& kelvoDir, std::string_view server);
// <kelvoDir>/cache/http
std::string httpCacheDir(const std::string& kelvoDir);

class DiscoveryClient {
 public:
  // Use newCachedDiscovery.
  DiscoveryClient(RESTConfig cfg, std::string cacheDir, std::string httpDir, kelvo::Duration ttl, std::shared_ptr<Clock> clock);

  // The groups in server order, the core group (when the server has /api)
  // first.
  Result<std::vector<APIGroup>> serverGroups(const kelvo::Context& ctx);
  // The resources of one "group/version" ("v1" for the core group); a
  // version the server does not know gives an empty list.
  Result<APIResourceList> serverResourcesForGroupVersion(const kelvo::Context& ctx, const std::string& groupVersion);
  // Every group version's resources, in group order and version order. When
  // some fail, returns what arrived and sets *partial to
  // "unable to retrieve the complete list of server APIs: GV: err, ...".
  Result<std::vector<APIResourceList>> serverResources(const kelvo::Context& ctx, std::optional<Error>* partial = nullptr);
  // Each (group, resource) once: from the group's preferred version when it
  // serves the resource, else from the first version that does;
  // subresources left out. Partial failures as for serverResources.
  Result<std::vector<GroupVersionResource>> serverPreferredResources(const kelvo::Context& ctx,
                                                                     std::optional<Error>* partial = nullptr);
  // The OpenAPI v3 client of the same server and credentials.
  OpenAPIV3 openAPIV3() const;
  // Makes the next reads go to the server and rewrite the disk cache.
  void invalidate();
  // Requests this client sent to the server (for the cache's tests).
  int fetches() const;

 private:
  Result<std::string> document(const kelvo::Context& ctx, const std::string& path, const std::string& cacheFile,
                               bool tolerateMissing);

  RESTClient rest_;
  std::string dir_, httpDir_;
  kelvo::Duration ttl_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  bool bypassDisk_ = false;
  int fetches_ = 0;
  std::optional<std::vector<APIGroup>> groups_;
  std::vector<std::pair<std::string, APIResourceList>> lists_;
};

// A discovery client caching under cacheDir and httpDir (both created
// here; their creation errors are returned). The configuration's limiter
// does not apply to discovery.
Result<std::shared_ptr<DiscoveryClient>> newCachedDiscovery(RESTConfig cfg, const std::string& cacheDir,
                                                            const std::string& httpDir,
                                                            kelvo::Duration ttl = std::chrono::minutes(10),
                                                            std::shared_ptr<Clock> clock = nullptr);

}  // namespace kelvo::kube
