/*
 * Text routines that follow Go's standard library: quoting, number, float and duration conversion,
 * RFC 3339 times, URL escaping and UTF-8 runes. Floats are first turned into decimal digits with a
 * point position and then laid out in fixed or exponent form. Parsers cut what they have read off
 * the front of a view or walk it by index, and report failure in a Result with an error text in
 * Go's style. Times go through an instant of seconds and nanoseconds and a pair of day-count
 * conversions. Rune work rests on decodeRune, which gives a malformed byte size 1 so that callers
 * can step over it.
 */
#include "internal/gotext/gotext.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "internal/codec/hex.h"

namespace kelvo::gotext {
namespace {

// Both ends belong to the range. inRanges searches by halving, so a table must be sorted by lo and
// its ranges must not overlap.
struct PrintRange {
  char32_t lo, hi;
};
// simpleFold searches by halving on from, so the table must be sorted by it.
struct FoldPair {
  char32_t from, to;
};
#include "internal/gotext/unicode_tables.inc"

// U+FFFD may also stand in the text as a proper three-byte character, so a decoding error is this
// value together with size 1.
constexpr char32_t kRuneError = 0xFFFD;

// ---------------------------------------------------------------- quoting

void appendHexByte(std::string& out, unsigned char c) {
  out += '\\';
  out += 'x';
  out += codec::kHexDigits[c >> 4];
  out += codec::kHexDigits[c & 0xF];
}

// The quoting of the time package: everything outside printable ASCII as \x.
std::string timeQuote(std::string_view s) {
  // Goes byte by byte, not rune by rune: "é" comes out as \xc3\xa9 and a line feed as \x0a.
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < ' ') {
      appendHexByte(out, c);
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------- floats

// Decimal digits of |v| (no leading zeros, at least one digit) and the
// position of the decimal point: value = 0.d1d2... * 10^dp.
struct Digits {
  // 123.45 is "12345" with dp 3, and 0.001 is "1" with dp -2. The sign isn't kept here; callers
  // write it themselves.
  std::string d;
  int dp = 0;
};

// Parses the "d.ddde±x" text std::to_chars writes in scientific form.
Digits fromScientific(const char* first, const char* last) {
  Digits out;
  const char* e = std::find(first, last, 'e');
  for (const char* p = first; p < e; p++) {
    if (*p != '.') out.d += *p;
  }
  int exp = 0;
  const char* p = e + 1;
  bool neg = *p == '-';
  // from_chars takes no leading '+', so the sign is read apart and applied afterwards.
  if (*p == '+' || *p == '-') p++;
  std::from_chars(p, last, exp);
  // The text has one digit before the point and Digits has none, hence the 1: "1.25e+02" has
  // exponent 2 and becomes "125" with dp 3, which is 0.125 * 10^3.
  out.dp = (neg ? -exp : exp) + 1;
  return out;
}

Digits shortestDigits(double a) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  return fromScientific(buf, r.ptr);
}

// n significant digits, correctly rounded, trailing zeros dropped. A double
// has at most 767 significant decimal digits, so more are all zeros.
Digits significantDigits(double a, int n) {
  // The cap also keeps the text inside buf: 800 digits, a point and the exponent stay under 900
  // characters.
  n = std::min(n, 800);
  char buf[900];
  // The precision counts digits after the point, so one is taken off for the digit before it; n
  // must be at least 1.
  auto r = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, n - 1);
  Digits d = fromScientific(buf, r.ptr);
  while (d.d.size() > 1 && d.d.back() == '0') d.d.pop_back();
  return d;
}

// Writes one digit, prec digits after the point and the exponent, filling with zeros where d runs
// out. It doesn't round: digits past prec + 1 would just be cut, so d has to come rounded to that
// length.
void appendExponentForm(std::string& out, const Digits& d, int prec, char fmt) {
  out += d.d.empty() ? '0' : d.d[0];
  if (prec > 0) {
    out += '.';
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    for (; i < m; i++) out += d.d[i];
    for (; i <= prec; i++) out += '0';
  }
  out += fmt;
  // dp counts from before the first digit, the written exponent from after it: "125" with dp 3 is
  // 1.25e+02.
  int exp = d.dp - 1;
  if (d.d.size() == 1 && d.d[0] == '0') exp = 0;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, so 10^6 ends in e+06 while 10^100 ends in e+100.
  if (exp < 10) {
    out += '0';
    out += static_cast<char>('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

void appendFixedForm(std::string& out, const Digits& d, int prec) {
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    // The first dp digits are the integer part, filled up with zeros when d is shorter: "12" with
    // dp 4 gives 1200.
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<std::size_t>(m));
    for (; m < d.dp; m++) out += '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; i++) {
      // Index of the i-th decimal in d; outside d it is a zero. For 0.05, d is "5" and dp is -1,
      // so i 1 gives j -1 and writes '0', and i 2 gives j 0 and writes '5'.
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.d[static_cast<std::size_t>(j)] : '0';
    }
  }
}

std::string specialFloat(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Go's %e is used when the exponent is below -4 or at least eprec.
std::string formatShortestG(double v, int eprec, char efmt) {
  std::string out;
  // signbit rather than v < 0, so that negative zero keeps its sign and becomes "-0".
  if (std::signbit(v)) out += '-';
  Digits d = shortestDigits(std::fabs(v));
  int nd = static_cast<int>(d.d.size());
  bool zero = nd == 1 && d.d[0] == '0';
  int exp = zero ? 0 : d.dp - 1;
  // With eprec 6, 100000 has exponent 5 and stays as it is, while 1000000 becomes 1e+06. At the
  // other end 0.0001 stays and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= eprec) {
    appendExponentForm(out, d, nd - 1, efmt);
  } else {
    // The decimals needed to show every digit: 12.5 has three digits and dp 2, so one; 1200 has
    // two digits and dp 4, so none.
    appendFixedForm(out, d, std::max(nd - d.dp, 0));
  }
  return out;
}

// ---------------------------------------------------------------- durations

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;
// 2^63, the magnitude of the lowest 64-bit duration. Parsing accepts up to this value and holds a
// positive result to one less at its end.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// Writes the fraction v/10^prec (".125", trailing zeros dropped, nothing
// when zero) in front of *w and returns the integer part.
std::uint64_t fmtFrac(char* buf, int& w, std::uint64_t v, int prec) {
  // Digits are written from the right, w being the index of the first character in use. print
  // turns on at the first digit that isn't zero, so trailing zeros vanish and inner ones stay:
  // 1500000000 with prec 9 writes ".5" and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, int& w, std::uint64_t v) {
  // The loop below writes nothing for zero, so its digit is written here.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// used is 0 when the text doesn't start with a digit. value counts only while overflow is false.
struct LeadingInt {
  std::uint64_t value = 0;
  std::size_t used = 0;
  bool overflow = false;
};

LeadingInt leadingInt(std::string_view s) {
  LeadingInt r;
  for (; r.used < s.size(); r.used++) {
    char c = s[r.used];
    if (c < '0' || c > '9') break;
    // Tested before multiplying, so the product can't wrap. The second test catches the last
    // digit: 9223372036854775808 passes and 9223372036854775809 doesn't.
    if (r.value > kMaxMagnitude / 10) {
      r.overflow = true;
      return r;
    }
    r.value = r.value * 10 + static_cast<std::uint64_t>(c - '0');
    if (r.value > kMaxMagnitude) {
      r.overflow = true;
      return r;
    }
  }
  return r;
}

// The fraction is value / scale: "125" gives 125 and 1000.
struct LeadingFraction {
  std::uint64_t value = 0;
  double scale = 1;
  std::size_t used = 0;
};

// Digits past what fits are consumed and ignored.
LeadingFraction leadingFraction(std::string_view s) {
  LeadingFraction r;
  bool overflow = false;
  for (; r.used < s.size(); r.used++) {
    char c = s[r.used];
    if (c < '0' || c > '9') break;
    // scale stands still along with value for ignored digits, so their ratio stays right, while
    // used still grows and lets the caller step over them.
    if (overflow) continue;
    if (r.value > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = r.value * 10 + static_cast<std::uint64_t>(c - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    r.value = y;
    r.scale *= 10;
  }
  return r;
}

std::uint64_t durationUnit(std::string_view u) {
  if (u == "ns") return kNanosecond;
  // The two escaped spellings are "µs" in UTF-8, once with the micro sign U+00B5 and once with the
  // Greek letter U+03BC.
  if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  // Zero marks an unknown unit; parseDuration must test for it before it divides by the unit.
  return 0;
}

// ---------------------------------------------------------------- times

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// The date of a day count since 1970-01-01 (daysFromCivil the other way).
struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  // Moves day 0 to 0000-03-01. With years that start in March the leap day is the last day of a
  // year, and each 400-year era has 146097 days.
  z += 719468;
  // Division cuts toward zero, so negative counts are shifted first to round down; doe is then
  // always 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The year within the era, 0 to 399, with the leap days taken out before dividing. The last day,
  // 146096, becomes 146096 - 100 + 4 - 1 = 145999, which over 365 is 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March as 0; five months from March on have 153 days. Day of year 31 gives
  // 157 / 153 = 1, April, and the next line gives 31 - 31 + 1, the 1st.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February end the March-based year, so they belong to the next calendar year.
  return {y + (m <= 2), m, d};
}

int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && (year % 4 == 0 && (year % 100 != 0 || year % 400 == 0))) return 29;
  // month must be 1 to 12; the time parser checks that before it gets here.
  return kDays[month - 1];
}

// width counts digits without the sign: -5 at width 4 is "-0005".
void appendPadded(std::string& out, std::int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  for (int i = static_cast<int>(digits.size()); i < width; i++) out += '0';
  out += digits;
}

std::string formatUTC(Instant t, bool nano) {
  // nanos has to be 0 to 999999999 and counts forward from seconds, before 1970 too, as instantOf
  // delivers it.
  std::int64_t frac = t.nanos;
  CivilTime c = civilTimeOf(t.seconds);
  std::string out;
  out.reserve(32);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, c.hour, 2);
  out += ':';
  appendPadded(out, c.minute, 2);
  out += ':';
  appendPadded(out, c.second, 2);
  // Without nano the fraction is cut off, not rounded.
  if (nano && frac != 0) {
    char buf[10];
    for (int i = 8; i >= 0; i--) {
      buf[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    // frac wasn't zero, so some digit isn't '0' and the loop stops before the buffer's start.
    // 120000000 is cut to ".12".
    int n = 9;
    while (buf[n - 1] == '0') n--;
    out += '.';
    out.append(buf, static_cast<std::size_t>(n));
  }
  out += 'Z';
  return out;
}

bool isDigitAt(std::string_view s, std::size_t i) {
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// time's getnum: one or two digits (exactly two when fixed).
bool getnum(std::string_view& s, bool fixed, int& out) {
  // s moves forward only on success; on failure it still starts at the element that didn't fit,
  // and out is left as it was.
  if (!isDigitAt(s, 0)) return false;
  if (!isDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// layoutElem is the piece of the layout that was expected, valueElem the rest of the value where
// it should have been.
Error timeParseError(std::string_view value, std::string_view layoutElem, std::string_view valueElem) {
  return newError("parsing time " + timeQuote(value) + " as " + timeQuote(kRFC3339Layout) + ": cannot parse " +
                  timeQuote(valueElem) + " as " + timeQuote(layoutElem));
}

Error timeRangeError(std::string_view value, std::string_view message) {
  return newError("parsing time " + timeQuote(value) + std::string(message));
}

// ---------------------------------------------------------------- URLs

enum class EscapeMode { pathSegment, queryComponent };

bool shouldEscape(unsigned char c, EscapeMode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      // In a path segment '/', ';', ',' and '?' are escaped, while '$', '&', '+', ':', '=' and '@'
      // stay. In a query all ten are escaped.
      if (mode == EscapeMode::pathSegment) return c == '/' || c == ';' || c == ',' || c == '?';
      return true;
    default:
      return true;
  }
}

std::string urlEscape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (!shouldEscape(c, mode)) {
      out += ch;
    } else if (c == ' ' && mode == EscapeMode::queryComponent) {
      // A space is '+' in a query only; in a path '+' stands for itself and a space becomes %20.
      out += '+';
    } else {
      out += '%';
      out += codec::kHexDigitsUpper[c >> 4];
      out += codec::kHexDigitsUpper[c & 0xF];
    }
  }
  return out;
}

Result<std::string> urlUnescape(std::string_view s, EscapeMode mode) {
  // The first pass checks each escape, so the second can decode without tests and nothing is built
  // for bad input.
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      // Both digits must lie inside s: in "a%4", i is 1 and i + 2 equals the size 3. The error
      // quotes what there is of the escape, here "%4".
      if (i + 2 >= s.size() || codec::hexDigitValue(s[i + 1]) < 0 || codec::hexDigitValue(s[i + 2]) < 0) {
        return fail(newError("invalid URL escape " + quote(s.substr(i, 3))));
      }
      i += 3;
    } else {
      i++;
    }
  }
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      // Gives a raw byte; the result need not be valid UTF-8.
      out += static_cast<char>(codec::hexDigitValue(s[i + 1]) << 4 | codec::hexDigitValue(s[i + 2]));
      i += 3;
    } else {
      out += (c == '+' && mode == EscapeMode::queryComponent) ? ' ' : c;
      i++;
    }
  }
  return out;
}

// ---------------------------------------------------------------- runes

char32_t simpleFold(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // Finds the first entry whose from isn't below r, which has to be compared with r, since a rune
  // without an entry folds to itself.
  auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), r,
                             [](const FoldPair& p, char32_t v) { return p.from < v; });
  if (it != std::end(kFolds) && it->from == r) return it->to;
  return r;
}

Error syntaxError() { return newError("invalid syntax"); }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // These six ASCII characters only, unlike isSpace, which knows the Unicode spaces too. The
  // result is a view into the caller's text.
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year starts in March here too. For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Turns March into 0 and February into 11. The -3 is added in unsigned arithmetic, which wraps
  // to the right value.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

CivilTime civilTimeOf(std::int64_t unixSeconds) {
  std::int64_t days = unixSeconds / 86400;
  std::int64_t rem = unixSeconds % 86400;
  // Before 1970 the remainder is negative, so a day is borrowed: -1 becomes day -1 with 86399
  // seconds, 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    days--;
  }
  Civil c = civilFromDays(days);
  return {c.year, c.month, c.day, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
          static_cast<unsigned>(rem % 60)};
}

bool unquoteChar(std::string_view& s, char quoteChar, char32_t& value, bool& multibyte) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s[0]);
  multibyte = false;
  // A bare quote of the enclosing kind would end the text, so it can't stand inside it.
  if (c == static_cast<unsigned char>(quoteChar) && (quoteChar == '\'' || quoteChar == '"')) return false;
  if (c >= 0x80) {
    // A malformed byte becomes U+FFFD and moves s by one, so the caller's loop goes on.
    DecodedRune d = decodeRune(s);
    value = d.rune;
    multibyte = true;
    s.remove_prefix(d.size);
    return true;
  }
  if (c != '\\') {
    value = c;
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  s.remove_prefix(2);
  switch (e) {
    case 'a': value = '\a'; break;
    case 'b': value = '\b'; break;
    case 'f': value = '\f'; break;
    case 'n': value = '\n'; break;
    case 'r': value = '\r'; break;
    case 't': value = '\t'; break;
    case 'v': value = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      char32_t v = 0;
      for (std::size_t j = 0; j < n; j++) {
        int x = codec::hexDigitValue(s[j]);
        if (x < 0) return false;
        v = v << 4 | static_cast<char32_t>(x);
      }
      s.remove_prefix(n);
      // \x names a byte, so the rune checks don't apply and multibyte stays false. The other two
      // must name a real code point, not a surrogate half.
      if (e != 'x') {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        multibyte = true;
      }
      value = v;
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      char32_t v = static_cast<char32_t>(e - '0');
      // An octal escape has exactly three digits, the first already in e. \377 is 255 and passes;
      // \400 is 256 and is refused below.
      if (s.size() < 2) return false;
      for (std::size_t j = 0; j < 2; j++) {
        int x = s[j] - '0';
        if (x < 0 || x > 7) return false;
        v = (v << 3) | static_cast<char32_t>(x);
      }
      s.remove_prefix(2);
      if (v > 255) return false;
      value = v;
      break;
    }
    case '\\': value = '\\'; break;
    case '\'':
    case '"':
      // Only the enclosing quote may be escaped: \' fails inside double quotes and \" inside
      // single ones.
      if (e != quoteChar) return false;
      value = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  return true;
}

// ---------------------------------------------------------------- runes

DecodedRune decodeRune(std::string_view s) {
  // Size 0 comes back for empty text alone. Malformed input gives size 1, so a loop that adds size
  // gets to the end.
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // Tests the bound before it reads, so a sequence cut off at the end of s counts as malformed.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 are left out, as they could only start overlong forms of ASCII. "é" is C3 A9: 3 << 6
  // | 0x29 is U+00E9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x1F) << 6 | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After E0 a second byte below A0 would be an overlong form; after ED one above 9F would be a
    // surrogate.
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // After F0 a second byte below 90 would be overlong; after F4 one above 8F would pass
    // U+10FFFF.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return {kRuneError, 1};
    return {static_cast<char32_t>((c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F)),
            4};
  }
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  // Values UTF-8 can't carry are replaced, so what is appended is always well formed.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+20AC comes out as E2 82 AC: the top 4 bits, then 6, then 6.
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

template <std::size_t N>
bool inRanges(const PrintRange (&table)[N], char32_t r) {
  // Finds the first range that starts after r; the one before it is the only one that can hold r.
  // If there is none before it, r lies below the table.
  auto it = std::upper_bound(std::begin(table), std::end(table), r,
                             [](char32_t v, const PrintRange& p) { return v < p.lo; });
  if (it == std::begin(table)) return false;
  --it;
  return r <= it->hi;
}

bool isPrint(char32_t r) {
  // ASCII is decided without the table: the space counts as printable, DEL doesn't.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inRanges(kPrintRanges, r);
}

bool isLetter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return inRanges(kLetterRanges, r);
}

bool isDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return inRanges(kDigitRanges, r);
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open. A run of spaces thus closes one word and adds no empty ones:
  // " a  b" gives "a" and "b", both views into s.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s.substr(i));
    bool space = isSpace(d.rune);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::size_t runeCount(std::string_view s) {
  std::size_t n = 0;
  // A malformed byte counts as one rune, as decodeRune gives it size 1.
  for (std::size_t i = 0; i < s.size(); n++) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      i += decodeRune(s.substr(i)).size;
    }
  }
  return n;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    // The size tells a malformed byte from a U+FFFD that is in the text, which has size 3 and is
    // copied. Each bad byte gets its own replacement.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\xef\xbf\xbd";
    } else {
      out.append(s, i, d.size);
    }
    i += d.size;
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Two positions, as runes that fold to the same one may differ in byte length.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    DecodedRune ra = decodeRune(a.substr(i));
    DecodedRune rb = decodeRune(b.substr(j));
    i += ra.size;
    j += rb.size;
    if (ra.rune != rb.rune && simpleFold(ra.rune) != simpleFold(rb.rune)) return false;
  }
  // Both must be used up, or "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

// ---------------------------------------------------------------- quoting

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s.substr(i));
    char32_t r = d.rune;
    // Written as \x, so unquote gives the same byte back; a U+FFFD that is really in the text
    // doesn't come this way.
    if (r == kRuneError && d.size == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrint(r)) {
      out.append(s, i, d.size);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(r));
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += codec::kHexDigits[(r >> shift) & 0xF];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += codec::kHexDigits[(r >> shift) & 0xF];
          }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

Result<std::string> unquote(std::string_view s) {
  // Refuses a lone quote character too, which would otherwise match itself as opening and closing
  // quote.
  if (s.size() < 2) return fail(syntaxError());
  char q = s[0];
  if (q != s.back()) return fail(syntaxError());
  std::string_view in = s.substr(1, s.size() - 2);
  if (q == '`') {
    // Between backquotes nothing is an escape: a backslash stays, and carriage returns are
    // dropped.
    if (in.find('`') != std::string_view::npos) return fail(syntaxError());
    std::string out;
    out.reserve(in.size());
    for (char c : in) {
      if (c != '\r') out += c;
    }
    return out;
  }
  if (q != '"' && q != '\'') return fail(syntaxError());
  std::string out;
  out.reserve(in.size());
  std::size_t chars = 0;
  while (!in.empty()) {
    // A raw line feed isn't allowed between these quotes; it has to be written as \n.
    if (in[0] == '\n') return fail(syntaxError());
    char32_t value = 0;
    bool multibyte = false;
    if (!unquoteChar(in, q, value, multibyte)) return fail(syntaxError());
    if (value < 0x80 || !multibyte) {
      out += static_cast<char>(value);
    } else {
      appendRune(out, value);
    }
    chars++;
    // Single quotes hold exactly one character: more fail here, and '' fails after the loop with
    // chars 0.
    if (q == '\'' && !in.empty()) return fail(syntaxError());
  }
  if (q == '\'' && chars != 1) return fail(syntaxError());
  return out;
}

// ---------------------------------------------------------------- numbers

namespace {

Error numberError(std::string_view fn, std::string_view text, std::string_view what) {
  return newError("strconv." + std::string(fn) + ": parsing " + quote(text) + ": " + std::string(what));
}

// Sets the bit that parts upper from lower case. It changes other characters as well, '[' into
// '{', so the result is fit only for comparing with letters.
char lowerASCII(char c) { return static_cast<char>(c | ('x' - 'X')); }

// underscoreOK: underscores only between digits, or between a base prefix
// and a digit.
bool underscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "0x_1" passes; "_1", "1__2" and "1_" don't.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = lowerASCII(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i], l = lowerASCII(c);
    if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's digits after the sign; "syntax" or "range" in what on failure.
bool unsignedDigits(std::string_view s0, int bits, std::uint64_t& out, const char*& what) {
  std::string_view s = s0;
  // Set first, so each early return reports a syntax error; only the overflow branch at the end
  // changes it.
  what = "invalid syntax";
  if (s.empty()) return false;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs a character after it. "0x" is thus read as octal and fails at the 'x', "0"
    // leaves no digits and gives 0, and "017" is 15.
    char p = s.size() >= 3 ? lowerASCII(s[1]) : 0;
    if (p == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (p == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  // A shift by 64 is undefined, so the full width is handled apart; 8 bits give 255.
  const std::uint64_t maxVal = bits >= 64 ? UINT64_MAX : (std::uint64_t{1} << bits) - 1;
  bool underscores = false, overflow = false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c == '_') {
      underscores = true;
      continue;
    }
    unsigned d;
    char l = lowerASCII(c);
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (l >= 'a' && l <= 'z') {
      d = static_cast<unsigned>(l - 'a' + 10);
    } else {
      return false;
    }
    if (d >= base) return false;
    // The scan goes on after an overflow, so a bad character further on still makes it a syntax
    // error and not a range error.
    if (overflow) continue;
    // Tests n * base + d against maxVal without computing it. For 8 bits and base 10, n 25 with d
    // 5 passes, as 250 / 10 is 25, and with d 6 it doesn't, as 249 / 10 is 24.
    if (n > (maxVal - d) / base) {
      overflow = true;
      continue;
    }
    n = n * base + d;
  }
  // Takes s0 and not s, since an underscore right after a base prefix is allowed and s has lost
  // the prefix.
  if (underscores && !underscoreOK(s0)) return false;
  if (overflow) {
    what = "value out of range";
    return false;
  }
  out = n;
  return true;
}

}  // namespace

Result<std::uint64_t> parseUint(std::string_view s, int bits) {
  std::uint64_t n = 0;
  const char* what = nullptr;
  // No sign is accepted here: "+5" is a syntax error.
  if (!unsignedDigits(s, bits, n, what)) return fail(numberError("ParseUint", s, what));
  return n;
}

Result<std::int64_t> parseInt(std::string_view s, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t u = 0;
  const char* what = nullptr;
  if (!unsignedDigits(digits, 64, u, what)) return fail(numberError("ParseInt", s, what));
  // The negative side reaches one further: with 8 bits cutoff is 128, so -128 passes and 128
  // doesn't. bits must be 1 to 64.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!neg && u >= cutoff) || (neg && u > cutoff)) return fail(numberError("ParseInt", s, "value out of range"));
  // Negates in unsigned arithmetic, so 2^63 turns into the lowest value without signed overflow.
  return neg ? static_cast<std::int64_t>(~u + 1) : static_cast<std::int64_t>(u);
}

Result<double> parseFloat(std::string_view s) {
  const Error syntax = numberError("ParseFloat", s, "invalid syntax");
  // Collects the number without its underscores for strtod. The grammar is checked here first,
  // because strtod alone would take more, such as leading spaces.
  std::string clean;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string_view rest = s.substr(i);
  auto eqFold = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (lowerASCII(a[k]) != b[k]) return false;
    }
    return true;
  };
  if (eqFold(rest, "inf") || eqFold(rest, "infinity")) return !clean.empty() && clean[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  if (eqFold(rest, "nan")) return std::nan("");
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lowerASCII(s[i + 1]) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool sawdigits = false, sawdot = false, underscores = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa, and the text left over then fails the check that i
      // reached the end.
      if (sawdot) break;
      sawdot = true;
      clean += c;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f')) {
      sawdigits = true;
      clean += c;
      continue;
    }
    break;
  }
  if (!sawdigits) return fail(syntax);
  // 'e' is a digit in a hexadecimal mantissa, so its exponent is marked by 'p'.
  char expChar = hex ? 'p' : 'e';
  if (i < s.size() && lowerASCII(s[i]) == expChar) {
    clean += expChar;
    i++;
    if (i >= s.size()) return fail(syntax);
    if (s[i] == '+' || s[i] == '-') clean += s[i++];
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return fail(syntax);
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      clean += s[i];
    }
  } else if (hex) {
    return fail(syntax);  // a hexadecimal mantissa needs its p exponent
  }
  if (i != s.size() || (underscores && !underscoreOK(s))) return fail(syntax);
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return fail(syntax);
  // Infinity here can only come from a number too large, since the word "inf" has returned above.
  // A number too small for a double isn't an error.
  if (std::isinf(v)) return fail(numberError("ParseFloat", s, "value out of range"));
  return v;
}

// ---------------------------------------------------------------- floats

std::string formatFloat(double v, char fmt, int prec) {
  if (!std::isfinite(v)) return specialFloat(v);
  bool neg = std::signbit(v);
  // The digits are made from the absolute value, and the sign is written first. A negative prec
  // asks for the fewest digits that read back as v.
  double a = std::fabs(v);
  std::string out;
  if (neg) out += '-';
  char efmt = (fmt == 'E' || fmt == 'G') ? 'E' : 'e';
  switch (fmt) {
    case 'e':
    case 'E': {
      // prec counts digits after the point, and the one before it makes prec + 1 significant
      // digits.
      Digits d = prec < 0 ? shortestDigits(a) : significantDigits(a, prec + 1);
      if (prec < 0) prec = static_cast<int>(d.d.size()) - 1;
      appendExponentForm(out, d, prec, efmt);
      return out;
    }
    case 'f': {
      if (prec < 0) {
        Digits d = shortestDigits(a);
        appendFixedForm(out, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
        return out;
      }
      // The largest double has 309 digits before the point, so 400 plus prec leaves room for the
      // point too.
      std::string buf(std::size_t{400} + static_cast<std::size_t>(prec), '\0');
      auto r = std::to_chars(buf.data(), buf.data() + buf.size(), a, std::chars_format::fixed, prec);
      out.append(buf.data(), r.ptr);
      return out;
    }
    case 'g':
    case 'G': {
      // Gets v and not a, as it writes the sign into a string of its own; out is dropped.
      if (prec < 0) return formatShortestG(v, 6, efmt);
      if (prec == 0) prec = 1;
      Digits d = significantDigits(a, prec);
      int nd = static_cast<int>(d.d.size());
      bool zero = nd == 1 && d.d[0] == '0';
      if (zero) d.dp = 1;
      int eprec = prec;
      if (eprec > nd && nd >= d.dp) eprec = nd;
      int exp = zero ? 0 : d.dp - 1;
      // With prec 3, 1234 gives "123" and dp 4, so exp is 3, not below eprec, and the text is
      // 1.23e+03.
      if (exp < -4 || exp >= eprec) {
        appendExponentForm(out, d, std::min(prec, nd) - 1, efmt);
      } else {
        // Shows no padding zeros: 12.5 with prec 5 has three digits and dp 2, so p is 3 and one
        // decimal is written.
        int p = prec > d.dp ? nd : prec;
        appendFixedForm(out, d, std::max(p - d.dp, 0));
      }
      return out;
    }
    default:
      return "%" + std::string(1, fmt);
  }
}

std::string formatFloatV(double v) { return formatFloat(v, 'g', -1); }

std::string formatFloatJSON(double v) {
  // JSON has no way to write infinity or NaN.
  if (!std::isfinite(v)) return "null";
  double a = std::fabs(v);
  // Zero is kept out of the exponent form, or it would be written 0e+00.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = formatFloat(v, 'e', -1);
    std::size_t n = s.size();
    // Drops the zero that pads a negative exponent: 1e-07 becomes 1e-7. Positive exponents are at
    // least 21 here and have no such zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
    return s;
  }
  return formatFloat(v, 'f', -1);
}

// ---------------------------------------------------------------- durations

std::string formatDuration(Duration d) {
  // Filled from the end. The longest text, "-2562047h47m16.854775808s", has 25 characters.
  char buf[32];
  int w = sizeof buf;
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  // Unsigned negation, so the lowest duration has a magnitude as well.
  if (neg) u = ~u + 1;
  // Under a second a smaller unit is used, with prec as the number of digits behind its point:
  // 1500000 ns is "1.5ms".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, buf + sizeof buf);
    } else if (u < kMicrosecond) {
      buf[--w] = 'n';
    } else if (u < kMillisecond) {
      prec = 3;
      // The two bytes of the micro sign go in last byte first, as the buffer fills backwards.
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    // Lower parts are written even when they are zero: 3600 seconds give "1h0m0s".
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

Result<Duration> parseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return fail(newError("time: invalid duration " + timeQuote(orig))); };
  // Adds up pairs of number and unit as a magnitude, so "1h30m" is two rounds of the loop; the
  // sign is applied at the end.
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number that may stand without a unit.
  if (s == "0") return Duration{0};
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    LeadingInt li = leadingInt(s);
    if (li.overflow) return invalid();
    std::uint64_t v = li.value;
    bool pre = li.used > 0;
    s.remove_prefix(li.used);
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      LeadingFraction lf = leadingFraction(s);
      f = lf.value;
      scale = lf.scale;
      post = lf.used > 0;
      s.remove_prefix(lf.used);
    }
    // One side of the point may be empty but not both: ".5s" and "5.s" pass, ".s" doesn't.
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, whatever it contains, so a misspelt one is
    // named whole in the error.
    std::size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) i++;
    if (i == 0) return fail(newError("time: missing unit in duration " + timeQuote(orig)));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit = durationUnit(u);
    if (unit == 0) {
      return fail(newError("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig)));
    }
    // Divides instead of multiplying, so the test itself can't overflow.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half an hour, 1800000000000 ns, is added. What is less
      // than a nanosecond is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    d += v;
    if (d > kMaxMagnitude) return invalid();
  }
  if (neg) return Duration{static_cast<std::int64_t>(~d + 1)};
  // 2^63 itself fits only with a minus sign, which has returned above.
  if (d > kMaxMagnitude - 1) return invalid();
  return Duration{static_cast<std::int64_t>(d)};
}

// ---------------------------------------------------------------- times

Instant instantOf(TimePoint t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Rounds down so that the nanoseconds are never negative: -1 ns is second -1 with 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  return {secs, static_cast<std::int32_t>(frac)};
}

TimePoint timePointOf(Instant i) {
  using Rep = TimePoint::duration::rep;
  using Period = TimePoint::duration::period;
  // The clock's tick must be a whole number of nanoseconds, or the division below would not be
  // exact.
  static_assert(Period::num == 1 && Period::den <= 1'000'000'000 && 1'000'000'000 % Period::den == 0);
  constexpr Rep perSecond = static_cast<Rep>(Period::den);
  // One second short of the largest value, so adding the nanoseconds can't overflow. Times beyond
  // it become the earliest or latest time point.
  constexpr Rep limit = std::numeric_limits<Rep>::max() / perSecond - 1;
  if (i.seconds > limit) return TimePoint::max();
  if (i.seconds < -limit) return TimePoint::min();
  Rep ticks = static_cast<Rep>(i.seconds) * perSecond + static_cast<Rep>(i.nanos) / (1'000'000'000 / perSecond);
  return TimePoint{TimePoint::duration{ticks}};
}

std::string formatRFC3339(Instant t) { return formatUTC(t, false); }
std::string formatRFC3339(TimePoint t) { return formatUTC(instantOf(t), false); }

std::string formatRFC3339Nano(Instant t) { return formatUTC(t, true); }
std::string formatRFC3339Nano(TimePoint t) { return formatUTC(instantOf(t), true); }

Result<TimePoint> parseRFC3339(std::string_view value) {
  auto i = parseRFC3339Instant(value);
  if (!i) return fail(i.error());
  return timePointOf(*i);
}

Result<Instant> parseRFC3339Instant(std::string_view value) {
  // v is the part not read yet and shrinks from left to right; value stays whole for the error
  // texts.
  std::string_view v = value;
  auto literal = [&](char c) { return !v.empty() && v[0] == c; };

  // 2006
  if (v.size() < 4 || !isDigitAt(v, 0)) return fail(timeParseError(value, "2006", v));
  std::int64_t year = 0;
  for (int i = 0; i < 4; i++) {
    if (!isDigitAt(v, static_cast<std::size_t>(i))) return fail(timeParseError(value, "2006", v));
    year = year * 10 + (v[static_cast<std::size_t>(i)] - '0');
  }
  v.remove_prefix(4);
  if (!literal('-')) return fail(timeParseError(value, "-", v));
  v.remove_prefix(1);

  int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nsec = 0;
  std::string_view hold = v;
  if (!getnum(v, true, month)) return fail(timeParseError(value, "01", hold));
  if (month <= 0 || month > 12) return fail(timeRangeError(value, ": month out of range"));
  if (!literal('-')) return fail(timeParseError(value, "-", v));
  v.remove_prefix(1);
  hold = v;
  if (!getnum(v, true, day)) return fail(timeParseError(value, "02", hold));
  if (!literal('T')) return fail(timeParseError(value, "T", v));
  v.remove_prefix(1);
  hold = v;
  // The hour alone may have one digit: "2024-01-02T3:04:05Z" is accepted.
  bool ok = getnum(v, false, hour);
  // Can come before the test of ok, since hour is still 0 when getnum fails.
  if (hour >= 24) return fail(timeRangeError(value, ": hour out of range"));
  if (!ok) return fail(timeParseError(value, "15", hold));
  if (!literal(':')) return fail(timeParseError(value, ":", v));
  v.remove_prefix(1);
  hold = v;
  ok = getnum(v, true, minute);
  if (minute >= 60) return fail(timeRangeError(value, ": minute out of range"));
  if (!ok) return fail(timeParseError(value, "04", hold));
  if (!literal(':')) return fail(timeParseError(value, ":", v));
  v.remove_prefix(1);
  hold = v;
  if (!getnum(v, true, second)) return fail(timeParseError(value, "05", hold));
  if (second >= 60) return fail(timeRangeError(value, ": second out of range"));
  // A comma is taken as well as a point, but a digit must follow; otherwise the character is left
  // for the zone check, which refuses it.
  if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigitAt(v, 1)) {
    std::size_t n = 2;
    while (isDigitAt(v, n)) n++;
    // n includes the separator, so at most nine digits are kept and the rest skipped. For ".5"
    // both are 2, and nsec goes from 5 through eight multiplications to 500000000.
    std::size_t used = std::min<std::size_t>(n, 10);
    for (std::size_t i = 1; i < used; i++) nsec = nsec * 10 + (v[i] - '0');
    for (std::size_t i = used; i < 10; i++) nsec *= 10;
    v.remove_prefix(n);
  }

  // Z07:00
  hold = v;
  std::int64_t offset = 0;
  if (literal('Z')) {
    v.remove_prefix(1);
  } else {
    if (v.size() < 6 || v[3] != ':') return fail(timeParseError(value, "Z07:00", hold));
    std::string_view hh = v.substr(1, 2), mm = v.substr(4, 2);
    int oh = 0, om = 0;
    bool good = getnum(hh, true, oh);
    good = good && getnum(mm, true, om);
    // 24 hours and 60 minutes themselves are let through; only larger values are out of range.
    if (oh > 24) return fail(timeRangeError(value, ": time zone offset hour out of range"));
    if (om > 60) return fail(timeRangeError(value, ": time zone offset minute out of range"));
    if (!good || (v[0] != '+' && v[0] != '-')) return fail(timeParseError(value, "Z07:00", hold));
    offset = (oh * 60 + om) * 60;
    if (v[0] == '-') offset = -offset;
    v.remove_prefix(6);
  }
  if (!v.empty()) return fail(timeRangeError(value, ": extra text: " + timeQuote(v)));
  // Checked last, as the number of days depends on month and year. Any earlier error in the text
  // is reported first.
  if (day < 1 || day > daysIn(month, year)) return fail(timeRangeError(value, ": day out of range"));

  // The offset is subtracted to get UTC: 1970-01-01T02:00:00+02:00 is 7200 - 7200, second 0.
  std::int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, static_cast<std::int32_t>(nsec)};
}

// ---------------------------------------------------------------- URLs

std::string pathEscape(std::string_view s) { return urlEscape(s, EscapeMode::pathSegment); }

std::string queryEscape(std::string_view s) { return urlEscape(s, EscapeMode::queryComponent); }

Result<std::string> pathUnescape(std::string_view s) { return urlUnescape(s, EscapeMode::pathSegment); }

Result<std::string> queryUnescape(std::string_view s) { return urlUnescape(s, EscapeMode::queryComponent); }

}  // namespace kelvo::gotext
