// The App kind of kelvo.dev/v1.
#pragma once

#include "api/kelvo/v1/object.h"
#include "internal/kube/scheme.h"

namespace kelvo::api::v1 {

// Until their records are modelled, these travel as the JSON objects they are.
using AppSpec = RawObject;
using AppStatus = RawObject;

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
