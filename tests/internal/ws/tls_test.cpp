// The TLS socket's own record buffering, both ends of one loopback
// connection in one event loop: a read waiting for records ends when its
// cancellation slot fires (as `read || timer` does in the emulator's
// streamed answers), and the stream goes on with nothing lost.
#include "internal/ws/tls.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "tests/platform/test_ca.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::ws {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Outcome = std::optional<std::pair<error_code, std::size_t>>;

// Runs the loop until done holds or nothing is left to run.
template <class Done>
void runUntil(net::io_context& io, Done done) {
  io.restart();
  while (!done() && io.run_one() != 0) {
  }
}

class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = emulator::makeTestCertificates();
    ASSERT_TRUE(certs) << certs.error().what();
    serverCtx.use_certificate_chain(net::buffer(certs->serverCertPEM));
    serverCtx.use_private_key(net::buffer(certs->serverKeyPEM), ssl::context::pem);
    clientCtx.add_certificate_authority(net::buffer(certs->caPEM));
    clientCtx.set_verify_mode(ssl::verify_peer);

    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    clientSock.connect(acceptor.local_endpoint());
    acceptor.accept(serverSock);

    std::optional<error_code> c, s;
    net::co_spawn(io, [&]() -> net::awaitable<void> { c = co_await client.handshakeClient(clientCtx, "127.0.0.1"); },
                  net::detached);
    net::co_spawn(io, [&]() -> net::awaitable<void> { s = co_await server.handshakeServer(serverCtx); },
                  net::detached);
    runUntil(io, [&] { return c && s; });
    ASSERT_TRUE(c && s);
    ASSERT_FALSE(*c) << c->message();
    ASSERT_FALSE(*s) << s->message();
  }

  Outcome send(TlsSocket& from, const std::string& text) {
    Outcome sent;
    from.writeSome({net::buffer(text)}, [&](error_code ec, std::size_t n) { sent.emplace(ec, n); });
    runUntil(io, [&] { return sent.has_value(); });
    return sent;
  }

  net::io_context io;
  ssl::context serverCtx{ssl::context::tls_server};
  ssl::context clientCtx{ssl::context::tls_client};
  tcp::socket clientSock{io}, serverSock{io};
  TlsSocket client{clientSock}, server{serverSock};
};

TEST_F(TlsPair, ACancelledReadEndsAndTheNextReadGetsTheBytes) {
  char buf[64];
  // Nothing has been sent: the read waits on the socket for records.
  net::cancellation_signal signal;
  Outcome first;
  client.readSome(net::buffer(buf),
                  net::bind_cancellation_slot(signal.slot(), [&](error_code ec, std::size_t n) { first.emplace(ec, n); }));
  io.restart();
  io.poll();
  ASSERT_FALSE(first) << "a read completed with nothing sent";
  signal.emit(net::cancellation_type::terminal);

  // Bytes sent after the cancellation belong to the next read, not to the
  // cancelled one.
  Outcome sent = send(server, "after the pause");
  ASSERT_TRUE(sent);
  ASSERT_FALSE(sent->first) << sent->first.message();
  runUntil(io, [&] { return first.has_value(); });
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first, net::error::operation_aborted) << first->first.message();
  EXPECT_EQ(first->second, 0u);

  // A cancelled read takes no records with it: the whole text arrives, both
  // ways of the connection still work, and the slot of a finished read is
  // harmless to fire.
  std::string got;
  while (got.size() < 15) {
    Outcome next;
    client.readSome(net::buffer(buf), [&](error_code ec, std::size_t n) { next.emplace(ec, n); });
    runUntil(io, [&] { return next.has_value(); });
    ASSERT_TRUE(next);
    ASSERT_FALSE(next->first) << next->first.message();
    got.append(buf, next->second);
  }
  EXPECT_EQ(got, "after the pause");
  signal.emit(net::cancellation_type::terminal);

  ASSERT_TRUE(send(client, "back"));
  Outcome back;
  server.readSome(net::buffer(buf), [&](error_code ec, std::size_t n) { back.emplace(ec, n); });
  runUntil(io, [&] { return back.has_value(); });
  ASSERT_TRUE(back);
  ASSERT_FALSE(back->first) << back->first.message();
  EXPECT_EQ(std::string(buf, back->second), "back");
}

}  // namespace
}  // namespace kelvo::ws
