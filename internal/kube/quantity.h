// Kubernetes resource quantities ("250m", "1.5Gi", "1e3"): parsing, the
// canonical text, and whole-number views. Values are kept exactly as a
// scaled decimal whose digits fit 128 bits, rounded up to a billionth.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/error.h"
#include "internal/records/fields.h"

namespace kelvo::kube {

// The errors of parse(), with Kubernetes' texts.
const Error& ErrFormatWrong();  // "quantities must match the regular expression ..."
const Error& ErrNumeric();      // "unable to parse quantity's numeric part"
const Error& ErrSuffix();       // "unable to parse quantity's suffix"

class Quantity {
 public:
  // How the quantity prints: "1e3", "1Ki" or "1k".
  enum class Format { DecimalExponent, BinarySI, DecimalSI };

  Quantity() = default;
  // Parses sign, digits, an optional fraction and a suffix (n u m k M G T P
  // E, Ki Mi Gi Ti Pi Ei, or e/E and an exponent). Fails with one of the
  // three errors above.
  static Result<Quantity> parse(std::string_view text);
  // parse() of a constant: a failure ends the program.
  static Quantity mustParse(std::string_view text);
  // A whole number in the given format.
  static Quantity fromInt(std::int64_t v, Format f = Format::DecimalSI);

  // The canonical text: "1k" for 1000, "1Gi" for 1024Mi, "500m" for 0.5, "0" for zero.
  std::string String() const;
  bool isZero() const { return unscaled_ == 0; }
  Format format() const { return format_; }
  // The value rounded up (away from zero) to a whole number; saturates at
  // the int64 limits.
  std::int64_t Value() const;
  // The value in thousandths, rounded up (away from zero); saturates.
  std::int64_t MilliValue() const;
  // -1, 0 or 1 as this is less than, equal to or greater than o.
  int cmp(const Quantity& o) const;

  // Equal values, whatever their format.
  friend bool operator==(const Quantity& a, const Quantity& b) { return a.cmp(b) == 0; }

 private:
  Quantity(__int128 unscaled, std::int32_t scale, Format f)
      : unscaled_(unscaled), scale_(scale), format_(f) {}
  std::int64_t scaledCeil(std::int32_t scale) const;

  __int128 unscaled_ = 0;  // value = unscaled_ * 10^scale_
  // The text as given, when Kubernetes would print it unchanged (a short
  // number already in canonical form); String() then returns it.
  std::string text_;
  std::int32_t scale_ = 0;
  Format format_ = Format::DecimalSI;
};

}  // namespace kelvo::kube

namespace kelvo::records {

// A quantity is written as its canonical text and read from a string or
// from a number's text as written; null reads as zero.
template <>
struct Codec<kube::Quantity> {
  static const TypeOps& ops();
};

}  // namespace kelvo::records
