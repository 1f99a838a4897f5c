// Kubernetes wire types shared by every API record: type, object and list
// meta, times, durations, conditions and label selectors, with their JSON
// codecs (built once, in meta.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/gotext/gotext.h"
#include "internal/records/fields.h"

namespace kelvo::kube {

// A point in time as Kubernetes writes it: RFC 3339 in UTC with whole
// seconds; the zero time is written as null and null reads as zero. It
// holds every time RFC 3339 can write, so a far date reads back unchanged.
class Time {
 public:
  Time() = default;
  explicit Time(TimePoint t) : t_(gotext::instantOf(t)) {}
  explicit Time(gotext::Instant i) : t_(i) {}

  bool isZero() const { return !t_.has_value(); }
  // The time (held at TimePoint's ends beyond the years 1677–2262); the
  // Unix epoch for the zero time.
  TimePoint time() const { return t_ ? gotext::timePointOf(*t_) : TimePoint{}; }
  // The time over its whole range; the Unix epoch for the zero time.
  gotext::Instant instant() const { return t_.value_or(gotext::Instant{}); }
  // "2006-01-02T15:04:05Z", or "" for the zero time.
  std::string String() const;

  friend bool operator==(const Time&, const Time&) = default;

 private:
  std::optional<gotext::Instant> t_;
};

// A duration written in Go's text form ("1h30m0s", "0s").
struct GoDuration {
  kelvo::Duration d{0};
  std::string String() const;
  friend bool operator==(const GoDuration&, const GoDuration&) = default;
};

// apiVersion and kind, inline at the top of an object; kind is written first.
struct TypeMeta {
  std::string kind;
  std::string apiVersion;
  friend bool operator==(const TypeMeta&, const TypeMeta&) = default;
};
KELVO_RECORD(TypeMeta,
  KELVO_FIELD(kind, "kind", Empty),
  KELVO_FIELD(apiVersion, "apiVersion", Empty));

struct OwnerReference {
  std::string apiVersion;
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> blockOwnerDeletion;
  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};
KELVO_RECORD(OwnerReference,
  KELVO_FIELD(apiVersion, "apiVersion", Always),
  KELVO_FIELD(kind, "kind", Always),
  KELVO_FIELD(name, "name", Always),
  KELVO_FIELD(uid, "uid", Always),
  KELVO_FIELD(controller, "controller", Empty),
  KELVO_FIELD(blockOwnerDeletion, "blockOwnerDeletion", Empty));

// managedFields are not modelled: the client never edits them, and typed
// decoding ignores them like any unknown key.
struct ObjectMeta {
  std::string name;
  std::string generateName;
  std::string namespace_;
  std::string selfLink;
  std::string uid;
  std::string resourceVersion;
  std::int64_t generation = 0;
  Time creationTimestamp;
  std::optional<Time> deletionTimestamp;
  std::optional<std::int64_t> deletionGracePeriodSeconds;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<OwnerReference> ownerReferences;
  std::vector<std::string> finalizers;
  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};
KELVO_RECORD(ObjectMeta,
  KELVO_FIELD(name, "name", Empty),
  KELVO_FIELD(generateName, "generateName", Empty),
  KELVO_FIELD(namespace_, "namespace", Empty),
  KELVO_FIELD(selfLink, "selfLink", Empty),
  KELVO_FIELD(uid, "uid", Empty),
  KELVO_FIELD(resourceVersion, "resourceVersion", Empty),
  KELVO_FIELD(generation, "generation", Empty),
  KELVO_FIELD(creationTimestamp, "creationTimestamp", Empty),
  KELVO_FIELD(deletionTimestamp, "deletionTimestamp", Empty),
  KELVO_FIELD(deletionGracePeriodSeconds, "deletionGracePeriodSeconds", Empty),
  KELVO_FIELD(labels, "labels", Empty),
  KELVO_FIELD(annotations, "annotations", Empty),
  KELVO_FIELD(ownerReferences, "ownerReferences", Empty),
  KELVO_FIELD(finalizers, "finalizers", Empty));

struct ListMeta {
  std::string selfLink;
  std::string resourceVersion;
  std::string continue_;
  std::optional<std::int64_t> remainingItemCount;
  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};
KELVO_RECORD(ListMeta,
  KELVO_FIELD(selfLink, "selfLink", Empty),
  KELVO_FIELD(resourceVersion, "resourceVersion", Empty),
  KELVO_FIELD(continue_, "continue", Empty),
  KELVO_FIELD(remainingItemCount, "remainingItemCount", Empty));

// A label query: every matchLabels pair and every requirement must hold.
struct LabelSelectorRequirement {
  std::string key;
  std::string operator_;  // In, NotIn, Exists or DoesNotExist
  std::vector<std::string> values;
  friend bool operator==(const LabelSelectorRequirement&, const LabelSelectorRequirement&) = default;
};
KELVO_RECORD(LabelSelectorRequirement,
  KELVO_FIELD(key, "key", Always),
  KELVO_FIELD(operator_, "operator", Always),
  KELVO_FIELD(values, "values", Empty));

struct LabelSelector {
  std::map<std::string, std::string> matchLabels;
  std::vector<LabelSelectorRequirement> matchExpressions;
  friend bool operator==(const LabelSelector&, const LabelSelector&) = default;
};
KELVO_RECORD(LabelSelector,
  KELVO_FIELD(matchLabels, "matchLabels", Empty),
  KELVO_FIELD(matchExpressions, "matchExpressions", Empty));

struct Condition {
  std::string type;
  std::string status;
  std::int64_t observedGeneration = 0;
  Time lastTransitionTime;
  std::string reason;
  std::string message;
  friend bool operator==(const Condition&, const Condition&) = default;
};
KELVO_RECORD(Condition,
  KELVO_FIELD(type, "type", Always),
  KELVO_FIELD(status, "status", Always),
  KELVO_FIELD(observedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(lastTransitionTime, "lastTransitionTime", Always),
  KELVO_FIELD(reason, "reason", Always),
  KELVO_FIELD(message, "message", Always));

}  // namespace kelvo::kube

namespace kelvo::records {

// A time is written as RFC 3339 text in UTC with whole seconds, or null.
template <>
struct Codec<kube::Time> {
  static const TypeOps& ops();
};

// A duration is written as Go's text ("1h30m0s") and read from it.
template <>
struct Codec<kube::GoDuration> {
  static const TypeOps& ops();
};

}  // namespace kelvo::records
