// Text in Go's forms: %q quoting, float formatting, durations, RFC 3339
// times, case folding and URL escaping, so output matches the platform's
// other tools byte for byte.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace kelvo::gotext {

// strconv.Quote (the %q verb): double-quoted, Go escapes, invalid UTF-8 as \x.
std::string quote(std::string_view s);
// strconv.Unquote of a double-quoted, back-quoted or single-quoted literal.
Result<std::string> unquote(std::string_view s);
// strconv.UnquoteChar: the first, possibly escaped, character of s (the body
// of a literal quoted with quote), removed from s; false for invalid syntax.
// multibyte is false for \x and octal escapes, which stand for one byte.
bool unquoteChar(std::string_view& s, char quote, char32_t& value, bool& multibyte);

// strconv.ParseInt(s, 0, bits) and strconv.ParseUint(s, 0, bits): base
// prefixes 0x, 0o, 0b or a leading 0 (octal), and underscores between
// digits. Errors: `strconv.ParseInt: parsing "x": invalid syntax` and
// `strconv.ParseInt: parsing "x": value out of range`.
Result<std::int64_t> parseInt(std::string_view s, int bits = 64);
Result<std::uint64_t> parseUint(std::string_view s, int bits = 64);
// strconv.ParseFloat(s, 64): Go's syntax (underscores between digits,
// hexadecimal mantissas with their required p exponent, inf, infinity and
// nan in any case). Errors as parseInt's; a value past a float64's range is
// out of range.
Result<double> parseFloat(std::string_view s);

// strconv.FormatFloat(v, fmt, prec, 64) for fmt in 'e', 'E', 'f', 'g', 'G';
// prec -1 is the shortest text that reads back as v.
std::string formatFloat(double v, char fmt = 'g', int prec = -1);
// fmt's %v of a float64: shortest 'g' ("1e+06", "123.5", "1e-05").
std::string formatFloatV(double v);
// What encoding/json writes for a float64 (exponent only below 1e-6 or from
// 1e21, "1e-7" not "1e-07"); "null" for NaN and infinities.
std::string formatFloatJSON(double v);

// time.Duration.String(): "1h30m0s", "1.5s", "250ms", "0s".
std::string formatDuration(Duration d);
// time.ParseDuration. Error: `time: invalid duration "x"` (and Go's other texts).
Result<Duration> parseDuration(std::string_view s);

// An instant over the range of Go's time.Time (the years 0000–9999 of RFC
// 3339 and far beyond), which TimePoint's signed nanoseconds cannot hold
// past 1677–2262: seconds since the Unix epoch and the nanoseconds within
// that second (0–999999999).
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};
Instant instantOf(TimePoint t);
// The TimePoint of an instant, held at TimePoint's ends outside its range.
TimePoint timePointOf(Instant i);

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d);

// The UTC date and time of day of seconds since 1970-01-01 (Go's
// t.UTC().Date() and Clock()).
struct CivilTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};
CivilTime civilTimeOf(std::int64_t unixSeconds);

// RFC 3339 in UTC with whole seconds: "2006-01-02T15:04:05Z".
std::string formatRFC3339(Instant t);
std::string formatRFC3339(TimePoint t);
// RFC 3339 in UTC with the fraction trimmed of trailing zeros (RFC3339Nano).
std::string formatRFC3339Nano(Instant t);
std::string formatRFC3339Nano(TimePoint t);
// Parses RFC 3339 with any offset and an optional fraction.
// Error: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse ...`.
Result<Instant> parseRFC3339Instant(std::string_view s);
// The same as a TimePoint, held at TimePoint's ends (timePointOf) for times
// beyond them, so they still order before and after every other.
Result<TimePoint> parseRFC3339(std::string_view s);

// strings.TrimSpace over ASCII white space (blank, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);

// strings.EqualFold (Unicode simple folding over UTF-8).
bool equalFold(std::string_view a, std::string_view b);

// url.PathEscape, url.QueryEscape and their inverses.
std::string pathEscape(std::string_view s);
std::string queryEscape(std::string_view s);
Result<std::string> pathUnescape(std::string_view s);
Result<std::string> queryUnescape(std::string_view s);

// utf8.DecodeRuneInString: the first code point of s and its length in
// bytes; an invalid or truncated sequence gives {U+FFFD, 1}, empty s {U+FFFD, 0}.
struct DecodedRune {
  char32_t rune;
  std::size_t size;
};
DecodedRune decodeRune(std::string_view s);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void appendRune(std::string& out, char32_t r);
// unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool isPrint(char32_t r);
// unicode.IsLetter (categories L*) and unicode.IsDigit (Nd).
bool isLetter(char32_t r);
bool isDigit(char32_t r);
// unicode.IsSpace: '\t', '\n', '\v', '\f', '\r', ' ', U+0085, U+00A0 and the
// other Unicode white space (U+1680, U+2000–U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool isSpace(char32_t r);
// strings.Fields: the runs of s between white space (isSpace), none for a
// blank s. Invalid UTF-8 is not white space.
std::vector<std::string_view> fields(std::string_view s);

// utf8.RuneCountInString.
std::size_t runeCount(std::string_view s);
// Replaces each invalid UTF-8 sequence by U+FFFD, as Go's range over a string does.
std::string validUTF8(std::string_view s);

}  // namespace kelvo::gotext
