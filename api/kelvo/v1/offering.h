// The Offering kind of kelvo.dev/v1: a GPU offering that work can be placed on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/quantity.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// Present as a whole or not at all: OfferingSpec holds it in an optional, and five of its seven
// fields are then written even when blank.
struct OfferingAccelerator {
  std::string ID;
  std::string Family;
  std::string DisplayName;
  std::string Vendor;
  kube::Quantity Memory;
  std::string FormFactor;
  std::string Arch;
  friend bool operator==(const OfferingAccelerator&, const OfferingAccelerator&) = default;
};
KELVO_RECORD(OfferingAccelerator,
  KELVO_FIELD(ID, "id", Always),
  KELVO_FIELD(Family, "family", Always),
  KELVO_FIELD(DisplayName, "displayName", Always),
  KELVO_FIELD(Vendor, "vendor", Always),
  KELVO_FIELD(Memory, "memory", Always),
  KELVO_FIELD(FormFactor, "formFactor", Empty),
  KELVO_FIELD(Arch, "arch", Empty));

struct OfferingHost {
  kube::Quantity CPU;
  kube::Quantity Memory;
  // Absent and a zero quantity are different values here, unlike CPU and Memory, which have no
  // unset state.
  std::optional<kube::Quantity> Disk;
  friend bool operator==(const OfferingHost&, const OfferingHost&) = default;
};
KELVO_RECORD(OfferingHost,
  KELVO_FIELD(CPU, "cpu", Always),
  KELVO_FIELD(Memory, "memory", Always),
  KELVO_FIELD(Disk, "disk", Empty));

// Each flag is Always, so a default record spells out five false values instead of leaving them to
// be inferred.
struct OfferingSupports {
  bool Jobs = false;
  bool Sandboxes = false;
  bool Workspaces = false;
  bool Gangs = false;
  bool RestrictedEgress = false;
  friend bool operator==(const OfferingSupports&, const OfferingSupports&) = default;
};
KELVO_RECORD(OfferingSupports,
  KELVO_FIELD(Jobs, "jobs", Always),
  KELVO_FIELD(Sandboxes, "sandboxes", Always),
  KELVO_FIELD(Workspaces, "workspaces", Always),
  KELVO_FIELD(Gangs, "gangs", Always),
  KELVO_FIELD(RestrictedEgress, "restrictedEgress", Always));

struct OfferingSpec {
  std::string Category;
  // Left unset for an offering with no accelerator, rather than filled with blank strings; check
  // it before dereferencing.
  std::optional<OfferingAccelerator> Accelerator;
  std::int32_t Count = 0;
  std::string RegionClass;
  bool Interruptible = false;
  OfferingHost Host;
  std::string Interconnect;
  bool MultiNode = false;
  OfferingSupports Supports;
  friend bool operator==(const OfferingSpec&, const OfferingSpec&) = default;
};
KELVO_RECORD(OfferingSpec,
  KELVO_FIELD(Category, "category", Always),
  KELVO_FIELD(Accelerator, "accelerator", Empty),
  KELVO_FIELD(Count, "count", Always),
  KELVO_FIELD(RegionClass, "regionClass", Always),
  KELVO_FIELD(Interruptible, "interruptible", Always),
  KELVO_FIELD(Host, "host", Always),
  KELVO_FIELD(Interconnect, "interconnect", Empty),
  KELVO_FIELD(MultiNode, "multiNode", Always),
  KELVO_FIELD(Supports, "supports", Always));

// Amounts are kept as text, so equality is by characters: "2.5" and "2.50" make two unequal
// prices. Convert before doing arithmetic or ordering.
struct OfferingPrice {
  std::string From;
  std::string Typical;
  friend bool operator==(const OfferingPrice&, const OfferingPrice&) = default;
};
KELVO_RECORD(OfferingPrice,
  KELVO_FIELD(From, "from", Always),
  KELVO_FIELD(Typical, "typical", Empty));

// Both durations travel together; OfferingStatus makes the pair optional, so one is not present
// without the other.
struct OfferingStartup {
  kube::GoDuration P50;
  kube::GoDuration P90;
  friend bool operator==(const OfferingStartup&, const OfferingStartup&) = default;
};
KELVO_RECORD(OfferingStartup,
  KELVO_FIELD(P50, "p50", Always),
  KELVO_FIELD(P90, "p90", Always));

// Equality covers ObservedTime too, so two statuses with the same prices but different observation
// times are unequal. Compare the other fields when looking for a change in the offering itself.
struct OfferingStatus {
  OfferingPrice PriceUSDPerHour;
  std::string ListPriceUSDPerHour;
  std::string Availability;
  // Zero is written out, as the field is Always, so a reader sees an explicit 0 rather than a
  // missing key.
  std::int32_t AvailableNow = 0;
  std::optional<OfferingStartup> Startup;
  std::string InterruptionRatePerHour;
  // Held directly, not in an optional: a default-constructed time is the unset state, and the key
  // is still written.
  kube::Time ObservedTime;
  std::vector<kube::Condition> Conditions;
  friend bool operator==(const OfferingStatus&, const OfferingStatus&) = default;
};
KELVO_RECORD(OfferingStatus,
  KELVO_FIELD(PriceUSDPerHour, "priceUSDPerHour", Always),
  KELVO_FIELD(ListPriceUSDPerHour, "listPriceUSDPerHour", Empty),
  KELVO_FIELD(Availability, "availability", Always),
  KELVO_FIELD(AvailableNow, "availableNow", Always),
  KELVO_FIELD(Startup, "startup", Empty),
  KELVO_FIELD(InterruptionRatePerHour, "interruptionRatePerHour", Empty),
  KELVO_FIELD(ObservedTime, "observedTime", Always),
  KELVO_FIELD(Conditions, "conditions", Empty));

// With both a spec and a status, the field list is type meta, metadata, spec, status, in that
// order.
struct Offering : Object<OfferingSpec, OfferingStatus> {
  static constexpr const char* kKind = "Offering";
};
KELVO_KIND(Offering);
struct OfferingList : List<Offering> {
  static constexpr const char* kKind = "OfferingList";
};
KELVO_KIND(OfferingList);

// Registers Offering, OfferingList under kelvo.dev/v1.
Status addOfferingKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
