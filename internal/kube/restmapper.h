// The REST mapper: resource arguments (plural, singular or short names, or
// kinds, optionally qualified by version and group) to REST mappings, from
// discovery loaded on first use and reloaded once when a lookup misses.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/kube/discovery.h"
#include "internal/kube/objectpath.h"

namespace kelvo::kube {

// A lookup that found nothing: `the server doesn't have a resource type
// "x"`, or for a kind `no matches for kind "K" in version "G/V"`.
class NoMatch final : public ErrorNode {
 public:
  explicit NoMatch(std::string resource) : resource_(std::move(resource)) {}
  NoMatch(std::string kind, std::string groupVersion) : kind_(std::move(kind)), groupVersion_(std::move(groupVersion)) {}
  std::string text() const override {
    if (!kind_.empty()) return "no matches for kind \"" + kind_ + "\" in version \"" + groupVersion_ + "\"";
    return "the server doesn't have a resource type \"" + resource_ + "\"";
  }

 private:
  std::string resource_, kind_, groupVersion_;
};

class RESTMapper {
 public:
  explicit RESTMapper(std::shared_ptr<DiscoveryClient> disc) : disc_(std::move(disc)) {}

  // The mapping of a resource argument split into group, version and
  // resource (lower case; group and version may be empty and then match
  // any). An exact plural or singular name beats a short name; groups in
  // discovery order and the preferred version come first. Fails with
  // `the server doesn't have a resource type "x"` after one reload, or
  // with an ambiguity error.
  Result<RESTMapping> mappingFor(const kelvo::Context& ctx, const std::string& group, const std::string& version,
                                 const std::string& resource);
  // resourceFor of a whole argument ("jobs", "JOBS", "job", a short name,
  // "jobs.kelvo.dev", "jobs.v1.kelvo.dev"): resource.version.group first,
  // then resource.group. A miss names the argument as typed up to its
  // first dot: `the server doesn't have a resource type "Foos"` for
  // Foos.kelvo.dev.
  Result<RESTMapping> resourceFor(const kelvo::Context& ctx, std::string_view arg);
  // The mapping of a kind (exact, as in a manifest) in a group, at a
  // version or the preferred one.
  Result<RESTMapping> kindFor(const kelvo::Context& ctx, const std::string& group, const std::string& version,
                              const std::string& kind);
  // The resources of a category the server declares, each once.
  Result<std::vector<RESTMapping>> category(const kelvo::Context& ctx, const std::string& name);

 private:
  struct Entry {
    RESTMapping m;
    std::string singular;
    std::vector<std::string> shortNames;
    std::vector<std::string> categories;
  };
  Status load(const kelvo::Context& ctx);
  // One lookup in the loaded entries (no reload).
  Result<RESTMapping> lookup(const std::string& group, const std::string& version, const std::string& resource) const;
  // Looks up with one reload on a miss; find returns the hit or nullopt.
  template <class Find>
  auto withReload(const kelvo::Context& ctx, Find find) -> decltype(find());

  std::shared_ptr<DiscoveryClient> disc_;
  std::mutex mu_;
  bool loaded_ = false;
  bool reloaded_ = false;
  std::vector<Entry> entries_;  // priority order
};

// The group, version and resource of an argument (lower-cased): with two
// dots or more resource.version.group, else resource.group. resourceFor
// also tries resource.group for an argument with two dots or more, so
// jobs.kelvo.dev names the group kelvo.dev.
struct ResourceArg {
  std::string group, version, resource;
};
ResourceArg splitResourceArg(std::string_view arg);

}  // namespace kelvo::kube
