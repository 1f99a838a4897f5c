// The Sandbox kind of kelvo.dev/v1: an interactive container with an idle
// policy and a continuity mode, and its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// The limits are optionals, so a duration of zero can be told apart from one that was not given.
// Check for a value before reading either.
struct SandboxLifecycleSpec {
  std::optional<kube::GoDuration> IdleTimeout;
  std::string OnIdle;
  std::optional<kube::GoDuration> MaxLifetime;
  friend bool operator==(const SandboxLifecycleSpec&, const SandboxLifecycleSpec&) = default;
};
KELVO_RECORD(SandboxLifecycleSpec,
  KELVO_FIELD(IdleTimeout, "idleTimeout", Empty),
  KELVO_FIELD(OnIdle, "onIdle", Empty),
  KELVO_FIELD(MaxLifetime, "maxLifetime", Empty));

// Mode is plain text, and this record does not restrict its values; an empty string is what a spec
// without a mode holds.
struct SandboxContinuity {
  std::string Mode;
  friend bool operator==(const SandboxContinuity&, const SandboxContinuity&) = default;
};
KELVO_RECORD(SandboxContinuity,
  KELVO_FIELD(Mode, "mode", Empty));

// What the user asks for, as against SandboxStatus, which holds what was observed. State here is
// part of the request; the observed counterpart is the status's Phase.
struct SandboxSpec {
  std::string Image;
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::vector<EnvVar> Env;
  std::vector<SecretMount> Secrets;
  // The v1:: prefix is needed because the member has the same name as its type. Without it the
  // name would change meaning inside the struct, which the language does not allow. Network below
  // and Cost in the status follow the same rule.
  v1::Resources Resources;
  v1::Network Network;
  SandboxLifecycleSpec Lifecycle;
  SandboxContinuity Continuity;
  // The amount stays as text, so a value such as "0.10" is held exactly as written and is not
  // rounded to a binary fraction.
  std::string MaxCostUSD;
  std::string State;
  friend bool operator==(const SandboxSpec&, const SandboxSpec&) = default;
};
// Resources, Network, Lifecycle and Continuity are marked Always, so their keys are written even
// for a spec that leaves them at their defaults. The optional settings inside them keep their own
// Empty rule.
KELVO_RECORD(SandboxSpec,
  KELVO_FIELD(Image, "image", Always),
  KELVO_FIELD(Command, "command", Empty),
  KELVO_FIELD(Args, "args", Empty),
  KELVO_FIELD(WorkingDir, "workingDir", Empty),
  KELVO_FIELD(Env, "env", Empty),
  KELVO_FIELD(Secrets, "secrets", Empty),
  KELVO_FIELD(Resources, "resources", Always),
  KELVO_FIELD(Network, "network", Always),
  KELVO_FIELD(Lifecycle, "lifecycle", Always),
  KELVO_FIELD(Continuity, "continuity", Always),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(State, "state", Empty));

// Name and epoch travel together as one optional in the status, so a sandbox has either both or
// neither.
struct SandboxAttempt {
  std::string Name;
  std::int64_t Epoch = 0;
  friend bool operator==(const SandboxAttempt&, const SandboxAttempt&) = default;
};
KELVO_RECORD(SandboxAttempt,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Epoch, "epoch", Always));

// Both fields are marked Always, so a recorded snapshot carries its time and its reason keys even
// if the reason is empty.
struct SandboxSnapshot {
  kube::Time Time;
  std::string Reason;
  friend bool operator==(const SandboxSnapshot&, const SandboxSnapshot&) = default;
};
KELVO_RECORD(SandboxSnapshot,
  KELVO_FIELD(Time, "time", Always),
  KELVO_FIELD(Reason, "reason", Always));

// Each scalar text starts empty, while times and nested records are optionals, so "not yet known"
// never has to be written as a zero time or a blank record.
struct SandboxStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::string Reason;
  std::string Message;
  std::string StopReason;
  std::string Activity;
  std::optional<kube::Time> LastActivityTime;
  std::optional<kube::Time> ExpirationTime;
  std::optional<SandboxAttempt> Attempt;
  std::optional<SandboxSnapshot> Snapshot;
  std::optional<v1::Cost> Cost;
  std::optional<ImageStatus> Image;
  // The numbers and the IDs below are two separate maps; nothing in the type keeps their keys in
  // step, so code that changes one has to consider the other.
  std::map<std::string, std::int32_t> SecretVersions;
  std::map<std::string, std::string> SecretVersionIDs;
  // A std::map holds one entry per key and iterates in key order, so the entries come out in the
  // same order however they were added.
  std::map<std::string, std::string> HandledRequests;
  friend bool operator==(const SandboxStatus&, const SandboxStatus&) = default;
};
KELVO_RECORD(SandboxStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(StopReason, "stopReason", Empty),
  KELVO_FIELD(Activity, "activity", Empty),
  KELVO_FIELD(LastActivityTime, "lastActivityTime", Empty),
  KELVO_FIELD(ExpirationTime, "expirationTime", Empty),
  KELVO_FIELD(Attempt, "attempt", Empty),
  KELVO_FIELD(Snapshot, "snapshot", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(SecretVersions, "secretVersions", Empty),
  KELVO_FIELD(SecretVersionIDs, "secretVersionIDs", Empty),
  KELVO_FIELD(HandledRequests, "handledRequests", Empty));

// The kind name is the literal in kKind, independent of the C++ type name; renaming the struct
// does not change it, and changing the literal changes the kind that clients see.
struct Sandbox : Object<SandboxSpec, SandboxStatus> {
  static constexpr const char* kKind = "Sandbox";
};
KELVO_KIND(Sandbox);
struct SandboxList : List<Sandbox> {
  static constexpr const char* kKind = "SandboxList";
};
KELVO_KIND(SandboxList);

// Registers Sandbox, SandboxList under kelvo.dev/v1.
Status addSandboxKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
