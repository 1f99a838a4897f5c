// The CloudAccount kind of kelvo.dev/v1 and the answer of its inventory
// subresource.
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

// Until their records are modelled, these travel as the JSON objects they are.
using CloudAccountSpec = RawObject;
using CloudAccountStatus = RawObject;

struct CloudInstance {
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Zone;
  std::string Project;
  std::string InstanceType;
  std::string State;
  std::map<std::string, std::int32_t> GPUs;
  std::optional<kube::Time> LaunchTime;
  std::string Node;
  friend bool operator==(const CloudInstance&, const CloudInstance&) = default;
};
KELVO_RECORD(CloudInstance,
  KELVO_FIELD(ID, "id", Always),
  KELVO_FIELD(Name, "name", Empty),
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(Zone, "zone", Empty),
  KELVO_FIELD(Project, "project", Empty),
  KELVO_FIELD(InstanceType, "instanceType", Always),
  KELVO_FIELD(State, "state", Always),
  KELVO_FIELD(GPUs, "gpus", Empty),
  KELVO_FIELD(LaunchTime, "launchTime", Empty),
  KELVO_FIELD(Node, "node", Empty));

struct CloudGPUInventory {
  std::string Model;
  std::int32_t GPUs = 0;
  std::int32_t Instances = 0;
  std::vector<std::string> Regions;
  friend bool operator==(const CloudGPUInventory&, const CloudGPUInventory&) = default;
};
KELVO_RECORD(CloudGPUInventory,
  KELVO_FIELD(Model, "model", Always),
  KELVO_FIELD(GPUs, "gpus", Always),
  KELVO_FIELD(Instances, "instances", Always),
  KELVO_FIELD(Regions, "regions", Always));

struct CloudSpendDay {
  std::string Day;
  std::string Service;
  std::string Region;
  std::string SKUFamily;
  std::string Cost;
  std::string Currency;
  friend bool operator==(const CloudSpendDay&, const CloudSpendDay&) = default;
};
KELVO_RECORD(CloudSpendDay,
  KELVO_FIELD(Day, "day", Always),
  KELVO_FIELD(Service, "service", Always),
  KELVO_FIELD(Region, "region", Empty),
  KELVO_FIELD(SKUFamily, "skuFamily", Empty),
  KELVO_FIELD(Cost, "cost", Always),
  KELVO_FIELD(Currency, "currency", Always));

struct CloudOfferingRegion {
  std::string Region;
  std::string HourlyUSD;
  std::optional<bool> InStock;
  friend bool operator==(const CloudOfferingRegion&, const CloudOfferingRegion&) = default;
};
KELVO_RECORD(CloudOfferingRegion,
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(HourlyUSD, "hourlyUSD", Always),
  KELVO_FIELD(InStock, "inStock", Empty));

struct CloudOffering {
  std::string InstanceType;
  std::string Accelerator;
  std::int32_t GPUs = 0;
  std::string HourlyUSD;
  std::string CreditHours;
  bool AboveHourlyCap = false;
  bool Spot = false;
  std::vector<CloudOfferingRegion> Regions;
  friend bool operator==(const CloudOffering&, const CloudOffering&) = default;
};
KELVO_RECORD(CloudOffering,
  KELVO_FIELD(InstanceType, "instanceType", Always),
  KELVO_FIELD(Accelerator, "accelerator", Empty),
  KELVO_FIELD(GPUs, "gpus", Empty),
  KELVO_FIELD(HourlyUSD, "hourlyUSD", Always),
  KELVO_FIELD(CreditHours, "creditHours", Always),
  KELVO_FIELD(AboveHourlyCap, "aboveHourlyCap", Empty),
  KELVO_FIELD(Spot, "spot", Empty),
  KELVO_FIELD(Regions, "regions", Always));

struct CloudRunningMachine {
  std::string Name;
  std::string InstanceType;
  std::string Offering;
  std::string Region;
  std::string State;
  std::string HourlyUSD;
  kube::Time SinceTime;
  friend bool operator==(const CloudRunningMachine&, const CloudRunningMachine&) = default;
};
KELVO_RECORD(CloudRunningMachine,
  KELVO_FIELD(Name, "name", Always),
  KELVO_FIELD(InstanceType, "instanceType", Always),
  KELVO_FIELD(Offering, "offering", Empty),
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(State, "state", Always),
  KELVO_FIELD(HourlyUSD, "hourlyUSD", Always),
  KELVO_FIELD(SinceTime, "sinceTime", Always));

struct CloudAccountInventory {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::string Resource;
  std::optional<kube::Time> AsOfTime;
  std::vector<CloudInstance> Instances;
  std::vector<CloudGPUInventory> GPUs;
  std::vector<CloudSpendDay> Spend;
  std::vector<CloudOffering> Offerings;
  std::vector<std::string> UnplacedAccelerators;
  std::vector<CloudRunningMachine> Machines;
  friend bool operator==(const CloudAccountInventory&, const CloudAccountInventory&) = default;
};
KELVO_RECORD(CloudAccountInventory,
  KELVO_FIELD(TypeMeta, "", Inline),
  KELVO_FIELD(ListMeta, "metadata", Always),
  KELVO_FIELD(Resource, "resource", Always),
  KELVO_FIELD(AsOfTime, "asOfTime", Empty),
  KELVO_FIELD(Instances, "instances", Empty),
  KELVO_FIELD(GPUs, "gpus", Empty),
  KELVO_FIELD(Spend, "spend", Empty),
  KELVO_FIELD(Offerings, "offerings", Empty),
  KELVO_FIELD(UnplacedAccelerators, "unplacedAccelerators", Empty),
  KELVO_FIELD(Machines, "machines", Empty));

struct CloudAccount : Object<CloudAccountSpec, CloudAccountStatus> {
  static constexpr const char* kKind = "CloudAccount";
};
KELVO_KIND(CloudAccount);
struct CloudAccountList : List<CloudAccount> {
  static constexpr const char* kKind = "CloudAccountList";
};
KELVO_KIND(CloudAccountList);

// Registers CloudAccount, CloudAccountList under kelvo.dev/v1.
Status addCloudAccountKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
