/*
 * Turns bytes into base64 text and back. Both alphabets share one encoder, which takes a digit
 * string and a padding flag, and one decoder, which takes an Alphabet: the digits turned round
 * into a table from byte to value, built at compile time. The public functions only choose the
 * alphabet and the padding. No state outlives a call, and a refused text gives the error alone,
 * not the bytes decoded before it.
 */
#include "internal/codec/base64.h"

#include <array>
#include <cstdint>
#include <optional>

namespace kelvo::codec {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct Alphabet {
  const char* digits;
  std::array<std::uint8_t, 256> values;  // 0xff: not a digit
  bool padded;

  // d must hold 64 digits. The table is filled with 0xff first because 0 is a real value: 'A' maps
  // to 0, 'a' to 26.
  constexpr Alphabet(const char* d, bool pad) : digits(d), values(), padded(pad) {
    for (auto& v : values) v = 0xff;
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(d[i])] = static_cast<std::uint8_t>(i);
  }
};

constexpr Alphabet kStdAlphabet(kStd, true);
constexpr Alphabet kURLAlphabet(kURL, false);

void encode(std::string& out, std::string_view in, const char* digits, bool padded) {
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[k])); };
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four digits: "Man" is 0x4D616E, values 19, 22, 5 and 46,
    // so "TWFu".
    std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 0) return;
  // One byte left over gives two digits, two give three: "M" ends as "TQ==". at(i + 1) is read
  // only when that byte exists.
  std::uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
  out += digits[v >> 18];
  out += digits[(v >> 12) & 63];
  if (rest == 2) out += digits[(v >> 6) & 63];
  if (padded) out.append(3 - rest, '=');
}

tl::unexpected<DecodeError> corrupt(std::size_t at) {
  return tl::unexpected(DecodeError("illegal base64 data at input byte " + std::to_string(at)));
}

bool lineBreak(char c) { return c == '\n' || c == '\r'; }

// Go's decodeQuantum, one group of four digits at a time, so that the
// offsets of its errors are Go's too.
Decoded decode(std::string_view src, const Alphabet& a) {
  std::string out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  const std::size_t n = src.size();
  while (si < n) {
    std::uint32_t quantum[4] = {0, 0, 0, 0};
    std::size_t digits = 4;
    std::optional<std::size_t> trailing;  // where bytes follow the padding
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == n) {
        if (j == 0) return out;
        // A lone digit holds six bits, less than a byte, so it is refused without padding too. The
        // offset goes back over the digits read: "QUI" with padding required fails at byte 0.
        if (j == 1 || a.padded) return corrupt(si - j);
        digits = j;
        break;
      }
      char in = src[si++];
      if (std::uint8_t v = a.values[static_cast<unsigned char>(in)]; v != 0xff) {
        quantum[j] = v;
        continue;
      }
      if (lineBreak(in)) {
        // j may wrap below 0 here; ++j brings it back, so a line break takes no place in the
        // group.
        --j;
        continue;
      }
      if (in != '=' || !a.padded || j < 2) return corrupt(si - 1);
      if (j == 2) {
        // "==" closes a quantum of two digits.
        while (si < n && lineBreak(src[si])) ++si;
        if (si == n) return corrupt(n);
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < n && lineBreak(src[si])) ++si;
      if (si < n) trailing = si;
      digits = j;
      break;
    }
    // Places not filled stay 0, and digits tells how many bytes count: "QQ==" gives 0x410000 with
    // two digits, so one byte, 'A'.
    std::uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    out += static_cast<char>(v >> 16);
    if (digits >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (digits >= 4) out += static_cast<char>(v & 0xff);
    if (trailing) return corrupt(*trailing);
  }
  return out;
}

}  // namespace

std::string base64(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kStd, true);
  return out;
}

void appendBase64(std::string& out, std::string_view bytes) { encode(out, bytes, kStd, true); }

std::string base64Raw(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kStd, false);
  return out;
}

std::string base64URL(std::string_view bytes) {
  std::string out;
  encode(out, bytes, kURL, false);
  return out;
}

Decoded unbase64(std::string_view text) { return decode(text, kStdAlphabet); }

Decoded unbase64URL(std::string_view text) { return decode(text, kURLAlphabet); }

}  // namespace kelvo::codec
