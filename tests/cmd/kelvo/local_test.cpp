// scripts/local end to end, as a user takes it: the lines it prints pasted
// into another shell, where the peers that ride on the contexts file and the
// SSH block reach the platform it serves (kubectl through kelvo's exec
// credential, scp and rsync through the Workspace's host name).
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "process_support.h"
#include "tests/support/support.h"

namespace kelvo::testing {
namespace {

using testsupport::shellQuote;
using kelvo::testsupport::slurp;

TEST(LocalPlatform, ThePrintedShellReachesItWithKubectlScpAndRsync) {
  for (const char* tool : {"/usr/sbin/sshd", "ssh-keygen", "python3", "kubectl", "scp", "rsync"}) {
    if (testsupport::runShell(std::string("command -v ") + tool + " >/dev/null").status != 0) {
      KELVO_PEER_MISSING(tool << " is not installed");
    }
  }
  if (sftpServer().empty()) KELVO_PEER_MISSING("OpenSSH's sftp-server is not installed");
  TempDir scratch, work;
  // The programs this build made, without setting up or building again.
  auto env = baseEnv(scratch.path(), "", {{"KELVO_BINARY_DIR", binaryDir()}});
  const std::string lines = scratch / "lines";
  Process local("/bin/sh", {.args = {"-c", "exec \"$0\" >\"$1\"", sourceDir() + "/scripts/local", lines}, .env = env});
  // Both lines are there once the second has ended.
  auto printed = [&] {
    const std::string text = slurp(lines);
    return text.find("DBUS_SESSION_BUS_ADDRESS=") != std::string::npos && text.ends_with("\n");
  };
  if (!testsupport::waitUntil(printed, std::chrono::minutes(2))) {
    local.signal(SIGINT);
    FAIL() << "scripts/local printed no lines:\n" << local.wait().err;
  }

  const std::string data = testsupport::randomData(300 << 10, 19);
  work.write("up.bin", data);
  const int wait = static_cast<int>(60 * testsupport::timeFactor());
  const std::string host = "lab.default.acme.kelvo:" + work.path();
  const std::string session =
      "set -e\n"
      ". " + shellQuote(lines) + "\ncd " + shellQuote(work.path()) + "\necho \"home=$HOME\"\n"
      "kubectl --kubeconfig \"$HOME/.kelvo/config\" get --raw /apis/kelvo.dev/v1/namespaces/default/jobs\n"
      "kelvo create workspace lab --gpu L4 >/dev/null\n"
      "kelvo patch workspace/lab --patch '{\"spec\":{\"tools\":[\"SSH\"]}}' >/dev/null\n"
      "kelvo wait workspace/lab --for=jsonpath={.status.phase}=Running --timeout " + std::to_string(wait) + "s >/dev/null\n"
      "scp up.bin " + host + "/scp.up\nscp " + host + "/scp.up scp.bin\n"
      "scp -O up.bin " + host + "/legacy.up\nscp -O " + host + "/legacy.up legacy.bin\n"
      "rsync up.bin " + host + "/rsync.up\nrsync " + host + "/rsync.up rsync.bin\n";
  // Pasted into a shell of its own, with nothing of this one's environment.
  auto r = testsupport::runShell("env -i PATH=/usr/local/bin:/usr/bin:/bin LANG=C timeout -k 5 300 sh -c " + shellQuote(session) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\"kind\":\"JobList\""), std::string::npos) << r.out;
  for (const char* copy : {"scp", "legacy", "rsync"}) {
    EXPECT_TRUE(slurp(work / (std::string(copy) + ".up")) == data) << copy << ", to the Workspace";
    EXPECT_TRUE(slurp(work / (std::string(copy) + ".bin")) == data) << copy << ", from the Workspace";
  }

  // Ctrl+C stops it, and it takes its sign-in with it.
  local.signal(SIGINT);
  auto stopped = local.wait();
  EXPECT_EQ(stopped.exitCode, 130) << stopped.err;
  const auto at = r.out.find("home=");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string home = r.out.substr(at + 5, r.out.find('\n', at) - at - 5);
  EXPECT_FALSE(home.empty() || std::filesystem::exists(home)) << home;
}

}  // namespace
}  // namespace kelvo::testing
