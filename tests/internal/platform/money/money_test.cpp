/*
 * Checks money held as whole 64-bit micros, a millionth of a dollar each: its text form, its split
 * into cents, and arithmetic that returns an overflow error instead of wrapping. mulDiv goes
 * through a 128-bit product with an explicit rounding direction. ForSeconds turns an hourly rate
 * into micros and hands back a remainder, which the caller must pass to the next step for the
 * total to stay exact.
 */
#include "internal/platform/money/money.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace kelvo::money {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// At least two decimals are kept and further trailing zeros dropped: 1'500'000 gives 1.50, 123'000
// gives 0.123. The kMin row matters because its magnitude does not fit in an int64, so it cannot
// simply be negated before printing.
TEST(MicrosUSD, Table) {
  struct Case {
    std::int64_t v;
    const char* usd;
  } cases[] = {
      {0, "0.00"},
      {1'500'000, "1.50"},
      {1'234'567, "1.234567"},
      {10'000, "0.01"},
      {123'000, "0.123"},
      {1, "0.000001"},
      {-2'500'000, "-2.50"},
      {-1, "-0.000001"},
      {100'000'000, "100.00"},
      {kMax, "9223372036854.775807"},
      {kMin, "-9223372036854.775808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Micros{c.v}.USD(), c.usd) << c.v;
  }
  // String puts the dollar sign ahead of the minus sign.
  EXPECT_EQ(Micros{-2'500'000}.String(), "$-2.50");
  EXPECT_EQ(Micros{0}.String(), "$0.00");
}

TEST(MicrosStripeCents, TruncatesTowardZero) {
  // A cent is 10'000 micros: 1'234'567 is 123 cents with 4567 left over.
  EXPECT_EQ(Micros{1'234'567}.StripeCents(), std::make_pair(std::int64_t{123}, std::int64_t{4567}));
  // Both parts carry the sign, so cents * 10'000 + rest gives the amount back: -10'000 - 5000 =
  // -15'000.
  EXPECT_EQ(Micros{-15'000}.StripeCents(), std::make_pair(std::int64_t{-1}, std::int64_t{-5000}));
  EXPECT_EQ(Micros{kMin}.StripeCents(),
            std::make_pair(std::int64_t{-922337203685477}, std::int64_t{-5808}));
}

TEST(MicrosArithmetic, AddSubOverflowNeverWraps) {
  auto r = Micros{kMax}.Add(Micros{1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrOverflow()));
  EXPECT_EQ(r.error().what(), "money: overflow");
  r = Micros{kMin}.Sub(Micros{1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrOverflow()));
  r = Micros{kMin}.Add(Micros{-1});
  EXPECT_FALSE(r);
  r = Micros{kMax}.Sub(Micros{-1});
  EXPECT_FALSE(r);
  r = Micros{5}.Add(Micros{-7});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v, -2);
  // Operands of opposite sign cannot overflow, even at both limits.
  r = Micros{kMax}.Add(Micros{kMin});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->v, -1);
}

TEST(MulDiv, Table) {
  using R = Rounding;
  // Down rounds toward negative infinity and Up toward positive infinity, not toward and away from
  // zero: -7/2 is -3.5, so Down gives -4 and Up gives -3. The sign of the true quotient decides,
  // not that of one operand. The want field is ignored where ok is false.
  struct Case {
    std::int64_t a, b, c;
    R r;
    bool ok;
    std::int64_t want;
  } cases[] = {
      {7, 1, 2, R::Down, true, 3},
      {7, 1, 2, R::Up, true, 4},
      {-7, 1, 2, R::Down, true, -4},
      {-7, 1, 2, R::Up, true, -3},
      {7, -1, -2, R::Down, true, 3},
      {7, 1, -2, R::Up, true, -3},
      {6, 1, 2, R::Up, true, 3},
      // (2^62) * 12 / 8 = 6917529027641081856: the product needs 128 bits.
      {std::int64_t{1} << 62, 12, 8, R::Down, true, 6917529027641081856},
      // kMax * kMax / kMax: exact through the 128-bit product.
      {kMax, kMax, kMax, R::Down, true, kMax},
      // 2^63 with c = 1: too big when positive, the most negative value when negative.
      {std::int64_t{1} << 62, 2, 1, R::Down, false, 0},
      {std::int64_t{1} << 62, -2, 1, R::Down, true, kMin},
      {kMin, 1, 1, R::Up, true, kMin},
      {kMin, -1, 1, R::Down, false, 0},
      // Rounding a negative quotient down past 2^63 overflows.
      {kMin, 3, 3, R::Down, true, kMin},
      {-(std::int64_t{1} << 62) * 2 + 1, 2, 2, R::Down, true, kMin + 1},
      {kMax, 2, 1, R::Down, false, 0},
  };
  for (const auto& c : cases) {
    auto got = mulDiv(c.a, c.b, c.c, c.r);
    SCOPED_TRACE(testing::Message() << c.a << "*" << c.b << "/" << c.c);
    ASSERT_EQ(bool(got), c.ok) << (got ? std::to_string(*got) : got.error().what());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().is(ErrOverflow()));
    }
  }
  // A zero divisor has its own error, so it stays out of the table, whose failing rows all expect
  // overflow.
  auto z = mulDiv(1, 1, 0, Rounding::Up);
  ASSERT_FALSE(z);
  EXPECT_TRUE(z.error().is(ErrDivisionByZero()));
  EXPECT_EQ(z.error().what(), "money: division by zero");
}

TEST(MulDiv, RoundingUpPastTheEdgeOverflows) {
  // The quotient of kMax*5/4 is above 2^63 - 1 before any rounding.
  auto got = mulDiv(kMax, 5, 4, Rounding::Up);
  EXPECT_FALSE(got);
  // An exact quotient is not rounded.
  got = mulDiv(kMax, 4, 4, Rounding::Up);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, kMax);
  // 2^63 as a product of two negative factors halves back into range.
  got = mulDiv(kMin, -1, 2, Rounding::Down);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::int64_t{1} << 62);
}

TEST(ForSeconds, CarriesFractionsExactly) {
  auto r = MicrosPerHour{3'600'000}.ForSeconds(1, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first.v, 1000);
  EXPECT_EQ(r->second, 0);

  MicrosPerHour rate{1000};
  Remainder carry = 0;
  // Each row is micros billed, then carry, in 3600ths of a micro. At 1000 per hour three seconds
  // bill nothing and the carry grows to 3000; the fourth makes 4000 = 1 * 3600 + 400.
  const std::int64_t want[][2] = {{0, 1000}, {0, 2000}, {0, 3000}, {1, 400}};
  for (const auto& w : want) {
    auto step = rate.ForSeconds(1, carry);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->first.v, w[0]);
    EXPECT_EQ(step->second, w[1]);
    carry = step->second;
  }

  // Stepping bills exactly floor(R * total / 3600).
  MicrosPerHour odd{7'777'777};
  carry = 0;
  std::int64_t billed = 0;
  for (int i = 0; i < 1000; ++i) {
    // Steps run from 0 to 6 seconds, so an empty step must not lose the carry.
    auto step = odd.ForSeconds(i % 7, carry);
    ASSERT_TRUE(step);
    billed += step->first.v;
    carry = step->second;
  }
  std::int64_t seconds = 0;
  for (int i = 0; i < 1000; ++i) seconds += i % 7;
  // The steps add up to 2997 seconds, so the bill is 6'474'999; rounding every step down without a
  // carry would fall short.
  EXPECT_EQ(billed, 7'777'777 * seconds / 3600);
}

TEST(ForSeconds, Errors) {
  // A carry must lie in 0 to 3599, and rate and seconds must not be negative. Overflow is judged
  // before the division: kMax * 2 / 3600 would fit, yet it is refused, and so is kMax * 1 + 1.
  struct Case {
    std::int64_t rate, seconds, carry;
    const Error* err;
  } cases[] = {
      {1000, 1, 3600, &ErrInvalidAmount()},
      {1000, 1, -1, &ErrInvalidAmount()},
      {-1, 1, 0, &ErrInvalidAmount()},
      {1, -1, 0, &ErrInvalidAmount()},
      {kMax, 2, 0, &ErrOverflow()},
      {kMax, 1, 1, &ErrOverflow()},
  };
  for (const auto& c : cases) {
    auto r = MicrosPerHour{c.rate}.ForSeconds(c.seconds, c.carry);
    ASSERT_FALSE(r) << c.rate << " " << c.seconds << " " << c.carry;
    EXPECT_TRUE(r.error().is(*c.err)) << r.error().what();
  }
  auto ok = MicrosPerHour{kMax}.ForSeconds(1, 0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first.v, kMax / 3600);
  EXPECT_EQ(ok->second, kMax % 3600);
  EXPECT_EQ(ErrInvalidAmount().what(), "money: invalid amount");
}

}  // namespace
}  // namespace kelvo::money
