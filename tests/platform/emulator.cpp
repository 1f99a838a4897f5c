#include "tests/platform/emulator.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <nlohmann/json.hpp>

#include "tests/platform/store.h"
#include "tests/platform/test_ca.h"

namespace kelvo::emulator {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '+' && plusIsSpace) {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() &&
               std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string newRequestId() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  return fmt::format("req_{:08x}{:08x}", static_cast<std::uint32_t>(salt), ++counter);
}

// Wakes one coroutine that waits on a timer of its own strand. The wake-up
// moves the expiry into the past rather than cancelling, so that a wait that
// has not started yet when it arrives still ends at once.
struct Waker {
  explicit Waker(const net::any_io_executor& ex) : timer(ex, net::steady_timer::time_point::max()) {}
  void wake() {
    net::post(timer.get_executor(), [self = self.lock()] {
      if (self) self->timer.expires_at(net::steady_timer::time_point::min());
    });
  }
  net::steady_timer timer;
  std::weak_ptr<Waker> self;
};

std::shared_ptr<Waker> makeWaker(const net::any_io_executor& ex) {
  auto w = std::make_shared<Waker>(ex);
  w->self = w;
  return w;
}

// The queue between a streamed answer's producer thread and its connection.
class QueueSink : public StreamSink {
 public:
  bool write(std::string_view text) override {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (gone_) return false;
      parts_.emplace_back(text);
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }
  bool gone() const override {
    std::lock_guard lock(mu_);
    return gone_;
  }
  void abort() override { end(true); }
  void finish() { end(false); }
  void markGone() {
    std::lock_guard lock(mu_);
    gone_ = true;
  }
  void setWake(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
  }
  // The queued parts; done once the producer has ended, aborted when it
  // ended abruptly.
  std::vector<std::string> take(bool& done, bool& aborted) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    out.swap(parts_);
    done = done_;
    aborted = aborted_;
    return out;
  }

 private:
  void end(bool abrupt) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      aborted_ = abrupt;
      wake = wake_;
    }
    if (wake) wake();
  }
  mutable std::mutex mu_;
  std::vector<std::string> parts_;
  bool done_ = false;
  bool aborted_ = false;
  bool gone_ = false;
  std::function<void()> wake_;
};

struct RouteEntry {
  std::string method;
  std::string prefix;
  RouteHandler handler;
};

}  // namespace

// ---------------------------------------------------------------------------

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

std::string Request::queryValue(std::string_view key) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    auto eq = pair.find('=');
    if (percentDecode(pair.substr(0, eq), true) == key) {
      return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

Fault Fault::respond(std::string method, std::string prefix, int status, std::string body,
                     std::string contentType) {
  Fault f;
  f.action = Action::Respond;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  return f;
}

Fault Fault::delayBy(std::string method, std::string prefix, std::chrono::milliseconds d) {
  Fault f;
  f.action = Action::Delay;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  f.delay = d;
  return f;
}

Fault Fault::hold(std::string method, std::string prefix) {
  Fault f;
  f.action = Action::Hold;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  return f;
}

Fault Fault::drop(std::string method, std::string prefix) {
  Fault f;
  f.action = Action::Drop;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  return f;
}

Fault Fault::oversized(std::string method, std::string prefix, int status, std::size_t bytes,
                       std::string contentType) {
  Fault f;
  f.action = Action::Oversized;
  f.method = std::move(method);
  f.pathPrefix = std::move(prefix);
  f.status = status;
  f.size = bytes;
  f.contentType = std::move(contentType);
  return f;
}

// ---------------------------------------------------------------------------

struct Server::Impl {
  Options opts;
  std::string base;
  std::string caPath;
  std::string tempDir;  // made for the CA file, removed at the end
  std::unique_ptr<Store> store;
  std::unique_ptr<ssl::context> tlsContext;
  std::unique_ptr<net::io_context> ioc;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  mutable std::mutex journalMu;
  mutable std::condition_variable journalCv;
  std::vector<Request> journal;

  std::mutex faultMu;
  std::list<Fault> faults;

  mutable std::mutex holdMu;
  mutable std::condition_variable holdCv;
  std::uint64_t releaseGeneration = 0;
  std::size_t held = 0;
  std::size_t heldGone = 0;
  std::vector<std::weak_ptr<Waker>> holdWakers;

  std::mutex routeMu;
  std::vector<RouteEntry> routes;

  std::mutex streamMu;
  std::vector<std::thread> streamThreads;
  std::vector<std::weak_ptr<QueueSink>> sinks;

  ~Impl() { shutdown(); }

  void shutdown() {
    if (stopped.exchange(true)) return;
    if (store) store->closeWatches();
    {
      std::lock_guard lock(streamMu);
      for (auto& weak : sinks) {
        if (auto sink = weak.lock()) sink->markGone();
      }
    }
    if (ioc) ioc->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
    // Producers of streamed answers see gone() and return.
    std::vector<std::thread> producers;
    {
      std::lock_guard lock(streamMu);
      producers.swap(streamThreads);
    }
    for (auto& t : producers) {
      if (t.joinable()) t.join();
    }
    acceptor.reset();
    ioc.reset();  // destroys the open connections
    if (!tempDir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(tempDir, ec);
    }
  }

  std::optional<Fault> takeFault(const Request& r) {
    std::lock_guard lock(faultMu);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != r.method) continue;
      if (!r.path.starts_with(it->pathPrefix)) continue;
      Fault f = *it;
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // The user of the request's bearer token; nullopt when it carries none
  // that is accepted.
  std::optional<std::string> principalOf(const std::string& auth) const {
    if (auth.size() < 7 || !equalFold(auth.substr(0, 7), "Bearer ")) return std::nullopt;
    std::string token = auth.substr(7);
    for (const auto& p : opts.tokens) {
      if (p.token == token) return p.user;
    }
    return std::nullopt;
  }

  bool authExempt(const Request& r) const {
    // Sign-in and the discovery of the console happen before a key exists.
    for (const char* p : {"/.well-known/", "/auth/device/", "/auth/cli-keys/redeem", "/cli-auth"}) {
      if (r.path.starts_with(p)) return true;
    }
    return false;
  }

  template <class Stream>
  net::awaitable<void> session(Stream& stream);
  template <class Stream>
  net::awaitable<bool> serve(Stream& stream, http::request<http::string_body>& raw);
  template <class Stream>
  net::awaitable<bool> write(Stream& stream, unsigned version, bool keepAlive, const Reply& reply,
                             const std::string& rid);
  template <class Stream>
  net::awaitable<bool> watchStream(Stream& stream, unsigned version, const Reply& reply,
                                   const std::string& rid);
  template <class Stream>
  net::awaitable<bool> streamed(Stream& stream, unsigned version, bool keepAlive, const Reply& reply,
                                const std::string& rid);
  net::awaitable<void> accept();
};

template <class Stream>
net::awaitable<bool> Server::Impl::write(Stream& s, unsigned version, bool keepAlive,
                                         const Reply& reply, const std::string& rid) {
  http::response<http::string_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  res.set("X-Request-Id", rid);
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.body() = reply.body;
  res.keep_alive(keepAlive);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(s, res, kTuple);
  co_return !ec && keepAlive;
}

template <class Stream>
net::awaitable<bool> Server::Impl::streamed(Stream& s, unsigned version, bool keepAlive,
                                            const Reply& reply, const std::string& rid) {
  auto sink = std::make_shared<QueueSink>();
  auto waker = makeWaker(co_await net::this_coro::executor);
  sink->setWake([weak = std::weak_ptr<Waker>(waker)] {
    if (auto w = weak.lock()) w->wake();
  });
  {
    std::lock_guard lock(streamMu);
    if (stopped) sink->markGone();
    sinks.push_back(sink);
    streamThreads.emplace_back([produce = reply.stream, sink] {
      try {
        produce(*sink);
        sink->finish();
      } catch (...) {
        sink->abort();
      }
    });
  }

  http::response<http::empty_body> res{static_cast<http::status>(reply.status), version};
  if (!reply.contentType.empty()) res.set(http::field::content_type, reply.contentType);
  res.set("X-Request-Id", rid);
  for (const auto& [k, v] : reply.headers) res.set(k, v);
  res.chunked(true);
  res.keep_alive(keepAlive);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(s, sr, kTuple);
  bool ok = !ec;
  bool aborted = false;
  while (ok) {
    bool done = false;
    auto parts = sink->take(done, aborted);
    for (const auto& part : parts) {
      if (part.empty()) continue;
      auto [wec, wn] = co_await net::async_write(s, http::make_chunk(net::buffer(part)), kTuple);
      if (wec) {
        ok = false;
        break;
      }
    }
    if (!ok || aborted || done) break;
    if (stopped) {
      ok = false;
      break;
    }
    if (!parts.empty()) continue;
    // Wait for more output, and notice a client that leaves meanwhile.
    waker->timer.expires_at(net::steady_timer::time_point::max());
    char byte;
    auto result = co_await (s.async_read_some(net::buffer(&byte, 1), kTuple) ||
                            waker->timer.async_wait(kTuple));
    if (result.index() == 0) ok = false;
  }
  sink->markGone();
  sink->setWake({});
  if (!ok || aborted) co_return false;
  auto [lec, ln] = co_await net::async_write(s, http::make_chunk_last(), kTuple);
  co_return !lec && keepAlive;
}

template <class Stream>
net::awaitable<bool> Server::Impl::watchStream(Stream& s, unsigned version, const Reply& reply,
                                               const std::string& rid) {
  auto watch = reply.watch;
  auto waker = makeWaker(co_await net::this_coro::executor);
  watch->setWake([weak = std::weak_ptr<Waker>(waker)] {
    if (auto w = weak.lock()) w->wake();
  });
  auto deadline = net::steady_timer::time_point::max();
  if (reply.watchTimeout) deadline = net::steady_timer::clock_type::now() + *reply.watchTimeout;

  http::response<http::empty_body> res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.set("X-Request-Id", rid);
  res.chunked(true);
  http::response_serializer<http::empty_body> sr{res};
  auto [ec, n] = co_await http::async_write_header(s, sr, kTuple);
  bool ok = !ec;
  while (ok) {
    bool finished = false;
    auto lines = watch->take(finished);
    for (const auto& line : lines) {
      auto [wec, wn] = co_await net::async_write(s, http::make_chunk(net::buffer(line)), kTuple);
      if (wec) {
        ok = false;
        break;
      }
    }
    if (!ok || finished || stopped) break;
    if (net::steady_timer::clock_type::now() >= deadline) break;
    // A wake-up that came while the lines were written found no waiter:
    // look at the queue again before sleeping.
    if (!lines.empty()) continue;
    waker->timer.expires_at(deadline);
    co_await waker->timer.async_wait(kTuple);
  }
  watch->setWake({});
  store->unregister(watch);
  if (!ok) co_return false;
  auto [lec, ln] = co_await net::async_write(s, http::make_chunk_last(), kTuple);
  co_return !lec;
}

template <class Stream>
net::awaitable<bool> Server::Impl::serve(Stream& s, http::request<http::string_body>& raw) {
  Request req;
  req.method = std::string(raw.method_string());
  std::string target(raw.target());
  auto qpos = target.find('?');
  req.path = percentDecode(target.substr(0, qpos), false);
  if (qpos != std::string::npos) req.query = target.substr(qpos + 1);
  for (const auto& f : raw) {
    std::string name(f.name_string());
    std::string value(f.value());
    if (equalFold(name, "Authorization")) {
      auto blank = value.find(' ');
      value = (blank == std::string::npos ? std::string() : value.substr(0, blank + 1)) + "<redacted>";
    }
    req.headers.push_back({name, value});
  }
  req.body = raw.body();
  auto principal = principalOf(std::string(raw[http::field::authorization]));
  if (principal) req.principal = *principal;
  {
    std::lock_guard lock(journalMu);
    journal.push_back(req);
  }
  journalCv.notify_all();

  std::string rid = newRequestId();
  bool keepAlive = raw.keep_alive();
  unsigned version = raw.version();

  if (auto fault = takeFault(req)) {
    switch (fault->action) {
      case Fault::Action::Respond: {
        Reply r;
        r.status = fault->status;
        r.contentType = fault->contentType;
        r.body = fault->body;
        r.headers = fault->headers;
        co_return co_await write(s, version, keepAlive, r, rid);
      }
      case Fault::Action::Oversized: {
        Reply r;
        r.status = fault->status;
        r.contentType = fault->contentType;
        r.headers = fault->headers;
        if (fault->contentType.find("json") != std::string::npos) {
          std::string shell = statusBody(fault->status, "InternalError", "", {});
          std::size_t pad = fault->size > shell.size() ? fault->size - shell.size() : 0;
          r.body = statusBody(fault->status, "InternalError", std::string(pad, 'x'), {});
        } else {
          std::string line(63, 'x');
          line += '\n';
          while (r.body.size() + line.size() <= fault->size) r.body += line;
          r.body.append(fault->size - r.body.size(), 'x');
        }
        co_return co_await write(s, version, keepAlive, r, rid);
      }
      case Fault::Action::Drop:
        co_return false;
      case Fault::Action::Delay: {
        net::steady_timer t(co_await net::this_coro::executor, fault->delay);
        co_await t.async_wait(kTuple);
        break;
      }
      case Fault::Action::Hold: {
        auto waker = makeWaker(co_await net::this_coro::executor);
        std::uint64_t gen;
        {
          std::lock_guard lock(holdMu);
          gen = releaseGeneration;
          held++;
          holdWakers.push_back(waker);
        }
        holdCv.notify_all();
        bool gone = false;
        for (;;) {
          {
            std::lock_guard lock(holdMu);
            if (releaseGeneration != gen || stopped) break;
          }
          char byte;
          auto result = co_await (s.async_read_some(net::buffer(&byte, 1), kTuple) ||
                                  waker->timer.async_wait(kTuple));
          if (result.index() == 0) {
            gone = true;  // the client closed (or sent more than it should)
            break;
          }
          waker->timer.expires_at(net::steady_timer::time_point::max());
        }
        {
          std::lock_guard lock(holdMu);
          held--;
          if (gone) heldGone++;
        }
        holdCv.notify_all();
        if (gone) co_return false;
        break;
      }
    }
  }

  if (!opts.tokens.empty() && !authExempt(req) && !principal) {
    bool none = req.header("Authorization").empty();
    StatusExtras ex;
    ex.fix = "run `kelvo login`, or send a valid API key as `Authorization: Bearer <key>`";
    ex.requestId = rid;
    Reply r;
    r.status = 401;
    r.body = statusBody(401, "Unauthorized",
                        none ? "authentication required" : "authentication required: the API key is not valid",
                        ex);
    co_return co_await write(s, version, keepAlive, r, rid);
  }

  std::optional<Reply> routed;
  std::vector<RouteEntry> handlers;
  {
    std::lock_guard lock(routeMu);
    handlers = routes;
  }
  for (const auto& h : handlers) {
    if (!h.method.empty() && h.method != req.method) continue;
    if (!req.path.starts_with(h.prefix)) continue;
    try {
      routed = h.handler(req);
    } catch (const std::exception& e) {
      Reply r;
      r.status = 500;
      r.body = statusBody(500, "InternalError", fmt::format("handler failed: {}", e.what()),
                          StatusExtras{.requestId = rid});
      routed = r;
    }
    if (routed) break;
  }
  Reply reply = routed ? std::move(*routed) : store->handle(req, rid);
  if (reply.watch) co_return co_await watchStream(s, version, reply, rid);
  if (reply.stream) co_return co_await streamed(s, version, keepAlive, reply, rid);
  co_return co_await write(s, version, keepAlive, reply, rid);
}

template <class Stream>
net::awaitable<void> Server::Impl::session(Stream& s) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(s, buffer, parser, kTuple);
    if (ec) break;
    auto raw = parser.release();
    if (!co_await serve(s, raw)) break;
  }
}

net::awaitable<void> Server::Impl::accept() {
  for (;;) {
    tcp::socket socket(net::make_strand(*ioc));
    auto [ec] = co_await acceptor->async_accept(socket, kTuple);
    if (ec) {
      if (stopped || !acceptor->is_open()) co_return;
      continue;
    }
    auto ex = socket.get_executor();
    if (tlsContext) {
      net::co_spawn(
          ex,
          [this, sock = std::move(socket)]() mutable -> net::awaitable<void> {
            beast::ssl_stream<beast::tcp_stream> s(beast::tcp_stream(std::move(sock)), *tlsContext);
            auto [hec] = co_await s.async_handshake(ssl::stream_base::server, kTuple);
            if (hec) co_return;
            co_await session(s);
            auto [sec] = co_await s.async_shutdown(kTuple);
            (void)sec;
          },
          net::detached);
    } else {
      net::co_spawn(
          ex,
          [this, sock = std::move(socket)]() mutable -> net::awaitable<void> {
            beast::tcp_stream s(std::move(sock));
            co_await session(s);
            beast::error_code ignored;
            s.socket().shutdown(tcp::socket::shutdown_send, ignored);
          },
          net::detached);
    }
  }
}

// ---------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::start(Options options) {
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(options);
  const std::string& listen = impl->opts.listen;
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail(errorf("listen address {:?} has no port", listen));
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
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

  if (impl->opts.tls) {
    auto certs = makeTestCertificates();
    if (!certs) return fail(certs.error().wrap("make the test CA"));
    impl->caPath = impl->opts.caFile;
    if (impl->caPath.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "kelvo-emulator-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) return fail(errorf("make a directory for the CA: {}", strerror(errno)));
      impl->tempDir = tmpl;
      impl->caPath = tmpl + "/ca.pem";
    }
    {
      std::ofstream out(impl->caPath, std::ios::binary | std::ios::trunc);
      out << certs->caPEM;
      out.close();
      if (!out) return fail(errorf("write the CA to {}: failed", impl->caPath));
    }
    impl->tlsContext = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tlsContext->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                                  ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                                  ssl::context::no_tlsv1_1);
    impl->tlsContext->use_certificate_chain(net::buffer(certs->serverCertPEM), ec);
    if (!ec) impl->tlsContext->use_private_key(net::buffer(certs->serverKeyPEM), ssl::context::pem, ec);
    if (ec) return fail(errorf("load the server certificate: {}", ec.message()));
  }

  impl->ioc = std::make_unique<net::io_context>(std::max(1, impl->opts.threads));
  impl->acceptor = std::make_unique<tcp::acceptor>(*impl->ioc);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  impl->acceptor->open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor->bind(endpoint, ec);
  if (!ec) impl->acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(errorf("listen on {}: {}", listen, ec.message()));
  auto bound = impl->acceptor->local_endpoint();
  std::string hostText = bound.address().is_v6() ? "[" + bound.address().to_string() + "]"
                                                 : bound.address().to_string();
  impl->base = fmt::format("{}://{}:{}", impl->opts.tls ? "https" : "http", hostText, bound.port());
  impl->store = std::make_unique<Store>(impl->base);
  if (!impl->opts.seed.empty()) {
    if (auto st = impl->store->seed(impl->opts.seed); !st) return fail(st.error());
  }
  net::co_spawn(*impl->ioc, impl->accept(), net::detached);
  for (int i = 0; i < std::max(1, impl->opts.threads); i++) {
    impl->threads.emplace_back([io = impl->ioc.get()] { io->run(); });
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::string Server::baseURL() const { return impl_->base; }
std::string Server::caFile() const { return impl_->caPath; }

std::vector<Request> Server::journal() const {
  std::lock_guard lock(impl_->journalMu);
  return impl_->journal;
}

void Server::clearJournal() {
  std::lock_guard lock(impl_->journalMu);
  impl_->journal.clear();
}

bool Server::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->journalMu);
  return impl_->journalCv.wait_for(lock, timeout, [&] { return impl_->journal.size() >= n; });
}

void Server::addFault(Fault f) {
  std::lock_guard lock(impl_->faultMu);
  impl_->faults.push_back(std::move(f));
}

void Server::clearFaults() {
  std::lock_guard lock(impl_->faultMu);
  impl_->faults.clear();
}

void Server::releaseHeld() {
  std::vector<std::weak_ptr<Waker>> wakers;
  {
    std::lock_guard lock(impl_->holdMu);
    impl_->releaseGeneration++;
    wakers.swap(impl_->holdWakers);
  }
  for (auto& w : wakers) {
    if (auto p = w.lock()) p->wake();
  }
}

std::size_t Server::heldCount() const {
  std::lock_guard lock(impl_->holdMu);
  return impl_->held;
}

std::size_t Server::heldDisconnects() const {
  std::lock_guard lock(impl_->holdMu);
  return impl_->heldGone;
}

bool Server::waitForHeld(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->holdMu);
  return impl_->holdCv.wait_for(lock, timeout, [&] { return impl_->held >= n; });
}

Status Server::put(const nlohmann::json& object) { return impl_->store->put(object); }

std::optional<nlohmann::json> Server::get(std::string_view apiVersion, std::string_view kind,
                                          std::string_view ns, std::string_view name) const {
  return impl_->store->get(apiVersion, kind, ns, name);
}

std::vector<nlohmann::json> Server::list(std::string_view apiVersion, std::string_view kind,
                                         std::string_view ns) const {
  return impl_->store->list(apiVersion, kind, ns);
}

bool Server::remove(std::string_view apiVersion, std::string_view kind, std::string_view ns,
                    std::string_view name) {
  return impl_->store->remove(apiVersion, kind, ns, name);
}

void Server::route(std::string method, std::string prefix, RouteHandler handler) {
  std::lock_guard lock(impl_->routeMu);
  impl_->routes.push_back({std::move(method), std::move(prefix), std::move(handler)});
}

void Server::addResource(ResourceInfo info) { impl_->store->addResource(std::move(info)); }
void Server::sendBookmarks() { impl_->store->sendBookmarks(); }
void Server::sendWatchError(int code, std::string_view reason, std::string_view message) {
  impl_->store->sendWatchError(code, reason, message);
}
void Server::closeWatches() { impl_->store->closeWatches(); }
void Server::compactHistory() { impl_->store->compactHistory(); }

void Server::stop() {
  if (!impl_) return;
  // Held requests and watches end before the loop stops, so their clients
  // see a closed connection rather than a hang.
  releaseHeld();
  impl_->shutdown();
}

}  // namespace kelvo::emulator
