// Port arguments as kubectl reads them, and the forwarder against the
// emulator's port-forward endpoint in front of a real loopback TCP server:
// several connections at once each over a WebSocket of its own, the port
// prefixes stripped, a refused remote port reported on the error channel,
// and the end with the context.
#include "internal/json/nlohmann.h"
#include "internal/stream/portforward.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/ws/ws.h"
#include "tests/platform/emulator.h"
#include "tests/platform/loopback.h"
#include "tests/platform/processes.h"
#include "tests/support/support.h"

namespace kelvo::stream {
namespace {

using namespace std::chrono_literals;

using emulator::listenLoopback;
using emulator::connectLoopback;

// Answers each connection with "echo:" and what it reads, until it ends.
class EchoServer {
 public:
  // The listener exists and port_ is filled before the thread starts, so port() is valid as soon
  // as the constructor returns. The accept loop ends when accept4 fails, which the destructor
  // brings about.
  EchoServer() {
    fd_ = listenLoopback(port_);
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([c] {
          char buf[65536];
          ssize_t n;
          // The prefix goes before each read's bytes, not each message's: a message that arrived
          // in two reads would come back with "echo:" twice.
          while ((n = ::read(c, buf, sizeof buf)) > 0) {
            std::string reply = "echo:" + std::string(buf, static_cast<std::size_t>(n));
            (void)!::write(c, reply.data(), reply.size());
          }
          ::close(c);
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accept thread appends to workers_, so it must have ended before that vector is
    // destroyed. Destroying the vector then joins the workers, each of which ends once its
    // connection does.
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::vector<std::jthread> workers_;
  std::jthread thread_;
};

TEST(ParsePorts, AsKubectlReadsThem) {
  // An empty err means the spec must parse to want; otherwise only the error text is compared. A
  // single number serves as both ports, and an empty local part gives local port 0, while a remote
  // port of 0 is refused.
  struct Case {
    std::string spec;
    ForwardedPort want;
    std::string err;
  } cases[] = {
      {"6006", {6006, 6006}, ""},
      {"8080:80", {8080, 80}, ""},
      {":80", {0, 80}, ""},
      {"1:2:3", {}, "invalid port format '1:2:3'"},
      {"x:80", {}, "error parsing local port 'x': strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"80:70000", {}, "error parsing remote port '70000': strconv.ParseUint: parsing \"70000\": value out of range"},
      {"8080:0", {}, "remote port must be > 0"},
  };
  for (const auto& tc : cases) {
    auto got = parsePorts({tc.spec});
    if (tc.err.empty()) {
      ASSERT_TRUE(got) << tc.spec << ": " << got.error().what();
      EXPECT_EQ(got->at(0).local, tc.want.local) << tc.spec;
      EXPECT_EQ(got->at(0).remote, tc.want.remote) << tc.spec;
    } else {
      ASSERT_FALSE(got) << tc.spec;
      EXPECT_EQ(got.error().what(), tc.err);
    }
  }
}

// Runs an emulator holding one Sandbox, "dev", whose remote port 80 leads to the echo server and
// whose port 6006 leads to a loopback port that was just closed, so that connecting there is
// refused.
class ForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A port nothing listens on stands for the remote 6006.
    int closedPort = 0;
    ::close(listenLoopback(closedPort));
    emulator::Options o;
    o.tokens = {{"k-1", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    procs = &emulator::processes(*server, {.trustedUsers = {"alice"}, .ports = {{80, echo.port()}, {6006, closedPort}}});
    ASSERT_TRUE(server->put({{"apiVersion", "kelvo.dev/v1"},
                             {"kind", "Sandbox"},
                             {"metadata", {{"name", "dev"}, {"namespace", "default"}}}}));
  }
  void TearDown() override {
    // TearDown runs even when an assertion in SetUp has failed, and then server may still be null.
    if (server) server->stop();
  }
  // Each call of the returned function opens a new WebSocket. The URL is captured by value, so the
  // function does not depend on the fixture's members afterwards.
  PortForwardDialer dialer() {
    std::string url = server->baseURL() + "/apis/kelvo.dev/v1/namespaces/default/sandboxes/dev/portforward?ports=6006,80";
    return [url](const Context& ctx) {
      ws::DialOptions o;
      o.header.set("Authorization", "Bearer k-1");
      o.protocols = {kPortForwardProtocol};
      o.proxy = transport::ProxyEnv{};
      return ws::dial(ctx, url, o);
    };
  }

  // Declared before server and therefore destroyed after it: the server that connects to this port
  // is gone before the echo threads are joined.
  EchoServer echo;
  std::unique_ptr<emulator::Server> server;
  emulator::Processes* procs = nullptr;
};

TEST_F(ForwarderTest, ConnectionsAtOnceReachTheRemotePort) {
  testsupport::WatchedWriter out, err;
  auto f = Forwarder::create(dialer(), "127.0.0.1", {":6006", ":80"}, out, err, printers::Sink::file);
  ASSERT_TRUE(f) << f.error().what();
  auto [ctx, cancel] = withCancelCause(Context::background());
  // Set by the run thread and read only after run.join(), so it needs no lock.
  std::optional<Status> result;
  std::jthread run([&, ctx = ctx] { result = (*f)->forwardPorts(ctx); });
  // Each port is bound before its line is written.
  ASSERT_TRUE(out.waitFor([](const std::string& t) { return t.find(" -> 80\n") != std::string::npos; })) << out.str();
  // The ports come in the order of the specs: local[0] leads to 6006 and local[1] to 80.
  auto local = (*f)->localPorts();
  ASSERT_EQ(local.size(), 2u);

  std::vector<std::jthread> clients;
  // Sized before the clients start, so each thread writes an element of its own and the vector
  // never reallocates.
  std::vector<std::string> got(4);
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&, i] {
      int c = connectLoopback(local[1]);
      std::string msg = "hello " + std::to_string(i);
      (void)!::write(c, msg.data(), msg.size());
      char buf[256];
      std::string all;
      // The reply may come in pieces. For "hello 0", 7 bytes, the loop reads until it has 12, the
      // 5 extra being "echo:".
      while (all.size() < msg.size() + 5) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
      }
      got[i] = all;
      ::close(c);
    });
  }
  // Destroying the jthreads joins them, so got is complete before it is checked.
  clients.clear();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], "echo:hello " + std::to_string(i));

  // The remote 6006 refuses: its error channel says so, and the local
  // connection ends.
  int c = connectLoopback(local[0]);
  char b;
  // Zero is an orderly end of the connection; a reset would give -1.
  EXPECT_EQ(::read(c, &b, 1), 0);
  ::close(c);
  // The message is written by another thread and may come after the local connection has ended, so
  // the test waits for its newline.
  ASSERT_TRUE(err.waitFor([](const std::string& t) { return t.ends_with("\n"); }));
  EXPECT_TRUE(err.str().starts_with("an error occurred forwarding " + std::to_string(local[0]) +
                                    " -> 6006: error forwarding port 6006 to dev: dial tcp4 127.0.0.1:"))
      << err.str();

  cancel(errorf("interrupted"));
  run.join();
  // Both are required: forwardPorts has returned, and what it returned is an error. That error is
  // the cause given to cancel.
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error().what(), "interrupted");
  std::string want = "Forwarding from 127.0.0.1:" + std::to_string(local[0]) + " -> 6006\nForwarding from 127.0.0.1:" +
                     std::to_string(local[1]) + " -> 80\n";
  // Only the start is compared, since the lines for handled connections follow it.
  EXPECT_TRUE(out.str().starts_with(want)) << out.str();
  EXPECT_NE(out.str().find("Handling connection for " + std::to_string(local[1]) + "\n"), std::string::npos);
  // Four echo clients and the one refused connection: a refused port still counts as a forward.
  EXPECT_EQ(procs->forwards(), 5u);
}

TEST_F(ForwarderTest, ListeningFailures) {
  StringWriter out, err;
  int taken = 0;
  // Holding this listener open keeps the port taken. Creating the forwarder still succeeds, and
  // the conflict shows only when forwardPorts tries to listen.
  int fd = listenLoopback(taken);
  auto f = Forwarder::create(dialer(), "127.0.0.1", {std::to_string(taken) + ":80"}, out, err, printers::Sink::file);
  ASSERT_TRUE(f);
  auto st = (*f)->forwardPorts(Context::background());
  ASSERT_FALSE(st);
  // The sole requested port fails, so the call as a whole does. The returned error sums this up,
  // while err gets a line for the port itself.
  EXPECT_EQ(st.error().what(), "unable to listen on any of the requested ports: listen tcp 127.0.0.1:" +
                                   std::to_string(taken) + ": Address already in use");
  EXPECT_EQ(err.str(), "Unable to listen on port " + std::to_string(taken) + ": listen tcp 127.0.0.1:" +
                           std::to_string(taken) + ": Address already in use\n");
  ::close(fd);
  // A bad address is refused by create itself, before any listening.
  EXPECT_EQ(Forwarder::create(dialer(), "not-an-ip", {"80"}, out, err, printers::Sink::file).error().what(),
            "invalid address \"not-an-ip\"");
}

}  // namespace
}  // namespace kelvo::stream
