// The codecs of the provider contract's records, built once here.
#include "internal/providers/providers.h"
#include "internal/records/codec.h"

namespace kelvo::records {

// Writes a UUID as its text form and reads it back from a string. The functions take void
// pointers, so a caller must pass the address of a refdata::UUID; the table is a static constant,
// so the returned reference stays valid.
const TypeOps& Codec<refdata::UUID>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("uuid.UUID"); },
      [](const void*) { return false; },
      [](const void* v, Writer& w) { w.string(refdata::formatUUID(*static_cast<const refdata::UUID*>(v))); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        // A number fails here as a type error naming the kind found; a string that does not parse
        // fails below as a value error with the parser's cause. Either way the target keeps its
        // old value.
        if (k != Reader::Kind::String) return fail(typeError(ctx, kindName(k), "uuid.UUID"));
        auto u = refdata::parseUUID(r.string());
        if (!u) return fail(valueError(ctx, "string", "uuid.UUID", u.error()));
        *static_cast<refdata::UUID*>(v) = *u;
        return {};
      },
  };
  return o;
}

}  // namespace kelvo::records

namespace kelvo::providers {

KELVO_RECORD_CODEC(Ref);
KELVO_RECORD_CODEC(InstanceType);
KELVO_RECORD_CODEC(Catalog);
KELVO_RECORD_CODEC(OfferingKey);
KELVO_RECORD_CODEC(BootstrapPayload);
KELVO_RECORD_CODEC(ImagePull);
KELVO_RECORD_CODEC(CreateRequest);
KELVO_RECORD_CODEC(MappedTCP);
KELVO_RECORD_CODEC(Instance);
KELVO_RECORD_CODEC(PriceComponent);
KELVO_RECORD_CODEC(Observation);
KELVO_RECORD_CODEC(Observations);
KELVO_RECORD_CODEC(GangCaps);
KELVO_RECORD_CODEC(Caps);
KELVO_RECORD_CODEC(Gate);
KELVO_RECORD_CODEC(Timeouts);
KELVO_RECORD_CODEC(Info);

}  // namespace kelvo::providers
