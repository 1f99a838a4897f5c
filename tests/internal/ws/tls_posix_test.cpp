// The TLS socket's own record buffering, both ends of one loopback
// connection in one event loop: a read waiting for records ends when its
// cancellation slot fires (as `read || timer` does in the emulator's
// streamed answers), and the stream goes on with nothing lost. Then the
// duplex, whose records OpenSSL seals and opens under one lock: both ways at
// once on every suite, records received ahead of a channel's end read by
// the TLS socket after it, and a key update the peer asks for answered
// before our next data.
#include "internal/ws/tls.h"

#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "internal/ws/frames.h"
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
  }

  // The handshake of both ends, after configure has its say on the
  // contexts.
  void connect(const std::function<void(SSL_CTX* client, SSL_CTX* server)>& configure = {}) {
    if (configure) configure(clientCtx.native_handle(), serverCtx.native_handle());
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
  ASSERT_NO_FATAL_FAILURE(connect());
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

// A write still being sent when the loop is torn down: the loop destroys
// the send and with it the write's handler, so a coroutine that owns the
// socket and waits in that write is freed (the emulator's connections are
// such coroutines; a handler kept in the socket would hold its own frame).
TEST(TlsTeardown, APendingWritesHandlerGoesWithTheLoop) {
  auto certs = emulator::makeTestCertificates();
  ASSERT_TRUE(certs) << certs.error().what();
  ssl::context serverCtx{ssl::context::tls_server}, clientCtx{ssl::context::tls_client};
  serverCtx.use_certificate_chain(net::buffer(certs->serverCertPEM));
  serverCtx.use_private_key(net::buffer(certs->serverKeyPEM), ssl::context::pem);
  clientCtx.add_certificate_authority(net::buffer(certs->caPEM));
  clientCtx.set_verify_mode(ssl::verify_peer);

  auto io = std::make_unique<net::io_context>();
  struct Ends {
    explicit Ends(net::io_context& io) : client(io), server(io) {}
    tcp::socket client, server;
    TlsSocket clientTls{client}, serverTls{server};
  };
  auto ends = std::make_shared<Ends>(*io);
  tcp::acceptor acceptor(*io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  ends->client.connect(acceptor.local_endpoint());
  acceptor.accept(ends->server);
  std::optional<error_code> c, s;
  net::co_spawn(*io, [&]() -> net::awaitable<void> { c = co_await ends->clientTls.handshakeClient(clientCtx, "127.0.0.1"); },
                net::detached);
  net::co_spawn(*io, [&]() -> net::awaitable<void> { s = co_await ends->serverTls.handshakeServer(serverCtx); },
                net::detached);
  runUntil(*io, [&] { return c && s; });
  ASSERT_TRUE(c && s && !*c && !*s);

  // More than the sockets' buffers hold, and the client never reads.
  std::string big(64 << 20, 'x');
  bool completed = false;
  ends->serverTls.writeSome({net::buffer(big)}, [&completed, keep = ends](error_code, std::size_t) { completed = true; });
  io->restart();
  for (int i = 0; i < 100; ++i) io->poll();
  ASSERT_FALSE(completed) << "the write went out although nobody read";
  std::weak_ptr<Ends> watch = ends;
  ends.reset();
  ASSERT_FALSE(watch.expired());
  acceptor.close();
  io.reset();
  EXPECT_TRUE(watch.expired()) << "the pending write's handler outlived its loop";
}

// Messages of every size around a record's, each sealed after a small head
// (as a frame's header goes), from one channel to another; what arrived,
// or why not.
struct Traffic {
  std::string got, failure;
};

void carry(detail::Channel& from, detail::Channel& to, const std::vector<std::string>& messages, Traffic& t) {
  std::size_t want = 0;
  for (const auto& m : messages) want += m.size();
  std::jthread writer([&] {
    std::string wire;
    for (const auto& m : messages) {
      std::string_view pieces[2] = {std::string_view(m).substr(0, 3), std::string_view(m).substr(3)};
      if (auto e = from.seal(pieces, wire)) return (void)(t.failure = "seal: " + e->what);
      std::string_view all(wire);
      if (auto e = from.send({&all, 1})) return (void)(t.failure = "send: " + e->what);
    }
  });
  std::string chunk(1 << 16, '\0');
  while (t.got.size() < want) {
    std::size_t n = 0;
    if (auto e = to.readSome(chunk.data(), chunk.size(), n)) {
      t.failure = e->kind == detail::IOError::kFailed ? "read: " + e->what : "read: the stream ended";
      return;
    }
    t.got.append(chunk.data(), n);
  }
}

std::vector<std::string> messages(char seed) {
  std::vector<std::string> out;
  for (std::size_t n : {4u, 16383u, 16384u, 16385u, 16387u, 70000u, 3u << 20}) {
    std::string m(n, '\0');
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<char>(seed + i * 7 + i / 251);
    out.push_back(std::move(m));
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) all += p;
  return all;
}

struct Suite {
  const char* name;
  int maxVersion;
  const char* suites;   // TLS 1.3's
  const char* ciphers;  // TLS 1.2's
};

class TlsDuplex : public TlsPair, public ::testing::WithParamInterface<Suite> {};

TEST_P(TlsDuplex, RecordsBothWaysAtOnce) {
  const Suite& tc = GetParam();
  ASSERT_NO_FATAL_FAILURE(connect([&](SSL_CTX* c, SSL_CTX* s) {
    SSL_CTX_set_max_proto_version(c, tc.maxVersion);
    if (tc.suites) SSL_CTX_set_ciphersuites(c, tc.suites);
    if (tc.ciphers) SSL_CTX_set_cipher_list(s, tc.ciphers);
  }));
  // Something of the connection's first phase first, as an HTTP upgrade.
  ASSERT_TRUE(send(client, "GET / HTTP/1.1"));
  char buf[64];
  Outcome first;
  server.readSome(net::buffer(buf), [&](error_code ec, std::size_t n) { first.emplace(ec, n); });
  runUntil(io, [&] { return first.has_value(); });
  ASSERT_TRUE(first && !first->first);

  auto a = detail::socketChannel(clientSock.native_handle(), &client, false);
  auto b = detail::socketChannel(serverSock.native_handle(), &server, false);
  auto up = messages('a'), down = messages('z');
  Traffic u, d;
  {
    std::jthread t1([&] { carry(*a, *b, up, u); });
    std::jthread t2([&] { carry(*b, *a, down, d); });
  }
  ASSERT_EQ(u.failure, "");
  ASSERT_EQ(d.failure, "");
  EXPECT_TRUE(u.got == joined(up));
  EXPECT_TRUE(d.got == joined(down));
}

INSTANTIATE_TEST_SUITE_P(
    Suites, TlsDuplex,
    ::testing::Values(Suite{"AES128GCM", TLS1_3_VERSION, "TLS_AES_128_GCM_SHA256", nullptr},
                      Suite{"AES256GCM", TLS1_3_VERSION, "TLS_AES_256_GCM_SHA384", nullptr},
                      Suite{"CHACHA20POLY1305", TLS1_3_VERSION, "TLS_CHACHA20_POLY1305_SHA256", nullptr},
                      Suite{"TLS12", TLS1_2_VERSION, nullptr, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"}),
    [](const ::testing::TestParamInfo<Suite>& info) { return std::string(info.param.name); });

// A bulk stream's records are received ahead of their opening; what was
// received ahead and not opened when the channel ends is the TLS socket's
// again, for whatever reads it next (the TLS close that follows the
// frames), before what the socket still holds.
TEST_F(TlsPair, RecordsReceivedAheadOutliveTheChannel) {
  ASSERT_NO_FATAL_FAILURE(connect());
  auto a = detail::socketChannel(clientSock.native_handle(), &client, false);
  auto b = detail::socketChannel(serverSock.native_handle(), &server, false);
  const std::string bulk = joined(messages('k'));
  std::string failure;
  std::jthread writer([&] {
    std::string wire;
    std::string_view piece(bulk);
    if (auto e = a->seal({&piece, 1}, wire)) return (void)(failure = "seal: " + e->what);
    std::string_view all(wire);
    if (auto e = a->send({&all, 1})) failure = "send: " + e->what;
  });
  // A part of the stream through the channel, long enough that its
  // records come in bulk; then time for the rest to be received ahead.
  std::string got(bulk.size(), '\0');
  std::size_t at = 0;
  while (at < (512u << 10)) {
    std::size_t n = 0;
    auto e = b->readSome(got.data() + at, (512u << 10) - at, n);
    ASSERT_FALSE(e) << (e ? e->what : "");
    at += n;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  b.reset();
  // The rest through the TLS socket's own reads.
  std::optional<error_code> fault;
  std::function<void()> next = [&] {
    server.readSome(net::buffer(got.data() + at, got.size() - at), [&](error_code ec, std::size_t n) {
      at += n;
      if (ec) fault = ec;
      if (!ec && at < got.size()) next();
    });
  };
  next();
  runUntil(io, [&] { return fault || at == got.size(); });
  ASSERT_FALSE(fault) << fault->message();
  writer.join();
  ASSERT_EQ(failure, "");
  EXPECT_TRUE(got == bulk);
}

// Counts the KeyUpdate messages an SSL object reads.
void countKeyUpdates(int written, int, int type, const void* data, std::size_t n, SSL*, void* arg) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (!written && type == SSL3_RT_HANDSHAKE && n > 0 && p[0] == SSL3_MT_KEY_UPDATE) ++*static_cast<std::atomic<int>*>(arg);
}

// OpenSSL on the far end (Asio's TLS stream) asks for a key update while
// we read: ours goes out before our next data, which it then reads with
// the new key.
TEST_F(TlsPair, AKeyUpdateThePeerAsksForIsAnswered) {
  std::optional<error_code> c, s;
  ssl::stream<tcp::socket&> far(serverSock, serverCtx);
  std::atomic<int> updates{0};
  SSL_set_msg_callback(far.native_handle(), countKeyUpdates);
  SSL_set_msg_callback_arg(far.native_handle(), &updates);
  net::co_spawn(io, [&]() -> net::awaitable<void> { c = co_await client.handshakeClient(clientCtx, "127.0.0.1"); },
                net::detached);
  far.async_handshake(ssl::stream_base::server, [&](error_code ec) { s = ec; });
  runUntil(io, [&] { return c && s; });
  ASSERT_TRUE(c && s);
  ASSERT_FALSE(*c) << c->message();
  ASSERT_FALSE(*s) << s->message();

  auto near = detail::socketChannel(clientSock.native_handle(), &client, false);
  auto sealAndSend = [&](const std::string& text) {
    std::string wire;
    std::string_view piece(text);
    ASSERT_FALSE(near->seal({&piece, 1}, wire));
    std::string_view all(wire);
    ASSERT_FALSE(near->send({&all, 1}));
  };
  auto farRead = [&](std::size_t n) {
    std::string got(n, '\0');
    std::optional<error_code> done;
    net::async_read(far, net::buffer(got), [&](error_code ec, std::size_t) { done = ec; });
    runUntil(io, [&] { return done.has_value(); });
    EXPECT_TRUE(done && !*done) << (done ? done->message() : "no end");
    return got;
  };
  sealAndSend("before");
  EXPECT_EQ(farRead(6), "before");
  EXPECT_EQ(updates, 0);

  ASSERT_EQ(SSL_key_update(far.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
  std::optional<error_code> wrote;
  net::async_write(far, net::buffer(std::string_view("asked")), [&](error_code ec, std::size_t) { wrote = ec; });
  runUntil(io, [&] { return wrote.has_value(); });
  ASSERT_TRUE(wrote && !*wrote);
  char buf[16];
  std::size_t n = 0;
  ASSERT_FALSE(near->readSome(buf, sizeof buf, n));
  EXPECT_EQ(std::string(buf, n), "asked");

  std::string big(100000, 'x');
  sealAndSend(big);
  EXPECT_EQ(farRead(big.size()), big);
  EXPECT_EQ(updates, 1);
}

}  // namespace
}  // namespace kelvo::ws
