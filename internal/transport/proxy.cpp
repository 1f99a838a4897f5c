/*
 * Chooses the proxy for a request URL from settings read out of the environment. The scheme
 * selects a setting, then localhost, loopback addresses and the no-proxy list can each turn the
 * answer into a direct connection, which is an empty string and not an error. The proxy value is
 * parsed only after that, so a malformed one does no harm to requests that bypass it. Addresses
 * are compared as 16-byte values, which makes their spelling irrelevant.
 */
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/strings.h"
#include "internal/transport/system.h"
#include "internal/transport/transport.h"
#include "internal/transport/urlparts.h"

namespace kelvo::transport {

namespace {

std::string envAny(const char* upper, const char* lowerName) {
  // An upper-case variable that is set but empty counts as unset, and the lower-case one is
  // consulted.
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lowerName); v != nullptr) return v;
  return "";
}

// An address in 16-byte form; IPv4 as the IPv4-mapped IPv6 address.
struct IP {
  std::array<unsigned char, 16> b{};
  bool v4 = false;
};

bool parseIP(const std::string& s, IP& ip) { return sys::parseIP(s, ip.b, ip.v4); }

bool isLoopback(const IP& ip) {
  if (ip.v4) return ip.b[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[i] != 0) return false;
  }
  return ip.b[15] == 1;
}

struct CIDR {
  IP ip;
  int bits = 0;  // over the 128-bit form
};

bool parseCIDR(const std::string& s, CIDR& out) {
  auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  if (!parseIP(s.substr(0, slash), out.ip)) return false;
  std::string n = s.substr(slash + 1);
  // At most three digits keeps the number at 999 or below, so the sum cannot overflow before the
  // range check.
  if (n.empty() || n.size() > 3) return false;
  int bits = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  int max = out.ip.v4 ? 32 : 128;
  if (bits > max) return false;
  out.bits = out.ip.v4 ? bits + 96 : bits;
  return true;
}

bool inCIDR(const CIDR& c, const IP& ip) {
  if (c.ip.v4 != ip.v4) return false;
  for (int i = 0; i < c.bits; ++i) {
    // Bits count from the most significant end of each byte: i = 9 is byte 1, bit 6.
    int byte = i / 8, bit = 7 - i % 8;
    if (((c.ip.b[byte] >> bit) & 1) != ((ip.b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Go's NO_PROXY matching: "*", CIDRs, IPs with an optional port, and domains
// (with or without a leading "." or "*.") that also match their subdomains.
bool excluded(const std::string& noProxy, const std::string& host, const std::string& port, const IP* ip) {
  std::size_t pos = 0;
  // After the last entry pos is one past the size, which ends the loop. An empty list or a
  // trailing comma yields an empty entry, which is skipped.
  while (pos <= noProxy.size()) {
    auto comma = noProxy.find(',', pos);
    if (comma == std::string::npos) comma = noProxy.size();
    std::string p = asciiLower(trimChars(std::string_view(noProxy).substr(pos, comma - pos), " \t"));
    pos = comma + 1;
    if (p.empty()) continue;
    if (p == "*") return true;
    CIDR cidr;
    if (parseCIDR(p, cidr)) {
      if (ip != nullptr && inCIDR(cidr, *ip)) return true;
      // An entry that parses as a network is finished here, matched or not, and is never tried as
      // a domain.
      continue;
    }
    std::string phost = p, pport;
    // Brackets separate an IPv6 address from its port: "[::1]:8080" gives "::1" and "8080".
    // Without them, just a single colon marks a port, since IPv6 text has several.
    if (p.front() == '[') {
      auto close = p.find(']');
      if (close != std::string::npos) {
        phost = p.substr(1, close - 1);
        if (close + 1 < p.size() && p[close + 1] == ':') pport = p.substr(close + 2);
      }
    } else if (auto colon = p.find(':'); colon != std::string::npos && p.find(':', colon + 1) == std::string::npos) {
      phost = p.substr(0, colon);
      pport = p.substr(colon + 1);
      if (phost.empty()) continue;
    }
    IP pip;
    if (parseIP(phost, pip)) {
      if (ip != nullptr && pip.b == ip->b && (pport.empty() || pport == port)) return true;
      continue;
    }
    if (phost.empty()) continue;
    if (phost.rfind("*.", 0) == 0) phost = phost.substr(1);
    bool matchHost = false;
    // "example.com" becomes ".example.com" with matchHost set, so it matches itself and
    // "a.example.com" but not "badexample.com". An entry written with a leading dot or "*."
    // matches subdomains alone.
    if (phost.front() != '.') {
      matchHost = true;
      phost = "." + phost;
    }
    // The size test comes first because the unsigned subtraction would wrap for a host shorter
    // than the entry.
    bool suffix = host.size() >= phost.size() && host.compare(host.size() - phost.size(), phost.size(), phost) == 0;
    if (suffix || (matchHost && host == phost.substr(1))) {
      if (pport.empty() || pport == port) return true;
    }
  }
  return false;
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  ProxyEnv e;
  e.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = envAny("NO_PROXY", "no_proxy");
  return e;
}

Result<std::string> proxyFor(std::string_view url, const ProxyEnv& env) {
  URLParts u;
  // A request URL that does not parse is no proxy error: the answer is a direct connection.
  if (!splitURL(url, u)) return std::string();
  std::string proxy;
  if (u.scheme == "https") {
    proxy = env.httpsProxy;
  } else if (u.scheme == "http") {
    proxy = env.httpProxy;
  }
  if (proxy.empty()) return std::string();
  if (u.host == "localhost") return std::string();
  IP ip;
  bool isIP = parseIP(u.host, ip);
  if (isIP && isLoopback(ip)) return std::string();
  if (excluded(env.noProxy, u.host, u.effectivePort(), isIP ? &ip : nullptr)) return std::string();
  URLParts p;
  if (!splitURL(proxy, p)) {
    if (proxy.find("://") != std::string::npos || !splitURL("http://" + proxy, p)) {
      // The value may carry credentials, so it is not repeated.
      return fail(newError("invalid proxy address in the environment"));
    }
    proxy = "http://" + proxy;
  }
  if (p.scheme != "http" && p.scheme != "https" && p.scheme != "socks5" && p.scheme != "socks5h") {
    return fail(errorf("proxyconnect tcp: unsupported proxy scheme \"{}\"", p.scheme));
  }
  return proxy;
}

}  // namespace kelvo::transport
