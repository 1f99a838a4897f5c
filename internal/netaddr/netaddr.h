// Addresses as the platform's other tools read them: URLs by Go's net/url
// rules, IP addresses and prefixes by net/netip's, and e-mail addresses by
// net/mail's RFC 5322 reader. Configuration checks and key checks share them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace kelvo::netaddr {

// A parsed URL. Host holds the port as written ("h:8080", "[::1]:80").
struct URL {
  std::string Scheme;  // lower case
  std::string Opaque;  // "mailto:x" keeps "x" here
  bool HasUser = false;
  std::string User;  // user information as written, without "@"
  std::string Host;
  std::string Path;  // unescaped
  std::string RawQuery;
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string Fragment;     // unescaped

  // Host without the port and IPv6 brackets; the port without ":".
  std::string Hostname() const;
  std::string Port() const;
};

// url.Parse: the errors are Go's texts without the `parse "..."` prefix,
// which would quote the input ("invalid control character in URL",
// "missing protocol scheme", "invalid port \":x\" after host", ...).
Result<URL> parseURL(std::string_view raw);

// An IPv4 or IPv6 address (IPv4 as the last four bytes, is4 set).
struct Addr {
  std::array<std::uint8_t, 16> bytes{};
  bool is4 = false;
  friend bool operator==(const Addr&, const Addr&) = default;
};
// An address and a prefix length.
struct Prefix {
  Addr addr;
  int bits = 0;
  // The prefix with every bit past its length cleared.
  Prefix masked() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Whether p holds a (an IPv4-mapped IPv6 address is held by IPv4 prefixes).
bool contains(const Prefix& p, const Addr& a);
// Whether a lies in a range of the IANA IPv4 or IPv6 special-purpose address
// registries that is not globally reachable (private, loopback, link-local,
// shared, documentation, benchmarking, reserved, unique-local, 6to4 and
// Teredo), or is multicast or the unspecified address: an address that is
// not a public host. IPv4-mapped IPv6 addresses are judged as IPv4.
bool specialPurpose(const Addr& a);

// netip.ParseAddr and netip.ParsePrefix, with their messages
// (`netip.ParsePrefix("10.0.0.1"): no '/'`).
Result<Addr> parseAddr(std::string_view s);
Result<Prefix> parsePrefix(std::string_view s);

// mail.ParseAddress: exactly one RFC 5322 address, with or without a
// display name ("Kelvo <noreply@kelvo.dev>"); the address part is returned.
// Errors are net/mail's ("mail: no address", "mail: missing @ in addr-spec",
// "mail: expected single address", ...).
Result<std::string> parseMailAddress(std::string_view s);

}  // namespace kelvo::netaddr
