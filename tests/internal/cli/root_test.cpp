/*
 * Checks the root command and the start-up around it: global flags, help, usage errors, the
 * shortcut to the Python runner, and plug-ins. Host joins an App to captured streams, and its
 * execute builds a fresh tree for each call, whose parsed flags end up in the App's globals. A
 * failed Status becomes a process code and a printed line only in exitCode, so tests that bypass
 * App::Run call it themselves before they look for the message. The plug-in tests replace the
 * App's LookPath with a search in a temporary directory, and the last test sends whole invocations
 * through App::Run.
 */
#include "internal/cli/root.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "internal/cli/core/app.h"
#include "internal/cli/core/exit.h"
#include "internal/cli/core/plugin.h"
#include "internal/command/command.h"

namespace kelvo::cli {
namespace {

using core::App, core::globalFlags, core::usageError;

struct Host {
  App a;
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<StringWriter> err = std::make_shared<StringWriter>();
  explicit Host(std::string input = "") {
    a.Streams.In = std::make_shared<StringReader>(std::move(input));
    a.Streams.Out = out;
    a.Streams.ErrOut = err;
    // App::Run receives a context and arguments but no tree, so the App must carry the means to
    // build one.
    a.NewCommandTree = newCommandTree;
  }
  // Builds a fresh tree and runs it with args.
  Status execute(const std::vector<std::string>& args) {
    auto root = newRoot(a);
    root->setOut(*out);
    root->setErr(*err);
    root->setIn(*a.Streams.In);
    return root->execute(Context::background(), args);
  }
};

TEST(Root, Settings) {
  Host h;
  auto root = newRoot(h.a);
  EXPECT_EQ(root->use, "kelvo");
  EXPECT_EQ(root->shortHelp, "Run compute Jobs on Kelvo");
  EXPECT_EQ(root->longHelp, "kelvo submits and manages Kelvo resources: Jobs, Sandboxes, Functions, Agents and more.");
  // The root has no action of its own, which is why a call without arguments prints help.
  EXPECT_FALSE(root->runnable());
  EXPECT_TRUE(static_cast<bool>(root->persistentPreRun));
  EXPECT_TRUE(static_cast<bool>(root->flagErrorFunc));
}

TEST(Root, GlobalFlagsInOrder) {
  struct Want {
    std::string name, shorthand, usage, type;
    bool hidden;
  } want[] = {
      {"context", "", "Context from the config file to use", "string", false},
      {"org", "", "Organization (selects the context for that org)", "string", false},
      {"project", "p", "Project to work in", "string", false},
      {"namespace", "n", "Alias of --project", "string", true},
      {"verbose", "v", "Log each API request (never credentials)", "bool", false},
  };
  Host h;
  auto root = newRoot(h.a);
  const auto& flags = root->persistentFlags().all();
  // An ASSERT, because the loop indexes want by the position of each flag and would run past its
  // end if there were more flags than rows.
  ASSERT_EQ(flags.size(), std::size(want));
  for (std::size_t i = 0; i < flags.size(); ++i) {
    EXPECT_EQ(flags[i]->name, want[i].name);
    EXPECT_EQ(flags[i]->shorthand, want[i].shorthand) << want[i].name;
    EXPECT_EQ(flags[i]->usage, want[i].usage) << want[i].name;
    EXPECT_EQ(flags[i]->typeName(), want[i].type) << want[i].name;
    EXPECT_EQ(flags[i]->hidden, want[i].hidden) << want[i].name;
    // These are the values before any parsing: "false" for a bool and empty text for a string.
    EXPECT_EQ(flags[i]->valueString(), want[i].type == "bool" ? "false" : "") << want[i].name;
  }
}

// --project and its alias --namespace write the same field, so the one parsed last wins: -p a -n b
// gives b, and -n b followed by --project a gives a. Global flags are accepted before and after
// the subcommand, and a short flag may have its value attached, as in -pz.
TEST(Root, GlobalFlagsReachTheApp) {
  struct Case {
    std::vector<std::string> args;
    globalFlags want;
  } cases[] = {
      {{"version"}, {"", "", "", false}},
      {{"--context", "c", "--org", "acme", "version"}, {"c", "acme", "", false}},
      {{"-p", "a", "version"}, {"", "", "a", false}},
      {{"-n", "a", "version"}, {"", "", "a", false}},
      {{"--namespace=b", "version"}, {"", "", "b", false}},
      {{"-p", "a", "-n", "b", "version"}, {"", "", "b", false}},
      {{"-n", "b", "version", "--project", "a"}, {"", "", "a", false}},
      {{"version", "-v"}, {"", "", "", true}},
      {{"--verbose", "version", "-pz"}, {"", "", "z", true}},
  };
  for (const auto& c : cases) {
    // A new App for each row, so no flag value is left over from the row before.
    Host h;
    ASSERT_TRUE(h.execute(c.args)) << c.args[0];
    const globalFlags& g = h.a.globals();
    EXPECT_EQ(g.context, c.want.context);
    EXPECT_EQ(g.org, c.want.org);
    EXPECT_EQ(g.project, c.want.project) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(g.verbose, c.want.verbose);
  }
}

TEST(Root, ChildrenAndHelp) {
  // The top-level commands in their order of construction. Those the tree
  // holds are all of the table's and come in its order; help lists them
  // sorted by name.
  const std::vector<std::string> known = {
      "login", "logout", "whoami", "auth", "config", "get", "describe", "apply", "create", "delete",
      "patch", "label", "annotate", "edit", "diff", "explain", "logs", "exec", "shell", "attach",
      "cp", "port-forward", "wait", "events", "top", "open", "api-resources", "version", "request",
      "rollout", "run", "mcp", "billing", "init", "convert", "deploy", "serve", "secret", "volume",
      "suspend", "resume", "cancel", "start", "stop", "agentrun", "inference", "pool", "cloud", "ssh",
      "ssh-proxy", "ssh-known-host"};
  Host h;
  auto root = newRoot(h.a);
  command::Command* version = nullptr;
  for (auto* c : root->commands()) {
    std::string name(c->name());
    // known may list commands that the tree lacks, but a command missing from known fails here.
    EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
    // Checks both directions: the two ssh helpers must be hidden, and no other command may be.
    EXPECT_EQ(c->hidden, name == "ssh-proxy" || name == "ssh-known-host") << name;
    if (name == "version") version = c;
  }
  ASSERT_NE(version, nullptr);
  std::vector<std::string> added, inTableOrder;
  for (auto* c : root->commandsAsAdded()) added.emplace_back(c->name());
  for (const auto& name : known) {
    // Keeps the entries of known that the tree has, in the order of known. If the tree had added
    // version before get, added would read version, get and this list get, version, so the
    // comparison would fail.
    if (std::find(added.begin(), added.end(), name) != added.end()) inTableOrder.push_back(name);
  }
  EXPECT_EQ(added, inTableOrder);
  EXPECT_EQ(version->use, "version");
  EXPECT_EQ(version->shortHelp, "Print the client version");

  // execute builds its own tree; the root inspected above is not the one that prints this.
  ASSERT_TRUE(h.execute({"--help"}));
  std::string help = h.out->str();
  EXPECT_NE(help.find("--project"), std::string::npos) << help;
  EXPECT_NE(help.find("--verbose"), std::string::npos);
  // A hidden flag still parses but must not show up in help.
  EXPECT_EQ(help.find("--namespace"), std::string::npos);
}

TEST(Root, BareRootPrintsHelp) {
  Host h;
  ASSERT_TRUE(h.execute({}));
  EXPECT_NE(h.out->str().find("kelvo submits and manages Kelvo resources"), std::string::npos);
  EXPECT_EQ(h.err->str(), "");
}

TEST(Root, FlagErrorsBecomeUsageErrorsOnEveryCommand) {
  // The rows cover an unknown long flag on the root and on a subcommand, an unknown short flag, a
  // flag without its value, and a bool that does not parse.
  std::vector<std::vector<std::string>> cases = {
      {"--bogus"}, {"version", "--bogus"}, {"version", "-x"}, {"version", "--context"}, {"--verbose=maybe", "version"},
  };
  for (const auto& args : cases) {
    Host h;
    auto st = h.execute(args);
    ASSERT_FALSE(st) << args[0];
    // The type is what matters: a usageError maps to exit code 2, where other errors give 1.
    EXPECT_NE(st.error().as<usageError>(), nullptr) << st.error().what();
    EXPECT_EQ(h.a.exitCode(Context::background(), st), 2);
    EXPECT_EQ(h.out->str(), "");
  }
}

TEST(Version, PrintsTheAppVersion) {
  Host h;
  h.a.Version = "9.9.9";
  ASSERT_TRUE(h.execute({"version"}));
  EXPECT_EQ(h.out->str(), "kelvo 9.9.9\n");
  // A second host keeps this run's output apart from the version line printed above.
  Host extra;
  auto st = extra.execute({"version", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "unexpected arguments: x");
  EXPECT_EQ(extra.a.exitCode(Context::background(), st), 2);
  EXPECT_EQ(extra.err->str(), "Error: unexpected arguments: x\n");
}

TEST(Verbose, WrapsTheTransportHookOnlyWhenSet) {
  Host quiet;
  ASSERT_TRUE(quiet.execute({"version"}));
  // Without -v the hook must stay empty, not become a wrapper that does nothing.
  EXPECT_FALSE(static_cast<bool>(quiet.a.Transport));

  Host loud;
  int previousCalls = 0;
  // Set before the run, so that -v finds a hook already in place and has to keep it.
  loud.a.Transport = [&](transport::RoundTripperPtr next) {
    previousCalls++;
    return next;
  };
  ASSERT_TRUE(loud.execute({"-v", "version"}));
  ASSERT_TRUE(static_cast<bool>(loud.a.Transport));
  // The previous hook returns the null it is given, so a non-null result can come only from the
  // layer that -v puts around it.
  auto rt = loud.a.Transport(nullptr);
  EXPECT_NE(rt, nullptr);
  EXPECT_EQ(previousCalls, 1);  // the host's hook stays inside the log
}

// The first word must be a verb and the second a Python target. A global flag in front, or "--"
// after run, moves the file out of second place and the words stay with the command tree. When
// taken, the rest passes on unparsed, so --gpu is left to the runner.
TEST(PythonShortcut, WhichArgumentsGoToThePythonRunner) {
  struct Case {
    std::vector<std::string> args;
    bool taken;
    std::string verb;
    std::vector<std::string> rest;
  } cases[] = {
      {{"run", "app.py", "--gpu", "H100"}, true, "run", {"app.py", "--gpu", "H100"}},
      {{"deploy", "svc.py::App"}, true, "deploy", {"svc.py::App"}},
      {{"serve", "dir/app.py"}, true, "serve", {"dir/app.py"}},
      {{"--project", "p", "run", "app.py"}, false, "", {}},
      {{"run"}, false, "", {}},
      {{"run", "app.pyc"}, false, "", {}},
      {{"run", "--", "python", "app.py"}, false, "", {}},
      {{"get", "app.py"}, false, "", {}},
  };
  for (const auto& c : cases) {
    auto py = pythonShortcut(c.args);
    ASSERT_EQ(py.has_value(), c.taken) << c.args[0];
    // Rows that are not taken have no value, so the checks below would read an empty optional.
    if (!py) continue;
    EXPECT_EQ(py->verb, c.verb);
    EXPECT_EQ(py->args, c.rest);
  }
}

class Plugins : public ::testing::Test {
 protected:
  std::string dir;
  // Collects the names passed to LookPath, so a test can tell a failed search from one that was
  // never made.
  std::vector<std::string> looked;
  void SetUp() override {
    // A writable array, because mkdtemp fills in the X's in place.
    char tmpl[] = "/tmp/kelvo-plugin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  // The negation uses the result of system, which GCC may still warn about after a plain cast to
  // void.
  void TearDown() override { (void)!std::system(("rm -rf " + dir).c_str()); }
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The lambda keeps a pointer to the fixture, so the App must not look anything up once the test
  // object is gone.
  void hook(App& a) {
    a.LookPath = [this](const std::string& name) -> Result<std::string> {
      // Recorded before the file is checked, so that misses count too.
      looked.push_back(name);
      std::string path = dir + "/" + name;
      if (::access(path.c_str(), X_OK) == 0) return path;
      return fail(newError("not found"));
    };
  }
};

TEST_F(Plugins, RunsThroughTheAppStreams) {
  // The plug-in for the word echo is the program kelvo-echo. The script prints its first argument
  // and one line of stdin, so the output shows that "x y" arrived as one argument and that the
  // input came from the App's stream.
  script("kelvo-echo", "read l\necho \"out:$1:$l\"\necho err >&2\nexit 3\n");
  Host h("line\n");
  hook(h.a);
  auto root = newRoot(h.a);
  auto [code, handled] = runPlugin(h.a, *root, {"echo", "x y"});
  EXPECT_TRUE(handled);
  EXPECT_EQ(code, 3);
  EXPECT_EQ(h.out->str(), "out:x y:line\n");
  EXPECT_EQ(h.err->str(), "err\n");
}

TEST_F(Plugins, WhenTheTreeKeepsTheArguments) {
  // Programs with these names exist and would exit with 9, so an unhandled result means that the
  // tree kept the word, not that no plug-in was found.
  for (const std::string w : {"version", "help", "completion", "__complete"}) script("kelvo-" + w, "exit 9\n");
  struct Case {
    std::vector<std::string> args;
    bool askedLookPath;
  } cases[] = {
      {{}, false},
      {{"version"}, false},
      {{"version", "extra"}, false},
      {{"-v", "version"}, false},
      {{"--project", "p", "nothing"}, false},
      {{"help"}, false},
      {{"completion", "bash"}, false},
      {{"__complete", ""}, false},
      {{"missing"}, true},
      {{"a/b"}, false},
  };
  for (const auto& c : cases) {
    Host h;
    hook(h.a);
    // looked belongs to the fixture and outlives the row, so old names would count for the next
    // one.
    looked.clear();
    auto root = newRoot(h.a);
    // No search is made when the first word is a flag, a word the tree answers itself, or one with
    // a slash. "missing" is searched for and not found, which also leaves it to the tree.
    auto [code, handled] = runPlugin(h.a, *root, c.args);
    EXPECT_FALSE(handled) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(!looked.empty(), c.askedLookPath) << (c.args.empty() ? "" : c.args[0]);
  }
  Host none;  // no LookPath hook: plug-ins are off
  auto root = newRoot(none.a);
  EXPECT_FALSE(runPlugin(none.a, *root, {"version"}).second);
  EXPECT_FALSE(runPlugin(none.a, *root, {"anything"}).second);
}

TEST_F(Plugins, UnstartableProgramIsReported) {
  std::string path = dir + "/kelvo-bad";
  // The file is executable, so the lookup accepts it, but it has neither a #! line nor a binary
  // format, so exec refuses it. The expected error also shows that it is not handed to /bin/sh, as
  // execvp would do.
  std::ofstream(path) << "garbage\n";
  ::chmod(path.c_str(), 0755);
  Host h;
  hook(h.a);
  auto root = newRoot(h.a);
  auto [code, handled] = runPlugin(h.a, *root, {"bad"});
  // A plug-in that was found counts as handled even if it cannot start; otherwise the user would
  // be told that the command is unknown.
  EXPECT_TRUE(handled);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(h.err->str(), "Error: plugin " + path + ": fork/exec " + path + ": exec format error\n");
}

TEST_F(Plugins, RunReturnsThePluginCodeUnmapped) {
  // 2 is also the code for usage errors. Empty stderr shows that this one came straight from the
  // plug-in and that no error was rendered for it.
  script("kelvo-two", "exit 2\n");
  Host h;
  hook(h.a);
  EXPECT_EQ(h.a.Run(Context::background(), {"two"}), 2);
  EXPECT_EQ(h.err->str(), "");
}

}  // namespace
}  // namespace kelvo::cli

namespace kelvo::cli {
namespace {

TEST(Run, StartUpRoadOfOneInvocation) {
  struct Case {
    std::vector<std::string> args;
    std::string baseURL;
    int code;
    std::string out, err;
  } cases[] = {
      {{"version"}, "", 0, "kelvo 0.1.38\n", ""},
      {{"version"}, "https://old", 0, "kelvo 0.1.38\n",
       "warning: KELVO_BASE_URL is deprecated; set KELVO_API_URL instead\n"},
      {{"version", "x"}, "", 2, "", "Error: unexpected arguments: x\n"},
      {{"nope"}, "", 2, "", "Error: unknown command \"nope\" for \"kelvo\"\n"},
  };
  for (const auto& c : cases) {
    Host h;
    // The directory does not exist, so these runs also show that start-up works without a home to
    // read from.
    h.a.Home = "/nonexistent-kelvo-home";
    // The old variable is given through the App's Env, not the process environment. It earns a
    // warning on stderr, while the command still runs and returns 0.
    h.a.Env.BaseURL = c.baseURL;
    EXPECT_EQ(h.a.Run(Context::background(), c.args), c.code) << c.args[0];
    EXPECT_EQ(h.out->str(), c.out);
    // Compares as many characters as the row expects, so further text may follow the message.
    EXPECT_EQ(h.err->str().substr(0, c.err.size()), c.err);
    // Run leaves its context in the App. The ASSERT guards the access below, which finds the
    // context already cancelled once Run has returned.
    ASSERT_TRUE(h.a.runContext().has_value());
    EXPECT_TRUE(h.a.runContext()->done());  // the stop function ran
  }
}

}  // namespace
}  // namespace kelvo::cli
