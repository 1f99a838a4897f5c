#include "internal/platform/wire/wire.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "internal/gotext/gotext.h"
#include "internal/records/codec.h"

namespace kelvo::wire {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

Time Time::end(bool last) {
  Time t;
  t.t_.seconds = last ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  t.t_.nanos = last ? static_cast<std::int32_t>(kNanosPerSecond - 1) : 0;
  return t;
}

Time Time::Unix(std::int64_t seconds, std::int64_t nanos) {
  std::int64_t carry = nanos / kNanosPerSecond;
  std::int64_t rest = nanos % kNanosPerSecond;
  if (rest < 0) {
    rest += kNanosPerSecond;
    carry--;
  }
  Time t;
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
  return Unix(seconds, static_cast<std::int64_t>(t_.nanos) + d.count() % kNanosPerSecond);
}

}  // namespace kelvo::wire

namespace kelvo::records {
namespace {

// An integer JSON value as int64, with the engine's error texts.
Status decodeInt64(const json::Value& in, std::int64_t& v, DecodeContext& ctx, const std::string& type) {
  if (in.is_null()) return {};
  std::int64_t n = 0;
  if (auto st = Codec<std::int64_t>::decode(in, n, ctx); !st) {
    return fail(typeError(ctx, in.is_number() ? "number " + in.dump() : jsonKindOf(in), type));
  }
  v = n;
  return {};
}

}  // namespace

void Codec<wire::Time>::encode(const wire::Time& v, json::Ordered& out) { out = v.String(); }

Status Codec<wire::Time>::decode(const json::Value& in, wire::Time& v, DecodeContext& ctx) {
  if (in.is_null()) return {};  // Go's time.Time leaves the value as it was
  if (!in.is_string()) return fail(typeError(ctx, jsonKindOf(in), typeName()));
  auto t = wire::Time::Parse(in.get_ref<const std::string&>());
  if (!t) return fail(t.error());
  v = *t;
  return {};
}

void Codec<Duration>::encode(const Duration& v, json::Ordered& out) { out = static_cast<std::int64_t>(v.count()); }

Status Codec<Duration>::decode(const json::Value& in, Duration& v, DecodeContext& ctx) {
  std::int64_t n = v.count();
  if (auto st = decodeInt64(in, n, ctx, typeName()); !st) return st;
  v = Duration{n};
  return {};
}

template <class T>
void MoneyCodec<T>::encode(const T& v, json::Ordered& out) {
  out = v.v;
}

template <class T>
Status MoneyCodec<T>::decode(const json::Value& in, T& v, DecodeContext& ctx) {
  return decodeInt64(in, v.v, ctx, Codec<T>::typeName());
}

template struct MoneyCodec<money::Micros>;
template struct MoneyCodec<money::MicrosPerHour>;

}  // namespace kelvo::records
