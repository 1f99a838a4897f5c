// The CloudAccount kind of kelvo.dev/v1: a cloud account or cluster of the
// user, reached through an AWS, GCP or Azure binding or through the provider's
// key; and the answer of its inventory subresource, which the cloud command
// reads as a typed record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"
#include "internal/records/fields.h"

namespace kelvo::api::v1 {

// ---- The answer of the inventory subresource. It is not a kind and is never
// registered.

struct CloudInstance {
  // The identifier and the display Name are separate, and Name is marked Empty while this is
  // Always, so refer to an instance by ID.
  std::string ID;
  std::string Name;
  std::string Region;
  std::string Zone;
  std::string Project;
  std::string InstanceType;
  std::string State;
  // Holds one count per string key, which lets an instance list several kinds of GPU. An instance
  // without GPUs has an empty map.
  std::map<std::string, std::int32_t> GPUs;
  // May be absent, unlike CloudRunningMachine::SinceTime, so an age cannot be worked out for every
  // instance.
  std::optional<kube::Time> LaunchTime;
  std::string Node;
  friend bool operator==(const CloudInstance&, const CloudInstance&) = default;
};
// The quoted keys, not the member names, are what a reader of the answer sees: GPUs is carried as
// "gpus". Renaming a key changes the answer's format even if the struct stays the same.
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

// Totals for one GPU model. GPUs and Instances count different things: two instances with 8 GPUs
// each give GPUs 16 and Instances 2.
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

// One cost row, split by day, service, region and SKU family. Several rows can share a day, so a
// daily total has to sum over them.
struct CloudSpendDay {
  std::string Day;
  std::string Service;
  std::string Region;
  std::string SKUFamily;
  // An amount in the row's own Currency. Group rows by currency before adding, because the number
  // alone does not say what it is worth.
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
  // Three states: in stock, out of stock and unknown. Testing the optional itself only asks
  // whether it is known, so a present false would pass such a test; look at the contained value as
  // well.
  std::optional<bool> InStock;
  friend bool operator==(const CloudOfferingRegion&, const CloudOfferingRegion&) = default;
};
KELVO_RECORD(CloudOfferingRegion,
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(HourlyUSD, "hourlyUSD", Always),
  KELVO_FIELD(InStock, "inStock", Empty));

// One instance type with its price, plus a list of regions that carry prices of their own.
struct CloudOffering {
  std::string InstanceType;
  std::string Accelerator;
  std::int32_t GPUs = 0;
  // Separate from CloudOfferingRegion::HourlyUSD, so take the regional entry when the price in a
  // particular region matters.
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

// Differs from CloudInstance in carrying an hourly price and an offering, and in having a start
// time that is not optional.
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

// One envelope for the different listings of the inventory subresource. The lists are independent
// members, so a reader should expect some of them to be empty and not take that as an error.
struct CloudAccountInventory {
  kube::TypeMeta TypeMeta;
  kube::ListMeta ListMeta;
  std::string Resource;
  // Absent when no time is known for the data, so check it before judging how fresh the lists are.
  std::optional<kube::Time> AsOfTime;
  // Single instances; GPUs below holds per-model totals instead. The struct does not derive one
  // from the other.
  std::vector<CloudInstance> Instances;
  std::vector<CloudGPUInventory> GPUs;
  std::vector<CloudSpendDay> Spend;
  std::vector<CloudOffering> Offerings;
  std::vector<std::string> UnplacedAccelerators;
  std::vector<CloudRunningMachine> Machines;
  friend bool operator==(const CloudAccountInventory&, const CloudAccountInventory&) = default;
};
// TypeMeta has a blank key and is marked Inline, so its fields sit beside the others at the top
// level, as in Kubernetes objects, while ListMeta is nested under "metadata".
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

// ---- The CloudAccount's spec and status. Their defaults and admission rules
// are in admission.h.

struct AWSAccount {
  // Text rather than a number because AWS account IDs are 12 digits and may begin with zeros,
  // which an integer would drop.
  std::string AccountID;
  std::string RoleARN;
  std::vector<std::string> Regions;
  friend bool operator==(const AWSAccount&, const AWSAccount&) = default;
};
KELVO_RECORD(AWSAccount,
  KELVO_FIELD(AccountID, "accountId", Always),
  KELVO_FIELD(RoleARN, "roleArn", Empty),
  KELVO_FIELD(Regions, "regions", Empty));

// One account can span several projects, so ProjectIDs is a list, while AWSAccount and
// AzureAccount each name a single account or subscription.
struct GCPAccount {
  std::vector<std::string> ProjectIDs;
  std::string Method;
  std::string WorkloadIdentityProvider;
  friend bool operator==(const GCPAccount&, const GCPAccount&) = default;
};
// The keys write "Ids" where the members write "IDs", so a key cannot be worked out from its
// member just by lowering the first letter.
KELVO_RECORD(GCPAccount,
  KELVO_FIELD(ProjectIDs, "projectIds", Always),
  KELVO_FIELD(Method, "method", Empty),
  KELVO_FIELD(WorkloadIdentityProvider, "workloadIdentityProvider", Empty));

// Needs both identifiers, which are marked Always; Regions is the only part marked Empty.
struct AzureAccount {
  std::string TenantID;
  std::string SubscriptionID;
  std::vector<std::string> Regions;
  friend bool operator==(const AzureAccount&, const AzureAccount&) = default;
};
KELVO_RECORD(AzureAccount,
  KELVO_FIELD(TenantID, "tenantId", Always),
  KELVO_FIELD(SubscriptionID, "subscriptionId", Always),
  KELVO_FIELD(Regions, "regions", Empty));

// Describes one GPU type of the cluster, with its price stated here and the labels that find its
// nodes.
struct KubernetesGPU {
  std::string Type;
  std::string HourlyUSD;
  // Label keys mapped to the wanted values. In Kubernetes a node has to match all pairs of a node
  // selector, so adding a pair narrows the choice.
  std::map<std::string, std::string> NodeSelector;
  friend bool operator==(const KubernetesGPU&, const KubernetesGPU&) = default;
};
KELVO_RECORD(KubernetesGPU,
  KELVO_FIELD(Type, "type", Always),
  KELVO_FIELD(HourlyUSD, "hourlyUSD", Always),
  KELVO_FIELD(NodeSelector, "nodeSelector", Empty));

struct KubernetesAccount {
  std::string Namespace;
  std::string Region;
  std::vector<KubernetesGPU> GPUs;
  // Optional, so a deliberate wait of 0 minutes stays distinct from a wait that was not set.
  std::optional<std::int32_t> ScaleUpWaitMinutes;
  friend bool operator==(const KubernetesAccount&, const KubernetesAccount&) = default;
};
KELVO_RECORD(KubernetesAccount,
  KELVO_FIELD(Namespace, "namespace", Always),
  KELVO_FIELD(Region, "region", Empty),
  KELVO_FIELD(GPUs, "gpus", Always),
  KELVO_FIELD(ScaleUpWaitMinutes, "scaleUpWaitMinutes", Empty));

// CloudAccountSpec holds this by value and marks it Always, so the section exists even when
// Interval is absent. Test Interval itself and not the section.
struct CloudAccountSync {
  std::optional<kube::GoDuration> Interval;
  friend bool operator==(const CloudAccountSync&, const CloudAccountSync&) = default;
};
KELVO_RECORD(CloudAccountSync,
  KELVO_FIELD(Interval, "interval", Empty));

// Spending and placement settings for running work on the account. Its presence in the spec is
// meaningful, since the spec holds it as an optional.
struct CloudExecute {
  std::string CreditLimitUSD;
  std::string Period;
  std::string MaxHourlyUSD;
  // A string and not a bool, so compare it with a specific value; a non-blank string does not by
  // itself mean yes.
  std::string BurstToMarket;
  // Defaults to 0, so a priority of 0 and an unset one look the same.
  std::int32_t Priority = 0;
  friend bool operator==(const CloudExecute&, const CloudExecute&) = default;
};
KELVO_RECORD(CloudExecute,
  KELVO_FIELD(CreditLimitUSD, "creditLimitUSD", Always),
  KELVO_FIELD(Period, "period", Empty),
  KELVO_FIELD(MaxHourlyUSD, "maxHourlyUSD", Empty),
  KELVO_FIELD(BurstToMarket, "burstToMarket", Empty),
  KELVO_FIELD(Priority, "priority", Empty));

// Both parts may be missing: an amount without an expiry, or an expiry without an amount, is a
// valid value of this type.
struct CloudCredits {
  std::string AmountUSD;
  std::optional<kube::Time> ExpireTime;
  friend bool operator==(const CloudCredits&, const CloudCredits&) = default;
};
KELVO_RECORD(CloudCredits,
  KELVO_FIELD(AmountUSD, "amountUSD", Empty),
  KELVO_FIELD(ExpireTime, "expireTime", Empty));

// Provider is a plain string and the binding sections are separate optionals, so the type itself
// allows a section that does not fit the provider. Of the key-only providers, Kubernetes alone has
// a section here.
struct CloudAccountSpec {
  // KeyOnly and Executes compare this text exactly: "AWS" is recognised, "aws" is not.
  std::string Provider;
  std::optional<AWSAccount> AWS;
  std::optional<GCPAccount> GCP;
  std::optional<AzureAccount> Azure;
  std::optional<KubernetesAccount> Kubernetes;
  std::vector<std::string> Observe;
  CloudAccountSync Sync;
  // Executes() answers for the provider by name only. Whether this account has execution settings
  // is a separate question, answered by this optional.
  std::optional<CloudExecute> Execute;
  std::optional<CloudCredits> Credits;
  friend bool operator==(const CloudAccountSpec&, const CloudAccountSpec&) = default;
};
KELVO_RECORD(CloudAccountSpec,
  KELVO_FIELD(Provider, "provider", Always),
  KELVO_FIELD(AWS, "aws", Empty),
  KELVO_FIELD(GCP, "gcp", Empty),
  KELVO_FIELD(Azure, "azure", Empty),
  KELVO_FIELD(Kubernetes, "kubernetes", Empty),
  KELVO_FIELD(Observe, "observe", Empty),
  KELVO_FIELD(Sync, "sync", Always),
  KELVO_FIELD(Execute, "execute", Empty),
  KELVO_FIELD(Credits, "credits", Empty));

// One limit for a GPU family in a region, and in a project where that applies.
struct CloudGPUQuota {
  std::string Region;
  std::string Project;
  std::string Family;
  std::int32_t Limit = 0;
  // Absent means the usage is unknown. With Limit 8 and no Used, treating the missing value as 0
  // would wrongly report 8 free.
  std::optional<std::int32_t> Used;
  // Says what Limit and Used count. Quotas with different units must not be added or compared.
  std::string Unit;
  std::string RequestURL;
  friend bool operator==(const CloudGPUQuota&, const CloudGPUQuota&) = default;
};
KELVO_RECORD(CloudGPUQuota,
  KELVO_FIELD(Region, "region", Always),
  KELVO_FIELD(Project, "project", Empty),
  KELVO_FIELD(Family, "family", Always),
  KELVO_FIELD(Limit, "limit", Always),
  KELVO_FIELD(Used, "used", Empty),
  KELVO_FIELD(Unit, "unit", Always),
  KELVO_FIELD(RequestURL, "requestUrl", Empty));

// A condensed form of the inventory kept in the account's status; the per-instance records belong
// to CloudAccountInventory.
struct CloudInventorySummary {
  std::int32_t Instances = 0;
  std::map<std::string, std::int32_t> GPUs;
  // A map apart from GPUs, so a key found there may be missing here. Use find when reading, since
  // operator[] on a missing key would insert a 0 and change equality.
  std::map<std::string, std::int32_t> RunningGPUs;
  std::vector<std::string> Regions;
  std::vector<CloudGPUQuota> GPUQuota;
  friend bool operator==(const CloudInventorySummary&, const CloudInventorySummary&) = default;
};
KELVO_RECORD(CloudInventorySummary,
  KELVO_FIELD(Instances, "instances", Always),
  KELVO_FIELD(GPUs, "gpus", Empty),
  KELVO_FIELD(RunningGPUs, "runningGPUs", Empty),
  KELVO_FIELD(Regions, "regions", Empty),
  KELVO_FIELD(GPUQuota, "gpuQuota", Empty));

// Describes how much of a spend period the figures rest on, so that a low total can be told from
// one with days missing.
struct CloudSpendCoverage {
  std::int32_t ObservedDays = 0;
  std::int32_t CompleteDays = 0;
  std::int32_t EstimatedDays = 0;
  std::int32_t MissingDays = 0;
  std::string BilledThrough;
  friend bool operator==(const CloudSpendCoverage&, const CloudSpendCoverage&) = default;
};
KELVO_RECORD(CloudSpendCoverage,
  KELVO_FIELD(ObservedDays, "observedDays", Always),
  KELVO_FIELD(CompleteDays, "completeDays", Always),
  KELVO_FIELD(EstimatedDays, "estimatedDays", Always),
  KELVO_FIELD(MissingDays, "missingDays", Always),
  KELVO_FIELD(BilledThrough, "billedThrough", Empty));

struct CloudSpendPoint {
  std::string Day;
  // An absent cost is a day without a figure, which is not the same as a day that cost "0". A
  // chart or sum should keep the two apart.
  std::optional<std::string> Cost;
  // Like CloudOfferingRegion::InStock this has three states, with absent meaning that nothing is
  // known. Complete below has only two.
  std::optional<bool> Estimated;
  bool Complete = false;
  friend bool operator==(const CloudSpendPoint&, const CloudSpendPoint&) = default;
};
KELVO_RECORD(CloudSpendPoint,
  KELVO_FIELD(Day, "day", Always),
  KELVO_FIELD(Cost, "cost", Empty),
  KELVO_FIELD(Estimated, "estimated", Empty),
  KELVO_FIELD(Complete, "complete", Always));

struct CloudSpendService {
  std::string Service;
  std::string Cost;
  friend bool operator==(const CloudSpendService&, const CloudSpendService&) = default;
};
KELVO_RECORD(CloudSpendService,
  KELVO_FIELD(Service, "service", Always),
  KELVO_FIELD(Cost, "cost", Always));

// Region is marked Empty here, whereas CloudSpendService marks Service as Always, so handle a row
// whose cost has no region.
struct CloudSpendRegion {
  std::string Region;
  std::string Cost;
  friend bool operator==(const CloudSpendRegion&, const CloudSpendRegion&) = default;
};
KELVO_RECORD(CloudSpendRegion,
  KELVO_FIELD(Region, "region", Empty),
  KELVO_FIELD(Cost, "cost", Always));

struct CloudSpendForecast {
  std::string Status;
  std::string Method;
  std::int32_t HistoryDays = 0;
  std::int32_t HorizonDays = 0;
  // Optional, so a forecast can report its Status and Method without having a figure. Check it
  // before showing a total.
  std::optional<std::string> Total;
  // A day as text, separate from HistoryDays: one says where the history ends, the other how long
  // it is.
  std::string HistoryThrough;
  std::optional<std::string> ComputeServiceTotal;
  std::string ComputeDescription;
  friend bool operator==(const CloudSpendForecast&, const CloudSpendForecast&) = default;
};
KELVO_RECORD(CloudSpendForecast,
  KELVO_FIELD(Status, "status", Always),
  KELVO_FIELD(Method, "method", Always),
  KELVO_FIELD(HistoryDays, "historyDays", Always),
  KELVO_FIELD(HorizonDays, "horizonDays", Always),
  KELVO_FIELD(Total, "total", Empty),
  KELVO_FIELD(HistoryThrough, "historyThrough", Empty),
  KELVO_FIELD(ComputeServiceTotal, "computeServiceTotal", Empty),
  KELVO_FIELD(ComputeDescription, "computeDescription", Empty));

// Holds the whole breakdown for a single currency. Splitting at this level keeps the totals, daily
// points and forecast below free of mixed currencies.
struct CloudSpendCurrency {
  std::string Currency;
  std::string ObservedTotal;
  std::string MonthToDate;
  CloudSpendCoverage Coverage;
  // Points in vector order. The struct does not sort them or fill gaps, so rely on each point's
  // Day and not on its index.
  std::vector<CloudSpendPoint> Daily;
  std::vector<CloudSpendService> ByService;
  std::vector<CloudSpendRegion> ByRegion;
  // Separate from the field of the same name in CloudSpendForecast; this one belongs to the spend
  // and that one to the forecast.
  std::optional<std::string> ComputeServiceTotal;
  std::string ComputeDescription;
  // Held by value, so it exists even if no forecast could be made; its own Status and optional
  // Total tell the difference.
  CloudSpendForecast Forecast;
  friend bool operator==(const CloudSpendCurrency&, const CloudSpendCurrency&) = default;
};
KELVO_RECORD(CloudSpendCurrency,
  KELVO_FIELD(Currency, "currency", Always),
  KELVO_FIELD(ObservedTotal, "observedTotal", Always),
  KELVO_FIELD(MonthToDate, "monthToDate", Always),
  KELVO_FIELD(Coverage, "coverage", Always),
  KELVO_FIELD(Daily, "daily", Always),
  KELVO_FIELD(ByService, "byService", Always),
  KELVO_FIELD(ByRegion, "byRegion", Empty),
  KELVO_FIELD(ComputeServiceTotal, "computeServiceTotal", Empty),
  KELVO_FIELD(ComputeDescription, "computeDescription", Empty),
  KELVO_FIELD(Forecast, "forecast", Always));

// Covers the days from FromDay to ToDay and holds one entry per currency, so an account billed in
// two currencies needs two entries.
struct CloudSpendReport {
  std::string FromDay;
  std::string ToDay;
  std::string Source;
  std::string Basis;
  std::vector<CloudSpendCurrency> Currencies;
  friend bool operator==(const CloudSpendReport&, const CloudSpendReport&) = default;
};
KELVO_RECORD(CloudSpendReport,
  KELVO_FIELD(FromDay, "fromDay", Always),
  KELVO_FIELD(ToDay, "toDay", Always),
  KELVO_FIELD(Source, "source", Always),
  KELVO_FIELD(Basis, "basis", Always),
  KELVO_FIELD(Currencies, "currencies", Always));

// A dollar headline figure with the time it was taken. The detailed report hangs below it and may
// be absent, so code that needs only the headline should not depend on Report.
struct CloudSpendSummary {
  std::string MonthToDateUSD;
  kube::Time AsOfTime;
  std::optional<CloudSpendReport> Report;
  friend bool operator==(const CloudSpendSummary&, const CloudSpendSummary&) = default;
};
KELVO_RECORD(CloudSpendSummary,
  KELVO_FIELD(MonthToDateUSD, "monthToDateUSD", Always),
  KELVO_FIELD(AsOfTime, "asOfTime", Always),
  KELVO_FIELD(Report, "report", Empty));

struct CloudExecuteError {
  std::string Reason;
  std::string Message;
  // Required by its type, so an error carries the time it belongs to. The qualifier keeps the type
  // name distinct from the member.
  kube::Time Time;
  friend bool operator==(const CloudExecuteError&, const CloudExecuteError&) = default;
};
KELVO_RECORD(CloudExecuteError,
  KELVO_FIELD(Reason, "reason", Always),
  KELVO_FIELD(Message, "message", Always),
  KELVO_FIELD(Time, "time", Always));

// The status side of CloudExecute: the spec gives the credit limit, and these fields report what
// has been used and what remains.
struct CloudExecuteStatus {
  bool InUse = false;
  std::int32_t Machines = 0;
  std::string CreditUsedUSD;
  std::string CreditRemainingUSD;
  std::optional<kube::Time> PeriodStartTime;
  // Holds one error at a time, so storing a newer one replaces the older.
  std::optional<CloudExecuteError> LastError;
  std::optional<kube::Time> KeyCheckTime;
  friend bool operator==(const CloudExecuteStatus&, const CloudExecuteStatus&) = default;
};
KELVO_RECORD(CloudExecuteStatus,
  KELVO_FIELD(InUse, "inUse", Always),
  KELVO_FIELD(Machines, "machines", Always),
  KELVO_FIELD(CreditUsedUSD, "creditUsedUSD", Always),
  KELVO_FIELD(CreditRemainingUSD, "creditRemainingUSD", Always),
  KELVO_FIELD(PeriodStartTime, "periodStartTime", Empty),
  KELVO_FIELD(LastError, "lastError", Empty),
  KELVO_FIELD(KeyCheckTime, "keyCheckTime", Empty));

// Keeps the remaining credit apart from the stated amount and its time, so a reader can see both
// the starting figure and the current one.
struct CloudCreditStatus {
  std::string RemainingUSD;
  std::optional<kube::Time> ExpireTime;
  std::string Source;
  std::string StatedUSD;
  std::optional<kube::Time> StatedTime;
  // The only one of the three times that is not optional, so RemainingUSD comes with a date even
  // if no expiry or statement is known.
  kube::Time AsOfTime;
  std::string Message;
  friend bool operator==(const CloudCreditStatus&, const CloudCreditStatus&) = default;
};
KELVO_RECORD(CloudCreditStatus,
  KELVO_FIELD(RemainingUSD, "remainingUSD", Always),
  KELVO_FIELD(ExpireTime, "expireTime", Empty),
  KELVO_FIELD(Source, "source", Always),
  KELVO_FIELD(StatedUSD, "statedUSD", Empty),
  KELVO_FIELD(StatedTime, "statedTime", Empty),
  KELVO_FIELD(AsOfTime, "asOfTime", Always),
  KELVO_FIELD(Message, "message", Empty));

// Identifies a machine by location and name together: under operator== the same name in two
// locations is two machines.
struct CloudMachine {
  std::string Location;
  std::string Name;
  friend bool operator==(const CloudMachine&, const CloudMachine&) = default;
};
KELVO_RECORD(CloudMachine,
  KELVO_FIELD(Location, "location", Always),
  KELVO_FIELD(Name, "name", Always));

// Inventory is held by value and exists from the start with zero counts, while Spend, Execute and
// Credits are optional and need a presence check.
struct CloudAccountStatus {
  std::string Phase;
  std::vector<kube::Condition> Conditions;
  std::string ExternalID;
  CloudInventorySummary Inventory;
  std::optional<CloudSpendSummary> Spend;
  // Absent until a time is stored. Use it to tell a zero inventory that was really observed from
  // the default one.
  std::optional<kube::Time> LastSyncTime;
  // Has one value per key, so storing a key again replaces what was recorded for it instead of
  // adding a second entry.
  std::map<std::string, std::string> HandledRequests;
  std::optional<CloudExecuteStatus> Execute;
  std::optional<CloudCreditStatus> Credits;
  // Lists machines whose state is uncertain, as the name says "may be", so an entry is not proof
  // that the machine is running.
  std::vector<CloudMachine> MachinesMayBeRunning;
  friend bool operator==(const CloudAccountStatus&, const CloudAccountStatus&) = default;
};
KELVO_RECORD(CloudAccountStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ExternalID, "externalId", Empty),
  KELVO_FIELD(Inventory, "inventory", Always),
  KELVO_FIELD(Spend, "spend", Empty),
  KELVO_FIELD(LastSyncTime, "lastSyncTime", Empty),
  KELVO_FIELD(HandledRequests, "handledRequests", Empty),
  KELVO_FIELD(Execute, "execute", Empty),
  KELVO_FIELD(Credits, "credits", Empty),
  KELVO_FIELD(MachinesMayBeRunning, "machinesMayBeRunning", Empty));

// ---- Cloud providers, the values of CloudAccountSpec::Provider.

// The providers reached by their key, in order.
inline constexpr std::string_view KeyOnlyProviders[] = {
    "Lambda", "RunPod", "DigitalOcean", "Thunder", "Nebius", "Denvr", "Jarvis", "MassedCompute", "Kubernetes"};
// Every supported provider, in the order a not-supported error lists them:
// those reached through a cloud binding, then the key-only ones.
inline constexpr std::string_view SupportedProviders[] = {
    "AWS", "GCP", "Azure", "Lambda", "RunPod", "DigitalOcean", "Thunder", "Nebius", "Denvr", "Jarvis", "MassedCompute",
    "Kubernetes"};

// Whether the provider is reached by its key rather than a cloud binding
// (exact, case-sensitive names).
bool KeyOnly(std::string_view provider);
// Whether the provider's accounts can run work: a key-only provider, AWS,
// GCP or Azure.
bool Executes(std::string_view provider);

// Joins the spec, where Provider selects how the account is reached, to the status that reports
// inventory, spend and execution.
struct CloudAccount : Object<CloudAccountSpec, CloudAccountStatus> {
  static constexpr const char* kKind = "CloudAccount";
};
KELVO_KIND(CloudAccount);
// The list holds CloudAccount objects, and not the CloudAccountInventory answer, which has list
// metadata of its own.
struct CloudAccountList : List<CloudAccount> {
  static constexpr const char* kKind = "CloudAccountList";
};
KELVO_KIND(CloudAccountList);

// Registers CloudAccount, CloudAccountList under kelvo.dev/v1.
Status addCloudAccountKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
