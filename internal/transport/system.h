// What the transport takes from the system (system_posix.cpp,
// system_windows.cpp): the sockets libcurl dials, the words for their
// errors, addresses written as text, and the system's own certificate
// authorities.
#pragma once

#include <curl/curl.h>

#include <array>
#include <string>

#include "internal/transport/transport.h"

namespace kelvo::transport::sys {

// The address libcurl is about to dial, as the dial guard sees it.
DialTarget dialTarget(const curl_sockaddr& a);

// A socket for a, inherited by no process the program starts;
// CURL_SOCKET_BAD when the system refuses one.
curl_socket_t openSocket(const curl_sockaddr& a);

// The 16 bytes of an IPv4 or IPv6 address written as text (IPv4 as the
// IPv4-mapped IPv6 address, v4 set); false when s is neither.
bool parseIP(const std::string& s, std::array<unsigned char, 16>& bytes, bool& v4);

// Go's words for the system's error number of a failed connect, read or
// write (libcurl's CURLINFO_OS_ERRNO): "connection refused", ...
std::string errorText(long osErrno);

// The CURLOPT_SSL_OPTIONS that make libcurl trust the system's own
// authorities where no file or directory of them is given; 0 where
// libcurl's default bundle already is that.
long systemAuthorities();

}  // namespace kelvo::transport::sys
