// Plug-in words on Windows: one that proc::findProgram would take as a path
// (a "\" needs no folder before it there: "kelvo-x\..\y" is "y" in the
// working folder) names no plug-in.
#include "internal/cli/core/env.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/core/app.h"
#include "internal/command/command.h"

namespace kelvo::cli::core {
namespace {

TEST(PluginWordsWindows, NamesThatFindProgramTakesAsPaths) {
  struct Case {
    std::string name;
    bool path;
  } cases[] = {
      {"kelvo-x", false},    {"kelvo-x.exe", false}, {"kelvo-x/y", true}, {"kelvo-x\\..\\y", true},
      {"kelvo-x:y", true},   {"C:y", true},          {"..", false},       {"kelvo-x..y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(namesAPath(c.name), c.path) << c.name;
}

TEST(PluginWordsWindows, OnlyBareWordsAreLookedFor) {
  struct Case {
    std::string word;
    bool looked;
  } cases[] = {
      {"x", true}, {"x\\..\\..\\y", false}, {"x/../y", false}, {"x:y", false}, {"\\\\server\\share\\y", false},
  };
  for (const auto& c : cases) {
    App a;
    a.Streams.In = std::make_shared<StringReader>("");
    a.Streams.Out = std::make_shared<StringWriter>();
    a.Streams.ErrOut = std::make_shared<StringWriter>();
    a.Home = "C:\\nonexistent-kelvo-home";
    a.NewCommandTree = [](App&) { return commandTree{std::make_unique<command::Command>("kelvo"), nullptr}; };
    std::vector<std::string> looked;
    a.LookPath = [&](const std::string& name) -> Result<std::string> {
      looked.push_back(name);
      return fail(newError("not found"));
    };
    (void)a.Run(Context::background(), {c.word});  // the bare root takes what no plug-in does
    EXPECT_EQ(looked, c.looked ? std::vector<std::string>{"kelvo-" + c.word} : std::vector<std::string>{}) << c.word;
  }
}

}  // namespace
}  // namespace kelvo::cli::core
