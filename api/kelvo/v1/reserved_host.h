// The ReservedHost kind of kelvo.dev/v1: a host reserved for the organisation,
// observed only (no spec), and its records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// The window and its login. Both times are plain values and not optionals, so a reservation has no
// way to say "no end" other than through the value itself.
struct HostReservation {
  std::string Project;
  std::string State;
  std::int64_t Epoch = 0;
  std::string LoginUser;
  kube::Time StartsAt;
  kube::Time EndsAt;
  friend bool operator==(const HostReservation&, const HostReservation&) = default;
};
// Members are listed by hand with their wire names. The defaulted comparison picks up a new member
// by itself, but this list does not, so add the member in both places.
KELVO_RECORD(HostReservation,
  KELVO_FIELD(Project, "project", Always),
  KELVO_FIELD(State, "state", Always),
  KELVO_FIELD(Epoch, "epoch", Always),
  KELVO_FIELD(LoginUser, "loginUser", Always),
  KELVO_FIELD(StartsAt, "startsAt", Always),
  KELVO_FIELD(EndsAt, "endsAt", Always));

// Memory is counted in MiB: a 24 GiB card is 24576.
struct NodeGPU {
  std::string Type;
  std::int64_t MemoryMiB = 0;
  std::string Driver;
  friend bool operator==(const NodeGPU&, const NodeGPU&) = default;
};
KELVO_RECORD(NodeGPU,
  KELVO_FIELD(Type, "type", Always),
  KELVO_FIELD(MemoryMiB, "memoryMiB", Always),
  KELVO_FIELD(Driver, "driver", Empty));

// The units differ between fields: 64 GiB of memory is 65536 in MemoryMiB, while 64 GiB of disk is
// 64 in DiskGiB.
struct NodeInventory {
  std::int32_t CPU = 0;
  std::int64_t MemoryMiB = 0;
  std::int64_t DiskGiB = 0;
  std::vector<NodeGPU> GPUs;
  std::string OS;
  std::string KelvodVersion;
  // GPUs are compared element by element, so the same cards listed in another order make two
  // inventories unequal.
  friend bool operator==(const NodeInventory&, const NodeInventory&) = default;
};
KELVO_RECORD(NodeInventory,
  KELVO_FIELD(CPU, "cpu", Always),
  KELVO_FIELD(MemoryMiB, "memoryMiB", Always),
  KELVO_FIELD(DiskGiB, "diskGiB", Always),
  KELVO_FIELD(GPUs, "gpus", Empty),
  KELVO_FIELD(OS, "os", Empty),
  KELVO_FIELD(KelvodVersion, "kelvodVersion", Empty));

// All four fields are marked Always; missing connection details are expressed one level up, by
// leaving ReservedHostStatus::Connect unset.
struct ReservedHostConnect {
  std::string Host;
  std::string Command;
  std::string HostKey;
  std::string LoginUser;
  friend bool operator==(const ReservedHostConnect&, const ReservedHostConnect&) = default;
};
KELVO_RECORD(ReservedHostConnect,
  KELVO_FIELD(Host, "host", Always),
  KELVO_FIELD(Command, "command", Always),
  KELVO_FIELD(HostKey, "hostKey", Always),
  KELVO_FIELD(LoginUser, "loginUser", Always));

// Reservation and Inventory are present from the start with default values, whereas the heartbeat
// and the connection details are optionals to be tested before use.
struct ReservedHostStatus {
  HostReservation Reservation;
  NodeInventory Inventory;
  std::vector<kube::Condition> Conditions;
  std::optional<kube::Time> LastHeartbeatTime;
  std::optional<ReservedHostConnect> Connect;
  friend bool operator==(const ReservedHostStatus&, const ReservedHostStatus&) = default;
};
KELVO_RECORD(ReservedHostStatus,
  KELVO_FIELD(Reservation, "reservation", Always),
  KELVO_FIELD(Inventory, "inventory", Always),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(LastHeartbeatTime, "lastHeartbeatTime", Empty),
  KELVO_FIELD(Connect, "connect", Empty));

// None stands in the place of the spec, so everything known about the host is read from the
// status.
struct ReservedHost : Object<None, ReservedHostStatus> {
  static constexpr const char* kKind = "ReservedHost";
};
KELVO_KIND(ReservedHost);
struct ReservedHostList : List<ReservedHost> {
  static constexpr const char* kKind = "ReservedHostList";
};
KELVO_KIND(ReservedHostList);

// Registers ReservedHost, ReservedHostList under kelvo.dev/v1.
Status addReservedHostKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
