// The configured Kubernetes provider: one account's cluster key and client.
// Read-only after New, so several tasks may call it at once. Used by the
// plugin's own files; others reach it through the Provider contract.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "internal/providers/kubernetes/client.h"
#include "internal/providers/kubernetes/plugin.h"

namespace kelvo::providers::kubernetes {

// "no node has room for the pod" and "the namespace lists more Kelvo pods
// than Kelvo runs in one account".
const Error& errNoRoom();
const Error& errTooMany();
// "no cluster key": what every call that needs the API fails with when the
// account has none.
const Error& errNoClusterKey();
// The status of the cluster's answer in e, or 0 when e holds none.
int statusOf(const Error& e);

class plugin final : public Provider, public KeyVerifier, public DependentManager {
 public:
  Config cfg;
  Duration poll{0};
  std::shared_ptr<kelvo::Clock> pollClock;  // never null
  std::string account;
  Duration scaleUpWait = std::chrono::minutes(10);
  std::shared_ptr<const Client> api;  // null without a cluster key
  std::string namespace_, region, sa;
  std::map<std::string, GPU> gpus;  // only types cfg declares

  Result<providers::Catalog> Catalog(const Context& ctx) override;
  Result<Instance> Create(const Context& ctx, const CreateRequest& req) override;
  Status Delete(const Context& ctx, const Ref& ref) override;
  Result<Instance> Get(const Context& ctx, const Ref& ref) override;
  providers::Info Info() const override;
  Result<std::vector<Instance>> List(const Context& ctx, std::string_view labelPrefix) override;
  Result<Observations> Observe(const Context& ctx) override;
  Status VerifyKey(const Context& ctx) override;
  bool IsDependent(const Ref& ref) const override;
  Status DeleteDependent(const Context& ctx, const Ref& ref) override;

 private:
  // One call through the client with the plugin's error mapping left to
  // the caller; fails with "no cluster key" without a client.
  Status call(const Context& ctx, std::string_view method, std::string_view path,
              const std::map<std::string, std::string>& query, std::string_view contentType,
              const nlohmann::json* body, nlohmann::json* result) const;
  Error mapped(const Error& e) const { return mapAPIError(e, sa); }
  // P(x): the namespace's path of x.
  std::string nsPath(std::string_view x) const;

  Result<Instance> awaitPlaced(const Context& ctx, const std::string& name, const std::string& label,
                               const Ref& secretRef);
  Result<Instance> adopt(const Context& ctx, const std::string& name, const std::string& label,
                         const Ref& secretRef);
  CreateError createError(const Error& e, const std::string& gpuType, bool mayBeUncertain) const;
  Status remove(const Context& ctx, const std::string& podName);
  Ref instanceRef(const std::string& podName) const;
  Ref secretRef(const std::string& podName) const;
  Instance instance(const nlohmann::json& pod, const Ref& secret) const;
  std::optional<std::string> podName(std::string_view id) const;
};

}  // namespace kelvo::providers::kubernetes
