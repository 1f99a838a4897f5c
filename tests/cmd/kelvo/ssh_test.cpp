// Workspace SSH end to end with real programs: `kelvo login` writes the
// organisation's block, OpenSSH reads it and runs `kelvo ssh-known-host`
// and `kelvo ssh-proxy`, the proxy reaches the emulator's gateway route,
// which hands the upgrade to websockify in front of a real sshd on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/auth.h"
#include "tests/platform/emulator.h"
#include "tests/platform/loopback.h"
#include "tests/platform/sshgateway.h"
#include "tests/support/files.h"
#include "tests/support/support.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The browser of the sign-in: follows the console's redirect to the
// loopback callback.
constexpr std::string_view kSshFakeOpener = R"(#!/usr/bin/env python3
import os, ssl, sys, urllib.request
ctx = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
with urllib.request.urlopen(sys.argv[1], context=ctx, timeout=60) as r:
    r.read()
)";

bool sshHas(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

using kelvo::testsupport::slurp;

using kelvo::testsupport::modeOf;

struct SSHChain : ::testing::Test {
  TempDir home, bin, run;
  std::unique_ptr<emulator::Server> server;
  std::optional<emulator::Auth> auth;
  std::optional<emulator::SSHGateway> gateway;
  std::unique_ptr<Process> sshd, websockify;
  std::string hostKey;

  void SetUp() override {
    for (const char* tool : {"/usr/sbin/sshd", "ssh", "ssh-keygen", "websockify", "python3"}) {
      if (!sshHas(tool)) KELVO_PEER_MISSING(tool << " is not installed");
    }
    if (sftpServer().empty()) KELVO_PEER_MISSING("OpenSSH's sftp-server is not installed");
    ASSERT_NO_FATAL_FAILURE(makeHostKey());
    const std::string r = run.path();
    // The directory of sshd's privilege separation, made as the package's
    // service would.
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);
    // A port free when chosen may be another process's by the time the
    // server binds it: the server then ends, and the next port is tried.
    int sshdPort = 0, wsPort = 0;
    for (int attempt = 0; attempt < 5 && !sshd; ++attempt) {
      sshdPort = testsupport::freeLoopbackPort();
      std::string cfg = run.write("sshd_config", sshdConfig(r, sshdPort));
      sshd = std::make_unique<Process>("/usr/sbin/sshd",
                                       Process::Options{.args = {"-D", "-e", "-f", cfg}, .env = baseEnv(r)});
      if (!testsupport::listensOn(sshd->pid(), sshdPort)) sshd.reset();
    }
    ASSERT_TRUE(sshd) << "sshd did not start";
    for (int attempt = 0; attempt < 5 && !websockify; ++attempt) {
      wsPort = testsupport::freeLoopbackPort();
      websockify = std::make_unique<Process>(
          "/bin/sh", Process::Options{.args = {"-c", "exec websockify \"$0\" \"$1\" 2>/dev/null",
                                               "127.0.0.1:" + std::to_string(wsPort),
                                               "127.0.0.1:" + std::to_string(sshdPort)},
                                      .env = baseEnv(r)});
      if (!testsupport::listensOn(websockify->pid(), wsPort)) websockify.reset();
    }
    ASSERT_TRUE(websockify) << "websockify did not start";
    ASSERT_NO_FATAL_FAILURE(startPlatform("127.0.0.1:" + std::to_string(wsPort)));
  }

  void makeHostKey() {
    const std::string r = run.path();
    ASSERT_EQ(testsupport::runShell("ssh-keygen -q -t ed25519 -N '' -C host -f " + r + "/hostkey").status, 0);
    hostKey = slurp(r + "/hostkey.pub");
    hostKey = hostKey.substr(0, hostKey.rfind(' '));  // without the comment
    run.write("authorized_keys", "", 0600);
  }

  // The emulator with its gateway in front of target, the Workspace lab,
  // and the programs on the PATH.
  void startPlatform(const std::string& target) {
    const std::string r = run.path();
    emulator::Options opts;
    opts.tls = true;
    opts.tokens = {{"k-acme", "alice"}, {"k-robot", "robot"}};
    auto s = emulator::Server::start(opts);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    auth = emulator::installAuth(*server, {.keys = {{"org-1", "Acme", "", "k-acme", "cli-acme"}},
                                           .identities = {{"robot", robotIdentity()}}});
    gateway = emulator::installSSHGateway(*server, {.target = target, .authorizedKeys = r + "/authorized_keys"});
    putWorkspace("lab", {});

    bin.write("xdg-open", kSshFakeOpener, 0755);
    // OpenSSH reads the configuration of the account's home, not of $HOME,
    // and this sshd lets in only the account that runs it.
    bin.write("ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" -o User=\"$(id -un)\" \"$@\"\n", 0755);
    fs::create_symlink(kelvoBinary(), bin.path() + "/kelvo");
  }
  void TearDown() override {
    if (server) server->stop();
  }

  void putWorkspace(const std::string& name, json extra) {
    json w = {{"apiVersion", "kelvo.dev/v1"},
              {"kind", "Workspace"},
              {"metadata", {{"name", name}, {"namespace", "default"}}},
              {"spec", {{"tools", {"SSH"}}}},
              {"status",
               {{"phase", "Running"},
                {"connect", {{"ssh", {{"host", name + ".default.acme.kelvo"}, {"hostKey", hostKey}}}}}}}};
    if (extra.is_object()) w.merge_patch(extra);
    auto st = server->put(w);
    ASSERT_TRUE(st) << st.error().what();
  }

  static emulator::Identity robotIdentity() {
    emulator::Identity id;
    id.kind = "ServiceAccount";
    id.org = "org-1";
    id.orgName = "Acme";
    id.serviceAccount = "robot";
    return id;
  }

  // The reserved host kNode in project default of acme, reached under the
  // account running the test; extra is merged over it.
  static constexpr std::string_view kNode = "nod_032gjkchtrd5x8q75dqv7y1w82";
  static constexpr std::string_view kNodeHost = "nod-032gjkchtrd5x8q75dqv7y1w82.default.acme.kelvo-host";
  void putReservedHost(json extra, const std::string& name = std::string(kNode)) {
    json h = {{"apiVersion", "kelvo.dev/v1"},
              {"kind", "ReservedHost"},
              {"metadata", {{"name", name}, {"namespace", "default"}}},
              {"status",
               {{"conditions", json::array({{{"type", "AccessGranted"}, {"status", "True"}},
                                            {{"type", "Ready"}, {"status", "True"}}})},
                {"connect", {{"host", kNodeHost}, {"hostKey", hostKey}, {"loginUser", loginUser()}}}}}};
    if (extra.is_object()) h.merge_patch(extra);
    auto st = server->put(h);
    ASSERT_TRUE(st) << st.error().what();
  }
  static std::string loginUser() {
    auto r = testsupport::runShell("id -un");
    return r.out.substr(0, r.out.find('\n'));
  }

  std::map<std::string, std::string> env() {
    return baseEnv(home.path(), bin.path(),
                   {{"SSL_CERT_FILE", server->caFile()},
                    {"KELVO_API_URL", server->baseURL()},
                    {"XDG_RUNTIME_DIR", home.path()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}});
  }
  // A command line through the shell, with the PATH above, at most a minute.
  ProcessResult sh(const std::string& line, const std::string& input = "") {
    Process::Options o;
    o.args = {"60", "/bin/sh", "-c", line};
    o.env = env();
    o.env.erase("KELVO_API_URL");
    o.cwd = home.path();
    o.stdinData = input;
    Process p("/usr/bin/timeout", o);
    return p.wait();
  }
  // Signed in with a key from standard input (no enrolment), then set up
  // with `ssh --setup`.
  void enrol() {
    auto in = sh("KELVO_API_URL=" + server->baseURL() + " kelvo login --with-token", "k-acme\n");
    ASSERT_EQ(in.exitCode, 0) << in.err;
    ASSERT_FALSE(fs::exists(home.path() + "/.ssh/config"));
    auto setup = sh("kelvo ssh workspace/lab --setup");
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    EXPECT_EQ(setup.out, "SSH is ready on this computer for your Workspaces. No Workspace was started.\n");
  }
  std::string identity() {
    if (!fs::is_directory(home.path() + "/.ssh")) return "";
    for (const auto& e : fs::directory_iterator(home.path() + "/.ssh")) {
      std::string n = e.path().filename().string();
      if (n.starts_with("kelvo_workspace_") && n.ends_with("_ed25519")) return e.path().string();
    }
    return "";
  }
};

TEST_F(SSHChain, LoginEnrolsAndPlainSSHReachesTheWorkspace) {
  auto in = sh("KELVO_API_URL=" + server->baseURL() + " kelvo login");
  ASSERT_EQ(in.exitCode, 0) << in.err;

  // The identity: a 0600 pair OpenSSH reads as we wrote it.
  const std::string key = identity();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(fs::path(key).filename().string().size(), std::string("kelvo_workspace_").size() + 24 + 8);
  EXPECT_EQ(modeOf(key), 0600u);
  EXPECT_EQ(modeOf(key + ".pub"), 0600u);
  EXPECT_EQ(modeOf(home.path() + "/.ssh"), 0700u);
  const std::string pub = slurp(key + ".pub");
  auto derived = testsupport::runShell("ssh-keygen -y -f " + key);
  ASSERT_EQ(derived.status, 0);
  EXPECT_EQ(derived.out.substr(0, derived.out.rfind(' ')), pub.substr(0, pub.size() - 1));
  auto listed = testsupport::runShell("ssh-keygen -l -E sha256 -f " + key + ".pub | cut -d' ' -f2");
  const std::string fingerprint = listed.out.substr(0, listed.out.size() - 1);
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << listed.out;

  // Only the public key went to the platform, registered once.
  auto keys = server->list("kelvo.dev/v1", "SSHKey");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["spec"]["publicKey"], pub);
  EXPECT_EQ(keys[0]["spec"]["displayName"], "Desktop Workspaces");
  EXPECT_EQ(keys[0]["status"]["fingerprint"], fingerprint);
  EXPECT_EQ(slurp(run.path() + "/authorized_keys"), pub);

  const std::string config = slurp(home.path() + "/.ssh/config");
  EXPECT_EQ(config.rfind("# BEGIN kelvo *.*.acme.kelvo\nHost *.*.acme.kelvo\n", 0), 0u) << config;
  EXPECT_NE(config.find(" --fingerprint " + fingerprint + " %h\n"), std::string::npos) << config;
  EXPECT_NE(config.find("  IdentityFile " + key + "\n"), std::string::npos) << config;
  EXPECT_EQ(modeOf(home.path() + "/.ssh/config"), 0600u);

  // Plain OpenSSH: the host key from ssh-known-host, the bytes through
  // ssh-proxy, the remote command's status passed back.
  auto plain = sh("ssh lab.default.acme.kelvo 'echo hi; exit 7'");
  EXPECT_EQ(plain.exitCode, 7) << plain.err;
  EXPECT_EQ(plain.out, "hi\n");

  auto viaKelvo = sh("kelvo ssh workspace/lab -- 'echo via kelvo; exit 3'");
  EXPECT_EQ(viaKelvo.exitCode, 3) << viaKelvo.err;
  EXPECT_EQ(viaKelvo.out, "via kelvo\n");

  // A second sign-in reuses the identity and the registration.
  auto again = sh("KELVO_API_URL=" + server->baseURL() + " kelvo login");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(identity(), key);
  EXPECT_EQ(server->list("kelvo.dev/v1", "SSHKey").size(), 1u);
  EXPECT_EQ(slurp(home.path() + "/.ssh/config"), config);
}

// The copy tools that ride on OpenSSH, with the block sign-in wrote: scp
// over SFTP (its default) and over the legacy protocol, and rsync, each
// copying a file to the Workspace and back, byte for byte.
TEST_F(SSHChain, ScpAndRsyncCopyBothWaysThroughTheBlock) {
  for (const char* tool : {"scp", "rsync"}) {
    if (!sshHas(tool)) KELVO_PEER_MISSING(tool << " is not installed");
  }
  ASSERT_NO_FATAL_FAILURE(enrol());
  // The Workspace is this machine, behind the gateway.
  TempDir remote;
  const std::string host = "lab.default.acme.kelvo:" + remote.path();
  const std::string data = testsupport::randomData(300 << 10, 61);
  home.write("up.bin", data);
  // Each runs the ssh of the PATH, which reads the block.
  struct Case {
    std::string tool;  // with its options
    std::string file;
  } cases[] = {
      {"scp -S ssh", "scp.bin"},
      {"scp -O -S ssh", "legacy.bin"},
      {"rsync -e ssh", "rsync.bin"},
  };
  for (const auto& c : cases) {
    auto up = sh(c.tool + " up.bin " + host + "/" + c.file);
    ASSERT_EQ(up.exitCode, 0) << c.tool << ": " << up.err;
    EXPECT_TRUE(slurp(remote / c.file) == data) << c.tool << ", to the Workspace";
    auto down = sh(c.tool + " " + host + "/" + c.file + " " + c.file);
    ASSERT_EQ(down.exitCode, 0) << c.tool << ": " << down.err;
    EXPECT_TRUE(slurp(home / c.file) == data) << c.tool << ", from the Workspace";
  }
}

TEST_F(SSHChain, TheHostKeyAndTheBindingAreCheckedOnEveryConnection) {
  enrol();
  ASSERT_EQ(sh("ssh lab.default.acme.kelvo true").exitCode, 0);

  // A host key the API does not publish.
  ASSERT_EQ(testsupport::runShell("ssh-keygen -q -t ed25519 -N '' -f " + run.path() + "/otherkey").status, 0);
  std::string other = slurp(run.path() + "/otherkey.pub");
  putWorkspace("lab", {{"status", {{"connect", {{"ssh", {{"hostKey", other}}}}}}}});
  auto changed = sh("ssh lab.default.acme.kelvo 'echo never'");
  EXPECT_EQ(changed.exitCode, 255);
  EXPECT_EQ(changed.out, "");
  EXPECT_NE(changed.err.find("Host key verification failed"), std::string::npos) << changed.err;
  putWorkspace("lab", {});

  // A Workspace that names other keys only.
  putWorkspace("lab", {{"spec", {{"sshKeys", {"desktop-someoneelse"}}}}});
  auto refused = sh("ssh lab.default.acme.kelvo true");
  EXPECT_EQ(refused.exitCode, 255);
  EXPECT_NE(refused.err.find("this computer\u2019s SSH key is not permitted by the Workspace"), std::string::npos)
      << refused.err;
  putWorkspace("lab", {});

  // The registration removed on the server, the key file intact.
  for (const auto& k : server->list("kelvo.dev/v1", "SSHKey")) {
    server->remove("kelvo.dev/v1", "SSHKey", "", k["metadata"]["name"].get<std::string>());
  }
  auto gone = sh("ssh lab.default.acme.kelvo true");
  EXPECT_EQ(gone.exitCode, 255);
  EXPECT_NE(gone.err.find("this computer\u2019s SSH key is no longer registered to the enrolled account"),
            std::string::npos)
      << gone.err;
}

TEST_F(SSHChain, AWorkspaceStoppedByTheSystemStartsWhileTheProxyWaits) {
  enrol();
  putWorkspace("nb", {{"status", {{"phase", "Stopped"}, {"stopReason", "idle"}}}});
  auto r = sh("kelvo ssh workspace/nb -- 'echo up'");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "up\n");
  EXPECT_NE(r.err.find("workspace/nb is stopped (idle); connecting starts it.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kelvo: Workspace nb is starting; waiting... ready.\n"), std::string::npos) << r.err;
  EXPECT_EQ(gateway->starting(), 2u);

  // One its owner stopped is not started without a yes at a terminal.
  putWorkspace("mine", {{"spec", {{"state", "Stopped"}}}, {"status", {{"phase", "Stopped"}}}});
  auto owner = sh("kelvo ssh workspace/mine -- true");
  EXPECT_EQ(owner.exitCode, 1);
  EXPECT_EQ(owner.err,
            "Error: workspace/mine was stopped by its owner: run `kelvo start workspace/mine`\n");
}

TEST_F(SSHChain, ANodeIsReachedUnderItsLoginUserThroughAnAccountBoundBlock) {
  // The block's User is the reservation's login user: OpenSSH is run
  // without one of its own here.
  bin.write("ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n", 0755);
  // The last condition of a type decides: access granted after a lapse.
  putReservedHost({{"status",
                    {{"conditions", json::array({{{"type", "AccessGranted"}, {"status", "False"}},
                                                 {{"type", "Ready"}, {"status", "True"}},
                                                 {{"type", "AccessGranted"}, {"status", "True"}}})}}}});
  auto in = sh("KELVO_API_URL=" + server->baseURL() + " kelvo login --with-token", "k-acme\n");
  ASSERT_EQ(in.exitCode, 0) << in.err;

  const std::string node(kNode), alias(kNodeHost);
  auto r = sh("kelvo ssh node/" + node + " -- 'id -un; exit 5'");
  EXPECT_EQ(r.exitCode, 5) << r.err;
  EXPECT_EQ(r.out, loginUser() + "\n");

  // The identity went to the platform as an SSHKey, and the host's own
  // block binds the context, the account and that key.
  const std::string key = identity();
  ASSERT_FALSE(key.empty());
  const std::string pub = slurp(key + ".pub");
  auto keys = server->list("kelvo.dev/v1", "SSHKey");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["spec"]["publicKey"], pub);
  const std::string fingerprint = keys[0]["status"]["fingerprint"];
  const std::string config = slurp(home.path() + "/.ssh/config");
  EXPECT_EQ(config.rfind("# BEGIN kelvo " + alias + "\nHost " + alias + "\n", 0), 0u) << config;
  EXPECT_NE(config.find("  User " + loginUser() + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find(" --account alice --fingerprint " + fingerprint + " %h\n"), std::string::npos) << config;
  EXPECT_NE(config.find("  IdentityFile " + key + "\n"), std::string::npos) << config;
  EXPECT_NE(config.find("# END kelvo " + alias + "\n"), std::string::npos) << config;
  EXPECT_EQ(modeOf(home.path() + "/.ssh/config"), 0600u);

  // Plain OpenSSH takes the same road, and --config prints the body
  // without connecting, rewriting the same block.
  auto plain = sh("ssh " + alias + " 'echo plain'");
  EXPECT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(plain.out, "plain\n");
  const auto tunnels = gateway->tunnels();
  auto printed = sh("kelvo ssh node/" + node + " --config");
  EXPECT_EQ(printed.exitCode, 0) << printed.err;
  const std::string begin = "# BEGIN kelvo " + alias + "\n";
  const std::string body = config.substr(begin.size(), config.find("# END kelvo ") - begin.size());
  EXPECT_EQ(printed.out, body);
  EXPECT_EQ(slurp(home.path() + "/.ssh/config"), config);
  EXPECT_EQ(gateway->tunnels(), tunnels);
  EXPECT_EQ(server->list("kelvo.dev/v1", "SSHKey").size(), 1u);

  // Every connection checks the reservation and the host key anew, through
  // the hidden commands the block runs.
  ASSERT_EQ(testsupport::runShell("ssh-keygen -q -t ed25519 -N '' -f " + run.path() + "/otherkey").status, 0);
  std::string other = slurp(run.path() + "/otherkey.pub");
  struct Case {
    json status;
    std::string err;
  } cases[] = {
      {{{"connect", {{"hostKey", other}}}}, "Host key verification failed"},
      {{{"connect", {{"hostKey", hostKey + "\n" + other}}}}, "reserved server API returned an invalid SSH host key"},
      {{{"conditions", json::array({{{"type", "AccessGranted"}, {"status", "False"}}})}},
       "reserved server access is not active; check its reservation in the console"},
      {{{"conditions", json::array({{{"type", "AccessGranted"}, {"status", "True"}},
                                    {{"type", "Ready"}, {"status", "Unknown"}}})}},
       "reserved server is offline; the reservation remains assigned to your project"},
  };
  for (const auto& c : cases) {
    putReservedHost({{"status", c.status}});
    auto refused = sh("ssh " + alias + " 'echo never'");
    EXPECT_EQ(refused.exitCode, 255) << c.err;
    EXPECT_EQ(refused.out, "");
    EXPECT_NE(refused.err.find(c.err), std::string::npos) << refused.err;
  }
  // The host-key faults show once the proxy has reached the host; a lapsed
  // reservation stops the proxy before it dials.
  EXPECT_EQ(gateway->tunnels(), tunnels + 2);

  // A login user from the server that would add a line to the block or
  // pass for an option of OpenSSH is refused, and the block stays as it was.
  putReservedHost({});
  struct Hostile {
    std::string user, err;
  } hostile[] = {
      {"root\n  ProxyCommand touch " + run.path() + "/pwned", "holds a control character"},
      {"-oProxyCommand=touch " + run.path() + "/pwned", "begins with \"-\""},
  };
  for (const auto& h : hostile) {
    putReservedHost({{"status", {{"connect", {{"loginUser", h.user}}}}}});
    auto refused = sh("kelvo ssh node/" + node + " -- true");
    EXPECT_EQ(refused.exitCode, 1) << refused.err;
    EXPECT_NE(refused.err.find("ssh config: User "), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(h.err), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(home.path() + "/.ssh/config"), config);
  }
  EXPECT_FALSE(fs::exists(run.path() + "/pwned"));
}

TEST_F(SSHChain, ANodeThatFailsItsChecksLeavesTheComputerAsItWas) {
  putReservedHost({});
  auto in = sh("KELVO_API_URL=" + server->baseURL() + " kelvo login --with-token", "k-acme\n");
  ASSERT_EQ(in.exitCode, 0) << in.err;
  const std::string node(kNode);
  const std::string other = "nod_032gjkchtrd5x8q75dqv7y1w83";
  const std::string withKey = "KELVO_API_URL=" + server->baseURL() + " KELVO_API_KEY=";
  struct Case {
    std::string line;
    json status;  // merged over the reserved host's; null: unchanged
    int code;
    std::string err;
  } cases[] = {
      // The account is asked first, so an empty identifier is refused only
      // for a personal account.
      {"kelvo ssh node/", nullptr, 2, "Error: reserved server SSH requires node/<node ID>\n"},
      {withKey + "k-robot kelvo ssh node/", nullptr, 1,
       "Error: reserved server SSH requires a personal account; run `kelvo login`\n"},
      {"kelvo ssh node/nod_1", nullptr, 2, "Error: reserved server SSH requires node/<node ID>\n"},
      {"kelvo ssh node/" + other, nullptr, 1, "Error from server (NotFound): "},
      {"kelvo ssh node/" + node, {{"connect", nullptr}}, 1,
       "Error: reserved server connection details are unavailable\n"},
      {"kelvo ssh node/" + node, {{"connect", {{"host", "nod-032gjkchtrd5x8q75dqv7y1w83.default.acme.kelvo-host"}}}}, 1,
       "Error: reserved server identity does not match the SSH target\n"},
      {"kelvo ssh node/" + node, {{"connect", {{"host", "nod-032gjkchtrd5x8q75dqv7y1w82.default.other.kelvo-host"}}}},
       1, "Error: reserved server identity does not match the SSH target\n"},
      {"kelvo ssh node/" + node, {{"connect", {{"host", "lab.default.acme.kelvo"}}}}, 1,
       "Error: reserved server identity does not match the SSH target\n"},
      {"kelvo ssh node/" + node, {{"conditions", json::array({{{"type", "Ready"}, {"status", "True"}}})}}, 1,
       "Error: reserved server access is not active; check its reservation in the console\n"},
      {"kelvo ssh node/" + node + " --config",
       {{"conditions", json::array({{{"type", "AccessGranted"}, {"status", "True"}},
                                    {{"type", "Ready"}, {"status", "True"}},
                                    {{"type", "AccessGranted"}, {"status", "False"}}})}},
       1, "Error: reserved server access is not active; check its reservation in the console\n"},
      {"kelvo ssh node/" + node, {{"conditions", json::array({{{"type", "AccessGranted"}, {"status", "True"}}})}}, 1,
       "Error: reserved server is offline; the reservation remains assigned to your project\n"},
      // A key from the environment has no saved login to bind the block to.
      {withKey + "k-acme KELVO_CONFIG=\"$HOME/none\" kelvo ssh node/" + node, nullptr, 1,
       "Error: reserved server SSH requires a saved personal login for this organization; run `kelvo login`\n"},
      {withKey + "k-robot kelvo ssh node/" + node, nullptr, 1,
       "Error: reserved server SSH requires a personal account; run `kelvo login`\n"},
      {"kelvo ssh node/" + node + " --setup", nullptr, 2,
       "Error: use --config to set up a reserved server connection without connecting\n"},
      // Only the exact "node/" names a reserved host.
      {"kelvo ssh Node/" + node, nullptr, 1,
       "Error: kelvo ssh connects to Workspaces: want workspace/<name>, got \"Node/" + node + "\"\n"},
  };
  for (const auto& c : cases) {
    putReservedHost({});
    if (!c.status.is_null()) putReservedHost({{"status", c.status}});
    auto r = sh(c.line);
    EXPECT_EQ(r.exitCode, c.code) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.line;
  }
  EXPECT_FALSE(fs::exists(home.path() + "/.ssh/config"));
  EXPECT_EQ(identity(), "");
  EXPECT_TRUE(server->list("kelvo.dev/v1", "SSHKey").empty());
  EXPECT_EQ(gateway->tunnels(), 0u);
}

// What the emulator's gateway passes the upgrade on to, scripted: it
// completes each upgrade and closes in the same write with the code set,
// then waits for the answering close or drops the connection at once.
class ClosingGateway {
 public:
  ClosingGateway() {
    fd_ = emulator::listenLoopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~ClosingGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  void closeWith(int code, bool waits) {
    std::lock_guard lk(mu_);
    code_ = code;
    waits_ = waits;
  }

 private:
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return;
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
    char accept[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), sha, SHA_DIGEST_LENGTH);
    int code;
    bool waits;
    {
      std::lock_guard lk(mu_);
      code = code_;
      waits = waits_;
    }
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + std::string(accept) + "\r\n\r\n";
    answer += {static_cast<char>(0x88), 2, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    if (::write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()) || !waits) return;
    // Everything up to the client's answer (or its end) is read and dropped.
    while (::read(c, buf, sizeof buf) > 0) {
    }
  }

  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  int code_ = 1000;
  bool waits_ = true;
  std::thread thread_;
};

struct SSHGatewayCloses : SSHChain {
  ClosingGateway far;

  void SetUp() override {
    for (const char* tool : {"ssh", "ssh-keygen"}) {
      if (!sshHas(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(makeHostKey());
    ASSERT_NO_FATAL_FAILURE(startPlatform(far.target()));
  }
};

// The gateway takes the connection and closes it at once, while OpenSSH
// writes its banner through the proxy: the close's code reaches the user
// through `kelvo ssh` (OpenSSH's 255, the proxy's message on standard
// error) and `ssh-proxy` alone (its own exit code), every time.
TEST_F(SSHGatewayCloses, TheGatewaysCodeReachesTheUserWhateverTheTiming) {
  ASSERT_NO_FATAL_FAILURE(enrol());
  constexpr int kRuns = 3;
  struct Case {
    int code;
    std::string message;  // the proxy's standard error; empty: none
    int proxyExit;
  } cases[] = {
      {4401, "Error: the credential expired: run `kelvo login` and reconnect\n", 1},
      {4429, "Error: the organization is over its egress quota; reconnecting fails until the quota resets\n", 1},
      {1011, "Error: websocket: close 1011 (internal server error)\n", 1},
      {1000, "", 0},
      {1001, "", 0},
  };
  // The ProxyCommand line the block holds, run as OpenSSH runs it.
  const std::string config = slurp(home.path() + "/.ssh/config");
  auto at = config.find("ProxyCommand ");
  ASSERT_NE(at, std::string::npos) << config;
  std::string proxy = config.substr(at + 13, config.find('\n', at) - at - 13);
  proxy.replace(proxy.rfind("%h"), 2, "lab.default.acme.kelvo");
  for (const auto& tc : cases) {
    for (bool waits : {true, false}) {
      SCOPED_TRACE(std::to_string(tc.code) + (waits ? ", the gateway waits for the answer" : ", the gateway drops at once"));
      far.closeWith(tc.code, waits);
      for (int run = 0; run < kRuns; ++run) {
        auto viaSSH = sh("kelvo ssh workspace/lab -- true");
        EXPECT_EQ(viaSSH.exitCode, 255);
        EXPECT_EQ(viaSSH.out, "");
        if (!tc.message.empty()) {
          EXPECT_NE(viaSSH.err.find(tc.message), std::string::npos) << viaSSH.err;
        }
        EXPECT_EQ(viaSSH.err.find("close sent"), std::string::npos) << viaSSH.err;

        auto alone = sh("printf 'SSH-2.0-OpenSSH_9.2p1\\r\\n' | " + proxy);
        EXPECT_EQ(alone.exitCode, tc.proxyExit) << alone.err;
        EXPECT_EQ(alone.err, tc.message);
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::testing
