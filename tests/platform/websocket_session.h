// The WebSocket answers of the emulator (Reply::webSocket) and its bridges
// (Reply::bridge): the upgrade of one request, then the connection's frames
// on threads of their own (the client's frames.h in the server's role)
// until its end. Beast's WebSocket code is compiled in websocket.cpp alone,
// for the upgrade.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/platform/connection.h"

namespace kelvo::emulator {

// Answers raw, whose route gave a WebSocket reply: 400 when it does not
// ask to upgrade or offers no accepted subprotocol (true: the connection
// may serve another request), else the upgrade and the connection's life
// (false: the connection is done). leftover holds what was read past raw.
boost::asio::awaitable<bool> serveWebSocket(Server::Impl& impl, AnyStream& s,
                                            boost::beast::http::request<boost::beast::http::string_body>& raw,
                                            boost::beast::flat_buffer& leftover, const Reply& reply,
                                            const std::string& requestId);

// Accepts raw's WebSocket upgrade and carries the bytes of each binary
// message to target ("HOST:PORT") and target's bytes back in binary
// messages, until either side ends: the client's close (or its drop) closes
// the TCP connection, target's end sends close 1000. 502 when target cannot
// be reached. Always false: the connection is done.
boost::asio::awaitable<bool> serveBridge(Server::Impl& impl, AnyStream& s,
                                         boost::beast::http::request<boost::beast::http::string_body>& raw,
                                         boost::beast::flat_buffer& leftover, const std::string& target,
                                         const std::string& requestId);

}  // namespace kelvo::emulator
