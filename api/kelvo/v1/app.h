// The App kind of kelvo.dev/v1: a deployed application whose members are
// Functions and Agents, and its records.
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

// A record of its own, held as an optional in AppSpec, so an app with no source differs from one
// whose Blob is blank.
struct AppSource {
  std::string Blob;
  friend bool operator==(const AppSource&, const AppSource&) = default;
};
KELVO_RECORD(AppSource,
  KELVO_FIELD(Blob, "blob", Empty));

struct AppSpec {
  // False is also the default, so this field cannot tell an explicit false from one that was not
  // set.
  bool Ephemeral = false;
  // Independent of Ephemeral as far as the type goes: either can be set without the other, so
  // check for presence.
  std::optional<kube::Time> RenewTime;
  std::optional<AppSource> Source;
  std::string Description;
  friend bool operator==(const AppSpec&, const AppSpec&) = default;
};
KELVO_RECORD(AppSpec,
  KELVO_FIELD(Ephemeral, "ephemeral", Empty),
  KELVO_FIELD(RenewTime, "renewTime", Empty),
  KELVO_FIELD(Source, "source", Empty),
  KELVO_FIELD(Description, "description", Empty));

// Ready is a single count beside two member counts. With 2 functions and 1 agent, Ready has to be
// compared with their sum, 3, and not with either count alone.
struct AppMembers {
  std::int32_t Functions = 0;
  std::int32_t Agents = 0;
  std::int32_t Ready = 0;
  friend bool operator==(const AppMembers&, const AppMembers&) = default;
};
KELVO_RECORD(AppMembers,
  KELVO_FIELD(Functions, "functions", Always),
  KELVO_FIELD(Agents, "agents", Always),
  KELVO_FIELD(Ready, "ready", Always));

struct AppStatus {
  std::string Phase;
  // Compared in order, so writing the same conditions in another sequence makes the status look
  // changed.
  std::vector<kube::Condition> Conditions;
  std::int64_t ObservedGeneration = 0;
  // A counter apart from ObservedGeneration; neither is derived from the other here.
  std::int64_t Version = 0;
  std::optional<kube::Time> DeployTime;
  AppMembers Members;
  std::string Message;
  friend bool operator==(const AppStatus&, const AppStatus&) = default;
};
KELVO_RECORD(AppStatus,
  KELVO_FIELD(Phase, "phase", Empty),
  KELVO_FIELD(Conditions, "conditions", Empty),
  KELVO_FIELD(ObservedGeneration, "observedGeneration", Empty),
  KELVO_FIELD(Version, "version", Empty),
  KELVO_FIELD(DeployTime, "deployTime", Empty),
  KELVO_FIELD(Members, "members", Always),
  KELVO_FIELD(Message, "message", Empty));

struct App : Object<AppSpec, AppStatus> {
  static constexpr const char* kKind = "App";
};
KELVO_KIND(App);
struct AppList : List<App> {
  static constexpr const char* kKind = "AppList";
};
KELVO_KIND(AppList);

// Registers App, AppList under kelvo.dev/v1.
Status addAppKinds(kube::Scheme& s);

}  // namespace kelvo::api::v1
