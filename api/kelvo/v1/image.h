// The Image kind of kelvo.dev/v1: a container image the platform builds, and
// its records. Its status is the build status (ImageBuildStatus), not the
// ImageStatus that work objects report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

struct ImageFromSandbox {
  std::string Name;
  // An empty list and an omitted one look the same once decoded, as the vector is not an optional.
  std::vector<std::string> IncludePaths;
  friend bool operator==(const ImageFromSandbox&, const ImageFromSandbox&) = default;
};
KELVO_RECORD(ImageFromSandbox,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(IncludePaths, "includePaths", Empty));

// ImageStep uses this record for two of its members, so a field added here shows up under both
// "pipInstall" and "uvPipInstall".
struct PipInstall {
  std::vector<std::string> Packages;
  std::string IndexURL;
  // Order is kept and counts in ==: the same URLs in another order make a different record.
  std::vector<std::string> ExtraIndexURLs;
  friend bool operator==(const PipInstall&, const PipInstall&) = default;
};
KELVO_RECORD(PipInstall,
  KELVO_FIELD(Packages, "packages", Always),
  KELVO_FIELD(IndexURL, "indexURL", Empty),
  KELVO_FIELD(ExtraIndexURLs, "extraIndexURLs", Empty));

struct UVSync {
  std::string Project;
  // False also stands for a key that was not given.
  bool Frozen = false;
  friend bool operator==(const UVSync&, const UVSync&) = default;
};
KELVO_RECORD(UVSync,
  KELVO_FIELD(Project, "project", Always),
  KELVO_FIELD(Frozen, "frozen", Empty));

// Both keys are marked Always, as neither end of the copy is optional in the record.
struct ImageCopy {
  std::string Blob;
  std::string Dest;
  friend bool operator==(const ImageCopy&, const ImageCopy&) = default;
};
KELVO_RECORD(ImageCopy,
  KELVO_FIELD(Blob, "blob", Always),
  KELVO_FIELD(Dest, "dest", Always));

// The members hold no order among themselves, and the struct allows several to be set at once.
// Order between pieces of work is recorded only by their position in ImageSpec::Steps.
struct ImageStep {
  std::vector<std::string> AptInstall;
  // The v1:: here and on the next two lines is needed: inside the struct the plain names
  // PipInstall and UVSync mean the members, not the types.
  std::optional<v1::PipInstall> PipInstall;
  std::optional<v1::PipInstall> UVPipInstall;
  std::optional<v1::UVSync> UVSync;
  std::vector<std::string> Run;
  std::optional<ImageCopy> Copy;
  // A map sorts by key and holds one value for each, so the order in which variables were written
  // is lost.
  std::map<std::string, std::string> Env;
  std::string Workdir;
  friend bool operator==(const ImageStep&, const ImageStep&) = default;
};
KELVO_RECORD(ImageStep,
  KELVO_FIELD(AptInstall, "aptInstall", Empty),
  KELVO_FIELD(PipInstall, "pipInstall", Empty),
  KELVO_FIELD(UVPipInstall, "uvPipInstall", Empty),
  KELVO_FIELD(UVSync, "uvSync", Empty),
  KELVO_FIELD(Run, "run", Empty),
  KELVO_FIELD(Copy, "copy", Empty),
  KELVO_FIELD(Env, "env", Empty),
  KELVO_FIELD(Workdir, "workdir", Empty));

// Absence is spelled as an empty string or map here; whether there is a Dockerfile at all is told
// by the optional in ImageSpec.
struct ImageDockerfile {
  std::string Inline;
  std::string Blob;
  std::string Context;
  std::string Target;
  std::map<std::string, std::string> BuildArgs;
  friend bool operator==(const ImageDockerfile&, const ImageDockerfile&) = default;
};
KELVO_RECORD(ImageDockerfile,
  KELVO_FIELD(Inline, "inline", Empty),
  KELVO_FIELD(Blob, "blob", Empty),
  KELVO_FIELD(Context, "context", Empty),
  KELVO_FIELD(Target, "target", Empty),
  KELVO_FIELD(BuildArgs, "buildArgs", Empty));

// Every key is marked Empty, so the record itself demands none, and a default ImageSpec is a valid
// value of the type.
struct ImageSpec {
  std::string Base;
  std::optional<ImageFromSandbox> FromSandbox;
  std::string Python;
  // A vector because order matters: swapping two steps gives a spec that compares unequal.
  std::vector<ImageStep> Steps;
  std::optional<ImageDockerfile> Dockerfile;
  std::string Platform;
  std::vector<std::string> BuildSecrets;
  std::vector<std::string> ImagePullSecrets;
  // A list of names here, whereas ImageBuildStatus::Tags maps each tag to a text value.
  std::vector<std::string> Tags;
  friend bool operator==(const ImageSpec&, const ImageSpec&) = default;
};
KELVO_RECORD(ImageSpec,
  KELVO_FIELD(Base, "base", Empty),
  KELVO_FIELD(FromSandbox, "fromSandbox", Empty),
  KELVO_FIELD(Python, "python", Empty),
  KELVO_FIELD(Steps, "steps", Empty),
  KELVO_FIELD(Dockerfile, "dockerfile", Empty),
  KELVO_FIELD(Platform, "platform", Empty),
  KELVO_FIELD(BuildSecrets, "buildSecrets", Empty),
  KELVO_FIELD(ImagePullSecrets, "imagePullSecrets", Empty),
  KELVO_FIELD(Tags, "tags", Empty));

// Wrapped in an optional by ImageBuildStatus, so "no progress reported" stays distinct from
// progress with an empty stage.
struct ImageProgress {
  std::string Stage;
  friend bool operator==(const ImageProgress&, const ImageProgress&) = default;
};
KELVO_RECORD(ImageProgress,
  KELVO_FIELD(Stage, "stage", Always));

struct ImageBuild {
  std::string Attempt;
  // The two times are separate optionals, so a build can have a start without an end.
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> CompletionTime;
  // Whole seconds: a fraction such as 1.5 cannot be held.
  std::int64_t CPUSeconds = 0;
  std::string CostUSD;
  bool Cached = false;
  friend bool operator==(const ImageBuild&, const ImageBuild&) = default;
};
KELVO_RECORD(ImageBuild,
  KELVO_FIELD(Attempt, "attempt", Empty),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(CompletionTime, "completionTime", Empty),
  KELVO_FIELD(CPUSeconds, "cpuSeconds", Empty),
  KELVO_FIELD(CostUSD, "costUSD", Empty),
  KELVO_FIELD(Cached, "cached", Empty));

struct ImageBuildStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  // By Kubernetes convention, the metadata generation this status was worked out from; a value
  // below the object's current generation marks the status as out of date.
  std::int64_t ObservedGeneration = 0;
  std::string Reason;
  std::string Message;
  std::optional<ImageProgress> Progress;
  std::string Digest;
  std::string Reference;
  std::map<std::string, std::string> Tags;
  std::string SpecHash;
  // 0 also stands for a size not yet known.
  std::int64_t Size = 0;
  std::string Python;
  // Stays unset until there is a build to describe, unlike a default ImageBuild, which would read
  // as an uncached build of zero CPU seconds.
  std::optional<ImageBuild> Build;
  friend bool operator==(const ImageBuildStatus&, const ImageBuildStatus&) = default;
};
KELVO_RECORD(ImageBuildStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Progress, "progress", Empty),
  KELVO_FIELD(Digest, "digest", Empty),
  KELVO_FIELD(Reference, "reference", Empty),
  KELVO_FIELD(Tags, "tags", Empty),
  KELVO_FIELD(SpecHash, "specHash", Empty),
  KELVO_FIELD(Size, "size", Empty),
  KELVO_FIELD(Python, "python", Empty),
  KELVO_FIELD(Build, "build", Empty));

// Pairs the spec with ImageBuildStatus; using ImageStatus here would give the kind the wrong
// status record.
struct Image : Object<ImageSpec, ImageBuildStatus> {
  static constexpr const char* kKind = "Image";
};
KELVO_KIND(Image);
// Goes into the scheme in the same call as Image.
struct ImageList : List<Image> {
  static constexpr const char* kKind = "ImageList";
};
KELVO_KIND(ImageList);

// Registers Image, ImageList under kelvo.dev/v1.
Status addImageKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
