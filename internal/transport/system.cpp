/*
 * Translates addresses between the system's socket structures, their text form and the 16-byte
 * form, using the calls that both platforms share.
 */
#include "internal/transport/system.h"

#include <kelvo/sockets.h>

#include <cstring>

namespace kelvo::transport::sys {

DialTarget dialTarget(const curl_sockaddr& a) {
  DialTarget t;
  // Protocol 0 asks for the family's default, which for an internet stream socket is TCP.
  t.tcp = (a.family == AF_INET || a.family == AF_INET6) && a.socktype == SOCK_STREAM &&
          (a.protocol == IPPROTO_TCP || a.protocol == 0);
  char text[INET6_ADDRSTRLEN] = {0};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) t.ip = text;
    // Ports are stored in network byte order and have to be converted before they are compared or
    // shown.
    t.port = ntohs(in->sin_port);
  } else if (a.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) t.ip = text;
    t.port = ntohs(in6->sin6_port);
  }
  return t;
}

// Tries IPv4 first, then IPv6. When neither parses, bytes and v4 keep what they held.
bool parseIP(const std::string& s, std::array<unsigned char, 16>& bytes, bool& v4) {
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    bytes = {};
    bytes[10] = bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(bytes.data(), &a6, 16);
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    v4 = std::memcmp(bytes.data(), mapped, 12) == 0;
    return true;
  }
  return false;
}

}  // namespace kelvo::transport::sys
