// The Node kind of kelvo.dev/v1: a host of a Pool, observed only (no spec).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "api/kelvo/v1/reserved_host.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// The integers start at zero so that two default-constructed records compare equal; without the
// initialisers their values would be indeterminate.
struct NodeAllocatable {
  std::int32_t CPU = 0;
  std::int64_t MemoryMiB = 0;
  // One count per key, iterated in key order, so two maps filled in different orders still compare
  // equal. Reading with operator[] adds a zero entry for an unknown key; use find instead.
  std::map<std::string, std::int32_t> GPUs;
  friend bool operator==(const NodeAllocatable&, const NodeAllocatable&) = default;
};
KELVO_RECORD(NodeAllocatable,
  KELVO_FIELD(CPU, "cpu", Always),
  KELVO_FIELD(MemoryMiB, "memoryMiB", Always),
  KELVO_FIELD(GPUs, "gpus", Empty));

struct NodeUtilization {
  std::int32_t GPUPercent = 0;
  std::int32_t MemoryPercent = 0;
  friend bool operator==(const NodeUtilization&, const NodeUtilization&) = default;
};
KELVO_RECORD(NodeUtilization,
  KELVO_FIELD(GPUPercent, "gpuPercent", Always),
  KELVO_FIELD(MemoryPercent, "memoryPercent", Always));

// Nested records sit by value, so they exist even before anything fills them; the optionals are
// the fields that can be truly absent.
struct NodeStatus {
  std::optional<HostReservation> Reservation;
  std::string Pool;
  std::vector<kube::Condition> Conditions;
  NodeInventory Inventory;
  NodeAllocatable Allocatable;
  NodeUtilization Utilization;
  std::int32_t Running = 0;
  // No value is distinct from a zero time, so test the optional before reading it.
  std::optional<kube::Time> LastHeartbeatTime;
  std::string CloudAccount;
  std::optional<kube::Time> DrainedTime;
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};
KELVO_RECORD(NodeStatus,
  KELVO_FIELD(Reservation, "reservation", Empty),
  KELVO_FIELD(Pool, "pool", Always),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(Inventory, "inventory", Always),
  KELVO_FIELD(Allocatable, "allocatable", Always),
  KELVO_FIELD(Utilization, "utilization", Always),
  KELVO_FIELD(Running, "running", Always),
  KELVO_FIELD(LastHeartbeatTime, "lastHeartbeatTime", Empty),
  KELVO_FIELD(CloudAccount, "cloudAccount", Empty),
  KELVO_FIELD(DrainedTime, "drainedTime", Empty));

// None as the spec makes kelvoRecordFields take its status-only branch: type meta, metadata and
// status, with no spec key.
struct Node : Object<None, NodeStatus> {
  static constexpr const char* kKind = "Node";
};
KELVO_KIND(Node);
struct NodeList : List<Node> {
  static constexpr const char* kKind = "NodeList";
};
KELVO_KIND(NodeList);

// Registers Node, NodeList under kelvo.dev/v1.
Status addNodeKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
