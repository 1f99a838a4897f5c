// The parts of an absolute http(s) URL, for the transport's own decisions
// (origin checks, proxy choice, log lines). Not a general URL parser.
#pragma once

#include <string>
#include <string_view>

namespace kelvo::transport {

struct URLParts {
  std::string scheme;    // lower case
  std::string userinfo;  // without "@"
  std::string host;      // lower case, IPv6 without brackets
  std::string port;      // as written, "" when absent
  std::string rest;      // path, query and fragment ("" or starting with "/", "?" or "#")

  // The port, or the scheme's default (80, 443).
  std::string effectivePort() const;
  // host:port with IPv6 hosts bracketed.
  std::string hostPort() const;
  // scheme://host[:port] as written, without user information.
  std::string origin() const;
  bool sameOrigin(const URLParts& o) const {
    return scheme == o.scheme && host == o.host && effectivePort() == o.effectivePort();
  }
};

// False when s has no "scheme://" or no host.
bool splitURL(std::string_view s, URLParts& out);

}  // namespace kelvo::transport
