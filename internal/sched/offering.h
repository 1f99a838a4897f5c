// Placement records: offerings and their keys, the four kinds of candidate,
// the price book, and the names the platform gives offerings and host
// shapes. These are the placement service's own records, not the API kinds
// of the same names (api/kelvo/v1). JSON follows the platform's service
// dialect (internal/platform/wire/wire.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/platform/money/money.h"
#include "internal/platform/wire/wire.h"
#include "internal/records/fields.h"

namespace kelvo::sched {

// Text kinds. Each is free text on the wire; the constants are the values
// the placement rules and names test for.
using Source = std::string_view;  // the kind of a candidate
inline constexpr Source kMarket = "Market";
inline constexpr Source kWarm = "Warm";
inline constexpr Source kNode = "Node";
inline constexpr Source kPool = "Pool";

using CapacityType = std::string;
inline constexpr std::string_view kInterruptible = "Interruptible";
using CapacityClass = std::string;
inline constexpr std::string_view kCommunity = "Community";
using Interconnect = std::string;
inline constexpr std::string_view kNVLink = "NVLink";
using AvailabilityBasis = std::string;
inline constexpr std::string_view kBasisUnknown = "Unknown";
using RuntimeContract = std::string;
inline constexpr std::string_view kHostVM = "HostVM";
inline constexpr std::string_view kNativeImage = "NativeImage";
inline constexpr std::string_view kProviderContainer = "ProviderContainer";
using Lifecycle = std::string;
inline constexpr std::string_view kActive = "Active";
using Interruptible = std::string;  // the requester's wish for interruptible capacity
inline constexpr std::string_view kAllow = "Allow";
inline constexpr std::string_view kPrefer = "Prefer";
using PollState = std::string;
using Objective = std::string;
using Kind = std::string;
using Continuity = std::string;
using EstimatorName = std::string;

// A network path to a node; lower ranks are preferred.
using Path = std::string;
inline constexpr std::string_view kPrivate = "Private";
inline constexpr std::string_view kPublic = "Public";
inline constexpr std::string_view kDirect = "Direct";
inline constexpr std::string_view kRelayed = "Relayed";
inline constexpr std::string_view kSSH = "SSH";

// The path rank table (Private 0, Public 1, Direct 2, Relayed 3, SSH 4),
// built by init() at start-up; empty before.
const std::map<Path, int, std::less<>>& PathRanks();

// Identifies one offering; equal when all six fields are.
struct OfferingKey {
  std::string Provider;
  std::string Account;
  std::string SKU;
  std::string Region;
  sched::CapacityType CapacityType;
  sched::CapacityClass CapacityClass;

  // The six fields in order, joined by "/". A field holding "/" makes two
  // keys print alike; the form is the platform's.
  std::string String() const;
  friend bool operator==(const OfferingKey&, const OfferingKey&) = default;
};
KELVO_RECORD(OfferingKey,
  KELVO_FIELD(Provider, "provider", Always),
  KELVO_FIELD(Account, "account", Always),
  KELVO_FIELD(SKU, "sku", Always),
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(CapacityType, "capacityType", Always),
  KELVO_FIELD(CapacityClass, "capacityClass", Always));

// A host's size.
struct Shape {
  std::int64_t MilliCPU = 0;
  std::int64_t MemoryBytes = 0;
  std::int64_t DiskBytes = 0;
  friend bool operator==(const Shape&, const Shape&) = default;
};
KELVO_RECORD(Shape,
  KELVO_FIELD(MilliCPU, "milliCPU", Always),
  KELVO_FIELD(MemoryBytes, "memoryBytes", Always),
  KELVO_FIELD(DiskBytes, "diskBytes", Always));

// One priced kind of machine a provider offers, as observed in the market.
struct Offering {
  OfferingKey Ref;
  std::string Accelerator;                // GPU model
  std::string Family;                     // GPU family
  std::string Slug;                       // short name used in offering names
  std::string Arch;
  std::vector<std::string> AcceptsArchs;  // image GPU architectures it runs
  std::int64_t GPUMemory = 0;             // bytes per GPU
  std::int64_t GPUs = 0;                  // 0 for CPU-only
  sched::Interconnect Interconnect;
  Shape Host;
  std::string RegionClass;  // "unknown" when none is recorded
  std::string Country;
  money::MicrosPerHour ProviderRate;
  Duration Increment{0};  // billing increment
  std::int64_t Available = 0;
  AvailabilityBasis Basis;
  wire::Time ObservedAt;  // when price and availability were observed
  std::string Pool;
  friend bool operator==(const Offering&, const Offering&) = default;
};
KELVO_RECORD(Offering,
  KELVO_FIELD(Ref, "ref", Always),
  KELVO_FIELD(Accelerator, "accelerator", Empty),
  KELVO_FIELD(Family, "family", Empty),
  KELVO_FIELD(Slug, "slug", Empty),
  KELVO_FIELD(Arch, "arch", Empty),
  KELVO_FIELD(AcceptsArchs, "acceptsArchs", Empty),
  KELVO_FIELD(GPUMemory, "gpuMemoryBytes", Empty),
  KELVO_FIELD(GPUs, "gpus", Always),
  KELVO_FIELD(Interconnect, "interconnect", Empty),
  KELVO_FIELD(Host, "host", Always),
  KELVO_FIELD(RegionClass, "regionClass", Always),
  KELVO_FIELD(Country, "country", Empty),
  KELVO_FIELD(ProviderRate, "providerRateMicrosPerHour", Always),
  KELVO_FIELD(Increment, "increment", Always),
  KELVO_FIELD(Available, "available", Always),
  KELVO_FIELD(Basis, "basis", Always),
  KELVO_FIELD(ObservedAt, "observedAt", Always),
  KELVO_FIELD(Pool, "pool", Empty));

// An existing allocation kept warm for reuse, paid for until PaidUntil.
struct WarmCandidate {
  sched::Offering Offering;
  std::string AllocationID;
  money::MicrosPerHour CustomerRate;
  wire::Time PaidUntil;
  friend bool operator==(const WarmCandidate&, const WarmCandidate&) = default;
};
KELVO_RECORD(WarmCandidate,
  KELVO_FIELD(Offering, "offering", Always),
  KELVO_FIELD(AllocationID, "allocationID", Always),
  KELVO_FIELD(CustomerRate, "customerRateMicrosPerHour", Always),
  KELVO_FIELD(PaidUntil, "paidUntil", Always));

// A registered node.
struct NodeCandidate {
  std::string Provider;
  sched::Offering Offering;
  std::string NodeID;
  money::MicrosPerHour CustomerRate;
  bool GVisor = false;  // the node offers the gVisor sandbox
  bool Shared = false;  // the node is shared with other work
  friend bool operator==(const NodeCandidate&, const NodeCandidate&) = default;
};
KELVO_RECORD(NodeCandidate,
  KELVO_FIELD(Provider, "provider", Empty),
  KELVO_FIELD(Offering, "offering", Always),
  KELVO_FIELD(NodeID, "nodeID", Always),
  KELVO_FIELD(CustomerRate, "customerRateMicrosPerHour", Always),
  KELVO_FIELD(GVisor, "gvisor", Always),
  KELVO_FIELD(Shared, "shared", Always));

// A node of a pool.
struct PoolCandidate {
  sched::Offering Offering;
  std::string Pool;
  std::string NodeID;
  money::MicrosPerHour CustomerRate;
  bool GVisor = false;
  std::string NetworkDomain;
  std::string NetworkRegion;
  std::string PrivateAddress;
  std::string PublicAddress;
  friend bool operator==(const PoolCandidate&, const PoolCandidate&) = default;
};
KELVO_RECORD(PoolCandidate,
  KELVO_FIELD(Offering, "offering", Always),
  KELVO_FIELD(Pool, "pool", Always),
  KELVO_FIELD(NodeID, "nodeID", Always),
  KELVO_FIELD(CustomerRate, "customerRateMicrosPerHour", Always),
  KELVO_FIELD(GVisor, "gvisor", Always),
  KELVO_FIELD(NetworkDomain, "networkDomain", Empty),
  KELVO_FIELD(NetworkRegion, "networkRegion", Empty),
  KELVO_FIELD(PrivateAddress, "privateAddress", Empty),
  KELVO_FIELD(PublicAddress, "publicAddress", Empty));

// A place a workload could be put: a view of one of the four candidate
// records, which must outlive it. Cheap to copy; never allocates.
class Candidate {
 public:
  Candidate(const Offering& o) : offer_(&o), record_(&o), tag_(Tag::Market) {}         // NOLINT: implicit
  Candidate(const WarmCandidate& w) : offer_(&w.Offering), record_(&w), tag_(Tag::Warm) {}  // NOLINT
  Candidate(const NodeCandidate& n) : offer_(&n.Offering), record_(&n), tag_(Tag::Node) {}  // NOLINT
  Candidate(const PoolCandidate& p) : offer_(&p.Offering), record_(&p), tag_(Tag::Pool) {}  // NOLINT

  // The key of the offering it stands on.
  const OfferingKey& Key() const { return offer_->Ref; }
  // The offering it stands on (the offering itself for a market offering).
  const Offering& Offer() const { return *offer_; }
  // "Market", "Warm", "Node" or "Pool".
  sched::Source Source() const;

  bool IsMarket() const { return tag_ == Tag::Market; }
  // The record behind the view when it is a T, else null.
  template <class T>
  const T* as() const {
    return tag_ == tagOf<T>() ? static_cast<const T*>(record_) : nullptr;
  }

 private:
  enum class Tag : std::uint8_t { Market, Warm, Node, Pool };
  template <class T>
  static constexpr Tag tagOf() {
    if constexpr (std::is_same_v<T, Offering>) return Tag::Market;
    else if constexpr (std::is_same_v<T, WarmCandidate>) return Tag::Warm;
    else if constexpr (std::is_same_v<T, NodeCandidate>) return Tag::Node;
    else {
      static_assert(std::is_same_v<T, PoolCandidate>, "not a candidate record");
      return Tag::Pool;
    }
  }

  const Offering* offer_;
  const void* record_;
  Tag tag_;
};

// The platform's price list.
class Pricebook {
 public:
  virtual ~Pricebook() = default;
  // The list rate of the CPU-only host shape named by PricebookShape, or
  // none when the book has no such shape.
  virtual std::optional<money::MicrosPerHour> CPUListRate(std::string_view shape) const = 0;
  // The list rate of `gpus` GPUs of the model, or none.
  virtual std::optional<money::MicrosPerHour> ListRate(std::string_view accelerator, std::int64_t gpus) const = 0;
  // The customer's rate for a market offering, or why there is none.
  virtual Result<money::MicrosPerHour> Quote(const Offering& o) const = 0;
  // The book's version text.
  virtual std::string Version() const = 0;
};

// The offering's name, which a request's list of offerings matches:
// "h100-x8-eu-int", "cpu-4c-16g-any".
std::string OfferingName(const Offering& o);
// OfferingName written into out (cleared first), for loops that reuse one
// buffer.
void AppendOfferingName(const Offering& o, std::string& out);
// "cpu-" whole CPUs "c-" whole GiB "g": cpu-8c-32g. Disk does not enter it.
std::string CPUShape(std::int64_t milliCPU, std::int64_t memoryBytes, std::int64_t diskBytes);
// "cpu-" whole CPUs "x" whole GiB: cpu-8x32, the price book's shape name.
std::string PricebookShape(std::int64_t milliCPU, std::int64_t memoryBytes, std::int64_t diskBytes);

}  // namespace kelvo::sched
