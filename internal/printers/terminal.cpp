/*
 * Makes control characters visible in text bound for a terminal and copies the bytes unchanged for
 * a file or pipe. The append forms add to the caller's string, and the others return a new one.
 * Terminal output ends up in appendEscapedTerminal, a single pass that copies harmless runs whole;
 * cell text is cut before it gets there.
 */
#include "internal/printers/terminal.h"

#include "internal/codec/hex.h"
#include "internal/gotext/gotext.h"

namespace kelvo::printers {

namespace {

void appendHex(std::string& out, const char* prefix, unsigned char c) {
  out += prefix;
  out += codec::kHexDigits[c >> 4];
  out += codec::kHexDigits[c & 0xf];
}

}  // namespace

void appendEscapedTerminal(std::string& out, std::string_view s) {
  std::size_t plain = 0;  // start of the run not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7f) {
      ++i;
      continue;
    }
    if (c == '\t' || c == '\n') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Decoding whole characters keeps their continuation bytes from being taken for controls: C3
      // 80 is U+00C0 and passes, though 80 alone would be escaped.
      auto r = gotext::decodeRune(s.substr(i));
      bool lone = r.size == 1;  // not UTF-8: 8-bit terminals read 0x80–0x9F as C1
      if ((lone && c > 0x9f) || (!lone && (r.rune < 0x80 || r.rune > 0x9f))) {
        i += r.size;
        continue;
      }
      out.append(s.substr(plain, i - plain));
      appendHex(out, lone ? "\\x" : "\\u00", lone ? c : static_cast<unsigned char>(r.rune));
      i += r.size;
      plain = i;
      continue;
    }
    out.append(s.substr(plain, i - plain));
    if (c == 0x1b) {
      out += "^[";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x7f) {
      out += "^?";
    } else {
      out += '^';
      // BEL, 0x07, plus 0x40 is 0x47, 'G'.
      out += static_cast<char>(c + 0x40);
    }
    plain = ++i;
  }
  out.append(s.substr(plain));
}

std::string escapeTerminal(std::string_view s) {
  std::string out;
  // A minimum, since every escape is longer than what it replaces.
  out.reserve(s.size());
  appendEscapedTerminal(out, s);
  return out;
}

void appendShown(std::string& out, std::string_view s, Sink to) {
  if (to == Sink::terminal) {
    appendEscapedTerminal(out, s);
  } else {
    out.append(s);
  }
}

std::string shown(std::string_view s, Sink to) {
  if (to == Sink::file) return std::string(s);
  return escapeTerminal(s);
}

void appendShownCell(std::string& out, std::string_view s, Sink to) {
  // The cut comes before escaping, which would hide a carriage return from this search. "a\r\nb"
  // gives "a..." on a terminal, but keeps its CR before the dots in a file.
  auto brk = s.find_first_of(to == Sink::terminal ? std::string_view("\f\n\r") : std::string_view("\n"));
  appendShown(out, s.substr(0, brk), to);
  if (brk != std::string_view::npos) out += "...";
}

std::string shownCell(std::string_view s, Sink to) {
  std::string out;
  out.reserve(s.size());
  appendShownCell(out, s, to);
  return out;
}

}  // namespace kelvo::printers
