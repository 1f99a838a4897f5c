/*
 * Checks the record codec's JSON text and error messages character by character, following the
 * conventions of Go's encoding/json. Small structs are given a field list by KELVO_RECORD and then
 * a codec by KELVO_RECORD_CODEC; the tests write them with toJSON and read them back with
 * fromJSON, often in tables that pair an input with its exact output or error. Static assertions
 * check the field lists themselves, so a wrong list stops the build before a test runs. Tests
 * share no objects, but some decode several times into one record, where values from an earlier
 * step can carry over.
 */
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/json/json.h"
#include "internal/json/nlohmann.h"
#include "internal/records/codec.h"

namespace kelvo::records::testing {

struct Inner {
  std::string name;
  std::int32_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// The third argument decides when a key is left out: Empty drops a zero value, Always writes it
// regardless. A default Inner is therefore {"n":0}. Keys are written in the order of this list.
KELVO_RECORD(Inner,
  KELVO_FIELD(name, "name", Empty),
  KELVO_FIELD(n, "n", Always));

struct Embedded {
  std::string kind;
  std::string apiVersion;
  friend bool operator==(const Embedded&, const Embedded&) = default;
};
KELVO_RECORD(Embedded,
  KELVO_FIELD(kind, "kind", Empty),
  KELVO_FIELD(apiVersion, "apiVersion", Empty));

// Covers the value kinds and omit rules the tables need. Five of its keys appear even in an empty
// record: plain, alwaysList, nonNullList, alwaysMap and inner. A new member that is written when
// empty would change every expected string built from this type.
struct Sample {
  Embedded meta;
  std::string text;
  std::string plain;
  bool flag = false;
  std::int32_t small = 0;
  std::int64_t big = 0;
  std::uint64_t counter = 0;
  double ratio = 0;
  std::optional<std::int32_t> maybe;
  std::optional<std::string> maybeText;
  std::optional<Inner> maybeInner;
  std::vector<std::string> list;
  std::vector<std::string> alwaysList;
  // NonNull differs from Always for an empty list: this one is written as [], alwaysList as null.
  std::vector<Inner> nonNullList;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::int32_t> alwaysMap;
  // Listed as Empty yet still written when default, because a plain struct never counts as empty,
  // as with Go's omitempty. Only an optional record can be left out.
  Inner inner;
  RawJSON raw;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// An Inline field has no key of its own: the keys of meta, kind and apiVersion, are written
// directly into Sample's object.
KELVO_RECORD(Sample,
  KELVO_FIELD(meta, "", Inline),
  KELVO_FIELD(text, "text", Empty),
  KELVO_FIELD(plain, "plain", Always),
  KELVO_FIELD(flag, "flag", Empty),
  KELVO_FIELD(small, "small", Empty),
  KELVO_FIELD(big, "big", Empty),
  KELVO_FIELD(counter, "counter", Empty),
  KELVO_FIELD(ratio, "ratio", Empty),
  KELVO_FIELD(maybe, "maybe", Empty),
  KELVO_FIELD(maybeText, "maybeText", Empty),
  KELVO_FIELD(maybeInner, "maybeInner", Empty),
  KELVO_FIELD(list, "list", Empty),
  KELVO_FIELD(alwaysList, "alwaysList", Always),
  KELVO_FIELD(nonNullList, "nonNullList", NonNull),
  KELVO_FIELD(labels, "labels", Empty),
  KELVO_FIELD(alwaysMap, "alwaysMap", Always),
  KELVO_FIELD(inner, "inner", Empty),
  KELVO_FIELD(raw, "raw", Empty));
KELVO_RECORD_CODEC(Inner);
KELVO_RECORD_CODEC(Embedded);
KELVO_RECORD_CODEC(Sample);

std::string write(const Sample& s) { return toJSON(s); }

// A failed decode is reported with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The test then goes on with whatever was decoded so far.
Sample read(const std::string& text) {
  Sample s;
  auto st = fromJSON(text, s);
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().what());
  return s;
}

TEST(Encode, EmptyRecordKeepsOnlyAlwaysWrittenFields) {
  EXPECT_EQ(write(Sample{}),
            R"({"plain":"","alwaysList":null,"nonNullList":[],"alwaysMap":null,"inner":{"n":0}})");
}

TEST(RoundTrip, OmitRulesTable) {
  // Each row is checked both ways: set fills a default Sample that must write exactly json, and
  // reading json must give an equal Sample. The second check catches a value that is written but
  // not read back.
  struct Case {
    const char* name;
    std::function<void(Sample&)> set;
    const char* json;
  } cases[] = {
      {"inline keys at the top, kind first",
       [](Sample& s) { s.meta = {"Job", "kelvo.dev/v1"}; },
       R"({"kind":"Job","apiVersion":"kelvo.dev/v1","plain":"","alwaysList":null,"nonNullList":[],"alwaysMap":null,"inner":{"n":0}})"},
      {"present zero optionals are written",
       [](Sample& s) {
         // For an optional, presence counts and not the value, so 0, an empty string and a default
         // Inner are all written.
         s.maybe = 0;
         s.maybeText = "";
         s.maybeInner = Inner{};
       },
       R"({"plain":"","maybe":0,"maybeText":"","maybeInner":{"n":0},"alwaysList":null,"nonNullList":[],"alwaysMap":null,"inner":{"n":0}})"},
      {"scalars when set",
       [](Sample& s) {
         s.text = "a<b";
         s.flag = true;
         s.small = -3;
         // The int64 minimum and uint64 maximum would lose digits if they passed through a double,
         // so exact output shows that integers do not.
         s.big = INT64_MIN;
         s.counter = UINT64_MAX;
         s.ratio = 0.5;
       },
       R"({"text":"a\u003cb","plain":"","flag":true,"small":-3,"big":-9223372036854775808,"counter":18446744073709551615,"ratio":0.5,"alwaysList":null,"nonNullList":[],"alwaysMap":null,"inner":{"n":0}})"},
      {"lists and maps, map keys sorted",
       [](Sample& s) {
         // List order is kept as given, while z and a come out as a and z because std::map holds
         // its keys sorted.
         s.list = {"b", "a"};
         s.alwaysList = {"x"};
         s.nonNullList = {Inner{"i", 1}};
         s.labels = {{"z", "1"}, {"a", "2"}};
         s.alwaysMap = {{"k", 7}};
       },
       R"({"plain":"","list":["b","a"],"alwaysList":["x"],"nonNullList":[{"name":"i","n":1}],"labels":{"a":"2","z":"1"},"alwaysMap":{"k":7},"inner":{"n":0}})"},
      {"raw JSON kept",
       [](Sample& s) { s.raw.text = R"({"b":1,"a":1.50,"c":1e3,"big":12345678901234567890123})"; },
       R"({"plain":"","alwaysList":null,"nonNullList":[],"alwaysMap":null,"inner":{"n":0},"raw":{"b":1,"a":1.50,"c":1e3,"big":12345678901234567890123}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sample s;
    c.set(s);
    EXPECT_EQ(write(s), c.json);
    EXPECT_EQ(read(c.json), s);
  }
}

TEST(Decode, UnknownKeysIgnoredAndNullHandling) {
  // The fields start out filled so that the effect of null can be seen: it clears an optional or a
  // list but leaves a plain string alone. TEXT does not match text, and other is skipped with its
  // nested content.
  Sample s;
  s.text = "keep";
  s.maybe = 5;
  s.list = {"x"};
  auto st = fromJSON(R"({"text":null,"maybe":null,"list":null,"other":{"deep":1},"TEXT":"no"})", s);
  ASSERT_TRUE(st) << st.error().what();
  EXPECT_EQ(s.text, "keep");  // null leaves a plain value alone
  EXPECT_FALSE(s.maybe.has_value());
  EXPECT_TRUE(s.list.empty());
}

TEST(Decode, OptionalsDistinguishAbsentFromZero) {
  auto s = read(R"({"maybe":0})");
  ASSERT_TRUE(s.maybe.has_value());
  EXPECT_EQ(*s.maybe, 0);
  EXPECT_FALSE(read("{}").maybe.has_value());
}

TEST(Decode, TypeErrorsNameTheFieldPath) {
  // The struct named is the innermost record, followed by the full key path, hence Inner.inner.n.
  // Inlined keys add no step, giving Embedded.kind, and a list element is reported under the
  // list's key without an index but with the element's type. The number itself is quoted only when
  // the target is numeric and cannot hold it.
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"small":"2"})", "json: cannot unmarshal string into Go struct field Sample.small of type int32"},
      {R"({"small":3.5})", "json: cannot unmarshal number 3.5 into Go struct field Sample.small of type int32"},
      {R"({"small":2147483648})",
       "json: cannot unmarshal number 2147483648 into Go struct field Sample.small of type int32"},
      {R"({"small":-2147483649})",
       "json: cannot unmarshal number -2147483649 into Go struct field Sample.small of type int32"},
      {R"({"counter":-1})", "json: cannot unmarshal number -1 into Go struct field Sample.counter of type uint64"},
      {R"({"flag":1})", "json: cannot unmarshal number into Go struct field Sample.flag of type bool"},
      {R"({"text":true})", "json: cannot unmarshal bool into Go struct field Sample.text of type string"},
      {R"({"list":"a"})", "json: cannot unmarshal string into Go struct field Sample.list of type []string"},
      {R"({"list":[1]})", "json: cannot unmarshal number into Go struct field Sample.list of type string"},
      {R"({"labels":[]})",
       "json: cannot unmarshal array into Go struct field Sample.labels of type map[string]string"},
      {R"({"inner":{"n":"x"}})", "json: cannot unmarshal string into Go struct field Inner.inner.n of type int32"},
      {R"({"maybeInner":{"name":5}})",
       "json: cannot unmarshal number into Go struct field Inner.maybeInner.name of type string"},
      {R"({"kind":5})", "json: cannot unmarshal number into Go struct field Embedded.kind of type string"},
      {R"([])", "json: cannot unmarshal array into Go value of type Sample"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = fromJSON(c.json, s);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().what(), c.err) << c.json;
  }
}

TEST(Decode, IntegerLimitsAccepted) {
  // These are the last values that fit. One step further, 2147483648 and -2147483649 for small, is
  // refused in the table above.
  auto s = read(R"({"small":-2147483648,"big":9223372036854775807,"counter":18446744073709551615})");
  EXPECT_EQ(s.small, INT32_MIN);
  EXPECT_EQ(s.big, INT64_MAX);
  EXPECT_EQ(s.counter, UINT64_MAX);
}

}  // namespace kelvo::records::testing

namespace kelvo::records::testing {

struct Blob {
  Bytes key;
  Bytes maybe;
  RawJSON raw;
  friend bool operator==(const Blob&, const Blob&) = default;
};
KELVO_RECORD(Blob,
  KELVO_FIELD(key, "key", Always),
  KELVO_FIELD(maybe, "maybe", Empty),
  KELVO_FIELD(raw, "raw", Empty));
KELVO_RECORD_CODEC(Blob);

// With no members, all Markers are equal and carry no data, so inside an optional the only
// information is whether one is there.
struct Marker {
  friend bool operator==(const Marker&, const Marker&) = default;
};
KELVO_RECORD(Marker);
KELVO_RECORD_CODEC(Marker);

struct Holder {
  std::optional<Marker> marker;
  Marker always;
  friend bool operator==(const Holder&, const Holder&) = default;
};
KELVO_RECORD(Holder,
  KELVO_FIELD(marker, "marker", Empty),
  KELVO_FIELD(always, "always", Always));
KELVO_RECORD_CODEC(Holder);

// Field lists that the codecs file refuses to build (KELVO_RECORD_CODEC
// asserts these checks); tests/internal/records/forgets_member.cc shows the
// compiler's refusal itself.
struct Forgets {
  std::string a;
  std::string b;
};
KELVO_RECORD(Forgets, KELVO_FIELD(a, "a", Empty));
struct ListsTwice {
  std::string a;
  std::string b;
};
// Two entries for two members would satisfy a plain count. The check has to notice that a is
// listed twice and b not at all.
KELVO_RECORD(ListsTwice, KELVO_FIELD(a, "a", Empty), KELVO_FIELD(a, "b", Empty));
struct SharesKey {
  std::string a;
  std::string b;
};
KELVO_RECORD(SharesKey, KELVO_FIELD(a, "a", Empty), KELVO_FIELD(b, "a", Empty));

static_assert(listsEveryMemberOnce<Sample>() && keysAreUnique<Sample>());
static_assert(listsEveryMemberOnce<Marker>() && keysAreUnique<Marker>());
static_assert(!listsEveryMemberOnce<Forgets>());
static_assert(!listsEveryMemberOnce<ListsTwice>());
// The two checks are independent: here both members are listed, but they share the key "a".
static_assert(listsEveryMemberOnce<SharesKey>() && !keysAreUnique<SharesKey>());

TEST(Bytes, StandardBase64WithPadding) {
  Blob b;
  ASSERT_TRUE(fromJSON(R"({"key":"AAEC"})", b));
  EXPECT_EQ(b.key, (Bytes{0, 1, 2}));
  EXPECT_EQ(toJSON(b), R"({"key":"AAEC"})");
  // Uses / and +, the two characters that differ from the URL alphabet: /+8= decodes to the bytes
  // ff ef, and the single = stands for the missing third byte.
  ASSERT_TRUE(fromJSON(R"({"key":"/+8=","maybe":"YQ=="})", b));
  EXPECT_EQ(b.key, (Bytes{0xff, 0xef}));
  EXPECT_EQ(b.maybe, (Bytes{'a'}));
  EXPECT_EQ(toJSON(b), R"({"key":"/+8=","maybe":"YQ=="})");
  // An always-written empty value is Go's nil slice.
  EXPECT_EQ(toJSON(Blob{}), R"({"key":null})");
  // Both fields still hold bytes from the previous decode, so this shows that null and an empty
  // string each clear them.
  ASSERT_TRUE(fromJSON(R"({"key":null,"maybe":""})", b));
  EXPECT_TRUE(b.key.empty() && b.maybe.empty());

  // The offset counts characters within the base64 text, not within the JSON. An incomplete last
  // group is reported at its start, so AAE gives 0, while a misplaced character or extra padding
  // is reported where it stands.
  struct Case {
    const char* json;
    const char* err;
  } bad[] = {
      {R"({"key":"AAE"})", "illegal base64 data at input byte 0"},
      {R"({"key":"AA=C"})", "illegal base64 data at input byte 2"},
      {R"({"key":"A$EC"})", "illegal base64 data at input byte 1"},
      {R"({"key":"AAEC="})", "illegal base64 data at input byte 4"},
      {R"({"key":"-_8="})", "illegal base64 data at input byte 0"},  // URL alphabet
  };
  for (const auto& c : bad) {
    auto st = fromJSON(c.json, b);
    ASSERT_FALSE(st) << c.json;
    // The path is named; the value, which may be key material, is not.
    EXPECT_EQ(st.error().what(),
              std::string("json: cannot unmarshal string into Go struct field Blob.key of type []uint8: ") + c.err)
        << c.json;
  }
  auto st = fromJSON(R"({"key":5})", b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "json: cannot unmarshal number into Go struct field Blob.key of type []uint8");
}

TEST(RawJSON, KeptExactlyAsWritten) {
  const std::string raw = R"({"b":1,"a":1.50,"c":1e3,"big":12345678901234567890123, "s":"\u00e9<"})";
  Blob b;
  // The spaces around the value are not part of it and are dropped; the space inside it is kept.
  ASSERT_TRUE(fromJSON(R"({"raw":  )" + raw + R"(  ,"key":null})", b));
  EXPECT_EQ(b.raw.text, raw);
  EXPECT_EQ(toJSON(b), R"({"key":null,"raw":)" + raw + "}");
  // null is a value too, kept as written; absent stays absent.
  ASSERT_TRUE(fromJSON(R"({"raw":null})", b));
  EXPECT_EQ(b.raw.text, "null");
  Blob none;
  ASSERT_TRUE(fromJSON("{}", none));
  EXPECT_TRUE(none.raw.empty());
  // Through a tree the value is written out again: the tree's order and spelling.
  Blob viaTree;
  // nlohmann::json sorts object keys and holds 1.50 as a double, so the original text is gone
  // before decode sees it.
  ASSERT_TRUE(decode(nlohmann::json::parse(R"({"raw":{"b":1,"a":1.50}})"), viaTree));
  EXPECT_EQ(viaTree.raw.text, R"({"a":1.5,"b":1})");
}

TEST(EmptyRecord, WritesBracesAndItsPresenceCounts) {
  EXPECT_EQ(toJSON(Marker{}), "{}");
  EXPECT_EQ(toJSON(Holder{}), R"({"always":{}})");
  Holder h;
  // An object with only unknown keys still sets the optional. Its content is skipped and not
  // written back, so the marker comes out as {}.
  ASSERT_TRUE(fromJSON(R"({"marker":{"unknown":[1,{"x":2}]}})", h));
  ASSERT_TRUE(h.marker.has_value());
  EXPECT_EQ(toJSON(h), R"({"marker":{},"always":{}})");
  ASSERT_TRUE(fromJSON(R"({"marker":null})", h));
  EXPECT_FALSE(h.marker.has_value());
}

// Records a file keeps to itself, one held in an optional of the other: the
// member-count check of the codec then goes through optional's converting
// constructor with a type that has no linkage.
namespace {
struct FileOwnPart {
  std::string name;
};
KELVO_RECORD(FileOwnPart, KELVO_FIELD(name, "name", Empty));
struct FileOwnWhole {
  std::optional<FileOwnPart> part;
  std::vector<FileOwnPart> parts;
};
KELVO_RECORD(FileOwnWhole,
  KELVO_FIELD(part, "part", Empty),
  KELVO_FIELD(parts, "parts", Empty));
KELVO_RECORD_CODEC(FileOwnPart);
KELVO_RECORD_CODEC(FileOwnWhole);
}  // namespace

TEST(FileOwnRecords, OptionalOfOneRoundTrips) {
  const std::string text = R"({"part":{"name":"a"},"parts":[{"name":"b"}]})";
  FileOwnWhole w;
  ASSERT_TRUE(fromJSON(text, w));
  ASSERT_TRUE(w.part.has_value());
  EXPECT_EQ(w.part->name, "a");
  EXPECT_EQ(toJSON(w), text);
}

TEST(Decode, SyntaxErrorsReadAsGoAndComeFirst) {
  // The whole text is checked for syntax before any field is decoded, so small's wrong type goes
  // unreported when tru breaks off later. The check also covers values under unknown keys, as the
  // last row shows.
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"text":"a")", "unexpected end of JSON input"},
      {R"({"text":"a"} x)", "invalid character 'x' after top-level value"},
      {R"({"text":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({"list":[1,]})", "invalid character ']' looking for beginning of value"},
      // A type error before a syntax error: the syntax error is reported.
      {R"({"small":"2","text":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"other":{"deep":[1 2]}})", "invalid character '2' after array element"},
  };
  for (const auto& c : cases) {
    Sample s;
    auto st = fromJSON(c.json, s);
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().what(), c.err) << c.json;
  }
}

TEST(Decode, StringsAndKeys) {
  // In a raw literal the escapes reach the decoder untouched. text appears twice and the later
  // value replaces the earlier one.
  auto s = read(R"({"text":"tab\t \u00e9 \ud83d\ude00 \ud800 / \/","text":"last wins","plain":"\u00e9\u0041"})");
  EXPECT_EQ(s.text, "last wins");
  // The literal is split because A is a hex digit: joined, \xa9A would be read as one longer
  // escape.
  EXPECT_EQ(s.plain, "\xc3\xa9" "A");
  s = read("{\"text\":\"tab\\t \\u00e9 \\ud83d\\ude00 \\ud800 \xff / \\/\"}");
  // A lone surrogate escape and a bad byte read as U+FFFD, as in Go.
  EXPECT_EQ(s.text, "tab\t \xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd \xef\xbf\xbd / /");
  // Keys match exactly: a differently cased key is unknown.
  EXPECT_EQ(read(R"({"Text":"x"})").text, "");
}

TEST(Decode, NumbersAsWrittenForFloats) {
  // An integer field accepts -0 and reads it as plain 0.
  auto s = read(R"({"ratio":1e-7,"big":-0})");
  EXPECT_DOUBLE_EQ(s.ratio, 1e-7);
  EXPECT_EQ(s.big, 0);
  Sample bad;
  // 1e400 is valid JSON but beyond the range of a double, so it is refused rather than read as
  // infinity.
  auto st = fromJSON(R"({"ratio":1e400})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "json: cannot unmarshal number 1e400 into Go struct field Sample.ratio of type float64");
  // 1e2 equals 100, yet an integer field refuses it: the spelling decides, and an exponent is not
  // accepted even when the value is whole.
  st = fromJSON(R"({"big":1e2})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "json: cannot unmarshal number 1e2 into Go struct field Sample.big of type int64");
}

}  // namespace kelvo::records::testing
