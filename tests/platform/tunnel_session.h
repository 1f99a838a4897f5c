// The tunnel answers of the emulator (Reply::tunnel): the request passed on
// to another server on loopback and the bytes of both ways copied, so that
// a peer program (websockify) answers the client itself; and the TCP
// connection of its bridges (Reply::bridge, websocket_session.h).
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/platform/connection.h"

namespace kelvo::emulator {

// A TCP connection to target ("IP:PORT"), without Nagle's delay as a Go
// server's; when it cannot be made, a 502 answer to raw has gone to s
// instead.
boost::asio::awaitable<std::optional<boost::asio::ip::tcp::socket>> connectTarget(
    AnyStream& s, const boost::beast::http::request<boost::beast::http::string_body>& raw, const std::string& target,
    const std::string& requestId);

// Sends raw (without its Authorization field) and what the client sent
// after it to target ("HOST:PORT"), then copies both ways until either side
// ends; 502 when target cannot be reached. Always false: the connection is
// done.
boost::asio::awaitable<bool> serveTunnel(AnyStream& s, boost::beast::http::request<boost::beast::http::string_body>& raw,
                                         boost::beast::flat_buffer& buffer, const std::string& target,
                                         const std::string& requestId);

}  // namespace kelvo::emulator
