// The SSH gateway's own bridge from the WebSocket to a TCP server (sshd in
// the benchmarks): the bytes of both ways whole and in order, and either
// side's end reaching the other.
#include "tests/platform/sshgateway.h"

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "internal/json/nlohmann.h"
#include "internal/ws/ws.h"
#include "tests/platform/emulator.h"
#include "tests/platform/loopback.h"

namespace kelvo::emulator {
namespace {

// A TCP server for one connection, served on a thread of its own.
class Target {
 public:
  // The socket and port_ are set before the thread starts, so the thread reads fd_ without a lock
  // and address() can be used once the constructor returns.
  explicit Target(std::function<void(int)> serve) {
    fd_ = listenLoopback(port_);
    thread_ = std::jthread([this, serve = std::move(serve)] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // Also the way out when the destructor shuts the socket down before a client came.
      if (c < 0) return;
      serve(c);
      ::close(c);
    });
  }
  // This body runs before the members are destroyed: the shutdown wakes a thread still waiting in
  // accept4, which the jthread's destructor then joins. If serve is running, that join waits until
  // it returns.
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Declared last, so it is destroyed and joined first, while the members its thread uses still
  // exist.
  std::jthread thread_;
};

struct SSHBridge : ::testing::Test {
  std::unique_ptr<Server> server;

  void start(const std::string& target) {
    Options o;
    o.tokens = {{"k-1", "alice"}};
    auto s = Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    installSSHGateway(*server, {.bridge = target});
    // This is the object that the path in dial() names.
    auto put = server->put({{"apiVersion", "kelvo.dev/v1"},
                            {"kind", "Workspace"},
                            {"metadata", {{"name", "lab"}, {"namespace", "default"}}},
                            {"spec", {{"tools", {"SSH"}}}},
                            {"status", {{"phase", "Running"}}}});
    ASSERT_TRUE(put) << put.error().what();
  }
  void TearDown() override {
    if (server) server->stop();
  }
  // Hands the error back instead of failing the test, as one test expects the dial to fail.
  Result<std::unique_ptr<ws::Conn>> dial() {
    ws::DialOptions o;
    o.header.set("Authorization", "Bearer k-1");
    o.proxy = transport::ProxyEnv{};
    return ws::dial(Context::background(), server->baseURL() + "/apis/kelvo.dev/v1/namespaces/default/workspaces/lab/ssh",
                    std::move(o));
  }
};

TEST_F(SSHBridge, CarriesTheBytesOfBothWaysAndTheClientsCloseEndsTheTarget) {
  // Declared before echo, so it outlives the thread that sets it.
  std::promise<std::size_t> received;
  Target echo([&](int c) {
    char buf[65536];
    std::size_t total = 0;
    for (;;) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
      // A write may take only part of the bytes: if 40000 of 65536 are taken, the next pass sends
      // the other 25536 from off.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(c, buf + off, static_cast<std::size_t>(n - off));
        // Returning here keeps the promise from being set a second time below, which would throw.
        if (w <= 0) return received.set_value(total);
        off += w;
      }
    }
    received.set_value(total);  // the end of the stream
  });
  start(echo.address());
  auto c = dial();
  ASSERT_TRUE(c) << c.error().what();

  // Messages smaller and larger than one read of the bridge; what comes
  // back may be cut differently, but not reordered.
  std::string sent;
  for (std::size_t size : {std::size_t{1}, std::size_t{32 * 1024}, std::size_t{1} << 20, std::size_t{3} << 20}) {
    std::string m(size, '\0');
    // The pattern runs on across messages, since sent.size() is the offset where this one begins.
    // It repeats every 251 bytes, which divides no power of two, so a block moved by a buffer's
    // size does not match.
    for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<char>((sent.size() + i) * 7 % 251);
    ASSERT_TRUE((*c)->writeBinary(m));
    sent += m;
  }
  std::string back;
  while (back.size() < sent.size()) {
    auto m = (*c)->read();
    ASSERT_TRUE(m) << m.error().what();
    EXPECT_TRUE(m->binary);
    back += m->data;
  }
  // Compared as a bool so that a failure does not print megabytes of data.
  EXPECT_TRUE(back == sent) << "the echo differs from what was sent";

  EXPECT_TRUE((*c)->close(ws::kCloseNormal));
  auto got = received.get_future();
  // get() would block without limit if the target never saw the end, so a bounded wait comes
  // first. The value may have been set before get_future was called; the promise's state keeps it.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), sent.size());
}

TEST_F(SSHBridge, TheTargetsEndIsClose1000) {
  // Target closes the socket as soon as this returns, and that is the end the client must see
  // after the data.
  Target bye([](int c) { (void)::write(c, "bye", 3); });
  start(bye.address());
  auto c = dial();
  ASSERT_TRUE(c) << c.error().what();
  auto m = (*c)->read();
  ASSERT_TRUE(m) << m.error().what();
  EXPECT_EQ(m->data, "bye");
  auto end = (*c)->read();
  ASSERT_FALSE(end);
  const auto* close = end.error().as<ws::CloseError>();
  ASSERT_NE(close, nullptr) << end.error().what();
  EXPECT_EQ(close->code(), ws::kCloseNormal);
}

TEST_F(SSHBridge, AnUnreachableTargetIs502) {
  start("127.0.0.1:" + std::to_string(freeLoopbackPort()));
  auto c = dial();
  ASSERT_FALSE(c);
  // The failed connection has to show as the HTTP answer to the upgrade, not as the close of a
  // WebSocket that was already open.
  const auto* answer = c.error().as<ws::DialError>();
  ASSERT_NE(answer, nullptr) << c.error().what();
  EXPECT_EQ(answer->status(), 502);
}

}  // namespace
}  // namespace kelvo::emulator
