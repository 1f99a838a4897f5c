// The dial of a WebSocket: the TCP connection, a proxy's CONNECT tunnel,
// TLS with the host name checked, and the upgrade (ws_upgrade.cpp), as one
// coroutine on the connection's thread under the handshake limit.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/ws/socket.h"
#include "internal/ws/ws_impl.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::ws {

namespace detail {

namespace {

std::string envOr(const std::string& v, const char* name) {
  if (!v.empty()) return v;
  const char* e = std::getenv(name);
  return e ? e : "";
}

// A failed TLS handshake; a refused certificate in the words the HTTPS road
// gives it, so that exec and ssh say what get says of the same server.
Error handshakeError(const error_code& ec, long verdict, const std::string& host) {
  using transport::CertificateFault;
  switch (verdict) {
    case X509_V_OK:
      return errorf("tls: {}", ec.message());
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return transport::certificateError(CertificateFault::kUnknownAuthority, host, {});
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return transport::certificateError(CertificateFault::kOtherHost, host, {});
    default:
      return transport::certificateError(
          CertificateFault::kOther, host,
          fmt::format("SSL certificate problem: {}", X509_verify_cert_error_string(verdict)));
  }
}


}  // namespace

Result<Target> targetOf(std::string_view url, const DialOptions& o) {
  transport::URLParts u;
  if (!transport::splitURL(url, u)) return fail(errorf("websocket: bad URL {}", gotext::quote(url)));
  Target t;
  std::string httpScheme;
  if (u.scheme == "ws" || u.scheme == "http") {
    httpScheme = "http";
  } else if (u.scheme == "wss" || u.scheme == "https") {
    httpScheme = "https";
    t.tls = true;
  } else {
    return fail(errorf("websocket: unsupported scheme {}", gotext::quote(u.scheme)));
  }
  u.scheme = httpScheme;
  t.server = u;
  bool defaultPort = u.port.empty() || u.port == (t.tls ? "443" : "80");
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  t.hostHeader = defaultPort ? host : host + ":" + u.port;
  t.path = u.rest.empty() || u.rest[0] != '/' ? "/" + u.rest : u.rest;
  if (auto hash = t.path.find('#'); hash != std::string::npos) t.path.resize(hash);

  transport::ProxyEnv env = o.proxy ? *o.proxy : transport::ProxyEnv::fromEnvironment();
  auto proxy = transport::proxyFor(u.origin() + t.path, env);
  if (!proxy) return fail(proxy.error());
  if (!proxy->empty()) {
    transport::URLParts p;
    if (!transport::splitURL(*proxy, p)) return fail(errorf("websocket: bad proxy URL"));
    if (p.scheme != "http") {
      return fail(errorf("websocket: proxy scheme {} is not supported", gotext::quote(p.scheme)));
    }
    t.proxy = p;
  }
  return t;
}

Status ConnImpl::dial(const Context& ctx, const Target& t, DialOptions o) {
  if (auto c = ctx.cause()) return fail(*c);
  // A context that ends, or the time limit, closes the socket, which ends
  // whatever step is under way.
  unbind_ = ctx.afterFunc([this, ctx] { abortWith(ctx.cause().value_or(canceledError())); });
  auto clock = o.clock ? o.clock : realClock();
  if (o.handshakeTimeout > Duration::zero()) {
    timer_ = clock->afterFunc(o.handshakeTimeout, [this, limit = o.handshakeTimeout] {
      abortWith(errorf("websocket: handshake did not finish within {}", gotext::formatDuration(limit)));
    });
  }
  std::size_t readLimit = o.readLimit;
  Completion<Status> done;
  net::co_spawn(io_, handshake(t, std::move(o)), [&done](std::exception_ptr e, Status st) {
    if (e) st = fail(errorf("websocket: handshake failed"));
    done.set(std::move(st));
  });
  Status st = done.wait();
  // The connection may outlive the clock (a test's) once dialed.
  if (timer_) timer_->stop();
  timer_.reset();
  // The limit may have struck just as the handshake ended.
  if (auto cause = abortCause()) return fail(*cause);
  if (!st) return st;
  // The loop's thread is done with the socket: the frames are the callers'.
  // Out of the loop's reactor, so that its thread does not wake for them.
  int fd = static_cast<int>(link_->socket().native_handle());
  if (socketsLeaveAsio()) {
    error_code released;
    fd = link_->socket().release(released);
    if (released) return fail(errorf("websocket: {}", released.message()));
  }
  channel_ = socketChannel(fd, link_->tls(), socketsLeaveAsio());
  std::lock_guard lk(mu_);
  if (abortCause_) return fail(*abortCause_);
  frames_ = std::make_unique<Frames>(*channel_, Frames::Role::kClient, readLimit, std::move(leftover_));
  // Nothing is left for the loop: its thread ends.
  work_.reset();
  return Status{};
}

net::awaitable<Status> ConnImpl::handshake(Target t, DialOptions o) {
  if (auto st = transport::checkHeader(o.header); !st) co_return st;
  if (auto st = co_await connectTCP(t); !st) co_return st;

  if (t.proxy) {
    if (auto st = co_await connectTunnel(*pending_, t); !st) co_return st;
  }

  link_ = std::make_unique<Link>(std::move(*pending_));
  pending_.reset();
  if (abortCause()) {
    link_->close();
    co_return fail(aborted());
  }

  if (t.tls) {
    // The context outlives the stream's SSL object.
    auto& ctx = sslCtx_.emplace(ssl::context::tls_client);
    ctx.set_verify_mode(ssl::verify_peer);
    // TLS 1.3's suites in the order Go's clients offer them on machines
    // with AES instructions: AES-128-GCM costs two thirds of AES-256-GCM
    // per byte, and a stream's bytes are each sealed and opened once.
    SSL_CTX_set_ciphersuites(ctx.native_handle(),
                             "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    std::string caFile = envOr(o.caFile, "SSL_CERT_FILE");
    std::string caDir = envOr(o.caDir, "SSL_CERT_DIR");
    error_code vec;
    if (caFile.empty() && caDir.empty()) {
      ctx.set_default_verify_paths(vec);
    } else {
      if (!caFile.empty()) ctx.load_verify_file(caFile, vec);
      if (!vec && !caDir.empty()) ctx.add_verify_path(caDir, vec);
    }
    if (vec) co_return fail(errorf("websocket: load CA certificates: {}", vec.message()));
    auto tec = co_await link_->handshakeTLS(ctx, t.server.host);
    if (tec) co_return fail(handshakeError(tec, link_->tls()->verifyResult(), t.server.host));
  }

  co_return co_await upgrade(t, o);
}


}  // namespace detail

Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url, DialOptions options) {
  auto t = detail::targetOf(url, options);
  if (!t) return fail(t.error());
  auto c = std::make_unique<detail::ConnImpl>();
  if (auto st = c->dial(ctx, *t, std::move(options)); !st) return fail(st.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace kelvo::ws
