/*
 * Formats amounts and does the arithmetic for charges without floating point. Sums use checked
 * 64-bit operations, while mulDiv works on unsigned magnitudes with a 128-bit product and puts the
 * sign back last. ForSeconds bills whole micros and returns the rest as a carry for the next call.
 */
#include "internal/platform/money/money.h"

#include <limits>

namespace kelvo::money {
namespace {

constexpr std::uint64_t kMicrosPerDollar = 1'000'000;
constexpr std::uint64_t kInt64MinMagnitude = std::uint64_t{1} << 63;

// |x| without the undefined negation of INT64_MIN.
std::uint64_t magnitude(std::int64_t x) {
  return x < 0 ? ~static_cast<std::uint64_t>(x) + 1 : static_cast<std::uint64_t>(x);
}

}  // namespace

const Error& ErrOverflow() {
  static const Error e = newError("money: overflow");
  return e;
}
const Error& ErrDivisionByZero() {
  static const Error e = newError("money: division by zero");
  return e;
}
const Error& ErrInvalidAmount() {
  static const Error e = newError("money: invalid amount");
  return e;
}

std::string Micros::USD() const {
  std::uint64_t m = magnitude(v);
  std::string frac = std::to_string(m % kMicrosPerDollar);
  // Restores leading zeros lost by to_string: 1 micro gives "1", padded to "000001". For 1'500'000
  // the fraction "500000" is then trimmed to "50", giving "1.50".
  frac.insert(0, 6 - frac.size(), '0');
  while (frac.size() > 2 && frac.back() == '0') frac.pop_back();
  std::string out = v < 0 ? "-" : "";
  out += std::to_string(m / kMicrosPerDollar);
  out += '.';
  out += frac;
  return out;
}

std::string Micros::String() const { return "$" + USD(); }

std::pair<std::int64_t, std::int64_t> Micros::StripeCents() const {
  // C++ division truncates toward zero and the remainder takes the dividend's sign.
  return {v / 10'000, v % 10'000};
}

Result<Micros> Micros::Add(Micros o) const {
  std::int64_t r = 0;
  if (__builtin_add_overflow(v, o.v, &r)) return fail(ErrOverflow());
  return Micros{r};
}

Result<Micros> Micros::Sub(Micros o) const {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(v, o.v, &r)) return fail(ErrOverflow());
  return Micros{r};
}

Result<std::int64_t> mulDiv(std::int64_t a, std::int64_t b, std::int64_t c, Rounding r) {
  if (c == 0) return fail(ErrDivisionByZero());
  using u128 = unsigned __int128;
  const std::uint64_t mc = magnitude(c);
  const u128 product = static_cast<u128>(magnitude(a)) * magnitude(b);
  // The quotient fits 64 bits exactly when the product's high half is below the divisor; otherwise
  // the cast below would cut it off.
  if (static_cast<std::uint64_t>(product >> 64) >= mc) return fail(ErrOverflow());
  std::uint64_t q = static_cast<std::uint64_t>(product / mc);
  const bool inexact = product % mc != 0;
  const bool negative = ((a < 0) != (b < 0)) != (c < 0);
  // Rounding up a magnitude moves a negative result down. For -7*1/2, q is 3 with a remainder:
  // Down makes it 4 and returns -4, Up leaves it and returns -3.
  if (inexact && (negative ? r == Rounding::Down : r == Rounding::Up)) {
    if (q == std::numeric_limits<std::uint64_t>::max()) return fail(ErrOverflow());
    ++q;
  }
  if (negative) {
    if (q > kInt64MinMagnitude) return fail(ErrOverflow());
    return static_cast<std::int64_t>(~q + 1);  // two's complement; exact for 2^63 too
  }
  if (q > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(ErrOverflow());
  }
  return static_cast<std::int64_t>(q);
}

Result<std::pair<Micros, Remainder>> MicrosPerHour::ForSeconds(std::int64_t seconds,
                                                               Remainder carry) const {
  // Non-negative inputs keep the new carry within 0..3599, ready to be passed back. At a rate of
  // 1000, three calls of 5 seconds bill 1, 1 and 2 micros with carries 1400, 2800 and 600, the
  // same as one call of 15 seconds.
  if (v < 0 || seconds < 0 || carry < 0 || carry > 3599) return fail(ErrInvalidAmount());
  std::int64_t product = 0;
  if (__builtin_mul_overflow(v, seconds, &product)) return fail(ErrOverflow());
  std::int64_t total = 0;
  if (__builtin_add_overflow(product, carry, &total)) return fail(ErrOverflow());
  return std::pair<Micros, Remainder>{Micros{total / 3600}, total % 3600};
}

}  // namespace kelvo::money
