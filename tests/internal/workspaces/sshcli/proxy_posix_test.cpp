/*
 * Drives Proxy::Run over real loopback sockets against a gateway scripted frame by frame. A
 * Gateway accepts connections on its own thread and hands each to the test's script as a
 * GatewayConn, with the attempt's number, so a script can refuse first and accept later. ProxyRun
 * holds the client's side: a pipe as input, watched writers for output and status, and a sleep
 * that records the waits. Tests about time put a FakeClock in the proxy and run it on a second
 * thread while they advance the clock. A script has to return before its Gateway can be destroyed,
 * because the destructor joins the thread.
 */
#include "internal/workspaces/sshcli/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "internal/base/clock.h"
#include "internal/base/io.h"
#include "tests/support/support.h"

namespace kelvo::sshcli {
namespace {

using namespace std::chrono_literals;

// One connection to the scripted gateway, with blocking helpers that write
// the gateway's side of HTTP and WebSocket frames by hand, so that nothing
// of the client's own WebSocket code answers the client.
class GatewayConn {
 public:
  // Takes over the descriptor, which the destructor closes.
  explicit GatewayConn(int fd) : fd_(fd) {}
  ~GatewayConn() { drop(); }

  // The request head, up to and including the empty line.
  std::string request() {
    // A read may run past the head into the first frame; those bytes stay in head_ until readFull
    // moves them out. Once the empty line is there, a further call returns without touching the
    // socket, so header() can be called again and again.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char buf[1024];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      head_.append(buf, static_cast<std::size_t>(n));
    }
    return head_;
  }
  std::string header(std::string_view name) {
    std::string h = request();
    // The search runs on a lower-case copy because header names ignore case, while the value is
    // cut from the original so that a token keeps its case. Lowering goes byte by byte, so offsets
    // agree in both.
    std::string lower = h;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so a name that merely
    // ends in the same letters does not match.
    std::string key = "\r\n" + std::string(name) + ":";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find(key);
    if (at == std::string::npos) return "";
    auto start = at + key.size();
    auto end = h.find("\r\n", start);
    std::string v = h.substr(start, end - start);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; SIGPIPE would end the whole test program.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void refuse(int status, std::string_view reason, std::string_view body, std::string_view extra = {}) {
    // The request is read first, because closing a socket with unread input can reset the
    // connection and lose the answer. Lines in `extra` have to bring their own "\r\n".
    request();
    send("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body));
  }
  // The upgrade's answer, followed in the same write by `after`.
  void accept(std::string_view after = {}) {
    // The handshake's proof from the WebSocket standard: the client's key joined to a fixed GUID,
    // hashed with SHA-1 and written in base64. The 20 bytes of hash become 28 characters and a
    // terminating zero, which b64 has room for.
    std::string key = header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char sha[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), sha);
    char b64[64];
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64), sha, SHA_DIGEST_LENGTH);
    send(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
         "Sec-WebSocket-Accept: " + b64 + "\r\n\r\n" + std::string(after));
  }
  static std::string frameBytes(int opcode, std::string_view payload) {
    // 0x80 marks the final frame of a message, so each call makes a whole message. Frames from a
    // server are not masked, so the length byte keeps its high bit clear.
    std::string f(1, static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f += static_cast<char>(payload.size());
    } else {
      // 126 announces a length in the next two bytes, high byte first: 300 is sent as 126, 1, 44.
      // The eight-byte form is not written, so payloads have to stay below 65536 bytes.
      f += static_cast<char>(126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    f.append(payload);
    return f;
  }
  // A close frame; code 1005: one without a code.
  static std::string closeBytes(int code) {
    // 1005 stands for a missing code and may not be sent itself, so it becomes an empty payload.
    // Other codes take two bytes, high byte first: 1000 is 0x03 0xe8.
    if (code == ws::kCloseNoStatus) return frameBytes(8, "");
    return frameBytes(8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)});
  }
  void frame(int opcode, std::string_view payload) { send(frameBytes(opcode, payload)); }
  void close(int code) { send(closeBytes(code)); }
  void closeWithoutCode() { close(ws::kCloseNoStatus); }

  struct Message {
    int opcode = -1;  // -1: the connection ended
    std::string data;
  };
  // The next whole message (control frames are messages of their own).
  Message read() {
    Message m;
    for (;;) {
      unsigned char h[2];
      // A connection that ends inside a message gives the default Message, opcode -1, and the part
      // already read is dropped.
      if (!readFull(h, 2)) return {};
      int opcode = h[0] & 0x0f;
      std::uint64_t len = h[1] & 0x7f;
      // Up to 125 the seven bits are the length itself; 126 means that two bytes follow and 127
      // eight, high byte first.
      if (len == 126 || len == 127) {
        unsigned char ext[8];
        int n = len == 126 ? 2 : 8;
        if (!readFull(ext, n)) return {};
        len = 0;
        for (int i = 0; i < n; ++i) len = len << 8 | ext[i];
      }
      // A zero mask leaves the payload unchanged under the XOR below, so masked and unmasked
      // frames share one path.
      unsigned char mask[4] = {0, 0, 0, 0};
      if ((h[1] & 0x80) && !readFull(mask, 4)) return {};
      std::string payload(len, '\0');
      if (len > 0 && !readFull(reinterpret_cast<unsigned char*>(payload.data()), len)) return {};
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
      // A continuation frame has opcode 0, so the message keeps the opcode of its first frame
      // while the payloads are joined.
      if (opcode != 0) m.opcode = opcode;
      m.data += payload;
      if (h[0] & 0x80) return m;
    }
  }
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second drop harmless: a script may end the connection itself and the destructor
    // still runs later. Reads after it fail at once.
    fd_ = -1;
  }

 private:
  bool readFull(unsigned char* p, std::size_t n) {
    // Bytes that came with the request head belong to the first frame.
    std::size_t body = head_.find("\r\n\r\n");
    if (body != std::string::npos && head_.size() > body + 4) {
      std::string extra = head_.substr(body + 4);
      // Cuts head_ back to the head alone, so the surplus is moved just once and header() still
      // works after frames have been read.
      head_.resize(body + 4);
      pending_ += extra;
    }
    while (n > 0) {
      // Bytes already taken from the socket come before new ones, or the frames would be read out
      // of order.
      if (!pending_.empty()) {
        std::size_t k = std::min(n, pending_.size());
        std::memcpy(p, pending_.data(), k);
        pending_.erase(0, k);
        p += k;
        n -= k;
        continue;
      }
      ssize_t r = ::read(fd_, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_;
  std::string head_, pending_;
};

// A loopback gateway that runs script(connection, attempt) for each
// connection, one after the other.
class Gateway {
 public:
  using Script = std::function<void(GatewayConn&, int attempt)>;
  // The port is left at 0, so the system picks a free one and getsockname tells which. The socket
  // is listening before the thread starts, so a client may connect as soon as the constructor
  // returns.
  explicit Gateway(Script script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int attempt = 0;; ++attempt) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The destructor's shutdown makes the blocked accept fail, which ends the thread.
        if (c < 0) return;
        // Lives for one turn of the loop: when the script returns, the connection closes, and only
        // then is the next one accepted.
        GatewayConn conn(c);
        script_(conn, attempt);
      }
    });
  }
  ~Gateway() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Waits for a script that is still running, so a script blocked on a promise has to be
    // released first.
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/apis/kelvo.dev/v1/namespaces/ml/workspaces/lab/ssh"; }

 private:
  Script script_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Input that stays open until the test ends it, as OpenSSH's pipe does.
class PipeInput final : public Reader {
 public:
  PipeInput() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      r_ = p[0];
      w_ = p[1];
    }
  }
  ~PipeInput() override {
    end();
    ::close(r_);
  }
  Result<std::size_t> read(char* buf, std::size_t n) override { return FdReader(r_).read(buf, n); }
  int fd() const override { return r_; }
  void feed(std::string_view s) { (void)FdWriter(w_).write(s); }
  void end() {
    // Both ProxyRun's destructor and this class's own call end(). The lock and the -1 see to it
    // that the descriptor is closed once, since its number could by then belong to another file.
    std::lock_guard lk(mu_);
    if (w_ >= 0) ::close(w_);
    w_ = -1;
  }

 private:
  std::mutex mu_;
  int r_ = -1, w_ = -1;
};

struct ProxyRun {
  Proxy proxy;
  std::shared_ptr<PipeInput> input = std::make_shared<PipeInput>();
  std::shared_ptr<testsupport::WatchedWriter> output = std::make_shared<testsupport::WatchedWriter>();
  testsupport::WatchedWriter status;
  std::vector<Duration> sleeps;

  ProxyRun() {
    proxy.Status = &status;
    proxy.Dialer = ws::DialOptions{};
    proxy.Dialer->proxy = transport::ProxyEnv{};
    // Returns at once and notes the duration, so tests can check the waits without spending them.
    // The lambda holds `this`, so a ProxyRun must stay where it was built.
    proxy.Sleep = [this](const Context&, Duration d) -> kelvo::Status {
      sleeps.push_back(d);
      return {};
    };
  }
  ~ProxyRun() { input->end(); }
  kelvo::Status run(const Gateway& g, std::shared_ptr<Reader> in = nullptr) {
    return proxy.Run(Context::background(), g.url(), "tok-1", in ? in : input, output);
  }
};

TEST(Proxy, WaitsOutTwo503sWithOneNoticeThenCarriesTheSession) {
  std::string auth, agent, protocols;
  Gateway g([&](GatewayConn& c, int attempt) {
    // Neither refusal has a Retry-After, so each is followed by the default wait of two seconds.
    // The third attempt, number 2, is accepted.
    if (attempt < 2) return c.refuse(503, "Service Unavailable", R"({"message":"Workspace lab is starting."})");
    auth = c.header("Authorization");
    agent = c.header("User-Agent");
    protocols = c.header("Sec-WebSocket-Protocol");
    c.accept();
    auto m = c.read();
    c.frame(2, "echo:" + m.data);
    c.close(1000);
    // Keeps the socket open until the client answers the close or hangs up; returning right away
    // would drop the connection under it.
    c.read();
  });
  ProxyRun r;
  r.input->feed("SSH-2.0-test\r\n");
  auto st = r.run(g);
  ASSERT_TRUE(st) << st.error().what();
  // Two refusals but one notice: the message loses its full stop before "; waiting...", and
  // "ready." completes the line once the connection stands.
  EXPECT_EQ(r.status.str(), "kelvo: Workspace lab is starting; waiting... ready.\n");
  EXPECT_EQ(r.sleeps, (std::vector<Duration>{2s, 2s}));
  EXPECT_EQ(r.output->str(), "echo:SSH-2.0-test\r\n");
  // Exactly one header of the program's own, and no subprotocol.
  EXPECT_EQ(auth, "Bearer tok-1");
  EXPECT_EQ(agent, "");
  EXPECT_EQ(protocols, "");
}

TEST(Proxy, RetryAfterIsWholeSecondsClampedToThirty) {
  struct Case {
    std::string value;
    Duration want;
  } cases[] = {
      {"", 2s}, {"120", 30s}, {"30", 30s}, {"31", 30s}, {"0", 0s}, {" 7 ", 7s}, {"-1", 2s},
      {"Wed, 21 Oct 2026 07:28:00 GMT", 2s}, {"1.5", 2s}, {"99999999999999999999999", 30s},
  };
  // Whole numbers are trimmed and capped at 30 seconds, even one too long for an integer. A
  // negative number, a date or a fraction falls back to two seconds.
  for (const auto& tc : cases) {
    transport::Header h;
    // The empty case stands for a header that is absent, not for one with an empty value.
    if (!tc.value.empty()) h.set("Retry-After", tc.value);
    EXPECT_EQ(retryAfter(h), tc.want) << tc.value;
  }
}

TEST(Proxy, RefusalsAreReadFromTheirBodies) {
  std::string big(100 * 1024, 'x');
  struct Case {
    int status;
    std::string reason, body;
    std::string code, message;
  } cases[] = {
      {404, "Not Found", R"({"reason":"NotFound","message":"top","error":{"code":"workspace_missing","message":"no lab"}})",
       "workspace_missing", "no lab"},
      {403, "Forbidden", R"({"code":"denied","message":"not yours"})", "denied", "not yours"},
      {403, "Forbidden", R"({"reason":"Forbidden","code":"denied","message":"m"})", "Forbidden", "m"},
      {403, "Forbidden", R"({"code":403,"message":"m"})", "", "m"},
      {403, "Forbidden", R"({"error":{"code":"","message":""},"message":"kept"})", "", "kept"},
      {502, "Bad Gateway", "  upstream down\n", "", "upstream down"},
      {502, "Bad Gateway", R"({"message":7})", "", R"({"message":7})"},
      {503, "Service Unavailable", "", "", "gateway answered 503 Service Unavailable"},
      {500, "Internal Server Error", big, "", big.substr(0, 64 * 1024)},
  };
  // Non-empty fields of the "error" object win over those at the top, and there "reason" wins over
  // "code". A code that is not a string is ignored. Without a usable message the trimmed body
  // serves, cut to 64 KiB, and for an empty body the status line.
  for (const auto& tc : cases) {
    APIError e = readRefusal(ws::DialError(tc.status, tc.reason, {}, tc.body));
    EXPECT_EQ(e.Status, tc.status);
    EXPECT_EQ(e.Code, tc.code) << tc.body.substr(0, 80);
    EXPECT_EQ(e.Message, tc.message) << tc.body.substr(0, 80);
  }
}

TEST(Proxy, ARefusalOtherThan503EndsAtOnceWithTheGatewaysMessage) {
  Gateway g([](GatewayConn& c, int attempt) {
    // The zero wait is still recorded as a sleep of 0s, which shows that Retry-After was obeyed
    // and not replaced by the default.
    if (attempt == 0) return c.refuse(503, "Service Unavailable", R"({"message":"starting.."})", "Retry-After: 0\r\n");
    c.refuse(403, "Forbidden", R"({"reason":"Forbidden","message":"this key may not reach lab"})");
  });
  ProxyRun r;
  auto st = r.run(g);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "this key may not reach lab");
  const auto* e = st.error().as<APIError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 403);
  EXPECT_EQ(e->Code, "Forbidden");
  // One full stop of the two goes; no "ready." without a connection.
  EXPECT_EQ(r.status.str(), "kelvo: starting.; waiting... ");
  EXPECT_EQ(r.sleeps, (std::vector<Duration>{0s}));
}

TEST(Proxy, TheConnectingLimitCutsTheWait) {
  Gateway g([](GatewayConn& c, int) { c.refuse(503, "Service Unavailable", "", "Retry-After: 5\r\n"); });
  auto clock = std::make_shared<FakeClock>();
  ProxyRun r;
  // Without the recording sleep the proxy waits on its clock, which this test moves by hand.
  r.proxy.Sleep = nullptr;
  r.proxy.Clock = clock;
  r.proxy.Timeout = 1s;
  // Run blocks until the clock moves, so it needs a thread of its own while this one advances the
  // time.
  auto done = std::async(std::launch::async, [&] { return r.run(g); });
  // The notice is written before the wait begins: the limit's timer and
  // the wait's are pending on the clock then, not the handshake's.
  ASSERT_TRUE(r.status.waitFor([](const std::string& t) { return !t.empty(); }));
  // The limit and the wait.
  ASSERT_TRUE(clock->waitForPending(2));
  // One second reaches the limit but not the five seconds asked for by Retry-After, so only the
  // limit can have ended the wait.
  clock->advance(1s);
  auto st = done.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "workspace did not start within 1s");
  EXPECT_EQ(r.status.str(), "kelvo: gateway answered 503 Service Unavailable; waiting... ");
}

TEST(Proxy, TheGatewaysCloseCodesHaveTheirMeanings) {
  struct Case {
    std::function<void(GatewayConn&)> end;
    std::string want;  // empty: success
  } cases[] = {
      {[](GatewayConn& c) { c.close(4401); }, "the credential expired: run `kelvo login` and reconnect"},
      {[](GatewayConn& c) { c.close(4429); },
       "the organization is over its egress quota; reconnecting fails until the quota resets"},
      {[](GatewayConn& c) { c.close(1000); }, ""},
      {[](GatewayConn& c) { c.close(1001); }, ""},
      {[](GatewayConn& c) { c.closeWithoutCode(); }, ""},
      {[](GatewayConn& c) { c.close(1011); }, "websocket: close 1011 (internal server error)"},
      {[](GatewayConn& c) { c.drop(); }, "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& tc : cases) {
    Gateway g([&](GatewayConn& c, int) {
      c.accept();
      // Text messages carry nothing of the session.
      c.frame(1, "noise");
      // Sent before each ending, to show that data already received reaches the output even when
      // the session then ends in an error.
      c.frame(2, "data");
      tc.end(c);
      // Gives the client time to answer the close. After drop() it returns at once, as there is no
      // descriptor left.
      c.read();
    });
    ProxyRun r;
    auto st = r.run(g);
    if (tc.want.empty()) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st) << tc.want;
      EXPECT_EQ(st.error().what(), tc.want);
    }
    EXPECT_EQ(r.output->str(), "data") << tc.want;
  }
}

// The gateway completes the upgrade and closes in the same write, while the
// proxy sends what OpenSSH wrote at once (its banner, and more behind it):
// the proxy's receiving task meets the close, its sending task our answer
// to it or a connection the gateway has dropped, and whichever reports
// first, the gateway's code decides, run after run.
TEST(Proxy, AGatewaysCloseAtOnceDecidesWhateverTheTiming) {
  constexpr int kRuns = 100;  // each way the gateway ends, 200 for each code
  struct Case {
    int code;
    std::string want;  // empty: success
  } cases[] = {
      {4401, "the credential expired: run `kelvo login` and reconnect"},
      {4429, "the organization is over its egress quota; reconnecting fails until the quota resets"},
      {1000, ""},
      {1001, ""},
      {ws::kCloseNoStatus, ""},
      {1011, "websocket: close 1011 (internal server error)"},
  };
  const std::string banner = "SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3\r\n";
  for (const auto& tc : cases) {
    for (bool waits : {true, false}) {
      SCOPED_TRACE(std::to_string(tc.code) + (waits ? ", the gateway waits for the answer" : ", the gateway drops at once"));
      int wrong = 0;
      std::string first;
      for (int run = 0; run < kRuns; ++run) {
        Gateway g([&](GatewayConn& c, int) {
          c.accept(GatewayConn::closeBytes(tc.code));
          if (!waits) return;
          // Skips the session's data until the client's close frame, opcode 8, or the end of the
          // connection.
          for (auto m = c.read(); m.opcode != -1 && m.opcode != 8; m = c.read()) {
          }
        });
        ProxyRun r;
        // Banner and filler exceed 32 KiB, so they take more than one message and the sender may
        // still be busy when the close arrives. They also fit a pipe's usual 64 KiB on Linux, so
        // feed() does not block although nothing reads yet.
        r.input->feed(banner + std::string(40 << 10, 'k'));
        auto st = r.run(g);
        // Success becomes the empty string, the same form the table uses, so one comparison covers
        // both outcomes.
        std::string got = st ? "" : st.error().what();
        // The count goes up only on a mismatch, and the first wrong text is kept for the failure
        // message.
        if (got != tc.want && wrong++ == 0) first = got;
      }
      EXPECT_EQ(wrong, 0) << "first wrong outcome: \"" << first << "\"";
    }
  }
}

TEST(Proxy, TheEndOfInputSendsClose1000AndWaitsForTheGateway) {
  std::promise<GatewayConn::Message> got;
  Gateway g([&](GatewayConn& c, int) {
    c.accept();
    auto first = c.read();
    auto second = c.read();
    auto close = c.read();
    got.set_value(close);
    // Each read of input is one binary message of at most 32 KiB.
    EXPECT_EQ(first.opcode, 2);
    EXPECT_EQ(first.data, std::string(32 * 1024, 'a'));
    // 40000 bytes make one full message of 32768 and a second of 7232.
    EXPECT_EQ(second.data, std::string(40000 - 32 * 1024, 'a'));
    c.close(1000);
  });
  ProxyRun r;
  auto st = r.run(g, std::make_shared<StringReader>(std::string(40000, 'a')));
  EXPECT_TRUE(st) << st.error().what();
  auto close = got.get_future().get();
  EXPECT_EQ(close.opcode, 8);
  // 0x03e8 is 1000. The explicit length makes the two bytes the entire payload, so a close with a
  // reason text would fail here.
  EXPECT_EQ(close.data, std::string("\x03\xe8", 2));
}

TEST(Proxy, OpenSSHsPipesGetRoomForHalfTheChannelWindow) {
  Gateway g([&](GatewayConn& c, int) {
    c.accept();
    auto m = c.read();
    c.frame(2, "echo:" + m.data);
    c.close(1000);
    c.read();
  });
  // Nobody reads this pipe while the session runs; the echo is short enough to wait in its buffer.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ProxyRun r;
  r.input->feed("SSH-2.0-test\r\n");
  auto st = r.proxy.Run(Context::background(), g.url(), "tok-1", r.input, std::make_shared<FdWriter>(out[1]));
  ASSERT_TRUE(st) << st.error().what();
  // 1 << 20 is 1 MiB, well above the 64 KiB a Linux pipe usually starts with, so the proxy must
  // have enlarged both pipes.
  EXPECT_GE(::fcntl(r.input->fd(), F_GETPIPE_SZ), 1 << 20);
  EXPECT_GE(::fcntl(out[1], F_GETPIPE_SZ), 1 << 20);
  ::close(out[1]);
  // Reading to the end works because the write end was closed just before; a pipe reports no end
  // while a writer is open.
  auto echoed = readAll(*std::make_shared<FdReader>(out[0]));
  ::close(out[0]);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "echo:SSH-2.0-test\r\n");
}

TEST(Proxy, ASilentGatewayAfterTheEndOfInputIsSuccessAfterFiveSeconds) {
  std::promise<void> closeSeen;
  std::promise<void> release;
  auto released = release.get_future().share();
  Gateway g([&](GatewayConn& c, int) {
    c.accept();
    c.read();
    closeSeen.set_value();
    // Holds the connection open without an answer, so the proxy can finish only by its own timer.
    released.wait();
  });
  auto clock = std::make_shared<FakeClock>();
  ProxyRun r;
  r.proxy.Clock = clock;
  auto done = std::async(std::launch::async, [&] { return r.run(g, std::make_shared<StringReader>("")); });
  closeSeen.get_future().wait();
  // The timer has to be pending before the clock moves, or the advance would pass it by and Run
  // would wait for good.
  ASSERT_TRUE(clock->waitForPending(1));
  EXPECT_NE(done.wait_for(0s), std::future_status::ready);
  clock->advance(5s);
  auto st = done.get();
  EXPECT_TRUE(st) << st.error().what();
  // Lets the script return before the Gateway's destructor joins its thread.
  release.set_value();
}

TEST(Proxy, ACancelledContextEndsTheSession) {
  std::promise<void> release;
  auto released = release.get_future().share();
  Gateway g([&](GatewayConn& c, int) {
    c.accept();
    c.frame(2, "x");
    released.wait();
  });
  ProxyRun r;
  auto [ctx, cancel] = withCancelCause(Context::background());
  auto done = std::async(std::launch::async,
                         [&, ctx = ctx] { return r.proxy.Run(ctx, g.url(), "tok-1", r.input, r.output); });
  // The "x" in the output proves that the session is running, so the cancellation meets the
  // transfer and not the handshake.
  ASSERT_TRUE(r.output->waitFor([](const std::string& t) { return t == "x"; })) << r.output->str();
  cancel(newError("interrupted"));
  auto st = done.get();
  ASSERT_FALSE(st);
  // The cause given to cancel is the error the caller sees, without a wrapper.
  EXPECT_EQ(st.error().what(), "interrupted");
  release.set_value();
}

}  // namespace
}  // namespace kelvo::sshcli
