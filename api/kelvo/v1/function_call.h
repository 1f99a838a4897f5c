// The FunctionCall kind of kelvo.dev/v1: one call of a Function, and its
// records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// A default Payload has all four members empty and equals any other such value, so comparing with
// Payload{} tells whether one carries anything.
struct Payload {
  std::string Encoding;
  records::Bytes Inline;  // the payload itself, as Base64 on the wire
  std::string Blob;
  std::string SHA256;
  friend bool operator==(const Payload&, const Payload&) = default;
};
// Each entry ties a member to its wire key. A member added to the struct but not here still takes
// part in == yet has no key in the list, so the two change together.
KELVO_RECORD(Payload,
  KELVO_FIELD(Encoding, "encoding", Empty),
  KELVO_FIELD(Inline, "inline", Empty),
  KELVO_FIELD(Blob, "blob", Empty),
  KELVO_FIELD(SHA256, "sha256", Empty));

struct FunctionCallSpec {
  std::string Function;
  // Held by value, not as an optional: a call without input still has a Payload, just an empty
  // one.
  Payload Input;
  std::string Session;
  std::string MapID;
  // Index 0 and no index are different values here, and == tells them apart.
  std::optional<std::int32_t> MapIndex;
  std::optional<kube::GoDuration> Timeout;
  std::string State;
  friend bool operator==(const FunctionCallSpec&, const FunctionCallSpec&) = default;
};
KELVO_RECORD(FunctionCallSpec,
  KELVO_FIELD(Function, "function", Always),
  KELVO_FIELD(Input, "input", Always),
  KELVO_FIELD(Session, "session", Empty),
  KELVO_FIELD(MapID, "mapId", Empty),
  KELVO_FIELD(MapIndex, "mapIndex", Empty),
  KELVO_FIELD(Timeout, "timeout", Empty),
  KELVO_FIELD(State, "state", Empty));

struct FunctionCallWorker {
  std::string Attempt;
  // The initialiser matters: without it a default-initialised worker would hold an indeterminate
  // number, which == would then read.
  std::int64_t Epoch = 0;
  friend bool operator==(const FunctionCallWorker&, const FunctionCallWorker&) = default;
};
KELVO_RECORD(FunctionCallWorker,
  KELVO_FIELD(Attempt, "attempt", Always),
  KELVO_FIELD(Epoch, "epoch", Always));

struct RemoteError {
  std::string Type;
  std::string Message;
  std::string Traceback;
  friend bool operator==(const RemoteError&, const RemoteError&) = default;
};
KELVO_RECORD(RemoteError,
  KELVO_FIELD(Type, "type", Always),
  KELVO_FIELD(Message, "message", Always),
  KELVO_FIELD(Traceback, "traceback", Empty));

struct FunctionCallStatus {
  // The v1:: is needed because the member has the type's own name, which hides the type inside
  // this struct.
  std::optional<v1::Estimate> Estimate;
  std::string Phase;
  std::string Reason;
  std::string Message;
  std::optional<FunctionCallWorker> Worker;
  // Plain counters, so 0 covers both "none so far" and "never recorded".
  std::int32_t Retries = 0;
  std::int32_t Recoveries = 0;
  // A present but empty Payload differs from no Result, so a call that returned nothing can be
  // told from one with no result yet.
  std::optional<Payload> Result;
  std::optional<RemoteError> Error;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  // An amount kept as text, which avoids binary rounding, but == compares characters: "1.5" and
  // "1.50" are unequal.
  std::string CostUSD;
  std::vector<kube::Condition> Conditions;
  friend bool operator==(const FunctionCallStatus&, const FunctionCallStatus&) = default;
};
KELVO_RECORD(FunctionCallStatus,
  KELVO_FIELD(Estimate, "estimate", Empty),
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Worker, "worker", Empty),
  KELVO_FIELD(Retries, "retries", Empty),
  KELVO_FIELD(Recoveries, "recoveries", Empty),
  KELVO_FIELD(Result, "result", Empty),
  KELVO_FIELD(Error, "error", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty),
  KELVO_FIELD(CostUSD, "costUSD", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty));

// The template arguments bind the kind to the two records above.
struct FunctionCall : Object<FunctionCallSpec, FunctionCallStatus> {
  static constexpr const char* kKind = "FunctionCall";
};
KELVO_KIND(FunctionCall);
// Registered in the same call as FunctionCall, so the kind and its list go together.
struct FunctionCallList : List<FunctionCall> {
  static constexpr const char* kKind = "FunctionCallList";
};
KELVO_KIND(FunctionCallList);

// Registers FunctionCall, FunctionCallList under kelvo.dev/v1.
Status addFunctionCallKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
