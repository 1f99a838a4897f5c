// The server's configuration: the 21 sections registered at start-up and
// the loader that binds a role's sections from the environment and checks
// them.
#pragma once

#include <map>
#include <memory>
#include <typeindex>

#include "internal/base/error.h"
#include "internal/platform/config/integrations.h"
#include "internal/platform/config/platform.h"
#include "internal/platform/config/registry.h"

namespace kelvo::config {

// The sections bound for one process.
class Loaded {
 public:
  // The section of type T, or null when the role does not read it.
  template <class T>
  const T* get() const {
    auto it = sections_.find(std::type_index(typeid(T)));
    return it == sections_.end() ? nullptr : static_cast<const T*>(it->second.get());
  }

 private:
  friend Result<Loaded> load(const Role& role, const Lookup& env);
  std::map<std::type_index, std::shared_ptr<const void>> sections_;
};

// Binds every section registered for role, then runs each one's Validate
// and Auth's RequiredFor with the deployment's environment. All faults are
// reported, one per line; secret values never appear in them.
Result<Loaded> load(const Role& role, const Lookup& env);

// Registers the 21 sections with their roles; from main, once.
Status init();

}  // namespace kelvo::config
