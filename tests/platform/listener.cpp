// The emulator's sockets: the loopback listener, the TLS context, the accept
// loop and the I/O threads. Each I/O thread runs an event loop of its own and
// each connection stays on one of them, so a connection's reads, writes and
// wake-ups never hop between threads; the answers of the routes, which may
// block, run on a pool beside the loops.
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "tests/platform/connection.h"

namespace kelvo::emulator {

namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
// Routes that block (a command run to its end, a test's slow handler) each
// hold one of these until they answer; the loops stay free.
constexpr int kAnswerThreads = 8;

class Listener : public Network {
 public:
  Listener(Server::Impl& impl, std::string listen, net::ip::address address, unsigned short port, int threads)
      : impl_(impl), listen_(std::move(listen)), address_(address), port_(port),
        answers_(std::max(kAnswerThreads, threads)) {
    for (int i = 0; i < threads; i++) loops_.push_back(std::make_unique<net::io_context>(1));
  }

  ~Listener() override {
    stop();
    answers_.join();
    acceptor_.reset();
    loops_.clear();  // destroys the open connections
  }

  Status bind(const std::optional<TlsMaterial>& tls) override {
    boost::system::error_code ec;
    if (tls) {
      tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_server);
      tlsContext_->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1);
      tlsContext_->use_certificate_chain(net::buffer(tls->certificatePEM), ec);
      if (!ec) tlsContext_->use_private_key(net::buffer(tls->privateKeyPEM), ssl::context::pem, ec);
      if (ec) return fail(errorf("load the server certificate: {}", ec.message()));
    }
    acceptor_ = std::make_unique<tcp::acceptor>(*loops_.front());
    tcp::endpoint endpoint(address_, port_);
    acceptor_->open(endpoint.protocol(), ec);
    if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(errorf("listen on {}: {}", listen_, ec.message()));
    auto bound = acceptor_->local_endpoint();
    std::string hostText = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                   : bound.address().to_string();
    base_ = fmt::format("{}://{}:{}", tlsContext_ ? "https" : "http", hostText, bound.port());
    return {};
  }

  std::string baseURL() const override { return base_; }

  void run() override {
    net::co_spawn(*loops_.front(), accept(), net::detached);
    for (auto& loop : loops_) {
      threads.emplace_back([io = loop.get()] {
        auto work = net::make_work_guard(*io);
        io->run();
      });
    }
  }

  net::any_io_executor answers() { return answers_.get_executor(); }

  void stop() override {
    for (auto& loop : loops_) loop->stop();
    answers_.stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }

 private:
  net::awaitable<void> accept() {
    for (std::size_t next = 0;; next = (next + 1) % loops_.size()) {
      tcp::socket socket(*loops_[next]);
      auto [ec] = co_await acceptor_->async_accept(socket, kTuple);
      if (ec) {
        if (impl_.stopped || !acceptor_->is_open()) co_return;
        continue;
      }
      // Small answers and frames leave at once, as from the platform's Go
      // servers (Go turns Nagle's delay off on every TCP connection).
      socket.set_option(tcp::no_delay(true), ec);
      if (tlsContext_) {
        startTlsConnection(impl_, std::move(socket), *tlsContext_);
      } else {
        startPlainConnection(impl_, std::move(socket));
      }
    }
  }

  Server::Impl& impl_;
  std::string listen_;
  net::ip::address address_;
  unsigned short port_;
  std::string base_;
  net::thread_pool answers_;
  // Destroyed in reverse: the acceptor and the connections before the TLS
  // context they use.
  std::unique_ptr<ssl::context> tlsContext_;
  std::vector<std::unique_ptr<net::io_context>> loops_;
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::vector<std::thread> threads;
};

}  // namespace

net::any_io_executor answerExecutor(Server::Impl& impl) {
  return static_cast<Listener&>(*impl.network).answers();
}

Result<std::unique_ptr<Network>> openNetwork(Server::Impl& impl, const std::string& listen, int threads) {
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail(errorf("listen address {:?} has no port", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  boost::system::error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return fail(errorf("listen address {:?}: {}", listen, ec.message()));
  if (!address.is_loopback()) {
    return fail(errorf("listen address {:?} is not a loopback address", listen));
  }
  unsigned long port = 0;
  try {
    port = std::stoul(listen.substr(colon + 1));
  } catch (...) {
    return fail(errorf("listen address {:?} has no valid port", listen));
  }
  if (port > 65535) return fail(errorf("listen address {:?} has no valid port", listen));
  return std::unique_ptr<Network>(
      new Listener(impl, listen, address, static_cast<unsigned short>(port), std::max(1, threads)));
}

}  // namespace kelvo::emulator
