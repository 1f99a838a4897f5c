// The values of the Go template engine and Go's fmt printing of them: the
// printer state (pp) and the formatter (fmt) of Go's fmt package, verb for
// verb, over the Val model.
#include <cmath>
#include <cstring>
#include <limits>

#include "internal/gotext/gotext.h"
#include "internal/json/nlohmann.h"
#include "internal/text/gotemplate/gotemplate_impl.h"

namespace kelvo::gotemplate::gotemplate_detail {

// ---------------------------------------------------------------- values

std::size_t Val::len() const {
  // A slice is the window [lo, hi) onto its array, so its length comes from the bounds and not
  // from the node. Kinds without a length yield 0, which a caller cannot tell from an empty
  // string, slice or map.
  switch (kind) {
    case Kind::String: return s.size();
    case Kind::Slice: return hi - lo;
    case Kind::Map: return node->size();
    default: return 0;
  }
}

// k counts from the start of the window and must be below len(); with lo = 2, at(0) reads element
// 2 of the array. The element comes back boxed as an interface, as an element of []interface {}
// is, and shares this value's owner.
Val Val::at(std::size_t k) const { return jsonVal((*node)[lo + k], keep, true); }

Val boolVal(bool b) {
  Val v;
  v.kind = Kind::Bool;
  v.b = b;
  return v;
}

// The type name given here is what dynamicTypeName reports, so it shows up in %T, in bad-verb text
// and in EXTRA lists.
Val intVal(std::int64_t i, const char* type) {
  Val v;
  v.kind = Kind::Int;
  v.type = type;
  v.i = i;
  return v;
}

Val uintVal(std::uint64_t u, const char* type) {
  Val v;
  v.kind = Kind::Uint;
  v.type = type;
  v.u = u;
  return v;
}

Val floatVal(double f) {
  Val v;
  v.kind = Kind::Float;
  v.f = f;
  return v;
}

Val complexVal(double re, double im) {
  Val v;
  v.kind = Kind::Complex;
  v.f = re;
  v.imag = im;
  return v;
}

// Puts the text on the heap under shared ownership, so copies of the Val share one string.
Val stringVal(std::string s) {
  auto owned = std::make_shared<const std::string>(std::move(s));
  Val v;
  v.kind = Kind::String;
  // The view is taken before owned is given away. Moving the pointer leaves the string where it
  // is, so the view stays good for as long as keep lives.
  v.s = *owned;
  v.keep = std::move(owned);
  return v;
}

// The caller vouches for the bytes: s must stay valid for as long as the result is used, either
// through keep or, with a null keep, because the use is brief, as with the map keys in printValue.
Val stringView(std::string_view s, std::shared_ptr<const void> keep) {
  Val v;
  v.kind = Kind::String;
  v.s = s;
  v.keep = std::move(keep);
  return v;
}

// Strings, arrays and objects are not copied: the result points into j, so j must stay in place
// while the result is used, and keep is there to hold its owner. iface marks a value that sits in
// an interface slot, such as a map or slice element.
Val jsonVal(const json::Value& j, const std::shared_ptr<const void>& keep, bool iface) {
  Val v;
  v.iface = iface;
  v.keep = keep;
  switch (j.type()) {
    case json::Value::value_t::boolean:
      v.kind = Kind::Bool;
      v.b = j.get<bool>();
      break;
    case json::Value::value_t::number_integer:
      v.kind = Kind::Int;
      v.type = "int64";
      v.i = j.get<std::int64_t>();
      break;
    // nlohmann's parser stores non-negative integers as unsigned, so a plain 5 arrives here while
    // -5 arrives as number_integer. Both must end up as int64.
    case json::Value::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // Unstructured integers are int64; only those past its range (which
      // kubectl would round through float64) keep their unsigned digits.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        v.kind = Kind::Int;
        v.type = "int64";
        v.i = static_cast<std::int64_t>(u);
      } else {
        v.kind = Kind::Uint;
        v.type = "uint64";
        v.u = u;
      }
      break;
    }
    case json::Value::value_t::number_float: {
      // kubectl hands templates the object as Go's JSON writer wrote it and
      // its reader read it back: a whole number below 1e21 loses its
      // fraction on the way and returns as an int64 where one holds it.
      double f = j.get<double>();
      // The upper bound is exclusive because 2^63 itself does not fit an int64 and the cast would
      // be undefined. So 3.0 becomes the integer 3, while 2.5 and 1e19 stay floats. NaN fails the
      // first test and the infinities fail the range tests.
      if (std::trunc(f) == f && f >= -9223372036854775808.0 && f < 9223372036854775808.0) {
        v.kind = Kind::Int;
        v.type = "int64";
        v.i = static_cast<std::int64_t>(f);
      } else {
        v.kind = Kind::Float;
        v.f = f;
      }
      break;
    }
    case json::Value::value_t::string:
      v.kind = Kind::String;
      v.s = j.get_ref<const std::string&>();
      break;
    case json::Value::value_t::array:
      v.kind = Kind::Slice;
      v.node = &j;
      v.lo = 0;
      v.hi = j.size();
      break;
    case json::Value::value_t::object:
      v.kind = Kind::Map;
      v.node = &j;
      break;
    default:
      v.kind = Kind::Nil;
      break;
  }
  // A null inside a container is a nil interface and stays Nil. A bare null has no interface
  // around it, so it becomes Invalid, the counterpart of Go's zero reflect.Value.
  if (v.kind == Kind::Nil && !iface) v.kind = Kind::Invalid;
  return v;
}

// Looks through the interface box to what is inside; typeName is the variant that stops at the
// box.
std::string dynamicTypeName(const Val& v) {
  switch (v.kind) {
    case Kind::Invalid:
    case Kind::Nil: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::Uint: return v.type;
    case Kind::Float: return "float64";
    case Kind::Complex: return "complex128";
    case Kind::String: return "string";
    case Kind::Slice: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
  }
  return "<nil>";
}

std::string typeName(const Val& v) { return v.iface ? "interface {}" : dynamicTypeName(v); }

// Takes the value out of its interface. A nil interface has nothing to take out, so it is returned
// still boxed with *isNil set; isNil must not be null.
Val indirect(const Val& v, bool* isNil) {
  *isNil = false;
  if (!v.iface) return v;
  if (v.kind == Kind::Nil) {
    *isNil = true;
    return v;
  }
  Val u = v;
  u.iface = false;
  return u;
}

// Like indirect, but a nil interface turns into a default Val instead of being reported through a
// flag.
Val indirectInterface(const Val& v) {
  if (!v.iface) return v;
  if (v.kind == Kind::Nil) return Val{};
  Val u = v;
  u.iface = false;
  return u;
}

// Gives the form a Go parameter of type any would have: the unboxed value, or one single Nil form
// for both Invalid and Nil, so that later code has one kind of nothing to test.
Val asAny(const Val& v) {
  if (v.kind == Kind::Invalid || v.kind == Kind::Nil) {
    Val n;
    n.kind = Kind::Nil;
    return n;
  }
  return indirectInterface(v);
}

// ok may be null; every kind here has a truth value, so it is only ever set to true.
bool isTrue(const Val& v, bool* ok) {
  if (ok) *ok = true;
  // A boxed value is judged by the box alone: an interface holding false or 0 counts as true here.
  // To test the contents, unbox the value first.
  if (v.iface) return v.kind != Kind::Nil;
  switch (v.kind) {
    case Kind::Invalid: return false;
    case Kind::Nil: return false;
    case Kind::Bool: return v.b;
    case Kind::Int: return v.i != 0;
    case Kind::Uint: return v.u != 0;
    case Kind::Float: return v.f != 0;
    case Kind::Complex: return v.f != 0 || v.imag != 0;
    case Kind::String:
    case Kind::Slice:
    case Kind::Map: return v.len() > 0;
  }
  return false;
}

// Follows reflect.Value.String: only an unboxed string gives its text, and other values give a
// placeholder such as "<int64 Value>". A boxed string gives "<interface {} Value>".
std::string valueString(const Val& v) {
  if (v.kind == Kind::Invalid) return "<invalid Value>";
  if (v.kind == Kind::String && !v.iface) return std::string(v.s);
  return "<" + typeName(v) + " Value>";
}

// ---------------------------------------------------------------- fmt

namespace {

// Index 16 holds the letter of the 0x or 0X prefix, so one table pointer picks the case of both
// the digits and the prefix.
constexpr char kLower[] = "0123456789abcdefx";
constexpr char kUpper[] = "0123456789ABCDEFX";
constexpr char32_t kMaxRune = 0x10FFFF;
constexpr char32_t kRuneError = 0xFFFD;

// Takes 64 bits so that a large integer is rejected as it is, not after being cut down to a value
// that looks valid. Surrogates are not runes.
bool validRune(std::uint64_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

// strconv's appendEscapedRune.
void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // The quote and the backslash come first because both are printable and would otherwise pass
  // through bare below.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    gotext::appendRune(out, r);
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && gotext::isPrint(r)) {
      out += static_cast<char>(r);
      return;
    }
  } else if (gotext::isPrint(r)) {
    gotext::appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < ' ' || r == 0x7f) {
    out += "\\x";
    out += kLower[(r >> 4) & 0xf];
    out += kLower[r & 0xf];
    return;
  }
  if (!validRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += kLower[(r >> s) & 0xf];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kLower[(r >> s) & 0xf];
  }
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out(1, quote);
  while (!s.empty()) {
    auto d = gotext::decodeRune(s);
    // A size of 1 tells a broken byte from a real U+FFFD, which takes three bytes in UTF-8. The
    // broken byte is kept as its value, so a lone 0xff prints as \xff and no data is lost.
    if (d.size == 1 && d.rune == kRuneError && static_cast<unsigned char>(s[0]) >= 0x80) {
      out += "\\x";
      out += kLower[static_cast<unsigned char>(s[0]) >> 4];
      out += kLower[static_cast<unsigned char>(s[0]) & 0xf];
    } else {
      appendEscapedRune(out, d.rune, quote, asciiOnly);
    }
    s.remove_prefix(d.size);
  }
  out += quote;
  return out;
}

std::string quoteRune(std::uint64_t c, bool asciiOnly) {
  // The range is tested before the narrowing cast. A negative integer arrives here as a huge
  // unsigned number and so becomes U+FFFD.
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  if (!validRune(r)) r = kRuneError;
  std::string out(1, '\'');
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

// A raw string cannot escape anything, so text qualifies only if it reads back unchanged on one
// line: no backquote, no control character but tab, no byte order mark and no invalid UTF-8.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    auto d = gotext::decodeRune(s);
    s.remove_prefix(d.size);
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError) return false;
    if ((d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7f) return false;
  }
  return true;
}

// strconv.FormatFloat's %b: mantissa "p" binary exponent.
std::string formatFloatB(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bool neg = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  // A zero exponent field marks zero or a subnormal, which has no implicit leading 1 and uses the
  // exponent of field 1. Other values get the hidden bit 52 put back.
  if (exp == 0) {
    exp++;
  } else {
    mant |= std::uint64_t{1} << 52;
  }
  // Removes the bias of 1023 and 52 more, because the mantissa is printed as an integer. For 1.0
  // the field is 1023 and the mantissa 2^52, giving 4503599627370496p-52.
  exp += -1023 - 52;
  std::string out = neg ? "-" : "";
  out += std::to_string(mant);
  out += 'p';
  if (exp >= 0) out += '+';
  out += std::to_string(exp);
  return out;
}

// strconv.FormatFloat's %x and %X: -0x1.yyyyp±dd.
std::string formatFloatX(double v, int prec, char fmt) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bool neg = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (exp == 0) {
    exp++;
  } else {
    mant |= std::uint64_t{1} << 52;
  }
  exp += -1023;
  // Without this, zero would carry the subnormal exponent and print p-1022 instead of p+00.
  if (mant == 0) exp = 0;
  // Moves the leading bit from 52 to 60, which leaves 60 fraction bits, or 15 whole hex digits.
  // The loop then normalises subnormals until bit 60 is set, lowering the exponent by one for each
  // shift.
  mant <<= 60 - 52;
  while (mant != 0 && (mant & (std::uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // Rounds to prec digits, halves to even. extra holds the dropped bits at full scale, where 2^59
  // is exactly half; or-ing in the lowest kept bit tips a tie upwards only when that bit is odd.
  // For 1.5 at precision 0, extra is 2^59 and the kept mantissa is 1, so it rounds to 2.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    std::uint64_t extra = (mant << shift) & ((std::uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (std::uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding carried past the leading digit, so the value is halved and the exponent raised: 1.5
    // at precision 0 ends as 0x1p+01.
    if (mant & (std::uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpper : kLower;
  std::string out = neg ? "-" : "";
  out += '0';
  out += fmt;
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  // Pushes the leading digit off the top, so the first fraction digit sits in bits 60 to 63, where
  // both loops below read it.
  mant <<= 4;
  // A negative precision writes digits until the rest is zero, which is exact and free of trailing
  // zeros: 1.0 is 0x1p+00 and 1.5 is 0x1.8p+00.
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += fmt == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  std::string digits = std::to_string(exp);
  if (digits.size() < 2) digits.insert(0, "0");
  out += digits;
  return out;
}

// strconv.AppendFloat(v, verb, prec, 64).
std::string formatFloat(double v, char verb, int prec) {
  // Non-finite values are settled first, since the bit-level formatters would read their exponent
  // field as an ordinary number. Positive infinity carries its sign here and NaN carries none;
  // fmtFloatWith relies on that.
  if (!std::isfinite(v)) {
    if (std::isnan(v)) return "NaN";
    return v > 0 ? "+Inf" : "-Inf";
  }
  switch (verb) {
    case 'b': return formatFloatB(v);
    case 'x':
    case 'X': return formatFloatX(v, prec, verb);
    default: return gotext::formatFloat(v, verb, prec);
  }
}

// wid and prec count only while their Present flag is set, which keeps an explicit precision of 0
// apart from none. sharpV stands for the # of %#v, moved out of sharp so that nested numbers and
// strings do not react to # as they would under other verbs.
struct Flags {
  bool widPresent = false, precPresent = false;
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plusV = false, sharpV = false;
  int wid = 0, prec = 0;
};

// Go's pp and fmt in one: the buffer, the flags of the verb at hand, and the
// argument being printed (for the %!verb(type=value) form).
class Printer {
 public:
  std::string buf;
  Flags f;

  // Entry point for one operand, printed under the flags now in f. It sets arg_ afresh and drops
  // value_, so badVerb names the right operand. Nil is handled first because only %T and %v accept
  // it; %d on nil gives %!d(<nil>).
  void printArg(const Val& a, char32_t verb) {
    arg_ = &a;
    value_ = nullptr;
    if (a.kind == Kind::Nil || a.kind == Kind::Invalid) {
      if (verb == 'T' || verb == 'v') {
        padString("<nil>");
      } else {
        badVerb(verb);
      }
      return;
    }
    if (verb == 'T') {
      fmtS(dynamicTypeName(a));
      return;
    }
    if (verb == 'p') {
      fmtPointer(a, verb);
      return;
    }
    switch (a.kind) {
      // Containers apply the verb and flags to each element, not to the whole: %3d on the list 1,
      // 2 prints "[  1   2]".
      case Kind::Slice:
      case Kind::Map: printValue(a, verb, 0); break;
      default: printScalar(a, verb); break;
    }
  }

  void clearFlags() { f = Flags{}; }

 private:
  void printScalar(const Val& v, char32_t verb) {
    switch (v.kind) {
      case Kind::Bool: fmtBool(v.b, verb); break;
      // Signed values travel as their two's complement bits with a flag beside them, so one
      // routine serves both integer kinds.
      case Kind::Int: fmtInteger(static_cast<std::uint64_t>(v.i), true, verb); break;
      case Kind::Uint: fmtInteger(v.u, false, verb); break;
      case Kind::Float: fmtFloat(v.f, verb); break;
      case Kind::Complex: fmtComplex(v.f, v.imag, verb); break;
      case Kind::String: fmtString(v.s, verb); break;
      default: break;
    }
  }

  void printValue(const Val& v, char32_t verb, int depth) {
    // From here on badVerb must name the element and not the whole operand, so arg_ is cleared.
    // value_ may point at a local of a calling printValue, so it holds good only while that
    // element is being printed.
    arg_ = nullptr;
    value_ = &v;
    if (v.iface) {
      // A nil element prints as nil whatever the verb is: %d on a list holding null gives [<nil>],
      // with no bad-verb text.
      if (v.kind == Kind::Nil) {
        buf += f.sharpV ? "interface {}(nil)" : "<nil>";
        return;
      }
      Val inner = indirectInterface(v);
      printValue(inner, verb, depth + 1);
      return;
    }
    switch (v.kind) {
      case Kind::Invalid:
        if (depth == 0) {
          buf += "<invalid reflect.Value>";
        } else if (verb == 'v') {
          buf += "<nil>";
        } else {
          badVerb(verb);
        }
        return;
      case Kind::Map: {
        if (f.sharpV) {
          buf += "map[string]interface {}{";
        } else {
          buf += "map[";
        }
        bool first = true;
        for (auto it = v.node->begin(); it != v.node->end(); ++it) {
          if (!first) buf += f.sharpV ? ", " : " ";
          first = false;
          // No owner is needed, as the view is used only in the call on the next line.
          Val key = stringView(it.key(), nullptr);
          printValue(key, verb, depth + 1);
          buf += ':';
          Val elem = jsonVal(it.value(), v.keep, true);
          printValue(elem, verb, depth + 1);
        }
        buf += f.sharpV ? '}' : ']';
        return;
      }
      case Kind::Slice: {
        buf += f.sharpV ? "[]interface {}{" : "[";
        for (std::size_t k = 0; k < v.len(); ++k) {
          if (k > 0) buf += f.sharpV ? ", " : " ";
          Val elem = v.at(k);
          printValue(elem, verb, depth + 1);
        }
        buf += f.sharpV ? '}' : ']';
        return;
      }
      default:
        printScalar(v, verb);
        return;
    }
  }

  // Writes %!verb(type=value), so %d on the string a gives %!d(string=a). The value is printed
  // again with v, which each kind accepts, so this cannot call itself without end. Inside a
  // container only the offending element is wrapped: [%!d(string=a)].
  void badVerb(char32_t verb) {
    buf += "%!";
    gotext::appendRune(buf, verb);
    buf += '(';
    if (arg_ != nullptr && arg_->kind != Kind::Nil && arg_->kind != Kind::Invalid) {
      const Val* a = arg_;
      buf += dynamicTypeName(*a);
      buf += '=';
      printArg(*a, 'v');
    } else if (value_ != nullptr && value_->valid()) {
      const Val* v = value_;
      buf += typeName(*v);
      buf += '=';
      printValue(*v, 'v', 0);
    } else {
      buf += "<nil>";
    }
    buf += ')';
  }

  void fmtPointer(const Val& v, char32_t verb) {
    std::uint64_t u = 0;
    if (v.kind == Kind::Map) {
      u = reinterpret_cast<std::uintptr_t>(v.node);
    } else if (v.kind == Kind::Slice) {
      // The address is that of the first element in the window, so two windows onto one array
      // differ when they start apart. An empty window has no element to point at and uses the
      // array node.
      u = v.len() > 0 ? reinterpret_cast<std::uintptr_t>(&(*v.node)[v.lo]) : reinterpret_cast<std::uintptr_t>(v.node);
    } else {
      badVerb(verb);
      return;
    }
    bool sharp = f.sharp;
    // %p shows the 0x prefix by default and %#p leaves it out, the reverse of what sharp means to
    // fmtIntegerBase. The flag is put back afterwards.
    f.sharp = !f.sharp;
    fmtIntegerBase(u, 16, false, 'v', kLower);
    f.sharp = sharp;
  }

  void fmtBool(bool b, char32_t verb) {
    if (verb == 't' || verb == 'v') {
      padString(b ? "true" : "false");
    } else {
      badVerb(verb);
    }
  }

  void fmtInteger(std::uint64_t v, bool isSigned, char32_t verb) {
    switch (verb) {
      case 'v':
        // Go syntax writes unsigned integers in hex, so %#v on 255 as a uint64 gives 0xff, while a
        // signed 255 stays decimal.
        if (f.sharpV && !isSigned) {
          bool sharp = f.sharp;
          f.sharp = true;
          fmtIntegerBase(v, 16, false, 'v', kLower);
          f.sharp = sharp;
        } else {
          fmtIntegerBase(v, 10, isSigned, verb, kLower);
        }
        return;
      case 'd': fmtIntegerBase(v, 10, isSigned, verb, kLower); return;
      case 'b': fmtIntegerBase(v, 2, isSigned, verb, kLower); return;
      case 'o':
      case 'O': fmtIntegerBase(v, 8, isSigned, verb, kLower); return;
      case 'x': fmtIntegerBase(v, 16, isSigned, verb, kLower); return;
      case 'X': fmtIntegerBase(v, 16, isSigned, verb, kUpper); return;
      // These three take the raw bits without a sign, so -1 prints as U+FFFD under %c and as
      // U+FFFFFFFFFFFFFFFF under %U.
      case 'c': fmtC(v); return;
      case 'q': fmtQc(v); return;
      case 'U': fmtUnicode(v); return;
      default: badVerb(verb); return;
    }
  }

  // Builds the number backwards, lowest digit first, then zeros, prefix and sign, and reverses it
  // at the end. That is why the prefixes below are spelled "b0" and "o0".
  void fmtIntegerBase(std::uint64_t u, int base, bool isSigned, char32_t verb, const char* digits) {
    bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
    // fit a signed one.
    if (negative) u = ~u + 1;
    int prec = 0;
    if (f.precPresent) {
      prec = f.prec;
      // Precision 0 with value 0 prints no digits at all, only the width, and that in spaces even
      // under the 0 flag.
      if (prec == 0 && u == 0) {
        bool oldZero = f.zero;
        f.zero = false;
        writePadding(f.wid);
        f.zero = oldZero;
        return;
      }
    } else if (f.zero && !f.minus && f.widPresent) {
      prec = f.wid;
      if (negative || f.plus || f.space) prec--;
    }
    std::string num;
    do {
      num += digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(num.size()) < prec) num += '0';
    if (f.sharp) {
      if (base == 2) {
        num += "b0";
      } else if (base == 8) {
        // num.back() is the leading digit at this point. Octal marks itself with a single leading
        // 0, which is not doubled when zero padding has already put one there.
        if (num.back() != '0') num += '0';
      } else if (base == 16) {
        num += digits[16];
        num += '0';
      }
    }
    if (verb == 'O') num += "o0";
    if (negative) {
      num += '-';
    } else if (f.plus) {
      num += '+';
    } else if (f.space) {
      num += ' ';
    }
    std::string out(num.rbegin(), num.rend());
    bool oldZero = f.zero;
    // The zeros are already among the digits. Were the flag left on, pad could put more zeros in
    // front of the sign or prefix.
    f.zero = false;
    pad(out);
    f.zero = oldZero;
  }

  void fmtC(std::uint64_t c) {
    char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
    std::string s;
    gotext::appendRune(s, r);
    pad(s);
  }

  void fmtQc(std::uint64_t c) { pad(quoteRune(c, f.plus)); }

  void fmtUnicode(std::uint64_t u) {
    // The loop below shifts u down to zero, so the code point is saved for the quoted character of
    // %#U, as in U+0041 'A'.
    const std::uint64_t code = u;
    int prec = 4;
    if (f.precPresent && f.prec > 4) prec = f.prec;
    std::string hex;
    do {
      hex += kUpper[u & 0xf];
      u >>= 4;
    } while (u != 0);
    while (static_cast<int>(hex.size()) < prec) hex += '0';
    std::string out = "U+";
    out.append(hex.rbegin(), hex.rend());
    if (f.sharp && code <= kMaxRune && gotext::isPrint(static_cast<char32_t>(code))) {
      out += " '";
      gotext::appendRune(out, static_cast<char32_t>(code));
      out += '\'';
    }
    bool oldZero = f.zero;
    f.zero = false;
    pad(out);
    f.zero = oldZero;
  }

  void fmtFloat(double v, char32_t verb) {
    switch (verb) {
      // Precision -1 asks for the fewest digits that read back as the same number; an explicit
      // precision in the flags replaces these defaults.
      case 'v': fmtFloatWith(v, 'g', -1); return;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X': fmtFloatWith(v, static_cast<char>(verb), -1); return;
      case 'f':
      case 'e':
      case 'E': fmtFloatWith(v, static_cast<char>(verb), 6); return;
      case 'F': fmtFloatWith(v, 'f', 6); return;
      default: badVerb(verb); return;
    }
  }

  void fmtFloatWith(double v, char verb, int prec) {
    if (f.precPresent) prec = f.prec;
    std::string num = formatFloat(v, verb, prec);
    // From here num[0] holds a sign in every case, so the code below can look at num[1] for the
    // first real character and decide at the end whether a plus is shown.
    if (num[0] == '-' || num[0] == '+') {
      // keep the sign
    } else {
      num.insert(0, 1, '+');
    }
    if (f.space && num[0] == '+' && !f.plus) num[0] = ' ';
    // Infinity and NaN are padded with spaces, as zeros in front of them would make no sense. NaN
    // loses its made-up plus unless a sign was asked for, while +Inf keeps its own.
    if (num[1] == 'I' || num[1] == 'N') {
      bool oldZero = f.zero;
      f.zero = false;
      if (num[1] == 'N' && !f.space && !f.plus) num.erase(0, 1);
      pad(num);
      f.zero = oldZero;
      return;
    }
    // The # flag forces a decimal point and, for %g, keeps trailing zeros. digits counts the
    // significant digits still owed: %#g on 1.5 starts at 6, finds two and adds four zeros, giving
    // 1.50000. The exponent is set aside in tail so that the zeros land before it.
    if (f.sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool hasDecimalPoint = false, sawNonzeroDigit = false;
      for (std::size_t i = 1; i < num.size(); i++) {
        char c = num[i];
        if (c == '.') {
          hasDecimalPoint = true;
        } else if (c == 'p' || c == 'P') {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          if (c != '0') sawNonzeroDigit = true;
          if (sawNonzeroDigit) digits--;
        }
      }
      if (!hasDecimalPoint) {
        // A lone 0 is never counted as a significant digit by the loop, yet it fills one place, so
        // %#g on 0 gives 0.00000 with five zeros.
        if (num.size() == 2 && num[1] == '0') digits--;
        num += '.';
      }
      while (digits > 0) {
        num += '0';
        digits--;
      }
      num += tail;
    }
    if (f.plus || num[0] != '+') {
      // The sign has to come before the zeros, so it is written first and the padding after it:
      // %08.2f on -3.14159 gives -0003.14.
      if (f.zero && !f.minus && f.widPresent && f.wid > static_cast<int>(num.size())) {
        buf += num[0];
        writePadding(f.wid - static_cast<int>(num.size()));
        buf.append(num, 1, std::string::npos);
        return;
      }
      pad(num);
      return;
    }
    // Nobody asked for the plus, so it is cut off. With no sign left in front, pad can write zeros
    // or spaces alike.
    pad(std::string_view(num).substr(1));
  }

  void fmtComplex(double re, double im, char32_t verb) {
    switch (verb) {
      case 'v':
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
      case 'f':
      case 'F':
      case 'e':
      case 'E': {
        bool oldPlus = f.plus;
        buf += '(';
        fmtFloat(re, verb);
        // The plus flag makes the imaginary part carry its sign, which joins the two halves:
        // (1+2i). Width and precision apply to each half on its own.
        f.plus = true;
        fmtFloat(im, verb);
        buf += "i)";
        f.plus = oldPlus;
        return;
      }
      default: badVerb(verb); return;
    }
  }

  void fmtString(std::string_view s, char32_t verb) {
    switch (verb) {
      case 'v':
        // %#v has already moved # out of sharp, so fmtQ uses double quotes here; only %#q can
        // reach its backquoted form.
        if (f.sharpV) {
          fmtQ(s);
        } else {
          fmtS(s);
        }
        return;
      case 's': fmtS(s); return;
      case 'x': fmtSx(s, kLower); return;
      case 'X': fmtSx(s, kUpper); return;
      case 'q': fmtQ(s); return;
      default: badVerb(verb); return;
    }
  }

  // Precision counts runes, not bytes: %.2s on "héllo" keeps "hé", which is three bytes. A step of
  // at least 1 keeps the loop moving.
  std::string_view truncate(std::string_view s) const {
    if (!f.precPresent) return s;
    int n = f.prec;
    std::size_t i = 0;
    while (i < s.size()) {
      if (--n < 0) return s.substr(0, i);
      i += std::max<std::size_t>(gotext::decodeRune(s.substr(i)).size, 1);
    }
    return s;
  }

  void fmtS(std::string_view s) { padString(truncate(s)); }

  void fmtSx(std::string_view s, const char* digits) {
    int length = static_cast<int>(s.size());
    // Under %x the precision limits bytes of input, unlike the runes counted by truncate.
    if (f.precPresent && f.prec < length) length = f.prec;
    int width = 2 * length;
    if (width > 0) {
      // With a space between bytes, # prefixes each byte; without it, the whole string gets one
      // prefix. For "hi", "% #x" gives 0x68 0x69: 4 digits doubled to 8 for the prefixes, plus 1
      // separator, makes 9.
      if (f.space) {
        if (f.sharp) width *= 2;
        width += length - 1;
      } else if (f.sharp) {
        width += 2;
      }
    } else {
      if (f.widPresent) writePadding(f.wid);
      return;
    }
    if (f.widPresent && f.wid > width && !f.minus) writePadding(f.wid - width);
    if (f.sharp) {
      buf += '0';
      buf += digits[16];
    }
    for (int i = 0; i < length; i++) {
      if (f.space && i > 0) {
        buf += ' ';
        if (f.sharp) {
          buf += '0';
          buf += digits[16];
        }
      }
      auto c = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
      buf += digits[c >> 4];
      buf += digits[c & 0xf];
    }
    if (f.widPresent && f.wid > width && f.minus) writePadding(f.wid - width);
  }

  void fmtQ(std::string_view s) {
    // Cutting before quoting lets the precision count runes of the source text, so an escape
    // sequence is never split.
    s = truncate(s);
    if (f.sharp && canBackquote(s)) {
      std::string q = "`";
      q += s;
      q += '`';
      padString(q);
      return;
    }
    pad(quoteWith(s, '"', f.plus));
  }

  void writePadding(int n) {
    if (n <= 0) return;
    // Zeros are used only when padding on the left; on the right they would change how a number
    // reads.
    buf.append(static_cast<std::size_t>(n), f.zero && !f.minus ? '0' : ' ');
  }

  void pad(std::string_view b) {
    if (!f.widPresent || f.wid == 0) {
      buf += b;
      return;
    }
    // Width is measured in runes, so "é" under %3s gets two spaces although it takes two bytes.
    // Text wider than the width is written whole, since writePadding ignores negative counts.
    int width = f.wid - static_cast<int>(gotext::runeCount(b));
    if (!f.minus) {
      writePadding(width);
      buf += b;
    } else {
      buf += b;
      writePadding(width);
    }
  }
  void padString(std::string_view s) { pad(s); }

  const Val* arg_ = nullptr;
  const Val* value_ = nullptr;
};

bool tooLarge(int x) {
  constexpr int kMax = 1000000;
  return x > kMax || x < -kMax;
}

// parsenum: a decimal number at s[start:end]; none past 1e6 (a width or
// precision beyond that is a mistake, and would only exhaust memory).
int parseNum(std::string_view s, std::size_t start, std::size_t end, bool& isNum, std::size_t& newI) {
  isNum = false;
  int num = 0;
  if (start >= end) {
    newI = end;
    return 0;
  }
  for (newI = start; newI < end && s[newI] >= '0' && s[newI] <= '9'; newI++) {
    // Testing before the multiplication keeps num far below the limit of int. On giving up, newI
    // jumps to end, so in sprintf the rest of the format is swallowed and the verb is reported as
    // %!(NOVERB).
    if (tooLarge(num)) {
      isNum = false;
      newI = end;
      return 0;
    }
    num = num * 10 + (s[newI] - '0');
    isNum = true;
  }
  return num;
}

// intFromArg: an integer argument for '*'.
int intFromArg(const std::vector<Val>& a, std::size_t& argNum, bool& isInt) {
  isInt = false;
  int num = 0;
  if (argNum < a.size()) {
    const Val& v = a[argNum];
    if (v.kind == Kind::Int && v.i >= std::numeric_limits<int>::min() && v.i <= std::numeric_limits<int>::max()) {
      num = static_cast<int>(v.i);
      isInt = true;
    } else if (v.kind == Kind::Uint && v.u <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
      num = static_cast<int>(v.u);
      isInt = true;
    }
    // The operand is used up even when it is no integer, so the verb after a bad width takes the
    // next one.
    argNum++;
    if (tooLarge(num)) {
      num = 0;
      isInt = false;
    }
  }
  return num;
}

}  // namespace

std::string sprint(const std::vector<Val>& args) {
  Printer p;
  bool prevString = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    bool isString = args[i].kind == Kind::String;
    // Go's Sprint puts a space between two operands only when neither is a string: 1 and 2 give "1
    // 2", while "a", 1 and "b" give "a1b".
    if (i > 0 && !isString && !prevString) p.buf += ' ';
    p.printArg(args[i], 'v');
    prevString = isString;
  }
  // buf is a member, so a plain return would copy it; the move hands the text over.
  return std::move(p.buf);
}

// Unlike sprint, this puts a space between all operands, strings included.
std::string sprintln(const std::vector<Val>& args) {
  Printer p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) p.buf += ' ';
    p.printArg(args[i], 'v');
  }
  p.buf += '\n';
  return std::move(p.buf);
}

// Walks the format once: literal text is copied, then each % is read as flags, index, width,
// precision, index and verb. argNum is the next operand and moves on with each verb or *. Mistakes
// are written into the output in Go's %!verb(...) style and never stop the run.
std::string sprintf(std::string_view format, const std::vector<Val>& a) {
  Printer p;
  std::size_t end = format.size();
  std::size_t argNum = 0;
  bool afterIndex = false;
  bool reordered = false;
  bool goodArgNum = true;

  // argNumber: an explicit [n] index at format[i:].
  auto argNumber = [&](std::size_t& i) {
    if (i >= end || format[i] != '[') return false;
    // Set even if the index turns out bad, and never cleared: once a format picks operands by
    // number, leftovers are not reported as EXTRA.
    reordered = true;
    // parseArgNumber
    std::size_t wid = 1;
    bool ok = false;
    int index = 0;
    if (end - i >= 3) {
      for (std::size_t k = i + 1; k < end; k++) {
        if (format[k] == ']') {
          bool isNum = false;
          std::size_t newI = 0;
          int width = parseNum(format, i + 1, k, isNum, newI);
          if (!isNum || newI != k) {
            wid = k - i + 1;
            ok = false;
          } else {
            // Indexes in the format start at 1. [0] gives -1 here and is refused by the range test
            // below, as is one past the last operand.
            index = width - 1;
            wid = k - i + 1;
            ok = true;
          }
          break;
        }
      }
    }
    if (ok && index >= 0 && static_cast<std::size_t>(index) < a.size()) {
      argNum = static_cast<std::size_t>(index);
      i += wid;
      return true;
    }
    // i still moves past the brackets, or past the [ alone when no number could be looked for or
    // no ] follows, so that the verb after it can be named in the BADINDEX text.
    goodArgNum = false;
    i += wid;
    return ok;
  };

  std::size_t i = 0;
  while (i < end) {
    // A bad index spoils only its own verb, so the mark is lifted for each new one.
    goodArgNum = true;
    std::size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) p.buf.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;
    p.clearFlags();
    bool simple = false;
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        p.f.sharp = true;
      } else if (c == '0') {
        p.f.zero = true;
      } else if (c == '+') {
        p.f.plus = true;
      } else if (c == '-') {
        p.f.minus = true;
      } else if (c == ' ') {
        p.f.space = true;
      } else {
        // Short cut for a lowercase verb straight after the flags, such as %d or %+v. With no
        // operand left it is not taken, and the full path below writes the MISSING text.
        if (c >= 'a' && c <= 'z' && argNum < a.size()) {
          if (c == 'v') {
            p.f.sharpV = p.f.sharp;
            p.f.sharp = false;
            p.f.plusV = p.f.plus;
            p.f.plus = false;
          }
          p.printArg(a[argNum], static_cast<char32_t>(c));
          argNum++;
          i++;
          simple = true;
        }
        break;
      }
    }
    if (simple) continue;

    afterIndex = argNumber(i);

    if (i < end && format[i] == '*') {
      i++;
      bool isInt = false;
      p.f.wid = intFromArg(a, argNum, isInt);
      p.f.widPresent = isInt;
      if (!isInt) p.buf += "%!(BADWIDTH)";
      // A negative width from an operand means left alignment: %*d with -5 pads to 5 on the right,
      // where zeros are not allowed.
      if (p.f.wid < 0) {
        p.f.wid = -p.f.wid;
        p.f.minus = true;
        p.f.zero = false;
      }
      afterIndex = false;
    } else {
      bool isNum = false;
      p.f.wid = parseNum(format, i, end, isNum, i);
      p.f.widPresent = isNum;
      // An index has to stand right before a * or the verb. In %[2]5d it is followed by a literal
      // width, so the verb is reported as BADINDEX.
      if (afterIndex && p.f.widPresent) goodArgNum = false;
    }

    if (i + 1 < end && format[i] == '.') {
      i++;
      if (afterIndex) goodArgNum = false;
      afterIndex = argNumber(i);
      if (i < end && format[i] == '*') {
        i++;
        bool isInt = false;
        p.f.prec = intFromArg(a, argNum, isInt);
        p.f.precPresent = isInt;
        if (p.f.prec < 0) {
          p.f.prec = 0;
          p.f.precPresent = false;
        }
        if (!p.f.precPresent) p.buf += "%!(BADPREC)";
        afterIndex = false;
      } else {
        bool isNum = false;
        p.f.prec = parseNum(format, i, end, isNum, i);
        p.f.precPresent = isNum;
        // A dot without digits means precision 0, not no precision: %.s prints nothing of the
        // string.
        if (!p.f.precPresent) {
          p.f.prec = 0;
          p.f.precPresent = true;
        }
      }
    }

    // Reads the index that belongs to the verb, as in %[2]d, unless one was just read with no * to
    // use it up.
    if (!afterIndex) afterIndex = argNumber(i);

    if (i >= end) {
      p.buf += "%!(NOVERB)";
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    std::size_t size = 1;
    // The verb may be any rune. It is decoded whole so that the error text repeats the character
    // and the scan goes on after its last byte.
    if (verb >= 0x80) {
      auto d = gotext::decodeRune(format.substr(i));
      verb = d.rune;
      size = d.size;
    }
    i += size;

    // Tested first because a percent sign takes no operand, so neither a bad index nor a lack of
    // operands matters to it.
    if (verb == '%') {
      p.buf += '%';
    } else if (!goodArgNum) {
      p.buf += "%!";
      gotext::appendRune(p.buf, verb);
      p.buf += "(BADINDEX)";
    } else if (argNum >= a.size()) {
      p.buf += "%!";
      gotext::appendRune(p.buf, verb);
      p.buf += "(MISSING)";
    } else {
      // The same shift of # and + as in the short cut. It stops %+v from putting a plus on every
      // number.
      if (verb == 'v') {
        p.f.sharpV = p.f.sharp;
        p.f.sharp = false;
        p.f.plusV = p.f.plus;
        p.f.plus = false;
      }
      p.printArg(a[argNum], verb);
      argNum++;
    }
  }

  // Operands left over are listed with their types: %d with 1 and "a" gives 1%!(EXTRA string=a).
  // The flags are cleared first so that the last verb's width does not leak into the list.
  if (!reordered && argNum < a.size()) {
    p.clearFlags();
    p.buf += "%!(EXTRA ";
    for (std::size_t k = argNum; k < a.size(); ++k) {
      if (k > argNum) p.buf += ", ";
      if (a[k].kind == Kind::Nil || a[k].kind == Kind::Invalid) {
        p.buf += "<nil>";
      } else {
        p.buf += dynamicTypeName(a[k]);
        p.buf += '=';
        p.printArg(a[k], 'v');
      }
    }
    p.buf += ')';
  }
  return std::move(p.buf);
}

}  // namespace kelvo::gotemplate::gotemplate_detail
