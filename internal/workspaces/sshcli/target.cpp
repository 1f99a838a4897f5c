#include "internal/workspaces/sshcli/target.h"

#include <vector>

#include "internal/base/strings.h"
#include "internal/gotext/gotext.h"
#include "internal/platform/ids/ids.h"
#include "internal/workspaces/workspaces.h"

namespace kelvo::sshcli {
namespace {

constexpr std::string_view kReservedSuffix = ".kelvo-host";

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

Result<Target> parseReserved(std::string_view host) {
  auto parts = splitDots(host.substr(0, host.size() - kReservedSuffix.size()));
  if (parts.size() != 3 || parts[0].size() < 4 || parts[0].substr(0, 4) != "nod-" ||
      !ids::matchesDNSLabel(parts[1]) || !ids::matchesDNSLabel(parts[2])) {
    return fail(ErrNotSSHHost());
  }
  std::string node(parts[0]);
  node[3] = '_';  // the first "nod-" is the prefix checked above
  if (!ids::ParseAs("nod", node)) return fail(ErrNotSSHHost());
  return Target{std::move(node), std::string(parts[1]), std::string(parts[2]), true};
}

}  // namespace

const Error& ErrNotSSHHost() {
  static const Error e = newError("not a Workspace SSH host (want <name>.<project>.<org>.kelvo)");
  return e;
}

Result<Target> ParseTarget(std::string_view host) {
  if (endsWith(host, kReservedSuffix)) return parseReserved(host);
  auto p = workspaces::ParseSSHHost(host);
  if (p.ok && ids::matchesDNSLabel(p.name) && ids::matchesDNSLabel(p.project) && ids::matchesDNSLabel(p.org)) {
    return Target{std::move(p.name), std::move(p.project), std::move(p.org), false};
  }
  return fail(ErrNotSSHHost().wrap(gotext::quote(host)));
}

std::string Target::URL(std::string_view server) const {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  std::string out;
  if (server.substr(0, 8) == "https://") {
    out = "wss://" + std::string(server.substr(8));
  } else if (server.substr(0, 7) == "http://") {
    out = "ws://" + std::string(server.substr(7));
  } else {
    out = std::string(server);
  }
  out += "/apis/kelvo.dev/v1/namespaces/";
  out += Project;
  out += Reserved ? "/reservedhosts/" : "/workspaces/";
  out += Name;
  out += "/ssh";
  return out;
}

Result<std::string> ParseRef(std::string_view argument) {
  std::string kind = "workspace";
  std::string_view name = argument;
  if (auto slash = argument.find('/'); slash != std::string_view::npos) {
    kind = asciiLower(argument.substr(0, slash));
    name = argument.substr(slash + 1);
  }
  if (kind != "ws" && kind != "workspace" && kind != "workspaces") {
    return fail(newError("kelvo ssh connects to Workspaces: want workspace/<name>, got " + gotext::quote(argument)));
  }
  if (name.empty() || name.find_first_of("/. ") != std::string_view::npos) {
    return fail(newError("invalid workspace name " + gotext::quote(name)));
  }
  return std::string(name);
}

}  // namespace kelvo::sshcli
