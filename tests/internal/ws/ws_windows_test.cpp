// The WebSocket client on Windows: a dial and messages both ways against a
// server of Beast's on the loopback address, and the socket calls under the
// frames (Winsock's non-blocking receives and gathered sends, and the
// wake-up that ends a wait). The suite of the other systems talks to the
// platform emulator, which is built for them alone.
#include "internal/ws/ws.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/ws/frames.h"
#include "internal/ws/socket.h"

namespace kelvo::ws {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

constexpr const char* kProtocol = "v5.channel.k8s.io";

// A WebSocket server on 127.0.0.1 that answers each connection's messages
// with themselves, and the message "close" with its close 4000 "bye".
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::jthread([this] { serve(); });
  }
  ~EchoServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/stream"; }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = acceptor_.accept(ec);
      if (ec) return;
      std::thread([s = std::move(s)]() mutable { echo(std::move(s)); }).detach();
    }
  }
  static void echo(tcp::socket s) {
    websocket::stream<tcp::socket> ws(std::move(s));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& r) {
      r.set(boost::beast::http::field::sec_websocket_protocol, kProtocol);
    }));
    ws.read_message_max(64u << 20);
    boost::system::error_code ec;
    ws.accept(ec);
    boost::beast::flat_buffer b;
    while (!ec) {
      ws.read(b, ec);
      if (ec) return;
      if (boost::beast::buffers_to_string(b.data()) == "close") {
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000), "bye"), ec);
        return;
      }
      ws.binary(ws.got_binary());
      ws.write(b.data(), ec);
      b.consume(b.size());
    }
  }

  net::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::jthread thread_;
};

DialOptions options() {
  DialOptions o;
  o.protocols = {kProtocol};
  o.proxy = transport::ProxyEnv{};
  return o;
}

TEST(WebSocket, MessagesBothWaysAndThePeersClose) {
  EchoServer server;
  auto c = dial(Context::background(), server.url(), options());
  ASSERT_TRUE(c) << c.error().what();
  EXPECT_EQ((*c)->protocol(), kProtocol);
  // Small ones, and one larger than the sockets' buffers: sent in pieces,
  // received ahead.
  std::string large(3u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  for (const std::string& m : {std::string("hello"), std::string(), large, std::string("\0\xff", 2)}) {
    ASSERT_TRUE((*c)->writeBinary(m));
    auto got = (*c)->read();
    ASSERT_TRUE(got) << got.error().what();
    EXPECT_TRUE(got->binary);
    EXPECT_EQ(got->data.size(), m.size());
    EXPECT_TRUE(got->data == m);
  }
  ASSERT_TRUE((*c)->writeBinary("close"));
  auto end = (*c)->read();
  ASSERT_FALSE(end);
  ASSERT_NE(end.error().as<CloseError>(), nullptr) << end.error().what();
  EXPECT_EQ(end.error().as<CloseError>()->code(), 4000);
  EXPECT_EQ(end.error().as<CloseError>()->reason(), "bye");
}

TEST(WebSocket, AbortAndTheContextEndABlockedRead) {
  EchoServer server;
  auto c = dial(Context::background(), server.url(), options());
  ASSERT_TRUE(c) << c.error().what();
  Result<Message> got = fail(newError("not read"));
  // Whether the abort comes before the read waits or while it does, the
  // read ends.
  std::jthread reader([&] { got = (*c)->read(); });
  (*c)->abort();
  reader.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "websocket: connection aborted");

  auto [ctx, cancel] = withCancel(Context::background());
  auto bound = dial(ctx, server.url(), options());
  ASSERT_TRUE(bound) << bound.error().what();
  std::jthread second([&] { got = (*bound)->read(); });
  cancel();
  second.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "context canceled");
}

// Two ends of a TCP connection on the loopback address, made with Winsock
// alone (no completion port behind them).
struct TcpPair {
  SOCKET a = INVALID_SOCKET, b = INVALID_SOCKET;
  TcpPair() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET l = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(l, 1);
    ::getsockname(l, reinterpret_cast<sockaddr*>(&addr), &len);
    a = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ::connect(a, reinterpret_cast<sockaddr*>(&addr), len);
    b = ::accept(l, nullptr, nullptr);
    ::closesocket(l);
  }
  ~TcpPair() {
    if (a != INVALID_SOCKET) ::closesocket(a);
    if (b != INVALID_SOCKET) ::closesocket(b);
  }
  int fd() const { return static_cast<int>(b); }
  void sendAll(std::string_view data) const {
    while (!data.empty()) {
      int n = ::send(a, data.data(), static_cast<int>(data.size()), 0);
      ASSERT_GT(n, 0);
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
};

using detail::SocketIO;

// Level-triggered: a wake-up before the wait ends it as one during it does,
// and every later wait too, for reading and for writing alike.
TEST(SocketIO, TheWakeUpEndsEveryWait) {
  TcpPair pair;
  ASSERT_NE(pair.b, INVALID_SOCKET);
  SocketIO io(pair.fd(), false);
  ASSERT_TRUE(io.canWake());
  std::optional<SocketIO::Wait> during;
  std::jthread waiter([&] {
    std::string why;
    during = io.wait(false, why);
  });
  io.wake();
  waiter.join();
  EXPECT_EQ(during, SocketIO::Wait::kWoken);
  std::string why;
  EXPECT_EQ(io.wait(false, why), SocketIO::Wait::kWoken);
  EXPECT_EQ(io.wait(true, why), SocketIO::Wait::kWoken);
}

// What came before the end of receiving is received, then the end, where
// Windows' own shutdown would drop it.
TEST(SocketIO, ReceivesWhatCameBeforeItsShutdownThenTheEnd) {
  TcpPair pair;
  SocketIO io(pair.fd(), false);
  char buf[16];
  SocketIO::Outcome r = io.receive(buf, sizeof buf);
  EXPECT_EQ(r.kind, SocketIO::Outcome::kWouldBlock);
  pair.sendAll("abc");
  std::string why;
  ASSERT_EQ(io.wait(false, why), SocketIO::Wait::kReady) << why;
  EXPECT_EQ(io.queued(), 3u);
  io.shutdownReceive();
  ASSERT_EQ(io.wait(false, why), SocketIO::Wait::kReady) << why;
  r = io.receive(buf, sizeof buf);
  ASSERT_EQ(r.kind, SocketIO::Outcome::kMoved);
  EXPECT_EQ(std::string_view(buf, r.n), "abc");
  ASSERT_EQ(io.wait(false, why), SocketIO::Wait::kReady) << why;
  EXPECT_EQ(io.receive(buf, sizeof buf).kind, SocketIO::Outcome::kEnd);
  // The peer's end reads as the end too.
  TcpPair closed;
  SocketIO peerGone(closed.fd(), false);
  ::closesocket(std::exchange(closed.a, INVALID_SOCKET));
  ASSERT_EQ(peerGone.wait(false, why), SocketIO::Wait::kReady) << why;
  EXPECT_EQ(peerGone.receive(buf, sizeof buf).kind, SocketIO::Outcome::kEnd);
}

// The channel's send gathers its pieces and waits for room while the peer
// is slow: every byte arrives, in order.
TEST(SocketChannel, SendsEveryPieceInOrderAcrossFullBuffers) {
  TcpPair pair;
  std::vector<std::string> pieces;
  std::string want;
  for (int i = 0; i < 20; ++i) {
    pieces.push_back(std::string(static_cast<std::size_t>(1 + i * 97'003 % 400'000), static_cast<char>('a' + i)));
    want += pieces.back();
  }
  std::string got;
  std::jthread peer([&] {
    char buf[64 * 1024];
    while (got.size() < want.size()) {
      int n = ::recv(pair.a, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto channel = detail::socketChannel(pair.fd(), nullptr, false);
  std::vector<std::string_view> views(pieces.begin(), pieces.end());
  EXPECT_FALSE(channel->send(views));
  peer.join();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

}  // namespace
}  // namespace kelvo::ws
