// The streams on Windows: the stop of the copy threads' waits on pipes,
// files and sockets, and the remote-command and port-forward protocols
// against servers of Beast's on the loopback address (the suite of the
// other systems talks to the platform emulator, which is built for them
// alone).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>

#include "internal/stream/portforward.h"
#include "internal/stream/pump.h"
#include "internal/stream/remotecommand.h"
#include "internal/ws/ws.h"
#include "tests/support/support.h"

namespace kelvo::stream {
namespace {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Peer = websocket::stream<tcp::socket>;

// A WebSocket server on 127.0.0.1 that accepts each connection with the
// protocol and hands it to the script.
class ScriptedServer {
 public:
  ScriptedServer(std::string protocol, std::function<void(Peer&)> script)
      : protocol_(std::move(protocol)), script_(std::move(script)), acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    thread_ = std::jthread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec) return;
        peers_.emplace_back([this, s = std::move(s)]() mutable {
          Peer p(std::move(s));
          p.set_option(websocket::stream_base::decorator([this](websocket::response_type& r) {
            r.set(boost::beast::http::field::sec_websocket_protocol, protocol_);
          }));
          boost::system::error_code e;
          p.accept(e);
          p.binary(true);
          if (!e) script_(p);
        });
      }
    });
  }
  ~ScriptedServer() {
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  Result<std::unique_ptr<ws::Conn>> dial(const Context& ctx) const {
    ws::DialOptions o;
    o.protocols = {protocol_};
    o.proxy = transport::ProxyEnv{};
    return ws::dial(ctx, "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/", std::move(o));
  }

 private:
  std::string protocol_;
  std::function<void(Peer&)> script_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::jthread> peers_;
  std::jthread thread_;
};

void send(Peer& p, std::string_view data) {
  boost::system::error_code ec;
  p.write(net::buffer(data.data(), data.size()), ec);
}

std::string next(Peer& p) {
  boost::beast::flat_buffer b;
  boost::system::error_code ec;
  p.read(b, ec);
  return ec ? std::string() : boost::beast::buffers_to_string(b.data());
}

// A pipe of the C library: fds[0] read, fds[1] written.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { _pipe(fds, 4096, _O_BINARY); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) _close(fd);
    }
  }
  void closeWriter() { _close(std::exchange(fds[1], -1)); }
};

TEST(StopPipe, EndsTheWaitsOfPipesFilesAndSockets) {
  testsupport::TempDir dir;
  int file = _wopen(L"NUL", _O_RDONLY | _O_BINARY);
  ASSERT_GE(file, 0);
  Pipe withData, atItsEnd, idle;
  ASSERT_EQ(_write(withData.fds[1], "x", 1), 1);
  atItsEnd.closeWriter();
  StopPipe stop;
  EXPECT_FALSE(stop.stopped());
  EXPECT_TRUE(stop.waitReadable(withData.fds[0]));
  EXPECT_TRUE(stop.waitReadable(atItsEnd.fds[0]));  // the read returns its end
  EXPECT_TRUE(stop.waitReadable(file));
  // A wait on a pipe nobody writes to ends with the stop, whether it comes
  // before the wait or during it.
  bool idleWait = true;
  std::jthread waiter([&] { idleWait = stop.waitReadable(idle.fds[0]); });
  stop.stop();
  waiter.join();
  EXPECT_FALSE(idleWait);
  EXPECT_TRUE(stop.stopped());
  for (int fd : {withData.fds[0], file}) EXPECT_FALSE(stop.waitReadable(fd));
  _close(file);

  // A socket: readable with bytes, and its wait ended by the stop.
  net::io_context io;
  tcp::acceptor l(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(l.local_endpoint());
  l.accept(b);
  StopPipe sockets;
  net::write(a, net::buffer("y", 1));
  EXPECT_TRUE(sockets.waitSocket(static_cast<int>(b.native_handle())));
  char c;
  b.read_some(net::buffer(&c, 1));
  bool socketWait = true;
  std::jthread socketWaiter([&] { socketWait = sockets.waitSocket(static_cast<int>(b.native_handle())); });
  sockets.stop();
  socketWaiter.join();
  EXPECT_FALSE(socketWait);
}

// The Status ends the stream while the input, a pipe, stays open: its copy
// stops instead of waiting on it for ever.
TEST(RemoteCommand, TheStatusEndsTheStreamWhileTheInputStaysOpen) {
  struct Case {
    std::string status;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"kind":"Status","apiVersion":"v1","status":"Success"})", ""},
      {R"({"kind":"Status","apiVersion":"v1","status":"Failure","reason":"NonZeroExitCode",)"
       R"("details":{"causes":[{"reason":"ExitCode","message":"3"}]}})",
       "command terminated with exit code 3"},
  };
  for (const Case& c : cases) {
    std::string input;
    ScriptedServer server(kRemoteCommandProtocol, [&](Peer& p) {
      send(p, std::string("\x01", 1) + "out");
      send(p, std::string("\x02", 1) + "err");
      input = next(p);
      send(p, std::string("\x03", 1) + c.status);
      boost::system::error_code ec;
      p.close(websocket::close_code::normal, ec);
    });
    auto conn = server.dial(Context::background());
    ASSERT_TRUE(conn) << conn.error().what();
    Pipe in;
    ASSERT_EQ(_write(in.fds[1], "typed\n", 6), 6);
    FdReader reader(in.fds[0]);
    StringWriter out, err;
    StreamOptions o;
    o.in = &reader;
    o.out = &out;
    o.err = &err;
    Status st = remoteCommand(**conn, o);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().what();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().what(), c.error);
    }
    EXPECT_EQ(out.str(), "out");
    EXPECT_EQ(err.str(), "err");
    EXPECT_EQ(input, std::string("\x00", 1) + "typed\n");
  }
}

// A connection to the local port goes over a WebSocket of its own: the
// server's channels open with the port, and what comes on the data channel
// is what the local side gets.
TEST(Forwarder, CarriesALocalConnectionAndRefusesAPortInUse) {
  ScriptedServer server(kPortForwardProtocol, [](Peer& p) {
    send(p, std::string("\x00\x90\x1f", 3));  // port 8080
    send(p, std::string("\x01\x90\x1f", 3));
    for (;;) {
      std::string m = next(p);
      if (m.empty()) return;
      send(p, std::string("\x00", 1) + "echo:" + m.substr(1));
    }
  });
  StringWriter out, err;
  auto f = Forwarder::create([&](const Context& ctx) { return server.dial(ctx); }, "localhost", {":8080"}, out, err,
                             printers::Sink::file);
  ASSERT_TRUE(f) << f.error().what();
  auto [ctx, cancel] = withCancel(Context::background());
  Status ended;
  std::jthread forwarding([&] { ended = (*f)->forwardPorts(ctx); });
  ASSERT_TRUE(testsupport::waitUntil([&] { return !(*f)->localPorts().empty(); }));
  const std::uint16_t local = (*f)->localPorts()[0];

  net::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(net::ip::address_v4::loopback(), local));
  net::write(s, net::buffer("ping", 4));
  char buf[9];
  net::read(s, net::buffer(buf, sizeof buf));
  EXPECT_EQ(std::string_view(buf, sizeof buf), "echo:ping");

  // Another forwarder for the port this one listens on gets none: no
  // socket takes a port another listens on.
  StringWriter out2, err2;
  auto taken = Forwarder::create([&](const Context& c) { return server.dial(c); }, "127.0.0.1",
                                 {std::to_string(local) + ":8080"}, out2, err2, printers::Sink::file);
  ASSERT_TRUE(taken);
  Status refused = (*taken)->forwardPorts(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().what().starts_with("unable to listen on any of the requested ports: listen tcp 127.0.0.1:" +
                                                 std::to_string(local) + ": "))
      << refused.error().what();

  s.close();
  cancel();
  forwarding.join();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().what(), "context canceled");
  EXPECT_EQ(out.str(), "Forwarding from 127.0.0.1:" + std::to_string(local) + " -> 8080\nHandling connection for " +
                           std::to_string(local) + "\n");
}

}  // namespace
}  // namespace kelvo::stream
