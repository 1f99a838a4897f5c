// The server's configuration registry: which of its processes' roles need
// each configuration section, recorded when the program starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "internal/base/error.h"

namespace kelvo::config {

// A server process's role: "api", "controller", "gateway" or "inference".
using Role = std::string;
// The four roles in their fixed order.
const std::vector<Role>& AllRoles();

// The deployment: "local", "staging" or "prod" (checked by Platform).
using Environment = std::string;

// Reads an environment variable: nullopt when it is not set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// How the loader binds and checks one section type.
struct SectionOps {
  std::string name;
  // Binds the section's keys from the environment.
  std::function<Result<std::shared_ptr<const void>>(const Lookup&)> bind;
  // The section's own checks (none for sections without any).
  std::function<Status(const void*)> validate;
};

// One entry of the registry.
struct registration {
  std::type_index typ;
  std::vector<Role> roles;
  SectionOps ops;
};

// Records that roles need the section typ: a new entry keeps roles as given,
// an existing one gains those it does not hold yet, in the given order.
void Register(std::type_index typ, const std::vector<Role>& roles, SectionOps ops = {});

// A copy of the registry, in the order of first registration.
std::vector<registration> registrations();

// The section types a process of role binds, in registry order.
std::vector<std::type_index> sectionsFor(const Role& role);

}  // namespace kelvo::config
