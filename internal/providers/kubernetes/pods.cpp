// Instances as pods: one pod and one Secret named "kelvo-" + label in the
// key's namespace, both labelled as Kelvo's, created idempotently by label,
// awaited until placed, and cleaned up when creation fails for good.
#include <algorithm>

#include <fmt/format.h>

#include "internal/base/clock.h"
#include "internal/base/detached.h"
#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/providers/kubernetes/provider.h"

namespace kelvo::providers::kubernetes {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kJSON = "application/json";
constexpr const char* kJSONPatch = "application/json-patch+json";
// Ten pages of 100 cover 1000 pods, twice kMaxInstances, which leaves List room for pods it skips.
constexpr std::size_t kPageSize = 100;
constexpr std::size_t kMaxInstances = 500;
constexpr int kMaxPages = 10;

const APIError* apiOf(const Error& e) { return e.as<APIError>(); }

// Missing keys, other types and non-objects all read as an empty text, so an odd answer from the
// API cannot throw here.
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// Gives a shared null when the key is missing, which lets calls be nested without checks, as in
// member(member(pod, "status"), "conditions"). The reference otherwise points into j, so j must
// outlive it.
const json& member(const json& j, const char* key) {
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it != j.end() ? *it : none;
}

// The label of a pod that carries Kelvo's labels and Kelvo's name for them.
std::optional<std::string> ownLabel(const json& pod) {
  const json& meta = member(pod, "metadata");
  const json& labels = member(meta, "labels");
  std::string label = text(labels, "kelvo-label");
  if (text(labels, "kelvo-managed") != "true" || label.empty() || text(meta, "name") != "kelvo-" + label) {
    return std::nullopt;
  }
  return label;
}

json labelsOf(const std::string& label) { return {{"kelvo-managed", "true"}, {"kelvo-label", label}}; }

// The two test operations that make a JSON patch apply only to Kelvo's own
// Secret of this label.
json ownedTests(const std::string& label) {
  // A JSON patch applies as a whole or not at all, so these tests must stand before the operations
  // they guard.
  return json::array({{{"op", "test"}, {"path", "/metadata/labels/kelvo-managed"}, {"value", "true"}},
                      {{"op", "test"}, {"path", "/metadata/labels/kelvo-label"}, {"value", label}}});
}

// Builds one Secret for two uses: the bootstrap token, which the pod reads under the key "token",
// and, for an image with a password, the registry login. The login needs the dockerconfigjson
// type, as Kubernetes accepts no other Secret type with that key for image pulls.
json secretOf(const std::string& name, const CreateRequest& req) {
  json data = {{"token", codec::base64(req.Bootstrap.Token)}};
  std::string type = "Opaque";
  if (req.Image && !req.Image->Password.empty()) {
    const ImagePull& im = *req.Image;
    // The registry is what stands before the first slash: "registry.example/team/app:1" gives
    // "registry.example".
    std::string registry = im.Ref.substr(0, im.Ref.find('/'));
    json auths = {{"auths",
                   {{registry,
                     {{"username", im.Username},
                      {"password", im.Password},
                      {"auth", codec::base64(im.Username + ":" + im.Password)}}}}}};
    // The replace handler swaps invalid UTF-8 for a replacement character; the default handler
    // would throw.
    data[".dockerconfigjson"] = codec::base64(auths.dump(-1, ' ', false, json::error_handler_t::replace));
    type = "kubernetes.io/dockerconfigjson";
  }
  return {{"apiVersion", "v1"},
          {"kind", "Secret"},
          {"type", type},
          {"data", data},
          {"metadata", {{"name", name}, {"labels", labelsOf(req.Label)}}}};
}

// Requires req.Image to be set, which Create checks first. Requests are the per-GPU figures times
// n: 2 GPUs with 64 GiB and 16 vCPUs each ask for 128Gi and 32 CPUs. The Secret has the pod's
// name, so name also serves for the token reference and the pull secret.
json podOf(const std::string& name, const GPUConfig& per, std::int64_t n, const std::map<std::string, std::string>& nodeSelector,
           std::int64_t diskGB, const CreateRequest& req) {
  const ImagePull& im = *req.Image;
  std::string script(req.Bootstrap.Script.begin(), req.Bootstrap.Script.end());
  std::int64_t memory = n * per.MemoryGiB;
  json container = {
      {"name", "kelvo"},
      {"image", im.Ref},
      {"command", {"/bin/sh", "-c", script}},
      {"env", json::array({{{"name", "KELVO_BOOTSTRAP_TOKEN"}, {"valueFrom", {{"secretKeyRef", {{"key", "token"}, {"name", name}}}}}}})},
      {"resources",
       {{"requests",
         {{"cpu", std::to_string(n * per.VCPU)},
          {"memory", std::to_string(memory) + "Gi"},
          {"ephemeral-storage", std::to_string(std::max(req.Type.DiskGB, diskGB)) + "G"}}},
        {"limits", {{"nvidia.com/gpu", std::to_string(n)}}}}},
      {"securityContext", {{"privileged", false}}},
      {"volumeMounts", json::array({{{"name", "shm"}, {"mountPath", "/dev/shm"}}})},
  };
  // With restartPolicy Never a finished container ends the pod as Succeeded or Failed, which
  // instance() reports as "Stopping". The shared memory volume gets a quarter of the pod's memory
  // but at least 1Gi: 128 gives 32Gi, and 2 / 4 rounds down to 0 and is raised to 1Gi.
  json spec = {
      {"restartPolicy", "Never"},
      {"automountServiceAccountToken", false},
      {"enableServiceLinks", false},
      {"terminationGracePeriodSeconds", 30},
      {"containers", json::array({container})},
      {"tolerations", json::array({{{"key", "nvidia.com/gpu"}, {"operator", "Exists"}, {"effect", "NoSchedule"}}})},
      {"volumes", json::array({{{"name", "shm"},
                                {"emptyDir", {{"medium", "Memory"}, {"sizeLimit", std::to_string(std::max<std::int64_t>(1, memory / 4)) + "Gi"}}}}})},
  };
  if (!nodeSelector.empty()) spec["nodeSelector"] = nodeSelector;
  if (!im.Password.empty()) spec["imagePullSecrets"] = json::array({{{"name", name}}});
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"labels", labelsOf(req.Label)}}},
          {"spec", spec}};
}

// Why a pod cannot be placed, when its scheduler said so.
std::optional<CreateError> unschedulable(const json& pod) {
  // A pod that the scheduler has not looked at yet has no conditions; that counts as no verdict,
  // and the caller keeps polling.
  const json& conditions = member(member(pod, "status"), "conditions");
  if (!conditions.is_array()) return std::nullopt;
  for (const auto& c : conditions) {
    if (text(c, "type") != "PodScheduled" || text(c, "status") != "False" || text(c, "reason") != "Unschedulable") continue;
    CreateError e;
    // The scheduler writes "Insufficient " before the resource that ran short, for example
    // "Insufficient nvidia.com/gpu". This can pass when nodes are added, so awaitPlaced may wait
    // for it; the other kind ends the wait at once.
    if (text(c, "message").find("Insufficient ") != std::string::npos) {
      e.Kind = "CapacityUnavailable";
      e.Cause = errNoRoom();
    } else {
      e.Kind = "Rejected";
      e.Cause = newError("no node may take the pod; check the node selector declared for its GPU type");
    }
    return e;
  }
  return std::nullopt;
}

// A phase beyond Pending proves that a node took the pod. While it is still Pending, for instance
// pulling its image, the PodScheduled condition decides.
bool placed(const json& pod) {
  std::string phase = text(member(pod, "status"), "phase");
  if (!phase.empty() && phase != "Pending") return true;
  const json& conditions = member(member(pod, "status"), "conditions");
  if (!conditions.is_array()) return false;
  return std::any_of(conditions.begin(), conditions.end(),
                     [](const json& c) { return text(c, "type") == "PodScheduled" && text(c, "status") == "True"; });
}

// For outcomes where the pod may exist. The Secret's reference goes along so that the caller can
// find and remove it.
CreateError uncertain(const Ref& secret, Error cause) {
  CreateError e;
  e.Kind = "Uncertain";
  e.Discovered = {secret};
  e.Cause = std::move(cause);
  return e;
}

CreateError kindOf(const char* kind, Error cause) {
  CreateError e;
  e.Kind = kind;
  e.Cause = std::move(cause);
  return e;
}

}  // namespace

const Error& errNoRoom() {
  static const Error e = newError("no node has room for the pod");
  return e;
}

const Error& errTooMany() {
  static const Error e = newError("the namespace lists more Kelvo pods than Kelvo runs in one account");
  return e;
}

// Creates the Secret first, because the pod refers to it, then the pod, and then waits for a node.
// Repeating the call with the same label is allowed: an existing Secret gets the new data and an
// existing pod is adopted. The checks before the first request leave nothing behind when they
// fail.
Result<Instance> plugin::Create(const Context& ctx, const CreateRequest& req) {
  auto sh = shape(cfg, req.Type.SKU);
  if (!api) return fail(Misconfigured(errNoClusterKey()));
  // Both tables must know the type: shape() proves it for cfg.GPUs and this count for gpus, so the
  // at() calls further down cannot throw.
  if (!sh || gpus.count(sh->type) == 0) {
    return fail(Rejected(errorf("shape {} is not declared in this cluster", req.Type.SKU)));
  }
  if (req.Offering.Region != region) return fail(Rejected(errorf("the cluster is not in {}", req.Offering.Region)));
  if (!req.Image) return fail(Rejected(newError("a pod needs the work's image")));

  const std::string name = "kelvo-" + req.Label;
  const Ref secretRef_ = secretRef(name);
  json secret = secretOf(name, req);

  auto st = call(ctx, "POST", nsPath("secrets"), {}, kJSON, &secret, nullptr);
  // A conflict means that the name is taken, possibly by an earlier attempt with this label. The
  // patch puts in this call's token and login, but only if the Secret carries Kelvo's labels.
  if (!st && statusOf(st.error()) == 409) {
    json patch = ownedTests(req.Label);
    patch.push_back({{"op", "replace"}, {"path", "/data"}, {"value", secret["data"]}});
    st = call(ctx, "PATCH", nsPath("secrets/" + gotext::pathEscape(name)), {}, kJSONPatch, &patch, nullptr);
    // These statuses answer a patch whose tests failed: the Secret belongs to someone else and is
    // left untouched.
    if (!st && (statusOf(st.error()) == 400 || statusOf(st.error()) == 422)) {
      return fail(Rejected(errorf("a Secret named {} exists without the Kelvo labels", name)));
    }
  }
  if (!st) {
    // No pod was requested yet, so the outcome is not called uncertain, even when the server gave
    // no answer.
    CreateError e = createError(st.error(), sh->type, false);
    int status = statusOf(st.error());
    // No answer to a request that was sent, or a server error, leaves open whether the Secret was
    // written, so its reference is reported.
    if ((status == 0 && !notSent(st.error())) || status >= 500) e.Discovered = {secretRef_};
    return fail(providers::createError(std::move(e)));
  }

  json pod = podOf(name, cfg.GPUs.at(sh->type), sh->count, gpus.at(sh->type).NodeSelector, cfg.DiskGB, req);
  json created;
  st = call(ctx, "POST", nsPath("pods"), {}, kJSON, &pod, &created);
  // Must come before the general failure branch: that one would delete the Secret which the
  // existing pod may be using.
  if (!st && statusOf(st.error()) == 409) return adopt(ctx, name, req.Label, secretRef_);
  if (!st) {
    CreateError e = createError(st.error(), sh->type, true);
    // A definite failure means there is no pod, so the Secret can go. After an uncertain one it
    // must stay, since a pod may have been created that needs it.
    if (e.Kind != "Uncertain") {
      // Clean-up outlives the caller's cancellation.
      if (DeleteDependent(withoutCancel(ctx), secretRef_)) return fail(providers::createError(std::move(e)));
    }
    // Reached when the pod may exist or when the clean-up failed; in both cases the Secret may
    // still be there.
    e.Discovered = {secretRef_};
    return fail(providers::createError(std::move(e)));
  }

  // The uid comes from the server's answer to the pod's creation. Kubernetes matches owners by
  // uid, so a later pod of the same name does not count as the owner.
  json owner = ownedTests(req.Label);
  owner.push_back({{"op", "add"},
                   {"path", "/metadata/ownerReferences"},
                   {"value", json::array({{{"apiVersion", "v1"},
                                           {"kind", "Pod"},
                                           {"name", name},
                                           {"uid", text(member(created, "metadata"), "uid")}}})}});
  // The Secret goes with its pod when the owner reference holds; without
  // it DeleteDependent still removes it, so the outcome is not checked.
  (void)call(ctx, "PATCH", nsPath("secrets/" + gotext::pathEscape(name)), {}, kJSONPatch, &owner, nullptr);
  return awaitPlaced(ctx, name, req.Label, secretRef_);
}

// Polls the pod until it is placed, finally refused or the context ends. A failed read ends the
// wait as uncertain, because the pod may be running all the same.
Result<Instance> plugin::awaitPlaced(const Context& ctx, const std::string& name, const std::string&,
                                     const Ref& secret) {
  // Time spent waiting for room counts polls, not the clock: every forgiven
  // answer adds one poll interval of at least a second.
  Duration waited{0};
  for (;;) {
    json pod;
    if (auto st = call(ctx, "GET", nsPath("pods/" + gotext::pathEscape(name)), {}, "", nullptr, &pod); !st) {
      return fail(providers::createError(uncertain(secret, mapped(st.error()))));
    }
    // Asked before placed(), so that a scheduler's refusal decides first.
    if (auto why = unschedulable(pod)) {
      // With scaleUpWait at 60 s and a poll of 2 s, thirty such answers are forgiven; at the next
      // one waited is 60 s and the pod is given up.
      if (why->Kind == "CapacityUnavailable" && waited < scaleUpWait) {
        waited += std::max<Duration>(poll, 1s);
      } else {
        Error result = providers::createError(*why);
        // Detached from the caller's cancellation, as otherwise a cancelled call would leave the
        // pod and its Secret behind.
        Context cleanup = withoutCancel(ctx);
        Status rm = remove(cleanup, name);
        // The Secret goes only after the pod's deletion was accepted; a pod that could not be
        // deleted may still need it.
        Status ds = rm ? DeleteDependent(cleanup, secret) : Status{};
        if (rm && ds) return fail(result);
        Error failed = rm ? ds.error() : rm.error();
        // With the clean-up incomplete the definite refusal no longer holds. The error becomes
        // uncertain and wraps both causes.
        return fail(providers::createError(uncertain(secret, wrapWith(result.what() + "\n" + failed.what(), result, failed))));
      }
    } else if (placed(pod)) {
      return instance(pod, secret);
    }
    // sleep gives false when the context ends. The pod is not deleted then, so the result is
    // uncertain.
    if (!pollClock->sleep(ctx, poll)) {
      Error why = ctx.err().value_or(canceledError());
      return fail(providers::createError(uncertain(secret, wrapWith("the pod is not scheduled yet: " + why.what(), why))));
    }
  }
}

// Takes over the pod that already has this name, provided that it carries the labels for exactly
// this label. A missing label compares unequal as well, so a foreign pod is refused and not
// touched.
Result<Instance> plugin::adopt(const Context& ctx, const std::string& name, const std::string& label,
                               const Ref& secret) {
  json pod;
  if (auto st = call(ctx, "GET", nsPath("pods/" + gotext::pathEscape(name)), {}, "", nullptr, &pod); !st) {
    return fail(providers::createError(uncertain(secret, mapped(st.error()))));
  }
  if (ownLabel(pod) != label) return fail(Rejected(errorf("a pod named {} exists without the Kelvo labels", name)));
  return awaitPlaced(ctx, name, label, secret);
}

// Sorts a failure into the kinds Create reports; the order of the tests matters. Refused keys are
// picked out before the 403 tests, and errUnreachable before the test for status 0, which would
// call it uncertain although nothing was sent. mayBeUncertain is true only for the pod's request.
CreateError plugin::createError(const Error& e, const std::string& gpuType, bool mayBeUncertain) const {
  Error a = mapped(e);
  const APIError* api = apiOf(e);
  int status = api != nullptr ? api->Status : 0;
  const std::string message = api != nullptr ? api->Message : "";
  if (e.is(errNotPublic()) || e.is(errCertificate()) || a.is(ErrKeyRefused())) return kindOf("Misconfigured", a);
  if (e.is(errUnreachable())) return kindOf("Rejected", a);
  if (status == 429) return kindOf("Rejected", a);
  // Status 0 stands for a failure without an API answer. Like a server error it does not show
  // whether the request took effect.
  if (status == 0 || status >= 500) return kindOf(mayBeUncertain ? "Uncertain" : "Rejected", a);
  // Quota refusals share status 403 with missing permissions, so the message text has to tell them
  // apart.
  if (status == 403 && (message.find("exceeded quota: ") != std::string::npos ||
                        message.find("insufficient quota to consume: ") != std::string::npos)) {
    CreateError q = kindOf("CapacityUnavailable", a);
    q.Reason = "CloudQuota";
    q.Quota = QuotaScope{region, gpuType, false};
    return q;
  }
  if (status == 403 && message.find("violates PodSecurity") != std::string::npos) return kindOf("Misconfigured", a);
  return kindOf("Rejected", a);
}

Result<Instance> plugin::Get(const Context& ctx, const Ref& ref) {
  if (!api) return fail(errNoClusterKey());
  auto name = podName(ref.ID);
  if (!name) return fail(errorf("get {}: not a pod of this account", ref.ID));
  json pod;
  if (auto st = call(ctx, "GET", nsPath("pods/" + gotext::pathEscape(*name)), {}, "", nullptr, &pod); !st) {
    const APIError* a = apiOf(st.error());
    // The kind matters: a 404 for the namespace says something about the key and goes through
    // mapped, not out as a missing pod.
    if (a != nullptr && a->Status == 404 && a->Kind == "pods") {
      return fail(wrapWith(fmt::format("get {}: {}", ref.ID, ErrNotFound().what()), ErrNotFound()));
    }
    return fail(mapped(st.error()));
  }
  if (!ownLabel(pod)) return fail(errorf("get {}: the pod does not carry the Kelvo labels", ref.ID));
  return instance(pod, secretRef(*name));
}

// Collects the pages of Kelvo's pods whose label starts with labelPrefix; an empty prefix matches
// each of them. The list is complete or the call fails, since a shortened list would make running
// pods look gone.
Result<std::vector<Instance>> plugin::List(const Context& ctx, std::string_view labelPrefix) {
  if (!api) return fail(errNoClusterKey());
  std::vector<Instance> out;
  std::string token;
  for (int page = 0; page < kMaxPages; ++page) {
    std::map<std::string, std::string> query{{"labelSelector", "kelvo-managed=true"}, {"limit", std::to_string(kPageSize)}};
    if (!token.empty()) query["continue"] = token;
    json list;
    if (auto st = call(ctx, "GET", nsPath("pods"), query, "", nullptr, &list); !st) return fail(mapped(st.error()));
    const json& items = member(list, "items");
    if (items.is_array()) {
      for (const auto& pod : items) {
        auto label = ownLabel(pod);
        // A label shorter than the prefix compares unequal, so it is skipped without a length
        // check.
        if (!label || label->compare(0, labelPrefix.size(), labelPrefix) != 0) continue;
        out.push_back(instance(pod, secretRef(text(member(pod, "metadata"), "name"))));
      }
    }
    // Counts the pods kept after filtering, not all those the server returned.
    if (out.size() > kMaxInstances) return fail(wrapWith("list pods: " + errTooMany().what(), errTooMany()));
    token = text(member(list, "metadata"), "continue");
    // An empty continue token marks the last page; a token left after kMaxPages leads to the error
    // below.
    if (token.empty()) return out;
  }
  return fail(wrapWith("list pods: " + errTooMany().what(), errTooMany()));
}

Status plugin::Delete(const Context& ctx, const Ref& ref) {
  if (!api) return fail(errNoClusterKey());
  auto name = podName(ref.ID);
  if (!name) return fail(errorf("delete {}: not a pod of this account", ref.ID));
  return remove(ctx, *name);
}

// A pod that is already gone counts as deleted, so Delete and the clean-up in awaitPlaced can be
// repeated.
Status plugin::remove(const Context& ctx, const std::string& name) {
  auto st = call(ctx, "DELETE", nsPath("pods/" + gotext::pathEscape(name)), {}, "", nullptr, nullptr);
  if (!st && statusOf(st.error()) != 404) return fail(mapped(st.error()));
  return {};
}

bool plugin::IsDependent(const Ref& ref) const { return ref.ID.rfind("secret/", 0) == 0; }

Status plugin::DeleteDependent(const Context& ctx, const Ref& ref) {
  if (!api) return fail(errNoClusterKey());
  std::optional<std::string> name;
  // Drops the 7 characters of "secret/": "secret/acct/kelvo-abc" becomes "acct/kelvo-abc", from
  // which podName takes "kelvo-abc".
  if (IsDependent(ref)) name = podName(std::string_view(ref.ID).substr(7));
  if (!name) return fail(newError("unknown dependent " + gotext::quote(ref.ID)));
  auto st = call(ctx, "DELETE", nsPath("secrets/" + gotext::pathEscape(*name)), {}, "", nullptr, nullptr);
  if (!st && statusOf(st.error()) != 404) return fail(mapped(st.error()));
  return {};
}

// The inverse of instanceRef. An ID of another account, a name without "kelvo-" or one with a
// further slash gives nothing, so Get and Delete send no request for it.
std::optional<std::string> plugin::podName(std::string_view id) const {
  std::string prefix = account + "/";
  if (id.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = id.substr(prefix.size());
  if (rest.substr(0, 6) != "kelvo-" || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

Ref plugin::instanceRef(const std::string& podName) const { return Ref{"kubernetes", "", account + "/" + podName, region}; }

// The "secret/" in front is what IsDependent looks for; the rest has the form of a pod's ID so
// that podName can read both.
Ref plugin::secretRef(const std::string& podName) const {
  return Ref{"kubernetes", "", "secret/" + account + "/" + podName, region};
}

// Expects a pod whose ownership was checked, and reads the label without comparing it with the
// name.
Instance plugin::instance(const json& pod, const Ref& secret) const {
  const json& meta = member(pod, "metadata");
  Instance i;
  i.Ref = instanceRef(text(meta, "name"));
  i.Label = text(member(meta, "labels"), "kelvo-label");
  i.Dependents = {secret};
  std::string phase = text(member(pod, "status"), "phase");
  if (phase == "Pending" || phase == "Running") {
    i.State = phase;
  } else if (phase == "Succeeded" || phase == "Failed") {
    i.State = "Stopping";
  } else {
    i.State = "Unknown";
  }
  // Kubernetes leaves the phase as it was while a pod is being deleted, so the deletion time has
  // to override "Running" here.
  if (!text(meta, "deletionTimestamp").empty()) i.State = "Stopping";
  // An unreadable time leaves CreatedAt at its default instead of failing the whole read.
  if (auto t = wire::Time::Parse(text(meta, "creationTimestamp"))) i.CreatedAt = *t;
  return i;
}

}  // namespace kelvo::providers::kubernetes
