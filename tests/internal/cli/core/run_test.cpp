// The start-up road of one invocation, through the commands the host's
// factory builds: a small tree of its own here, so the core runs without
// kelvo's.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/command/command.h"
#include "tests/internal/cli/core/plugin_support.h"

namespace kelvo::cli::core {
namespace {

// An App whose commands are: `hello WORDS` (prints them), `bad` (a usage
// error), `throws` (a library exception), and the shortcut `short WORDS`
// around the tree, which exits 4. Counts what each part was asked.
struct FakeHost {
  App a;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  // trees counts calls of the factory, shortcutsAsked counts questions to the shortcut even when
  // it declines, and treeRuns counts runs of `hello` alone.
  int trees = 0, shortcutsAsked = 0, treeRuns = 0;
  bool shortcutHadRunContext = false;

  FakeHost() {
    a.Streams.In = std::make_shared<StringReader>("");
    a.Streams.Out = out;
    a.Streams.ErrOut = err;
    a.Home = "/nonexistent-kelvo-home";
    // The lambdas below keep a pointer to this host, so a FakeHost must stay where it was built
    // for as long as its App is used.
    a.NewCommandTree = [this](App& app) {
      ++trees;
      commandTree t{std::make_unique<command::Command>("kelvo"), nullptr};
      auto& hello = t.root->addCommand("hello");
      hello.run = [this](command::Command& cmd, const std::vector<std::string>& args) {
        ++treeRuns;
        std::string line = "hello";
        for (const auto& w : args) line += " " + w;
        return cmd.out().write(line + "\n");
      };
      t.root->addCommand("bad").run = [](command::Command&, const std::vector<std::string>&) -> Status {
        return fail(usagef("bad word"));
      };
      t.root->addCommand("throws").run = [](command::Command&, const std::vector<std::string>&) -> Status {
        throw std::runtime_error("boom");
      };
      // The counter goes up before the words are looked at, so a declined question counts too. A
      // null runner hands the words back to the tree.
      t.shortcut = [this, &app](const std::vector<std::string>& args) -> commandTree::runner {
        ++shortcutsAsked;
        if (args.empty() || args[0] != "short") return nullptr;
        // The words are copied into the runner because it is called after this function has
        // returned, when the caller's vector need not exist any more.
        return [this, &app, args](const Context&) -> Status {
          // Read inside the runner, since the run context is still set after Run returns and a
          // later look could not tell when it was put there.
          shortcutHadRunContext = app.runContext().has_value();
          (void)app.out().write("short " + args.at(1) + "\n");
          return fail(exitWith(4));
        };
      };
      return t;
    };
  }
};

TEST(Run, GoesThroughTheHostsCommands) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool plugins;  // LookPath finds every kelvo-WORD as the stand-in
    int code;
    std::string out, err;
    int shortcutsAsked, treeRuns;
  };
  // Declared outside the loop because the LookPath lambdas refer to it and use its program path.
  const testing::PluginStandIn plugin = testing::exitingPlugin(7);
  // The first word is one the shortcut would accept. The plug-in row expects shortcutsAsked to be
  // 0, which proves that the plug-in is tried before the shortcut.
  std::vector<std::string> pluginArgs{"short"};
  pluginArgs.insert(pluginArgs.end(), plugin.args.begin(), plugin.args.end());
  const Case cases[] = {
      {"a command of the tree", {"hello", "a", "b"}, false, 0, "hello a b\n", "", 1, 1},
      {"a usage error", {"bad"}, false, 2, "", "Error: bad word\n", 1, 0},
      {"an escaped exception", {"throws"}, false, 1, "", "Error: boom\n", 1, 0},
      {"a word no command names", {"nope"}, false, 2, "", "Error: unknown command \"nope\" for \"kelvo\"\n", 1, 0},
      {"the shortcut around the tree", {"short", "app.py"}, false, 4, "short app.py\n", "", 1, 0},
      // A plug-in comes first, with its own code unmapped.
      {"a plug-in", pluginArgs, true, 7, "", "", 0, 0},
      {"a command of the tree over a plug-in", {"hello"}, true, 0, "hello\n", "", 1, 1},
  };
  for (const auto& c : cases) {
    FakeHost h;
    // This LookPath succeeds for whatever name it gets, so in the `hello` row a plug-in is on
    // offer as well and the tree's own command has to win.
    if (c.plugins) h.a.LookPath = [&](const std::string&) -> Result<std::string> { return plugin.program; };
    EXPECT_EQ(h.a.Run(Context::background(), c.args), c.code) << c.name;
    EXPECT_EQ(h.out->str(), c.out) << c.name;
    // Compares as many characters as the row expects, which leaves open what follows the error
    // line.
    EXPECT_EQ(h.err->str().substr(0, c.err.size()), c.err) << c.name;
    // One tree is built per run, even in the row where a plug-in takes the words.
    EXPECT_EQ(h.trees, 1) << c.name;
    EXPECT_EQ(h.shortcutsAsked, c.shortcutsAsked) << c.name;
    EXPECT_EQ(h.treeRuns, c.treeRuns) << c.name;
    EXPECT_EQ(h.shortcutHadRunContext, c.name == "the shortcut around the tree") << c.name;
    // Must be an ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(h.a.runContext().has_value()) << c.name;
    EXPECT_TRUE(h.a.runContext()->done()) << c.name;  // the stop function ran
  }
}

TEST(Run, WithoutAShortcutTheTreeTakesEverything) {
  FakeHost h;
  // The old factory is copied out first. A lambda that called h.a.NewCommandTree itself would call
  // its own replacement without end. The copy still updates the counters of h.
  auto factory = h.a.NewCommandTree;
  h.a.NewCommandTree = [factory](App& a) {
    commandTree t = factory(a);
    t.shortcut = nullptr;
    return t;
  };
  // The same words exit with 4 in the table above; without the shortcut they are an unknown
  // command and exit with 2.
  EXPECT_EQ(h.a.Run(Context::background(), {"short", "app.py"}), 2);
  EXPECT_EQ(h.err->str().rfind("Error: unknown command \"short\" for \"kelvo\"", 0), 0u) << h.err->str();
  EXPECT_EQ(h.shortcutsAsked, 0);
}

TEST(Run, CommandHandsHostsAFreshTreeFromTheFactory) {
  FakeHost h;
  auto first = h.a.Command();
  auto second = h.a.Command();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(h.trees, 2);
  EXPECT_EQ(first->name(), "kelvo");
  std::vector<std::string> names;
  // The order is that of the addCommand calls, not the alphabet, which would put "bad" first.
  for (command::Command* c : first->commandsAsAdded()) names.emplace_back(c->name());
  EXPECT_EQ(names, (std::vector<std::string>{"hello", "bad", "throws"}));
  EXPECT_EQ(h.treeRuns, 0);  // built, not run
}

}  // namespace
}  // namespace kelvo::cli::core
