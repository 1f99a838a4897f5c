/*
 * Pins text routines that imitate Go's standard library to exact output: quoting, number, duration
 * and time formatting and parsing, case folding, URL escaping, UTF-8 decoding and field splitting.
 * Most tests walk a table of inputs and expected bytes, and error messages are compared in full,
 * since their wording is part of the contract. Parsers return a result that holds either a value
 * or an error, so a test asserts success or failure before it looks inside. Several pairs of
 * functions are also run back to back to show that one undoes the other.
 */
#include "internal/gotext/gotext.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace kelvo::gotext {
namespace {

using namespace std::chrono_literals;

// Both sides are std::string so that a case can hold a NUL byte, provided its length is given
// explicitly.
struct TextCase {
  std::string in;
  std::string want;
};

TEST(Quote, GoEscapes) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c", "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji, a symbol: printable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe2\x82z", R"("\xe2\x82z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xad", R"("\u00ad")"},            // soft hyphen (format)
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},        // private use
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"\xf0\x9f\x84\x8f", "\"\xf0\x9f\x84\x8f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(Unquote, Literals) {
  const TextCase cases[] = {
      {R"("abc")", "abc"},
      {R"("a\tb\n")", "a\tb\n"},
      {R"("\u00e9\U0001F600")", "\xc3\xa9\xf0\x9f\x98\x80"},
      {R"("\x41\101\x00")", std::string("AA\0", 3)},
      {R"("\377")", "\xff"},
      {R"("\\\"")", "\\\""},
      {R"('a')", "a"},
      {R"('\'')", "'"},
      {R"('"')", "\""},
      {"'\xc3\xa9'", "\xc3\xa9"},
      {"`a\\b`", "a\\b"},
      {"`a\r\nb`", "a\nb"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    auto r = unquote(c.in);
    // The assertion has to come before the dereference, because a failed result holds no value to
    // read.
    ASSERT_TRUE(r) << c.in << ": " << r.error().what();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(Unquote, SyntaxErrors) {
  const std::string cases[] = {
      "",      "\"",        R"("abc)", "abc",   R"("a"b")", R"('ab')", R"("\q")", "\"a\nb\"",
      R"("\ud800")", "''", R"("\'")", R"('\"')", R"("\400")", R"("\x4")", "`a`b`",
  };
  for (const auto& c : cases) {
    auto r = unquote(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().what(), "invalid syntax");
  }
}

TEST(Quote, RoundTripsThroughUnquote) {
  const std::string samples[] = {"plain", "tab\there", "\x01\x7f", "\xc2\xa0\xe2\x80\xa8", "\xf4\x8f\xbf\xbf",
                                 "quote\"back\\slash"};
  for (const auto& s : samples) {
    auto r = unquote(quote(s));
    ASSERT_TRUE(r) << s;
    EXPECT_EQ(*r, s);
  }
}

// A precision of -1 asks for the fewest digits that still read back as the same double.
struct FloatCase {
  double v;
  char fmt;
  int prec;
  std::string want;
};

TEST(ParseNumbers, AsStrconvReadsThem) {
  // The prefix selects the base, and a bare leading 0 means octal, so 017 is 15. Single
  // underscores may separate digits. The last entry's magnitude is one more than INT64_MAX, so it
  // is valid only with its minus sign.
  const std::pair<const char*, std::int64_t> ints[] = {
      {"0", 0}, {"-0", 0}, {"+7", 7}, {"1_000", 1000}, {"0x1F", 31}, {"0X1_f", 31}, {"0o17", 15}, {"017", 15},
      {"0b101", 5}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}};
  for (const auto& [text, want] : ints) {
    auto v = parseInt(text);
    ASSERT_TRUE(v) << text << ": " << v.error().what();
    EXPECT_EQ(*v, want) << text;
  }
  // Malformed text and numbers that are too large get different messages. 08 is malformed because
  // 8 is not an octal digit.
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid syntax"},     {"1__0", "invalid syntax"}, {"_1", "invalid syntax"}, {"1_", "invalid syntax"},
      {"08", "invalid syntax"},   {"0x", "invalid syntax"},   {"1.5", "invalid syntax"}, {"- 1", "invalid syntax"},
      {"9223372036854775808", "value out of range"}, {"99999999999999999999", "value out of range"}};
  for (const auto& [text, want] : bad) {
    auto v = parseInt(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().what(), std::string("strconv.ParseInt: parsing ") + quote(text) + ": " + want);
  }
  // value_or turns a failed parse into 0, which then fails the comparison instead of reading a
  // missing value.
  EXPECT_EQ(parseUint("18446744073709551615").value_or(0), UINT64_MAX);
  // The unsigned parser accepts no sign, not even a plus.
  EXPECT_FALSE(parseUint("+1"));
  // The second argument is a width in bits, not a base: eight signed bits end at 127, so 300 is
  // out of range.
  EXPECT_EQ(parseInt("300", 8).error().what(), "strconv.ParseInt: parsing \"300\": value out of range");

  // In hex floats the exponent after p is a power of two: 0x1p-2 is 1/4, and 0X1.8P1 is 1.5 times
  // 2, which is 3.
  const std::pair<const char*, double> floats[] = {
      {"1.5", 1.5}, {"1_000.25", 1000.25}, {".5", 0.5}, {"1.", 1}, {"1e3", 1000}, {"-2E-2", -0.02}, {"0x1p-2", 0.25},
      {"0X1.8P1", 3}, {"Inf", HUGE_VAL}, {"-infinity", -HUGE_VAL}};
  for (const auto& [text, want] : floats) {
    auto v = parseFloat(text);
    ASSERT_TRUE(v) << text << ": " << v.error().what();
    EXPECT_EQ(*v, want) << text;
  }
  // NaN never equals itself, so it cannot sit in the table above. The fallback 0 makes a failed
  // parse fail here too.
  EXPECT_TRUE(std::isnan(parseFloat("NaN").value_or(0)));
  // A hex mantissa without a p exponent is malformed, and an underscore must have a digit on both
  // sides, which rules out 1_.5.
  for (const char* text : {"", ".", "1e", "0x1.8", "1_.5", "1e+", "e5", "1.5x"}) {
    auto v = parseFloat(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().what(), std::string("strconv.ParseFloat: parsing ") + quote(text) + ": invalid syntax");
  }
  // Too large a value is an error, not a silent infinity.
  EXPECT_EQ(parseFloat("1e400").error().what(), "strconv.ParseFloat: parsing \"1e400\": value out of range");
}

TEST(Unicode, LettersAndDigits) {
  for (char32_t r : {U'a', U'Z', U'é', U'ж', U'日', U'ǅ'}) EXPECT_TRUE(isLetter(r)) << static_cast<unsigned>(r);
  // The Arabic digit three is not a letter but counts as a digit below, where decimal digits of
  // other scripts are accepted.
  for (char32_t r : {U'1', U'_', U' ', U'٣', U'€'}) EXPECT_FALSE(isLetter(r)) << static_cast<unsigned>(r);
  for (char32_t r : {U'0', U'9', U'٣', U'७'}) EXPECT_TRUE(isDigit(r)) << static_cast<unsigned>(r);
  // A fraction and a superscript have numeric values but are not decimal digits.
  for (char32_t r : {U'a', U'½', U'²'}) EXPECT_FALSE(isDigit(r)) << static_cast<unsigned>(r);
}

TEST(FormatFloat, MatchesStrconv) {
  const double inf = std::numeric_limits<double>::infinity();
  // With g and precision -1, exponent form starts below 1e-4 and for large values such as 1e6, so
  // 100000 stays plain. With a given precision it starts when the exponent reaches that precision:
  // 100 at precision 2 is 1e+02. Exact ties round to even, so 2.5 gives 2 and 3.5 gives 4. 1e23 at
  // precision 0 prints the stored double exactly, whereas -1 pads its shortest digits with zeros.
  const FloatCase cases[] = {
      {1e21, 'g', -1, "1e+21"},
      {1e20, 'g', -1, "1e+20"},
      {100000, 'g', -1, "100000"},
      {1e6, 'g', -1, "1e+06"},
      {123456789, 'g', -1, "1.23456789e+08"},
      {0.0001, 'g', -1, "0.0001"},
      {0.00001, 'g', -1, "1e-05"},
      {1.5, 'g', -1, "1.5"},
      {0.1 + 0.2, 'g', -1, "0.30000000000000004"},
      {0, 'g', -1, "0"},
      {-0.0, 'g', -1, "-0"},
      {1e6, 'G', -1, "1E+06"},
      {std::nan(""), 'g', -1, "NaN"},
      {inf, 'f', 2, "+Inf"},
      {-inf, 'e', -1, "-Inf"},
      {3, 'f', -1, "3"},
      {-2.5, 'f', -1, "-2.5"},
      {1e21, 'f', -1, "1000000000000000000000"},
      {1e23, 'f', -1, "100000000000000000000000"},
      {1e23, 'f', 0, "99999999999999991611392"},
      {1e-7, 'f', -1, "0.0000001"},
      {2.5, 'f', 0, "2"},
      {3.5, 'f', 0, "4"},
      {1.005, 'f', 2, "1.00"},
      {0.125, 'f', 2, "0.12"},
      {1.5, 'f', 3, "1.500"},
      {1234.5678, 'e', 2, "1.23e+03"},
      {1234.5678, 'E', -1, "1.2345678E+03"},
      {0, 'e', -1, "0e+00"},
      {0, 'e', 2, "0.00e+00"},
      {1, 'e', 0, "1e+00"},
      {1e-7, 'e', -1, "1e-07"},
      {1e100, 'e', -1, "1e+100"},
      {5e-324, 'e', -1, "5e-324"},
      {100, 'g', 2, "1e+02"},
      {123.456, 'g', 4, "123.5"},
      {1, 'g', 3, "1"},
      {0.000012345, 'g', 3, "1.23e-05"},
      {123456, 'g', 6, "123456"},
      {1234567, 'g', 6, "1.23457e+06"},
      {0, 'g', 0, "0"},
      {0.5, 'g', 0, "0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatFloat(c.v, c.fmt, c.prec), c.want) << c.v << " " << c.fmt << " " << c.prec;
  }
}

TEST(FormatFloat, VerbV) {
  EXPECT_EQ(formatFloatV(3), "3");
  EXPECT_EQ(formatFloatV(1e6), "1e+06");
  EXPECT_EQ(formatFloatV(0.25), "0.25");
  // The literal is not representable as a double and rounds up to 2 to the power 63 before it is
  // formatted.
  EXPECT_EQ(formatFloatV(9223372036854775807.0), "9.223372036854776e+18");
}

TEST(FormatFloat, EncodingJSONForm) {
  // JSON form stays plain from 1e-6 up to but not including 1e21. Outside that range it uses an
  // exponent without zero padding, so 1e-7 is not written 1e-07. NaN has no JSON number and
  // becomes null.
  const std::pair<double, std::string> cases[] = {
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.2e-10, "1.2e-10"},
      {1, "1"},
      {1.5, "1.5"},
      {0, "0"},
      {-0.0, "-0"},
      {123456789, "123456789"},
      {123456789012345678.0, "123456789012345680"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1e-300, "-1e-300"},
      {std::nan(""), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatFloatJSON(v), want) << v;
}

TEST(Duration, String) {
  // Below one second the largest fitting unit is used with a fraction, so 1100ns is 1.1µs. From
  // one second on, leading zero units are dropped but trailing ones stay, as in 2h0m0s. The
  // smallest value has no positive counterpart in 64 bits, so negating it as a signed number would
  // overflow.
  const std::pair<Duration, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xc2\xb5s"},
      {1100ns, "1.1\xc2\xb5s"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {65s, "1m5s"},
      {90min, "1h30m0s"},
      {2h, "2h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {-1500ms, "-1.5s"},
      {Duration{std::numeric_limits<std::int64_t>::max()}, "2562047h47m16.854775807s"},
      {Duration{std::numeric_limits<std::int64_t>::min()}, "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want);
}

TEST(Duration, Parse) {
  // Zero alone may omit its unit. Repeated units add up, fractions are allowed, and digits finer
  // than a nanosecond are dropped. Microseconds are accepted with u, the micro sign or the Greek
  // mu, which are encoded differently.
  const std::pair<std::string, Duration> cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"300ms", 300ms},
      {"-1.5h", -90min},
      {"2h45m", 2h + 45min},
      {"1us", 1us},
      {"1\xc2\xb5s", 1us},
      {"1\xce\xbcs", 1us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1.0000000001s", 1s},
      {"1h1h", 2h},
      {"9223372036854775807ns", Duration{std::numeric_limits<std::int64_t>::max()}},
      {"-9223372036854775808ns", Duration{std::numeric_limits<std::int64_t>::min()}},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseDuration(in);
    ASSERT_TRUE(r) << in << ": " << r.error().what();
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(Duration, ParseErrors) {
  // A sign is allowed only at the front. The unit runs up to the next digit or dot, so 1h-5m fails
  // on the unit "h-". Overflow reads as an invalid duration: 3000000h is about 1.08e19
  // nanoseconds, more than 64 signed bits hold.
  const TextCase cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"x", R"(time: invalid duration "x")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h-5m", R"(time: unknown unit "h-" in duration "1h-5m")"},
      {"1h.m", R"(time: invalid duration "1h.m")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h5", R"(time: missing unit in duration "1h5")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"5 s", R"(time: unknown unit " s" in duration "5 s")"},
      {"1\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().what(), c.want);
  }
}

TEST(Duration, StringParsesBack) {
  // The last value formats as -1h2m3.004005006s, which exercises the sign, all three units and a
  // fraction with inner zeros.
  for (Duration d : {Duration{1}, Duration{1234567}, Duration{90min}, Duration{-3723004005006ns}}) {
    auto r = parseDuration(formatDuration(d));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, d);
  }
}

// Counts from the clock's epoch; negative nanoseconds step back from the given second. The sum is
// taken in 64-bit nanoseconds, so seconds must stay within about 292 years of the epoch.
TimePoint at(std::int64_t seconds, std::int64_t nanos = 0) {
  return TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds{seconds} +
                                                                        std::chrono::nanoseconds{nanos});
}

// The plain form drops the fraction by rounding towards the past, so one nanosecond before the
// epoch is 23:59:59 of the previous day. The Nano form trims trailing zeros, and the dot as well
// when nothing is left.
TEST(RFC3339, Format) {
  EXPECT_EQ(formatRFC3339(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339(at(1136214245)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRFC3339(at(1136214245, 999999999)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRFC3339(at(951782400)), "2000-02-29T00:00:00Z");
  EXPECT_EQ(formatRFC3339(at(0, -1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339Nano(at(1136214245)), "2006-01-02T15:04:05Z");
  EXPECT_EQ(formatRFC3339Nano(at(1136214245, 500000000)), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(formatRFC3339Nano(at(1136214245, 123456789)), "2006-01-02T15:04:05.123456789Z");
  EXPECT_EQ(formatRFC3339Nano(at(1136214245, 1000)), "2006-01-02T15:04:05.000001Z");
  EXPECT_EQ(formatRFC3339Nano(at(0, -1)), "1969-12-31T23:59:59.999999999Z");
}

TEST(RFC3339, Parse) {
  // An offset is subtracted to reach UTC: 15:04:05+07:00 is seven hours earlier than 15:04:05Z. A
  // comma may introduce the fraction, digits after the ninth are dropped, and the hour may have
  // one digit.
  const std::pair<std::string, TimePoint> cases[] = {
      {"2006-01-02T15:04:05Z", at(1136214245)},
      {"2006-01-02T15:04:05+07:00", at(1136214245 - 7 * 3600)},
      {"2006-01-02T15:04:05-01:30", at(1136214245 + 5400)},
      {"2006-01-02T15:04:05.123Z", at(1136214245, 123000000)},
      {"2006-01-02T15:04:05,5Z", at(1136214245, 500000000)},
      {"2006-01-02T15:04:05.1234567891Z", at(1136214245, 123456789)},
      {"2024-02-29T00:00:00Z", at(1709164800)},
      {"1969-12-31T23:59:59Z", at(-1)},
      {"2006-01-02T5:04:05Z", at(1136214245 - 10 * 3600)},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseRFC3339(in);
    ASSERT_TRUE(r) << in << ": " << r.error().what();
    EXPECT_EQ(*r, want) << in;
  }
}

TEST(RFC3339, ParseErrors) {
  // The middle part of a layout mismatch. Such messages end with the unread input and the layout
  // element it failed to match, while values out of range and trailing text use shorter messages
  // without the layout.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": )";
  const TextCase cases[] = {
      {"", R"(parsing time "")" + as + R"(cannot parse "" as "2006")"},
      {"abc", R"(parsing time "abc")" + as + R"(cannot parse "abc" as "2006")"},
      {"2006-01-02 15:04:05", R"(parsing time "2006-01-02 15:04:05")" + as + R"(cannot parse " 15:04:05" as "T")"},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z")" + as + R"(cannot parse "1-02T15:04:05Z" as "01")"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05")" + as + R"(cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700", R"(parsing time "2006-01-02T15:04:05+0700")" + as +
                                       R"(cannot parse "+0700" as "Z07:00")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"2006-01-02T25:04:05Z", R"(parsing time "2006-01-02T25:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
  };
  for (const auto& c : cases) {
    auto r = parseRFC3339(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().what(), c.want);
  }
}

TEST(RFC3339, NanoParsesBack) {
  // The samples include a time before the epoch with a fraction, and the start of 2262 plus
  // 999999999 nanoseconds, close to the end of what signed nanoseconds can hold.
  for (TimePoint t : {at(0), at(1136214245, 123456789), at(-86401, 5), at(9214646400, 999999999)}) {
    auto r = parseRFC3339(formatRFC3339Nano(t));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, t);
  }
}

// Years from 2262 on (and before 1677) do not fit signed nanoseconds; as
// instants they keep every second and nanosecond, as Go's time.Time does.
TEST(RFC3339, TheWholeRangeOfRFC3339) {
  // An instant is a pair of seconds and nanoseconds, and the nanoseconds count forward even before
  // 1970: -9223372037 with 145224191 means -9223372036.854775809 seconds, one nanosecond below the
  // signed 64-bit limit. The offset -23:59 adds 86340 seconds.
  const std::pair<const char*, Instant> cases[] = {
      {"2262-04-11T23:47:16.854775807Z", {9223372036, 854775807}},
      {"2262-04-11T23:47:17Z", {9223372037, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999999999}},
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
      {"1677-09-21T00:12:43.145224191Z", {-9223372037, 145224191}},
      {"9999-12-31T23:59:59-23:59", {253402300799 + 86340, 0}},
  };
  for (const auto& [text, want] : cases) {
    auto r = parseRFC3339Instant(text);
    ASSERT_TRUE(r) << text << ": " << r.error().what();
    EXPECT_EQ(*r, want) << text;
    // The formatter writes UTC with Z, so only inputs already in that form can come back
    // unchanged.
    if (std::string_view(text).ends_with("Z")) {
      EXPECT_EQ(formatRFC3339Nano(*r), text);
    }
  }
  // Offsets can push an instant outside years 0 to 9999. The formatter then writes a fifth digit
  // or a minus sign rather than failing.
  EXPECT_EQ(formatRFC3339(Instant{253402300799 + 86340, 0}), "10000-01-01T23:58:59Z");
  EXPECT_EQ(formatRFC3339(Instant{-62167219201, 0}), "-0001-12-31T23:59:59Z");
  // As TimePoints, times past either end are held there and keep their order.
  auto late = parseRFC3339("3000-01-01T00:00:00Z");
  auto early = parseRFC3339("1000-01-01T00:00:00Z");
  ASSERT_TRUE(late && early);
  EXPECT_EQ(*late, TimePoint::max());
  EXPECT_EQ(*early, TimePoint::min());
  // This is the largest signed 64-bit nanosecond count, which must convert exactly.
  EXPECT_EQ(instantOf(*parseRFC3339("2262-04-11T23:47:16.854775807Z")), (Instant{9223372036, 854775807}));
  EXPECT_EQ(timePointOf(instantOf(at(-5, 7))), at(-5, 7));
}

TEST(EqualFold, SimpleFolding) {
  struct Case {
    std::string a, b;
    bool want;
  };
  // Folding maps one character to one character, so ß matches ẞ but never SS. Matching characters
  // can differ in byte length, as k and the Kelvin sign do, so unequal lengths alone do not mean a
  // mismatch. The split literal keeps the e from being read as part of the hex escape.
  const Case cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"k", "\xe2\x84\xaa", true},           // KELVIN SIGN
      {"S", "\xc5\xbf", true},               // LATIN SMALL LETTER LONG S
      {"\xcf\x83", "\xcf\x82", true},        // σ ς
      {"\xce\xa3", "\xcf\x82", true},        // Σ ς
      {"\xc3\x9f", "\xe1\xba\x9e", true},    // ß ẞ
      {"stra\xc3\x9f" "e", "STRASSE", false},
      {"i", "\xc4\xb0", false},              // İ folds to nothing simple
      {"I", "\xc4\xb1", false},              // ı
      {"\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", "\xd0\xbf\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2", true},
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", true},
      {"a", "b", false},
      {"Total", "total", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(URL, Escape) {
  // A path segment keeps : @ & = + and $ as they are, while a query component escapes them and
  // writes a space as a plus. Other text is escaped byte by byte in upper-case hex, so é takes two
  // escapes.
  const std::string mixed = "a b/c?d;e,f:g@h&i=j+k$l~m-n.o_p%q\xc3\xa9";
  EXPECT_EQ(pathEscape(mixed), "a%20b%2Fc%3Fd%3Be%2Cf:g@h&i=j+k$l~m-n.o_p%25q%C3%A9");
  EXPECT_EQ(queryEscape(mixed), "a+b%2Fc%3Fd%3Be%2Cf%3Ag%40h%26i%3Dj%2Bk%24l~m-n.o_p%25q%C3%A9");
  EXPECT_EQ(pathEscape(""), "");
  EXPECT_EQ(pathEscape("#[]!*'()"), "%23%5B%5D%21%2A%27%28%29");
  EXPECT_EQ(pathEscape(std::string("\x00\n", 2)), "%00%0A");
}

TEST(URL, Unescape) {
  // Only the query form turns a plus into a space. Hex digits are accepted in either case.
  EXPECT_EQ(*queryUnescape("a+b%41%c3%A9"), "a bA\xc3\xa9");
  EXPECT_EQ(*pathUnescape("a+b%41%2F"), "a+bA/");
  // The message quotes at most three bytes, starting at the bad percent sign, so "x%4g12" reports
  // "%4g".
  const TextCase errors[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"abc%", R"(invalid URL escape "%")"},
      {"%4", R"(invalid URL escape "%4")"},
      {"x%4g12", R"(invalid URL escape "%4g")"},
      {"%\xff\xff", R"(invalid URL escape "%\xff\xff")"},
  };
  for (const auto& c : errors) {
    auto p = pathUnescape(c.in);
    ASSERT_FALSE(p) << c.in;
    EXPECT_EQ(p.error().what(), c.want);
    auto q = queryUnescape(c.in);
    ASSERT_FALSE(q) << c.in;
    EXPECT_EQ(q.error().what(), c.want);
  }
}

TEST(URL, EscapeRoundTrips) {
  std::string all;
  // The counter is an int because a char could not reach 256 and the loop would not end. The
  // resulting string is not valid UTF-8, so escaping has to work on bytes.
  for (int c = 0; c < 256; c++) all += static_cast<char>(c);
  EXPECT_EQ(*pathUnescape(pathEscape(all)), all);
  EXPECT_EQ(*queryUnescape(queryEscape(all)), all);
}

TEST(UTF8, RuneCountAndRepair) {
  // Each byte that cannot be decoded counts as one character and is repaired to its own U+FFFD. A
  // truncated two-byte piece therefore counts as 2 and grows from two bytes to six.
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_EQ(runeCount("h\xc3\xa9llo"), 5u);
  EXPECT_EQ(runeCount("\xe4\xb8\x96\xe7\x95\x8c"), 2u);
  EXPECT_EQ(runeCount("\xff\xfe"), 2u);
  EXPECT_EQ(runeCount("\xe2\x82"), 2u);
  EXPECT_EQ(runeCount("\xf0\x9f\x98\x80"), 1u);
  EXPECT_EQ(validUTF8("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(validUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(validUTF8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(validUTF8("ok \xc3\xa9 \xf0\x9f\x98\x80"), "ok \xc3\xa9 \xf0\x9f\x98\x80");
}

TEST(UTF8, DecodeBoundaries) {
  struct Case {
    std::string in;
    char32_t rune;
    std::size_t size;
  };
  // The cases sit at the first or last value of each encoded length and just outside the valid
  // ranges. Errors give U+FFFD with size 1, and only empty input gives size 0, so a loop that
  // advances by size always moves on. The size also tells an error from a real U+FFFD, which takes
  // three bytes.
  const Case cases[] = {
      {"", 0xFFFD, 0},
      {"\x7f", 0x7F, 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xf4\x90\x80\x80", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << quote(c.in);
    EXPECT_EQ(d.size, c.size) << quote(c.in);
  }
}

// strings.Fields splits at Unicode white space, not only at ASCII blanks, and
// never at an invalid byte.
TEST(Fields, UnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  // The results are views, so the text passed in must outlive them; the string literals used here
  // do.
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \t\n "), V{});
  EXPECT_EQ(fields("0 3 * * 1"), (V{"0", "3", "*", "*", "1"}));
  EXPECT_EQ(fields("  a\tb\v\fc\r\nd  "), (V{"a", "b", "c", "d"}));
  EXPECT_EQ(fields("a\u00a0b\u2003c\u3000d\u0085e"), (V{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(fields("a\u200bb"), V{"a\u200bb"});  // zero-width space is not white space
  EXPECT_EQ(fields("a\xff b"), (V{"a\xff", "b"}));
  // U+2000 to U+200A are spaces, and U+200B lies just past the end of that run.
  EXPECT_TRUE(isSpace(0x2000) && isSpace(0x200A) && isSpace(0x1680));
  EXPECT_FALSE(isSpace(0x200B) || isSpace(0x180E) || isSpace('x'));
}

}  // namespace
}  // namespace kelvo::gotext
