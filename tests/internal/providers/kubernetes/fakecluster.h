// A fake Kubernetes API server for the provider plugin's tests: the
// platform emulator's HTTPS listener on 127.0.0.1 (a CA and a leaf made at
// start, a bearer check, the request journal and its scripted faults) with
// the core-group routes of one namespace in front of it.
//
// What it assumes of a real API server, and serves:
// - Discovery of the core group at /api and /api/v1 (pods, secrets, nodes,
//   namespaces), enough for kubectl.
// - Pods, Secrets and nodes as JSON objects. A create fills metadata.uid,
//   metadata.creationTimestamp (RFC 3339) and, for a pod, status.phase
//   "Pending"; a create of a taken name answers 409 AlreadyExists; a get,
//   patch or delete of a missing object answers 404 NotFound; both are
//   Status bodies whose details.kind is the resource ("pods", "secrets").
// - A create in another namespace answers 404 with details.kind
//   "namespaces", as a missing namespace does.
// - Lists filter by an equality labelSelector ("a=b,c=d"), are ordered by
//   name, and page with limit and an opaque continue token in
//   metadata.continue (empty on the last page).
// - Secrets take JSON patches (test, add, replace, remove); a failed test
//   answers 422 and leaves the Secret unchanged.
// - A pod deleted goes at once (a grace period of zero), and with it every
//   Secret whose ownerReferences name its uid (the garbage collector's
//   work, done at once).
// - Scheduling follows a script per pod name: each GET of the pod shows the
//   next stage (the last one stays). Without a script a new pod is shown
//   Pending and scheduled at its first GET and Running after.
// - SelfSubjectRulesReview answers the configured rules (or 403), and
//   SelfSubjectAccessReview answers allowed for the configured (verb,
//   namespace) pairs of pods.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/json/nlohmann.h"
#include "tests/platform/emulator.h"

namespace kelvo::fakecluster {

// One look of a pod's scheduling: its phase and its PodScheduled condition
// (status "" for none).
struct Stage {
  std::string phase = "Pending";
  std::string scheduled;  // "True", "False" or ""
  std::string reason;
  std::string message;
};

struct Options {
  std::string ns = "kelvo";
  std::string serviceAccount = "kelvo";  // in ns; the token names it
};

// A ServiceAccount token's form (a JWT whose subject names the account; its
// signature is not checked).
std::string serviceAccountToken(const std::string& ns, const std::string& name);

class Cluster {
 public:
  static Result<std::unique_ptr<Cluster>> start(Options o = {});

  emulator::Server& server() { return *server_; }
  std::string url() const { return server_->baseURL(); }
  std::string caPEM() const { return caPEM_; }
  std::string caFile() const { return server_->caFile(); }
  const std::string& token() const { return token_; }
  const std::string& ns() const { return opts_.ns; }
  std::string user() const { return "system:serviceaccount:" + opts_.ns + ":" + opts_.serviceAccount; }

  void addNode(const std::string& name, const std::map<std::string, std::string>& labels, const std::string& gpus);
  void putPod(nlohmann::json pod);
  void putSecret(nlohmann::json secret);
  std::optional<nlohmann::json> pod(const std::string& name) const;
  std::optional<nlohmann::json> secret(const std::string& name) const;
  std::size_t podCount() const;
  void script(const std::string& podName, std::vector<Stage> stages);

  // The rules of SelfSubjectRulesReview; forbidden: answer 403.
  void setRules(nlohmann::json resourceRules, bool incomplete = false, bool forbidden = false);
  // The (verb, namespace) pairs on pods that SelfSubjectAccessReview allows;
  // "" is every namespace.
  void allow(const std::string& verb, const std::string& ns);
  // The rules a key made from the Kelvo manifest has.
  static nlohmann::json manifestRules();

  // The requests with this method and path, in order.
  std::vector<emulator::Request> requests(const std::string& method, const std::string& path) const;

 private:
  Cluster() = default;
  std::optional<emulator::Reply> serve(const emulator::Request& req);

  Options opts_;
  std::unique_ptr<emulator::Server> server_;
  std::string caPEM_;
  std::string token_;

  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> pods_, secrets_, nodes_;
  std::map<std::string, std::vector<Stage>> scripts_;
  std::map<std::string, std::size_t> looks_;
  nlohmann::json rules_ = nlohmann::json::array();
  bool incomplete_ = false, rulesForbidden_ = false;
  std::set<std::pair<std::string, std::string>> allowed_;
  int uid_ = 0;
};

}  // namespace kelvo::fakecluster
