/*
 * Tests JSONPath on its own: printed text, JSON output, result sets, Go's notations for values,
 * and the exact text of errors. Most tests use a helper that parses a template, sets the options
 * and executes it on the shared fixture. Tests that need other data or the raw results go through
 * parse and execution themselves. The later ones cover the corners of the parser, numbers wider
 * than 64 bits and very deep nesting.
 */
#include "internal/json/nlohmann.h"
#include "internal/text/jsonpath/jsonpath.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/text/jsonpath/cases.h"
#include "tests/support/support.h"

namespace kelvo::jsonpath {
namespace {

using namespace cases;

// A new copy per call, so no test depends on another's data.
json::Value fixture() { return nlohmann::json::parse(kObject); }

// Missing keys are allowed unless the caller says otherwise, so a test about them has to pass
// false. Parse and execution errors are returned alike; only the text tells them apart.
Result<std::string> run(const std::string& tmpl, bool allowMissing = true, bool asJSON = false) {
  auto jp = JSONPath::parse("test", tmpl);
  if (!jp) return fail(jp.error());
  jp->allowMissingKeys(allowMissing);
  jp->outputJSON(asJSON);
  return jp->executeToString(fixture());
}

TEST(JSONPath, Cases) {
  for (const auto& c : kCases) {
    auto got = run(c.tmpl);
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

// Each expression in braces becomes an array of its own, followed by a newline. Even the single
// number of the second one is wrapped: "[\n    1000000\n]\n".
TEST(JSONPath, AsJSON) {
  auto got = run("{.spec.l[*]}{.spec.n}", true, true);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "[\n    1,\n    \"two\",\n    {\n        \"k\": \"v\"\n    }\n]\n[\n    1000000\n]\n");
}

TEST(JSONPath, ParseErrors) {
  // An action must close on its own line: in "{.a\n}" the newline comes before the brace, so it
  // counts as unclosed. Inside brackets or quotes the message names the inner construct that was
  // left open.
  const std::pair<const char*, const char*> cases[] = {
      {"{.x", "unclosed action"},
      {"{range .spec.l[*]}{.a}{end", "unclosed action"},
      {"{.a\n}", "unclosed action"},
      {"{.f[a]}", "invalid array index a"},
      {"{.f[\"b\"]}", "invalid array index \"b\""},
      {"{#}", "unrecognized character in action: U+0023 '#'"},
      {"{.a[1}", "unterminated array"},
      {"{\"abc}", "unterminated quoted string"},
      {"{.a[?(@.x==1}", "unterminated filter"},
  };
  for (const auto& [tmpl, want] : cases) {
    auto jp = JSONPath::parse("t", tmpl);
    ASSERT_FALSE(jp) << tmpl;
    EXPECT_EQ(jp.error().what(), want) << tmpl;
  }
}

TEST(JSONPath, ExecutionErrors) {
  // A slice's end is exclusive, so [1:9] reads up to index 9 - 1 = 8, and that is the index named
  // for a list of length 3. In the filter, gpu is the integer 2 of the first item and 1.5 is a
  // float; the two are not converted to each other.
  const std::pair<const char*, const char*> cases[] = {
      {"{.spec.l[5]}", "array index out of bounds: index 5, length 3"},
      {"{.spec.l[1:9]}", "array index out of bounds: index 8, length 3"},
      {"{.spec.l[2:1]}", "starting index 2 is greater than ending index 1"},
      {"{.spec.l[::0]}", "step must be > 0"},
      {"{.metadata[*]}", "map[string]interface {} is not array or slice"},
      {"{.spec.items[?(@.gpu>1.5)].name}", "incompatible types for comparison"},
      {"{end}", "not in range, nothing to end"},
      {"{foo}", "unrecognized identifier foo"},
  };
  for (const auto& [tmpl, want] : cases) {
    auto got = run(tmpl);
    ASSERT_FALSE(got) << tmpl;
    EXPECT_EQ(got.error().what(), want) << tmpl;
  }
}

TEST(JSONPath, MissingKeysNotAllowed) {
  auto got = run("{.spec.nope}", false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "nope is not found");
  // A filter's existence test never fails on a missing key.
  got = run("{.spec.items[?(@.gpu)].name}", false);
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, "x y");
}

TEST(JSONPath, ResultSets) {
  auto jp = JSONPath::parse("wait", "{.status.conditions[*].type}{.nope}");
  ASSERT_TRUE(jp);
  jp->allowMissingKeys(true);
  // Kept in a variable so that the data lives as long as the results looked at below.
  auto data = fixture();
  auto r = jp->findResults(data);
  ASSERT_TRUE(r);
  // One set per expression. The missing .nope gives an empty set and is not dropped, so a set's
  // position still tells which expression it belongs to.
  ASSERT_EQ(r->sets.size(), 2u);
  ASSERT_EQ(r->sets[0].size(), 2u);
  EXPECT_EQ(r->sets[0][0]->str(), "Ready");
  EXPECT_TRUE(r->sets[1].empty());
}

// goText gives the short form of Go's %v and goSyntax the typed form of %#v. Keys are sorted in
// both, and null reads "<nil>" in one and "interface {}(nil)" in the other.
TEST(JSONPath, GoForms) {
  auto v = fixture();
  EXPECT_EQ(goText(v["spec"]["items"][0]), "map[gpu:2 name:x tags:[a b]]");
  EXPECT_EQ(goText(v["metadata"]["creationTimestamp"]), "<nil>");
  EXPECT_EQ(goSyntax(v["metadata"]),
            "map[string]interface {}{\"creationTimestamp\":interface {}(nil), \"labels\":map[string]interface "
            "{}{\"kelvo.dev/created-by\":\"ann\", \"peer\":\"yes\"}, \"name\":\"a\", \"namespace\":\"p\"}");
}

// --- the Kubernetes parser's corners -------------------------------------------

TEST(JSONPath, TheParsersCorners) {
  auto data = nlohmann::json::parse(kCorners);
  // Hides the helper of the same name, because these tables are written for kCorners and not for
  // the fixture.
  auto run = [&](const char* tmpl) -> Result<std::string> {
    auto jp = JSONPath::parse("t", tmpl);
    if (!jp) return fail(jp.error());
    jp->allowMissingKeys(true);
    return jp->executeToString(data);
  };
  for (const auto& c : kParserCases) {
    auto got = run(c.tmpl);
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
  for (const auto& c : kParserErrors) {
    auto got = run(c.tmpl);
    ASSERT_FALSE(got) << c.tmpl;
    EXPECT_EQ(got.error().what(), c.want) << c.tmpl;
  }
  for (const auto& c : kParserExecErrors) {
    auto got = run(c.tmpl);
    ASSERT_FALSE(got) << c.tmpl;
    EXPECT_EQ(got.error().what(), c.err) << c.tmpl;
  }
}

// ".." alone is every value that has values below it (maps, lists, strings),
// each before those below it; map keys in sorted order.
TEST(JSONPath, RecursiveDescentAloneIsEveryNode) {
  auto jp = JSONPath::parse("t", "{..}");
  ASSERT_TRUE(jp);
  auto got = jp->executeToString(nlohmann::json::parse(R"({"b":[1,"x",{}],"a":{"c":"y","d":2}})"));
  ASSERT_TRUE(got);
  // In order: the root, the map under a, its "y", the list under b, its "x". The numbers 1 and 2
  // and the empty map have nothing below them and are left out.
  EXPECT_EQ(*got, R"({"a":{"c":"y","d":2},"b":[1,"x",{}]} {"c":"y","d":2} y [1,"x",{}] x)");
}

// Integers beyond 64 bits keep every digit where kubectl rounds them through
// float64, and compare as kubectl's floats; the document keeps the text order
// of an object's members, yet maps print in key order.
TEST(JSONPath, NumbersBeyond64BitsKeepTheirDigits) {
  // 18446744073709551616 is 2^64, one past the unsigned range, and 9223372036854775808 is 2^63,
  // one past the signed one. The two literals join into one document.
  auto doc = json::parseDocument(
      R"({"spec":{"big":18446744073709551616,"u":9223372036854775808,"neg":-99999999999999999999,)"
      R"("l":[{"n":18446744073709551616,"k":"a"},{"n":2.5,"k":"b"}]}})");
  ASSERT_TRUE(doc);
  const json::Node& data = (*doc)->root();
  // In the filter case the literal ends in ".0", so both sides are floats: about 1.8e19 is greater
  // than 1.5e19 and 2.5 is not, which leaves "a".
  struct Case {
    const char* tmpl;
    bool asJSON;
    const char* want;
  } cases[] = {
      {"{.spec.big} {.spec.u} {.spec.neg}", false, "18446744073709551616 9223372036854775808 -99999999999999999999"},
      {"{.spec.l[*].n}", false, "18446744073709551616 2.5"},
      {"{.spec.l[0]}", false, R"({"k":"a","n":18446744073709551616})"},
      {"{.spec.l[?(@.n > 15000000000000000000.0)].k}", false, "a"},
      {"{.spec.big}", true, "[\n    18446744073709551616\n]\n"},
  };
  for (const auto& c : cases) {
    auto jp = JSONPath::parse("t", c.tmpl);
    ASSERT_TRUE(jp) << c.tmpl;
    jp->outputJSON(c.asJSON);
    auto got = jp->executeToString(data);
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
  // A big integer is kubectl's float64: an integer literal does not compare.
  auto jp = JSONPath::parse("t", "{.spec.l[?(@.n > 1)].k}");
  ASSERT_TRUE(jp);
  auto got = jp->executeToString(data);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().what(), "incompatible types for comparison");
  // The type name shows why the comparison above fails: the digits are kept for printing, but the
  // value counts as a float.
  EXPECT_EQ(goTypeName(*data.find("spec")->find("big")), "float64");

  // With this option the members keep the order of the text. goText still sorts them, and "{.*}"
  // visits a before b, but the map it prints as JSON keeps d before c.
  auto ordered = json::parseDocument(R"({"b":1,"a":{"d":2,"c":"y"}})", json::ParseOptions{true});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(goText((*ordered)->root()), "map[a:map[c:y d:2] b:1]");
  auto all = JSONPath::parse("t", "{.*}");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->executeToString((*ordered)->root()).value_or("failed"), R"({"d":2,"c":"y"} 1)");
}

using testsupport::repeat;

TEST(JSONPath, RangesNestedDeep) {
  auto data = fixture();
  // The root is an object and not a list, so "{range @}" runs its body once with the same value.
  // That is why "Job" appears once however deep the nesting; 100000 levels still pass.
  for (int n : {6000, 100000}) {
    auto jp = JSONPath::parse("t", repeat("{range @}", n) + "{.kind}" + repeat("{end}", n));
    ASSERT_TRUE(jp) << n;
    auto got = jp->executeToString(data);
    ASSERT_TRUE(got) << n << ": " << got.error().what();
    EXPECT_EQ(*got, "Job") << n;
  }
  // "x" would need items at each of the 6000 levels. The first item has no spec, so missing keys
  // must be allowed for this to end in empty text and not in an error.
  auto jp = JSONPath::parse("t", repeat("{range .spec.items[*]}", 6000) + "x" + repeat("{end}", 6000));
  ASSERT_TRUE(jp);
  jp->allowMissingKeys(true);
  EXPECT_EQ(jp->executeToString(data).value_or("failed"), "");
  // The ranges are never ended, yet the message is about depth: the limit is met while they are
  // being opened, before a missing end could matter.
  auto tooDeep = JSONPath::parse("t", repeat("{range @}", 100001));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().what(), "max expression depth exceeded");
}

}  // namespace
}  // namespace kelvo::jsonpath
