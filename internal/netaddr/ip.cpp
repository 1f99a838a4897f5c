#include <string>

#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"
#include "internal/netaddr/netaddr.h"

namespace kelvo::netaddr {

namespace {

Error addrError(std::string_view in, std::string_view msg, std::string_view at = {}) {
  std::string text = "ParseAddr(" + gotext::quote(in) + "): " + std::string(msg);
  if (!at.empty()) text += " (at " + gotext::quote(at) + ")";
  return newError(std::move(text));
}

Result<Addr> parseIPv4(std::string_view s) {
  Addr a;
  a.is4 = true;
  a.bytes[10] = a.bytes[11] = 0xff;
  int fields = 0;
  int val = 0;
  int digits = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is refused, so "0" passes and "01" does not.
      if (digits == 1 && val == 0) return fail(addrError(s, "IPv4 field has octet with leading zero"));
      val = val * 10 + (c - '0');
      ++digits;
      // Checked after each digit, so val stays below 2560 and cannot overflow.
      if (val > 255) return fail(addrError(s, "IPv4 field has value >255"));
    } else if (c == '.') {
      // Catches an empty octet at the start, at the end or between dots: ".1.2.3", "1.2.3.",
      // "1..2.3".
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.') {
        return fail(addrError(s, "IPv4 field must have at least one digit", s.substr(i)));
      }
      if (fields == 3) return fail(addrError(s, "IPv4 address too long"));
      a.bytes[12 + static_cast<std::size_t>(fields++)] = static_cast<std::uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return fail(addrError(s, "unexpected character", s.substr(i)));
    }
  }
  if (fields < 3) return fail(addrError(s, "IPv4 address too short"));
  // The loop stores an octet on reaching the dot after it; the fourth has none and is stored here.
  a.bytes[15] = static_cast<std::uint8_t>(val);
  return a;
}

Result<Addr> parseIPv6(std::string_view in) {
  std::string_view s = in;
  if (s.find('%') != std::string_view::npos) return fail(addrError(in, "IPv6 zones are not supported here"));
  Addr a;
  // Byte index at which "::" stood, or -1 while none has been seen.
  int ellipsis = -1;
  std::size_t i = 0;  // bytes filled
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return a;
  }
  while (i < 16) {
    std::size_t off = 0;
    unsigned acc = 0;
    while (off < s.size() && codec::hexDigitValue(s[off]) >= 0) {
      acc = (acc << 4) + static_cast<unsigned>(codec::hexDigitValue(s[off]));
      ++off;
      if (off > 4) return fail(addrError(in, "IPv6 field has value >=2^16", s));
    }
    if (off == 0) return fail(addrError(in, "each colon-separated field must have at least one digit", s));
    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12) return fail(addrError(in, "embedded IPv4 address must replace the final 2 fields of the address", s));
      if (i + 4 > 16) return fail(addrError(in, "too many hex fields to fit an embedded IPv4 at the end of the address", s));
      // s still begins at the tail's first digit, because the hex scan moved only off; acc is
      // dropped.
      auto v4 = parseIPv4(s);
      if (!v4) return fail(addrError(in, "invalid embedded IPv4 address", s));
      for (int k = 0; k < 4; ++k) a.bytes[i + static_cast<std::size_t>(k)] = v4->bytes[12 + static_cast<std::size_t>(k)];
      i += 4;
      s = {};
      break;
    }
    a.bytes[i] = static_cast<std::uint8_t>(acc >> 8);
    a.bytes[i + 1] = static_cast<std::uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return fail(addrError(in, "unexpected character, want colon", s));
    if (s.size() == 1) return fail(addrError(in, "colon must be followed by more characters", s));
    s.remove_prefix(1);
    // s[0] exists, as a colon with nothing after it was refused above.
    if (s[0] == ':') {
      if (ellipsis >= 0) return fail(addrError(in, "multiple :: in address", s));
      ellipsis = static_cast<int>(i);
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return fail(addrError(in, "trailing garbage after address", s));
  if (i < 16) {
    if (ellipsis < 0) return fail(addrError(in, "address string too short"));
    std::size_t n = 16 - i;
    // Moves the bytes read after "::" to the end, last one first, so that none is overwritten
    // before it is copied. For "1::2", i is 4, ellipsis 2 and n 12: bytes 3 and 2 go to 15 and 14,
    // then bytes 2 to 13 are zeroed.
    for (std::size_t j = i; j-- > static_cast<std::size_t>(ellipsis);) a.bytes[j + n] = a.bytes[j];
    for (std::size_t j = static_cast<std::size_t>(ellipsis); j < static_cast<std::size_t>(ellipsis) + n; ++j) a.bytes[j] = 0;
  } else if (ellipsis >= 0) {
    return fail(addrError(in, "the :: must expand to at least one field of zeros"));
  }
  return a;
}

}  // namespace

Result<Addr> parseAddr(std::string_view s) {
  for (char c : s) {
    if (c == '.') return parseIPv4(s);
    if (c == ':') return parseIPv6(s);
    if (c == '%') return fail(addrError(s, "missing IPv6 address"));
  }
  return fail(addrError(s, "unable to parse IP"));
}

Result<Prefix> parsePrefix(std::string_view s) {
  auto err = [&](std::string_view msg) {
    return fail(newError("netip.ParsePrefix(" + gotext::quote(s) + "): " + std::string(msg)));
  };
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return err("no '/'");
  auto addr = parseAddr(s.substr(0, slash));
  if (!addr) return err(addr.error().what());
  std::string_view bits = s.substr(slash + 1);
  bool digits = !bits.empty();
  for (char c : bits) digits = digits && c >= '0' && c <= '9';
  // At most three digits get past this check, which keeps stoi from throwing. "0" is allowed, "08"
  // is not.
  if (!digits || (bits.size() > 1 && bits[0] == '0') || bits.size() > 3) {
    return err("bad bits after slash: " + gotext::quote(bits));
  }
  int n = std::stoi(std::string(bits));
  if (n > (addr->is4 ? 32 : 128)) return err("prefix length out of range");
  return Prefix{*addr, n};
}

Prefix Prefix::masked() const {
  Prefix p = *this;
  int total = addr.is4 ? 32 : 128;
  int offset = addr.is4 ? 96 : 0;
  for (int bit = bits; bit < total; ++bit) {
    int b = offset + bit;
    p.addr.bytes[static_cast<std::size_t>(b / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (b % 8)));
  }
  return p;
}

}  // namespace kelvo::netaddr
