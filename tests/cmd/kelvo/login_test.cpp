// Sign-in through the real binary: the desktop's URL opener (a stand-in
// xdg-open on PATH), the loopback callback, the real Secret Service under a
// private D-Bus session, and kubectl running `kelvo auth token` from the
// contexts file that sign-in wrote.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/auth.h"
#include "tests/platform/emulator.h"
#include "tests/support/support.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens the URL as a browser would: follows the console's redirect to the
// loopback callback and appends the final page to $HOME/browser.log. With
// FAKE_BROWSER=strip-code it drops the code from the callback address first.
constexpr std::string_view kFakeOpener = R"(#!/usr/bin/env python3
import os, ssl, sys, urllib.error, urllib.request
url = sys.argv[1]
ctx = ssl.create_default_context(cafile=os.environ["SSL_CERT_FILE"])
class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None
log = open(os.path.join(os.environ["HOME"], "browser.log"), "a")
try:
    if os.environ.get("FAKE_BROWSER") == "strip-code":
        opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=ctx))
        try:
            opener.open(url, timeout=60)
        except urllib.error.HTTPError as e:
            url = e.headers["Location"].split("&code=")[0]
    with urllib.request.urlopen(url, context=ctx, timeout=60) as r:
        log.write(str(r.status) + " " + r.read().decode())
except urllib.error.HTTPError as e:
    log.write(str(e.code) + " " + e.read().decode())
)";

// Runs `command -v` in a shell and takes exit status 0 as found. The shell searches the PATH of
// the test process itself, not the one env() builds for kelvo.
bool loginHas(const std::string& tool) { return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0; }

using kelvo::testsupport::slurp;

// A test calls start() itself, with the sign-in answers it needs, and must do so before env(),
// which reads the address and CA file of the running server.
struct LoginProcess : ::testing::Test {
  TempDir home;
  TempDir bin;
  std::unique_ptr<emulator::Server> server;
  std::optional<emulator::Auth> auth;

  void start(emulator::AuthOptions o = {}) {
    emulator::Options opts;
    opts.tls = true;
    opts.tokens = {{"k-acme", "alice"}};
    auto s = emulator::Server::start(opts);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    // The default key is k-acme, the same token the server maps to alice above, so the key that
    // sign-in hands out also works on later requests. cli-acme names the APIKey object that logout
    // is expected to remove.
    if (o.keys.empty()) o.keys = {{"org-1", "Acme", "", "k-acme", "cli-acme"}};
    auth = emulator::installAuth(*server, o);
    bin.write("xdg-open", kFakeOpener, 0755);
    // The link gives the binary the bare name kelvo on PATH, which the login script needs for its
    // `kelvo login` and `kelvo logout`.
    fs::create_symlink(kelvoBinary(), bin.path() + "/kelvo");
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // The environment of kelvo; without a session bus, so a key that were
  // stored would land in the credentials file.
  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) {
    // emplace leaves an entry that is already there, so a value passed in extra wins over these
    // defaults.
    extra.emplace("SSL_CERT_FILE", server->caFile());
    extra.emplace("KELVO_API_URL", server->baseURL());
    extra.emplace("XDG_RUNTIME_DIR", home.path());
    extra.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus");
    return baseEnv(home.path(), bin.path(), extra);
  }
  // Looks for both places a sign-in could leave a trace: the contexts file and the fallback
  // credentials file.
  bool nothingWritten() const {
    return !fs::exists(home.path() + "/.kelvo/config") && !fs::exists(home.path() + "/.kelvo/credentials");
  }
};

TEST_F(LoginProcess, BrowserSignInStoresInTheKeyringAndKubectlUsesIt) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool", "kubectl", "python3"}) {
    if (!loginHas(tool)) KELVO_PEER_MISSING(tool << " is not installed");
  }
  start();
  std::string h = home.path();
  // Each guarded step has its own exit code, 9 to 12, so a failed run tells which one stopped it.
  // The secret-tool lookups are unguarded because their results are written to files and checked
  // below. All steps share one shell, since the unlocked keyring can be reached only on this
  // session's bus.
  std::string script =
      "printf test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 9\n"
      "kelvo login 2>\"$HOME/login.err\" || exit 10\n"
      "secret-tool lookup service kelvo account acme >\"$HOME/secret.out\"\n"
      "kubectl --kubeconfig \"$HOME/.kelvo/config\" get --raw /apis/kelvo.dev/v1/namespaces/default/jobs "
      ">\"$HOME/kubectl.out\" 2>\"$HOME/kubectl.err\" || exit 11\n"
      "kelvo logout 2>\"$HOME/logout.err\" || exit 12\n"
      "secret-tool lookup service kelvo account acme >/dev/null; echo $? >\"$HOME/after.rc\"\n";
  // The keyring daemon keeps its files under XDG_DATA_HOME, so this holds them inside the
  // temporary home.
  auto e = env({{"XDG_DATA_HOME", h + "/.local/share"}});
  // env() points at a bus that does not exist; this test needs the live one that dbus-run-session
  // starts for its child.
  e.erase("DBUS_SESSION_BUS_ADDRESS");
  Process::Options o;
  // The first word is the limit for timeout: after 120 seconds it ends the session with 124, which
  // fails the check for 0 below instead of hanging the test.
  o.args = {"120", "dbus-run-session", "--", "sh", "-c", script};
  o.env = e;
  o.cwd = h;
  Process p("/usr/bin/timeout", o);
  ProcessResult r = p.wait();
  ASSERT_EQ(r.exitCode, 0) << r.err << "\nlogin: " << slurp(h + "/login.err") << "\nkubectl: "
                           << slurp(h + "/kubectl.err") << "\nlogout: " << slurp(h + "/logout.err")
                           << "\nbrowser: " << slurp(h + "/browser.log");

  std::string loginErr = slurp(h + "/login.err");
  // rfind with position 0 can match only at the start, so this is a prefix check. The rest of the
  // address is left open because the code challenge follows.
  EXPECT_EQ(loginErr.rfind("Opening " + server->baseURL() + "/cli-auth?code_challenge=", 0), 0u) << loginErr;
  EXPECT_NE(loginErr.find("\nLogged in to org Acme (context acme)\n"), std::string::npos) << loginErr;
  EXPECT_EQ(loginErr.find("Open that URL"), std::string::npos) << loginErr;
  // The opener appends to this log, so one line means the address was opened once and the redirect
  // was followed to the final page.
  EXPECT_EQ(slurp(h + "/browser.log"), "200 Signed in to Kelvo. You can close this tab.\n");
  EXPECT_EQ(auth->redeemed(), 1u);

  // The key went to the Secret Service, never to the fallback file.
  EXPECT_EQ(slurp(h + "/secret.out"), "k-acme");
  EXPECT_FALSE(fs::exists(h + "/.kelvo/credentials"));

  // kubectl ran the exec user and the emulator saw the stored key.
  EXPECT_NE(slurp(h + "/kubectl.out").find("\"items\""), std::string::npos) << slurp(h + "/kubectl.out");
  bool sawKubectl = false;
  // The path is the one kubectl asked for with --raw, and the principal alice shows that the
  // request carried k-acme.
  for (const auto& q : server->journal()) {
    if (q.path == "/apis/kelvo.dev/v1/namespaces/default/jobs" && q.principal == "alice") sawKubectl = true;
  }
  EXPECT_TRUE(sawKubectl);

  // logout revoked the key object and cleared the keyring entry.
  EXPECT_EQ(slurp(h + "/logout.err"), "Logged out of context acme\n");
  EXPECT_FALSE(server->get("kelvo.dev/v1", "APIKey", "", "cli-acme"));
  // secret-tool exits with 1 when it finds no entry. The script saves that status with echo, which
  // also lets the script itself end with 0.
  EXPECT_EQ(slurp(h + "/after.rc"), "1\n");
  std::string config = slurp(h + "/.kelvo/config");
  EXPECT_EQ(config.find("name: acme\n  context"), std::string::npos) << config;
}

TEST_F(LoginProcess, BadInputEndsWithTheMessageAndWritesNothing) {
  if (!loginHas("python3")) KELVO_PEER_MISSING("python3 is not installed");
  // Only the device case uses these polls: the first answer keeps kelvo waiting, the second
  // refuses the sign-in.
  start({.interval = 1, .devicePolls = {"authorization_pending", "access_denied"}});
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string stdinData;
    std::map<std::string, std::string> extra;
    int code;
    std::string err;  // a line of stderr
  } cases[] = {
      {"with-token, closed stdin", {"login", "--with-token"}, "", {}, 2,
       "Error: --with-token reads the API key from stdin\n"},
      {"with-token, blank line", {"login", "--with-token"}, "\n", {}, 2, "Error: --with-token read an empty key\n"},
      {"with-token, rejected key", {"login", "--with-token"}, "k-wrong\n", {}, 1,
       "Error from server (Unauthorized): authentication required: the API key is not valid\n"},
      {"device denied", {"login", "--device"}, "", {}, 1, "Error: sign-in was denied in the console\n"},
      {"browser callback without a code", {"login"}, "", {{"FAKE_BROWSER", "strip-code"}}, 1,
       "Error from server (BadRequest): the sign-in code is invalid or was already used\n"},
      {"both modes", {"login", "--device", "--with-token"}, "", {}, 2,
       "Error: --device and --with-token are exclusive\n"},
  };
  // The cases share one home and one server, so the check for written files runs after each case
  // and names the one that left something behind.
  for (const auto& c : cases) {
    ProcessResult r = runKelvo(c.args, env(c.extra), c.stdinData);
    EXPECT_EQ(r.exitCode, c.code) << c.name << ": " << r.err;
    // A search, not an equality, because stderr may hold other lines too, such as the "Opening"
    // line of a browser sign-in.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_TRUE(nothingWritten()) << c.name;
  }
}

TEST_F(LoginProcess, ExpiredDeviceCode) {
  start({.devicePolls = {"expired_token"}});
  ProcessResult r = runKelvo({"login", "--device"}, env());
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("Error: the device code expired; run `kelvo login --device` again\n"), std::string::npos)
      << r.err;
  EXPECT_TRUE(nothingWritten());
}

TEST_F(LoginProcess, ServerThatNeverAnswersEndsWithCtrlC) {
  start();
  // The request that checks the key is accepted but left unanswered, so login hangs before it has
  // stored anything.
  server->addFault(emulator::Fault::hold("GET", "/auth/whoami"));
  Process::Options o;
  o.args = {"login", "--with-token"};
  o.env = env();
  o.stdinData = "k-acme\n";
  Process p(kelvoBinary(), o);
  // The interrupt must wait until the request has reached the server; sent earlier, it could hit
  // kelvo while it was still starting and would not test a stalled server.
  ASSERT_TRUE(server->waitForHeld(1, 60s));
  p.signal(SIGINT);
  ProcessResult r = p.wait();
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_TRUE(nothingWritten());
  server->releaseHeld();
}

// The kelvo-emulator program (not the in-process server) as the platform:
// both sign-in roads of the real binary end with a key that works.
TEST(LoginAgainstTheEmulatorProgram, DeviceAndBrowserSignInGiveAWorkingKey) {
  if (!loginHas("python3")) KELVO_PEER_MISSING("python3 is not installed");
  TempDir home, bin, run;
  bin.write("xdg-open", kFakeOpener, 0755);
  const std::string ca = run.path() + "/ca.pem", urlFile = run.path() + "/url";
  // exec replaces the shell with the emulator, so the SIGTERM at the end reaches the emulator
  // itself. The words after the script become $0, $1 and $2: the program, the CA file and the file
  // that receives its standard output.
  Process emulator("/bin/sh", {.args = {"-c", "exec \"$0\" --tls --ca-file \"$1\" --token k-demo=demo >\"$2\"",
                                        binaryDir() + "/kelvo-emulator", ca, urlFile},
                               // Its scratch files stay in run, however it ends.
                               .env = baseEnv(run.path(), "", {{"TMPDIR", run.path()}})});
  std::string url;
  // Polls for up to 12000 times 5 ms, about 60 seconds.
  for (int i = 0; i < 12000 && url.empty(); ++i) {
    std::string first = slurp(urlFile);
    // The closing newline shows that the line is complete; without this check a half-written
    // address could be taken. The newline is then cut off.
    if (first.ends_with("\n")) url = first.substr(0, first.size() - 1);
    else std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(url.empty()) << "the emulator printed no URL";

  // No session bus: the key goes to the credentials file.
  auto env = baseEnv(home.path(), bin.path(),
                     {{"KELVO_API_URL", url},
                      {"SSL_CERT_FILE", ca},
                      {"XDG_RUNTIME_DIR", home.path()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus"}});
  // Both rounds use the same home, and each ends with a logout, so the browser sign-in cannot pass
  // on the key left by the device sign-in.
  for (const auto& login : {std::vector<std::string>{"login", "--device"}, std::vector<std::string>{"login"}}) {
    SCOPED_TRACE(login.back());
    ProcessResult in = runKelvo(login, env);
    ASSERT_EQ(in.exitCode, 0) << in.err;
    EXPECT_NE(in.err.find("Logged in to org Acme (context acme)\n"), std::string::npos) << in.err;
    ProcessResult who = runKelvo({"whoami"}, env);
    EXPECT_EQ(who.exitCode, 0) << who.err;
    // The emulator was started with the token k-demo for demo, so this name shows that the key
    // from sign-in is accepted as that user.
    EXPECT_NE(who.out.find("demo"), std::string::npos) << who.out;
    ProcessResult out = runKelvo({"logout"}, env);
    EXPECT_EQ(out.exitCode, 0) << out.err;
    EXPECT_EQ(out.err, "Logged out of context acme\n");
  }
  // Two sign-ins but one line: only the browser round may run the opener, as a device sign-in that
  // opened the address would have appended its own.
  EXPECT_EQ(slurp(home.path() + "/browser.log"), "200 Signed in to Kelvo. You can close this tab.\n");
  emulator.signal(SIGTERM);
  EXPECT_EQ(emulator.wait().exitCode, 0);
}

}  // namespace
}  // namespace kelvo::testing
