/*
 * Turns bytes into Base32 text and back by passing them through a small bit buffer, high bits
 * first. Encoding indexes the alphabet directly, while decoding looks digits up in a reverse table
 * that init builds from the same alphabet, so init must run before decodeBase32. Bits already used
 * stay in the buffer until they shift out, and the masks hide them.
 */
#include "internal/platform/crypto/crypto.h"

#include <array>

#include "internal/platform/refdata/refdata.h"

namespace kelvo::crypto {

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

// Each byte's digit value, -1 outside the alphabet.
using DecodeMap = std::array<signed char, 256>;
refdata::Startup<DecodeMap> decodeMap("crypto");

}  // namespace

std::string encodeBase32(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // The 1 to 4 bits left over are padded with zeros on the right. For the byte 0xff the first
  // digit takes five bits, '7', and the last three become 11100, which is 28 or '4', giving "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

Result<std::string> decodeBase32(std::string_view text) {
  const DecodeMap& map = decodeMap.get();
  // A last group of 1, 3 or 6 digits holds no whole byte: no encoding ends so.
  std::size_t rest = text.size() % 8;
  if (rest == 1 || rest == 3 || rest == 6) {
    // The position reported is the start of the last group: nine digits fail at byte 8.
    return fail(errorf("illegal base32 data at input byte {}", text.size() - rest));
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    int v = map[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail(errorf("illegal base32 data at input byte {}", i));
    buffer = (buffer << 5) | static_cast<unsigned>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

Status init() {
  return decodeMap.init([]() -> Result<DecodeMap> {
    DecodeMap m;
    m.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      if (m[static_cast<unsigned char>(kAlphabet[i])] != -1) return fail(newError("base32 alphabet repeats a digit"));
      m[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
    }
    return m;
  });
}

}  // namespace kelvo::crypto
