// The REST path of an object of a mapped resource.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kelvo::kube {

// What a resource argument resolves to.
struct RESTMapping {
  std::string group;
  std::string version;
  std::string resource;  // plural name
  std::string kind;
  bool namespaced = false;
};

// "/apis/" group "/" version (or "/api/" version for the core group), then
// "/namespaces/" ns for namespaced kinds, "/" resource, "/" name when set,
// and "/" each further segment. Every segment is path-escaped, and a segment
// of "." or ".." is written as %2E or %2E%2E, so no value can change which
// path is meant.
std::string objectPath(const RESTMapping& m, std::string_view ns, std::string_view name,
                       const std::vector<std::string>& segments = {});

// One path segment in the escaped form objectPath uses.
std::string pathSegment(std::string_view s);

}  // namespace kelvo::kube
