// The WebSocket dialer and connection against the emulator's WebSocket
// server: subprotocols and fields sent, messages both ways, close codes
// read exactly, a declined upgrade kept whole, TLS with host-name checks,
// the CONNECT tunnel of a proxy, the handshake limit on the clock, and the
// connection's binding to its context.
#include "internal/ws/ws.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>
#include <thread>

#include "internal/base/clock.h"
#include "tests/platform/emulator.h"
#include "tests/platform/loopback.h"

namespace kelvo::ws {
namespace {

using namespace std::chrono_literals;
using emulator::Reply;
using emulator::Request;
using emulator::WebSocketPeer;

// A loopback listener on a free port; accepted sockets are handed to serve
// on a thread of their own.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = emulator::listenLoopback(port_);
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        workers_.emplace_back([this, c] { serve_(c); });
      }
    });
  }
  ~Listener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    workers_.clear();
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::jthread> workers_;
  std::jthread thread_;
};

// An HTTP proxy that answers every CONNECT by tunnelling to one loopback
// port, whatever authority it names, and keeps the last request line.
class ConnectProxy {
 public:
  explicit ConnectProxy(int target)
      : listener_([this, target](int c) {
          std::string head;
          char ch;
          while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
          {
            std::lock_guard lk(mu_);
            line_ = head.substr(0, head.find("\r\n"));
            auto at = head.find("Proxy-Authorization: ");
            if (at != std::string::npos) auth_ = head.substr(at + 21, head.find("\r\n", at) - at - 21);
          }
          int up = emulator::connectLoopback(target);
          std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
          (void)!::write(c, ok.data(), ok.size());
          std::jthread back([up, c] {
            char buf[65536];
            ssize_t n;
            while ((n = ::read(up, buf, sizeof buf)) > 0) (void)!::write(c, buf, static_cast<std::size_t>(n));
            ::shutdown(c, SHUT_WR);
          });
          char buf[65536];
          ssize_t n;
          while ((n = ::read(c, buf, sizeof buf)) > 0) (void)!::write(up, buf, static_cast<std::size_t>(n));
          ::shutdown(up, SHUT_WR);
          back.join();
          ::close(up);
          ::close(c);
        }) {}
  int port() const { return listener_.port(); }
  std::string connectLine() {
    std::lock_guard lk(mu_);
    return line_;
  }
  std::string authorization() {
    std::lock_guard lk(mu_);
    return auth_;
  }

 private:
  std::mutex mu_;
  std::string line_, auth_;
  Listener listener_;
};

class WebSocketTest : public ::testing::Test {
 protected:
  void start(bool tls = false) {
    emulator::Options o;
    o.tls = tls;
    o.tokens = {{"k-1", "alice"}};
    auto s = emulator::Server::start(o);
    ASSERT_TRUE(s) << s.error().what();
    server = std::move(*s);
    // /echo sends every message back; /close/CODE closes with that code
    // after its first message; /abort drops the connection after it;
    // /burst answers its first message with kBurst messages of 256 KiB,
    // numbered in their first byte, then closes with 4401; /sink keeps what
    // it reads until the client's close.
    server->route("GET", "/ws/", [this](const Request& req) -> std::optional<Reply> {
      Reply r;
      r.webSocketProtocols = {"v5.channel.k8s.io", "other"};
      std::string path = req.path;
      r.webSocket = [this, path](std::shared_ptr<WebSocketPeer> peer) {
        if (path == "/ws/sink") {
          std::vector<std::string> got;
          while (auto m = peer->read()) got.push_back(std::move(*m));
          std::lock_guard lk(sinkMu);
          sunk = std::move(got);
          return;
        }
        while (auto m = peer->read()) {
          if (path == "/ws/burst") {
            for (int i = 0; i < kBurst; ++i) peer->write(std::string(256 << 10, static_cast<char>(i)));
            peer->close(4401, "");
            return;
          }
          if (path == "/ws/echo") {
            peer->write(*m);
          } else if (path.starts_with("/ws/close/")) {
            peer->close(std::stoi(path.substr(10)), "bye now");
            return;
          } else if (path == "/ws/abort") {
            peer->abort();
            return;
          }
        }
      };
      return r;
    });
  }
  void TearDown() override {
    if (server) server->stop();
  }
  DialOptions options() {
    DialOptions o;
    o.header.set("Authorization", "Bearer k-1");
    o.protocols = {"v5.channel.k8s.io"};
    o.proxy = transport::ProxyEnv{};
    if (server && !server->caFile().empty()) o.caFile = server->caFile();
    return o;
  }
  std::string url(const std::string& path) { return server->baseURL() + path; }

  static constexpr int kBurst = 40;  // 10 MiB: more than a client reads ahead
  std::unique_ptr<emulator::Server> server;
  std::mutex sinkMu;
  std::vector<std::string> sunk;
};

TEST_F(WebSocketTest, MessagesBothWaysWithTheSelectedProtocol) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    start(tls);
    auto c = dial(Context::background(), url("/ws/echo"), options());
    ASSERT_TRUE(c) << c.error().what();
    EXPECT_EQ((*c)->protocol(), "v5.channel.k8s.io");
    std::string big(3 << 20, 'x');
    big[0] = '\0';
    // Every length form of a frame's header, at its edges.
    std::vector<std::string> messages = {std::string("\x01hello", 6), std::string(125, 'a'),   std::string(126, 'b'),
                                         std::string(0xffff, 'c'),      std::string(0x10000, 'd'), big,
                                         std::string()};
    for (const auto& m : messages) {
      ASSERT_TRUE((*c)->writeBinary(m));
      auto got = (*c)->read();
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_TRUE(got->binary);
      EXPECT_EQ(got->data, m);
    }
    // Written before any is read back: the frames queue behind each other.
    for (const auto& m : messages) ASSERT_TRUE((*c)->writeBinary(m));
    for (const auto& m : messages) {
      auto got = (*c)->read();
      ASSERT_TRUE(got) << got.error().what();
      EXPECT_EQ(got->data, m);
    }
    ASSERT_TRUE((*c)->close(kCloseNormal));

    auto journal = server->journal();
    ASSERT_FALSE(journal.empty());
    const auto& req = journal.back();
    EXPECT_EQ(req.principal, "alice");
    EXPECT_EQ(req.header("Sec-WebSocket-Protocol"), "v5.channel.k8s.io");
    // Nothing of the program's own but what the caller gave.
    EXPECT_EQ(req.header("User-Agent"), "");
    EXPECT_EQ(req.header("Host"), server->baseURL().substr(server->baseURL().find("//") + 2));
    server->stop();
  }
}

// Reads run ahead of the caller and writes behind it, in bounded queues:
// nothing is lost or reordered, the peer's close comes after the messages
// before it, and our close goes out after every message written before it.
TEST_F(WebSocketTest, QueuedMessagesKeepTheirOrderAroundTheCloses) {
  start();
  auto c = dial(Context::background(), url("/ws/burst"), options());
  ASSERT_TRUE(c) << c.error().what();
  ASSERT_TRUE((*c)->writeBinary("go"));
  std::this_thread::sleep_for(100ms);  // lets the read-ahead fill up
  for (int i = 0; i < kBurst; ++i) {
    auto got = (*c)->read();
    ASSERT_TRUE(got) << i << ": " << got.error().what();
    ASSERT_EQ(got->data.size(), 256u << 10);
    ASSERT_EQ(got->data.front(), static_cast<char>(i));
    ASSERT_EQ(got->data.back(), static_cast<char>(i));
  }
  auto end = (*c)->read();
  ASSERT_FALSE(end);
  ASSERT_NE(end.error().as<CloseError>(), nullptr) << end.error().what();
  EXPECT_EQ(end.error().as<CloseError>()->code(), 4401);

  auto s = dial(Context::background(), url("/ws/sink"), options());
  ASSERT_TRUE(s) << s.error().what();
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE((*s)->writeBinary(std::string(100 << 10, static_cast<char>(i))));
  ASSERT_TRUE((*s)->close(kCloseNormal));
  EXPECT_FALSE((*s)->writeBinary("after the close"));
  s->reset();
  server->stop();  // the handler has returned
  std::lock_guard lk(sinkMu);
  ASSERT_EQ(sunk.size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ(sunk[i], std::string(100 << 10, static_cast<char>(i))) << i;
  }
}

TEST_F(WebSocketTest, CloseCodesAreReadExactly) {
  start();
  struct Case {
    std::string path;
    int code;
    std::string text;
  } cases[] = {
      {"/ws/close/4401", 4401, "websocket: close 4401: bye now"},
      {"/ws/close/1000", 1000, "websocket: close 1000 (normal): bye now"},
      {"/ws/close/1011", 1011, "websocket: close 1011 (internal server error): bye now"},
      {"/ws/abort", kCloseAbnormal, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& tc : cases) {
    auto c = dial(Context::background(), url(tc.path), options());
    ASSERT_TRUE(c) << c.error().what();
    ASSERT_TRUE((*c)->writeBinary("go"));
    auto got = (*c)->read();
    ASSERT_FALSE(got) << tc.path;
    const auto* ce = got.error().as<CloseError>();
    ASSERT_NE(ce, nullptr) << got.error().what();
    EXPECT_EQ(ce->code(), tc.code) << tc.path;
    EXPECT_EQ(got.error().what(), tc.text);
  }
}

TEST_F(WebSocketTest, ADeclinedUpgradeKeepsStatusFieldsAndBody) {
  start();
  emulator::Fault f = emulator::Fault::respond("GET", "/ws/echo", 503, R"({"message":"starting"})");
  f.headers = {{"Retry-After", "7"}};
  server->addFault(f);
  auto c = dial(Context::background(), url("/ws/echo"), options());
  ASSERT_FALSE(c);
  const auto* de = c.error().as<DialError>();
  ASSERT_NE(de, nullptr) << c.error().what();
  EXPECT_EQ(de->status(), 503);
  EXPECT_EQ(de->reason(), "Service Unavailable");
  EXPECT_EQ(de->header().get("Retry-After"), "7");
  EXPECT_EQ(de->body(), R"({"message":"starting"})");

  // A body past the limit is cut.
  server->addFault(emulator::Fault::respond("GET", "/ws/echo", 404, std::string(5000, 'n'), "text/plain"));
  auto o = options();
  o.maxErrorBody = 100;
  auto cut = dial(Context::background(), url("/ws/echo"), o);
  ASSERT_FALSE(cut);
  ASSERT_NE(cut.error().as<DialError>(), nullptr);
  EXPECT_EQ(cut.error().as<DialError>()->body(), std::string(100, 'n'));
}

TEST_F(WebSocketTest, RefusalsBeforeAnythingIsSent) {
  start();
  struct Case {
    std::string url;
    std::string header;
    std::string want;
  } cases[] = {
      {"ftp://127.0.0.1/x", "", "websocket: unsupported scheme \"ftp\""},
      {"no-scheme", "", "websocket: bad URL \"no-scheme\""},
      {"", "Bearer k-1\r\nX-Injected: 1", "net/http: invalid header field value for \"Authorization\""},
  };
  for (const auto& tc : cases) {
    server->clearJournal();
    auto o = options();
    if (!tc.header.empty()) o.header.set("Authorization", tc.header);
    auto c = dial(Context::background(), tc.url.empty() ? url("/ws/echo") : tc.url, o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().what(), tc.want);
    EXPECT_TRUE(server->journal().empty());
  }
  // A subprotocol the server chose but nobody offered is refused; none at
  // all is refused by the server here.
  auto o = options();
  o.protocols = {};
  auto none = dial(Context::background(), url("/ws/echo"), o);
  ASSERT_FALSE(none);
  ASSERT_NE(none.error().as<DialError>(), nullptr);
  EXPECT_EQ(none.error().as<DialError>()->status(), 400);
}

TEST_F(WebSocketTest, TLSChecksTheCertificateAndTheHostName) {
  start(true);
  auto ok = dial(Context::background(), url("/ws/echo"), options());
  ASSERT_TRUE(ok) << ok.error().what();
  ASSERT_TRUE((*ok)->writeBinary("over tls"));
  auto got = (*ok)->read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "over tls");

  // The same server reached through a proxy by a name its certificate does
  // not carry.
  int target = std::stoi(server->baseURL().substr(server->baseURL().rfind(':') + 1));
  ConnectProxy proxy(target);
  auto o = options();
  o.proxy = transport::ProxyEnv{.httpsProxy = "127.0.0.1:" + std::to_string(proxy.port())};
  auto wrongName = dial(Context::background(), "wss://far.example:" + std::to_string(target) + "/ws/echo", o);
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().what().find("tls:"), std::string::npos) << wrongName.error().what();
  EXPECT_EQ(proxy.connectLine(), "CONNECT far.example:" + std::to_string(target) + " HTTP/1.1");

  o = options();
  o.caFile = "";
  o.caDir = "/nonexistent";
  auto untrusted = dial(Context::background(), url("/ws/echo"), o);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().what().find("tls:"), std::string::npos) << untrusted.error().what();
}

TEST_F(WebSocketTest, AProxyGetsACONNECTForTheServersAuthority) {
  start();
  int target = std::stoi(server->baseURL().substr(server->baseURL().rfind(':') + 1));
  ConnectProxy proxy(target);
  auto o = options();
  o.proxy = transport::ProxyEnv{.httpProxy = "http://user:pa%20ss@127.0.0.1:" + std::to_string(proxy.port())};
  // A name that is not loopback goes through the proxy, which alone
  // resolves it.
  std::string far = "ws://far.example:" + std::to_string(target) + "/ws/echo";
  auto c = dial(Context::background(), far, o);
  ASSERT_TRUE(c) << c.error().what();
  ASSERT_TRUE((*c)->writeBinary("tunnelled"));
  auto got = (*c)->read();
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(got->data, "tunnelled");
  EXPECT_EQ(proxy.connectLine(), "CONNECT far.example:" + std::to_string(target) + " HTTP/1.1");
  EXPECT_EQ(proxy.authorization(), "Basic dXNlcjpwYSBzcw==");  // user:pa ss
}

TEST_F(WebSocketTest, TheHandshakeLimitRunsOnTheClock) {
  std::atomic<bool> release{false};
  Listener silent([&](int c) {
    while (!release) std::this_thread::sleep_for(10ms);
    ::close(c);
  });
  auto clock = std::make_shared<FakeClock>();
  DialOptions o;
  o.clock = clock;
  o.proxy = transport::ProxyEnv{};
  std::optional<Result<std::unique_ptr<Conn>>> got;
  std::jthread dialer([&] { got = dial(Context::background(), "ws://127.0.0.1:" + std::to_string(silent.port()) + "/", o); });
  ASSERT_TRUE(clock->waitForPending(1));
  clock->advance(44s);
  clock->advance(1s);
  dialer.join();
  release = true;
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().what(), "websocket: handshake did not finish within 45s");
}

TEST_F(WebSocketTest, TheContextEndsABlockedRead) {
  start();
  auto [ctx, cancel] = withCancelCause(Context::background());
  auto c = dial(ctx, url("/ws/echo"), options());
  ASSERT_TRUE(c) << c.error().what();
  std::optional<Result<Message>> got;
  std::jthread reader([&] { got = (*c)->read(); });
  std::this_thread::sleep_for(50ms);
  cancel(errorf("interrupted"));
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().what(), "interrupted");
  EXPECT_FALSE((*c)->writeBinary("late"));
}

}  // namespace
}  // namespace kelvo::ws
