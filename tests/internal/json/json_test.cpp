/*
 * Holds the JSON code to Go's encoding/json, down to the byte: what write prints, what parse
 * accepts, and the wording of its errors. Tables of inputs go through one call and the result is
 * compared as text, so a change in escaping, number format or message shows up at once. Value
 * gives its keys back sorted while Ordered keeps the order they came in, and the tests of writing,
 * parsing and converting lean on that difference. The tests share no state, so each can run alone.
 */
#include "internal/json/json.h"
#include "internal/json/compact.h"
#include "internal/json/nlohmann.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "internal/json/document.h"

namespace kelvo::json {
namespace {

// Used by three tables with a different meaning of want: JSON text when writing, decoded bytes
// when parsing strings, and the error message for bad input. Both fields are std::string so that a
// text may hold a zero byte.
struct StringCase {
  std::string in;
  std::string want;
};

TEST(Write, StringEscapes) {
  const StringCase cases[] = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80", "\"\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80\""},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"tail\xc3", R"("tail\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(write(Value(c.in)), c.want) << c.want;
}

TEST(Write, HTMLEscapingSwitch) {
  // The switch covers <, > and & alone. U+2028 is still escaped with it off, because that escape
  // is not one of the HTML ones.
  WriteOptions o;
  o.escapeHTML = false;
  EXPECT_EQ(write(Value("<>&\xe2\x80\xa8"), o), "\"<>&\\u2028\"");
  EXPECT_EQ(write(Value("<>&")), R"("\u003c\u003e\u0026")");
}

TEST(Write, Numbers) {
  // Doubles are written with the fewest digits that read back the same, so 123456789012345678.0
  // becomes 123456789012345680. The exponent form starts at 1e21 and below 0.000001: 1e20 is
  // spelled out in full, 1e-7 is not. A whole double loses its fraction, the sign of -0.0 stays,
  // and NaN turns into null instead of failing.
  const std::pair<Value, std::string> cases[] = {
      {Value(0), "0"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(1.0), "1"},
      {Value(-3.0), "-3"},
      {Value(0.1), "0.1"},
      {Value(-0.0), "-0"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e21), "1e+21"},
      {Value(1e15), "1000000000000000"},
      {Value(123456789012345678.0), "123456789012345680"},
      {Value(0.000001), "0.000001"},
      {Value(1e-7), "1e-7"},
      {Value(2.5e-8), "2.5e-8"},
      {Value(std::nan("")), "null"},
      {Value(true), "true"},
      {Value(nullptr), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(write(v), want);
}

// What json.Marshal refuses, write() would send as null: the first NaN or
// infinity in Go's order (map keys sorted, lists in order) is named.
TEST(CheckFinite, NamesTheFirstValueGoRefuses) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // In the third case "b" is given first, yet NaN is named, because "a" sorts before it and is
  // searched to its full depth. The fourth goes into the inner list before it looks at the +Inf
  // behind it. The last holds large and negative zero doubles, which are finite, so its want is
  // empty, meaning success.
  const std::pair<Value, std::string> cases[] = {
      {Value(inf), "json: unsupported value: +Inf"},
      {Value::array({1, -inf}), "json: unsupported value: -Inf"},
      {Value({{"b", inf}, {"a", {{"z", std::nan("")}}}}), "json: unsupported value: NaN"},
      {Value::array({Value::array({-inf}), inf}), "json: unsupported value: -Inf"},
      {Value({{"a", 1.5}, {"b", Value::array({"x", nullptr, 1e308, -0.0})}}), ""},
  };
  for (const auto& [v, want] : cases) {
    auto st = checkFinite(v);
    EXPECT_EQ(st ? "" : st.error().what(), want) << write(v);
  }
}

TEST(Write, KeysInByteOrder) {
  // Keys go in unsorted and must come out by unsigned byte value: the empty key first, "a" before
  // "aa", and the two-byte c3 a9 after 7f. A comparison of signed chars would put that last key at
  // the front.
  Value v = Value::object();
  for (const char* k : {"a", "B", "\xc3\xa9", "Z", "_", "\x7f", "aa", "", "A"}) v[k] = 1;
  EXPECT_EQ(write(v), "{\"\":1,\"A\":1,\"B\":1,\"Z\":1,\"_\":1,\"a\":1,\"aa\":1,\"\x7f\":1,\"\xc3\xa9\":1}");
}

TEST(Write, OrderedKeepsInsertionOrder) {
  // The null timestamp must be printed, not dropped, and "metadata" keeps its place although its
  // members are added after it.
  Ordered v = Ordered::object();
  v["kind"] = "Job";
  v["apiVersion"] = "kelvo.dev/v1";
  v["metadata"] = Ordered::object();
  v["metadata"]["name"] = "n";
  v["metadata"]["creationTimestamp"] = nullptr;
  EXPECT_EQ(write(v), R"({"kind":"Job","apiVersion":"kelvo.dev/v1","metadata":{"name":"n","creationTimestamp":null}})");
}

TEST(Write, Indented) {
  auto v = Value::parse(R"({"c":[1,{"d":null,"e":"x"}],"b":[],"a":{},"f":[[]]})");
  // Empty objects and lists stay on one line even inside an indented parent, as in "f", where the
  // inner [] gets its own line but is not opened up. The default indent is two spaces.
  EXPECT_EQ(writeIndented(v),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"e\": \"x\"\n"
            "    }\n"
            "  ],\n"
            "  \"f\": [\n"
            "    []\n"
            "  ]\n"
            "}");
  EXPECT_EQ(writeIndented(Value::object()), "{}");
  EXPECT_EQ(writeIndented(Value::array()), "[]");
  EXPECT_EQ(writeIndented(Value("s")), "\"s\"");
  // Without an indent the same value has no blanks at all, not even after the colon.
  EXPECT_EQ(write(v), R"({"a":{},"b":[],"c":[1,{"d":null,"e":"x"}],"f":[[]]})");
}

TEST(Write, PrefixAndFourSpaces) {
  auto v = Value::parse(R"({"a":[1]})");
  // The first option is the indent for one level and is repeated by depth, so the 1, two levels
  // down, has eight spaces. The second is a prefix that follows every line break and comes before
  // the indent.
  EXPECT_EQ(write(v, WriteOptions{"    ", "", true}), "{\n    \"a\": [\n        1\n    ]\n}");
  // The first line carries no prefix, as json.MarshalIndent.
  EXPECT_EQ(write(v, WriteOptions{"\t", ">", true}), "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
}

TEST(Write, InvalidUTF8InKeys) {
  Value v = Value::object();
  v["k\xff"] = "v";
  EXPECT_EQ(write(v), R"({"k\ufffd":"v"})");
}

TEST(Write, LargeList) {
  Value items = Value::array();
  for (int i = 0; i < 5000; i++) items.push_back(Value{{"name", "job-" + std::to_string(i)}, {"gpus", i % 8}});
  Value list = {{"items", items}, {"kind", "JobList"}};
  std::string text = write(list);
  // rfind with position 0 can match only at the start, so this is a prefix check that does not
  // search the long text.
  EXPECT_EQ(text.rfind(R"({"items":[{"gpus":0,"name":"job-0"},{"gpus":1,"name":"job-1"})", 0), 0u);
  // The last item is number 4999, and 4999 % 8 is 7.
  const std::string tail = R"({"gpus":7,"name":"job-4999"}],"kind":"JobList"})";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  auto back = parse(text);
  ASSERT_TRUE(back);
  // Parsing may pick another integer kind for gpus than the int stored above; nlohmann compares
  // integers by value, so the trees are still equal.
  EXPECT_EQ(*back, list);
}

TEST(Parse, Values) {
  auto v = parse(R"( {"b":1,"a":[true,null,1.5,-3,18446744073709551615,1e2,"s\u00e9\n"]} )");
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ(write(*v), "{\"a\":[true,null,1.5,-3,18446744073709551615,100,\"s\xc3\xa9\\n\"],\"b\":1}");
  // The kind follows the spelling, not the value: 1e2 is a float although it is written back as
  // 100. is_number_integer is also true for unsigned numbers, so the unsigned check on the next
  // element is the stricter one.
  EXPECT_TRUE((*v)["a"][3].is_number_integer());
  EXPECT_TRUE((*v)["a"][4].is_number_unsigned());
  EXPECT_TRUE((*v)["a"][5].is_number_float());
}

TEST(Parse, ReplacesWhatGoReadsAsFFFD) {
  const StringCase cases[] = {
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud800\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ud800\n")", "\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_TRUE(v) << c.in << ": " << v.error().what();
    EXPECT_EQ(v->get<std::string>(), c.want) << c.in;
  }
  // Keys are repaired while parsing too. The tree then holds a real U+FFFD, which is valid UTF-8,
  // so it is written as its three bytes and not as the escape used for bad bytes met during
  // writing.
  auto obj = parse("{\"k\xff\":\"\\ud800\"}");
  ASSERT_TRUE(obj);
  EXPECT_EQ(write(*obj), "{\"k\xef\xbf\xbd\":\"\xef\xbf\xbd\"}");
}

TEST(Parse, GoSyntaxErrors) {
  // A leading zero ends the number, so in "01" the 1 is an extra character after the value.
  // Messages name a single byte: the first byte of a byte order mark, ef, is shown as the
  // character U+00EF. 1e400 is correct JSON but does not fit a double, so it gets the unmarshal
  // message instead of a syntax one.
  const StringCase cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      // At the end Go feeds one blank, so a cut literal or number reads as a bad blank.
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"[1", "unexpected end of JSON input"},
      {"f0", "invalid character '0' in literal false (expecting 'a')"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"\"a\x01\"", R"(invalid character '\x01' in string literal)"},
      {"\"a\n\"", R"(invalid character '\n' in string literal)"},
      {R"("\q")", "invalid character 'q' in string escape code"},
      {R"("\u12x4")", R"(invalid character 'x' in \u hexadecimal character escape)"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().what(), c.want) << c.in;
    // Both parsers must report the same text, so a caller may switch to the ordered one without
    // its users seeing other errors.
    auto o = parseOrdered(c.in);
    ASSERT_FALSE(o) << c.in;
    EXPECT_EQ(o.error().what(), c.want) << c.in;
  }
}

TEST(Parse, NestingLimit) {
  // 10000 levels is the deepest nesting accepted, for lists here and for objects below, where the
  // innermost 1 adds no level.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  // What parses converts and prints without running out of stack.
  auto v = parse(deep);
  ASSERT_TRUE(v);
  EXPECT_EQ(write(*v), deep);
  EXPECT_EQ(write(toOrdered(*v)), deep);
  auto doc = fromValue(*v);
  EXPECT_EQ(write(doc->root()), deep);
  std::string deepObject;
  for (int i = 0; i < 10000; i++) deepObject += R"({"a":)";
  deepObject += "1" + std::string(10000, '}');
  auto o = parseOrdered(deepObject);
  ASSERT_TRUE(o);
  EXPECT_EQ(write(*o), deepObject);
  // One level more is refused at the bracket that opens level 10001, which is the character the
  // message quotes.
  std::string tooDeep(10001, '[');
  tooDeep += std::string(10001, ']');
  auto r = parse(tooDeep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "invalid character '[' exceeded max depth");
}

TEST(Parse, OrderedKeepsTextOrder) {
  auto o = parseOrdered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(o);
  EXPECT_EQ(write(*o), R"({"z":1,"a":{"y":2,"b":3}})");
  // Converting to Value sorts at every level, so the text's order is gone for good after it.
  EXPECT_EQ(write(toValue(*o)), R"({"a":{"b":3,"y":2},"z":1})");
}

TEST(Compact, KeepsTheTextAsEncoderWritesARawMessage) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // Order, duplicates and number text stay; blanks between tokens go.
      {" {\"z\" : 1.50,\n\t\"a\":[ 1e3 , -0 ],\"z\":2, \"big\":123456789012345678901234567890}\r\n",
       R"({"z":1.50,"a":[1e3,-0],"z":2,"big":123456789012345678901234567890})"},
      // Blanks and escapes inside strings stay; HTML characters and the
      // line separators are escaped everywhere.
      {R"({"s":" a \" <b> & \\"})", R"({"s":" a \" \u003cb\u003e \u0026 \\"})"},
      {"[\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"]", "[\"\\u2028\\u2029\xe2\x80\xaa\"]"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    // No tree is built that could drop a duplicate key or reformat a number: 1.50 keeps its zero.
    // The third case ends in U+202A, which differs from the two escaped separators in its last
    // byte alone and must pass unchanged.
    auto got = compact(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  auto plain = compact(R"({"s":"<&>"})", false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"s":"<&>"})");
  // Compacting still checks the syntax and reports it in the parser's words; an empty text is an
  // error, not an empty result.
  auto bad = compact("{\"a\":}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "invalid character '}' looking for beginning of value");
  EXPECT_FALSE(compact(""));
}

TEST(Convert, KeepsTypes) {
  auto v = parse(R"({"u":18446744073709551615,"i":-1,"f":0.5,"s":"x","n":null,"b":false,"a":[{}],"o":{"k":[]}})");
  ASSERT_TRUE(v);
  Ordered o = toOrdered(*v);
  // The keys come out sorted because v had already sorted them; toOrdered can keep an order but
  // not restore the one in the text.
  EXPECT_EQ(write(o), R"({"a":[{}],"b":false,"f":0.5,"i":-1,"n":null,"o":{"k":[]},"s":"x","u":18446744073709551615})");
  EXPECT_TRUE(o["u"].is_number_unsigned());
  EXPECT_TRUE(o["i"].is_number_integer());
  EXPECT_EQ(toValue(o), *v);
}

}  // namespace
}  // namespace kelvo::json
