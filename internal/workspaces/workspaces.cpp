/*
 * Joins three labels into a Workspace alias and splits an alias back into them, lower-cased.
 */
#include "internal/workspaces/workspaces.h"

#include <vector>

#include "internal/base/strings.h"

namespace kelvo::workspaces {

std::string SSHHost(std::string_view name, std::string_view project, std::string_view org) {
  std::string out;
  // The 8 is two dots and the six characters of ".kelvo".
  out.reserve(name.size() + project.size() + org.size() + 8);
  out.append(name).append(".").append(project).append(".").append(org).append(".kelvo");
  return out;
}

SSHHostParts ParseSSHHost(std::string_view host) {
  const std::string lower = asciiLower(host);
  constexpr std::string_view kSuffix = ".kelvo";
  if (lower.size() < kSuffix.size() || lower.compare(lower.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return {};
  }
  // The parts are views into lower, so they are copied into strings before it goes out of scope.
  std::string_view rest = std::string_view(lower).substr(0, lower.size() - kSuffix.size());
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = rest.find('.');
    parts.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  // "a.b.kelvo" gives two parts and is refused here; "a..b.kelvo" gives three, and its empty
  // middle one fails below.
  if (parts.size() != 3) return {};
  for (auto p : parts) {
    if (p.empty()) return {};
  }
  return {std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), true};
}

}  // namespace kelvo::workspaces
