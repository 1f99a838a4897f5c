// The programs the client starts (ssh, plug-ins, the editor, Python apps,
// the browser) get the standard streams and nothing else of this process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/cli/core/app.h"
#include "internal/cli/core/env.h"
#include "internal/cli/core/plugin.h"
#include "internal/cli/edit.h"
#include "internal/cli/python.h"
#include "internal/cli/root.h"
#include "internal/codec/path.h"
#include "internal/command/command.h"
#include "internal/workspaces/sshcli/openssh.h"
#include "tests/internal/base/scoped_env.h"
#include "tests/support/support.h"

namespace kelvo::cli {
namespace {

using core::App, core::openBrowser;

using kelvo::testing::ScopedEnv;
using testsupport::TempDir;

// The descriptors above 2 that a report of `ls -l /proc/self/fd` shows,
// less the one ls reads the listing through.
std::vector<std::string> extraDescriptors(const std::string& report) {
  std::vector<std::string> out;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    std::string fd = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    std::string target = line.substr(arrow + 4);
    if (fd == "0" || fd == "1" || fd == "2") continue;
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    out.push_back(fd + " -> " + target);
  }
  return out;
}

// The report once the program has written it; "" after a minute without.
std::string awaitReport(const std::string& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::access(path.c_str(), F_OK) == 0) return testsupport::slurp(path);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

// What a library may leave open without close-on-exec: a listening socket,
// a connection to it (both ends) and a file.
struct HeldOpen {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int server = -1;
  int file = -1;

  explicit HeldOpen(const std::string& path) : file(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener, 4), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server = ::accept(listener, nullptr, nullptr);
    EXPECT_GE(server, 0);
    EXPECT_GE(file, 0);
  }
  ~HeldOpen() {
    for (int fd : {listener, client, server, file}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

TEST(Children, GetOnlyTheStandardStreams) {
  TempDir scratch;
  HeldOpen held(scratch / "held");
  struct Case {
    std::string name;     // of the case
    std::string program;  // the file name the road starts
    std::function<void(App& a, const std::string& path)> start;
  };
  const Case cases[] = {
      {"ssh on our own streams", "ssh",
       [](App&, const std::string& path) {
         auto found = [path](const std::string&) -> Result<std::string> { return path; };
         EXPECT_TRUE(sshcli::RunOpenSSH(Context::background(), found, "ws", {}));
       }},
      {"the OpenSSH probe on the null device", "ssh",
       [](App&, const std::string& path) {
         auto found = [path](const std::string&) -> Result<std::string> { return path; };
         (void)sshcli::ProbeOpenSSH(Context::background(), found);
       }},
      {"a plug-in on piped streams", "kelvo-probe",
       [](App& a, const std::string& path) {
         a.LookPath = [path](const std::string&) -> Result<std::string> { return path; };
         auto root = newRoot(a);
         EXPECT_TRUE(runPlugin(a, *root, {"probe"}).second);
       }},
      {"the editor", "editor",
       [](App& a, const std::string& path) {
         ScopedEnv visual("VISUAL", path);
         (void)editInEditor(a, Context::background(), "x", "a: 1\n");
       }},
      {"a Python app", "python3",
       [](App& a, const std::string& path) {
         ScopedEnv bin("PATH", codec::pathDir(path));
         EXPECT_TRUE(runPython(a, Context::background(), "run", {"app.py"}));
       }},
      {"the browser", "xdg-open",
       [](App&, const std::string& path) {
         ScopedEnv bin("PATH", codec::pathDir(path));
         EXPECT_TRUE(openBrowser("https://example.test/return"));
       }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::string report = dir / "fds";
    std::string program = dir.write("bin/" + c.program,
                                    "#!/bin/sh\n/bin/ls -l /proc/self/fd > '" + report + ".part' && /bin/mv '" + report +
                                        ".part' '" + report + "'\n",
                                    0755);
    App a;
    a.Streams.In = std::make_shared<StringReader>("");
    a.Streams.Out = std::make_shared<StringWriter>();
    a.Streams.ErrOut = std::make_shared<StringWriter>();
    c.start(a, program);
    std::string listing = awaitReport(report);
    ASSERT_NE(listing, "") << c.name << " wrote no report";
    EXPECT_EQ(extraDescriptors(listing), std::vector<std::string>{}) << c.name << ":\n" << listing;
  }
}

}  // namespace
}  // namespace kelvo::cli
