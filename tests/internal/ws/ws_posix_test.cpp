// The WebSocket dialer and connection against the emulator's WebSocket
// server: subprotocols and fields sent, messages both ways, close codes
// read exactly, a declined upgrade kept whole, TLS with host-name checks,
// the CONNECT tunnel of a proxy, the handshake limit on the clock, and the
// connection's binding to its context. A server scripted frame by frame
// checks the client's side of the protocol: frames sent with the upgrade's
// answer, pings, fragments and the faults that end a connection.
#include "internal/ws/ws.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/ws/frames.h"
#include "tests/platform/emulator.h"
#include "tests/platform/loopback.h"
#include "tests/support/support.h"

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
    // it reads until the client's close; /closenow/CODE sends kAhead
    // numbered messages and closes with CODE at once, reading nothing.
    server->route("GET", "/ws/", [this](const Request& req) -> std::optional<Reply> {
      Reply r;
      r.webSocketProtocols = {"v5.channel.k8s.io", "other"};
      std::string path = req.path;
      r.webSocket = [this, path](std::shared_ptr<WebSocketPeer> peer) {
        if (path == "/ws/sink") {
          std::vector<std::string> got;
          while (auto m = peer->read()) got.push_back(std::move(*m));
          {
            std::lock_guard lk(sinkMu);
            sunk = std::move(got);
          }
          sinkDone.notify_all();
          return;
        }
        if (path.starts_with("/ws/closenow/")) {
          for (int i = 0; i < kAhead; ++i) peer->write(std::string(1000, static_cast<char>(i)));
          peer->close(std::stoi(path.substr(13)), "closed at once");
          return;
        }
        while (auto m = peer->read()) {
          if (path == "/ws/burst") {
            for (int i = 0; i < kBurst; ++i) {
              peer->write(std::string(256 << 10, static_cast<char>(i)));
              {
                std::lock_guard lk(sinkMu);
                ++burstQueued;
              }
              sinkDone.notify_all();
            }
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
  static constexpr int kAhead = 20;
  std::unique_ptr<emulator::Server> server;
  std::mutex sinkMu;
  std::condition_variable sinkDone;
  std::optional<std::vector<std::string>> sunk;  // once the sink's reads ended
  int burstQueued = 0;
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
  {
    // Nothing is read before the server has queued more than the read-ahead
    // and its own write-behind hold (16 and 4 of these messages).
    std::unique_lock lk(sinkMu);
    ASSERT_TRUE(sinkDone.wait_for(lk, 60s, [&] { return burstQueued >= 20; }));
  }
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
  auto after = (*s)->writeBinary("after the close");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().what(), "websocket: close sent");
  s->reset();
  // The closing handshake may end before the handler has taken every
  // message read ahead for it: stopping the server then would abort its
  // reads, so the test waits for the handler's end.
  std::unique_lock lk(sinkMu);
  ASSERT_TRUE(sinkDone.wait_for(lk, 60s, [&] { return sunk.has_value(); }));
  ASSERT_EQ(sunk->size(), static_cast<std::size_t>(kBurst));
  for (int i = 0; i < kBurst; ++i) {
    EXPECT_EQ((*sunk)[i], std::string(100 << 10, static_cast<char>(i))) << i;
  }
}

// The server's end closes at once while the client writes: the client's
// writes and reads end with the server's code and reason, never with our
// answer to it, and every message the server sent before its close
// arrives first.
TEST_F(WebSocketTest, APeersCloseWhileWeWriteEndsEveryCallWithItsCode) {
  start();
  for (int code : {4401, 4429, 1000, 1011}) {
    for (int run = 0; run < 25; ++run) {
      SCOPED_TRACE(std::to_string(code) + " run " + std::to_string(run));
      auto c = dial(Context::background(), url("/ws/closenow/" + std::to_string(code)), options());
      ASSERT_TRUE(c) << c.error().what();
      std::optional<Error> refused;
      std::jthread writer([&] {
        for (;;) {
          if (auto st = (*c)->writeBinary(std::string(1000, 'w')); !st) return (void)(refused = st.error());
        }
      });
      for (int i = 0; i < kAhead; ++i) {
        auto got = (*c)->read();
        ASSERT_TRUE(got) << i << ": " << got.error().what();
        ASSERT_EQ(got->data, std::string(1000, static_cast<char>(i)));
      }
      auto end = (*c)->read();
      writer.join();
      ASSERT_FALSE(end);
      for (const Error& e : {end.error(), *refused}) {
        const auto* ce = e.as<CloseError>();
        ASSERT_NE(ce, nullptr) << e.what();
        EXPECT_EQ(ce->code(), code);
        EXPECT_EQ(ce->reason(), "closed at once");
      }
    }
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
  ASSERT_TRUE(got) << got.error().what();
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

// A certificate the client must refuse reads the same on the WebSocket
// road (exec, attach, port-forward, ssh) as on the HTTPS one: the cause
// named, in the same words, and both carry the verification's mark.
TEST(WebSocketTLS, ARefusedCertificateReadsAsOnTheHTTPSRoad) {
  using emulator::CertificateFlaw;
  struct Case {
    CertificateFlaw flaw;
    std::string text;
  } cases[] = {
      {CertificateFlaw::kUnknownAuthority,
       "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
      {CertificateFlaw::kOtherHost, "tls: failed to verify certificate: x509: certificate is not valid for 127.0.0.1"},
      {CertificateFlaw::kExpired, "tls: failed to verify certificate: SSL certificate problem: certificate has expired"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    emulator::Options so;
    so.tls = true;
    so.certificateFlaw = tc.flaw;
    auto server = emulator::Server::start(so);
    ASSERT_TRUE(server) << server.error().what();

    transport::CurlOptions co;
    co.proxy = transport::ProxyEnv{};
    co.caFile = (*server)->caFile();
    transport::Request req;
    req.url = (*server)->baseURL() + "/version";
    auto https = transport::newCurlTransport(co)->roundTrip(req);
    ASSERT_FALSE(https);
    EXPECT_EQ(https.error().what(), tc.text);
    EXPECT_TRUE(https.error().is(transport::errCertificateVerify()));

    DialOptions wo;
    wo.proxy = transport::ProxyEnv{};
    wo.caFile = (*server)->caFile();
    auto wss = dial(Context::background(), (*server)->baseURL() + "/ws/echo", wo);
    ASSERT_FALSE(wss);
    EXPECT_EQ(wss.error().what(), tc.text);
    EXPECT_TRUE(wss.error().is(transport::errCertificateVerify()));
    (*server)->stop();
  }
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
  // Takes the request and says nothing until the client has gone.
  Listener silent([&](int c) {
    char buf[4096];
    while (::read(c, buf, sizeof buf) > 0) {
    }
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
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().what(), "websocket: handshake did not finish within 45s");
}

TEST_F(WebSocketTest, TheContextEndsABlockedRead) {
  start();
  auto [ctx, cancel] = withCancelCause(Context::background());
  auto c = dial(ctx, url("/ws/echo"), options());
  ASSERT_TRUE(c) << c.error().what();
  // The reader takes the echo, then waits for a message that never comes.
  ASSERT_TRUE((*c)->writeBinary("once"));
  std::promise<void> echoed;
  std::optional<Result<Message>> got;
  std::jthread reader([&] {
    auto first = (*c)->read();
    echoed.set_value();
    if (first) got = (*c)->read();
  });
  echoed.get_future().wait();
  cancel(errorf("interrupted"));
  reader.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().what(), "interrupted");
  EXPECT_FALSE((*c)->writeBinary("late"));
}

// The server's side of a connection, written by hand: the upgrade's answer
// and raw frames.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(int fd) : fd_(fd) {}

  // Reads the upgrade request and answers 101, followed at once by
  // `after` in the same write.
  bool accept(const std::string& after = {}) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd_, &c, 1) == 1) head += c;
    auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return false;
    std::string key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
    std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char accept[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept), digest, sizeof digest);
    return writeAll("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + std::string(accept) + "\r\n\r\n" + after);
  }

  // One frame as a server would send it, or masked with a four-byte key
  // as a client sends it (and no server may).
  static std::string frame(int opcode, std::string_view payload, bool fin = true, std::string_view key = {}) {
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    unsigned char m = key.empty() ? 0 : 0x80;
    if (payload.size() < 126) {
      f += static_cast<char>(m | payload.size());
    } else if (payload.size() <= 0xffff) {
      f += static_cast<char>(m | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    } else {
      f += static_cast<char>(m | 127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((payload.size() >> shift) & 0xff);
    }
    f += key;
    for (std::size_t i = 0; i < payload.size(); ++i) f += key.empty() ? payload[i] : static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
  }

  bool writeAll(const std::string& bytes) {
    return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // The client's next frame, unmasked: opcode and payload.
  std::optional<std::pair<int, std::string>> next() {
    unsigned char h[2];
    if (!readAll(h, 2) || !(h[1] & 0x80)) return std::nullopt;
    std::size_t n = h[1] & 0x7f;
    if (n == 126) {
      unsigned char l[2];
      if (!readAll(l, 2)) return std::nullopt;
      n = l[0] << 8 | l[1];
    }
    unsigned char key[4];
    std::string payload(n, '\0');
    if (!readAll(key, 4) || !readAll(payload.data(), n)) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
    return std::make_pair(h[0] & 0x0f, payload);
  }

 private:
  bool readAll(void* to, std::size_t n) {
    auto* p = static_cast<char*>(to);
    while (n > 0) {
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_;
};

DialOptions plainOptions() {
  DialOptions o;
  o.proxy = transport::ProxyEnv{};
  return o;
}

TEST(WebSocketFrames, PingsFragmentsAndACloseWithoutCode) {
  std::optional<std::pair<int, std::string>> pong1, pong2, closeAnswer;
  {
    Listener server([&](int fd) {
      ScriptedPeer peer(fd);
      // A message that came with the answer, then a ping.
      if (!peer.accept(ScriptedPeer::frame(2, "with the answer") + ScriptedPeer::frame(9, "p1"))) return;
      pong1 = peer.next();
      // A text message in two fragments with a ping between them.
      peer.writeAll(ScriptedPeer::frame(1, "hel", false) + ScriptedPeer::frame(9, "p2") + ScriptedPeer::frame(0, "lo"));
      pong2 = peer.next();
      peer.writeAll(ScriptedPeer::frame(8, ""));
      closeAnswer = peer.next();
      ::close(fd);
    });
    auto c = dial(Context::background(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/", plainOptions());
    ASSERT_TRUE(c) << c.error().what();
    auto first = (*c)->read();
    ASSERT_TRUE(first) << first.error().what();
    EXPECT_TRUE(first->binary);
    EXPECT_EQ(first->data, "with the answer");
    auto second = (*c)->read();
    ASSERT_TRUE(second) << second.error().what();
    EXPECT_FALSE(second->binary);
    EXPECT_EQ(second->data, "hello");
    auto end = (*c)->read();
    ASSERT_FALSE(end);
    ASSERT_NE(end.error().as<CloseError>(), nullptr) << end.error().what();
    EXPECT_EQ(end.error().as<CloseError>()->code(), kCloseNoStatus);
    c->reset();
  }
  ASSERT_TRUE(pong1 && pong2 && closeAnswer);
  EXPECT_EQ(*pong1, std::make_pair(10, std::string("p1")));
  EXPECT_EQ(*pong2, std::make_pair(10, std::string("p2")));
  // A close without a code is answered 1000.
  EXPECT_EQ(*closeAnswer, std::make_pair(8, std::string("\x03\xe8", 2)));
}

// Our close while the peer writes without pause: the peer reads every
// message written before it, then our close with our code and reason; our
// writes from then on are refused as our close's, and the close ends once
// the peer's answer comes through what it wrote meanwhile.
TEST(WebSocketFrames, OurCloseWhileThePeerWritesEndsWithOurCode) {
  constexpr int kMessages = 30;
  for (int run = 0; run < 25; ++run) {
    SCOPED_TRACE(run);
    std::vector<std::string> got;
    std::optional<std::pair<int, std::string>> close;
    {
      Listener server([&](int fd) {
        ScriptedPeer peer(fd);
        if (!peer.accept()) return;
        std::atomic<bool> stop{false};
        std::jthread flood([&] {
          const std::string f = ScriptedPeer::frame(2, std::string(8000, 'p'));
          while (!stop && peer.writeAll(f)) {
          }
        });
        while (auto f = peer.next()) {
          if (f->first == 8) {
            close = f;
            break;
          }
          got.push_back(f->second);
        }
        stop = true;
        flood.join();
        if (close) peer.writeAll(ScriptedPeer::frame(8, close->second));
        ::close(fd);
      });
      auto c = dial(Context::background(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/", plainOptions());
      ASSERT_TRUE(c) << c.error().what();
      for (int i = 0; i < kMessages; ++i) ASSERT_TRUE((*c)->writeBinary(std::string(1000, static_cast<char>(i))));
      ASSERT_TRUE((*c)->close(4321, "ours"));
      auto after = (*c)->writeBinary("after our close");
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().what(), "websocket: close sent");
      c->reset();
    }
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kMessages));
    for (int i = 0; i < kMessages; ++i) EXPECT_EQ(got[i], std::string(1000, static_cast<char>(i))) << i;
    ASSERT_TRUE(close);
    EXPECT_EQ(close->second, std::string("\x10\xe1ours", 6));  // 4321
  }
}

// The server's end reads a client's frames, each fragment masked with a
// key of its own, a ping between them: the messages come whole and as sent.
TEST(WebSocketFrames, TheServersEndUnmasksEachFragmentWithItsKey) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto masked = [](int opcode, std::string_view payload, bool fin, std::string_view key) {
    return ScriptedPeer::frame(opcode, payload, fin, key);
  };
  std::string big(40000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  auto channel = detail::socketChannel(sv[1], nullptr, true);
  detail::Frames frames(*channel, detail::Frames::Role::kServer, 1 << 20);
  std::string wire = masked(2, std::string_view(big).substr(0, 1001), false, "\x11\x22\x33\x44") +
                     masked(9, "p", true, "\x55\x66\x77\x88") +
                     masked(0, std::string_view(big).substr(1001, 30000), false, "\x9a\xbc\xde\xf0") +
                     masked(0, std::string_view(big).substr(31001), true, "\x01\x02\x03\x04") +
                     masked(1, "h\xc3", false, "\xa1\xb2\xc3\xd4") + masked(0, "\xa9llo", true, "\x0f\x0e\x0d\x0c") +
                     masked(2, "", true, "\x12\x34\x56\x78");
  ASSERT_EQ(::write(sv[0], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  auto first = frames.read();
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_TRUE(first->binary);
  EXPECT_TRUE(first->data == big);
  auto second = frames.read();
  ASSERT_TRUE(second) << second.error().what();
  EXPECT_FALSE(second->binary);
  EXPECT_EQ(second->data, "h\xc3\xa9llo");
  auto third = frames.read();
  ASSERT_TRUE(third) << third.error().what();
  EXPECT_EQ(third->data, "");
  // The ping's answer, unmasked as a server sends it.
  char pong[3];
  ASSERT_EQ(::read(sv[0], pong, sizeof pong), 3);
  EXPECT_EQ(std::string(pong, 3), "\x8a\x01p");
  frames.retire();
  ::close(sv[0]);
}

// A channel over one end of a socket pair that notes which thread read
// each run of bytes and which sent each frame.
class WatchedChannel final : public detail::Channel {
 public:
  explicit WatchedChannel(int fd) : inner_(detail::socketChannel(fd, nullptr, true)) {}
  std::optional<detail::IOError> readSome(char* to, std::size_t n, std::size_t& got) override {
    auto e = inner_->readSome(to, n, got);
    std::lock_guard lk(mu_);
    if (!e) readers_.push_back(std::this_thread::get_id());
    return e;
  }
  std::size_t pending(std::size_t enough) override { return inner_->pending(enough); }
  bool sealing() const override { return false; }
  std::optional<detail::IOError> seal(std::span<const std::string_view> pieces, std::string& wire) override {
    return inner_->seal(pieces, wire);
  }
  std::optional<detail::IOError> send(std::span<const std::string_view> pieces) override {
    {
      std::lock_guard lk(mu_);
      senders_.push_back(std::this_thread::get_id());
    }
    return inner_->send(pieces);
  }
  void shutdownSend() override { inner_->shutdownSend(); }
  void abort(bool drop) override { inner_->abort(drop); }

  std::vector<std::thread::id> readers() {
    std::lock_guard lk(mu_);
    return readers_;
  }
  std::vector<std::thread::id> senders() {
    std::lock_guard lk(mu_);
    return senders_;
  }

 private:
  std::unique_ptr<detail::Channel> inner_;
  std::mutex mu_;
  std::vector<std::thread::id> readers_, senders_;
};

// A peer without a socket: it sends `count` copies of one frame and then
// `tail`, as fast as they are read, then waits for the end. What the client
// sends is taken as it comes, or once let go while sends are held (a peer
// that reads nothing).
class FloodChannel final : public detail::Channel {
 public:
  FloodChannel(std::string frame, std::size_t count, std::string tail)
      : frame_(std::move(frame)), flood_(frame_.size() * count), tail_(std::move(tail)) {}
  std::optional<detail::IOError> readSome(char* to, std::size_t n, std::size_t& got) override {
    if (reader_ == 0) reader_ = testsupport::threadId();
    std::size_t at = served_, total = flood_ + tail_.size();
    if (at == total) {
      std::unique_lock lk(mu_);
      changed_.wait(lk, [&] { return aborted_; });
      return detail::IOError{detail::IOError::kAborted, ""};
    }
    got = std::min(n, total - at);
    for (std::size_t i = 0; i < got; ++i, ++at) to[i] = at < flood_ ? frame_[at % frame_.size()] : tail_[at - flood_];
    served_ = at;
    return std::nullopt;
  }
  bool sealing() const override { return false; }
  std::optional<detail::IOError> seal(std::span<const std::string_view>, std::string&) override {
    return detail::IOError{};
  }
  std::optional<detail::IOError> send(std::span<const std::string_view> pieces) override {
    std::unique_lock lk(mu_);
    changed_.wait(lk, [&] { return aborted_ || !held_; });
    if (aborted_) return detail::IOError{detail::IOError::kAborted, ""};
    ++sent_[static_cast<unsigned char>(pieces[0][0]) & 0x0f];  // one frame a send
    return std::nullopt;
  }
  void shutdownSend() override {}
  void abort(bool) override {
    std::lock_guard lk(mu_);
    aborted_ = true;
    changed_.notify_all();
  }

  void holdSends(bool held) {
    std::lock_guard lk(mu_);
    held_ = held;
    changed_.notify_all();
  }
  // The thread that reads, once it has; the frames of the flood it read.
  pid_t reader() const { return reader_; }
  std::size_t framesRead() const { return std::min<std::size_t>(served_, flood_) / frame_.size(); }
  // The frames sent with opcode.
  int sent(int opcode) {
    std::lock_guard lk(mu_);
    return sent_[opcode];
  }

 private:
  const std::string frame_;
  const std::size_t flood_;
  const std::string tail_;
  std::atomic<pid_t> reader_{0};
  std::atomic<std::size_t> served_{0};
  std::mutex mu_;
  std::condition_variable changed_;
  bool aborted_ = false, held_ = false;
  int sent_[16] = {};
};

// A flood of empty or one-byte messages that nobody takes: the reader reads
// ahead until what it keeps (each message's bookkeeping with its bytes)
// reaches its bound, and then waits, however many more the peer has. Taken,
// the messages make room again, and all of them come, then the close.
TEST(WebSocketFrames, AFloodOfTinyMessagesFillsTheReadAheadAsLargeOnesDo) {
  constexpr std::size_t kFlood = 400000;
  for (const std::string payload : {"", "x"}) {
    SCOPED_TRACE(payload.size());
    FloodChannel channel(ScriptedPeer::frame(2, payload), kFlood, ScriptedPeer::frame(8, "\x03\xe8"));
    detail::Frames frames(channel, detail::Frames::Role::kClient, detail::Frames::Reads::kAhead, 1 << 20);
    ASSERT_TRUE(testsupport::waitUntil([&] { return channel.reader() != 0; }));
    // Waiting, and no frame read since it was last seen waiting.
    for (std::size_t before = SIZE_MAX; before != channel.framesRead();) {
      before = channel.framesRead();
      ASSERT_TRUE(testsupport::waitUntilBlockedIn(channel.reader(), SYS_futex))
          << "the reader never waited; it read " << channel.framesRead() << " messages";
    }
    EXPECT_LT(channel.framesRead(), kFlood / 4);

    Message m;
    for (std::size_t i = 0; i < kFlood; ++i) {
      if (!frames.read(m) || m.data != payload) FAIL() << "message " << i;
    }
    auto end = frames.read();
    ASSERT_FALSE(end);
    ASSERT_NE(end.error().as<CloseError>(), nullptr) << end.error().what();
    EXPECT_EQ(end.error().as<CloseError>()->code(), kCloseNormal);
    frames.retire();
  }
}

// A peer that pings without pause and reads nothing of ours: its pings are
// read (the message after them comes), and the answers kept for it are
// bounded as the frames a caller writes are, not one for every ping.
TEST(WebSocketFrames, APeerThatPingsAndReadsNothingGetsBoundedAnswers) {
  constexpr std::size_t kPings = 200000;
  FloodChannel channel(ScriptedPeer::frame(9, ""), kPings,
                       ScriptedPeer::frame(2, "after the pings") + ScriptedPeer::frame(8, "\x03\xe8"));
  channel.holdSends(true);
  detail::Frames frames(channel, detail::Frames::Role::kClient, detail::Frames::Reads::kAhead, 1 << 20);
  auto after = frames.read();
  ASSERT_TRUE(after) << after.error().what();
  EXPECT_EQ(after->data, "after the pings");
  // Let go, the answers kept go out before the answer to the close.
  channel.holdSends(false);
  auto end = frames.read();
  ASSERT_FALSE(end);
  ASSERT_NE(end.error().as<CloseError>(), nullptr) << end.error().what();
  EXPECT_EQ(channel.sent(8), 1);
  EXPECT_GE(channel.sent(10), 1);
  EXPECT_LT(channel.sent(10), static_cast<int>(kPings / 4));
  frames.retire();
}

// A message on its own crosses a client's connection on its caller's
// thread: a small write is sent by the writing thread itself, and a read
// that nothing was read ahead for reads the socket itself, so neither waits
// for a thread of the connection to wake. Larger writes still leave from
// the writer thread, in order; a stream the caller finds at hand is read
// ahead for it by the reader thread, and callers reading at once take turns.
TEST(WebSocketFrames, AMessageOnItsOwnCrossesOnItsCallersThread) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  WatchedChannel channel(sv[1]);
  detail::Frames frames(channel, detail::Frames::Role::kClient, 1 << 20);
  ScriptedPeer peer(sv[0]);
  const auto me = std::this_thread::get_id();

  const std::string big(40000, 'b');
  ASSERT_TRUE(frames.writeBinary("k"));
  ASSERT_EQ(channel.senders().size(), 1u);  // sent before the write returned
  EXPECT_EQ(channel.senders()[0], me);
  ASSERT_TRUE(frames.writeBinary(big));
  ASSERT_TRUE(frames.writeBinary("after"));
  for (const std::string& want : {std::string("k"), big, std::string("after")}) {
    auto f = peer.next();
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, std::make_pair(2, want));
  }
  ASSERT_GE(channel.senders().size(), 3u);
  EXPECT_NE(channel.senders()[1], me);

  // The first message may find the reader thread reading ahead for a
  // caller that had not come yet; from then on the caller reads: it waits
  // in poll(2) on the socket itself, not for another thread.
  ASSERT_TRUE(peer.writeAll(ScriptedPeer::frame(2, "first")));
  std::promise<pid_t> tid;
  std::optional<Result<Message>> first, second;
  std::thread::id callerId;
  std::jthread caller([&] {
    tid.set_value(testsupport::threadId());
    callerId = std::this_thread::get_id();
    first = frames.read();
    second = frames.read();
  });
  ASSERT_TRUE(testsupport::waitUntilBlockedIn(tid.get_future().get(), testsupport::kPollCall));
  ASSERT_TRUE(peer.writeAll(ScriptedPeer::frame(2, "second")));
  caller.join();
  ASSERT_TRUE(first && *first) << (first ? first->error().what() : "");
  EXPECT_EQ((*first)->data, "first");
  ASSERT_TRUE(second && *second) << (second ? second->error().what() : "");
  EXPECT_EQ((*second)->data, "second");
  EXPECT_EQ(channel.readers().back(), callerId);

  // Two callers at once: one reads for itself, the other waits and reads
  // the next message once the first is done.
  std::vector<std::string> both(2);
  {
    std::jthread a([&] { both[0] = frames.read().value_or(Message{}).data; });
    std::jthread b([&] { both[1] = frames.read().value_or(Message{}).data; });
    ASSERT_TRUE(peer.writeAll(ScriptedPeer::frame(2, "one of two")));
    ASSERT_TRUE(peer.writeAll(ScriptedPeer::frame(2, "two of two")));
  }
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"one of two", "two of two"}));

  // Four messages at once: the caller reads the first and finds the rest at
  // hand; the reader thread reads them while the caller is away (or all of
  // them, when the caller was away for long before it came to read).
  std::string stream;
  for (int i = 0; i < 4; ++i) stream += ScriptedPeer::frame(2, std::string(40000, static_cast<char>('0' + i)));
  std::size_t before = channel.readers().size();
  ASSERT_TRUE(peer.writeAll(stream));
  auto one = frames.read();
  ASSERT_TRUE(one) << one.error().what();
  EXPECT_EQ(one->data, std::string(40000, '0'));
  ASSERT_TRUE(testsupport::waitUntil([&] {
    auto r = channel.readers();
    return std::any_of(r.begin() + static_cast<std::ptrdiff_t>(before), r.end(), [&](auto id) { return id != me; });
  }));
  for (int i = 1; i < 4; ++i) {
    auto m = frames.read();
    ASSERT_TRUE(m) << m.error().what();
    EXPECT_EQ(m->data, std::string(40000, static_cast<char>('0' + i)));
  }
  frames.retire();
  ::close(sv[0]);
}

// Messages of a megabyte and more, one after the other, are read into the
// buffers of those taken before them: none after the first few is a fresh
// allocation (which would be as long as its message, and cost its pages
// and their zeroing on every message).
TEST(WebSocketFrames, LargeMessagesTakeTheBuffersOfThoseBeforeThem) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  auto channel = detail::socketChannel(sv[1], nullptr, true);
  detail::Frames frames(*channel, detail::Frames::Role::kClient, 4u << 20);
  ScriptedPeer peer(sv[0]);
  const std::size_t sizes[] = {1536u << 10, 1228u << 10, 1331u << 10};
  constexpr int kMessages = 24;
  std::counting_semaphore<kMessages> taken(0);
  std::jthread server([&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!peer.writeAll(ScriptedPeer::frame(2, std::string(sizes[i % 3], static_cast<char>('a' + i))))) return;
      taken.acquire();  // one message at a time: each finds the last one's buffer back
    }
  });
  Message m;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(frames.read(m)) << i;
    ASSERT_EQ(m.data, std::string(sizes[i % 3], static_cast<char>('a' + i))) << i;
    if (i >= 4) {
      EXPECT_GE(m.data.capacity(), sizes[0]) << "message " << i << " had a buffer of its own";
    }
    taken.release();
  }
  server.join();
  frames.retire();
  ::close(sv[0]);
}

// A frame no server may send ends the read with the fault, and the client
// closes with the code for it.
TEST(WebSocketFrames, FaultsOfTheServersFrames) {
  struct Case {
    std::string name;
    std::string frames;
    std::string text;
    int code;
  } cases[] = {
      {"masked", ScriptedPeer::frame(2, "x", true, std::string_view("\0\0\0\0", 4)), "The WebSocket frame was masked", 1002},
      {"reserved opcode", ScriptedPeer::frame(3, "x"), "The WebSocket frame contained an illegal opcode", 1002},
      {"reserved bits", std::string("\xc2\x01x", 3), "The WebSocket frame contained illegal reserved bits", 1002},
      {"continuation first", ScriptedPeer::frame(0, "x"), "The WebSocket continuation frame was unexpected", 1002},
      {"fragmented ping", ScriptedPeer::frame(9, "x", false), "The WebSocket control frame was fragmented", 1002},
      {"long ping", ScriptedPeer::frame(9, std::string(126, 'p')), "The WebSocket control frame size was invalid", 1002},
      {"a close code of 1005", ScriptedPeer::frame(8, std::string("\x03\xed", 2)),
       "The WebSocket close frame reason code was invalid", 1002},
      {"text that is no UTF-8", ScriptedPeer::frame(1, "\xc3\x28"), "The WebSocket frame payload was not valid utf8",
       1007},
      {"a surrogate in text", ScriptedPeer::frame(1, "a\xed\xa0\x80"), "The WebSocket frame payload was not valid utf8",
       1007},
      {"an overlong form in text", ScriptedPeer::frame(1, "\xc0\xaf"), "The WebSocket frame payload was not valid utf8",
       1007},
      {"text cut inside a sequence", ScriptedPeer::frame(1, "\xe2\x82"), "The WebSocket frame payload was not valid utf8",
       1007},
      {"a close reason that is no UTF-8", ScriptedPeer::frame(8, std::string("\x03\xe8\xf4\x90\x80\x80", 6)),
       "The WebSocket close frame payload was not valid utf8", 1002},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::optional<std::pair<int, std::string>> answer;
    {
      Listener server([&](int fd) {
        ScriptedPeer peer(fd);
        if (peer.accept(tc.frames)) answer = peer.next();
        ::close(fd);
      });
      auto c = dial(Context::background(), "ws://127.0.0.1:" + std::to_string(server.port()) + "/", plainOptions());
      ASSERT_TRUE(c) << c.error().what();
      auto got = (*c)->read();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().what(), "websocket: read: " + tc.text);
      EXPECT_FALSE((*c)->writeBinary("after the fault"));
      c->reset();
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, 8);
    ASSERT_GE(answer->second.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(answer->second[0]) << 8 | static_cast<unsigned char>(answer->second[1]),
              tc.code);
  }
}

}  // namespace
}  // namespace kelvo::ws
