// The real binary: exit codes, streams, plug-ins, Ctrl+C and crashes.
#include <signal.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "process_support.h"

namespace kelvo::testing {
namespace {

class KelvoProcess : public ::testing::Test {
 protected:
  TempDir home;
  TempDir bin;  // a PATH directory for plug-ins
  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) {
    return baseEnv(home.path(), bin.path(), extra);
  }
  std::string plugin(const std::string& word, const std::string& body) {
    return bin.write("kelvo-" + word, "#!/bin/sh\n" + body, 0755);
  }
  // Options that run, through kelvo with stdin left open, a plug-in that
  // says it is running ("ready"), then waits for its input to end and exits 5.
  Process::Options waitingPlugin() {
    plugin("snooze", "echo ready\nread line\nexit 5\n");
    Process::Options o;
    o.args = {"snooze"};
    o.env = env();
    o.keepStdinOpen = true;
    return o;
  }
};

TEST_F(KelvoProcess, VersionPrintsOnStdoutAndSucceeds) {
  auto r = runKelvo({"version"}, env());
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "kelvo 0.1.38\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(KelvoProcess, BareInvocationPrintsHelpAndSucceeds) {
  auto r = runKelvo({}, env());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("kelvo submits and manages Kelvo resources"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
}

TEST_F(KelvoProcess, UsageErrorsExitTwoWithOneMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of stderr
  } cases[] = {
      {{"version", "x"}, "Error: unexpected arguments: x\n"},
      {{"version", "x", "y"}, "Error: unexpected arguments: x y\n"},
      {{"events", "x"}, "Error: unexpected arguments: x\n"},
      {{"mcp", "x", "y"}, "Error: unexpected arguments: x y\n"},
      {{"--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"version", "--bogus"}, "Error: unknown flag: --bogus\n"},
      {{"version", "-x"}, "Error: unknown shorthand flag: 'x' in -x\n"},
      {{"version", "--project"}, "Error: flag needs an argument: --project\n"},
  };
  for (const auto& c : cases) {
    auto r = runKelvo(c.args, env());
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// A descriptor the parent closed is the null device to kelvo, never the
// next file it opens: a closed stdin reads as empty (the interrupt pipe would
// otherwise sit on descriptor 0 and the read would wait for a Ctrl+C).
TEST_F(KelvoProcess, ClosedStandardStreamsAreTheNullDevice) {
  struct Case {
    std::string redirect;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {"<&-", {"login", "--with-token"}, 2, "", "Error: --with-token reads the API key from stdin\n"},
      {">&-", {"version"}, 0, "", ""},
      {"2>&-", {"version", "x"}, 2, "", ""},
      {"<&- >&- 2>&-", {"version"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    Process::Options o;
    // The watchdog turns a hang into exit 124 instead of a stuck test.
    o.args = {"20", "sh", "-c", "exec \"$0\" \"$@\" " + c.redirect, kelvoBinary()};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.env = env({{"KELVO_API_URL", "http://127.0.0.1:9"}});
    Process p("/usr/bin/timeout", o);
    ProcessResult r = p.wait();
    EXPECT_EQ(r.exitCode, c.code) << c.redirect << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << c.redirect;
    EXPECT_EQ(r.err, c.err) << c.redirect;
  }
}

TEST_F(KelvoProcess, UnknownCommandWithoutPluginIsAUsageError) {
  auto r = runKelvo({"frobnicate"}, env());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err.rfind("Error: unknown command \"frobnicate\" for \"kelvo\"", 0), 0u) << r.err;
}

// A word that names no subcommand of a group is the root's usage error at
// every level: one message on stderr, nothing on stdout, exit 2, and no
// plug-in named after the group runs. The bare group still shows its help.
TEST_F(KelvoProcess, UnknownSubcommandOfAGroupIsAUsageError) {
  for (const std::string group : {"volume", "config", "auth", "rollout"}) plugin(group, "exit 42\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // the whole of stderr
  } cases[] = {
      {{"volume", "lst"},
       "Error: unknown command \"lst\" for \"kelvo volume\"\n\nDid you mean this?\n\tget\n\tls\n\tput\n\n"},
      {{"vol", "rn"}, "Error: unknown command \"rn\" for \"kelvo volume\"\n\nDid you mean this?\n\tls\n\trm\n\n"},
      {{"config", "bogus"}, "Error: unknown command \"bogus\" for \"kelvo config\"\n"},
      {{"-p", "x", "config", "vew"},
       "Error: unknown command \"vew\" for \"kelvo config\"\n\nDid you mean this?\n\tview\n\n"},
      {{"auth", "bogus"}, "Error: unknown command \"bogus\" for \"kelvo auth\"\n"},
      {{"rollout", "status"}, "Error: unknown command \"status\" for \"kelvo rollout\"\n"},
      {{"secret", "creat", "x"},
       "Error: unknown command \"creat\" for \"kelvo secret\"\n\nDid you mean this?\n\tcreate\n\n"},
      {{"completion", "fsh"},
       "Error: unknown command \"fsh\" for \"kelvo completion\"\n\nDid you mean this?\n\tbash\n\tfish\n\tzsh\n\n"},
  };
  for (const auto& c : cases) {
    auto r = runKelvo(c.args, env());
    EXPECT_EQ(r.exitCode, 2) << c.args[0];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  for (const std::string group : {"volume", "config"}) {
    auto r = runKelvo({group}, env());
    EXPECT_EQ(r.exitCode, 0) << group;
    EXPECT_NE(r.out.find("Available Commands:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KelvoProcess, AnyKelvoValueIsTakenAsText) {
  // Every setting is text: no value the environment can hold is refused.
  auto r = runKelvo({"version"}, env({{"KELVO_API_URL", "\xff not a url"}, {"KELVO_PROJECT", ""}}));
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(KelvoProcess, PluginExitCodeArgsStreamsAndEnvironmentPassThrough) {
  plugin("seven", R"(read line
echo "args:$*"
echo "in:$line"
echo "project:$KELVO_PROJECT"
echo "to stderr" >&2
exit 7
)");
  auto r = runKelvo({"seven", "a", "--flag", "b c"}, env({{"KELVO_PROJECT", "vision"}}), "hello\n");
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.out, "args:a --flag b c\nin:hello\nproject:vision\n");
  EXPECT_EQ(r.err, "to stderr\n");
}

TEST_F(KelvoProcess, PluginSuccessAndHighCodes) {
  for (int code : {0, 3, 124, 255}) {
    plugin("code", "exit " + std::to_string(code) + "\n");
    auto r = runKelvo({"code"}, env());
    EXPECT_EQ(r.exitCode, code);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(KelvoProcess, PluginKilledBySignalGivesMinusOne) {
  plugin("selfkill", "kill -TERM $$\nsleep 5\n");
  auto r = runKelvo({"selfkill"}, env());
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 255);  // -1 as an exit status
}

TEST_F(KelvoProcess, WordsThatNeverReachAPlugin) {
  for (const std::string word : {"version", "help", "completion", "__complete"}) plugin(word, "exit 42\n");
  plugin("verbose", "exit 42\n");
  std::vector<std::vector<std::string>> cases = {
      {"version"}, {"help"}, {"completion", "bash"}, {"__complete", ""}, {"--verbose", "version"}, {"-v"},
  };
  for (const auto& args : cases) {
    auto r = runKelvo(args, env());
    EXPECT_NE(r.exitCode, 42) << args[0];
  }
}

TEST_F(KelvoProcess, PluginThatCannotStartIsReportedWithCodeOne) {
  std::string path = bin.write("kelvo-broken", "not a program\n", 0755);
  auto r = runKelvo({"broken"}, env());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Error: plugin " + path + ": fork/exec " + path + ": exec format error\n");
}

TEST_F(KelvoProcess, PluginsAreOnlyFoundThroughAbsolutePathEntries) {
  TempDir cwd;
  cwd.write("kelvo-here", "#!/bin/sh\nexit 42\n", 0755);
  cwd.write("kelvo-sub/x", "#!/bin/sh\nexit 43\n", 0755);
  bin.write("kelvo-sub/x", "#!/bin/sh\nexit 44\n", 0755);
  auto e = env();
  e["PATH"] = ".::" + bin.path() + ":" + e["PATH"];
  for (const std::string word : {"here", "sub/x"}) {
    Process::Options o;
    o.args = {word};
    o.env = e;
    o.cwd = cwd.path();
    Process p(kelvoBinary(), o);
    auto r = p.wait();
    EXPECT_EQ(r.exitCode, 2) << word << ": " << r.err;
  }
}

TEST_F(KelvoProcess, InterruptDuringPluginLeavesItsCodeUnchanged) {
  Process p(kelvoBinary(), waitingPlugin());
  ASSERT_TRUE(p.waitForOut("ready\n"));
  p.signal(SIGINT);  // to kelvo only; the plug-in does not see it
  ASSERT_TRUE(p.waitUntilDefault(SIGINT));
  p.closeStdin();
  auto r = p.wait();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err, "");
}

TEST_F(KelvoProcess, SecondInterruptEndsTheProcessAtOnce) {
  Process p(kelvoBinary(), waitingPlugin());
  ASSERT_TRUE(p.waitForOut("ready\n"));
  p.signal(SIGINT);
  ASSERT_TRUE(p.waitUntilDefault(SIGINT));
  p.signal(SIGINT);
  auto r = p.wait();
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.termSignal, SIGINT);
  EXPECT_EQ(r.err, "");
}

// Memory holds the API key: however high a limit kelvo is started with,
// its own core-file limit is 0, and a crash writes no core file.
TEST_F(KelvoProcess, ACrashWritesNoCoreFile) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &was), 0);
  struct rlimit all {RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_CORE, &all) != 0) {
    all = {was.rlim_max, was.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &all), 0);
  }
  struct Restore {
    rlimit to;
    ~Restore() { ::setrlimit(RLIMIT_CORE, &to); }
  } restore{was};
  std::string pattern = testsupport::slurp("/proc/sys/kernel/core_pattern");
  bool coresInTheDirectory = !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
  TempDir cwd;
  for (int sig : {SIGABRT, SIGSEGV, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    Process::Options o = waitingPlugin();
    o.cwd = cwd.path();
    o.env["KELVO_API_KEY"] = "kelvo-test-key-0123456789";
    // A sanitized kelvo would report the fault and exit instead of dying by
    // it: leave the signal to the kernel, as in the release build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":handle_segv=0:handle_abort=0";
    Process p(kelvoBinary(), o);
    ASSERT_TRUE(p.waitForOut("ready\n"));
    std::string limits = testsupport::slurp("/proc/" + std::to_string(p.pid()) + "/limits");
    auto at = limits.find("Max core file size");
    ASSERT_NE(at, std::string::npos) << limits;
    std::istringstream row(limits.substr(at + std::strlen("Max core file size")));
    std::string soft, hard;
    row >> soft >> hard;
    EXPECT_EQ(soft + " " + hard, "0 0");
    p.signal(sig);
    auto r = p.wait();
    EXPECT_EQ(r.termSignal, sig);
  }
  if (coresInTheDirectory) {
    for (const auto& e : std::filesystem::directory_iterator(cwd.path())) {
      EXPECT_NE(e.path().filename().string().rfind("core", 0), 0u) << e.path();
    }
  }
}

}  // namespace
}  // namespace kelvo::testing
