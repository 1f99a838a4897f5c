#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/json/nlohmann.h"
#include "internal/yaml/yaml.h"
#include "tests/support/support.h"

namespace kelvo::yaml {
namespace {

using nlohmann::json;

json valueOf(const std::string& scalar) {
  auto v = parse("v: " + scalar + "\n");
  EXPECT_TRUE(v.has_value()) << scalar << ": " << (v ? "" : v.error().what());
  return v ? (*v)["v"] : json();
}

struct Resolution {
  const char* in;
  json want;
};

TEST(Parse, PlainScalarsResolveAsYaml11) {
  const Resolution cases[] = {
      {"~", nullptr}, {"null", nullptr}, {"Null", nullptr}, {"NULL", nullptr}, {"", nullptr},
      {"nULL", "nULL"},
      {"y", true}, {"Y", true}, {"yes", true}, {"Yes", true}, {"YES", true},
      {"true", true}, {"True", true}, {"TRUE", true}, {"on", true}, {"On", true}, {"ON", true},
      {"n", false}, {"N", false}, {"no", false}, {"No", false}, {"NO", false},
      {"false", false}, {"False", false}, {"FALSE", false}, {"off", false}, {"Off", false}, {"OFF", false},
      {"yES", "yES"}, {"oN", "oN"},
      {"123", 123}, {"+12", 12}, {"-12", -12}, {"0", 0}, {"-0", 0}, {"1_000", 1000},
      {"0x1f", 31}, {"0X1F", 31}, {"-0x1f", -31}, {"0x_1f", 31}, {"0o17", 15}, {"017", 15},
      {"0b101", 5}, {"-0b11", -3},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", json(std::numeric_limits<int64_t>::min())},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 18446744073709551616.0},
      {"08", 8.0}, {"1.5", 1.5}, {"1e3", 1000.0}, {"1E3", 1000.0}, {"1.5e-3", 0.0015}, {".5", 0.5},
      {"-.5", -0.5}, {"+.5", 0.5}, {"1.", 1.0}, {".5e1", 5.0}, {"1_0.5", 10.5},
      {"1e400", "1e400"}, {"1:20", "1:20"}, {"-1:20:30", "-1:20:30"},
      {"2001-12-14", "2001-12-14"}, {"2001-12-14T21:59:43.10-05:00", "2001-12-14T21:59:43.10-05:00"},
      {"<<", "<<"}, {"0x", "0x"}, {"0b2", "0b2"}, {"1.2.3", "1.2.3"}, {"+", "+"}, {"-x", "-x"},
      {"+.inf", std::numeric_limits<double>::infinity()}, {".inf", std::numeric_limits<double>::infinity()},
      {"-.Inf", -std::numeric_limits<double>::infinity()}, {".Infinity", ".Infinity"},
      {"abc", "abc"}, {"a b  c", "a b  c"}, {"https://x:443/p", "https://x:443/p"},
      {"\"123\"", "123"}, {"'yes'", "yes"}, {"\"\"", ""}, {"'~'", "~"},
      {"!!str 123", "123"}, {"!!str yes", "yes"}, {"!!int \"12\"", 12}, {"!!float 3", 3.0},
      {"!!bool yes", true}, {"!!null ~", nullptr}, {"!foo 12", "12"}, {"! 12", "12"},
      {"!!timestamp 2001-12-14", "2001-12-14"}, {"!!binary aGVsbG8=", "hello"},
      {"!!binary |\n  aGVs\n  bG8=\n", "hello"}, {"!!binary 1090", "\xEF\xBF\xBD" "Ot"},
      {"|\n  12\n", "12\n"}, {">-\n  a\n  b\n", "a b"}, {"a\n  b", "a b"},
  };
  for (const auto& c : cases) {
    json got = valueOf(c.in);
    EXPECT_EQ(got, c.want) << "input: " << c.in;
    EXPECT_EQ(got.type(), c.want.type()) << "input: " << c.in;
  }
  EXPECT_TRUE(std::isnan(valueOf(".nan").get<double>()));
  // Bytes of !!binary that are no UTF-8 read as Go's JSON form holds them,
  // keys as well as values, so that they read back the same once written.
  for (const char* in : {"!!binary 1090: x\n", "a: &k !!binary 1090\n*k : x\n"}) {
    auto got = parse(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ((*got)["\xEF\xBF\xBDOt"], "x") << in;
    EXPECT_EQ(*parse(write(*got)), *got) << in;
  }
  EXPECT_TRUE(std::isnan(valueOf(".NaN").get<double>()));
}

TEST(Parse, NonStringKeysBecomeTheirStringForm) {
  auto v = parse("1.5: a\n0.1: b\n0x10: d\n08: e\n3.14159265358979: f\n1_000: g\nfalse: h\nyes: i\n1e3: j\n");
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ(*v, json::parse(R"({"1.5":"a","0.1":"b","16":"d","8":"e","3.1415927":"f","1000":"g",
                                "false":"h","true":"i","1000":"j"})"));
}

TEST(Parse, MergeKeysFollowGoYaml) {
  // Explicit keys and merged keys are applied in order, so a merge after a
  // key overrides it; in a merge list the first map takes precedence.
  auto v = parse(R"(base: &b {x: 1, y: 2}
m:
  <<: [*b, {x: 3, z: 4}]
  x: 9
m2:
  x: 0
  <<: *b
m3:
  "<<": *b
)");
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ((*v)["m"], json::parse(R"({"true":2,"x":9,"z":4})"));
  EXPECT_EQ((*v)["m2"], json::parse(R"({"true":2,"x":1})"));
  EXPECT_EQ((*v)["m3"], json::parse(R"({"<<":{"true":2,"x":1}})"));
}

TEST(Parse, AnchorsAndAliases) {
  auto v = parse("a: &x [1, {k: &s yes}]\nb: *x\nc: *s\n");
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ(*v, json::parse(R"({"a":[1,{"k":true}],"b":[1,{"k":true}],"c":true})"));
}

TEST(Parse, Errors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"a: 1\n b: 2\n", "yaml: line 2: mapping values are not allowed in this context"},
      {"a:\n  - b\n  c: d\n", "yaml: line 2: did not find expected '-' indicator"},
      {"a: !!int 1.5x\n", "yaml: cannot decode !!str `1.5x` as a !!int"},
      {"a: !!bool maybe\n", "yaml: cannot decode !!str `maybe` as a !!bool"},
      {"a: *x\n", "yaml: unknown anchor 'x' referenced"},
      {"<<: 1\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"a: &s 1\n<<: [*s]\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"&a [*a]\n", "yaml: anchor 'a' value contains itself"},
      {"? [1]\n: x\n", "yaml: invalid map key: [1]"},
      // Keys that hold bytes of no UTF-8 are named in Go's JSON form.
      {"? [!!binary gA==]\n: x\n", "yaml: invalid map key: [\"\\ufffd\"]"},
      {"? 4: !!binary 1090\n", "yaml: invalid map key: {\"4\":\"\\ufffdOt\"}"},
      {"~: x\n", "yaml: unsupported map key: null"},
      {"a: !!binary '!!'\n", "yaml: !!binary value contains invalid base64 data"},
      {"a: !!binary aGVsbG8\n", "yaml: !!binary value contains invalid base64 data"},
      {"a: !!binary aGVsbG8==\n", "yaml: !!binary value contains invalid base64 data"},
  };
  for (const auto& c : cases) {
    auto v = parseAll(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().what(), c.want) << c.in;
  }
}

TEST(Parse, RefusesAliasBlowUp) {
  std::string bomb = "a: &a [lol,lol,lol,lol,lol,lol,lol,lol,lol,lol]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? "," : "") + "*" + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  auto v = parse(bomb);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().what(), "yaml: document contains excessive aliasing");

  // Ordinary reuse of anchors stays well within the bound.
  std::string modest = "base: &b {x: 1}\nitems:\n";
  for (int k = 0; k < 500; ++k) modest += "- *b\n";
  auto ok = parse(modest);
  ASSERT_TRUE(ok) << ok.error().what();
  EXPECT_EQ((*ok)["items"].size(), 500u);
}

TEST(Parse, RefusesNestingDeeperThanTheStackAllows) {
  auto v = parse(std::string(2000, '[') + std::string(2000, ']'));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().what(), "yaml: exceeded max depth of 1000");
  EXPECT_TRUE(parse(std::string(500, '[') + std::string(500, ']')));
  // Each tree is shallow enough, but aliases stack them.
  std::string deep = "a: &a " + std::string(600, '[') + std::string(600, ']') + "\n";
  deep += "b: &b " + std::string(600, '[') + "*a" + std::string(600, ']') + "\n";
  auto stacked = parse(deep);
  ASSERT_FALSE(stacked);
  EXPECT_EQ(stacked.error().what(), "yaml: exceeded max depth of 1000");
}

TEST(ParseAll, SkipsEmptyDocumentsAndKeepsOrder) {
  auto docs = parseAll("a: 1\n---\n---\n# only a comment\n---\n- x\n...\n--- 3\n--- null\n");
  ASSERT_TRUE(docs) << docs.error().what();
  ASSERT_EQ(docs->size(), 4u);
  EXPECT_EQ((*docs)[0], json::parse(R"({"a":1})"));
  EXPECT_EQ((*docs)[1], json::parse(R"(["x"])"));
  EXPECT_EQ((*docs)[2], json(3));
  EXPECT_EQ((*docs)[3], json(nullptr));
  EXPECT_TRUE(parseAll("")->empty());
  EXPECT_TRUE(parseAll("# nothing\n")->empty());
}

TEST(ParseAll, AnchorsDoNotCrossDocuments) {
  auto docs = parseAll("a: &x 1\n---\nb: *x\n");
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().what(), "yaml: unknown anchor 'x' referenced");
}

TEST(Parse, FirstDocumentOnly) {
  EXPECT_EQ(*parse(""), json(nullptr));
  EXPECT_EQ(*parse("a: 1\n---\nb: 2\n"), json::parse(R"({"a":1})"));
  EXPECT_EQ(*parse("---\n---\nb: 2\n"), json(nullptr));
}

TEST(Write, MultiDocumentStreamRoundTrips) {
  const char* stream = R"(kind: A
spec:
  names: ["yes", "123", "", "1:20", "0x1f", "a: b", "- x", "x\ny\n", "  lead", "tab	x"]
  n: ~
  f: 1.5
  i: -7
  big: 18446744073709551615
  nested: {list: [[], {}, [1, [2, 3]]], flag: off}
---
- 1
- two: 2
  three: [3]
---
plain text
)";
  auto docs = parseAll(stream);
  ASSERT_TRUE(docs) << docs.error().what();
  ASSERT_EQ(docs->size(), 3u);
  std::string out;
  for (const auto& d : *docs) out += (out.empty() ? "" : "---\n") + write(d);
  auto again = parseAll(out);
  ASSERT_TRUE(again) << again.error().what() << "\n" << out;
  EXPECT_EQ(*again, *docs) << out;
}

struct Quoting {
  const char* in;
  const char* out;
};

TEST(Write, QuotesStringsThatReadBackAsAnotherType) {
  // Outputs as kubectl -o yaml prints them, but for the strings that other
  // YAML 1.1 readers take for a type (kubectl writes "<<", "=" and
  // "2001-02-30" plain, which PyYAML refuses) and what no reader takes raw.
  const Quoting cases[] = {
      {"", R"("")"}, {"yes", R"("yes")"}, {"no", R"("no")"}, {"on", R"("on")"}, {"off", R"("off")"},
      {"y", R"("y")"}, {"n", R"("n")"}, {"true", R"("true")"}, {"False", R"("False")"},
      {"null", R"("null")"}, {"~", R"("~")"}, {"123", R"("123")"}, {"-1", R"("-1")"},
      {"0x1f", R"("0x1f")"}, {"0b11", R"("0b11")"}, {"017", R"("017")"}, {"1e3", R"("1e3")"},
      {".5", R"(".5")"}, {"1.5", R"("1.5")"}, {".inf", R"(".inf")"}, {"1:20", R"("1:20")"},
      {"190:20:30.15", R"("190:20:30.15")"}, {"2001-12-14", R"("2001-12-14")"},
      {"2024-01-02T03:04:05Z", R"("2024-01-02T03:04:05Z")"},
      {"tab\there", R"("tab\there")"}, {"nul\x01", R"("nul\x01")"},
      {"a: b", "'a: b'"}, {"a #b", "'a #b'"}, {"- x", "'- x'"}, {"-", "'-'"}, {"*", "'*'"},
      {"&a", "'&a'"}, {"!x", "'!x'"}, {"|x", "'|x'"}, {">x", "'>x'"}, {"%x", "'%x'"}, {"@x", "'@x'"},
      {"`x", "'`x'"}, {"#x", "'#x'"}, {"[x]", "'[x]'"}, {"{x}", "'{x}'"}, {",x", "',x'"},
      {"? x", "'? x'"}, {": x", "': x'"}, {"a:", "'a:'"}, {"x ", "'x '"}, {" x", "' x'"},
      {"'q'", "'''q'''"}, {"\"q\"", R"('"q"')"}, {"---", "'---'"}, {"...", "'...'"},
      {"abc", "abc"}, {"-a", "-a"}, {"a-b", "a-b"}, {"<<", R"("<<")"}, {"1e400", "1e400"}, {"it's", "it's"},
      {"a,b", "a,b"}, {"a#b", "a#b"}, {"a:b", "a:b"}, {"?x", "?x"}, {"é", "é"}, {"yES", "yES"},
      {"2001-02-30", R"("2001-02-30")"}, {"2001-12-14 21:59:43 -5", R"("2001-12-14 21:59:43 -5")"},
      {"=", R"("=")"}, {"0x_", R"("0x_")"}, {".5_", R"(".5_")"}, {"2001-12-14x", "2001-12-14x"}, {"1.2.3", "1.2.3"},
      {"500m", "500m"}, {"4Gi", "4Gi"}, {"10.0.0.1", "10.0.0.1"}, {"del\x7f", R"("del\x7F")"},
      {"\xc2\x85nel", R"("\Nnel")"}, {"a\u2028b", R"("a\Lb")"}, {"\ufeffbom", R"("\uFEFFbom")"},
      {"https://example.com:6443/x?y=1", "https://example.com:6443/x?y=1"},
  };
  for (const auto& c : cases) {
    json v = {{"k", c.in}};
    EXPECT_EQ(write(v), std::string("k: ") + c.out + "\n") << "input: " << c.in;
    auto back = parse(write(v));
    ASSERT_TRUE(back) << c.in;
    EXPECT_EQ((*back)["k"], json(c.in)) << "input: " << c.in;
  }
  // Keys are quoted by the same rule, and << so it cannot turn into a merge.
  EXPECT_EQ(write(json{{"<<", 1}, {"v", "<<"}}), "\"<<\": 1\nv: \"<<\"\n");
  EXPECT_EQ(*parse(write(json{{"<<", 1}, {"v", "<<"}})), (json{{"<<", 1}, {"v", "<<"}}));
  EXPECT_EQ(write(json{{"n", 1}, {"", 2}, {"a: b", 3}}), "\"\": 2\n'a: b': 3\n\"n\": 1\n");
}

TEST(NeedsQuotes, BlockAndFlowContexts) {
  for (const char* s : {"", "yes", "No", "ON", "y", "~", "null", "123", "0x1f", "1e3", ".5", "1:20",
                        "2001-12-14", " x", "x ", "a: b", "a #b", "- x", "*", "#x", "[x",
                        "?", "---", "x\ny", "tab\tx", ": x", "a:", "<<", "=", "2001-02-30", "0b_", ".1_"}) {
    EXPECT_TRUE(needsQuotes(s)) << s;
  }
  for (const char* s : {"abc", "-a", "a-b", "it's", "a#b", "https://x/y", "é", "yES", "1e400",
                        "kelvo-prod", "a b", "a,b", "x]", "a{b", "2001-02-3x", "<<x", "=="}) {
    EXPECT_FALSE(needsQuotes(s)) << s;
  }
}

// Texts led by a digit whose letters a number may or may not hold, and
// texts alike in their first words but not their last, around the longest
// the writer remembers its decisions for (32 bytes): asked twice, as value
// and as key, each keeps its style.
TEST(Write, DigitLedAndAlikeTextsKeepTheirStyle) {
  const Quoting cases[] = {
      {"3f2a9c1e-0b7d-4c1a-9e2f-5d6c7b8a9f01", "3f2a9c1e-0b7d-4c1a-9e2f-5d6c7b8a9f01"},
      {"0X1f", R"("0X1f")"}, {"1E3", R"("1E3")"}, {"1_000", R"("1_000")"}, {"0b101", R"("0b101")"},
      {"0o17", R"("0o17")"}, {"08", R"("08")"}, {"00", R"("00")"}, {"1.", R"("1.")"}, {"+1", R"("+1")"},
      {"1.5e+3", R"("1.5e+3")"}, {"+.inf", R"("+.inf")"}, {"123abc", "123abc"}, {"1a0b0", "1a0b0"},
      {"1.5x", "1.5x"}, {"9e", "9e"}, {"1e", "1e"}, {"0xg", "0xg"}, {"1..5", "1..5"},
      {"2001-12-14t21:59:43.10-05:00", R"("2001-12-14t21:59:43.10-05:00")"},
      {"12345678901234567890123456789012", R"("12345678901234567890123456789012")"},
      {"1234567890123456789012345678901a", "1234567890123456789012345678901a"},
      {"123456789012345678901234567890123", R"("123456789012345678901234567890123")"},
      {"00000000000000000000000000000001", R"("00000000000000000000000000000001")"},
      {"0000000000000000000000000000000x", "0000000000000000000000000000000x"},
      {"00000000000000000000000012345678", R"("00000000000000000000000012345678")"},
      {"0000000000000000000000001234567z", "0000000000000000000000001234567z"},
      {"00000000000000001", R"("00000000000000001")"}, {"0000000000000000q", "0000000000000000q"},
      {"000000000000000000000000000000000", R"("000000000000000000000000000000000")"},
      {"00000000000000000000000000000000a", "00000000000000000000000000000000a"},
      {"abcdefghabcdefgh1", "abcdefghabcdefgh1"}, {"abcdefghabcdefgh_", "abcdefghabcdefgh_"},
  };
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      EXPECT_EQ(write(json{{"k", c.in}}), std::string("k: ") + c.out + "\n") << "input: " << c.in;
      EXPECT_EQ(write(json{{c.in, 1}}), std::string(c.out) + ": 1\n") << "input: " << c.in;
    }
  }
}

// One character at the lengths the writer copies without a call (32 and 64
// bytes) and across them, in a text of 71.
TEST(Write, CharactersAcrossTheCopiedLengths) {
  struct Case {
    const char* in;
    char quote;  // 0 for plain
    const char* out;
  };
  const Case cases[] = {
      {"\"", 0, "\""}, {"<", 0, "<"}, {"\\", 0, "\\"}, {"\u00e9", 0, "\u00e9"}, {"\u20ac", 0, "\u20ac"},
      {"\U0001F600", '"', "\\U0001F600"}, {"\t", '"', "\\t"}, {"\u2028", '"', "\\L"},
  };
  std::string letters;
  for (int i = 0; i < 70; ++i) letters += static_cast<char>('a' + i % 26);
  for (std::size_t at : {31, 32, 33, 63, 64}) {
    for (const auto& c : cases) {
      std::string in = letters.substr(0, at) + c.in + letters.substr(at);
      std::string out = letters.substr(0, at) + c.out + letters.substr(at);
      if (c.quote != 0) out = c.quote + out + c.quote;
      EXPECT_EQ(write(json{{"k", in}}), "k: " + out + "\n") << "at " << at << ": " << json(in).dump();
    }
  }
  // A key longer than 128 bytes is an explicit one, as in go-yaml.
  for (std::size_t n : {31, 32, 33, 63, 64, 65, 128, 129, 200}) {
    std::string in(n, 'x');
    EXPECT_EQ(write(json{{"k", in}}), "k: " + in + "\n") << n;
    EXPECT_EQ(write(json{{in, 1}}), n <= 128 ? in + ": 1\n" : "? " + in + "\n: 1\n") << n;
  }
}

TEST(Write, LiteralBlocksForMultiLineStrings) {
  const Quoting cases[] = {
      {"x\ny", "k: |-\n  x\n  y\n"},
      {"x\ny\n", "k: |\n  x\n  y\n"},
      {"x\n\n", "k: |+\n  x\n\n"},
      {" x\ny", "k: |2-\n   x\n  y\n"},
      {"x\n\ny", "k: |-\n  x\n\n  y\n"},
      {"x \ny", "k: \"x \\ny\"\n"},
      {"x\ty\nz", "k: \"x\\ty\\nz\"\n"},
  };
  for (const auto& c : cases) {
    json v = {{"k", c.in}, {"z", 1}};
    EXPECT_EQ(write(v), std::string(c.out) + "z: 1\n") << "input: " << c.in;
    auto back = parse(write(v));
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)["k"], json(c.in));
  }
  EXPECT_EQ(write(json::parse(R"({"l":["a\nb"]})")), "l:\n- |-\n  a\n  b\n");
  // No "..." marker after a kept final line break, as kubectl prints it.
  EXPECT_EQ(write(json::parse(R"({"a":{"b":"x\n\n"}})")), "a:\n  b: |+\n    x\n\n");
}

TEST(Write, NestedStructures) {
  json v = json::parse(R"({"apiVersion":"v1","items":[{"a":1,"b":[1,2]},[],{},[["x"]]],"empty":{},
    "list":[],"n":null,"f":1.5,"g":1.0,"e":1e21,"s":0.000001,"neg":-3,"t":true,"u":false,
    "nested":{"x":{"y":[{"z":"w","q":{"r":"s"}}]}}})");
  EXPECT_EQ(write(v), R"(apiVersion: v1
e: 1e+21
empty: {}
f: 1.5
g: 1
items:
- a: 1
  b:
  - 1
  - 2
- []
- {}
- - - x
list: []
"n": null
neg: -3
nested:
  x:
    "y":
    - q:
        r: s
      z: w
s: 1e-06
t: true
u: false
)");
  EXPECT_EQ(write(json::object()), "{}\n");
  EXPECT_EQ(write(json::array()), "[]\n");
  EXPECT_EQ(write(json::array({1, "a"})), "- 1\n- a\n");
  EXPECT_EQ(write(json("plain")), "plain\n");
  EXPECT_EQ(write(json("yes")), "\"yes\"\n");
  EXPECT_EQ(write(json(nullptr)), "null\n");
}

TEST(Write, KeyOrder) {
  // As go-yaml sorts map keys (and so kubectl prints them).
  json v = json::parse(R"({"a10":1,"a9":2,"Z":3,"_":4,":x":5,"1":6,"b":7})");
  EXPECT_EQ(write(v), ":x: 5\n_: 4\n\"1\": 6\nZ: 3\na9: 2\na10: 1\nb: 7\n");
  // Keys whose bytes are in order: letters and ends decide as bytes do,
  // digits, marks and characters beyond ASCII as go-yaml says.
  v = json::parse(R"({"a":1,"aB":2,"a_b":3,"ab":4,"ab1":5,"ab10":6,"ab9":7,"abc":8,"\u00e9a":9,"\u00e9b":10,"\u00e9_":11})");
  EXPECT_EQ(write(v), "a: 1\na_b: 3\naB: 2\nab: 4\nab1: 5\nab9: 7\nab10: 6\nabc: 8\n\u00e9_: 11\n\u00e9a: 9\n\u00e9b: 10\n");
  nlohmann::ordered_json o;
  o["kind"] = "Config";
  o["apiVersion"] = "v1";
  o["b"] = nlohmann::ordered_json::object({{"z", 1}, {"a", 2}});
  EXPECT_EQ(write(o), "kind: Config\napiVersion: v1\nb:\n  z: 1\n  a: 2\n");
}

TEST(Write, FoldsLongPlainLinesAt80Columns) {
  const std::string name =
      "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp qqqq rrrr ssss";
  json v = {{"clusters", json::array({{{"cluster", {{"server", "https://x"}}}, {"name", name}}})}};
  EXPECT_EQ(write(v), "clusters:\n- cluster:\n    server: https://x\n"
                      "  name: aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo\n"
                      "    pppp qqqq rrrr ssss\n");
  EXPECT_EQ((*parse(write(v)))["clusters"][0]["name"], json(name));
}

TEST(Write, InvalidUtf8BecomesReplacementCharacter) {
  json v = {{"k", std::string("a\xff") + "b"}};
  EXPECT_EQ(write(v), "k: a\xEF\xBF\xBD" "b\n");
  // Keys (from !!binary) sort where their written form sorts: the text read
  // back is written the same.
  json keys = {{"\xba" "x", 1}, {"a", 2}, {"Z", 3}, {"\xc3(", 4}, {"\xe2\x82" "1", 5}, {"\u00e9", 6}, {"_", 7}};
  std::string written = write(keys);
  auto back = parse(written);
  ASSERT_TRUE(back) << written;
  EXPECT_EQ(write(*back), written);
}

// Strings no YAML reader takes raw, or takes for another type, each as a
// value, a key, a list item and inside multi-line text: every reader reads
// back the string itself (invalid UTF-8 and lone surrogates as U+FFFD, as Go
// replaces them). The readers: ours, PyYAML's own scanner and libyaml's
// through PyYAML.
struct Awkward {
  std::string in, want;
};

// Every text of up to three bytes over the bytes that steer the writer's
// choice of style (indicators, blanks, the starts of numbers, words and
// timestamps, and "<", which takes text off the path for plain ASCII).
std::vector<std::string> shortTexts() {
  const std::string bytes = " :#-?.01yx_e+=~<";
  std::vector<std::string> out = {""};
  for (std::size_t from = 0, len = 1; len <= 3; ++len) {
    std::size_t to = out.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : bytes) out.push_back(out[i] + c);
    }
    from = to;
  }
  return out;
}

// A text is written plain exactly when needsQuotes, which analyses it in
// full, allows it, as a value and as a key.
TEST(Write, ShortTextsArePlainExactlyWhenNeedsQuotesAllows) {
  // The writer remembers what it decided for texts it met: the second round
  // finds them remembered, or their places taken by texts alike in length
  // and in some bytes ("1_000" reads as a number, "1a0b0" does not).
  std::vector<std::string> texts = shortTexts();
  texts.insert(texts.end(), {"1_000", "1a0b0", "1_000"});
  for (int round = 0; round < 2; ++round) {
    for (const std::string& s : texts) {
      std::string value = write(json{{"k", s}}), key = write(json{{s, 1}});
      EXPECT_EQ(value == "k: " + s + "\n", !needsQuotes(s)) << json(s).dump() << " -> " << value;
      EXPECT_EQ(key == s + ": 1\n", !needsQuotes(s)) << json(s).dump() << " -> " << key;
    }
  }
}

std::vector<Awkward> awkwardStrings() {
  std::vector<Awkward> out;
  auto same = [&](std::string s) { out.push_back({s, s}); };
  for (int c = 0; c < 0x20; ++c) {
    same(std::string(1, static_cast<char>(c)));
    same("a" + std::string(1, static_cast<char>(c)) + "b");
  }
  same("\x7f");
  same("del\x7f");
  for (int c = 0x80; c < 0xa0; ++c) {
    std::string ch = {static_cast<char>(0xc2), static_cast<char>(c)};
    same(ch);
    same("c1" + ch + "x");
  }
  for (const char* s : {"\u2028", "a\u2028b", "a\u2029b", "\ufeff", "\ufeffbom", "in\ufeffside", "\ufffe", "x\uffff",
                        "\ufffd", "nbsp\u00a0x", "emoji \U0001F600", "\u00e9t\u00e9", "tab\tx", "x\t", " lead",
                        "trail ", "", "y", "n", "~", "0x1F", "1e3", "=", "yes", "No", "null", "123", "1:20", ".inf",
                        "2001-12-14", "<<", "- x", "a: b", "#x", "'q'", "\"q\"", "back\\slash"}) {
    same(s);
  }
  // Go's replacement of what is not UTF-8: a bad byte, a cut sequence and
  // a lone surrogate in its three-byte form each become U+FFFD per byte.
  out.push_back({"bad\xff", "bad\ufffd"});
  out.push_back({"cut\xe2\x82", "cut\ufffd\ufffd"});
  out.push_back({"\xed\xa0\x80", "\ufffd\ufffd\ufffd"});
  // Multi-line text whose lines hold such characters cannot be a literal
  // block.
  for (const char* s : {"one\ntwo\x7f\n", "one\n\x1b[2Jtwo\n", "one\r\ntwo\n", "one\n\u2028two", "\ufeffone\ntwo\n",
                        "one\n\u0085two\n", "one\n\ttwo\n", "one\ntwo\n\n", "y\n~\n"}) {
    same(s);
  }
  for (const std::string& s : shortTexts()) same(s);
  return out;
}

TEST(Write, EveryReaderReadsAwkwardStringsBack) {
  const auto strings = awkwardStrings();
  json doc = json::object(), want = json::object();
  json keys = json::object(), wantKeys = json::object();
  json list = json::array(), wantList = json::array();
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::string k = "v" + std::to_string(i);
    doc[k] = strings[i].in;
    want[k] = strings[i].want;
    keys[strings[i].in] = i;
    wantKeys[strings[i].want] = i;
    list.push_back(strings[i].in);
    wantList.push_back(strings[i].want);
  }
  doc["keys"] = keys;
  doc["list"] = list;
  want["keys"] = wantKeys;
  want["list"] = wantList;
  const std::string text = write(doc);

  auto ours = parse(text);
  ASSERT_TRUE(ours) << ours.error().what() << "\n" << text;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    std::string k = "v" + std::to_string(i);
    EXPECT_EQ((*ours)[k], want[k]) << "our reader, input " << json(strings[i].in).dump();
  }
  EXPECT_EQ(*ours, want);

  if (testsupport::runShell("python3 -c 'import yaml' 2>/dev/null").status != 0) {
    GTEST_SKIP() << "python3 with PyYAML is not installed";
  }
  testsupport::TempDir dir("kelvo-yaml-readers");
  std::string file = dir.write("doc.yaml", text);
  // The tree as JSON, every key a string and every scalar a string or an
  // integer (anything else would be a string read back as another type).
  const std::string script =
      "import json, sys, yaml\n"
      "loader = getattr(yaml, sys.argv[2], None)\n"
      "if loader is None: print('null'); sys.exit(0)\n"
      "d = yaml.load(open(sys.argv[1], 'rb').read(), Loader=loader)\n"
      "def check(x):\n"
      "    if isinstance(x, dict):\n"
      "        for k, v in x.items():\n"
      "            if not isinstance(k, str): sys.exit('key %r is %s' % (k, type(k).__name__))\n"
      "            check(v)\n"
      "    elif isinstance(x, list):\n"
      "        for v in x: check(v)\n"
      "    elif isinstance(x, bool) or not isinstance(x, (str, int)): sys.exit('%r is %s' % (x, type(x).__name__))\n"
      "check(d)\n"
      "print(json.dumps(d, ensure_ascii=True))\n";
  for (const char* loader : {"SafeLoader", "CSafeLoader"}) {
    SCOPED_TRACE(loader);
    auto r = testsupport::runShell("python3 -c " + testsupport::shellQuote(script) + " " + file + " " + loader + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    json got = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(got.is_discarded()) << r.out;
    if (got.is_null()) continue;  // PyYAML built without libyaml
    for (std::size_t i = 0; i < strings.size(); ++i) {
      std::string k = "v" + std::to_string(i);
      EXPECT_EQ(got[k], want[k]) << "input " << json(strings[i].in).dump();
    }
    EXPECT_EQ(got, want);
  }
}

// kubectl is the peer that must read what we write: names that YAML 1.1
// would take for other types have to come back as the same strings.
TEST(Write, KubectlReadsTheNamesBack) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) KELVO_PEER_MISSING("kubectl not installed");
  const std::vector<std::string> names = {"yes", "123", "1e3", "on", "0x1f", "", "1:20", "- x", "No",
                                          "2001-12-14", "~", "x ", "a #b"};
  json clusters = json::array(), users = json::array(), contexts = json::array();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    std::string other = "u" + std::to_string(i);
    clusters.push_back({{"name", n}, {"cluster", {{"server", "https://127.0.0.1:6443"}}}});
    users.push_back({{"name", other}, {"user", {{"token", n}}}});
    contexts.push_back({{"name", n}, {"context", {{"cluster", n}, {"user", other}, {"namespace", n}}}});
  }
  json config = {{"apiVersion", "v1"}, {"kind", "Config"},      {"clusters", clusters},
                 {"users", users},     {"contexts", contexts}, {"current-context", "yes"}};

  auto dir = std::filesystem::temp_directory_path() / ("kelvo-yaml-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "config";
  {
    std::ofstream(file) << write(config);
  }
  std::string cmd = "kubectl config view --raw --kubeconfig '" + file.string() + "' -o json 2>&1";
  auto [status, out] = testsupport::runShell(cmd);
  EXPECT_EQ(status, 0) << out;
  std::filesystem::remove_all(dir);

  json got = json::parse(out, nullptr, false);
  ASSERT_FALSE(got.is_discarded()) << out;
  EXPECT_EQ(got["current-context"], "yes");
  std::vector<std::string> clusterNames, contextNames;
  for (const auto& c : got["clusters"]) clusterNames.push_back(c["name"]);
  for (const auto& c : got["contexts"]) {
    contextNames.push_back(c["name"]);
    EXPECT_EQ(c["context"]["cluster"], c["name"]);
    EXPECT_EQ(c["context"].value("namespace", ""), c["name"].get<std::string>());
  }
  for (const auto& u : got["users"]) {
    std::size_t i = std::stoul(u["name"].get<std::string>().substr(1));
    EXPECT_EQ(u["user"].value("token", ""), names.at(i));
  }
  std::vector<std::string> want = names;
  std::sort(want.begin(), want.end());
  std::sort(clusterNames.begin(), clusterNames.end());
  std::sort(contextNames.begin(), contextNames.end());
  EXPECT_EQ(clusterNames, want);
  EXPECT_EQ(contextNames, want);
}

}  // namespace
}  // namespace kelvo::yaml

namespace kelvo::yaml {
namespace {

std::string runCommand(const std::string& cmd, int* status) {
  auto r = testsupport::runShell(cmd);
  *status = r.status;
  return std::move(r.out);
}

// kubectl prints the same tree as YAML and as JSON; our YAML of its JSON
// must be byte for byte its YAML.
TEST(Write, MatchesKubectlYamlOutput) {
  if (std::system("command -v kubectl >/dev/null 2>&1") != 0) KELVO_PEER_MISSING("kubectl not installed");
  json ext = json::object();
  // Strings kubectl writes plain that other YAML 1.1 readers take for a type
  // ("<<", "=", "2001-02-30") are left out: we quote them.
  const std::vector<std::string> strings = {
      "", "yes", "No", "123", "1e3", "0x1f", "1:20", "2001-12-14", "1e400", "a: b", "a #b", "- x",
      "-a", "*", "x ", " x", "'q'", "\"q\"", "tab\tx", "é ü", "x\ny", "x\ny\n", "x\n\n", " x\ny", "x \ny",
      "https://example.com:6443/a?b=c", "a,b", "[x]", "{x}", "?x", "? x", "---x", "...",
      std::string(100, 'z'),
      "word word word word word word word word word word word word word word word word word word",
      "'quoted' words 'quoted' words 'quoted' words 'quoted' words 'quoted' words 'quoted' words",
      "a: long: text, with: colons and more words to pass the eighty column limit of the emitter",
      "line one is long enough to matter here, really it is long enough\nline two\n  indented three\n",
      // Characters beyond U+FFFF and controls are escaped; long
      // double-quoted text folds with "\". (kubectl cannot print NEL,
      // U+2028 or a BOM as YAML at all: its JSON-to-YAML step reads them as
      // line breaks.)
      "hi \xf0\x9f\x98\x80", "ctl\x01x", "cr\rx", "nbsp\xc2\xa0x", "x\t",
      "tab\tand then many words and  double  spaces to pass the eighty column limit of the emitter  twice over, "
      "tab\tand then many words and  double  spaces to pass the eighty column limit",
      "plain words with  two  spaces  between them that run on past the eighty column limit of the emitter",
  };
  // Keys mixing letters and digit runs are left out: go-yaml's key order is
  // not a total order over them, and kubectl's output then varies run to run.
  for (std::size_t i = 0; i < strings.size(); ++i) {
    ext["s" + std::string(1, static_cast<char>('a' + i % 26)) + std::string(i / 26 + 1, 'x')] = strings[i];
    ext["keys"][strings[i]] = i;
  }
  ext["nums"] = json::parse("[0, -1, 1.5, 1e21, 1e-7, 123456789, 0.1, 100000000000000000000]");
  ext["nested"] = json::parse(R"({"a":[{"b":[[],{},[1,[2]]],"c":null,"d":true}],"e":{}})");
  ext["a9"] = 1;
  ext["a10"] = 2;
  ext["Z_"] = 3;
  ext["_"] = 4;
  ext[std::string(130, 'k')] = "long key";
  json config = {{"apiVersion", "v1"},
                 {"kind", "Config"},
                 {"preferences", {{"extensions", json::array({{{"name", "e"}, {"extension", ext}}})}}}};

  auto dir = std::filesystem::temp_directory_path() / ("kelvo-yaml-diff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "config";
  std::ofstream(file) << config.dump();
  int st1 = 0, st2 = 0;
  std::string asJSON = runCommand("kubectl config view --raw --kubeconfig '" + file.string() + "' -o json", &st1);
  std::string asYAML = runCommand("kubectl config view --raw --kubeconfig '" + file.string() + "' -o yaml", &st2);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(st1, 0) << asJSON;
  ASSERT_EQ(st2, 0) << asYAML;
  json tree = json::parse(asJSON);
  EXPECT_EQ(write(tree), asYAML);
  auto back = parse(asYAML);
  ASSERT_TRUE(back) << back.error().what();
  EXPECT_EQ((*back)["preferences"]["extensions"][0]["extension"], tree["preferences"]["extensions"][0]["extension"]);
}

}  // namespace
}  // namespace kelvo::yaml
