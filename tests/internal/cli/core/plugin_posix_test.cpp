// Plug-in words on POSIX systems: only a "/" makes a path of a name there.
#include "internal/cli/core/env.h"

#include <string>

#include <gtest/gtest.h>

namespace kelvo::cli::core {
namespace {

TEST(PluginWords, NamesThatLookPathTakesAsPaths) {
  struct Case {
    std::string name;
    bool path;
  } cases[] = {
      {"kelvo-x", false}, {"kelvo-x/y", true}, {"/y", true}, {"kelvo-x\\y", false}, {"kelvo-x:y", false}, {"..", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesAPath(c.name), c.path) << c.name;
}

}  // namespace
}  // namespace kelvo::cli::core
