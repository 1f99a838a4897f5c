#include "internal/codec/hex.h"

namespace kelvo::codec {
namespace {

// Go's %#U of the byte as a rune: "U+0067 'g'", the character shown only
// when it is printable (ASCII, and Latin-1 but for its no-break space and
// soft hyphen).
tl::unexpected<DecodeError> invalidByte(unsigned char b) {
  std::string text = "encoding/hex: invalid byte: U+00";
  text += kHexDigitsUpper[b >> 4];
  text += kHexDigitsUpper[b & 15];
  if (b >= 0x20 && b < 0x7f) {
    text += " '";
    text += static_cast<char>(b);
    text += "'";
  } else if (b >= 0xa1 && b != 0xad) {
    text += " '";
    text += static_cast<char>(0xc0 | b >> 6);
    text += static_cast<char>(0x80 | (b & 0x3f));
    text += "'";
  }
  return tl::unexpected(DecodeError(std::move(text)));
}

}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHex(std::string& out, std::string_view bytes) {
  out.reserve(out.size() + bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
}

std::string hex(std::string_view bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

// Pairs first, then the odd byte, as Go checks them: "0g1" names 'g'.
Decoded unhex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    int hi = hexDigitValue(text[j - 1]), lo = hexDigitValue(text[j]);
    if (hi < 0) return invalidByte(static_cast<unsigned char>(text[j - 1]));
    if (lo < 0) return invalidByte(static_cast<unsigned char>(text[j]));
    out += static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 == 1) {
    if (hexDigitValue(text[j - 1]) < 0) return invalidByte(static_cast<unsigned char>(text[j - 1]));
    return tl::unexpected(DecodeError("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace kelvo::codec
