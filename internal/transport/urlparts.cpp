/*
 * Splits an absolute URL into scheme, user information, host, port and remainder, and builds
 * host:port and origin strings from those parts. splitURL keeps an IPv6 host bare, so hostPort and
 * origin take a colon in the host as the sign to put the brackets back.
 */
#include "internal/transport/urlparts.h"

#include "internal/base/strings.h"

namespace kelvo::transport {

std::string URLParts::effectivePort() const {
  if (!port.empty()) return port;
  if (scheme == "https") return "443";
  if (scheme == "http") return "80";
  return "";
}

std::string URLParts::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + effectivePort();
}

std::string URLParts::origin() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + (port.empty() ? "" : ":" + port);
}

bool splitURL(std::string_view s, URLParts& out) {
  auto sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  out.scheme = asciiLower(s.substr(0, sep));
  std::string_view rest = s.substr(sep + 3);
  // The authority ends at the first of these, so an "@" or ":" in the path or query is not taken
  // for user information or a port.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  out.rest = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last "@" divides: "a@b@c" gives user information "a@b" and host "c".
  auto at = authority.rfind('@');
  out.userinfo.clear();
  if (at != std::string_view::npos) {
    out.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  out.port.clear();
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    out.host = asciiLower(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      out.port = std::string(after.substr(1));
    }
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      out.port = std::string(authority.substr(colon + 1));
      authority = authority.substr(0, colon);
    }
    out.host = asciiLower(authority);
  }
  // Only digits are asked for, not a range; an empty port passes and counts as absent.
  for (char c : out.port) {
    if (c < '0' || c > '9') return false;
  }
  return !out.host.empty();
}

}  // namespace kelvo::transport
