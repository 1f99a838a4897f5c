// kelvo.exe on its main road under wine, against this machine's emulator
// on loopback over TLS (the test CA through SSL_CERT_FILE): sign-in with a
// token, the key in wine's credential store, reads whose output is the
// Linux program's byte for byte, `run` with its log and exit code, `edit`
// with a Windows program as the editor, `volume put` and `get` with Windows
// paths and the sweep of what killed runs left in the temporary folder, and
// `mcp` over standard input.
//
// The Windows build's ctest runs this Linux program (cmake/windows.cmake):
// KELVO_WINDOWS_KELVO names kelvo.exe, KELVO_WINE wine (else the one on the
// PATH) and WINEPREFIX the wine prefix, which the tests share with others:
// what they keep there (contexts, keys, staging folders) has names of this
// run's own.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "tests/cmd/kelvo/process_support.h"
#include "tests/platform/auth.h"
#include "tests/platform/blobs.h"
#include "tests/platform/emulator.h"
#include "tests/platform/jobs.h"
#include "tests/platform/logs.h"
#include "tests/platform/openapi.h"
#include "tests/platform/volumes.h"
#include "tests/support/support.h"

namespace kelvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::slurp;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string wineProgram() { return env("KELVO_WINE").empty() ? "/usr/bin/wine" : env("KELVO_WINE"); }

// The path as kelvo.exe names it: wine's drive Z: is this machine's root.
std::string windowsPath(const std::string& path) {
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// What `wine cmd /c echo TEXT` prints, the variables in it expanded; the
// output of wine's own programs, without its line end.
std::string wineEcho(const std::string& text) {
  Process p(wineProgram(), {.args = {"cmd", "/c", "echo " + text},
                            .env = {{"WINEPREFIX", env("WINEPREFIX")}, {"WINEDEBUG", "-all"}, {"PATH", env("PATH")},
                                    {"HOME", env("HOME")}}});
  std::string out = p.wait().out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The folder of this machine that a path of wine's drive C: is.
std::string unixPathOf(const std::string& windows) {
  if (windows.size() < 3 || (windows[0] != 'C' && windows[0] != 'c') || windows[1] != ':') return "";
  std::string rest = windows.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return env("WINEPREFIX") + "/drive_c" + rest;
}

// Prints its arguments and a file of the uploaded source, then exits with
// the code the first argument names.
constexpr const char* kTrain = R"(import sys
print("data:", open("data/config.txt").read().strip(), flush=True)
print("args:", " ".join(sys.argv[1:]), flush=True)
sys.exit(int(sys.argv[1]))
)";

constexpr const char* kLongAgo = "2026-01-01T00:00:00Z";

class WineRoad : public ::testing::Test {
 protected:
  // Wine's server and its system processes start once, away from the
  // pipes of the runs below (each run would otherwise wait for them to end
  // before its output ended), and the server stays a minute after the last
  // program (-p60; "-p 60" would keep it for ever).
  static void SetUpTestSuite() {
    if (env("WINEPREFIX").empty()) return;  // never the user's own ~/.wine
    std::string wineserver = fs::path(wineProgram()).parent_path() / "wineserver";
    if (!fs::exists(wineserver)) wineserver = "wineserver";
    std::string start = "WINEDEBUG=-all '" + wineserver + "' -p60 </dev/null >/dev/null 2>&1; WINEDEBUG=-all '" +
                        wineProgram() + "' cmd /c exit </dev/null >/dev/null 2>&1";
    (void)std::system(start.c_str());
  }

  void SetUp() override {
    exe = env("KELVO_WINDOWS_KELVO");
    ASSERT_FALSE(exe.empty()) << "KELVO_WINDOWS_KELVO names no kelvo.exe: run this suite through the Windows build's "
                                 "ctest (ctest --test-dir build-win -R wine_road)";
    ASSERT_TRUE(fs::exists(exe)) << exe;
    ASSERT_FALSE(env("WINEPREFIX").empty()) << "WINEPREFIX is not set";
    org = "road" + std::to_string(::getpid()) + std::to_string(counter++);

    emulator::Options o;
    o.tls = true;
    o.tokens = {{"road-key", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    emulator::AuthOptions auth;
    auth.identities["alice"] = {.user = "alice", .email = "alice@example.com", .org = "org-1", .orgName = org};
    (void)emulator::installAuth(*server, auth);
    emulator::installOpenAPI(*server);
    emulator::installLogs(*server);
    emulator::installBlobs(*server);
    emulator::JobOptions jo;
    jo.runJobs = true;
    jo.trustedUsers = {"alice"};
    jo.scratchRoot = scratch.path();
    life = &emulator::jobs(*server, jo);
    emulator::volumes(*server);
    // Made long ago, so that both programs print the same ages.
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Volume"},
                             {"metadata", {{"name", "data"}, {"namespace", "default"}, {"creationTimestamp", kLongAgo}}},
                             {"spec", json::object()}}));
    project.write("train.py", kTrain);
    project.write("data/config.txt", "lr=0.1\n");
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // The environment of both programs: the emulator with the key, or (keyed
  // false) the key that sign-in keeps; contexts in this test's home.
  std::map<std::string, std::string> environment(bool windows, bool keyed = true) const {
    auto path = [&](const std::string& p) { return windows ? windowsPath(p) : p; };
    std::map<std::string, std::string> extra{{"KELVO_API_URL", server->baseURL()},
                                             {"SSL_CERT_FILE", path(server->caFile())},
                                             {"KELVO_CONFIG", path(home.path() + "/config")}};
    if (keyed) extra["KELVO_API_KEY"] = "road-key";
    auto e = baseEnv(home.path(), "", extra);
    if (windows) {
      e["WINEPREFIX"] = env("WINEPREFIX");
      e["WINEDEBUG"] = "-all";
      e["LANG"] = "C.UTF-8";  // wine reads the arguments and file names in it
    }
    return e;
  }

  ProcessResult onWine(std::vector<std::string> args, const std::string& input = "", bool keyed = true,
                       const std::map<std::string, std::string>& extra = {}) {
    args.insert(args.begin(), exe);
    auto e = environment(true, keyed);
    for (const auto& [k, v] : extra) e[k] = v;
    Process p(wineProgram(), {.args = args, .env = e, .cwd = project.path(), .stdinData = input});
    return p.wait();
  }
  ProcessResult onLinux(const std::vector<std::string>& args, const std::string& input = "") {
    Process p(kelvoBinary(), {.args = args, .env = environment(false), .cwd = project.path(), .stdinData = input});
    return p.wait();
  }

  // What `wine reg query KEY` prints, and its exit code (1 when the key is
  // missing).
  ProcessResult registry(const std::string& key) {
    Process p(wineProgram(), {.args = {"reg", "query", key}, .env = environment(true)});
    return p.wait();
  }

  static inline int counter = 0;
  std::string exe, org;
  TempDir home, project, scratch, local;
  std::unique_ptr<emulator::Server> server;
  emulator::Jobs* life = nullptr;
};

// The key of a token sign-in is a generic credential of wine's store,
// target "kelvo:CONTEXT" and user name the context; the next command signs
// in with it, and logout removes it.
TEST_F(WineRoad, TokenSignInKeepsTheKeyInTheCredentialStore) {
  const std::string entry = "HKCU\\Software\\Wine\\Credential Manager\\Generic: kelvo:" + org;
  auto in = onWine({"login", "--with-token"}, "road-key\n", false);
  ASSERT_EQ(in.exitCode, 0) << in.err;
  EXPECT_EQ(in.err, "Logged in to org " + org + " (context " + org + ")\n");
  auto stored = registry(entry);
  ASSERT_EQ(stored.exitCode, 0) << stored.out << stored.err;
  EXPECT_NE(stored.out.find("UserName    REG_SZ    " + org), std::string::npos) << stored.out;
  EXPECT_NE(stored.out.find("Type    REG_DWORD    0x1"), std::string::npos) << "a generic credential: " << stored.out;
  EXPECT_EQ(stored.out.find("road-key"), std::string::npos) << "the key in clear: " << stored.out;
  EXPECT_EQ(slurp(home.path() + "/config").find("road-key"), std::string::npos) << "the key in the contexts file";

  auto asAlice = [&] {
    std::size_t n = 0;
    for (const auto& q : server->journal()) n += q.principal == "alice";
    return n;
  };
  std::size_t before = asAlice();
  auto whoami = onWine({"whoami"}, "", false);
  EXPECT_EQ(whoami.exitCode, 0) << whoami.err;
  EXPECT_NE(whoami.out.find("alice"), std::string::npos) << whoami.out;
  EXPECT_GT(asAlice(), before) << "the next command did not sign in with the stored key";

  auto out = onWine({"logout"}, "", false);
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.err, "Logged out of context " + org + "\n");
  EXPECT_EQ(registry(entry).exitCode, 1) << "the credential outlived logout";
}

// What a failure prints without the request's id, which is each request's
// own.
std::string withoutRequestID(std::string err) {
  auto at = err.find("request-id: ");
  if (at != std::string::npos) err.erase(at, err.find('\n', at) - at);
  return err;
}

// Reads give what the Linux program gives, byte for byte: tables, YAML,
// errors and exit codes (no line ends rewritten on the way out).
TEST_F(WineRoad, ReadsMatchTheLinuxProgram) {
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "Job"},
                           {"metadata", {{"name", "train"}, {"namespace", "default"}, {"creationTimestamp", kLongAgo}}},
                           {"spec", {{"image", "kelvo/pytorch"}, {"command", {"python3", "train.py"}}}}}));
  const std::vector<std::vector<std::string>> cases = {
      {"get", "jobs"},
      {"get", "job", "train", "-o", "yaml"},
      {"get", "job", "train", "-o", "json"},
      {"get", "job", "missing"},
      {"get", "volumes"},
      {"whoami"},
      {"api-resources"},
  };
  for (const auto& args : cases) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    SCOPED_TRACE(line);
    auto want = onLinux(args);
    auto got = onWine(args);
    EXPECT_EQ(got.exitCode, want.exitCode) << got.err;
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(withoutRequestID(got.err), withoutRequestID(want.err));
  }
}

TEST_F(WineRoad, RunStreamsTheJobsLogAndTakesItsExitCode) {
  for (int code : {0, 3}) {
    auto r = onWine({"run", "--gpu", "L4", "--", "python3", "train.py", std::to_string(code), "--lr", "0.1"});
    EXPECT_EQ(r.exitCode, code) << r.err;
    EXPECT_EQ(r.out, "data: lr=0.1\nargs: " + std::to_string(code) + " --lr 0.1\n") << r.err;
    EXPECT_NE(r.err.find(" ▶ Running\n"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(life->waitFinished(2, 60s));
}

// `edit` gives the editor (EDITOR, a Windows program: here cmd's copy) the
// file of the object the Linux program gives, under a path with
// backslashes only, saves what the editor wrote there as a merge patch,
// and leaves no folder of its own behind.
TEST_F(WineRoad, EditHandsTheEditorAWindowsPath) {
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "Job"},
                           {"metadata", {{"name", "train"}, {"namespace", "default"}}},
                           {"spec", {{"image", "kelvo/pytorch"}, {"command", {"python3", "train.py"}}}}}));
  const std::string temp = unixPathOf(wineEcho("%TEMP%"));
  ASSERT_FALSE(temp.empty()) << "wine's temporary folder is not on drive C:";
  auto editFolders = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(temp)) {
      if (e.path().filename().string().rfind("kelvo-edit-", 0) == 0) names.insert(e.path().filename().string());
    }
    return names;
  };
  const auto before = editFolders();

  // The file as each program gives it, copied out unchanged.
  Process linux(kelvoBinary(), {.args = {"edit", "job/train"},
                                .env = [&] {
                                  auto e = environment(false);
                                  e["EDITOR"] = "cp -t " + local.path();
                                  return e;
                                }(),
                                .cwd = project.path()});
  auto want = linux.wait();
  ASSERT_EQ(want.exitCode, 0) << want.err;
  auto got = onWine({"edit", "job/train"}, "", true, {{"EDITOR", "cmd /c copy /y"}});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.out, want.out);
  EXPECT_EQ(got.err, want.err);
  const std::string file = slurp(local.path() + "/train.yaml");
  ASSERT_NE(file.find("kelvo/pytorch"), std::string::npos) << file;
  EXPECT_EQ(slurp(project.path() + "/train.yaml"), file);

  std::string edited = file;
  edited.replace(edited.find("kelvo/pytorch"), 13, "kelvo/jax");
  project.write("edited.yaml", edited);
  got = onWine({"edit", "job/train"}, "", true,
               {{"EDITOR", "cmd /c copy /y " + windowsPath(project.path() + "/edited.yaml")}});
  ASSERT_EQ(got.exitCode, 0) << got.err;
  EXPECT_EQ(got.out, "job/train edited\n") << got.err;
  auto job = server->get("kelvo.dev/v1", "Job", "default", "train");
  ASSERT_TRUE(job);
  EXPECT_EQ((*job)["spec"]["image"], "kelvo/jax");
  EXPECT_EQ(editFolders(), before);
}

// Local paths with either separator, Volume paths with backslashes (the
// platform's separator), and a local target that ends in one.
TEST_F(WineRoad, VolumePutAndGetTakeWindowsPaths) {
  local.write("config.yaml", "lr: 0.1\n");
  local.write("ds/a.txt", "alpha\n");
  local.write("ds/sub/b.txt", "beta\n");
  auto put = onWine({"volume", "put", "data", windowsPath(local.path() + "/config.yaml"), "etc\\"});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(put.out, "volume/data revision 1 (1 files, 8 B)\n");
  put = onWine({"volume", "put", "data", windowsPath(local.path()) + "\\ds", "\\train\\ds"});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  EXPECT_EQ(put.out, "volume/data revision 2 (3 files, 19 B)\n");

  auto ls = onWine({"volume", "ls", "data", "train\\ds"});
  EXPECT_EQ(ls.out, "NAME   SIZE\na.txt  6 B\nsub/   -\n") << ls.err;
  for (const char* typed : {"etc\\config.yaml", "\\etc\\config.yaml", ".\\etc\\\\config.yaml",
                            "\\..\\etc\\config.yaml", "/etc\\config.yaml"}) {
    auto cat = onWine({"volume", "get", "data", typed, "-"});
    EXPECT_EQ(cat.exitCode, 0) << typed << ": " << cat.err;
    EXPECT_EQ(cat.out, "lr: 0.1\n") << typed;
  }
  fs::create_directories(local.path() + "/out");
  auto get = onWine({"volume", "get", "data", "train\\ds", windowsPath(local.path() + "/out") + "\\"});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(slurp(local.path() + "/out/ds/a.txt"), "alpha\n");
  EXPECT_EQ(slurp(local.path() + "/out/ds/sub/b.txt"), "beta\n");
  get = onWine({"volume", "get", "data", "etc\\config.yaml", windowsPath(local.path() + "/new/app.yaml")});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(slurp(local.path() + "/new/app.yaml"), "lr: 0.1\n");

  // Names beyond ASCII, in the arguments and on both sides.
  local.write("données.txt", "été\n");
  put = onWine({"volume", "put", "data", windowsPath(local.path() + "/données.txt"), "\\été\\"});
  ASSERT_EQ(put.exitCode, 0) << put.err;
  ls = onWine({"volume", "ls", "data", "été"});
  EXPECT_EQ(ls.out, "NAME         SIZE\ndonnées.txt  6 B\n") << ls.err;
  get = onWine({"volume", "get", "data", "été\\données.txt", windowsPath(local.path() + "/reçu.txt")});
  ASSERT_EQ(get.exitCode, 0) << get.err;
  EXPECT_EQ(slurp(local.path() + "/reçu.txt"), "été\n");
}

// What killed runs left in the temporary folder goes with the next volume
// command; what a live command holds (here a lock that this process takes,
// which wine's locks respect) and what only looks like a staging folder
// stays.
TEST_F(WineRoad, TheNextVolumeCommandSweepsOnlyUnheldStagingFolders) {
  const std::string temp = unixPathOf(wineEcho("%TEMP%"));
  ASSERT_FALSE(temp.empty()) << "wine's temporary folder is not on drive C:";
  ASSERT_TRUE(fs::is_directory(temp)) << temp;
  // Names of this run alone: other programs share the folder.
  const std::string tag = std::to_string(::getpid() % 10000 + 10000).substr(1);
  auto dir = [&](const std::string& kind) { return temp + "/kelvo-volume-" + kind + tag; };
  for (const char* kind : {"St", "Nl", "Hd"}) fs::create_directories(dir(kind) + "/tree");
  for (const char* kind : {"St", "Hd"}) std::ofstream(dir(kind) + "/lock") << "";
  for (const char* kind : {"St", "Nl", "Hd"}) std::ofstream(dir(kind) + "/tree/big") << "x";
  std::ofstream(dir("Fi")) << "a file, not a staging folder";
  fs::create_directories(temp + "/kelvo-volume-TooLong" + tag);
  int held = ::open((dir("Hd") + "/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::lockf(held, F_TLOCK, 0), 0);

  auto ls = onWine({"volume", "ls", "data"});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  struct Case {
    std::string entry;
    bool stays;
  } cases[] = {
      {dir("St"), false},
      {dir("Nl"), false},
      {dir("Hd") + "/tree/big", true},
      {dir("Fi"), true},
      {temp + "/kelvo-volume-TooLong" + tag, true},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.entry), c.stays) << c.entry;

  // Once its command has ended, a held folder is stale too.
  ::close(held);
  ls = onWine({"volume", "ls", "data"});
  EXPECT_EQ(ls.exitCode, 0) << ls.err;
  EXPECT_FALSE(fs::exists(dir("Hd")));
  fs::remove(dir("Fi"));
  fs::remove(temp + "/kelvo-volume-TooLong" + tag);
}

// The MCP server over standard input answers as the Linux program does:
// one line per answer, "\n" alone at its end.
TEST_F(WineRoad, MCPOverStandardInput) {
  const std::string input = mcpWhoamiSession("road");
  auto answers = [&](const std::string& program, std::vector<std::string> args, bool onWindows) {
    Process p(program, {.args = args, .env = environment(onWindows), .cwd = project.path(), .stdinData = input,
                        .keepStdinOpen = true});
    EXPECT_TRUE(p.waitForOut(R"("id":3,)"));
    p.closeStdin();
    ProcessResult r = p.wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    std::map<int, json> byId;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("id")) byId[j["id"].get<int>()] = j;
    }
    return byId;
  };
  auto want = answers(kelvoBinary(), {"mcp"}, false);
  auto got = answers(wineProgram(), {exe, "mcp"}, true);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got, want);
  EXPECT_EQ(got[1]["result"]["serverInfo"]["name"], "kelvo");
  EXPECT_NE(got[3].dump().find("alice"), std::string::npos) << got[3].dump();
}

}  // namespace
}  // namespace kelvo::testing
