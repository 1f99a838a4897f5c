/*
 * Tests GoTemplate on its own, with exact output and exact error texts. Most tests go through one
 * helper that parses a template, executes it on the shared fixture and returns the text or the
 * first error. The others call parse and execute themselves, because they set an option between
 * the two steps, bring their own data or expect parsing itself to fail. The last test works at the
 * nesting limits of parser and execution.
 */
#include "internal/json/nlohmann.h"
#include "internal/text/gotemplate/gotemplate.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/text/gotemplate/cases.h"
#include "tests/support/support.h"

namespace kelvo::gotemplate {
namespace {

using namespace cases;

// Parsed anew on each call, so tests share no data.
json::Value fixture() { return nlohmann::json::parse(kObject); }

// The name "output" is part of the expected messages ("template: output:1:2: ..."). Parse and
// execution errors come back alike. After an execution, partial is filled before the status is
// looked at, so the caller gets the text written ahead of a failure; after a parse error it is
// left as it was.
Result<std::string> run(const std::string& tmpl, std::string* partial = nullptr) {
  auto t = GoTemplate::parse("output", tmpl);
  if (!t) return fail(t.error());
  std::string out;
  auto st = t->execute(out, fixture());
  if (partial) *partial = out;
  if (!st) return fail(st.error());
  return out;
}

TEST(GoTemplate, Cases) {
  for (const auto& c : kCases) {
    auto got = run(c.tmpl);
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST(GoTemplate, ParseErrors) {
  for (const auto& c : kParseErrors) {
    auto t = GoTemplate::parse("output", c.tmpl);
    ASSERT_FALSE(t) << c.tmpl;
    EXPECT_EQ(t.error().what(), c.want) << c.tmpl;
  }
}

// Execution stops at the first failure; what was written before it stays.
TEST(GoTemplate, ExecutionErrors) {
  for (const auto& c : kExecErrors) {
    std::string partial;
    auto got = run(c.tmpl, &partial);
    ASSERT_FALSE(got) << c.tmpl;
    EXPECT_EQ(got.error().what(), c.err) << c.tmpl;
    EXPECT_EQ(partial, c.out) << c.tmpl;
  }
}

TEST(GoTemplate, MissingKeyAsError) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{.nope}}", "template: output:1:2: executing \"output\" at <.nope>: map has no entry for key \"nope\""},
      {"{{.spec.nope.x}}", "template: output:1:7: executing \"output\" at <.spec.nope.x>: map has no entry for key \"nope\""},
      {"{{.spec.nul.x}}", "template: output:1:7: executing \"output\" at <.spec.nul.x>: nil pointer evaluating interface {}.x"},
  };
  for (const auto& [tmpl, want] : cases) {
    auto t = GoTemplate::parse("output", tmpl);
    ASSERT_TRUE(t);
    // A setting of the parsed template, so it has to be made before execute.
    t->allowMissingKeys(false);
    std::string out;
    auto st = t->execute(out, fixture());
    ASSERT_FALSE(st) << tmpl;
    EXPECT_EQ(st.error().what(), want);
  }
  // The index function is not a field access: a missing key yields "<no value>" even when missing
  // keys are errors.
  auto t = GoTemplate::parse("output", "{{index . \"nope\"}}");
  ASSERT_TRUE(t);
  t->allowMissingKeys(false);
  std::string out;
  EXPECT_TRUE(t->execute(out, fixture()));
  EXPECT_EQ(out, "<no value>");
}

// Integers past int64 keep every digit (kubectl would round them through
// float64); whole floats read as int64, as kubectl's JSON round trip has them.
TEST(GoTemplate, NumbersOfTheData) {
  // The first number is 2^64 - 1, beyond int64. 3.0 is whole and prints as the int64 3; 1e300 is
  // whole too but far outside int64, so it prints as a float.
  auto data = nlohmann::json::parse(R"({"huge": 18446744073709551615, "whole": 3.0, "f": 1e300})");
  auto t = GoTemplate::parse("output", "{{.huge}} {{printf \"%T %d\" .whole .whole}} {{.f}}");
  ASSERT_TRUE(t);
  std::string out;
  ASSERT_TRUE(t->execute(out, data));
  EXPECT_EQ(out, "18446744073709551615 int64 3 1e+300");
}

using testsupport::repeat;

// Deep nesting runs to its end instead of exhausting the stack; past the
// bounds it stops with Go's messages.
TEST(GoTemplate, DeepNestingAndItsBounds) {
  // 10000 parentheses are the deepest that pass. The nested ranges print nothing, since "x" would
  // appear only if the ranges at all 6000 levels had elements.
  const struct {
    std::string tmpl;
    const char* want;
  } ok[] = {
      {"{{" + repeat("(", 6000) + "1" + repeat(")", 6000) + "}}", "1"},
      {"{{" + repeat("(", 10000) + "1" + repeat(")", 10000) + "}}", "1"},
      {repeat("{{if 1}}", 6000) + "x" + repeat("{{end}}", 6000), "x"},
      {repeat("{{with .}}", 6000) + "{{.spec.n}}" + repeat("{{end}}", 6000), "1000000"},
      {repeat("{{range .spec.items}}", 6000) + "x" + repeat("{{end}}", 6000), ""},
  };
  for (const auto& c : ok) {
    auto got = run(c.tmpl);
    // Only the first 40 characters go into a message, as these templates are tens of thousands of
    // characters long.
    ASSERT_TRUE(got) << c.tmpl.substr(0, 40) << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.tmpl.substr(0, 40);
  }
  // One more than the deepest case above, and refused while parsing, before there is anything to
  // execute.
  auto parens = GoTemplate::parse("output", "{{" + repeat("(", 10001) + "1" + repeat(")", 10001) + "}}");
  ASSERT_FALSE(parens);
  EXPECT_EQ(parens.error().what(), "template: output:1: max expression depth exceeded");
  // Nested blocks get much further than parentheses: 100001 levels are refused here, with the same
  // message.
  auto nested = GoTemplate::parse("output", repeat("{{if 1}}", 100001) + repeat("{{end}}", 100001));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().what(), "template: output:1: max expression depth exceeded");
  // Data as deep as the JSON reader allows prints whole.
  auto deep = nlohmann::json::parse(repeat("{\"a\":", 9000) + "1" + repeat("}", 9000));
  auto t = GoTemplate::parse("output", "{{.}}");
  ASSERT_TRUE(t);
  std::string out;
  ASSERT_TRUE(t->execute(out, deep));
  EXPECT_EQ(out, repeat("map[a:", 9000) + "1" + repeat("]", 9000));
  // The template calls itself with the same dot and has no condition to end it, so the depth limit
  // is what stops it. Column 25 is the name in the inner call: 14 characters of define action,
  // then 11 of "{{template ".
  auto recursive = run("{{define \"a\"}}{{template \"a\" .}}{{end}}{{template \"a\" .}}");
  ASSERT_FALSE(recursive);
  EXPECT_EQ(recursive.error().what(),
            "template: output:1:25: executing \"a\" at <{{template \"a\" .}}>: exceeded maximum template depth (100000)");
}

}  // namespace
}  // namespace kelvo::gotemplate
