/*
 * Keeps a point in time as seconds plus nanoseconds and gives the record codec its JSON handling
 * of times, durations and money amounts. Parsed times and sums pass through Time::Unix, which
 * normalises the nanoseconds, and a sum too large for the seconds stops at the earliest or latest
 * time. Each ops() returns a static table of functions that work through untyped pointers, so a
 * table must only meet values of its own type. A JSON null leaves the target as it was.
 */
#include "internal/platform/wire/wire.h"

#include <limits>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/records/fields.h"

namespace kelvo::wire {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

Time Time::end(bool last) {
  Time t;
  t.t_.seconds = last ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  // Nanoseconds count forward from the second even before the epoch, so the latest time needs the
  // largest fraction and the earliest needs 0.
  t.t_.nanos = last ? static_cast<std::int32_t>(kNanosPerSecond - 1) : 0;
  return t;
}

Time Time::Unix(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t carry = nanos / kNanosPerSecond;
  std::int64_t rest = nanos % kNanosPerSecond;
  // Division truncates toward zero, so a negative remainder borrows a second: nanos -1 gives carry
  // 0 and rest -1, which become carry -1 and rest 999999999.
  if (rest < 0) {
    rest += kNanosPerSecond;
    carry--;
  }
  Time t;
  // Only a non-zero carry can overflow, so its sign tells which end was passed.
  if (__builtin_add_overflow(seconds, carry, &t.t_.seconds)) return end(carry > 0);
  t.t_.nanos = static_cast<std::int32_t>(rest);
  return t;
}

Time::Time(TimePoint t) : t_(gotext::instantOf(t)) {}

Result<Time> Time::Parse(std::string_view text) {
  auto i = gotext::parseRFC3339Instant(text);
  if (!i) return fail(i.error());
  return Unix(i->seconds, i->nanos);
}

std::string Time::String() const { return gotext::formatRFC3339Nano(t_); }

Time Time::Add(Duration d) const {
  std::int64_t whole = d.count() / kNanosPerSecond;
  std::int64_t seconds = 0;
  if (__builtin_add_overflow(t_.seconds, whole, &seconds)) return end(whole > 0);
  // The sum of the two fractions may be negative or exceed a second, and Unix settles both. Adding
  // -1.5 s to 0.2 s gives seconds -1 and nanos -300000000, which Unix turns into -2 s and
  // 700000000.
  return Unix(seconds, static_cast<std::int64_t>(t_.nanos) + d.count() % kNanosPerSecond);
}

}  // namespace kelvo::wire

namespace kelvo::records {
namespace {

// An integer JSON value as int64, with the engine's error texts and the
// dialect's type name.
Status decodeInt64(Reader& r, std::int64_t& v, DecodeContext& ctx, const char* type) {
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::Null) {
    r.null();
    return {};
  }
  if (k != Reader::Kind::Number) return fail(typeError(ctx, kindName(k), type));
  std::string_view text = r.number();
  // The number's text is decoded a second time by the plain int64 codec with a context of its own,
  // so a failure is reported through the caller's ctx under the caller's type name. v is written
  // only on success.
  Reader again(text);
  DecodeContext quiet;
  std::int64_t n = 0;
  if (!decodeValue(Codec<std::int64_t>::ops(), again, &n, quiet)) {
    return fail(typeError(ctx, "number " + std::string(text), type));
  }
  v = n;
  return {};
}

template <class T>
const TypeOps& moneyOps() {
  static constexpr TypeOps o{
      [] { return std::string(std::is_same_v<T, money::Micros> ? "money.Micros" : "money.MicrosPerHour"); },
      [](const void* v) { return static_cast<const T*>(v)->v == 0; },
      [](const void* v, Writer& w) { w.integer(static_cast<const T*>(v)->v); },
      [](Reader& r, void* v, DecodeContext& ctx) {
        return decodeInt64(r, static_cast<T*>(v)->v, ctx,
                           std::is_same_v<T, money::Micros> ? "money.Micros" : "money.MicrosPerHour");
      },
  };
  return o;
}

}  // namespace

const TypeOps& Codec<wire::Time>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("time.Time"); },
      [](const void* v) { return static_cast<const wire::Time*>(v)->IsZero(); },
      [](const void* v, Writer& w) { w.string(static_cast<const wire::Time*>(v)->String()); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {  // Go's time.Time leaves the value as it was
          r.null();
          return {};
        }
        if (k != Reader::Kind::String) return fail(typeError(ctx, kindName(k), "time.Time"));
        // Parsing finishes before the assignment, so a malformed text leaves the old time in
        // place.
        auto t = wire::Time::Parse(r.string());
        if (!t) return fail(t.error());
        *static_cast<wire::Time*>(v) = *t;
        return {};
      },
  };
  return o;
}

const TypeOps& Codec<Duration>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("time.Duration"); },
      [](const void* v) { return static_cast<const Duration*>(v)->count() == 0; },
      [](const void* v, Writer& w) { w.integer(static_cast<std::int64_t>(static_cast<const Duration*>(v)->count())); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        auto& d = *static_cast<Duration*>(v);
        // Starting from the current count makes a null, which decodeInt64 accepts without writing
        // n, store the same duration again.
        std::int64_t n = d.count();
        if (auto st = decodeInt64(r, n, ctx, "time.Duration"); !st) return st;
        d = Duration{n};
        return {};
      },
  };
  return o;
}

const TypeOps& Codec<money::Micros>::ops() { return moneyOps<money::Micros>(); }

const TypeOps& Codec<money::MicrosPerHour>::ops() { return moneyOps<money::MicrosPerHour>(); }

}  // namespace kelvo::records
