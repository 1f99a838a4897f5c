// The records Jobs and Functions share: the container they run (written
// inline in their spec), its volumes, sidecars and init command, and how the
// work recovers. Their codecs are built once, in codecs_jobs.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "internal/kube/meta.h"
#include "internal/kube/quantity.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Gathers the records from which a workload's spec is put together. ContainerSpec is the centre
// and holds the mounts, sidecars and init command, while Recovery stands apart from it and carries
// a CheckpointPolicy by value. Optional members keep "not given" apart from zero, and plain
// strings and vectors do not, since their empty value is also their starting value. Each
// operator== is defaulted, so it compares member by member and needs every member type to be
// comparable.
struct VolumeMount {
  std::string Volume;
  std::string MountPath;
  bool ReadOnly = false;
  // nullopt names no revision and is unequal to a revision of 0.
  std::optional<std::int64_t> Revision;
  friend bool operator==(const VolumeMount&, const VolumeMount&) = default;
};
KELVO_RECORD(VolumeMount,
  KELVO_FIELD(Volume, "volume", Always),
  KELVO_FIELD(MountPath, "mountPath", Always),
  KELVO_FIELD(ReadOnly, "readOnly", Empty),
  KELVO_FIELD(Revision, "revision", Empty));

struct Sidecar {
  std::string Name;
  std::string Image;
  // Marked Always here and in InitCommand, but Empty in ContainerSpec, where the same key may be
  // left out of a spec.
  std::vector<std::string> Command;
  std::vector<EnvVar> Env;
  std::optional<kube::GoDuration> StartupTimeout;
  friend bool operator==(const Sidecar&, const Sidecar&) = default;
};
KELVO_RECORD(Sidecar,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(Command, "command", Always),
  KELVO_FIELD(Env, "env", Empty),
  KELVO_FIELD(StartupTimeout, "startupTimeout", Empty));

// Timeout belongs to this command alone; it is separate from a sidecar's StartupTimeout and from
// the Timeout in FunctionSpec.
struct InitCommand {
  std::vector<std::string> Command;
  std::optional<kube::GoDuration> Timeout;
  friend bool operator==(const InitCommand&, const InitCommand&) = default;
};
KELVO_RECORD(InitCommand,
  KELVO_FIELD(Command, "command", Always),
  KELVO_FIELD(Timeout, "timeout", Empty));

struct ContainerSpec {
  std::string Image;
  std::string ImageRef;
  std::vector<std::string> ImagePullSecrets;
  std::vector<std::string> Command;
  std::vector<std::string> Args;
  std::string WorkingDir;
  std::vector<EnvVar> Env;
  std::vector<SecretMount> Secrets;
  std::vector<VolumeMount> Volumes;
  // The v1:: is needed because the member takes its type's own name, and C++ does not let a plain
  // name mean the type and then the member within one class. Placement, Network and InitCommand
  // are qualified for the same reason.
  v1::Resources Resources;
  v1::Placement Placement;
  v1::Network Network;
  std::vector<std::string> Connections;
  std::string ServiceAccountName;
  std::vector<Sidecar> Sidecars;
  // Having no init command is nullopt, not an InitCommand whose Command is empty.
  std::optional<v1::InitCommand> InitCommand;
  friend bool operator==(const ContainerSpec&, const ContainerSpec&) = default;
};
// FunctionSpec takes this record inline, so these keys share one level with that spec's own. A key
// added here must not match one there, such as "timeout", "code" or "state".
KELVO_RECORD(ContainerSpec,
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(ImageRef, "imageRef", Empty),
  KELVO_FIELD(ImagePullSecrets, "imagePullSecrets", Empty),
  KELVO_FIELD(Command, "command", Empty),
  KELVO_FIELD(Args, "args", Empty),
  KELVO_FIELD(WorkingDir, "workingDir", Empty),
  KELVO_FIELD(Env, "env", Empty),
  KELVO_FIELD(Secrets, "secrets", Empty),
  KELVO_FIELD(Volumes, "volumes", Empty),
  KELVO_FIELD(Resources, "resources", Always),
  KELVO_FIELD(Placement, "placement", Always),
  KELVO_FIELD(Network, "network", Always),
  KELVO_FIELD(Connections, "connections", Empty),
  KELVO_FIELD(ServiceAccountName, "serviceAccountName", Empty),
  KELVO_FIELD(Sidecars, "sidecars", Empty),
  KELVO_FIELD(InitCommand, "initCommand", Empty));

struct CheckpointPolicy {
  std::vector<std::string> Paths;
  std::string Format;
  std::optional<kube::Quantity> MaxSize;
  std::optional<kube::GoDuration> RetainAfterFinish;
  // Plain text, unlike RetainAfterFinish, so equality goes by spelling: "5m" and "300s" are
  // unequal here.
  std::string Interval;
  std::string Integration;
  friend bool operator==(const CheckpointPolicy&, const CheckpointPolicy&) = default;
};
KELVO_RECORD(CheckpointPolicy,
  KELVO_FIELD(Paths, "paths", Empty),
  KELVO_FIELD(Format, "format", Empty),
  KELVO_FIELD(MaxSize, "maxSize", Empty),
  KELVO_FIELD(RetainAfterFinish, "retainAfterFinish", Empty),
  KELVO_FIELD(Interval, "interval", Empty),
  KELVO_FIELD(Integration, "integration", Empty));

struct Recovery {
  std::string Continuity;
  std::string OnInterruption;
  // Held by value, so a Recovery with no checkpoint settings has a default CheckpointPolicy rather
  // than a missing one.
  CheckpointPolicy Checkpoint;
  // nullopt leaves the number unstated, which is not the same value as 0.
  std::optional<std::int32_t> MaxAttempts;
  std::optional<kube::GoDuration> MinProgressDuration;
  friend bool operator==(const Recovery&, const Recovery&) = default;
};
KELVO_RECORD(Recovery,
  KELVO_FIELD(Continuity, "continuity", Empty),
  KELVO_FIELD(OnInterruption, "onInterruption", Empty),
  KELVO_FIELD(Checkpoint, "checkpoint", Always),
  KELVO_FIELD(MaxAttempts, "maxAttempts", Empty),
  KELVO_FIELD(MinProgressDuration, "minProgressDuration", Empty));

}  // namespace kelvo::api::v1
