// The upgrade of a dialled connection to a WebSocket: the HTTP handshake
// with the caller's subprotocols and header, and a declined answer kept
// whole for the caller. The handshake is ours over Beast's HTTP reader and
// writer, so that the bytes read past the answer (the first frames) stay
// ours for the frames.
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/ws/ws_impl.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::ws::detail {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace wse = beast::websocket;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// The Sec-WebSocket-Accept a server answers key with.
std::string acceptFor(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return codec::base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// What is wrong with a 101 answer, as Beast's own handshake names it.
std::optional<wse::error> checkSwitch(const http::response<http::string_body>& res, const std::string& key) {
  if (res.version() != 11) return wse::error::bad_http_version;
  auto connection = res.find(http::field::connection);
  if (connection == res.end()) return wse::error::no_connection;
  if (!http::token_list{connection->value()}.exists("upgrade")) return wse::error::no_connection_upgrade;
  auto upgrade = res.find(http::field::upgrade);
  if (upgrade == res.end()) return wse::error::no_upgrade;
  if (!http::token_list{upgrade->value()}.exists("websocket")) return wse::error::no_upgrade_websocket;
  auto accept = res.find(http::field::sec_websocket_accept);
  if (accept == res.end()) return wse::error::no_sec_accept;
  if (accept->value() != acceptFor(key)) return wse::error::bad_sec_accept;
  return std::nullopt;
}

}  // namespace

net::awaitable<Status> ConnImpl::upgrade(const Target& t, const DialOptions& o) {
  unsigned char nonce[16];
  if (RAND_bytes(nonce, sizeof nonce) != 1) co_return fail(errorf("websocket: no random handshake key"));
  std::string key = codec::base64(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  http::request<http::empty_body> req{http::verb::get, t.path, 11};
  req.set(http::field::host, t.hostHeader);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  std::string protocols;
  for (const auto& p : o.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
  if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
  for (const auto& [k, v] : o.header.fields()) req.set(k, v);

  LinkStream stream(*link_);
  auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
  if (wec) {
    if (abortCause()) co_return fail(aborted());
    co_return fail(errorf("websocket: handshake: {}", wec.message()));
  }
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
  if (rec) {
    if (abortCause()) co_return fail(aborted());
    co_return fail(errorf("websocket: handshake: {}", rec.message()));
  }
  auto res = parser.release();
  int status = res.result_int();
  if (status != 101) {
    transport::Header h;
    for (const auto& f : res) h.add(std::string(f.name_string()), std::string(f.value()));
    std::string body = std::move(res.body());
    if (body.size() > o.maxErrorBody) body.resize(o.maxErrorBody);
    co_return fail(Error(std::make_shared<DialError>(status, std::string(res.reason()), std::move(h), std::move(body))));
  }
  if (auto bad = checkSwitch(res, key)) {
    co_return fail(errorf("websocket: handshake: {}", wse::make_error_code(*bad).message()));
  }
  for (const auto& f : res) respHeader_.add(std::string(f.name_string()), std::string(f.value()));
  protocol_ = respHeader_.get("Sec-WebSocket-Protocol");
  if (!protocol_.empty() &&
      std::find(o.protocols.begin(), o.protocols.end(), protocol_) == o.protocols.end()) {
    co_return fail(errorf("websocket: the server selected the subprotocol {}, which was not offered",
                          gotext::quote(protocol_)));
  }
  auto rest = buffer.cdata();
  leftover_.assign(static_cast<const char*>(rest.data()), rest.size());
  co_return Status{};
}

}  // namespace kelvo::ws::detail
