// The Workspace kind of kelvo.dev/v1: a persistent development machine
// reached over SSH, and its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/common.h"
#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Each time is optional by itself and the type puts them in no order, so a reader has to cope with
// one, both or neither, and with a StopAt earlier than ReadyBy.
struct WorkspaceSchedule {
  std::optional<kube::Time> ReadyBy;
  std::optional<kube::Time> StopAt;
  friend bool operator==(const WorkspaceSchedule&, const WorkspaceSchedule&) = default;
};
KELVO_RECORD(WorkspaceSchedule,
  KELVO_FIELD(ReadyBy, "readyBy", Empty),
  KELVO_FIELD(StopAt, "stopAt", Empty));

// Desired state of a workspace. The nested records are compared by value, so a change deep inside
// Resources, Network or Env makes the whole spec unequal. The vectors compare in order, so
// reordering Tools or SSHKeys counts as a change too.
struct WorkspaceSpec {
  std::string Image;
  std::vector<std::string> ImagePullSecrets;
  // The v1:: qualifier is needed because the member has the same name as its type; a bare
  // Resources would change meaning inside the class, which the language rejects. Network and
  // Placement below, and Cost and Estimate in the status, follow the same pattern.
  v1::Resources Resources;
  std::string Volume;
  // A plain bool, so unset and false are the same value here, unlike an optional<bool>.
  bool Ephemeral = false;
  std::vector<std::string> Tools;
  std::vector<std::string> SSHKeys;
  // No schedule and a present schedule with both times unset are different values under equality,
  // so test the optional first and then each time inside it.
  std::optional<WorkspaceSchedule> Schedule;
  std::optional<kube::GoDuration> IdleTimeout;
  std::vector<EnvVar> Env;
  std::vector<SecretMount> Secrets;
  std::vector<std::string> Connections;
  std::string ServiceAccountName;
  v1::Network Network;
  v1::Placement Placement;
  // Kept as text, which avoids binary floating-point rounding but makes equality textual: "1.5"
  // and "1.50" are different specs. Unset also differs from a present empty string, so a caller
  // must check presence before parsing.
  std::optional<std::string> MaxCostUSD;
  std::string State;
  friend bool operator==(const WorkspaceSpec&, const WorkspaceSpec&) = default;
};
// Keys are spelled apart from the members: SSHKeys goes with "sshKeys" and MaxCostUSD with
// "maxCostUSD". Renaming a member in the code therefore need not touch its key, while editing a
// key changes the field's name for whoever exchanges these records.
KELVO_RECORD(WorkspaceSpec,
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(ImagePullSecrets, "imagePullSecrets", Empty),
  KELVO_FIELD(Resources, "resources", Always),
  KELVO_FIELD(Volume, "volume", Empty),
  KELVO_FIELD(Ephemeral, "ephemeral", Empty),
  KELVO_FIELD(Tools, "tools", Empty),
  KELVO_FIELD(SSHKeys, "sshKeys", Empty),
  KELVO_FIELD(Schedule, "schedule", Empty),
  KELVO_FIELD(IdleTimeout, "idleTimeout", Empty),
  KELVO_FIELD(Env, "env", Empty),
  KELVO_FIELD(Secrets, "secrets", Empty),
  KELVO_FIELD(Connections, "connections", Empty),
  KELVO_FIELD(ServiceAccountName, "serviceAccountName", Empty),
  KELVO_FIELD(Network, "network", Always),
  KELVO_FIELD(Placement, "placement", Always),
  KELVO_FIELD(MaxCostUSD, "maxCostUSD", Empty),
  KELVO_FIELD(State, "state", Empty));

// Both times are plain values, so a reservation has no open start or end; having no reservation at
// all is the empty optional in WorkspaceStatus.
struct WorkspaceReservation {
  kube::Time StartsAt;
  kube::Time EndsAt;
  std::string State;
  std::int64_t Epoch = 0;
  friend bool operator==(const WorkspaceReservation&, const WorkspaceReservation&) = default;
};
KELVO_RECORD(WorkspaceReservation,
  KELVO_FIELD(StartsAt, "startsAt", Always),
  KELVO_FIELD(EndsAt, "endsAt", Always),
  KELVO_FIELD(State, "state", Always),
  KELVO_FIELD(Epoch, "epoch", Always));

// Attempt is the one field here listed as Always; StartTime can be unset, so a session may exist
// before a start is known.
struct WorkspaceSession {
  std::string Attempt;
  std::optional<kube::Time> StartTime;
  std::string Offering;
  std::string RegionClass;
  std::string RateUSDPerHour;
  friend bool operator==(const WorkspaceSession&, const WorkspaceSession&) = default;
};
KELVO_RECORD(WorkspaceSession,
  KELVO_FIELD(Attempt, "attempt", Always),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(Offering, "offering", Empty),
  KELVO_FIELD(RegionClass, "regionClass", Empty),
  KELVO_FIELD(RateUSDPerHour, "rateUSDPerHour", Empty));

// Carries Attempt and StartTime as WorkspaceSession does, and adds the end, the billed time and
// the charge. Attempt is the field that lets a receipt be matched to a session.
struct WorkspaceSessionReceipt {
  std::string Attempt;
  std::optional<kube::Time> StartTime;
  std::optional<kube::Time> EndTime;
  // Stored beside the two times and not computed from them: a receipt from 10:00 to 10:05 holds
  // 300 only if its writer put 300 here. Either time may be unset while this still has a value.
  std::int64_t BilledSeconds = 0;
  std::string ChargeUSD;
  std::string StopReason;
  friend bool operator==(const WorkspaceSessionReceipt&, const WorkspaceSessionReceipt&) = default;
};
KELVO_RECORD(WorkspaceSessionReceipt,
  KELVO_FIELD(Attempt, "attempt", Always),
  KELVO_FIELD(StartTime, "startTime", Empty),
  KELVO_FIELD(EndTime, "endTime", Empty),
  KELVO_FIELD(BilledSeconds, "billedSeconds", Always),
  KELVO_FIELD(ChargeUSD, "chargeUSD", Empty),
  KELVO_FIELD(StopReason, "stopReason", Empty));

// Host and Command are listed as Always and HostKey as Empty, so a reader should be ready for a
// connection without a host key.
struct WorkspaceSSHConnect {
  std::string Host;
  std::string Command;
  std::string HostKey;
  friend bool operator==(const WorkspaceSSHConnect&, const WorkspaceSSHConnect&) = default;
};
KELVO_RECORD(WorkspaceSSHConnect,
  KELVO_FIELD(Host, "host", Always),
  KELVO_FIELD(Command, "command", Always),
  KELVO_FIELD(HostKey, "hostKey", Empty));

struct WorkspaceURL {
  std::string URL;
  friend bool operator==(const WorkspaceURL&, const WorkspaceURL&) = default;
};
KELVO_RECORD(WorkspaceURL,
  KELVO_FIELD(URL, "url", Always));

// Each way in is optional by itself. VSCode and Jupyter share the WorkspaceURL type, so a field
// added there appears in both.
struct WorkspaceConnect {
  std::optional<WorkspaceSSHConnect> SSH;
  std::optional<WorkspaceURL> VSCode;
  std::optional<WorkspaceURL> Jupyter;
  friend bool operator==(const WorkspaceConnect&, const WorkspaceConnect&) = default;
};
KELVO_RECORD(WorkspaceConnect,
  KELVO_FIELD(SSH, "ssh", Empty),
  KELVO_FIELD(VSCode, "vscode", Empty),
  KELVO_FIELD(Jupyter, "jupyter", Empty));

struct WorkspaceEndpoint {
  std::string Name;
  std::int32_t Port = 0;
  std::string URL;
  friend bool operator==(const WorkspaceEndpoint&, const WorkspaceEndpoint&) = default;
};
KELVO_RECORD(WorkspaceEndpoint,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(Port, "port", Always),
  KELVO_FIELD(URL, "url", Always));

// Revision starts at 0 and SavedTime unset, so a default-built home already compares equal to one
// that names no volume and has no save recorded.
struct WorkspaceHome {
  std::string Volume;
  std::int64_t Revision = 0;
  std::optional<kube::Time> SavedTime;
  friend bool operator==(const WorkspaceHome&, const WorkspaceHome&) = default;
};
KELVO_RECORD(WorkspaceHome,
  KELVO_FIELD(Volume, "volume", Always),
  KELVO_FIELD(Revision, "revision", Empty),
  KELVO_FIELD(SavedTime, "savedTime", Empty));

// Observed state of a workspace. Being compared member by member, two statuses that differ just in
// LastActivityTime or in a message are unequal, which matters to code that writes a status only
// when it changed.
struct WorkspaceStatus {
  std::optional<WorkspaceReservation> Reservation;
  std::optional<ImageStatus> Image;
  std::int64_t ObservedGeneration = 0;
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::string Reason;
  std::string Message;
  std::string StopReason;
  // Session and LastSession are separate optionals and the type does not tie them together, so
  // both can be set at once; code that moves from one to the other has to clear and fill them
  // itself.
  std::optional<WorkspaceSession> Session;
  std::optional<WorkspaceSessionReceipt> LastSession;
  std::optional<WorkspaceConnect> Connect;
  std::vector<WorkspaceEndpoint> Endpoints;
  std::optional<WorkspaceHome> Home;
  std::optional<kube::Time> LastActivityTime;
  std::optional<DurationBand> StartEstimate;
  std::optional<kube::Time> NextScheduledStartTime;
  std::optional<v1::Cost> Cost;
  std::optional<v1::Estimate> Estimate;
  std::optional<kube::Time> StopByTime;
  // A std::map keeps one value per key in key order, so equality ignores the order of insertion,
  // unlike the vectors above. Assigning to an existing key replaces its value.
  std::map<std::string, std::string> HandledRequests;
  friend bool operator==(const WorkspaceStatus&, const WorkspaceStatus&) = default;
};
KELVO_RECORD(WorkspaceStatus,
  KELVO_FIELD(Reservation, "reservation", Empty),
  KELVO_FIELD(Image, "image", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(StopReason, "stopReason", Empty),
  KELVO_FIELD(Session, "session", Empty),
  KELVO_FIELD(LastSession, "lastSession", Empty),
  KELVO_FIELD(Connect, "connect", Empty),
  KELVO_FIELD(Endpoints, "endpoints", Empty),
  KELVO_FIELD(Home, "home", Empty),
  KELVO_FIELD(LastActivityTime, "lastActivityTime", Empty),
  KELVO_FIELD(StartEstimate, "startEstimate", Empty),
  KELVO_FIELD(NextScheduledStartTime, "nextScheduledStartTime", Empty),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Estimate, "estimate", Empty),
  KELVO_FIELD(StopByTime, "stopByTime", Empty),
  KELVO_FIELD(HandledRequests, "handledRequests", Empty));

// Spec and status types are handed to the shared Object template; the kind name is the one thing
// declared here.
struct Workspace : Object<WorkspaceSpec, WorkspaceStatus> {
  static constexpr const char* kKind = "Workspace";
};
KELVO_KIND(Workspace);
// Declared after Workspace because it takes that type as its element, and under a kind name of its
// own, so the two can be registered side by side.
struct WorkspaceList : List<Workspace> {
  static constexpr const char* kKind = "WorkspaceList";
};
KELVO_KIND(WorkspaceList);

// Registers Workspace, WorkspaceList under kelvo.dev/v1.
Status addWorkspaceKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
