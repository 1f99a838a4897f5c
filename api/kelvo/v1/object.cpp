/*
 * Reads and writes RawObject through a table of captureless functions that receive the value as an
 * untyped pointer. Decoding copies the object's source text into json, or stores an empty string
 * when it has no keys; encoding emits that text unchanged and turns an empty string back into {}.
 */
#include "api/kelvo/v1/object.h"

namespace kelvo::records {

const TypeOps& Codec<api::v1::RawObject>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("object"); },
      [](const void*) { return false; },
      [](const void* v, Writer& w) {
        const auto& raw = *static_cast<const api::v1::RawObject*>(v);
        w.raw(raw.json.empty() ? std::string_view("{}") : std::string_view(raw.json));
      },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          // Consumes the null and returns success with the target untouched, so a value already
          // there survives.
          r.null();
          return {};
        }
        if (k != Reader::Kind::Object) return fail(typeError(ctx, kindName(k), "object"));
        std::string_view text = r.skip();
        // An empty object is the empty value, whatever blanks it holds.
        Reader inner(text);
        std::string key;
        // A second reader walks the skipped text, as r has already moved past the object.
        inner.beginObject();
        auto& raw = *static_cast<api::v1::RawObject*>(v);
        // One key is enough to decide: { } has none and is stored as an empty string, while {"a":
        // 1} is kept with its spacing. The copy is needed since text is only a view.
        raw.json = inner.nextKey(key) ? std::string(text) : std::string();
        return {};
      },
  };
  return o;
}

}  // namespace kelvo::records
