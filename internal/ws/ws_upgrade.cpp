// The upgrade of a dialled connection to a WebSocket: the HTTP handshake
// with the caller's subprotocols and header, and a declined answer kept
// whole for the caller. The only part of the dial that needs Beast's
// WebSocket stream, which is slow to compile, so it stands alone.
#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "internal/gotext/gotext.h"
#include "internal/ws/ws_impl.h"

// GCC 12 takes the coroutine frames' recycling allocator (aligned_alloc
// under Asio's operator new) for a mismatch with its operator delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kelvo::ws::detail {

namespace {

namespace http = beast::http;
constexpr auto kTuple = net::as_tuple(net::use_awaitable);

}  // namespace

net::awaitable<Status> ConnImpl::upgrade(const Target& t, const DialOptions& o) {
  ws_ = std::make_unique<Socket>(*link_);
  ws_->auto_fragment(false);
  ws_->read_message_max(o.readLimit);
  ws_->binary(true);
  std::string protocols;
  for (const auto& p : o.protocols) protocols += (protocols.empty() ? "" : ", ") + p;
  transport::Header extra = o.header;
  ws_->set_option(websocket::stream_base::decorator([extra, protocols](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
    for (const auto& [k, v] : extra.fields()) req.set(k, v);
  }));
  websocket::response_type res;
  auto [hec] = co_await ws_->async_handshake(res, t.hostHeader, t.path, kTuple);
  if (hec) {
    int status = res.result_int();
    if (status != 0 && status != 101) {
      transport::Header h;
      for (const auto& f : res) h.add(std::string(f.name_string()), std::string(f.value()));
      std::string body = std::move(res.body());
      if (body.size() > o.maxErrorBody) body.resize(o.maxErrorBody);
      co_return fail(Error(std::make_shared<DialError>(status, std::string(res.reason()), std::move(h), std::move(body))));
    }
    if (abortCause()) co_return fail(aborted());
    co_return fail(errorf("websocket: handshake: {}", hec.message()));
  }
  for (const auto& f : res) respHeader_.add(std::string(f.name_string()), std::string(f.value()));
  protocol_ = respHeader_.get("Sec-WebSocket-Protocol");
  if (!protocol_.empty() &&
      std::find(o.protocols.begin(), o.protocols.end(), protocol_) == o.protocols.end()) {
    co_return fail(errorf("websocket: the server selected the subprotocol {}, which was not offered",
                          gotext::quote(protocol_)));
  }
  co_return Status{};
}

}  // namespace kelvo::ws::detail
