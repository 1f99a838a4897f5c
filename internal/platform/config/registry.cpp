/*
 * Holds one process-wide list of section types and the roles that need them. Register adds an
 * entry or merges roles into the one already there for the type. Readers go through registrations,
 * which copies the list under the lock, so sectionsFor searches its copy without holding it.
 */
#include "internal/platform/config/registry.h"

#include <algorithm>
#include <mutex>

namespace kelvo::config {

namespace {

std::mutex registryLock;
// Built on the first call, so a Register that runs during static initialisation finds a live list.
std::vector<registration>& registry() {
  static std::vector<registration> r;
  return r;
}

}  // namespace

const std::vector<Role>& AllRoles() {
  static const std::vector<Role> roles = {"api", "controller", "gateway", "inference"};
  return roles;
}

void Register(std::type_index typ, const std::vector<Role>& roles, SectionOps ops) {
  std::lock_guard<std::mutex> hold(registryLock);
  auto& r = registry();
  for (auto& entry : r) {
    if (entry.typ != typ) continue;
    for (const auto& role : roles) {
      if (std::find(entry.roles.begin(), entry.roles.end(), role) == entry.roles.end()) entry.roles.push_back(role);
    }
    // The entry keeps its first ops; those passed here are dropped.
    return;
  }
  r.push_back(registration{typ, roles, std::move(ops)});
}

std::vector<registration> registrations() {
  std::lock_guard<std::mutex> hold(registryLock);
  return registry();
}

std::vector<std::type_index> sectionsFor(const Role& role) {
  std::vector<std::type_index> out;
  for (const auto& entry : registrations()) {
    if (std::find(entry.roles.begin(), entry.roles.end(), role) != entry.roles.end()) out.push_back(entry.typ);
  }
  return out;
}

}  // namespace kelvo::config
