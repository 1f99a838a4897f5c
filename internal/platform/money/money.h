// Money in millionths of a US dollar, computed in exact integer arithmetic.
// No operation wraps: results outside 64 bits fail with ErrOverflow.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "internal/base/error.h"

namespace kelvo::money {

const Error& ErrOverflow();        // "money: overflow"
const Error& ErrDivisionByZero();  // "money: division by zero"
const Error& ErrInvalidAmount();   // "money: invalid amount"

// An amount in millionths of a dollar (1'000'000 is one dollar).
struct Micros {
  std::int64_t v = 0;

  // Decimal dollars with 2 to 6 fraction digits: "1.50", "-2.50", "0.000001".
  std::string USD() const;
  // "$" and USD(): "$-2.50".
  std::string String() const;
  // Whole cents (truncated toward zero) and the micros left (sign of the amount).
  std::pair<std::int64_t, std::int64_t> StripeCents() const;
  // The exact sum or difference; zero and ErrOverflow outside 64 bits.
  Result<Micros> Add(Micros o) const;
  Result<Micros> Sub(Micros o) const;

  friend auto operator<=>(const Micros&, const Micros&) = default;
};

// The part of a per-second charge not yet billed, in 3600ths of a micro; 0..3599.
using Remainder = std::int64_t;

// A rate in millionths of a dollar per hour.
struct MicrosPerHour {
  std::int64_t v = 0;

  // Charge for `seconds` with the carried remainder: the micros to bill and
  // the new carry. ErrInvalidAmount for a negative rate or seconds or a carry
  // outside 0..3599; ErrOverflow when rate*seconds+carry leaves 64 bits.
  Result<std::pair<Micros, Remainder>> ForSeconds(std::int64_t seconds, Remainder carry) const;

  friend auto operator<=>(const MicrosPerHour&, const MicrosPerHour&) = default;
};

enum class Rounding { Down, Up };

// Exactly a*b/c, rounded to the floor (Down) or ceiling (Up). Errors:
// ErrDivisionByZero for c == 0, ErrOverflow when the result leaves 64 bits.
Result<std::int64_t> mulDiv(std::int64_t a, std::int64_t b, std::int64_t c, Rounding r);

}  // namespace kelvo::money
