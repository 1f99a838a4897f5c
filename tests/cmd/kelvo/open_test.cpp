// `kelvo open` as the real binary hands links to the desktop's opener: a
// stand-in xdg-open on the PATH records what it is given.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/auth.h"
#include "tests/platform/emulator.h"
#include "tests/support/support.h"

namespace kelvo::testing {
namespace {

using kelvo::testsupport::slurp;

// The opener is started and not waited for: its record appears a moment later.
std::string waitForRecord(const std::string& path, std::size_t lines) {
  for (int i = 0; i < 600; ++i) {
    std::string s = slurp(path);
    if (static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) >= lines) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return slurp(path);
}

TEST(OpenProcess, OpensOnlyWebLinksWithTheDesktopOpener) {
  emulator::Options o;
  o.tokens = {{"k-alice", "alice"}};
  auto s = emulator::Server::start(o);
  ASSERT_TRUE(s) << s.error().what();
  auto& server = *s;
  emulator::installAuth(*server);
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "Job"},
                           {"metadata", {{"name", "x"}, {"namespace", "default"}}}}));
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "Sandbox"},
                           {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
  server->route("POST", "/apis/kelvo.dev/v1/namespaces/default/sandboxes/dev/previews",
                [](const emulator::Request&) -> std::optional<emulator::Reply> {
                  return emulator::Reply{.body = R"({"url":"file:///etc/passwd"})"};
                });
  TempDir home;
  std::string record = home.path() + "/opened";
  home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + record + "'\n", 0755);
  auto env = baseEnv(home.path(), home.path() + "/bin",
                     {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "k-alice"}});
  // Through a shell rather than a process group of the test's, which would
  // end with kelvo and take the opener it starts and does not wait for.
  auto open = [&](const std::string& args) {
    std::string cmd = "env -i";
    for (auto& [k, v] : env) cmd += " '" + k + "=" + v + "'";
    cmd += " '" + kelvoBinary() + "' open " + args + " 2>'" + home.path() + "/err'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    return std::make_tuple(WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, slurp(home.path() + "/err"));
  };

  auto [refusedCode, refusedOut, refusedErr] = open("sb/dev --port 3000");
  EXPECT_EQ(refusedCode, 0) << refusedErr;
  EXPECT_EQ(refusedOut, "file:///etc/passwd\n");
  EXPECT_EQ(refusedErr, "Could not open a browser (not an http or https link); open this link:\n");

  auto [code, out, err] = open("job/x");
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "Opened job/x in the browser.\n");
  EXPECT_EQ(waitForRecord(record, 1), server->baseURL() + "/Acme/default/jobs/x\n");
}

}  // namespace
}  // namespace kelvo::testing
