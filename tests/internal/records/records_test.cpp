#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/json/json.h"
#include "internal/records/codec.h"

namespace kelvo::records::testing {

struct Inner {
  std::string name;
  std::int32_t n = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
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
  std::vector<Inner> nonNullList;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::int32_t> alwaysMap;
  Inner inner;
  RawJSON raw;
  friend bool operator==(const Sample&, const Sample&) = default;
};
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
         s.big = INT64_MIN;
         s.counter = UINT64_MAX;
         s.ratio = 0.5;
       },
       R"({"text":"a\u003cb","plain":"","flag":true,"small":-3,"big":-9223372036854775808,"counter":18446744073709551615,"ratio":0.5,"alwaysList":null,"nonNullList":[],"alwaysMap":null,"inner":{"n":0}})"},
      {"lists and maps, map keys sorted",
       [](Sample& s) {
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
  auto s = read(R"({"small":-2147483648,"big":9223372036854775807,"counter":18446744073709551615})");
  EXPECT_EQ(s.small, INT32_MIN);
  EXPECT_EQ(s.big, INT64_MAX);
  EXPECT_EQ(s.counter, UINT64_MAX);
}

}  // namespace kelvo::records::testing
