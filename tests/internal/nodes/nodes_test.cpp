// The node bootstrap script, run by the real shells: quoting, the
// architecture map, and an install inside a private mount namespace.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/codec/hex.h"
#include "internal/digest/digest.h"
#include "internal/nodes/nodes.h"
#include "tests/support/support.h"

namespace kelvo::nodes {
namespace {

using testsupport::runShell;
using testsupport::TempDir;

class Bootstrap : public ::testing::Test {
 protected:
  // BootstrapInstall inherits this, and gtest runs it once for each suite, so init() has to
  // succeed a second time in the same process.
  static void SetUpTestSuite() { ASSERT_TRUE(init()); }
};

TEST_F(Bootstrap, ShellQuoteRoundTripsThroughSh) {
  EXPECT_EQ(shellQuote(""), "''");
  // A single quote can't be escaped inside single quotes, so the quoting closes the string, adds
  // \' and opens it again.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // printf with '%s' adds no newline, so the output must equal the value exactly.
  for (std::string hostile : {"plain", "it's", "''", "$(touch pwned)", "`id`", "a\\b", "$HOME \"q\" ;|&", "-n"}) {
    auto r = runShell("printf '%s' " + shellQuote(hostile));
    EXPECT_EQ(r.status, 0) << hostile;
    EXPECT_EQ(r.out, hostile);
  }
}

TEST_F(Bootstrap, RefusesValuesThatWouldRunAsCommands) {
  // This input renders as it stands. Each refusal below changes one field of a copy, so the
  // refusal can be put down to that field.
  BootstrapInput in{{{"amd64", "abc"}}, "https://x/kelvod-ARCH", "tok", "wss://gw"};
  ASSERT_TRUE(renderBootstrap(in));
  auto withToken = [&](std::string t) {
    auto c = in;
    c.Token = std::move(t);
    return renderBootstrap(c);
  };
  // A line of its own would end the env file's here-document early.
  EXPECT_FALSE(withToken("x\nKELVO_ENV\nrm -rf /"));
  EXPECT_FALSE(withToken("x\ry"));
  // The explicit length of 3 keeps the NUL and the y; built from a plain C string, the token would
  // end at "x" and test nothing.
  EXPECT_FALSE(withToken(std::string("x\0y", 3)));
  auto arch = in;
  // The architecture name becomes a pattern in the script's case statement, where a ")" would end
  // the pattern and turn the rest into commands.
  arch.Digests = {{"amd64) rm -rf / ;; x", "abc"}};
  EXPECT_FALSE(renderBootstrap(arch));
  auto digest = in;
  digest.Digests = {{"amd64", "abc\n"}};
  EXPECT_FALSE(renderBootstrap(digest));
}

TEST_F(Bootstrap, ParsesUnderDashAndBash) {
  TempDir dir;
  auto script = renderBootstrap({{{"arm64", "b"}, {"amd64", "a"}}, "https://x/k-ARCH", "it's", "wss://gw"});
  ASSERT_TRUE(script);
  EXPECT_LT(script->find("amd64) sum="), script->find("arm64) sum="));  // sorted
  std::string path = dir.write("bootstrap.sh", *script);
  // With -n the shell only reads the script. The token it's brings an odd quote, which would show
  // up as a syntax error if it were left unescaped.
  EXPECT_EQ(runShell("sh -n " + path + " 2>&1").status, 0);
  EXPECT_EQ(runShell("bash -n " + path + " 2>&1").status, 0);
}

// Values that hold shell or another hole's marker stay data under both
// shells: the script runs in a scratch directory (its absolute paths moved
// there, uname, curl and sha256sum replaced by recorders) and every value
// arrives as it was given, while none of the commands in them runs.
TEST_F(Bootstrap, HostileValuesStayDataUnderDashAndBash) {
  // Three ways out of a quoted value: command substitution, backticks, and a quote that closes the
  // string early. Any of them that ran would leave a file named pwned in the working directory.
  const std::string subst = "$(touch pwned)", ticks = "`touch pwned`", quote = "'; touch pwned; '";
  struct Case {
    std::string digest, agentURL, token, gatewayURL;
  };
  // Markers such as {{token}} are used as values of other holes. A renderer that filled the holes
  // in successive passes over its own output would expand them, and the recorded value would then
  // differ from the one given.
  const Case cases[] = {
      {"abc", "{{token}}", subst, "wss://gw"},
      {"{{agent_url}}", subst, "tok", "wss://gw"},
      {"abc", "https://x/k-ARCH", "{{gateway_url}}", ticks},
      {"{{token}}{{gateway_url}}", "https://x/k-ARCH", quote, subst},
      {quote, "https://x/{{digests}}-ARCH", "{{agent_url}}", "{{token}}"},
      {ticks, quote, "it's " + subst, subst + "'\""},
  };
  for (const std::string shell : {"dash", "bash"}) {
    if (runShell("command -v " + shell + " >/dev/null").status != 0) {
      ADD_FAILURE() << shell << " is not installed";
      continue;
    }
    for (const Case& c : cases) {
      // Each case gets its own directory, so neither a pwned file nor a recorded value can carry
      // over to the next one.
      TempDir dir;
      std::string d = dir.path();
      dir.write("bin/uname", "#!/bin/sh\necho x86_64\n", 0755);
      // This recorder stores the line it is given and succeeds whatever the digest is, so the
      // script carries on to the install even with a digest like "abc".
      dir.write("bin/sha256sum", "#!/bin/sh\ncat > '" + d + "/sum'\n", 0755);
      dir.write("daemon", "#!/bin/sh\nprintf '%s' \"$KELVO_GATEWAY_URL\" > '" + d + "/gateway'\n");
      // Arguments are shifted away until one is left, which is taken as the URL, so the script
      // must pass the URL last. The argument after -o is kept as the target, and the daemon above
      // is copied there as if it had been downloaded.
      dir.write("bin/curl",
                "#!/bin/sh\n"
                "while [ $# -gt 1 ]; do\n"
                "  if [ \"$1\" = -o ]; then out=$2; shift; fi\n"
                "  shift\n"
                "done\n"
                "printf '%s' \"$1\" > '" + d + "/url'\n"
                "cp '" + d + "/daemon' \"$out\"\n",
                0755);
      auto script = renderBootstrap({{{"amd64", c.digest}}, c.agentURL, c.token, c.gatewayURL});
      ASSERT_TRUE(script) << script.error().what();
      std::string text = *script;
      for (const std::string root : {"/opt/kelvo", "/etc/kelvo"}) {
        // After the insertion the root sits d.size() further on, so the search resumes behind it.
        // Resuming at the old position would find the same root again and never end. None of the
        // values contains either root, so only the script's own paths are moved.
        for (auto at = text.find(root); at != std::string::npos; at = text.find(root, at + d.size() + root.size())) {
          text.insert(at, d);
        }
      }
      std::string path = dir.write("bootstrap.sh", text);
      std::string what = shell + " with " + c.digest + " | " + c.agentURL + " | " + c.token + " | " + c.gatewayURL;
      // The cd makes a stray "touch pwned" land in the directory checked below, and putting bin
      // first in PATH lets the recorders win over the real tools.
      auto r = runShell("cd " + testsupport::shellQuote(d) + " && PATH=" + testsupport::shellQuote(d + "/bin") +
                        ":$PATH " + shell + " " + path + " 2>&1");
      EXPECT_EQ(r.status, 0) << what << "\n" << r.out;
      EXPECT_FALSE(std::ifstream(d + "/pwned").good()) << what << " ran a command of a value";
      // Builds the expected URL: ARCH becomes amd64, the name x86_64 is mapped to. URLs without
      // ARCH must arrive unchanged.
      std::string url = c.agentURL;
      for (auto at = url.find("ARCH"); at != std::string::npos; at = url.find("ARCH")) url.replace(at, 4, "amd64");
      EXPECT_EQ(testsupport::slurp(d + "/url"), url) << what;
      // This is the checksum line format of sha256sum: digest, two spaces, path. The path shows
      // that the check is made on the temporary file, before it gets its final name.
      EXPECT_EQ(testsupport::slurp(d + "/sum"), c.digest + "  " + d + "/opt/kelvo/bin/kelvod.tmp\n") << what;
      // The token file must hold the token alone. A trailing newline would fail here, as slurp
      // keeps the one in the sum file above.
      EXPECT_EQ(testsupport::slurp(d + "/etc/kelvo/bootstrap-token"), c.token) << what;
      EXPECT_EQ(testsupport::slurp(d + "/gateway"), c.gatewayURL) << what;
    }
  }
}

TEST_F(Bootstrap, UnsupportedArchitectureStopsFirst) {
  TempDir dir;
  dir.write("bin/uname", "#!/bin/sh\necho i686\n", 0755);
  auto script = renderBootstrap({{{"amd64", "a"}}, "https://x/k-ARCH", "t", "wss://gw"});
  ASSERT_TRUE(script);
  // The paths aren't moved here and no namespace is used, so this test relies on the script
  // refusing i686 before its first write to /opt or /etc.
  std::string path = dir.write("bootstrap.sh", *script);
  auto r = runShell("PATH=" + dir.path() + "/bin:$PATH sh " + path + " 2>&1");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "unsupported arch\n");
}

// Installs into tmpfs mounts over /opt and /etc of a private user and mount
// namespace, so the script's absolute paths touch nothing of this machine.
class BootstrapInstall : public Bootstrap {
 protected:
  // A skip raised in SetUp also keeps the test body from running. The probe uses the same flags as
  // the real run: -r maps the user to root, which mounting needs, and -m gives a private mount
  // table.
  void SetUp() override {
    if (runShell("command -v curl >/dev/null").status != 0) KELVO_PEER_MISSING("curl is not installed");
    // Containers often refuse user namespaces: not a missing peer.
    if (runShell("unshare -rm true 2>/dev/null").status != 0) GTEST_SKIP() << "the kernel refuses unshare -rm";
  }

  // Runs the rendered script on a machine reported as x86_64 and returns the combined output, with
  // the script's exit status as an rc= line. The commands in afterwards run in the same namespace,
  // the only place where the installed files can be seen.
  testsupport::ShellResult install(const std::string& digest, const std::string& afterwards) {
    dir.write("bin/uname", "#!/bin/sh\necho x86_64\n", 0755);
    BootstrapInput in{{{"amd64", digest}}, "file://" + dir.path() + "/kelvod-ARCH", "s3cr'et",
                      "wss://gateway.example/nodes"};
    auto script = renderBootstrap(in);
    // The ASSERT macros return without a value, so they can't be used in a function that returns a
    // result.
    EXPECT_TRUE(script);
    std::string path = dir.write("bootstrap.sh", *script);
    // If a mount fails, the && chain skips the script, so nothing is written to the real
    // directories and rc is not 0.
    std::string inner = "mount -t tmpfs none /opt && mount -t tmpfs none /etc && PATH=" + dir.path() +
                        "/bin:$PATH sh " + path + "; echo rc=$?; " + afterwards;
    // Quoting the whole command hands $PATH and $? to the inner shell unexpanded.
    return runShell("unshare -rm sh -c " + shellQuote(inner) + " 2>&1");
  }

  TempDir dir;
};

TEST_F(BootstrapInstall, ChecksTheDigestInstallsAndStartsTheDaemon) {
  // The daemon is itself a shell script that prints the environment, token file and mode it finds,
  // so its output proves both that it was started and how.
  std::string daemon =
      "#!/bin/sh\n"
      "echo gateway=$KELVO_GATEWAY_URL\n"
      "echo token=$(cat $KELVO_BOOTSTRAP_TOKEN_FILE) mode=$(stat -c %a $KELVO_BOOTSTRAP_TOKEN_FILE)\n"
      "echo self=$(stat -c %a /opt/kelvo/bin/kelvod)\n";
  // The source file isn't executable, so the 755 reported below must come from the install.
  dir.write("kelvod-amd64", daemon, 0644);
  auto r = install(codec::hex(digest::sha256(daemon)), "");
  EXPECT_NE(r.out.find("gateway=wss://gateway.example/nodes\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("token=s3cr'et mode=400\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("self=755\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rc=0"), std::string::npos) << r.out;
}

TEST_F(BootstrapInstall, AWrongDigestStopsBeforeAnythingIsInstalled) {
  dir.write("kelvod-amd64", "#!/bin/sh\necho started\n", 0644);
  // The digest has the right length, so it is the comparison that fails. The ls afterwards lists
  // what the stopped script left behind.
  auto r = install(std::string(64, '0'), "ls /opt/kelvo/bin /etc/kelvo");
  EXPECT_EQ(r.out.find("started"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("kelvod\n"), std::string::npos) << r.out;  // only kelvod.tmp, never kelvod
  EXPECT_EQ(r.out.find("bootstrap-token"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rc=0"), std::string::npos) << r.out;
}

TEST_F(BootstrapInstall, AMissingDigestStopsAtTheCheck) {
  dir.write("kelvod-amd64", "#!/bin/sh\necho started\n", 0644);
  // aarch64 maps to arm64, for which no digest is given. install() can't be used here, as it would
  // set uname back to x86_64.
  dir.write("bin/uname", "#!/bin/sh\necho aarch64\n", 0755);
  BootstrapInput in{{{"amd64", "abc"}}, "file://" + dir.path() + "/kelvod-ARCH", "t", "wss://gw"};
  auto script = renderBootstrap(in);
  ASSERT_TRUE(script);
  // The arm64 file exists, so a failed download can't be the reason for the stop.
  dir.write("kelvod-arm64", "#!/bin/sh\necho started\n", 0644);
  std::string path = dir.write("bootstrap.sh", *script);
  // The environment already holds a variable with the name the script uses for its digest. The
  // script has to clear it first, or it would take "inherited" for the digest of an architecture
  // it has none for.
  std::string inner = "mount -t tmpfs none /opt && mount -t tmpfs none /etc && sum=inherited PATH=" + dir.path() +
                      "/bin:$PATH sh " + path + "; echo rc=$?; ls /opt/kelvo/bin";
  auto r = runShell("unshare -rm sh -c " + shellQuote(inner) + " 2>&1");
  EXPECT_NE(r.out.find("sum"), std::string::npos) << r.out;  // "sum: parameter not set"
  EXPECT_EQ(r.out.find("started"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("rc=0"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvo::nodes
