// A temporary home for the installer's tests, with an environment of its
// own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/mcp/install.h"
#include "tests/support/support.h"

namespace kelvo::mcp::testing {

using testsupport::TempDir;

struct Home {
  TempDir dir;
  std::map<std::string, std::string> env;
  InstallOptions options(std::string client) const {
    InstallOptions o;
    o.client = std::move(client);
    o.home = dir.path();
    o.env = [this](std::string_view k) -> std::optional<std::string> {
      auto it = env.find(std::string(k));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    o.program = "/opt/kelvo/bin/kelvo";
    return o;
  }
};

}  // namespace kelvo::mcp::testing
