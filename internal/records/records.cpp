// The records engine: the JSON text writer and reader, the codecs of the
// standard types, and the field-list walk shared by every record.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/codec/base64.h"
#include "internal/gotext/gotext.h"
#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/records/fields.h"

namespace kelvo::records {
namespace {

// Go's decoder gives up on deeper nesting with a syntax error.
constexpr int kMaxDepth = 10000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for a character that is no hex digit, so callers can tell a bad digit from the digit 0.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Writer -------------------------------------------------------------------

void Writer::integer(std::int64_t v) {
  value();
  // The longest std::int64_t text, -9223372036854775808, has 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::unsignedInteger(std::uint64_t v) {
  value();
  // The largest value, 18446744073709551615, also has 20 digits and fits.
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void Writer::number(double v) {
  value();
  json::appendFloat(out_, v);
}

void Writer::string(std::string_view s) {
  value();
  json::appendString(out_, s);
}

void Writer::key(std::string_view k) {
  value();
  json::appendString(out_, k);
  out_ += ':';
  // Records that a colon was just written, so what comes next is this key's value and not a new
  // member.
  afterKey_ = true;
}

// ---- Reader -------------------------------------------------------------------

void Reader::syntaxError() const { throw SyntaxError{}; }

// May leave pos_ at the end of the text, so code that looks at text_[pos_] afterwards has to check
// the bound first.
void Reader::blanks() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// Judges by the first character alone and consumes nothing but blanks. A text such as "tru" still
// counts as Bool here; the matching read method is what rejects it.
Reader::Kind Reader::peek() {
  blanks();
  if (pos_ >= text_.size()) syntaxError();
  switch (text_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (text_[pos_] == '-' || isDigit(text_[pos_])) return Kind::Number;
      syntaxError();
  }
}

void Reader::null() {
  blanks();
  // substr cuts the length at the end of the text, so a short "nul" compares unequal instead of
  // reading past the end. What follows the word is not looked at: in "nullx" the x is left for the
  // next read to refuse.
  if (text_.substr(pos_, 4) != "null") syntaxError();
  pos_ += 4;
}

bool Reader::boolean() {
  blanks();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  syntaxError();
}

// Walks the JSON number grammar by hand: optional minus, integer part, optional fraction, optional
// exponent. It only finds where the number ends; converting it, and judging its range, is left to
// the caller.
std::string_view Reader::number() {
  blanks();
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  if (pos_ < n && text_[pos_] == '-') ++pos_;
  if (pos_ >= n) syntaxError();
  // A leading zero ends the integer part. In "01" the number is "0", and the 1 left behind fails
  // when the caller next looks for a comma, a bracket or the end.
  if (text_[pos_] == '0') {
    ++pos_;
  } else if (isDigit(text_[pos_])) {
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  } else {
    syntaxError();
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !isDigit(text_[pos_])) syntaxError();
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !isDigit(text_[pos_])) syntaxError();
    while (pos_ < n && isDigit(text_[pos_])) ++pos_;
  }
  // A view into the reader's own text, not a copy, so it lives no longer than that text.
  return text_.substr(start, pos_ - start);
}

std::string Reader::string() {
  blanks();
  if (pos_ >= text_.size() || text_[pos_] != '"') syntaxError();
  std::string out;
  scanString(&out);
  return out;
}

// Reads the string at pos_ (its opening quote), appending its value to out
// when out is given.
void Reader::scanString(std::string* out) {
  // Steps over the opening quote unchecked: callers must have made sure that pos_ is on one.
  ++pos_;
  const std::size_t n = text_.size();
  // Four hex digits after "\u" at i, or -1.
  auto hex4 = [&](std::size_t i) -> long {
    if (i + 4 > n) return -1;
    long v = 0;
    for (std::size_t k = i; k < i + 4; ++k) {
      int d = hexDigit(text_[k]);
      if (d < 0) return -1;
      // For "00e9" v goes 0, 0, 14, 233.
      v = v * 16 + d;
    }
    return v;
  };
  while (true) {
    // Plain ASCII is gathered as one run and appended in a single call. Quotes, backslashes,
    // control characters and bytes from 0x80 up end the run and are handled below.
    std::size_t run = pos_;
    while (pos_ < n) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    if (out != nullptr) out->append(text_.data() + run, pos_ - run);
    if (pos_ >= n) syntaxError();
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    // JSON allows control characters in a string only as escapes, so a raw newline or tab is an
    // error.
    if (c < 0x20) syntaxError();
    if (c >= 0x80) {
      gotext::DecodedRune d = gotext::decodeRune(text_.substr(pos_, 4));
      // Size 1 marks a byte that is not valid UTF-8. It is replaced by U+FFFD, and reading goes on
      // at the very next byte. A genuine U+FFFD in the text takes three bytes and is copied by the
      // other branch.
      if (d.rune == 0xFFFD && d.size == 1) {
        if (out != nullptr) *out += "\xef\xbf\xbd";
        ++pos_;
      } else {
        if (out != nullptr) out->append(text_.data() + pos_, d.size);
        pos_ += d.size;
      }
      continue;
    }
    // An escape.
    if (pos_ + 1 >= n) syntaxError();
    char e = text_[pos_ + 1];
    pos_ += 2;
    // Without an output the escapes are still decoded, and so checked, but into a string that is
    // thrown away.
    std::string ignored;
    std::string& o = out != nullptr ? *out : ignored;
    switch (e) {
      case '"': o += '"'; break;
      case '\\': o += '\\'; break;
      case '/': o += '/'; break;
      case 'b': o += '\b'; break;
      case 'f': o += '\f'; break;
      case 'n': o += '\n'; break;
      case 'r': o += '\r'; break;
      case 't': o += '\t'; break;
      case 'u': {
        long r = hex4(pos_);
        if (r < 0) syntaxError();
        pos_ += 4;
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a following low one; alone it reads
          // as U+FFFD, as in Go.
          long lo = pos_ + 1 < n && text_[pos_] == '\\' && text_[pos_ + 1] == 'u' ? hex4(pos_ + 2) : -1;
          if (lo >= 0xDC00 && lo < 0xE000) {
            pos_ += 6;
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            r = 0xFFFD;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          // A low surrogate with no high one before it has no character of its own either.
          r = 0xFFFD;
        }
        gotext::appendRune(o, static_cast<char32_t>(r));
        break;
      }
      default:
        syntaxError();
    }
  }
}

void Reader::beginObject() {
  blanks();
  if (pos_ >= text_.size() || text_[pos_] != '{') syntaxError();
  ++pos_;
  // Tells nextKey that no comma is due before the first key.
  first_ = true;
}

// Moves to the next member and leaves pos_ after its colon, or returns false once the closing
// brace is consumed. The caller must read or skip the value before calling again, since the next
// call expects a comma or the brace.
bool Reader::nextKey(std::string& key) {
  blanks();
  if (pos_ >= text_.size()) syntaxError();
  if (text_[pos_] == '}') {
    ++pos_;
    // One flag serves all nesting levels. The object just closed was itself a value in its
    // container, so there the next member does need a comma; this holds for an empty object too.
    first_ = false;
    return false;
  }
  if (!first_) {
    if (text_[pos_] != ',') syntaxError();
    ++pos_;
    blanks();
    // Requiring a quote after the comma refuses a trailing one, as in {"a":1,}.
    if (pos_ >= text_.size() || text_[pos_] != '"') syntaxError();
  }
  key = string();
  blanks();
  if (pos_ >= text_.size() || text_[pos_] != ':') syntaxError();
  ++pos_;
  first_ = false;
  return true;
}

void Reader::beginArray() {
  blanks();
  if (pos_ >= text_.size() || text_[pos_] != '[') syntaxError();
  ++pos_;
  first_ = true;
}

// Stops in front of the element without looking at it. For "[1,]" the call after the 1 therefore
// returns true, and it is the peek() for the element that throws at the bracket.
bool Reader::nextElement() {
  blanks();
  if (pos_ >= text_.size()) syntaxError();
  if (text_[pos_] == ']') {
    ++pos_;
    first_ = false;
    return false;
  }
  if (!first_) {
    if (text_[pos_] != ',') syntaxError();
    ++pos_;
  }
  first_ = false;
  return true;
}

// Checks the syntax of one whole value and returns its text as a view, without the blanks around
// it but with those inside it. It leaves first_ alone, so it can be used between nextKey() calls.
std::string_view Reader::skip() {
  blanks();
  const std::size_t start = pos_;
  // Nesting is kept as a stack of closing brackets rather than recursed
  // into, so hostile depth costs only the stack.
  std::string closers;
  // In an object a key and its colon come before each value, both after the opening brace and
  // after a comma, so both places share this step.
  auto keyAndColon = [&] {
    blanks();
    if (pos_ >= text_.size() || text_[pos_] != '"') syntaxError();
    scanString(nullptr);
    blanks();
    if (pos_ >= text_.size() || text_[pos_] != ':') syntaxError();
    ++pos_;
  };
  while (true) {
    switch (peek()) {
      case Kind::Null: null(); break;
      case Kind::Bool: boolean(); break;
      case Kind::Number: number(); break;
      case Kind::String: scanString(nullptr); break;
      case Kind::Array:
      case Kind::Object: {
        const char close = text_[pos_] == '[' ? ']' : '}';
        ++pos_;
        // Tested before the push: 10000 open brackets are accepted and the next one is a syntax
        // error.
        if (closers.size() >= static_cast<std::size_t>(kMaxDepth)) syntaxError();
        closers.push_back(close);
        blanks();
        // An empty array or object has no first member to go on to, so it is closed here and
        // counts as a complete value.
        if (pos_ < text_.size() && text_[pos_] == close) {
          ++pos_;
          closers.pop_back();
          break;
        }
        if (close == '}') keyAndColon();
        continue;  // the first member's value
      }
    }
    // A value is complete: close what ends here, or step to the next member.
    while (!closers.empty()) {
      blanks();
      if (pos_ >= text_.size()) syntaxError();
      if (text_[pos_] == closers.back()) {
        ++pos_;
        closers.pop_back();
        // Closing a container completes a value of the one around it, so the same checks run
        // again. In [[1],2] the first bracket after 1 closes the inner array, and then the comma
        // leads on to 2.
        continue;
      }
      if (text_[pos_] != ',') syntaxError();
      ++pos_;
      if (closers.back() == '}') keyAndColon();
      // Back to the outer loop for the next value. A bracket right after the comma fails there in
      // peek(), which refuses [1,].
      break;
    }
    if (closers.empty()) break;
  }
  return text_.substr(start, pos_ - start);
}

// Only blanks may follow the value; without this call, text such as "1 2" would pass as 1.
void Reader::end() {
  blanks();
  if (pos_ != text_.size()) syntaxError();
}

const char* kindName(Reader::Kind k) {
  switch (k) {
    case Reader::Kind::Null: return "null";
    case Reader::Kind::Bool: return "bool";
    case Reader::Kind::Number: return "number";
    case Reader::Kind::String: return "string";
    case Reader::Kind::Array: return "array";
    case Reader::Kind::Object: return "object";
  }
  return "value";
}

// ---- errors -------------------------------------------------------------------

Error typeError(const DecodeContext& ctx, std::string_view what, std::string_view type) {
  std::string msg = "json: cannot unmarshal ";
  msg += what;
  // With a path the message names the record that holds the field and then the keys from the
  // outermost one down, as in "json: cannot unmarshal string into Go struct field Port.spec.port
  // of type int32".
  if (ctx.path.empty()) {
    msg += " into Go value of type ";
  } else {
    msg += " into Go struct field ";
    msg += ctx.record != nullptr ? ctx.record : "";
    for (const char* k : ctx.path) {
      msg += '.';
      msg += k;
    }
    msg += " of type ";
  }
  msg += type;
  return newError(std::move(msg));
}

Error valueError(const DecodeContext& ctx, std::string_view what, std::string_view type, const Error& cause) {
  // At the top level there is no field to name, so the cause is returned unchanged. Inside a
  // record its text follows the field's message after a colon.
  if (ctx.path.empty()) return cause;
  return wrapWith(typeError(ctx, what, type).what() + ": " + cause.what(), cause);
}

// ---- the standard codecs ------------------------------------------------------

namespace {

template <class T>
const T& as(const void* v) {
  // The cast is unchecked: v must point to a T. A TypeOps table may therefore be used only with
  // values of the type it was made for.
  return *static_cast<const T*>(v);
}
template <class T>
T& as(void* v) {
  return *static_cast<T*>(v);
}

// An integer field: a JSON number without fraction or exponent, in range.
template <class Int>
Status decodeInteger(Reader& r, void* v, DecodeContext& ctx, const char* type) {
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::Null) {
    r.null();
    // A null is accepted and leaves the field with the value it had.
    return {};
  }
  if (k != Reader::Kind::Number) return fail(typeError(ctx, kindName(k), type));
  std::string_view text = r.number();
  Int out{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so "1.5" and "1e3" end early and are
  // refused, as is a number too large for Int. It takes no minus sign for unsigned types, so "-1"
  // fails there.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail(typeError(ctx, "number " + std::string(text), type));
  }
  // Stored only after the checks above, so a refused number leaves the field as it was.
  as<Int>(v) = out;
  return {};
}

template <class Int>
void encodeInteger(const void* v, Writer& w) {
  // Unsigned types need their own path: a std::uint64_t above 9223372036854775807 would turn
  // negative as a std::int64_t.
  if constexpr (std::is_signed_v<Int>) {
    w.integer(as<Int>(v));
  } else {
    w.unsignedInteger(as<Int>(v));
  }
}

template <class Int>
bool zero(const void* v) {
  return as<Int>(v) == 0;
}

// Go's base64.StdEncoding.DecodeString.
Result<Bytes> unbase64(std::string_view s) {
  auto text = codec::unbase64(s);
  if (!text) return fail(newError(text.error().what()));
  return Bytes(text->begin(), text->end());
}

}  // namespace

// The four functions fill TypeOps by position: type name for messages, test for empty, encoder,
// decoder. They capture nothing, so one constant table can be shared by all callers. The other
// standard types below follow the same pattern.
const TypeOps& stringOps() {
  static constexpr TypeOps o{
      [] { return std::string("string"); },
      [](const void* v) { return as<std::string>(v).empty(); },
      [](const void* v, Writer& w) { w.string(as<std::string>(v)); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          r.null();
          return {};
        }
        if (k != Reader::Kind::String) return fail(typeError(ctx, kindName(k), "string"));
        as<std::string>(v) = r.string();
        return {};
      },
  };
  return o;
}

// False counts as empty, so a field marked Omit::Empty is left out when it is false.
const TypeOps& boolOps() {
  static constexpr TypeOps o{
      [] { return std::string("bool"); },
      [](const void* v) { return !as<bool>(v); },
      [](const void* v, Writer& w) { w.boolean(as<bool>(v)); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          r.null();
          return {};
        }
        if (k != Reader::Kind::Bool) return fail(typeError(ctx, kindName(k), "bool"));
        as<bool>(v) = r.boolean();
        return {};
      },
  };
  return o;
}

const TypeOps& int32Ops() {
  static constexpr TypeOps o{
      [] { return std::string("int32"); },
      zero<std::int32_t>,
      encodeInteger<std::int32_t>,
      [](Reader& r, void* v, DecodeContext& ctx) { return decodeInteger<std::int32_t>(r, v, ctx, "int32"); },
  };
  return o;
}

const TypeOps& int64Ops() {
  static constexpr TypeOps o{
      [] { return std::string("int64"); },
      zero<std::int64_t>,
      encodeInteger<std::int64_t>,
      [](Reader& r, void* v, DecodeContext& ctx) { return decodeInteger<std::int64_t>(r, v, ctx, "int64"); },
  };
  return o;
}

const TypeOps& uint32Ops() {
  static constexpr TypeOps o{
      [] { return std::string("uint32"); },
      zero<std::uint32_t>,
      encodeInteger<std::uint32_t>,
      [](Reader& r, void* v, DecodeContext& ctx) { return decodeInteger<std::uint32_t>(r, v, ctx, "uint32"); },
  };
  return o;
}

const TypeOps& uint64Ops() {
  static constexpr TypeOps o{
      [] { return std::string("uint64"); },
      zero<std::uint64_t>,
      encodeInteger<std::uint64_t>,
      [](Reader& r, void* v, DecodeContext& ctx) { return decodeInteger<std::uint64_t>(r, v, ctx, "uint64"); },
  };
  return o;
}

// The test for empty compares with 0, so negative zero counts as empty too.
const TypeOps& doubleOps() {
  static constexpr TypeOps o{
      [] { return std::string("float64"); },
      [](const void* v) { return as<double>(v) == 0; },
      [](const void* v, Writer& w) { w.number(as<double>(v)); },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          r.null();
          return {};
        }
        if (k != Reader::Kind::Number) return fail(typeError(ctx, kindName(k), "float64"));
        std::string_view text = r.number();
        double out = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
        // A number beyond the range of double, such as 1e400, is refused here rather than stored
        // as infinity.
        if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(out)) {
          return fail(typeError(ctx, "number " + std::string(text), "float64"));
        }
        as<double>(v) = out;
        return {};
      },
  };
  return o;
}

const TypeOps& bytesOps() {
  static constexpr TypeOps o{
      [] { return std::string("[]uint8"); },
      [](const void* v) { return as<Bytes>(v).empty(); },
      [](const void* v, Writer& w) {
        if (as<Bytes>(v).empty()) return w.null();  // Go's nil slice
        std::string text;
        json::appendBase64(text, as<Bytes>(v));
        w.raw(text);
      },
      [](Reader& r, void* v, DecodeContext& ctx) -> Status {
        Reader::Kind k = r.peek();
        if (k == Reader::Kind::Null) {
          r.null();
          // Unlike the string and number codecs, null here empties the field instead of keeping
          // its old bytes.
          as<Bytes>(v).clear();
          return {};
        }
        if (k != Reader::Kind::String) return fail(typeError(ctx, kindName(k), "[]uint8"));
        // The text may be key material: errors name the offset, never the text.
        auto b = unbase64(r.string());
        if (!b) return fail(valueError(ctx, "string", "[]uint8", b.error()));
        as<Bytes>(v) = std::move(*b);
        return {};
      },
  };
  return o;
}

const TypeOps& rawJSONOps() {
  static constexpr TypeOps o{
      [] { return std::string("json.RawMessage"); },
      [](const void* v) { return as<RawJSON>(v).empty(); },
      [](const void* v, Writer& w) {
        const RawJSON& raw = as<RawJSON>(v);
        if (raw.empty()) return w.null();
        w.raw(raw.text);
      },
      [](Reader& r, void* v, DecodeContext&) -> Status {
        // Takes a value of any kind, null included, which is stored as the text "null". The text
        // is copied because skip() returns a view into the reader's input. Its syntax has been
        // checked, but its meaning has not.
        as<RawJSON>(v).text = std::string(r.skip());
        return {};
      },
  };
  return o;
}

// ---- the engine ---------------------------------------------------------------

namespace {

// Offsets count bytes from the start of the record, hence the step through char pointers. The
// record must be the type that the descriptor's offsets belong to.
const void* member(const void* record, const FieldDesc& f) { return static_cast<const char*>(record) + f.offset; }
void* member(void* record, const FieldDesc& f) { return static_cast<char*>(record) + f.offset; }

// Writes the members without the braces, which encodeRecord adds. That is what lets an inline
// record put its keys straight into the object of the record around it.
void encodeFields(const RecordDesc& d, const void* record, Writer& w) {
  for (std::size_t i = 0; i < d.count; ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.omit == Omit::Skip) continue;
    const TypeOps& ops = f.ops();
    const void* value = member(record, f);
    if (f.omit == Omit::Inline && ops.record != nullptr) {
      encodeFields(*ops.record, value, w);
      continue;
    }
    const bool empty = isEmpty(ops, value);
    if (f.omit == Omit::Empty && empty) continue;
    w.key(f.key);
    // The brackets are written directly, so an empty list or map comes out as [] or {} whatever
    // its own encoder would write for it.
    if (f.omit == Omit::NonNull && empty && ops.shape == TypeOps::Shape::List) {
      w.raw("[]");
    } else if (f.omit == Omit::NonNull && empty && ops.shape == TypeOps::Shape::Map) {
      w.raw("{}");
    } else {
      encodeValue(ops, value, w);
    }
  }
}

// Where a key's value goes. The field's offset counts from owner, which is an inline record inside
// the decoded one when the key was found there; record is the owner's type name for messages.
struct Found {
  const FieldDesc* field = nullptr;
  void* owner = nullptr;
  const char* record = nullptr;
};

// The field for a key: this record's own fields first, then those of its
// inline records (Go's rule: the shallower field wins). Keys match exactly.
bool findField(const RecordDesc& d, void* record, std::string_view key, Found& out) {
  for (std::size_t i = 0; i < d.count; ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.omit == Omit::Skip) continue;
    if ((f.omit != Omit::Inline || f.ops().record == nullptr) && key == f.key) {
      out = {&f, record, d.name};
      return true;
    }
  }
  // Inline records are searched in field order, each to its full depth, so the first one that
  // knows the key wins over later ones.
  for (std::size_t i = 0; i < d.count; ++i) {
    const FieldDesc& f = d.fields[i];
    if (f.omit == Omit::Inline && f.ops().record != nullptr &&
        findField(*f.ops().record, member(record, f), key, out)) {
      return true;
    }
  }
  return false;
}

// Holds a field's key and record name in the context while its value is decoded, so errors made in
// that time can name the full path. The destructor restores both on an early return and when a
// syntax error is thrown.
class PathScope {
 public:
  PathScope(DecodeContext& ctx, const char* key, const char* record) : ctx_(ctx), saved_(ctx.record) {
    ctx_.path.push_back(key);
    ctx_.record = record;
  }
  ~PathScope() {
    ctx_.path.pop_back();
    ctx_.record = saved_;
  }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  DecodeContext& ctx_;
  const char* saved_;
};

Error syntaxErrorOf(std::string_view text) {
  // SyntaxError carries no details, so the text is parsed again with the JSON library to get a
  // message. The general message covers a text that the library accepts.
  auto tree = json::parse(text);
  if (!tree) return tree.error();
  return newError("json: invalid JSON text");
}

}  // namespace

// A table without a name function must have a record descriptor, whose name is used instead.
std::string typeNameOf(const TypeOps& ops) { return ops.typeName != nullptr ? ops.typeName() : ops.record->name; }

bool isEmpty(const TypeOps& ops, const void* value) {
  // Go's omitempty never leaves out a struct.
  return ops.empty != nullptr && ops.empty(value);
}

void encodeValue(const TypeOps& ops, const void* value, Writer& w) {
  // A type's own encoder goes first; without one, ops.record must be set. decodeValue chooses in
  // the same way.
  if (ops.encode != nullptr) return ops.encode(value, w);
  encodeRecord(*ops.record, value, w);
}

Status decodeValue(const TypeOps& ops, Reader& r, void* value, DecodeContext& ctx) {
  if (ops.decode != nullptr) return ops.decode(r, value, ctx);
  return decodeRecord(*ops.record, r, value, ctx);
}

void encodeRecord(const RecordDesc& d, const void* record, Writer& w) {
  w.beginObject();
  encodeFields(d, record, w);
  w.endObject();
}

// Fills the record in place: fields whose keys are missing keep their values, and a repeated key
// is decoded again into the same field. A null changes nothing.
Status decodeRecord(const RecordDesc& d, Reader& r, void* record, DecodeContext& ctx) {
  Reader::Kind k = r.peek();
  if (k == Reader::Kind::Null) {
    r.null();
    return {};
  }
  if (k != Reader::Kind::Object) return fail(typeError(ctx, kindName(k), d.name));
  std::string key;
  r.beginObject();
  while (r.nextKey(key)) {
    Found found;
    if (!findField(d, record, key, found)) {
      // Unknown keys are no error, but their values must still be consumed, and are checked for
      // syntax on the way.
      r.skip();
      continue;
    }
    PathScope scope(ctx, found.field->key, found.record);
    // The first failing field ends the decoding; fields read before it keep their new values.
    if (auto st = decodeValue(found.field->ops(), r, member(found.owner, *found.field), ctx); !st) return st;
  }
  return {};
}

std::string encodeText(const TypeOps& ops, const void* value) {
  std::string out;
  Writer w(out);
  encodeValue(ops, value, w);
  return out;
}

// Turns the reader's exceptions into a returned Status. On failure the value may be partly filled,
// since fields are stored as they are read.
Status decodeText(const TypeOps& ops, std::string_view text, void* value) {
  try {
    Reader r(text);
    DecodeContext ctx;
    Status st = decodeValue(ops, r, value, ctx);
    if (!st) {
      // Go checks the whole text before decoding: a syntax error anywhere
      // is reported instead of a type error before it.
      Reader check(text);
      // A throw from this second pass lands in the handler below. With an integer field a,
      // {"a":"x","b":} therefore reports the syntax error and not the wrong type of a.
      check.skip();
      check.end();
      return st;
    }
    r.end();
    return {};
  } catch (const Reader::SyntaxError&) {
    return fail(syntaxErrorOf(text));
  }
}

// Goes through the text form, so tree and text follow the same rules, and the ordered parse keeps
// the fields in the order written. If that text does not parse, out becomes null.
void encodeTree(const TypeOps& ops, const void* value, nlohmann::ordered_json& out) {
  auto tree = json::parseOrdered(encodeText(ops, value));
  out = tree ? std::move(*tree) : nlohmann::ordered_json();
}

// Writes the tree as text and decodes that, so type checks and messages match those of decodeText.
Status decodeTree(const TypeOps& ops, const nlohmann::json& in, void* value) {
  return decodeText(ops, json::write(in, json::WriteOptions{"", "", false}), value);
}

}  // namespace kelvo::records
