/*
 * Converts a dollar amount written as text into a whole number of micro-dollars, rounded half up.
 * The text may be a fraction such as 1/3 or a decimal with an optional exponent. Either form is
 * reduced to a numerator and denominator of big integers, so no floating-point error enters, then
 * goes through the same rounding and 64-bit range check. Syntax is judged before sign and size,
 * and zero is accepted even with a minus.
 */
#include <openssl/bn.h>

#include <memory>

#include "internal/gotext/gotext.h"
#include "internal/providers/providers.h"

namespace kelvo::providers {

namespace {

using BN = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BN bn() { return BN(BN_new(), BN_free); }

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Keeps the last digit, so "000" becomes "0" and a digit string never turns empty; the zero test
// in ParseUSD relies on this.
std::string_view stripZeros(std::string_view s) {
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  return s;
}

BN fromDecimal(std::string_view s) {
  BN n = bn();
  BIGNUM* p = n.get();
  std::string text(s);
  // BN_dec2bn reuses the BIGNUM that p points at, so n stays its owner. Callers pass digits only,
  // already checked.
  BN_dec2bn(&p, text.c_str());
  return n;
}

// floor((2·num + den) / (2·den)): num/den rounded half up, for num ≥ 0.
BN roundHalfUp(const BIGNUM* num, const BIGNUM* den, BN_CTX* ctx) {
  BN twoNum = bn(), twoDen = bn(), q = bn();
  BN_lshift1(twoNum.get(), num);
  BN_add(twoNum.get(), twoNum.get(), den);
  BN_lshift1(twoDen.get(), den);
  // BN_div drops the remainder, which gives the floor here: 5/10 becomes (10 + 10) / 20 = 1.
  BN_div(q.get(), nullptr, twoNum.get(), twoDen.get(), ctx);
  return q;
}

// The value of q if it fits a signed 64-bit integer.
std::optional<std::int64_t> toInt64(const BIGNUM* q) {
  // Runs on the rounded value, so an amount that rounds up to 2^63 is refused too. It also ensures
  // that q fits the 8 big-endian bytes below.
  if (BN_num_bits(q) > 63) return std::nullopt;
  std::uint64_t v = 0;
  unsigned char buf[8] = {};
  BN_bn2binpad(q, buf, sizeof buf);
  for (unsigned char b : buf) v = (v << 8) | b;
  return static_cast<std::int64_t>(v);
}

}  // namespace

Result<std::int64_t> ParseUSD(std::string_view text) {
  std::string_view s = gotext::trimSpace(text);
  // The dollar sign comes before the sign: "$-0" parses, while "-$0" is not a decimal.
  if (!s.empty() && s.front() == '$') s.remove_prefix(1);
  s = gotext::trimSpace(s);
  const std::string q = gotext::quote(s);
  auto notDecimal = [&] { return fail(newError("parse usd " + q + ": not a decimal")); };
  auto negative = [&] { return fail(newError("parse usd " + q + ": negative")); };
  auto outOfRange = [&] { return fail(newError("parse usd " + q + ": out of range")); };

  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  bool minus = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    minus = body.front() == '-';
    body.remove_prefix(1);
  }

  if (auto slash = body.find('/'); slash != std::string_view::npos) {
    std::string_view a = body.substr(0, slash), b = body.substr(slash + 1);
    if (!digits(a) || !digits(b)) return notDecimal();
    BN num = fromDecimal(stripZeros(a)), den = fromDecimal(stripZeros(b));
    if (BN_is_zero(den.get())) return notDecimal();
    if (BN_is_zero(num.get())) return std::int64_t{0};
    if (minus) return negative();
    // Scales to micro-dollars before dividing, to keep the precision: 2/3 becomes 2000000/3 and
    // rounds to 666667.
    BN_mul_word(num.get(), 1000000);
    BN r = roundHalfUp(num.get(), den.get(), ctx.get());
    auto v = toInt64(r.get());
    if (!v) return outOfRange();
    return *v;
  }

  // [digits][.digits][(e|E)[sign]digits], with at least one mantissa digit.
  std::string_view mantissa = body, exponent;
  if (auto e = body.find_first_of("eE"); e != std::string_view::npos) {
    mantissa = body.substr(0, e);
    exponent = body.substr(e + 1);
    if (exponent.empty()) return notDecimal();
  }
  std::string_view whole = mantissa, frac;
  if (auto dot = mantissa.find('.'); dot != std::string_view::npos) {
    whole = mantissa.substr(0, dot);
    frac = mantissa.substr(dot + 1);
  }
  if ((whole.empty() && frac.empty()) || (!whole.empty() && !digits(whole)) || (!frac.empty() && !digits(frac))) {
    return notDecimal();
  }
  bool expMinus = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    expMinus = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  if (!exponent.empty() && !digits(exponent)) return notDecimal();

  std::string allDigits = std::string(whole) + std::string(frac);
  std::string_view sig = stripZeros(allDigits);
  if (sig == "0") return std::int64_t{0};  // minus zero is zero
  if (minus) return negative();

  // value = sig × 10^scale; decide huge exponents before any arithmetic.
  std::string_view exp = stripZeros(exponent.empty() ? std::string_view("0") : exponent);
  const auto n = static_cast<std::int64_t>(sig.size());
  // Leading zeros are already gone, so the length reflects the size, and at most 12 digits always
  // fit std::stoll.
  if (exp.size() > 12) {
    if (expMinus) return std::int64_t{0};
    return outOfRange();
  }
  std::int64_t scale = std::stoll(std::string(exp));
  if (expMinus) scale = -scale;
  // Joining the digits dropped the point, so its places are subtracted; the 6 converts to
  // micro-dollars. "1.5" gives sig 15 and scale 5, hence 1500000.
  scale += 6 - static_cast<std::int64_t>(frac.size());
  // The result has n + scale digits before the point. Twenty digits always exceed int64, while
  // nineteen may fit, so toInt64 decides those. Together with the next check this also bounds the
  // power of ten computed below.
  if (n + scale > 19) return outOfRange();
  if (n + scale < -1) return std::int64_t{0};  // below 0.01 micro-dollars

  BN num = fromDecimal(sig), den = bn(), ten = bn(), power = bn();
  BN_one(den.get());
  BN_set_word(ten.get(), 10);
  BN_set_word(power.get(), static_cast<BN_ULONG>(scale < 0 ? -scale : scale));
  BN p = bn();
  BN_exp(p.get(), ten.get(), power.get(), ctx.get());
  if (scale >= 0) {
    BN_mul(num.get(), num.get(), p.get(), ctx.get());
  } else {
    BN_copy(den.get(), p.get());
  }
  BN r = roundHalfUp(num.get(), den.get(), ctx.get());
  auto v = toInt64(r.get());
  if (!v) return outOfRange();
  return *v;
}

}  // namespace kelvo::providers
