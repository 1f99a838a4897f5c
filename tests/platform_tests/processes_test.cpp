// The emulator's commands on this machine from the side of the process that
// runs the emulator: input sent to a command that no longer reads it, and
// commands that end while the server goes.
#include "tests/platform/processes.h"

#include <signal.h>

#include <cctype>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "internal/ws/ws.h"
#include "tests/platform_tests/client_support.h"
#include "tests/platform/emulator.h"
#include "tests/support/support.h"

namespace kelvo::emulator {
namespace {

using namespace std::chrono_literals;

struct ProcessHost : ::testing::Test {
  std::unique_ptr<Server> server;
  Processes* procs = nullptr;
  struct sigaction oldPipe {};

  void SetUp() override {
    // SIGPIPE at its default, as in a test program that never changes it:
    // a write of the emulator's into a closed pipe would end this process.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &oldPipe);
    startServer();
  }
  void startServer() {
    Options o;
    o.tokens = {{"k-1", "alice"}};
    auto s = Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    procs = &processes(*server, {.trustedUsers = {"alice"}});
  }
  void TearDown() override {
    if (server) server->stop();
    ::sigaction(SIGPIPE, &oldPipe, nullptr);
  }

  std::unique_ptr<ws::Conn> exec(const std::string& script) {
    std::string url = server->baseURL() + "/api/v1/namespaces/p/pods/x/exec?command=sh&command=-c&command=";
    for (unsigned char c : script) {
      url += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
    }
    url += "&stdin=true&stdout=true&stderr=true";
    ws::DialOptions o;
    o.header.set("Authorization", "Bearer k-1");
    o.protocols = {"v5.channel.k8s.io"};
    o.proxy = transport::ProxyEnv{};
    auto c = ws::dial(Context::background(), url, o);
    EXPECT_TRUE(c) << c.error().what();
    return c ? std::move(*c) : nullptr;
  }
  // Reads the output channel until it holds needle.
  static bool readUntil(ws::Conn& c, const std::string& needle) {
    std::string out;
    while (out.find(needle) == std::string::npos) {
      auto m = c.read();
      if (!m) return false;
      if (!m->data.empty() && m->data[0] == 1) out += m->data.substr(1);
    }
    return true;
  }
};

// The exit Status names the command as it ran, a byte of it that is no
// UTF-8 as U+FFFD, as the platform writes it.
TEST_F(ProcessHost, TheExitStatusOfACommandOfBytesThatAreNoUTF8) {
  auto c = exec("exit 3 # \x80");
  ASSERT_TRUE(c);
  std::string status;
  while (auto m = c->read()) {
    if (!m->data.empty() && m->data[0] == 3) status = m->data.substr(1);
  }
  auto j = nlohmann::json::parse(status, nullptr, false);
  ASSERT_TRUE(j.is_object()) << status;
  EXPECT_EQ(j.value("reason", ""), "NonZeroExitCode");
  EXPECT_NE(j.value("message", "").find("[sh -c exit 3 # \xef\xbf\xbd]"), std::string::npos) << status;
}

TEST_F(ProcessHost, InputToACommandThatClosedItsInputIsDroppedWithoutSIGPIPE) {
  // The command closes its standard input, so the emulator's end of the
  // pipe has no reader left, and then runs on.
  auto c = exec("exec 0<&-; echo ready; exec sleep 60");
  ASSERT_TRUE(c);
  ASSERT_TRUE(readUntil(*c, "ready\n"));
  ASSERT_TRUE(c->writeBinary(std::string("\0more input\n", 12)));
  // The end of input comes after that input, on the same connection: once
  // the emulator saw it, it has tried the write, and this process lives.
  ASSERT_TRUE(c->writeBinary(std::string("\xff\0", 2)));
  EXPECT_TRUE(testsupport::waitUntil([&] { return procs->inputEnded("pod-x-1"); }));
  c->abort();
}

TEST_F(ProcessHost, ACommandStoppedAtItsTimeOutIsReapedOnce) {
  // The command outlives the time-out of a run to completion, so the
  // emulator ends it while the thread that waits for it reaps it: the two
  // share what they know of the child under one lock (a run under
  // ThreadSanitizer checks it).
  ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                           {"kind", "Job"},
                           {"metadata", {{"name", "x"}, {"namespace", "p"}}}}));
  auto r = testing::send(server->baseURL(),
                         {.method = "POST",
                          .target = "/apis/kelvo.dev/v1/namespaces/p/jobs/x/processes?wait=true&timeoutSeconds=1",
                          .body = R"({"spec":{"command":["sleep","60"]}})",
                          .headers = {{"Authorization", "Bearer k-1"}, {"Content-Type", "application/json"}}});
  EXPECT_EQ(r.status, 201) << r.body;
  auto answer = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(answer.is_object()) << r.body;
  EXPECT_TRUE(server->get("kelvo.dev/v1", "Process", "p", answer["metadata"].value("name", "")));
}

TEST_F(ProcessHost, AnExecOpenWhenTheServerGoesOutlivesItsConnection) {
  // The running command keeps its peer in the processes' records, which go
  // with the server after its loop. The loop stops before the connection's
  // coroutine runs to its end, so the channel goes with the coroutine's
  // frame first, and the peer's end must not reach for it then. The
  // sanitized build sees such a use at once; elsewhere the freed memory
  // only sometimes shows it, so the round is run a few times.
  for (int round = 0; round < 20 && !HasFailure(); ++round) {
    auto c = exec("echo ready; exec sleep 60");
    ASSERT_TRUE(c);
    ASSERT_TRUE(readUntil(*c, "ready\n"));
    server->stop();
    server.reset();
    EXPECT_FALSE(c->read());
    c->abort();
    startServer();
  }
}

}  // namespace
}  // namespace kelvo::emulator
