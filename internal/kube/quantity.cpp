/*
 * Parses quantity text into a signed 128-bit number times a power of ten, and turns that back into
 * text or whole numbers. parse splits the text, has interpretSuffix read the suffix, asks
 * keepsItsText whether the given text is kept, then normalises, rounds and range-checks the
 * digits. The later steps rely on its bounds: no scale is under -9, which String needs for its
 * suffix table, and binary values are capped at int64, which it needs for its multiplication. The
 * codec reads through parse and writes through String.
 */
#include "internal/kube/quantity.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>


namespace kelvo::kube {
namespace {

using i128 = __int128;
using u128 = unsigned __int128;

constexpr int kMaxDigits = 38;  // every 38-digit number fits in 127 bits
// The finest decimal place kept; parse rounds smaller parts up to it.
constexpr std::int32_t kNanoScale = -9;

// Exact up to n = 38; 10^39 no longer fits in 128 bits.
u128 pow10(int n) {
  u128 r = 1;
  for (int i = 0; i < n; ++i) r *= 10;
  return r;
}

// Adding one before negating keeps the most negative value in range, since its positive twin does
// not fit in i128. For -5 this gives 4 + 1 = 5.
u128 magnitude(i128 v) { return v < 0 ? static_cast<u128>(-(v + 1)) + 1 : static_cast<u128>(v); }

std::string toDecimal(i128 v) {
  u128 m = magnitude(v);
  std::string digits;
  // The body runs once even for zero, which yields "0" instead of an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  return v < 0 ? "-" + digits : digits;
}

// The multiplier base^exponent of a suffix and the format it gives the quantity: Mi is 2^20 in
// BinarySI, e3 is 10^3 in DecimalExponent.
struct Suffix {
  int base;  // 10 or 2
  std::int32_t exponent;
  Quantity::Format format;
};

std::optional<Suffix> interpretSuffix(std::string_view s) {
  using F = Quantity::Format;
  struct Row {
    std::string_view text;
    Suffix suffix;
  };
  static constexpr Row rows[] = {
      {"", {10, 0, F::DecimalSI}},    {"n", {10, -9, F::DecimalSI}},  {"u", {10, -6, F::DecimalSI}},
      {"m", {10, -3, F::DecimalSI}},  {"k", {10, 3, F::DecimalSI}},   {"M", {10, 6, F::DecimalSI}},
      {"G", {10, 9, F::DecimalSI}},   {"T", {10, 12, F::DecimalSI}},  {"P", {10, 15, F::DecimalSI}},
      {"E", {10, 18, F::DecimalSI}},  {"Ki", {2, 10, F::BinarySI}},   {"Mi", {2, 20, F::BinarySI}},
      {"Gi", {2, 30, F::BinarySI}},   {"Ti", {2, 40, F::BinarySI}},   {"Pi", {2, 50, F::BinarySI}},
      {"Ei", {2, 60, F::BinarySI}},
  };
  for (const auto& r : rows) {
    if (r.text == s) return r.suffix;
  }
  // The table is searched first, so a lone E means 10^18, while E3 is the exponent form, 10^3. A
  // lone e matches neither and is refused.
  if (s.size() > 1 && (s[0] == 'e' || s[0] == 'E')) {
    std::string_view rest = s.substr(1);
    bool negative = false;
    if (rest[0] == '+' || rest[0] == '-') {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    // At most nine digits keep e within int32. Leading zeros count towards the nine.
    if (rest.empty() || rest.size() > 9) return std::nullopt;
    std::int32_t e = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      e = e * 10 + (c - '0');
    }
    return Suffix{10, negative ? -e : e, F::DecimalExponent};
  }
  return std::nullopt;
}

// Kubernetes keeps the text of a quantity that fits its fast int64 path
// and already looks canonical, and prints that text back as given ("1.G",
// "+3Ki"). shifted is the numerator (leading zeros dropped, "0" when
// empty) followed by the fraction digits.
bool keepsItsText(const std::string& shifted, std::size_t denomLen, const Suffix& suffix) {
  const int numLen = static_cast<int>(shifted.size() - denomLen);
  if (suffix.base == 10) {
    if (18 - static_cast<int>(shifted.size()) < 0) return false;
    const std::int64_t scale = static_cast<std::int64_t>(suffix.exponent) - static_cast<std::int64_t>(denomLen);
    if (scale < kNanoScale) return false;
    // The scale must fall on a suffix step, with no thousand left to fold into it and no leading
    // zero. 1500m passes at scale -3; 1000m does not and prints as 1; 0.5 has shifted "05" and
    // prints as 500m.
    return scale % 3 == 0 && !shifted.ends_with("000") && shifted[0] != '0';
  }
  if (denomLen != 0) return false;
  // Estimates the decimal digits left beside the multiplier, at three per ten bits. Ki leaves 15 -
  // 3 - 1 = 11 digits for the number and Gi leaves 5; Pi and Ei leave none. This also keeps the
  // number short enough for stoull.
  const int precision = 15 - numLen - static_cast<int>(static_cast<float>(suffix.exponent) * 3 / 10) - 1;
  if (precision < 0) return false;
  const std::uint64_t value = std::stoull(shifted);
  if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) >> suffix.exponent)) {
    return false;
  }
  // Refusing multiples of 8 also refuses multiples of 1024, which would print with a larger
  // suffix: 3Ki is kept, but 1024Mi is not and prints as 1Gi.
  return suffix.exponent % 10 == 0 && (value & 7) != 0;
}

// Only gathers candidate letters; a run such as KK passes here and is refused by interpretSuffix.
bool isSuffixChar(char c) {
  return std::string_view("eEinumkKMGTP").find(c) != std::string_view::npos;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Built on first use, so a quantity parsed during static initialisation finds it ready too.
const Error& ErrFormatWrong() {
  static const Error e = newError(
      "quantities must match the regular expression "
      "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
  return e;
}
const Error& ErrNumeric() {
  static const Error e = newError("unable to parse quantity's numeric part");
  return e;
}
const Error& ErrSuffix() {
  static const Error e = newError("unable to parse quantity's suffix");
  return e;
}

// Works on the digits as text first, because dropping zeros and rounding can bring a long input
// into 128 bits. The sign is set aside and applied last, so rounding up means away from zero. For
// 1.5Gi the digits are 15 at scale -1, and the power of two makes them 16106127360 at scale -1.
Result<Quantity> Quantity::parse(std::string_view str) {
  if (str.empty()) return fail(ErrFormatWrong());
  std::size_t pos = 0;
  const std::size_t end = str.size();
  bool negative = false;
  if (str[0] == '-' || str[0] == '+') {
    negative = str[0] == '-';
    ++pos;
  }
  while (pos < end && str[pos] == '0') ++pos;
  if (pos == end) return Quantity();  // "0", "-000", and a bare sign read as zero
  std::size_t numStart = pos;
  while (pos < end && isDigit(str[pos])) ++pos;
  std::string digits(str.substr(numStart, pos - numStart));
  std::size_t denomLen = 0;
  if (pos < end && str[pos] == '.') {
    ++pos;
    std::size_t denomStart = pos;
    while (pos < end && isDigit(str[pos])) ++pos;
    denomLen = pos - denomStart;
    digits.append(str.substr(denomStart, denomLen));
  }
  std::size_t suffixStart = pos;
  while (pos < end && isSuffixChar(str[pos])) ++pos;
  if (pos < end && (str[pos] == '-' || str[pos] == '+')) ++pos;
  while (pos < end && isDigit(str[pos])) ++pos;
  if (pos != end) return fail(ErrFormatWrong());
  auto suffix = interpretSuffix(str.substr(suffixStart));
  if (!suffix) return fail(ErrSuffix());
  const std::string shifted = (denomLen == digits.size() ? std::string("0") : std::string()) + digits;
  const bool keepText = keepsItsText(shifted, denomLen, *suffix);

  // digits * 10^scale, with leading and trailing zeros moved out.
  std::int64_t scale = -static_cast<std::int64_t>(denomLen);
  if (suffix->base == 10) scale += suffix->exponent;
  std::size_t lead = digits.find_first_not_of('0');
  // 0.0Ki ends here as zero in the suffix's format. From here on digits holds a nonzero digit.
  if (lead == std::string::npos) return Quantity(0, 0, suffix->format);
  digits.erase(0, lead);
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++scale;
  }
  // Below a billionth the value is rounded up, away from zero, so that a
  // tiny request still asks for something; only binary values wait until
  // after their power of two is applied.
  if (suffix->base == 10 && scale < kNanoScale) {
    std::size_t cut = static_cast<std::size_t>(kNanoScale - scale);
    bool roundUp = false;
    // The whole value lies below a billionth, so only the rounding is left: 0.1n becomes 1n.
    if (cut >= digits.size()) {
      digits = "0";
      roundUp = true;
    } else {
      roundUp = digits.find_first_not_of('0', digits.size() - cut) != std::string::npos;
      digits.erase(digits.size() - cut);
    }
    scale = kNanoScale;
    if (roundUp) {
      // Adds one to the digit text, with carry. 9.99n keeps 9 and drops 99; the carry turns the 9
      // into 0 and puts a 1 in front, giving 10n.
      int i = static_cast<int>(digits.size()) - 1;
      while (i >= 0 && digits[static_cast<std::size_t>(i)] == '9') digits[static_cast<std::size_t>(i--)] = '0';
      if (i < 0) {
        digits.insert(digits.begin(), '1');
      } else {
        ++digits[static_cast<std::size_t>(i)];
      }
    }
  }
  // Our exact range: the digits must fit a signed 128-bit integer.
  u128 mag = 0;
  constexpr u128 kMaxMagnitude = ~u128{0} >> 1;
  for (char c : digits) {
    const auto d = static_cast<u128>(c - '0');
    // Tested before the multiplication, so that mag * 10 + d cannot pass the limit.
    if (mag > (kMaxMagnitude - d) / 10) return fail(ErrNumeric());
    mag = mag * 10 + d;
  }
  if (scale > 1'000'000'000 || scale < -1'000'000'000) return fail(ErrNumeric());
  if (suffix->base == 2) {
    for (int i = 0; i < suffix->exponent; ++i) {
      if (mag > (~u128{0} >> 3)) return fail(ErrNumeric());
      mag <<= 1;
    }
    if (scale < kNanoScale) {
      u128 div = pow10(static_cast<int>(kNanoScale - scale));
      u128 q = mag / div;
      if (mag % div != 0) ++q;
      mag = q;
      scale = kNanoScale;
    }
    // Binary quantities are capped at the largest int64.
    const u128 maxAllowed = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
    bool above = false;
    if (scale > kMaxDigits) {
      above = true;
    } else if (scale >= 0) {
      // Dividing the cap instead of multiplying mag avoids overflow. From 10^19 on the quotient is
      // 0, so a nonzero mag counts as above.
      above = mag > maxAllowed / pow10(static_cast<int>(scale));
    } else {
      above = mag > maxAllowed * pow10(static_cast<int>(-scale));
    }
    if (above) {
      mag = maxAllowed;
      scale = 0;
    }
  }
  i128 v = static_cast<i128>(mag);
  Quantity q(negative ? -v : v, static_cast<std::int32_t>(scale), suffix->format);
  if (keepText) q.text_ = std::string(str);
  return q;
}

Quantity Quantity::mustParse(std::string_view text) {
  auto q = parse(text);
  if (!q) {
    std::fprintf(stderr, "fatal: quantity %.*s: %s\n", static_cast<int>(text.size()), text.data(),
                 q.error().what().c_str());
    std::abort();
  }
  return *q;
}

Quantity Quantity::fromInt(std::int64_t v, Format f) { return Quantity(v, 0, f); }

std::string Quantity::String() const {
  // Zero has to leave first: the loop below that strips factors of ten would never end on it.
  if (unscaled_ == 0) return "0";
  if (!text_.empty()) return text_;
  Format f = format_;
  i128 u = unscaled_;
  std::int32_t s = scale_;
  while (u % 10 == 0) {
    u /= 10;
    ++s;
  }
  if (f == Format::BinarySI) {
    // Small values and fractions read better, and exactly, in decimal.
    bool small = cmp(fromInt(-1024)) > 0 && cmp(fromInt(1024)) < 0;
    if (small || s < 0) f = Format::DecimalSI;
  }
  if (f == Format::BinarySI) {
    // Binary values stay within int64, so putting the factors of ten back fits. 1.5Gi arrives as
    // 1610612736 with s = 0, divides by 1024 twice and prints as 1536Mi.
    i128 n = u;
    for (std::int32_t i = 0; i < s; ++i) n *= 10;
    static constexpr const char* bin[] = {"", "Ki", "Mi", "Gi", "Ti", "Pi", "Ei"};
    int e = 0;
    while (e < 6 && n % 1024 == 0) {
      n /= 1024;
      ++e;
    }
    return toDecimal(n) + bin[e];
  }
  // Scaling up appends zeros to the digits, so no value overflows here.
  std::string digits = toDecimal(u);
  // Suffixes exist only at multiples of three: 25 at scale -2 becomes 250 at -3, printed as 250m.
  while (s % 3 != 0) {
    digits += '0';
    --s;
  }
  if (f == Format::DecimalExponent) return digits + (s == 0 ? "" : "e" + std::to_string(s));
  // E is the largest suffix, so 10^21 prints as 1000E.
  while (s > 18) {
    digits += "000";
    s -= 3;
  }
  static constexpr const char* dec[] = {"n", "u", "m", "", "k", "M", "G", "T", "P", "E"};
  return digits + dec[(s + 9) / 3];
}

int Quantity::cmp(const Quantity& o) const {
  // A scale changes neither a sign nor a zero, so the unscaled numbers alone decide here.
  if ((unscaled_ < 0) != (o.unscaled_ < 0) || unscaled_ == 0 || o.unscaled_ == 0) {
    return unscaled_ < o.unscaled_ ? -1 : (unscaled_ > o.unscaled_ ? 1 : 0);
  }
  // Same sign: bring both to the smaller scale, watching for overflow.
  i128 a = unscaled_, b = o.unscaled_;
  std::int32_t sa = scale_, sb = o.scale_;
  const i128 limit = static_cast<i128>(~u128{0} >> 1) / 10;
  while (sa > sb) {
    // Another factor of ten would leave 128 bits while b, already at the lower scale, fits in
    // them. So a has the larger magnitude and its sign decides.
    if (a > limit || a < -limit) return a > 0 ? 1 : -1;
    a *= 10;
    --sa;
  }
  while (sb > sa) {
    if (b > limit || b < -limit) return b > 0 ? -1 : 1;
    b *= 10;
    --sb;
  }
  return a < b ? -1 : (a > b ? 1 : 0);
}

std::int64_t Quantity::scaledCeil(std::int32_t target) const {
  const bool negative = unscaled_ < 0;
  u128 m = magnitude(unscaled_);
  std::int64_t shift = static_cast<std::int64_t>(scale_) - target;
  const u128 max = static_cast<u128>(std::numeric_limits<std::int64_t>::max());
  if (shift >= 0) {
    for (std::int64_t i = 0; i < shift && m != 0; ++i) {
      // Past int64 the result will saturate anyway, and stopping here keeps m from overflowing.
      if (m > max) break;
      m *= 10;
    }
  } else {
    u128 div = -shift > kMaxDigits ? 0 : pow10(static_cast<int>(-shift));
    if (div == 0) {
      m = m != 0 ? 1 : 0;
    } else {
      u128 q = m / div;
      if (m % div != 0) ++q;
      m = q;
    }
  }
  if (negative) {
    // The negative side reaches 2^63, one further than the positive; negating in 128 bits lets
    // that value through.
    if (m > max + 1) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(-static_cast<i128>(m));
  }
  return m > max ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(m);
}

std::int64_t Quantity::Value() const { return scaledCeil(0); }
std::int64_t Quantity::MilliValue() const { return scaledCeil(-3); }

}  // namespace kelvo::kube

namespace kelvo::records {

const TypeOps& Codec<kube::Quantity>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("resource.Quantity"); },
      [](const void*) { return false; },
      [](const void* v, Writer& w) { w.string(static_cast<const kube::Quantity*>(v)->String()); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        auto& q = *static_cast<kube::Quantity*>(v);
        std::string text;
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          r.null();
          q = kube::Quantity();
          return {};
        }
        if (k == Reader::Kind::String) {
          text = r.string();
          auto b = text.find_first_not_of(" \t\r\n");
          auto e = text.find_last_not_of(" \t\r\n");
          // Blank text becomes "", which parse refuses; only null reads as zero without a number.
          text = b == std::string::npos ? "" : text.substr(b, e - b + 1);
        } else if (k == Reader::Kind::Number) {
          // The number as written: "1e3" stays 1e3 and no digit is lost.
          text = std::string(r.number());
        } else {
          return fail(typeError(ctx, kindName(k), "resource.Quantity"));
        }
        auto parsed = kube::Quantity::parse(text);
        if (!parsed) return fail(valueError(ctx, kindName(k), "resource.Quantity", parsed.error()));
        // Assigned only after a successful parse, so a failed read leaves the old value in place.
        q = *parsed;
        return {};
      },
  };
  return o;
}

}  // namespace kelvo::records
