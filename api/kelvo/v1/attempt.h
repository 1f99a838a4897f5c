// The Attempt kind of kelvo.dev/v1: one attempt of a work object, with its
// placement, timings, costs and interruption, and its records.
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

// Progress as a pair of counts. The struct does not hold Completed at or below Total, and a fresh
// cursor has Total 0, so guard a division by it.
struct AttemptCursor {
  std::int64_t Completed = 0;
  std::int64_t Total = 0;
  friend bool operator==(const AttemptCursor&, const AttemptCursor&) = default;
};
KELVO_RECORD(AttemptCursor,
  KELVO_FIELD(Completed, "completed", Always),
  KELVO_FIELD(Total, "total", Always));

struct AttemptRestore {
  // Optional because 0 would otherwise be ambiguous: a present 0 is a sequence number, while
  // absence means none was given.
  std::optional<std::int64_t> Seq;
  // Independent of Seq, so a restore point may carry either one, both or neither.
  std::optional<AttemptCursor> Cursor;
  friend bool operator==(const AttemptRestore&, const AttemptRestore&) = default;
};
KELVO_RECORD(AttemptRestore,
  KELVO_FIELD(Seq, "seq", Empty),
  KELVO_FIELD(Cursor, "cursor", Empty));

// Places one attempt within a group of attempts. A default-constructed gang has Size 0, so fill in
// the fields before using the record.
struct AttemptGang {
  std::string ID;
  std::int32_t Rank = 0;
  std::int32_t Size = 0;
  // Held apart from AttemptSpec::Epoch; setting one leaves the other as it was.
  std::int64_t Epoch = 0;
  friend bool operator==(const AttemptGang&, const AttemptGang&) = default;
};
KELVO_RECORD(AttemptGang,
  KELVO_FIELD(ID, "id", Always),
  KELVO_FIELD(Rank, "rank", Always),
  KELVO_FIELD(Size, "size", Always),
  KELVO_FIELD(Epoch, "epoch", Always));

struct AttemptSpec {
  std::string Slot;
  std::int64_t Epoch = 0;
  // An AttemptRestore with both fields absent is still a present value and compares unequal to
  // having no RestoreFrom.
  std::optional<AttemptRestore> RestoreFrom;
  // Absent for an attempt that is not part of a gang, so Rank 0 does not have to double as "no
  // gang".
  std::optional<AttemptGang> Gang;
  friend bool operator==(const AttemptSpec&, const AttemptSpec&) = default;
};
KELVO_RECORD(AttemptSpec,
  KELVO_FIELD(Slot, "slot", Always),
  KELVO_FIELD(Epoch, "epoch", Always),
  KELVO_FIELD(RestoreFrom, "restoreFrom", Empty),
  KELVO_FIELD(Gang, "gang", Empty));

struct AttemptProgress {
  std::string Stage;
  friend bool operator==(const AttemptProgress&, const AttemptProgress&) = default;
};
KELVO_RECORD(AttemptProgress,
  KELVO_FIELD(Stage, "stage", Empty));

// Pairs one offering class with the reason it was turned down; PlacementExplain collects these in
// Rejected.
struct PlacementRejection {
  std::string OfferingClass;
  std::string Reason;
  friend bool operator==(const PlacementRejection&, const PlacementRejection&) = default;
};
KELVO_RECORD(PlacementRejection,
  KELVO_FIELD(OfferingClass, "offeringClass", Always),
  KELVO_FIELD(Reason, "reason", Always));

struct PlacementExplain {
  std::string Profile;
  // The map is sorted by key and not by score, and the scores are text. Ranking them means parsing
  // the values first, since as text "10" sorts before "9".
  std::map<std::string, std::string> Scores;
  // A vector keeps the sequence in which fallbacks were added, and a changed sequence counts as a
  // changed record.
  std::vector<std::string> Fallbacks;
  std::vector<PlacementRejection> Rejected;
  friend bool operator==(const PlacementExplain&, const PlacementExplain&) = default;
};
KELVO_RECORD(PlacementExplain,
  KELVO_FIELD(Profile, "profile", Empty),
  KELVO_FIELD(Scores, "scores", Empty),
  KELVO_FIELD(Fallbacks, "fallbacks", Empty),
  KELVO_FIELD(Rejected, "rejected", Empty));

struct AttemptPlacement {
  std::string Offering;
  std::string RegionClass;
  // As with WarmReuse and Hedged below, false covers both "no" and "not set".
  bool Interruptible = false;
  // Money and rates are text throughout this record, so "2.5" and "2.50" are unequal. Parse them
  // before comparing amounts.
  std::string RateUSDPerHour;
  // PlacementExplain has its own Profile. The two are separate strings, and Explain may be absent
  // while this one is set.
  std::string Profile;
  bool WarmReuse = false;
  bool Hedged = false;
  std::int32_t Candidates = 0;
  std::optional<PlacementExplain> Explain;
  std::string CloudAccount;
  // Kept beside RateUSDPerHour rather than in place of it, so a placement can carry two different
  // rates.
  std::string CloudRateUSDPerHour;
  std::string CloudSpendUSD;
  friend bool operator==(const AttemptPlacement&, const AttemptPlacement&) = default;
};
KELVO_RECORD(AttemptPlacement,
  KELVO_FIELD(Offering, "offering", Empty),
  KELVO_FIELD(RegionClass, "regionClass", Empty),
  KELVO_FIELD(Interruptible, "interruptible", Empty),
  KELVO_FIELD(RateUSDPerHour, "rateUSDPerHour", Empty),
  KELVO_FIELD(Profile, "profile", Empty),
  KELVO_FIELD(WarmReuse, "warmReuse", Empty),
  KELVO_FIELD(Hedged, "hedged", Empty),
  KELVO_FIELD(Candidates, "candidates", Empty),
  KELVO_FIELD(Explain, "explain", Empty),
  KELVO_FIELD(CloudAccount, "cloudAccount", Empty),
  KELVO_FIELD(CloudRateUSDPerHour, "cloudRateUSDPerHour", Empty),
  KELVO_FIELD(CloudSpendUSD, "cloudSpendUSD", Empty));

// The milestones are optional one by one, so the record can be filled in as an attempt advances.
// The struct does not check that they are in time order; check that both ends are present before
// subtracting.
struct AttemptTimings {
  std::optional<kube::Time> QueuedTime;
  std::optional<kube::Time> AcquiredTime;
  std::optional<kube::Time> BillingStartTime;
  std::optional<kube::Time> RegisteredTime;
  std::optional<kube::Time> CommandStartedTime;
  std::optional<kube::Time> FinishedTime;
  std::optional<kube::Time> DeletionProvenTime;
  // The durations are whole seconds with a default of 0, so a phase shorter than one second cannot
  // be told from one that was not recorded.
  std::int64_t BootSeconds = 0;
  std::int64_t PullSeconds = 0;
  std::int64_t RestoreSeconds = 0;
  std::int64_t TeardownSeconds = 0;
  friend bool operator==(const AttemptTimings&, const AttemptTimings&) = default;
};
KELVO_RECORD(AttemptTimings,
  KELVO_FIELD(QueuedTime, "queuedTime", Empty),
  KELVO_FIELD(AcquiredTime, "acquiredTime", Empty),
  KELVO_FIELD(BillingStartTime, "billingStartTime", Empty),
  KELVO_FIELD(RegisteredTime, "registeredTime", Empty),
  KELVO_FIELD(CommandStartedTime, "commandStartedTime", Empty),
  KELVO_FIELD(FinishedTime, "finishedTime", Empty),
  KELVO_FIELD(DeletionProvenTime, "deletionProvenTime", Empty),
  KELVO_FIELD(BootSeconds, "bootSeconds", Empty),
  KELVO_FIELD(PullSeconds, "pullSeconds", Empty),
  KELVO_FIELD(RestoreSeconds, "restoreSeconds", Empty),
  KELVO_FIELD(TeardownSeconds, "teardownSeconds", Empty));

// Shares CostUSD and Hours with AttemptActual, which lets a forecast be set against its outcome.
// InterruptionRate has no counterpart there.
struct AttemptPredicted {
  std::string CostUSD;
  std::string Hours;
  std::string InterruptionRate;
  friend bool operator==(const AttemptPredicted&, const AttemptPredicted&) = default;
};
KELVO_RECORD(AttemptPredicted,
  KELVO_FIELD(CostUSD, "costUSD", Empty),
  KELVO_FIELD(Hours, "hours", Empty),
  KELVO_FIELD(InterruptionRate, "interruptionRate", Empty));

struct AttemptActual {
  std::string CostUSD;
  std::string Hours;
  // Optional, so a total in CostUSD can be recorded without its breakdown.
  std::optional<CostSegments> Segments;
  friend bool operator==(const AttemptActual&, const AttemptActual&) = default;
};
KELVO_RECORD(AttemptActual,
  KELVO_FIELD(CostUSD, "costUSD", Empty),
  KELVO_FIELD(Hours, "hours", Empty),
  KELVO_FIELD(Segments, "segments", Empty));

struct AttemptCheckpoints {
  std::int32_t Count = 0;
  // Unlike AttemptRestore::Seq this is a plain integer, so 0 alone does not say whether a
  // checkpoint exists. Read it together with Count.
  std::int64_t LastSeq = 0;
  std::int64_t RestoreBytes = 0;
  friend bool operator==(const AttemptCheckpoints&, const AttemptCheckpoints&) = default;
};
KELVO_RECORD(AttemptCheckpoints,
  KELVO_FIELD(Count, "count", Empty),
  KELVO_FIELD(LastSeq, "lastSeq", Empty),
  KELVO_FIELD(RestoreBytes, "restoreBytes", Empty));

struct AttemptInterruption {
  std::string Trigger;
  // The kube:: qualifier lets the member be called Time without changing the meaning of its own
  // type.
  std::optional<kube::Time> Time;
  std::int64_t LostSeconds = 0;
  std::int64_t RecoverySeconds = 0;
  friend bool operator==(const AttemptInterruption&, const AttemptInterruption&) = default;
};
KELVO_RECORD(AttemptInterruption,
  KELVO_FIELD(Trigger, "trigger", Always),
  KELVO_FIELD(Time, "time", Empty),
  KELVO_FIELD(LostSeconds, "lostSeconds", Empty),
  KELVO_FIELD(RecoverySeconds, "recoverySeconds", Empty));

// Most parts are optional sub-records, so one can be filled in while others are still absent.
// Readers have to test each part before going into it.
struct AttemptStatus {
  std::string Phase;
  std::string Reason;
  std::optional<AttemptProgress> Progress;
  std::optional<std::int32_t> ExitCode;  // a present 0 is an exit code; absent is none
  // Optional on its own and not tied to ExitCode by the type, so a reader should handle one being
  // present without the other.
  std::optional<std::int32_t> Signal;
  std::optional<AttemptPlacement> Placement;
  std::optional<AttemptTimings> Timings;
  std::optional<AttemptPredicted> Predicted;
  std::optional<AttemptActual> Actual;
  std::optional<AttemptCheckpoints> Checkpoints;
  std::optional<AttemptInterruption> Interruption;
  // Plain text with no optional around it: a blank string is the unset state.
  std::string SupersededBy;
  friend bool operator==(const AttemptStatus&, const AttemptStatus&) = default;
};
KELVO_RECORD(AttemptStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Reason, "reason", Empty),
  KELVO_FIELD(Progress, "progress", Empty),
  KELVO_FIELD(ExitCode, "exitCode", Empty),
  KELVO_FIELD(Signal, "signal", Empty),
  KELVO_FIELD(Placement, "placement", Empty),
  KELVO_FIELD(Timings, "timings", Empty),
  KELVO_FIELD(Predicted, "predicted", Empty),
  KELVO_FIELD(Actual, "actual", Empty),
  KELVO_FIELD(Checkpoints, "checkpoints", Empty),
  KELVO_FIELD(Interruption, "interruption", Empty),
  KELVO_FIELD(SupersededBy, "supersededBy", Empty));

// Object supplies the layout shared by the kinds; the attempt's own data comes from the two
// template arguments.
struct Attempt : Object<AttemptSpec, AttemptStatus> {
  static constexpr const char* kKind = "Attempt";
};
KELVO_KIND(Attempt);
// Derives from List<Attempt>, so Attempt has to be defined first.
struct AttemptList : List<Attempt> {
  static constexpr const char* kKind = "AttemptList";
};
KELVO_KIND(AttemptList);

// Registers Attempt, AttemptList under kelvo.dev/v1.
Status addAttemptKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
