// The dynamic client: the verbs of any resource over JSON objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/kube/objectpath.h"
#include "internal/kube/restconfig.h"
#include "internal/kube/watch.h"

namespace kelvo::kube {

struct ListOptions {
  std::string labelSelector;
  std::string fieldSelector;
  std::int64_t limit = 0;
  std::string continueToken;
  std::string resourceVersion;
  bool allowWatchBookmarks = false;
  std::optional<std::int64_t> timeoutSeconds;
};

struct CreateOptions {
  std::string fieldManager;
  bool dryRun = false;  // dryRun=All
};

struct PatchOptions {
  std::string fieldManager;
  bool dryRun = false;
  bool force = false;  // server-side apply only
};

struct DeleteOptions {
  std::string propagationPolicy;  // "Foreground", "Background", "Orphan" or ""
  std::optional<std::int64_t> gracePeriodSeconds;
  bool dryRun = false;
};

enum class PatchType { Merge, JSON, Strategic, Apply };

// The Content-Type of a patch type ("application/merge-patch+json", ...).
std::string patchContentType(PatchType t);

// The verbs of one resource, in one namespace (or none).
class ResourceClient {
 public:
  ResourceClient(std::shared_ptr<RESTClient> rest, RESTMapping mapping, std::string ns);

  Result<nlohmann::json> get(const kelvo::Context& ctx, const std::string& name,
                             const std::vector<std::string>& subresources = {});
  Result<nlohmann::json> list(const kelvo::Context& ctx, const ListOptions& o = {});
  // The list as a compact document, for listings of many objects.
  Result<std::shared_ptr<json::Document>> listDocument(const kelvo::Context& ctx, const ListOptions& o = {},
                                                       const json::ParseOptions& parse = {});
  // Opens a watch (watch=true) with the options' selectors and version.
  Result<std::unique_ptr<Watch>> watch(const kelvo::Context& ctx, const ListOptions& o = {});
  // POST to the collection (or to the named object's subresources).
  Result<nlohmann::json> create(const kelvo::Context& ctx, const nlohmann::json& obj, const CreateOptions& o = {},
                                const std::vector<std::string>& subresources = {});
  // PUT of the object under its metadata.name.
  Result<nlohmann::json> update(const kelvo::Context& ctx, const nlohmann::json& obj, const CreateOptions& o = {},
                                const std::vector<std::string>& subresources = {});
  Result<nlohmann::json> patch(const kelvo::Context& ctx, const std::string& name, PatchType type, std::string data,
                               const PatchOptions& o = {}, const std::vector<std::string>& subresources = {});
  // DELETE; the server's answer (the object or a Status).
  Result<nlohmann::json> remove(const kelvo::Context& ctx, const std::string& name, const DeleteOptions& o = {});

  // Headers sent with every request of this client (Idempotency-Key, ...).
  transport::Header& extraHeaders() { return extra_; }
  // Headers sent with POST requests only.
  transport::Header& postHeaders() { return postExtra_; }
  const RESTMapping& mapping() const { return m_; }
  const std::string& ns() const { return ns_; }

 private:
  RESTClient::Call call(std::string method, const std::string& name, const std::vector<std::string>& sub) const;

  std::shared_ptr<RESTClient> rest_;
  RESTMapping m_;
  std::string ns_;
  transport::Header extra_;
  transport::Header postExtra_;
};

// The text at a field path of an unstructured object; "" when a key is
// missing or the value there is not a text.
std::string nestedString(const nlohmann::json& obj, const std::vector<std::string>& path);

// The kind in lower case, "/" and the name ("job/x"; "job/" without a name).
std::string kindRef(std::string_view kind, std::string_view name);
// kindRef of the object's kind and metadata.name.
std::string refOf(const nlohmann::json& obj);

// A dynamic client on one REST configuration (one limiter for all its
// resources).
class DynamicClient {
 public:
  explicit DynamicClient(RESTConfig cfg) : rest_(std::make_shared<RESTClient>(std::move(cfg))) {}
  // The client of a resource; ns is ignored for cluster-scoped mappings and
  // "" lists namespaced resources across all namespaces.
  ResourceClient resource(const RESTMapping& m, const std::string& ns = "") const {
    return ResourceClient(rest_, m, m.namespaced ? ns : "");
  }
  const std::shared_ptr<RESTClient>& rest() const { return rest_; }

 private:
  std::shared_ptr<RESTClient> rest_;
};

}  // namespace kelvo::kube
