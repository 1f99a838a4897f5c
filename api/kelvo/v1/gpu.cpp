/*
 * Converts GPU requests and secret mounts between their wire forms and their records. For both
 * types decoding first peeks at the kind of the next value: a string or null takes the short form,
 * and the rest goes to the plain field-list decoding. A GPU object is scanned once beforehand for
 * a zero count, so it is read twice, the second time through a reader of its own. Encoding goes
 * straight to the field list.
 */
#include "api/kelvo/v1/gpu.h"

#include <limits>

#include "internal/gotext/gotext.h"
#include "internal/records/codec.h"

namespace kelvo::api::v1 {
namespace {

// strconv.ParseInt(s, 10, 32): an optional sign, decimal digits, no blanks.
std::optional<std::int32_t> parseInt32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches the empty text as well as a lone sign, such as "-".
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checking after each digit keeps v far from the 64-bit limit however long the text is. The
    // extra 1 lets 2147483648 through, the magnitude of the smallest int32.
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  // Settles the one value the loop lets through for either sign: "-2147483648" is in range,
  // "2147483648" is not.
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

}  // namespace

// Types A100 and H100 with count 2 give "A100,H100:2"; a default request gives ":0".
std::string GPURequest::String() const {
  std::string out;
  for (std::size_t i = 0; i < type.size(); ++i) {
    if (i > 0) out += ',';
    out += type[i];
  }
  if (exact) out += '!';
  out += ':';
  out += std::to_string(count);
  return out;
}

std::string gpuRequestText(const GPURequest* r) { return r == nullptr ? "" : r->String(); }

// "H100!:8" splits at the first colon into "H100!" and "8"; the mark is then stripped, giving type
// H100, exact, count 8. ":4" gives four GPUs of no stated type.
Status parseGPURequestText(std::string_view text, GPURequest& r) {
  // The reset comes before any check, so after a failure r no longer holds its earlier value.
  r = GPURequest{};
  // Text without a colon keeps this count, so "H100" and even "" ask for one GPU.
  r.count = 1;
  std::string_view head = text;
  if (auto colon = text.find(':'); colon != std::string_view::npos) {
    head = text.substr(0, colon);
    // "H100:" leaves an empty count, which fails as not a number rather than falling back to 1.
    auto count = parseInt32(text.substr(colon + 1));
    if (!count) {
      return fail(newError("gpu " + gotext::quote(text) + ": the count after ':' must be a number"));
    }
    if (*count <= 0) {
      return fail(newError("gpu " + gotext::quote(text) + ": the count after ':' must be 1, 2, 4 or 8"));
    }
    r.count = *count;
  }
  // The colon part is already cut off, so the mark is recognised only at the end of the type,
  // directly before the count.
  if (!head.empty() && head.back() == '!') {
    r.exact = true;
    head.remove_suffix(1);
  }
  if (!head.empty()) r.type = {std::string(head)};
  return {};
}

// The plain field-list codecs, which the text forms fall back to.
KELVO_RECORD_CODEC(GPURequest);
KELVO_RECORD_CODEC(SecretMount);

}  // namespace kelvo::api::v1

namespace kelvo::records {

using api::v1::GPURequest;
using api::v1::SecretMount;

namespace {

// The pointer is only a tag that picks the overload by type and is never dereferenced. This
// reaches the field list directly instead of through Codec<GPURequest>, whose functions call it.
const RecordDesc& plain(const GPURequest*) { return *kelvoRecordOps(static_cast<const GPURequest*>(nullptr)).record; }
const RecordDesc& plain(const SecretMount*) { return *kelvoRecordOps(static_cast<const SecretMount*>(nullptr)).record; }

// Whether the object's last "count" member is the integer 0.
bool countIsZero(std::string_view object) {
  Reader r(object);
  bool zero = false;
  std::string key;
  r.beginObject();
  while (r.nextKey(key)) {
    if (key == "count" && r.peek() == Reader::Kind::Number) {
      std::string_view n = r.number();
      // Compares the number's text, so only "0" and "-0" match. Each later count overwrites the
      // result: {"count":0,"count":2} ends as false.
      zero = n == "0" || n == "-0";
    } else {
      // A later count that is not a number cancels an earlier 0, leaving the value to the plain
      // decoding.
      if (key == "count") zero = false;
      r.skip();
    }
  }
  return zero;
}

}  // namespace

const TypeOps& Codec<GPURequest>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("GPURequest"); },
      [](const void*) { return false; },
      [](const void* v, Writer& w) { encodeRecord(plain(static_cast<const GPURequest*>(nullptr)), v, w); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        auto& req = *static_cast<GPURequest*>(v);
        // Peeking leaves the value unread, so each branch below has to consume it itself.
        Reader::Kind k = r.peek();
        // A null reads as the empty text, as decoding null into a string succeeds.
        if (k == Reader::Kind::Null) {
          r.null();
          return api::v1::parseGPURequestText("", req);
        }
        if (k == Reader::Kind::String) return api::v1::parseGPURequestText(r.string(), req);
        // Kinds with no short form, such as an array or a number, go to the plain decoding with
        // the reader untouched.
        if (k != Reader::Kind::Object) return decodeRecord(plain(&req), r, v, ctx);
        // An explicit count of 0 would silently mean one GPU; refuse it. A
        // count that is no integer is left to the plain decoding's error.
        std::string_view object = r.skip();
        if (countIsZero(object)) {
          return fail(newError(
              "gpu.count 0: the count must be 1, 2, 4 or 8; omit it for one GPU, or omit gpu for no GPU"));
        }
        // The outer reader is already beyond the object, so decoding needs a fresh one over the
        // saved text.
        Reader inner(object);
        return decodeRecord(plain(&req), inner, v, ctx);
      },
      TypeOps::Shape::Record,
      nullptr,
  };
  return o;
}

const TypeOps& Codec<SecretMount>::ops() {
  static constexpr TypeOps o{
      [] { return std::string("SecretMount"); },
      [](const void*) { return false; },
      [](const void* v, Writer& w) { encodeRecord(plain(static_cast<const SecretMount*>(nullptr)), v, w); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        auto& m = *static_cast<SecretMount*>(v);
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null || k == Reader::Kind::String) {
          // The comma expression consumes the null first and then yields an empty name; without
          // that the reader would still stand on the null.
          m.name = k == Reader::Kind::String ? r.string() : (r.null(), std::string());
          // The short form carries no version, so one left in a reused record is cleared.
          m.version.reset();
          return {};
        }
        return decodeRecord(plain(&m), r, v, ctx);
      },
      TypeOps::Shape::Record,
      nullptr,
  };
  return o;
}

}  // namespace kelvo::records
