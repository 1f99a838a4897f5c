// The Environment kind of kelvo.dev/v1: a published evaluation environment,
// and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/quantity.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Builds the Environment kind from small records nested by value or as optionals. EnvironmentSpec
// holds the package, the descriptive text, the grading setup and the measured examples, and
// EnvironmentStatus holds the observed state with its own digest, image and split counts. HasMode
// is the one query on the kind and reads only spec.Modes. Spec and status share no storage, so a
// change to one shows in the other only when some code copies it across.
struct PipPackage {
  std::string Name;
  std::string Version;
  std::string Index;
  friend bool operator==(const PipPackage&, const PipPackage&) = default;
};
KELVO_RECORD(PipPackage,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Version, "version", Always),
  KELVO_FIELD(Index, "index", Empty));

// Blob and Module are both marked Always, so this record has no optional part; a package without a
// bundle leaves EnvironmentPackage's Source unset instead.
struct SourceBundle {
  std::string Blob;
  std::string Module;
  friend bool operator==(const SourceBundle&, const SourceBundle&) = default;
};
KELVO_RECORD(SourceBundle,
  KELVO_FIELD(Blob, "blob", Always),
  KELVO_FIELD(Module, "module", Always));

// Image is a plain string while Pip and Source are optional, so "no image" is the empty string and
// "no pip package" is nullopt. The struct accepts any mix of the three, and code that picks one
// has to settle the order itself.
struct EnvironmentPackage {
  std::string Image;
  std::optional<PipPackage> Pip;
  std::optional<SourceBundle> Source;
  std::string Loader;
  friend bool operator==(const EnvironmentPackage&, const EnvironmentPackage&) = default;
};
KELVO_RECORD(EnvironmentPackage,
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(Pip, "pip", Empty),
  KELVO_FIELD(Source, "source", Empty),
  KELVO_FIELD(Loader, "loader", Empty));

// The two strings are independent, so a value can name a licence for one and leave the other
// empty.
struct EnvironmentLicenses {
  std::string Code;
  std::string Data;
  friend bool operator==(const EnvironmentLicenses&, const EnvironmentLicenses&) = default;
};
KELVO_RECORD(EnvironmentLicenses,
  KELVO_FIELD(Code, "code", Empty),
  KELVO_FIELD(Data, "data", Empty));

// Wraps a single number so that the spec nests it: a training split of 800 sits under "train" and
// then "size". EnvironmentSplitCounts in the status puts the number straight under "train".
struct SplitSize {
  std::int32_t Size = 0;
  friend bool operator==(const SplitSize&, const SplitSize&) = default;
};
KELVO_RECORD(SplitSize,
  KELVO_FIELD(Size, "size", Always));

// Both splits are held by value, so once this record is present an unset split reads as size 0,
// not as missing.
struct EnvironmentSplits {
  SplitSize Train;
  SplitSize Test;
  friend bool operator==(const EnvironmentSplits&, const EnvironmentSplits&) = default;
};
KELVO_RECORD(EnvironmentSplits,
  KELVO_FIELD(Train, "train", Always),
  KELVO_FIELD(Test, "test", Always));

// Name and Kind are marked Always and Description Empty.
struct EnvironmentGrader {
  std::string Name;
  std::string Description;
  std::string Kind;
  friend bool operator==(const EnvironmentGrader&, const EnvironmentGrader&) = default;
};
KELVO_RECORD(EnvironmentGrader,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Description, "description", Empty),
  KELVO_FIELD(Kind, "kind", Always));

// Each limit is optional by itself, so a sandbox can set Memory and leave CPU and Timeout
// unstated.
struct GradingSandbox {
  std::string Image;
  std::optional<kube::Quantity> CPU;
  std::optional<kube::Quantity> Memory;
  std::optional<kube::GoDuration> Timeout;
  friend bool operator==(const GradingSandbox&, const GradingSandbox&) = default;
};
KELVO_RECORD(GradingSandbox,
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(CPU, "cpu", Empty),
  KELVO_FIELD(Memory, "memory", Empty),
  KELVO_FIELD(Timeout, "timeout", Empty));

// GPU is text and Memory a parsed quantity, so only Memory can be told apart as absent; for GPU,
// absent and empty are one value.
struct EnvironmentRequirements {
  std::string GPU;
  std::optional<kube::Quantity> Memory;
  friend bool operator==(const EnvironmentRequirements&, const EnvironmentRequirements&) = default;
};
KELVO_RECORD(EnvironmentRequirements,
  KELVO_FIELD(GPU, "gpu", Empty),
  KELVO_FIELD(Memory, "memory", Empty));

struct ExampleScore {
  // Equality on a double is exact: 0.1 + 0.2 does not equal 0.3, and a NaN makes a score unequal
  // even to itself.
  double PassRate = 0;
  friend bool operator==(const ExampleScore&, const ExampleScore&) = default;
};
KELVO_RECORD(ExampleScore,
  KELVO_FIELD(PassRate, "passRate", Always));

struct ExampleMeasurement {
  std::string Offering;
  std::string Date;
  friend bool operator==(const ExampleMeasurement&, const ExampleMeasurement&) = default;
};
KELVO_RECORD(ExampleMeasurement,
  KELVO_FIELD(Offering, "offering", Empty),
  KELVO_FIELD(Date, "date", Empty));

// Baseline and Trained are optional, so an example may carry either score, both or neither. Since
// the scores take part in the defaulted operator==, two examples match only if the doubles match
// exactly.
struct EnvironmentExample {
  std::string Name;
  std::string Mode;
  std::string Runtime;
  std::string Model;
  records::RawJSON Parameters;  // as written
  std::int32_t Tasks = 0;
  std::optional<ExampleScore> Baseline;
  std::optional<ExampleScore> Trained;
  // Stored, not computed from Baseline and Trained, so code that alters a score has to update this
  // too. nullopt means no change is given, whereas 0 is a stated change of nothing.
  std::optional<double> ChangePP;
  std::int64_t RuntimeSeconds = 0;
  std::optional<ExampleMeasurement> MeasuredOn;
  friend bool operator==(const EnvironmentExample&, const EnvironmentExample&) = default;
};
KELVO_RECORD(EnvironmentExample,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Mode, "mode", Always),
  KELVO_FIELD(Runtime, "runtime", Always),
  KELVO_FIELD(Model, "model", Empty),
  KELVO_FIELD(Parameters, "parameters", Empty),
  KELVO_FIELD(Tasks, "tasks", Empty),
  KELVO_FIELD(Baseline, "baseline", Empty),
  KELVO_FIELD(Trained, "trained", Empty),
  KELVO_FIELD(ChangePP, "changePP", Empty),
  KELVO_FIELD(RuntimeSeconds, "runtimeSeconds", Empty),
  KELVO_FIELD(MeasuredOn, "measuredOn", Empty));

// Package and Version are the two fields marked Always; the rest are marked Empty. Order matters
// in the vectors when specs are compared, so listing the same modes in another order makes the
// specs unequal, though HasMode gives the same answers.
struct EnvironmentSpec {
  EnvironmentPackage Package;
  // Separate from the Version inside Package.Pip; neither is derived from the other here.
  std::string Version;
  std::string Publisher;
  std::string Category;
  std::string Summary;
  std::string SourceURL;
  std::optional<EnvironmentLicenses> Licenses;
  std::string Readiness;
  std::vector<std::string> Modes;  // read by HasMode
  std::string RewardType;
  std::vector<std::string> HeldOutMeasures;
  // Check that this is set before reading a size: the path is Splits, then Train, then Size.
  std::optional<EnvironmentSplits> Splits;
  std::vector<EnvironmentGrader> Graders;
  std::optional<GradingSandbox> Sandbox;
  records::RawJSON SampleTask;  // as written
  std::optional<EnvironmentRequirements> Requirements;
  std::vector<EnvironmentExample> Examples;
  friend bool operator==(const EnvironmentSpec&, const EnvironmentSpec&) = default;
};
KELVO_RECORD(EnvironmentSpec,
  KELVO_FIELD(Package, "package", Always),
  KELVO_FIELD(Version, "version", Always),
  KELVO_FIELD(Publisher, "publisher", Empty),
  KELVO_FIELD(Category, "category", Empty),
  KELVO_FIELD(Summary, "summary", Empty),
  KELVO_FIELD(SourceURL, "sourceURL", Empty),
  KELVO_FIELD(Licenses, "licenses", Empty),
  KELVO_FIELD(Readiness, "readiness", Empty),
  KELVO_FIELD(Modes, "modes", Empty),
  KELVO_FIELD(RewardType, "rewardType", Empty),
  KELVO_FIELD(HeldOutMeasures, "heldOutMeasures", Empty),
  KELVO_FIELD(Splits, "splits", Empty),
  KELVO_FIELD(Graders, "graders", Empty),
  KELVO_FIELD(Sandbox, "sandbox", Empty),
  KELVO_FIELD(SampleTask, "sampleTask", Empty),
  KELVO_FIELD(Requirements, "requirements", Empty),
  KELVO_FIELD(Examples, "examples", Empty));

// Flat counterpart of EnvironmentSplits. The types do not convert, so copying means taking each
// number out: a spec's Train.Size of 800 becomes Train = 800.
struct EnvironmentSplitCounts {
  std::int32_t Train = 0;
  std::int32_t Test = 0;
  friend bool operator==(const EnvironmentSplitCounts&, const EnvironmentSplitCounts&) = default;
};
KELVO_RECORD(EnvironmentSplitCounts,
  KELVO_FIELD(Train, "train", Always),
  KELVO_FIELD(Test, "test", Always));

// Image and Splits reuse names from the spec but are members of their own. ObservedGeneration
// starts at 0, so a fresh status equals one where 0 was written.
struct EnvironmentStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::int64_t ObservedGeneration = 0;
  std::string Digest;
  std::string Image;
  std::optional<EnvironmentSplitCounts> Splits;
  friend bool operator==(const EnvironmentStatus&, const EnvironmentStatus&) = default;
};
KELVO_RECORD(EnvironmentStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Digest, "digest", Empty),
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(Splits, "splits", Empty));

// HasMode works on the spec that Object supplies and adds no data member, so what a value holds is
// still what the records describe.
struct Environment : Object<EnvironmentSpec, EnvironmentStatus> {
  static constexpr const char* kKind = "Environment";
  // Whether mode is one of spec.modes (exact, case-sensitive).
  bool HasMode(std::string_view mode) const;
};
KELVO_KIND(Environment);
// kKind is declared again so that the list carries its own name rather than that of its items.
struct EnvironmentList : List<Environment> {
  static constexpr const char* kKind = "EnvironmentList";
};
KELVO_KIND(EnvironmentList);

// Registers Environment, EnvironmentList under kelvo.dev/v1.
Status addEnvironmentKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
