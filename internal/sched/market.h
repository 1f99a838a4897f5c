// Placement records of the market: the snapshot one placement cycle works
// on, the facts known about each provider, the freshness of its polls, and
// the reliability statistics with their lookup.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/platform/wire/wire.h"
#include "internal/records/fields.h"
#include "internal/sched/offering.h"

namespace kelvo::sched {

// Capabilities available to multi-node gangs.
struct GangCaps {
  bool PrivateNetwork = false;
  bool TUN = false;
  bool PublicIPv4 = false;
  bool UDPEgress = false;
  friend bool operator==(const GangCaps&, const GangCaps&) = default;
};
KELVO_RECORD(GangCaps,
  KELVO_FIELD(PrivateNetwork, "privateNetwork", Always),
  KELVO_FIELD(TUN, "tun", Always),
  KELVO_FIELD(PublicIPv4, "publicIPv4", Always),
  KELVO_FIELD(UDPEgress, "udpEgress", Always));

// What is known about one provider.
struct ProviderFacts {
  RuntimeContract Runtime;  // how the provider runs workloads
  sched::Lifecycle Lifecycle;  // "Active" when it takes new work
  bool Paused = false;      // placement paused
  Duration StartupBudget{0};
  GangCaps Gang;
  bool GVisor = false;  // the gVisor sandbox is available
  friend bool operator==(const ProviderFacts&, const ProviderFacts&) = default;
};
KELVO_RECORD(ProviderFacts,
  KELVO_FIELD(Runtime, "runtime", Always),
  KELVO_FIELD(Lifecycle, "lifecycle", Always),
  KELVO_FIELD(Paused, "paused", Always),
  KELVO_FIELD(StartupBudget, "startupBudget", Always),
  KELVO_FIELD(Gang, "gang", Always),
  KELVO_FIELD(GVisor, "gvisor", Empty));

// The poll state of one provider account.
struct Freshness {
  PollState State;
  wire::Time LastSuccessfulPoll;
  wire::Time PolledAt;
  friend bool operator==(const Freshness&, const Freshness&) = default;
};
KELVO_RECORD(Freshness,
  KELVO_FIELD(State, "state", Always),
  KELVO_FIELD(LastSuccessfulPoll, "lastSuccessfulPoll", Always),
  KELVO_FIELD(PolledAt, "polledAt", Always));

// The market state one placement cycle works on.
struct Snapshot {
  std::string SHA256;  // identifies the snapshot; never serialised
  std::uint64_t Sequence = 0;
  wire::Time AsOf;
  std::vector<Offering> Offerings;
  std::vector<WarmCandidate> Warm;
  std::vector<NodeCandidate> Nodes;
  std::vector<PoolCandidate> Pools;
  std::map<std::string, ProviderFacts> Providers;  // by provider name
  // By provider and account joined by "/". The join is the
  // platform's: a provider or account holding "/" can collide.
  std::map<std::string, sched::Freshness> Freshness;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
KELVO_RECORD(Snapshot,
  KELVO_SKIP(SHA256),
  KELVO_FIELD(Sequence, "sequence", Always),
  KELVO_FIELD(AsOf, "asOf", Always),
  KELVO_FIELD(Offerings, "offerings", Always),
  KELVO_FIELD(Warm, "warm", Empty),
  KELVO_FIELD(Nodes, "nodes", Empty),
  KELVO_FIELD(Pools, "pools", Empty),
  KELVO_FIELD(Providers, "providers", Always),
  KELVO_FIELD(Freshness, "freshness", Always));

// Measured behaviour of one offering or provider.
struct Stats {
  Duration BootP50{0};
  Duration BootP90{0};
  double BootFailureRate = 0;
  double ReclaimPerHour = 0;
  double HeartbeatLossPerHour = 0;
  Duration TeardownP50{0};
  std::int64_t Samples = 0;
  wire::Time LastBootFailure;
  friend bool operator==(const Stats&, const Stats&) = default;
};
KELVO_RECORD(Stats,
  KELVO_FIELD(BootP50, "bootP50", Always),
  KELVO_FIELD(BootP90, "bootP90", Always),
  KELVO_FIELD(BootFailureRate, "bootFailureRate", Always),
  KELVO_FIELD(ReclaimPerHour, "reclaimPerHour", Always),
  KELVO_FIELD(HeartbeatLossPerHour, "heartbeatLossPerHour", Always),
  KELVO_FIELD(TeardownP50, "teardownP50", Always),
  KELVO_FIELD(Samples, "samples", Always),
  KELVO_FIELD(LastBootFailure, "lastBootFailure", Empty));  // omitzero

// Measured behaviour of offerings and providers.
struct Reliability {
  std::uint64_t Version = 0;
  // By provider, SKU, region and capacity class joined by "/".
  std::map<std::string, Stats> Offerings;
  std::map<std::string, Stats> Providers;  // by provider name
  std::map<std::string, double> Health;    // by provider name; 1 is fully healthy
  friend bool operator==(const Reliability&, const Reliability&) = default;
};
KELVO_RECORD(Reliability,
  KELVO_FIELD(Version, "version", Always),
  KELVO_FIELD(Offerings, "offerings", Empty),
  KELVO_FIELD(Providers, "providers", Empty),
  KELVO_FIELD(Health, "health", Empty));

// The statistics that apply to an offering key: its Offerings entry (keyed
// by provider, SKU, region and capacity class; account and capacity type do
// not count), else its provider's entry, else the defaults. No statistics
// (rel null) give the defaults.
Stats For(const Reliability* rel, const OfferingKey& key, const Stats& defaults);
// The provider's health: its Health entry, or 1 without statistics or entry.
double HealthOf(const Reliability* rel, const std::string& provider);

}  // namespace kelvo::sched
