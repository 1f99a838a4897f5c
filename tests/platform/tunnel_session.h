// The tunnel answers of the emulator (Reply::tunnel): the request passed on
// to another server on loopback and the bytes of both ways copied, so that
// a peer program (websockify) answers the client itself.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "tests/platform/connection.h"

namespace kelvo::emulator {

// Sends raw (without its Authorization field) and what the client sent
// after it to target ("HOST:PORT"), then copies both ways until either side
// ends; 502 when target cannot be reached. Always false: the connection is
// done.
boost::asio::awaitable<bool> serveTunnel(AnyStream& s, boost::beast::http::request<boost::beast::http::string_body>& raw,
                                         boost::beast::flat_buffer& buffer, const std::string& target,
                                         const std::string& requestId);

}  // namespace kelvo::emulator
