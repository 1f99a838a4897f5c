// The JSON dialect of the platform's service records (placement records,
// the provider-plugin contract): Go's encoding/json applied to plain Go
// structs, as opposed to the Kubernetes wire types of API objects
// (internal/kube/meta.h, whole-second times and "1h30m0s" durations).
//
// Records are declared with the records engine (internal/records/fields.h);
// this header adds the codecs of the dialect's value types:
//
//   kelvo::Duration      a signed 64-bit count of nanoseconds: 90000000000,
//                        never "1m30s" (Go's time.Duration).
//   wire::Time           RFC 3339 in UTC with the fraction trimmed of
//                        trailing zeros ("2026-01-02T15:04:05.25Z"); the
//                        default value is Go's zero time, written
//                        "0001-01-01T00:00:00Z" (Go's time.Time).
//   money::Micros,       signed 64-bit integers of micro-dollars
//   money::MicrosPerHour (1.5 dollars is 1500000).
//
// Go's struct tags map onto the engine's rules:
//   omitempty   Empty: left out when "", 0, false, an empty list or map, a
//               zero duration or an absent optional.
//   omitzero    Empty on a wire::Time: left out when it is the zero time.
//               (Empty on any other field type keeps its omitempty meaning.)
//   no tag      Always: written even when zero; a nil list or map as null.
//   "-"         the member is simply not listed in KELVO_RECORD, so it is
//               never written and never read (secrets, digests, functions).
//
// YAML forms of dialect records read durations as go-yaml does: an integer of
// nanoseconds or Go duration text ("90s"); see internal/platform/wire/yaml.h.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/gotext/gotext.h"
#include "internal/platform/money/money.h"
#include "internal/records/fields.h"

namespace kelvo::wire {

// Go's time.Time in UTC: an instant (internal/gotext/gotext.h) whose default
// value is Go's zero time, 0001-01-01T00:00:00Z, which TimePoint (int64
// nanoseconds since 1970) cannot hold, with saturating arithmetic.
class Time {
 public:
  // Seconds from 1970-01-01 to 0001-01-01, both UTC.
  static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

  constexpr Time() = default;
  explicit Time(TimePoint t);
  // Seconds since 1970 and nanoseconds; nanos outside 0..999999999 carry
  // into the seconds.
  static Time Unix(std::int64_t seconds, std::int64_t nanos = 0);
  // RFC 3339 with any offset and an optional fraction; errors as Go's.
  static Result<Time> Parse(std::string_view text);

  bool IsZero() const { return t_.seconds == kZeroUnixSeconds && t_.nanos == 0; }
  std::int64_t UnixSeconds() const { return t_.seconds; }
  std::int32_t Nanos() const { return t_.nanos; }
  const gotext::Instant& instant() const { return t_; }
  // RFC 3339 in UTC with nanoseconds, trailing zeros trimmed.
  std::string String() const;

  // t + d, stopping at the first or last representable time instead of
  // wrapping.
  Time Add(Duration d) const;

  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  // The last (or first) representable time, where arithmetic saturates.
  static Time end(bool last);

  gotext::Instant t_{kZeroUnixSeconds, 0};
};

}  // namespace kelvo::wire

namespace kelvo::records {

// RFC 3339 text with nanoseconds; null leaves the value as it was.
template <>
struct Codec<wire::Time> {
  static const TypeOps& ops();
};

// An integer of nanoseconds.
template <>
struct Codec<Duration> {
  static const TypeOps& ops();
};

// Money amounts: their signed 64-bit value as a JSON integer.
template <>
struct Codec<money::Micros> {
  static const TypeOps& ops();
};

template <>
struct Codec<money::MicrosPerHour> {
  static const TypeOps& ops();
};

}  // namespace kelvo::records
