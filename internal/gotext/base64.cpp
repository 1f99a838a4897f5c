// encoding/base64's decoders of the two forms the client reads: standard
// with padding (line breaks skipped), and URL-safe without padding.
#include <cstdint>
#include <cstring>

#include "internal/gotext/gotext.h"

namespace kelvo::gotext {
namespace {

// A character's position is its value: 'A' is 0, '-' is 62 and '_' is 63.
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Collects sextets in acc and writes three bytes for every four; two or three left over at the end
// give one or two bytes more.
Result<std::string> decode(std::string_view s, const char* alphabet, bool padded) {
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  auto bad = [](std::size_t at) { return fail(errorf("illegal base64 data at input byte {}", at)); };
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r' || c == '\n') continue;
    // Kept for the error about a lone last sextet, so that it names a character and not a line
    // break after it.
    last = i;
    if (c == '=' && padded) {
      // Padding completes a quantum of two or three sextets.
      if (have < 2 || padding >= 4 - have) return bad(i);
      ++padding;
      continue;
    }
    if (padding > 0) return bad(i);
    const char* p = std::strchr(alphabet, c);
    // strchr also finds the terminating zero, so a zero byte has to be refused apart or it would
    // count as value 64.
    if (c == '\0' || p == nullptr) return bad(i);
    acc = acc << 6 | static_cast<std::uint32_t>(p - alphabet);
    if (++have == 4) {
      out.push_back(static_cast<char>(acc >> 16));
      out.push_back(static_cast<char>(acc >> 8));
      out.push_back(static_cast<char>(acc));
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // One sextet holds six bits, too few for a byte.
  if (have == 1 || (padded && have + padding != 4)) return bad(have == 1 ? last : s.size());
  // Two sextets are 12 bits: the upper 8 are the byte and the lower 4 are dropped. "Zw" is 25 and
  // 48, so acc is 1648 and the byte 103, 'g'.
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

// Go's decodeQuantum, offsets of corrupt input included: an unfinished
// quantum is reported at its start, a bad second "=" at the first.
Result<std::string> decodeStd(std::string_view src) {
  auto decode = [](unsigned char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto corrupt = [](std::size_t at) { return fail(errorf("illegal base64 data at input byte {}", at)); };
  std::string out;
  std::size_t si = 0;
  while (si < src.size()) {
    unsigned dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool trailing = false;
    std::size_t trailingAt = 0;
    for (std::size_t j = 0; j < 4; j++) {
      if (si == src.size()) {
        if (j == 0) return out;
        // Counts back the characters of this quantum: "Zg" ends with si 2 and j 2, so the error
        // names byte 0.
        return corrupt(si - j);
      }
      auto in = static_cast<unsigned char>(src[si]);
      si++;
      int v = decode(in);
      if (v >= 0) {
        dbuf[j] = static_cast<unsigned>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's j++, so a line break takes no place in the quantum. At j 0 the
        // unsigned value wraps and the increment brings it back to 0.
        j--;
        continue;
      }
      if (in != '=') return corrupt(si - 1);
      // Padding can't come before the third place, as a byte needs two sextets.
      if (j == 0 || j == 1) return corrupt(si - 1);
      if (j == 2) {
        while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) si++;
        if (si == src.size()) return corrupt(src.size());
        if (src[si] != '=') return corrupt(si - 1);
        si++;
      }
      while (si < src.size() && (src[si] == '\n' || src[si] == '\r')) si++;
      if (si < src.size()) {
        trailing = true;
        trailingAt = si;
      }
      dlen = j;
      break;
    }
    // Missing sextets stay 0, and dlen of 2, 3 or 4 gives one, two or three bytes. "Zg==" is 25
    // and 32 with dlen 2, and the top byte is 102, 'f'.
    unsigned val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    if (dlen >= 2) out += static_cast<char>((val >> 16) & 0xff);
    if (dlen >= 3) out += static_cast<char>((val >> 8) & 0xff);
    if (dlen >= 4) out += static_cast<char>(val & 0xff);
    if (trailing) return corrupt(trailingAt);
  }
  return out;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view s) { return decodeStd(s); }

Result<std::string> decodeBase64RawURL(std::string_view s) { return decode(s, kURL, false); }

}  // namespace kelvo::gotext
