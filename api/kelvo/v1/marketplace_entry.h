// The MarketplaceEntry kind of kelvo.dev/v1: a request for or a listing of
// capacity, and its records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/meta.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Further details that an entry may carry as one optional group. It is defined before
// MarketplaceEntrySpec because std::optional needs the complete type.
struct MarketplaceSourcing {
  std::string Website;
  std::string LegalName;
  std::string Registration;
  std::string Topology;
  std::string Unit;
  // Zero is also the default, so a given 0 can't be told from a value that was never set. The same
  // holds for DesiredHours.
  std::int32_t GPUsPerServer = 0;
  std::string Workload;
  std::string Alternatives;
  std::string CPU;
  std::string Storage;
  std::string Software;
  std::string Security;
  std::string StartTiming;
  std::int32_t DesiredHours = 0;
  std::string TimingFlexibility;
  std::string ContactName;
  std::string ContactRole;
  std::string ProcurementStage;
  friend bool operator==(const MarketplaceSourcing&, const MarketplaceSourcing&) = default;
};
// Topology and Unit are the only fields marked Always, so they belong to the record even when
// blank.
KELVO_RECORD(MarketplaceSourcing,
  KELVO_FIELD(Website, "website", Empty),
  KELVO_FIELD(LegalName, "legalName", Empty),
  KELVO_FIELD(Registration, "registration", Empty),
  KELVO_FIELD(Topology, "topology", Always),
  KELVO_FIELD(Unit, "unit", Always),
  KELVO_FIELD(GPUsPerServer, "gpusPerServer", Empty),
  KELVO_FIELD(Workload, "workload", Empty),
  KELVO_FIELD(Alternatives, "alternatives", Empty),
  KELVO_FIELD(CPU, "cpu", Empty),
  KELVO_FIELD(Storage, "storage", Empty),
  KELVO_FIELD(Software, "software", Empty),
  KELVO_FIELD(Security, "security", Empty),
  KELVO_FIELD(StartTiming, "startTiming", Empty),
  KELVO_FIELD(DesiredHours, "desiredHours", Empty),
  KELVO_FIELD(TimingFlexibility, "timingFlexibility", Empty),
  KELVO_FIELD(ContactName, "contactName", Empty),
  KELVO_FIELD(ContactRole, "contactRole", Empty),
  KELVO_FIELD(ProcurementStage, "procurementStage", Empty));

// What is asked for or offered. Numbers and flags start at zero or false, so a fresh spec has
// defined values before anything is read into it.
struct MarketplaceEntrySpec {
  std::string Intent;
  std::string Title;
  std::string Company;
  std::string ContactEmail;
  std::string Hardware;
  std::int32_t Quantity = 0;
  std::int32_t MemoryGiB = 0;
  std::string Region;
  std::string Network;
  kube::Time StartsAt;
  kube::Time EndsAt;
  // Kept as text so the decimal form survives as given. Code that calculates with it has to parse
  // it first, and equality compares the spelling, not the amount.
  std::string RateUSDPerUnitHour;
  std::int32_t MinimumHours = 0;
  std::string Notes;
  // An absent group differs from a present one with blank members: the two compare as unequal.
  std::optional<MarketplaceSourcing> Sourcing;
  // False covers both an explicit no and no answer, here and in AuthorityConfirmed.
  bool Publish = false;
  bool AuthorityConfirmed = false;
  std::string State;
  friend bool operator==(const MarketplaceEntrySpec&, const MarketplaceEntrySpec&) = default;
};
// Notes, Sourcing, Publish and AuthorityConfirmed are marked Empty; the other 14 fields are
// Always, zero values included.
KELVO_RECORD(MarketplaceEntrySpec,
  KELVO_FIELD(Intent, "intent", Always),
  KELVO_FIELD(Title, "title", Always),
  KELVO_FIELD(Company, "company", Always),
  KELVO_FIELD(ContactEmail, "contactEmail", Always),
  KELVO_FIELD(Hardware, "hardware", Always),
  KELVO_FIELD(Quantity, "quantity", Always),
  KELVO_FIELD(MemoryGiB, "memoryGiB", Always),
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(Network, "network", Always),
  KELVO_FIELD(StartsAt, "startsAt", Always),
  KELVO_FIELD(EndsAt, "endsAt", Always),
  KELVO_FIELD(RateUSDPerUnitHour, "rateUSDPerUnitHour", Always),
  KELVO_FIELD(MinimumHours, "minimumHours", Always),
  KELVO_FIELD(Notes, "notes", Empty),
  KELVO_FIELD(Sourcing, "sourcing", Empty),
  KELVO_FIELD(Publish, "publish", Empty),
  KELVO_FIELD(AuthorityConfirmed, "authorityConfirmed", Empty),
  KELVO_FIELD(State, "state", Always));

// One step of the intake with the generation it belongs to. UpdatedAt is a plain Time, so the
// record has no form for "never updated"; the status leaves out the whole record instead.
struct MarketplaceIntake {
  std::string Stage;
  std::string Outcome;
  std::string Message;
  std::int64_t Generation = 0;
  kube::Time UpdatedAt;
  friend bool operator==(const MarketplaceIntake&, const MarketplaceIntake&) = default;
};
KELVO_RECORD(MarketplaceIntake,
  KELVO_FIELD(Stage, "stage", Always),
  KELVO_FIELD(Outcome, "outcome", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(Generation, "generation", Always),
  KELVO_FIELD(UpdatedAt, "updatedAt", Always));

// Evidence and its time travel together. Whether a check exists is told by the optional that holds
// this record, not by a flag inside it.
struct MarketplaceBuyerCheck {
  std::string Evidence;
  kube::Time CheckedAt;
  friend bool operator==(const MarketplaceBuyerCheck&, const MarketplaceBuyerCheck&) = default;
};
KELVO_RECORD(MarketplaceBuyerCheck,
  KELVO_FIELD(Evidence, "evidence", Always),
  KELVO_FIELD(CheckedAt, "checkedAt", Always));

// Kept one per source in the Sources list of MarketplaceBuyerResearch, each with its own retrieval
// time.
struct MarketplaceBuyerSource {
  std::string URL;
  std::string Kind;
  kube::Time RetrievedAt;
  friend bool operator==(const MarketplaceBuyerSource&, const MarketplaceBuyerSource&) = default;
};
KELVO_RECORD(MarketplaceBuyerSource,
  KELVO_FIELD(URL, "url", Always),
  KELVO_FIELD(Kind, "kind", Always),
  KELVO_FIELD(RetrievedAt, "retrievedAt", Always));

// A research run and its results. StartedAt is required while CompletedAt is optional, so a run
// under way can be stored with its results still empty.
struct MarketplaceBuyerResearch {
  std::int64_t Generation = 0;
  std::string State;
  kube::Time StartedAt;
  std::optional<kube::Time> CompletedAt;
  std::string Summary;
  // Order counts in these lists: the same findings in another order make the records unequal.
  std::vector<std::string> Findings;
  std::vector<std::string> Questions;
  std::vector<MarketplaceBuyerSource> Sources;
  friend bool operator==(const MarketplaceBuyerResearch&, const MarketplaceBuyerResearch&) = default;
};
KELVO_RECORD(MarketplaceBuyerResearch,
  KELVO_FIELD(Generation, "generation", Always),
  KELVO_FIELD(State, "state", Always),
  KELVO_FIELD(StartedAt, "startedAt", Always),
  KELVO_FIELD(CompletedAt, "completedAt", Empty),
  KELVO_FIELD(Summary, "summary", Empty),
  KELVO_FIELD(Findings, "findings", Empty),
  KELVO_FIELD(Questions, "questions", Empty),
  KELVO_FIELD(Sources, "sources", Empty));

// Gathers the separate checks on a buyer. Email, company, authority and research are independent
// optionals, so any mix of done and missing can be represented, and code must test each one before
// reading it.
struct MarketplaceBuyerVerification {
  // Stands outside Research, so the count survives when that record is cleared or replaced by a
  // new run.
  std::int32_t ResearchAttempts = 0;
  // Research has a Generation of its own and nothing here ties the two together: this may be 3
  // while Research still holds 2. Compare them before relying on an older result.
  std::int64_t Generation = 0;
  std::string Fingerprint;
  std::optional<kube::Time> EmailVerifiedAt;
  std::optional<MarketplaceBuyerCheck> Company;
  std::optional<MarketplaceBuyerCheck> Authority;
  std::optional<MarketplaceBuyerResearch> Research;
  friend bool operator==(const MarketplaceBuyerVerification&, const MarketplaceBuyerVerification&) = default;
};
// Generation and Fingerprint are the only fields marked Always; the checks may be missing.
KELVO_RECORD(MarketplaceBuyerVerification,
  KELVO_FIELD(ResearchAttempts, "researchAttempts", Empty),
  KELVO_FIELD(Generation, "generation", Always),
  KELVO_FIELD(Fingerprint, "fingerprint", Always),
  KELVO_FIELD(EmailVerifiedAt, "emailVerifiedAt", Empty),
  KELVO_FIELD(Company, "company", Empty),
  KELVO_FIELD(Authority, "authority", Empty),
  KELVO_FIELD(Research, "research", Empty));

// Groups what is recorded about an entry after it is written. Its parts are filled independently,
// so Intake may be present without Buyer, and the Message here is separate from the one in Intake.
struct MarketplaceEntryStatus {
  std::optional<MarketplaceIntake> Intake;
  // Starts at 0. Kubernetes counts generations from 1, so 0 matches no stored spec there;
  // ObservedGeneration starts the same way.
  std::int64_t NotifiedGeneration = 0;
  std::optional<MarketplaceBuyerVerification> Buyer;
  std::string LastReservation;
  std::string Review;
  std::int64_t ObservedGeneration = 0;
  std::string Message;
  std::optional<kube::Time> ReviewedAt;
  std::optional<kube::Time> ValidUntil;
  std::string CustomerRateUSDPerUnitHour;
  std::string CostAllowanceUSDPerUnitHour;
  friend bool operator==(const MarketplaceEntryStatus&, const MarketplaceEntryStatus&) = default;
};
// All fields are marked Empty, so a default status has nothing that must be present.
KELVO_RECORD(MarketplaceEntryStatus,
  KELVO_FIELD(Intake, "intake", Empty),
  KELVO_FIELD(NotifiedGeneration, "notifiedGeneration", Empty),
  KELVO_FIELD(Buyer, "buyer", Empty),
  KELVO_FIELD(LastReservation, "lastReservation", Empty),
  KELVO_FIELD(Review, "review", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Message, "message", Empty),
  KELVO_FIELD(ReviewedAt, "reviewedAt", Empty),
  KELVO_FIELD(ValidUntil, "validUntil", Empty),
  KELVO_FIELD(CustomerRateUSDPerUnitHour, "customerRateUSDPerUnitHour", Empty),
  KELVO_FIELD(CostAllowanceUSDPerUnitHour, "costAllowanceUSDPerUnitHour", Empty));

// Gets its spec and status through Object. KELVO_KIND follows the definition, once the type is
// complete.
struct MarketplaceEntry : Object<MarketplaceEntrySpec, MarketplaceEntryStatus> {
  static constexpr const char* kKind = "MarketplaceEntry";
};
KELVO_KIND(MarketplaceEntry);
// The list is a kind of its own with its own name, and both are registered together.
struct MarketplaceEntryList : List<MarketplaceEntry> {
  static constexpr const char* kKind = "MarketplaceEntryList";
};
KELVO_KIND(MarketplaceEntryList);

// Registers MarketplaceEntry, MarketplaceEntryList under kelvo.dev/v1.
Status addMarketplaceEntryKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
