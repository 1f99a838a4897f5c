// The WebSocket answers of the emulator (Reply::webSocket): the upgrade of
// one request and the connection's traffic between the Beast stream on the
// connection's I/O thread and the handler's thread. Beast's WebSocket code is
// compiled in websocket.cpp alone.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/platform/connection.h"

namespace kelvo::emulator {

// Answers raw, whose route gave a WebSocket reply: 400 when it does not
// ask to upgrade or offers no accepted subprotocol (true: the connection
// may serve another request), else the upgrade and the connection's life
// (false: the connection is done).
boost::asio::awaitable<bool> serveWebSocket(Server::Impl& impl, AnyStream& s,
                                            boost::beast::http::request<boost::beast::http::string_body>& raw,
                                            const Reply& reply, const std::string& requestId);

}  // namespace kelvo::emulator
