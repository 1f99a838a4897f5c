/*
 * Turns timestamps and durations into text and back, and instantiates the record codecs of the
 * metadata types. Each hand-written codec is a constant table of captureless functions that reach
 * the value through an untyped pointer, so a table must be used only with its own type. Reading
 * peeks at the kind first, then accepts a null or parses a string, and reports anything else as a
 * type error.
 */
#include "internal/kube/meta.h"

#include "internal/gotext/gotext.h"
#include "internal/records/codec.h"

namespace kelvo::kube {

std::string Time::String() const { return t_ ? gotext::formatRFC3339(*t_) : ""; }

std::string GoDuration::String() const { return gotext::formatDuration(d); }

KELVO_RECORD_CODEC(TypeMeta);
KELVO_RECORD_CODEC(OwnerReference);
KELVO_RECORD_CODEC(ObjectMeta);
KELVO_RECORD_CODEC(ListMeta);
KELVO_RECORD_CODEC(LabelSelectorRequirement);
KELVO_RECORD_CODEC(LabelSelector);
KELVO_RECORD_CODEC(Condition);

}  // namespace kelvo::kube

namespace kelvo::records {

const TypeOps& Codec<kube::Time>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("v1.Time"); },
      [](const void*) { return false; },
      [](const void* v, Writer& w) {
        const auto& t = *static_cast<const kube::Time*>(v);
        // A zero time is written as null and a null reads back as the zero time, so an unset value
        // survives the round trip.
        if (t.isZero()) return w.null();
        w.string(t.String());
      },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        auto& t = *static_cast<kube::Time*>(v);
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          r.null();
          t = kube::Time();
          return {};
        }
        if (k != Reader::Kind::String) return fail(typeError(ctx, kindName(k), "string"));
        auto parsed = gotext::parseRFC3339Instant(r.string());
        // The target is assigned only after a successful parse, so a malformed string leaves the
        // earlier time in place.
        if (!parsed) return fail(valueError(ctx, "string", "v1.Time", parsed.error()));
        t = kube::Time(*parsed);
        return {};
      },
  };
  return o;
}

const TypeOps& Codec<kube::GoDuration>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("v1.Duration"); },
      [](const void*) { return false; },
      [](const void* v, Writer& w) { w.string(static_cast<const kube::GoDuration*>(v)->String()); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          // Unlike the time codec, a null here is consumed and the duration keeps whatever value
          // it already had.
          r.null();
          return {};
        }
        if (k != Reader::Kind::String) return fail(typeError(ctx, kindName(k), "string"));
        auto parsed = gotext::parseDuration(r.string());
        if (!parsed) return fail(valueError(ctx, "string", "v1.Duration", parsed.error()));
        static_cast<kube::GoDuration*>(v)->d = *parsed;
        return {};
      },
  };
  return o;
}

}  // namespace kelvo::records
