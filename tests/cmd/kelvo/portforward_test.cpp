// port-forward as the real binary: curl through the local port gets the
// bytes of a real HTTP server behind the emulator, several transfers at
// once, with kubectl's forwarder lines; Ctrl+C ends it with 130.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/json/nlohmann.h"
#include "process_support.h"
#include "tests/platform/emulator.h"
#include "tests/platform/loopback.h"
#include "tests/platform/processes.h"

namespace kelvo::testing {
namespace {

using namespace std::chrono_literals;

// Succeeds as soon as something listens on the port. The probe connection is closed at once, so it
// only tells the caller that connecting works.
bool accepts(int port) {
  int fd = emulator::connectLoopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

TEST(PortForwardRoad, CurlThroughTheLocalPortReachesTheServer) {
  if (::access("/usr/bin/curl", X_OK) != 0 || ::access("/usr/bin/python3", X_OK) != 0) {
    KELVO_PEER_MISSING("curl and python3 are needed");
  }
  TempDir site, home;
  std::string page;
  // The numbers make each line unique, so a lost, repeated or swapped piece shows in the
  // comparison. The page comes to 448890 bytes, which takes many reads to carry.
  for (int i = 0; i < 20000; ++i) page += "line " + std::to_string(i) + " of the page\n";
  site.write("index.html", page);
  int httpPort = emulator::freeLoopbackPort();
  Process http("/usr/bin/python3", {.args = {"-m", "http.server", "--bind", "127.0.0.1", std::to_string(httpPort),
                                             "--directory", site.path()},
                                    .env = baseEnv(home.path()),
                                    .keepStdinOpen = true});
  // The server needs time to bind its port, so this polls for about ten seconds at most: 500
  // tries, 20 ms apart.
  for (int i = 0; i < 500 && !accepts(httpPort); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(accepts(httpPort));

  emulator::Options o;
  o.tokens = {{"k-alice", "alice"}};
  auto s = emulator::Server::start(o);
  ASSERT_TRUE(s) << s.error().what();
  auto& server = *s;
  // Port 80 of the Job leads to the HTTP server's real port. The trusted user has to be the one
  // the token above maps to.
  emulator::processes(*server, {.trustedUsers = {"alice"}, .ports = {{80, httpPort}}});
  ASSERT_TRUE(server->put(
      {{"apiVersion", "kelvo.dev/v1"}, {"kind", "Job"}, {"metadata", {{"name", "x"}, {"namespace", "default"}}}}));

  int local = emulator::freeLoopbackPort();
  auto env = baseEnv(home.path(), "", {{"KELVO_API_URL", server->baseURL()}, {"KELVO_API_KEY", "k-alice"}});
  Process pf(kelvoBinary(), {.args = {"port-forward", "job/x", std::to_string(local) + ":80"}, .env = env,
                             .keepStdinOpen = true});
  // This line is the sign that the local port is ready; a curl started earlier could be refused.
  ASSERT_TRUE(pf.waitForOut("Forwarding from 127.0.0.1:" + std::to_string(local) + " -> 80\n"));

  // All four curls are started before the first wait, so their transfers can overlap. Process
  // cannot be copied, hence the pointers.
  std::vector<std::unique_ptr<Process>> curls;
  for (int i = 0; i < 4; ++i) {
    curls.push_back(std::make_unique<Process>(
        "/usr/bin/curl", Process::Options{.args = {"-sS", "--noproxy", "*", "http://127.0.0.1:" + std::to_string(local) +
                                                                               "/index.html"},
                                          .env = baseEnv(home.path())}));
  }
  for (auto& c : curls) {
    auto r = c->wait();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // EXPECT_TRUE with sizes keeps a mismatch from printing two whole pages.
    EXPECT_TRUE(r.out == page) << r.out.size() << " bytes, " << r.err;
  }
  pf.signal(SIGINT);
  auto r = pf.wait();
  // 130 is 128 plus SIGINT's number, 2.
  EXPECT_EQ(r.exitCode, 130) << r.err;
  EXPECT_NE(r.out.find("Handling connection for " + std::to_string(local) + "\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  auto journal = server->journal();
  bool asked = false;
  for (const auto& req : journal) {
    // Only the remote port goes into the query; the local one stays with the client.
    if (req.path == "/apis/kelvo.dev/v1/namespaces/default/jobs/x/portforward") asked = req.query == "ports=80";
  }
  EXPECT_TRUE(asked);
  http.signal(SIGTERM);
  server->stop();
}

}  // namespace
}  // namespace kelvo::testing
