#include <array>

#include "internal/netaddr/netaddr.h"

namespace kelvo::netaddr {

namespace {

struct Range {
  std::array<std::uint8_t, 16> bytes;  // IPv4 ranges in their last four bytes
  int bits;                            // of the 32 or 128 bits
  bool v4;
};

constexpr Range v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, int bits) {
  return Range{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, bits, true};
}
constexpr Range v6(std::uint16_t a, std::uint16_t b, std::uint16_t c, int bits) {
  return Range{{static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b >> 8),
                static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)},
               bits, false};
}

// The registries' ranges that are not globally reachable, with multicast.
constexpr Range kSpecial[] = {
    v4(0, 0, 0, 0, 8),          // "this network"
    v4(10, 0, 0, 0, 8),         // private
    v4(100, 64, 0, 0, 10),      // shared address space
    v4(127, 0, 0, 0, 8),        // loopback
    v4(169, 254, 0, 0, 16),     // link-local
    v4(172, 16, 0, 0, 12),      // private
    v4(192, 0, 0, 0, 24),       // IETF protocol assignments
    v4(192, 0, 2, 0, 24),       // documentation
    v4(192, 88, 99, 0, 24),     // 6to4 relay anycast (deprecated)
    v4(192, 168, 0, 0, 16),     // private
    v4(198, 18, 0, 0, 15),      // benchmarking
    v4(198, 51, 100, 0, 24),    // documentation
    v4(203, 0, 113, 0, 24),     // documentation
    v4(224, 0, 0, 0, 4),        // multicast
    v4(240, 0, 0, 0, 4),        // reserved, limited broadcast
    v6(0, 0, 0, 127),           // unspecified ::/128 and loopback ::1/128 (below)
    v6(0x0064, 0xff9b, 0x0001, 48),  // local-use IPv4/IPv6 translation
    v6(0x0100, 0, 0, 64),       // discard-only
    v6(0x2001, 0, 0, 23),       // IETF protocol assignments (Teredo, benchmarking, ORCHID, ...)
    v6(0x2001, 0x0db8, 0, 32),  // documentation
    v6(0x2002, 0, 0, 16),       // 6to4
    v6(0x3fff, 0, 0, 20),       // documentation
    v6(0x5f00, 0, 0, 16),       // segment routing
    v6(0xfc00, 0, 0, 7),        // unique-local
    v6(0xfe80, 0, 0, 10),       // link-local
    v6(0xff00, 0, 0, 8),        // multicast
};

bool mapped4(const Addr& a) {
  for (int i = 0; i < 10; ++i) {
    if (a.bytes[static_cast<std::size_t>(i)] != 0) return false;
  }
  return a.bytes[10] == 0xff && a.bytes[11] == 0xff;
}

bool within(const std::array<std::uint8_t, 16>& base, int offset, int bits, const Addr& a) {
  for (int bit = 0; bit < bits; ++bit) {
    int b = offset + bit;
    std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (b % 8));
    if ((base[static_cast<std::size_t>(b / 8)] & mask) != (a.bytes[static_cast<std::size_t>(b / 8)] & mask)) return false;
  }
  return true;
}

}  // namespace

bool contains(const Prefix& p, const Addr& a) {
  bool a4 = a.is4 || mapped4(a);
  if (p.addr.is4 != a4) return false;
  return within(p.addr.bytes, p.addr.is4 ? 96 : 0, p.bits, a);
}

bool specialPurpose(const Addr& a) {
  bool a4 = a.is4 || mapped4(a);
  for (const Range& r : kSpecial) {
    if (r.v4 != a4) continue;
    if (within(r.bytes, r.v4 ? 96 : 0, r.bits, a)) return true;
  }
  return false;
}

}  // namespace kelvo::netaddr
