// The Pipeline kind of kelvo.dev/v1: stages of work, each a Job template, and
// its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "api/kelvo/v1/job.h"
#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Refers to another stage by its name as text, so renaming a stage means changing the FromStage
// entries that mention it.
struct PipelineStageInput {
  std::string Name;
  std::string FromStage;
  std::string Output;
  friend bool operator==(const PipelineStageInput&, const PipelineStageInput&) = default;
};
KELVO_RECORD(PipelineStageInput,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(FromStage, "fromStage", Always),
  KELVO_FIELD(Output, "output", Always));

struct PipelineStage {
  std::string Name;
  // Order counts in the comparison: {"a", "b"} and {"b", "a"} make two stages unequal.
  std::vector<std::string> DependsOn;
  std::vector<PipelineStageInput> Inputs;
  // A whole JobSpec by value, so copying a stage copies its template as well; take stages by
  // reference in loops.
  JobSpec Template;
  friend bool operator==(const PipelineStage&, const PipelineStage&) = default;
};
KELVO_RECORD(PipelineStage,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(DependsOn, "dependsOn", Empty),
  KELVO_FIELD(Inputs, "inputs", Empty),
  KELVO_FIELD(Template, "template", Always));

struct PipelineSpec {
  std::vector<PipelineStage> Stages;
  // Same type as a stage's Template. Unset differs from a default-constructed JobSpec, which is a
  // set of defaults that happens to be blank.
  std::optional<JobSpec> Defaults;
  // An optional keeps "not given" apart from 0; a plain integer would merge them.
  std::optional<std::int32_t> MaxParallel;
  std::string FailurePolicy;
  std::string MaxCostUSD;
  std::string State;
  // As with MaxParallel, 0 is a value of its own: use has_value(), since value_or(0) would make
  // the two alike.
  std::optional<std::int32_t> TTLSecondsAfterFinished;
  friend bool operator==(const PipelineSpec&, const PipelineSpec&) = default;
};
KELVO_RECORD(PipelineSpec,
  KELVO_FIELD(Stages, "stages", Always),
  KELVO_FIELD(Defaults, "defaults", Empty),
  KELVO_FIELD(MaxParallel, "maxParallel", Empty),
  KELVO_FIELD(FailurePolicy, "failurePolicy", Empty),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(State, "state", Empty),
  KELVO_FIELD(TTLSecondsAfterFinished, "ttlSecondsAfterFinished", Empty));

// Name is the one field marked Always, so a stage that has no job, phase or times yet can still be
// listed.
struct PipelineStageStatus {
  std::string Name;
  std::string Phase;
  std::string Job;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  std::string CostUSD;
  friend bool operator==(const PipelineStageStatus&, const PipelineStageStatus&) = default;
};
KELVO_RECORD(PipelineStageStatus,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Job, "job", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty),
  KELVO_FIELD(CostUSD, "costUSD", Empty));

struct PipelineStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  // Not optional: 0 doubles as the unset value, and under Empty it need not be written.
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  std::vector<PipelineStageStatus> Stages;
  // The v1:: prefix is needed because the member takes the type's own name; an unqualified Cost
  // would change meaning inside the struct. Estimate below follows the same rule.
  std::optional<v1::Cost> Cost;
  std::optional<v1::Estimate> Estimate;
  friend bool operator==(const PipelineStatus&, const PipelineStatus&) = default;
};
KELVO_RECORD(PipelineStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty),
  KELVO_FIELD(Stages, "stages", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Estimate, "estimate", Empty));

// Inherits equality from Object: type meta, metadata, spec and status must all match, so two
// copies differing only in metadata are unequal.
struct Pipeline : Object<PipelineSpec, PipelineStatus> {
  static constexpr const char* kKind = "Pipeline";
};
KELVO_KIND(Pipeline);
struct PipelineList : List<Pipeline> {
  static constexpr const char* kKind = "PipelineList";
};
KELVO_KIND(PipelineList);

// Registers Pipeline, PipelineList under kelvo.dev/v1.
Status addPipelineKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
