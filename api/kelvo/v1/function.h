// The Function kind of kelvo.dev/v1: a deployed function with scaling and
// retries, and its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "api/kelvo/v1/container.h"
#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Describes a deployed function by joining the shared container and recovery records with the
// function's own code, retries, scaling and cluster. FunctionSpec folds the container's keys into
// its own level, while the other records each sit under a key of their own. FunctionStatus reports
// worker and queue counts by value and leaves image, cost and estimate optional. Function and
// FunctionList bind these to kind names for addFunctionKinds to register.
struct FunctionClass {
  std::string Name;
  std::vector<std::string> Methods;
  friend bool operator==(const FunctionClass&, const FunctionClass&) = default;
};
KELVO_RECORD(FunctionClass,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Methods, "methods", Empty));

// Module and Qualname are marked Always, while Blob is marked Empty, unlike the Blob of
// SourceBundle. Cls is nullopt when no class is described.
struct FunctionCode {
  std::string Blob;
  std::string Module;
  std::string Qualname;
  std::optional<FunctionClass> Cls;
  friend bool operator==(const FunctionCode&, const FunctionCode&) = default;
};
KELVO_RECORD(FunctionCode,
  KELVO_FIELD(Blob, "blob", Empty),
  KELVO_FIELD(Module, "module", Always),
  KELVO_FIELD(Qualname, "qualname", Always),
  KELVO_FIELD(Cls, "cls", Empty));

// MaxRetries is a plain number, so leaving it out and giving 0 are the same value. The delays and
// the coefficient are optional, and a reader has to supply its own fallback when one is nullopt.
struct FunctionRetries {
  std::int32_t MaxRetries = 0;
  std::optional<kube::GoDuration> InitialDelay;
  std::optional<double> BackoffCoefficient;
  std::optional<kube::GoDuration> MaxDelay;
  friend bool operator==(const FunctionRetries&, const FunctionRetries&) = default;
};
KELVO_RECORD(FunctionRetries,
  KELVO_FIELD(MaxRetries, "maxRetries", Empty),
  KELVO_FIELD(InitialDelay, "initialDelay", Empty),
  KELVO_FIELD(BackoffCoefficient, "backoffCoefficient", Empty),
  KELVO_FIELD(MaxDelay, "maxDelay", Empty));

struct FunctionScaling {
  // Being optional keeps an explicit 0 apart from no setting. Read it with a presence check, as a
  // plain fallback on 0 would lose that difference.
  std::optional<std::int32_t> MinWorkers;
  std::optional<std::int32_t> MaxWorkers;
  std::optional<kube::GoDuration> ScaledownWindow;
  std::optional<std::int32_t> TargetConcurrency;
  friend bool operator==(const FunctionScaling&, const FunctionScaling&) = default;
};
KELVO_RECORD(FunctionScaling,
  KELVO_FIELD(MinWorkers, "minWorkers", Empty),
  KELVO_FIELD(MaxWorkers, "maxWorkers", Empty),
  KELVO_FIELD(ScaledownWindow, "scaledownWindow", Empty),
  KELVO_FIELD(TargetConcurrency, "targetConcurrency", Empty));

// Size starts at 0 and is marked Empty, so a cluster that states no size cannot be told from one
// that states 0.
struct FunctionCluster {
  std::int32_t Size = 0;
  std::string Launcher;
  std::string Network;
  std::string Transport;
  friend bool operator==(const FunctionCluster&, const FunctionCluster&) = default;
};
KELVO_RECORD(FunctionCluster,
  KELVO_FIELD(Size, "size", Empty),
  KELVO_FIELD(Launcher, "launcher", Empty),
  KELVO_FIELD(Network, "network", Empty),
  KELVO_FIELD(Transport, "transport", Empty));

struct FunctionSpec {
  // The v1:: is needed because the member has the same name as its type; Recovery below needs it
  // too.
  v1::ContainerSpec ContainerSpec;  // its keys stand in the spec itself
  FunctionCode Code;
  std::string Python;
  std::optional<kube::GoDuration> Timeout;
  // nullopt is no retry policy at all, and is unequal to a FunctionRetries with MaxRetries 0.
  std::optional<FunctionRetries> Retries;
  v1::Recovery Recovery;
  FunctionScaling Scaling;
  std::string MaxCostUSD;
  std::string State;
  std::optional<FunctionCluster> Cluster;
  friend bool operator==(const FunctionSpec&, const FunctionSpec&) = default;
};
// With the container inline, "image" and "command" stand beside "code" and "python", so its key is
// left blank. The keys on this level must stay distinct across both records. The "network" of
// FunctionCluster does not clash with the container's, because it lies under "cluster".
KELVO_RECORD(FunctionSpec,
  KELVO_FIELD(ContainerSpec, "", Inline),
  KELVO_FIELD(Code, "code", Always),
  KELVO_FIELD(Python, "python", Always),
  KELVO_FIELD(Timeout, "timeout", Empty),
  KELVO_FIELD(Retries, "retries", Empty),
  KELVO_FIELD(Recovery, "recovery", Always),
  KELVO_FIELD(Scaling, "scaling", Always),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(State, "state", Empty),
  KELVO_FIELD(Cluster, "cluster", Empty));

// Five independent counts with no total kept, so a reader wanting one must choose which states to
// add. Draining is the one marked Empty.
struct FunctionWorkers {
  std::int32_t Starting = 0;
  std::int32_t Ready = 0;
  std::int32_t Busy = 0;
  std::int32_t Idle = 0;
  std::int32_t Draining = 0;
  friend bool operator==(const FunctionWorkers&, const FunctionWorkers&) = default;
};
KELVO_RECORD(FunctionWorkers,
  KELVO_FIELD(Starting, "starting", Always),
  KELVO_FIELD(Ready, "ready", Always),
  KELVO_FIELD(Busy, "busy", Always),
  KELVO_FIELD(Idle, "idle", Always),
  KELVO_FIELD(Draining, "draining", Empty));

// Two plain counts that start at 0, so an idle queue and one never filled in look alike.
struct FunctionQueue {
  std::int32_t Queued = 0;
  std::int32_t Running = 0;
  friend bool operator==(const FunctionQueue&, const FunctionQueue&) = default;
};
KELVO_RECORD(FunctionQueue,
  KELVO_FIELD(Queued, "queued", Always),
  KELVO_FIELD(Running, "running", Always));

struct FunctionStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  FunctionWorkers Workers;
  FunctionQueue Queue;
  std::optional<ImageStatus> Image;
  std::int64_t AppVersion = 0;
  // Optional, so a cost not yet known differs from a Cost with default contents. Cost and Estimate
  // carry v1:: because each member shares its type's name.
  std::optional<v1::Cost> Cost;
  std::optional<v1::Estimate> Estimate;
  // One value per key: assigning to a key already present replaces its value, and the keys stay in
  // sorted order.
  std::map<std::string, std::string> HandledRequests;
  friend bool operator==(const FunctionStatus&, const FunctionStatus&) = default;
};
KELVO_RECORD(FunctionStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Workers, "workers", Always),
  KELVO_FIELD(Queue, "queue", Always),
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(AppVersion, "appVersion", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Estimate, "estimate", Empty),
  KELVO_FIELD(HandledRequests, "handledRequests", Empty));

// Object supplies the spec and status, so the kind name is all that is added here.
struct Function : Object<FunctionSpec, FunctionStatus> {
  static constexpr const char* kKind = "Function";
};
KELVO_KIND(Function);
struct FunctionList : List<Function> {
  static constexpr const char* kKind = "FunctionList";
};
KELVO_KIND(FunctionList);

// Registers Function, FunctionList under kelvo.dev/v1.
Status addFunctionKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
