// The Sweep kind of kelvo.dev/v1: a parameter sweep over a Job template, and
// its records.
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

// Spec stays raw, so this record does not interpret the template's fields; whoever creates the
// objects has to parse it according to Kind.
struct SweepTemplate {
  std::string Kind;
  records::RawJSON Spec;  // the template's spec as written
  friend bool operator==(const SweepTemplate&, const SweepTemplate&) = default;
};
KELVO_RECORD(SweepTemplate,
  KELVO_FIELD(Kind, "kind", Always),
  KELVO_FIELD(Spec, "spec", Always));

// Each member is one axis of the sweep, given as a list of choices. Params maps a parameter name
// to its list of values, and an axis left empty offers no choices.
struct SweepMatrix {
  std::vector<GPURequest> GPU;  // each in the text or the object form
  std::vector<std::string> Regions;
  std::map<std::string, std::vector<std::string>> Params;
  friend bool operator==(const SweepMatrix&, const SweepMatrix&) = default;
};
KELVO_RECORD(SweepMatrix,
  KELVO_FIELD(GPU, "gpu", Empty),
  KELVO_FIELD(Regions, "regions", Empty),
  KELVO_FIELD(Params, "params", Empty));

// Template and Matrix are marked Always, so both keys are written even when the matrix is empty.
struct SweepSpec {
  SweepTemplate Template;
  SweepMatrix Matrix;
  // An optional keeps "not given" apart from an explicit 0, so a default can be applied without
  // overriding what the user wrote. MaxParallel works the same way.
  std::optional<std::int32_t> Repetitions;
  std::optional<std::int32_t> MaxParallel;
  std::string MaxCostUSD;
  std::string State;
  friend bool operator==(const SweepSpec&, const SweepSpec&) = default;
};
KELVO_RECORD(SweepSpec,
  KELVO_FIELD(Template, "template", Always),
  KELVO_FIELD(Matrix, "matrix", Always),
  KELVO_FIELD(Repetitions, "repetitions", Empty),
  KELVO_FIELD(MaxParallel, "maxParallel", Empty),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(State, "state", Empty));

// One point of the sweep and its outcome. Where the matrix holds lists, a cell holds single
// values: Params with "lr" mapped to "0.1" and "0.01" in the matrix becomes "lr" mapped to just
// "0.1" in a cell.
struct SweepCell {
  std::int32_t Index = 0;
  std::string GPU;
  std::string Region;
  std::map<std::string, std::string> Params;
  // Index and Repetition are marked Always because 0 is a real value for both; the first cell
  // would otherwise be hard to tell from one without a number.
  std::int32_t Repetition = 0;
  std::string Object;
  std::string Phase;
  std::string CostUSD;
  // An optional, so a run that took 0 whole seconds differs from a cell with no measured time.
  std::optional<std::int64_t> WallSeconds;
  std::string UnitsPerSecond;
  friend bool operator==(const SweepCell&, const SweepCell&) = default;
};
KELVO_RECORD(SweepCell,
  KELVO_FIELD(Index, "index", Always),
  KELVO_FIELD(GPU, "gpu", Empty),
  KELVO_FIELD(Region, "region", Empty),
  KELVO_FIELD(Params, "params", Empty),
  KELVO_FIELD(Repetition, "repetition", Always),
  KELVO_FIELD(Object, "object", Empty),
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(CostUSD, "costUSD", Empty),
  KELVO_FIELD(WallSeconds, "wallSeconds", Empty),
  KELVO_FIELD(UnitsPerSecond, "unitsPerSecond", Empty));

// The two results are independent optionals: one may be known while the other is not, and 0 is a
// usable value, so test for presence and not for non-zero.
struct SweepBest {
  std::optional<std::int32_t> ByCost;
  std::optional<std::int32_t> ByThroughput;
  friend bool operator==(const SweepBest&, const SweepBest&) = default;
};
KELVO_RECORD(SweepBest,
  KELVO_FIELD(ByCost, "byCost", Empty),
  KELVO_FIELD(ByThroughput, "byThroughput", Empty));

struct SweepStatus {
  // Sweep::AdmissionDependencies() returns this list as it stands, so whatever is stored here is
  // what admission sees.
  std::vector<std::string> TemplateETags;  // what admission depends on
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  // By the Kubernetes convention this is the generation of the spec that the status describes; a
  // smaller number than the object's own generation means the status is behind the spec.
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  // Cells sit inside the status, so the object grows with the number of combinations, and
  // comparing two statuses compares every cell in order.
  std::vector<SweepCell> Cells;
  std::optional<SweepBest> Best;
  // Cost and Estimate are qualified with v1:: because each member shares its type's name. Both are
  // optional and separate, so an estimate can be shown before there is any cost.
  std::optional<v1::Cost> Cost;
  std::optional<v1::Estimate> Estimate;
  friend bool operator==(const SweepStatus&, const SweepStatus&) = default;
};
KELVO_RECORD(SweepStatus,
  KELVO_FIELD(TemplateETags, "templateETags", Empty),
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty),
  KELVO_FIELD(Cells, "cells", Empty),
  KELVO_FIELD(Best, "best", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Estimate, "estimate", Empty));

// Besides the usual spec and status this kind has a method for admission, which reads the status
// and not the spec.
struct Sweep : Object<SweepSpec, SweepStatus> {
  static constexpr const char* kKind = "Sweep";
  // The Sweep's status.templateETags: what its admission depends on.
  std::vector<std::string> AdmissionDependencies() const;
};
KELVO_KIND(Sweep);
struct SweepList : List<Sweep> {
  static constexpr const char* kKind = "SweepList";
};
KELVO_KIND(SweepList);

// Registers Sweep, SweepList under kelvo.dev/v1.
Status addSweepKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
