// encoding/base64's decoders of the two forms the client reads: standard
// with padding (line breaks skipped), and URL-safe without padding.
#include <cstdint>
#include <cstring>

#include "internal/gotext/gotext.h"

namespace kelvo::gotext {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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
    last = i;
    if (c == '=' && padded) {
      // Padding completes a quantum of two or three sextets.
      if (have < 2 || padding >= 4 - have) return bad(i);
      ++padding;
      continue;
    }
    if (padding > 0) return bad(i);
    const char* p = std::strchr(alphabet, c);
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
  if (have == 1 || (padded && have + padding != 4)) return bad(have == 1 ? last : s.size());
  if (have == 2) {
    out.push_back(static_cast<char>(acc >> 4));
  } else {
    out.push_back(static_cast<char>(acc >> 10));
    out.push_back(static_cast<char>(acc >> 2));
  }
  return out;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view s) { return decode(s, kStd, true); }

Result<std::string> decodeBase64RawURL(std::string_view s) { return decode(s, kURL, false); }

}  // namespace kelvo::gotext
