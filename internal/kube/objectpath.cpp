/*
 * Builds REST paths by escaping each variable segment on its own through pathSegment, so that the
 * joining slashes stay literal.
 */
#include "internal/kube/objectpath.h"

#include "internal/gotext/gotext.h"

namespace kelvo::kube {

std::string pathSegment(std::string_view s) {
  // The general escape leaves dots alone, and URL normalisation would remove these two segments.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  return gotext::pathEscape(s);
}

std::string objectPath(const RESTMapping& m, std::string_view ns, std::string_view name,
                       const std::vector<std::string>& segments) {
  std::string p = m.group.empty() ? "/api/" + pathSegment(m.version)
                                  : "/apis/" + pathSegment(m.group) + "/" + pathSegment(m.version);
  if (m.namespaced) p += "/namespaces/" + pathSegment(ns);
  p += "/" + pathSegment(m.resource);
  // Without a name the path is the collection's, such as /api/v1/namespaces/default/pods.
  if (!name.empty()) p += "/" + pathSegment(name);
  for (const auto& s : segments) p += "/" + pathSegment(s);
  return p;
}

}  // namespace kelvo::kube
