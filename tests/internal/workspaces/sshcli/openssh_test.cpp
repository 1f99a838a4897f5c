/*
 * Runs ProbeOpenSSH and RunOpenSSH against shell scripts that pose as ssh, and against the
 * installed client where its own parsing matters. A FakeSSH writes its script into a temporary
 * directory, look() hands the script's path to the code under test, and argv() reads back what the
 * script was called with. The end of the script decides the exit status or signal, so each test
 * checks both the arguments sent and how the outcome is reported.
 */
#include "internal/workspaces/sshcli/openssh.h"

#include <gtest/gtest.h>

#include "internal/proc/proc.h"
#include "tests/support/support.h"

namespace kelvo::sshcli {
namespace {

// A stand-in ssh: records its arguments one per line, then runs `tail`.
struct FakeSSH {
  testsupport::TempDir dir{"kelvo-openssh"};
  // Built from dir, so it has to stay declared after it: members are initialized in order of
  // declaration.
  std::string argvFile = dir / "argv";
  std::string path;
  explicit FakeSSH(const std::string& tail) {
    // The arguments are recorded before `tail` runs, so the record is there even when `tail` kills
    // the script. The redirection covers the whole loop, so a call without arguments still leaves
    // an empty file.
    path = dir.write("bin/ssh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                    testsupport::shellQuote(argvFile) + "\n" + tail + "\n",
                     0755);
  }
  LookPath look() const {
    // The lambda holds its own copy of the path and so does not depend on this object's lifetime.
    // A lookup of another name fails, which shows up as an error in the test.
    return [p = path](const std::string& name) -> Result<std::string> {
      if (name != "ssh") return fail(newError("unexpected lookup of " + name));
      return p;
    };
  }
  std::string argv() const { return testsupport::runShell("cat " + testsupport::shellQuote(argvFile)).out; }
};

LookPath missing() {
  return [](const std::string& name) -> Result<std::string> {
    return fail(newError("exec: \"" + name + "\": executable file not found in $PATH"));
  };
}

TEST(ProbeOpenSSH, TheInstalledClientUnderstandsKnownHostsCommand) {
  auto ssh = proc::findProgram("ssh");
  if (!ssh) KELVO_PEER_MISSING("OpenSSH client (ssh) is not installed");
  auto s = ProbeOpenSSH(Context::background(), proc::findProgram);
  EXPECT_TRUE(s) << s.error().what();
}

TEST(ProbeOpenSSH, RunsTheProbeAndNamesWhyItFailed) {
  FakeSSH ok("exit 0");
  ASSERT_TRUE(ProbeOpenSSH(Context::background(), ok.look()));
  // With -G the client prints its configuration and does not connect, and /dev/null keeps the
  // user's own configuration out of the answer.
  EXPECT_EQ(ok.argv(), "-G\n-F\n/dev/null\n-o\nKnownHostsCommand=none\nlocalhost\n");

  const std::string needs = "Workspace SSH needs OpenSSH 8.5 or newer with KnownHostsCommand support: ";
  // The client's complaint goes to stderr, but the expected error carries only the exit status.
  FakeSSH old("echo 'command-line line 0: Unsupported option \"knownhostscommand\"' >&2; exit 255");
  auto s = ProbeOpenSSH(Context::background(), old.look());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), needs + "exit status 255");

  s = ProbeOpenSSH(Context::background(), missing());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().what(), needs + "exec: \"ssh\": executable file not found in $PATH");
}

TEST(RunOpenSSH, PassesTheAliasAfterDashDashAndTheExitStatusThrough) {
  FakeSSH seven("exit 7");
  auto code = RunOpenSSH(Context::background(), seven.look(), "lab.ml.acme.kelvo", {"-oProxyCommand=x", "echo hi"});
  ASSERT_TRUE(code) << code.error().what();
  EXPECT_EQ(*code, 7);
  // "echo hi" is still one line, so it was passed as one argument and not split at the space.
  EXPECT_EQ(seven.argv(), "--\nlab.ml.acme.kelvo\n-oProxyCommand=x\necho hi\n");

  // The script's shell sends itself SIGTERM, signal 15. A death by signal is reported as a shell
  // would, 128 + 15 = 143, and not as an error of RunOpenSSH.
  FakeSSH killed("kill -TERM $$");
  code = RunOpenSSH(Context::background(), killed.look(), "lab.ml.acme.kelvo", {});
  ASSERT_TRUE(code) << code.error().what();
  EXPECT_EQ(*code, 128 + 15);

  code = RunOpenSSH(Context::background(), missing(), "lab.ml.acme.kelvo", {});
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().what(), "ssh is not installed: install OpenSSH (it ships with macOS, Linux and Windows 10+)");
}

// The real client with our argv: OpenSSH reads no option after "--", so a
// remote word that looks like one reaches the remote command.
TEST(RunOpenSSH, RealClientTakesNoOptionAfterTheDestination) {
  auto ssh = proc::findProgram("ssh");
  if (!ssh) KELVO_PEER_MISSING("OpenSSH client (ssh) is not installed");
  testsupport::TempDir dir{"kelvo-openssh"};
  // A proxy that exits at once makes the connection fail without any network, which gives the
  // client's own failure status, 255.
  std::string proxy = dir.write("proxy", "#!/bin/sh\nexit 0\n", 0755);
  std::string cfg = dir.write("config", "Host lab.ml.acme.kelvo\n  ProxyCommand " + proxy + "\n  BatchMode yes\n");
  // The wrapper puts -F before "$@", so the "--" from RunOpenSSH still stands between the options
  // and the alias.
  std::string wrapper = dir.write("ssh",
                                  "#!/bin/sh\nexec " + testsupport::shellQuote(*ssh) + " -F " + testsupport::shellQuote(cfg) +
                                      " \"$@\" </dev/null >/dev/null 2>&1\n",
                                  0755);
  LookPath look = [&](const std::string&) -> Result<std::string> { return wrapper; };
  auto code = RunOpenSSH(Context::background(), look, "lab.ml.acme.kelvo", {"-G"});
  ASSERT_TRUE(code) << code.error().what();
  // With -G read as an option OpenSSH would print the configuration and exit 0.
  EXPECT_EQ(*code, 255);
}

}  // namespace
}  // namespace kelvo::sshcli
