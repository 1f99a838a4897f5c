/*
 * Evaluates Go templates against one small JSON object and compares the text, or the error
 * message, with fixed strings. The helper run joins parsing and execution and reports an error
 * from either, while tests that need one stage alone call parse or execute themselves. The table
 * of successful cases is used twice, once on our evaluator and once on kubectl where it is
 * installed, so a row has to hold for both. Expected strings depend on the values in kObject, and
 * a change there has to be carried through the tables.
 */
#include "internal/kube/gotemplate.h"

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/internal/kube/kubectl_support.h"

namespace kelvo::kube {
namespace {

using testing::haveKubectl;
using testing::kubectlPrintLocal;

// The value types matter: n is an integer and f a float, which %d and %s show in their error text,
// creationTimestamp is null rather than missing, and s holds characters that HTML escaping would
// alter. The same text is written to disk for kubectl, which needs apiVersion and kind.
const char* kObject = R"({
  "apiVersion": "kelvo.dev/v1", "kind": "Job",
  "metadata": {"name": "a", "labels": {"peer": "yes"}, "creationTimestamp": null},
  "data": {"token": "aGVsbG8="},
  "spec": {"n": 1000000, "f": 1.5, "ok": true, "s": "<&>", "empty": "",
           "items": [{"name": "x", "gpu": 2}, {"name": "y", "gpu": 8}]}
})";

json::Value fixture() { return nlohmann::json::parse(kObject); }

// The name "output" turns up in the expected messages as "template: output:1". Text written before
// a failure is dropped here, since the error is returned in its place.
Result<std::string> run(const std::string& tmpl) {
  auto t = GoTemplate::parse("output", tmpl);
  if (!t) return fail(t.error());
  std::string out;
  auto st = t->execute(out, fixture());
  if (!st) return fail(st.error());
  return out;
}

struct Case {
  const char* tmpl;
  const char* want;
};

// Some results follow Go rules that are easy to miss. Map keys print sorted, so gpu comes before
// name. The functions and/or return an operand, not a boolean: "and .spec.ok .kind" gives Job.
// print puts a space between two operands only when neither is a string, hence "1 2ab3". With
// %5.1f the value 1.25 is an exact tie, rounds to the even digit and is padded to "  1.2".
const Case kCases[] = {
    {"{{.metadata.name}}", "a"},
    {"{{.kind}} {{.spec.n}} {{.spec.f}} {{.spec.ok}} {{.spec.s}}", "Job 1000000 1.5 true <&>"},
    {"{{.spec.missing}}|{{.spec.missing.deeper}}", "<no value>|<no value>"},
    {"{{.metadata.creationTimestamp}}", "<no value>"},
    {"{{.spec.items}}", "[map[gpu:2 name:x] map[gpu:8 name:y]]"},
    {"{{range .spec.items}}{{.name}},{{end}}", "x,y,"},
    {"{{range $i, $e := .spec.items}}{{$i}}={{$e.name}} {{end}}", "0=x 1=y "},
    {"{{range $k, $v := .metadata.labels}}{{$k}}:{{$v}}{{end}}", "peer:yes"},
    {"{{range .spec.nothing}}x{{else}}none{{end}}", "none"},
    {"{{if .spec.ok}}yes{{else}}no{{end}}", "yes"},
    {"{{if .spec.empty}}a{{else if .spec.n}}b{{else}}c{{end}}", "b"},
    {"{{if not .spec.ok}}a{{else}}b{{end}}", "b"},
    {"{{with .spec}}{{.n}}{{end}}{{with .nope}}w{{else}}nw{{end}}", "1000000nw"},
    {"{{$x := .metadata.name}}{{$x}}{{$x = \"b\"}}{{$x}}", "ab"},
    {"{{$.kind}}{{range .spec.items}}{{$.kind}}{{end}}", "JobJobJob"},
    {"{{len .spec.items}} {{len .metadata.name}} {{len .metadata.labels}}", "2 1 1"},
    {"{{index .spec.items 1 \"name\"}} {{index .metadata.labels \"peer\"}}", "y yes"},
    {"{{printf \"%q %d %v %5s|%-3s|\" .kind 3 .spec.f \"ab\" \"c\"}}", "\"Job\" 3 1.5    ab|c  |"},
    {"{{printf \"%s-%s\" .kind .metadata.name | printf \"<%s>\"}}", "<Job-a>"},
    {"{{print 1 2 \"a\" \"b\" 3}}", "1 2ab3"},
    {"{{println \"a\" 1}}", "a 1\n"},
    {"{{eq .kind \"Job\"}} {{eq .kind \"x\" \"Job\"}} {{ne .spec.n 1}} {{lt 1 2}} {{ge .spec.f 1.5}}",
     "true true true true true"},
    {"{{and .spec.ok .kind}} {{or .spec.empty \"dflt\"}}", "Job dflt"},
    {"{{base64decode .data.token}}", "hello"},
    {"a  {{- .kind -}}  b", "aJobb"},
    {"{{/* a comment */}}x{{- /* trimmed */ -}} y", "xy"},
    {"{{(index .spec.items 0).name}}", "x"},
    {"{{`raw \\n`}}", "raw \\n"},
    {"{{range .spec.items}}{{if eq .name \"x\"}}X{{else}}{{.name}}{{end}}{{end}}", "Xy"},
    {"{{\"abc\" | len}} {{index . \"kind\"}} {{printf \"%v\" .spec.items}}", "3 Job [map[gpu:2 name:x] map[gpu:8 name:y]]"},
    {"{{.spec.f | printf \"%.2f\"}} {{printf \"%5.1f|%-5d|%05d|%x|%t\" 1.25 3 42 255 true}}", "1.50   1.2|3    |00042|ff|true"},
    {"{{printf \"%d %s\" .spec.f .spec.n}}", "%!d(float64=1.5) %!s(int64=1000000)"},
    {"{{printf \"%s\"}} {{printf \"a\" 1}}", "%!s(MISSING) a%!(EXTRA int=1)"},
    {"{{range $i, $e := .spec.items}}{{if $i}}, {{end}}{{$e.name}}{{end}}", "x, y"},
    {"{{with $x := .spec.items}}{{len $x}}{{end}}", "2"},
    {"{{if and .spec.ok (eq .spec.n 1000000)}}both{{end}}", "both"},
};

TEST(GoTemplate, Cases) {
  for (const auto& c : kCases) {
    auto got = run(c.tmpl);
    // A failed parse or execution ends the test at this row, because *got needs a value; a mere
    // text mismatch below lets the remaining rows run.
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

// Parse messages carry the line but no column, unlike the execution messages further down.
TEST(GoTemplate, ParseErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{foo}}", "template: output:1: function \"foo\" not defined"},
      {"{{.kind", "template: output:1: unclosed action"},
      {"{{if .a}}x", "template: output:1: unexpected EOF"},
      {"x{{end}}", "template: output:1: unexpected {{end}}"},
      {"{{$y}}", "template: output:1: undefined variable \"$y\""},
  };
  for (const auto& [tmpl, want] : cases) {
    auto t = GoTemplate::parse("output", tmpl);
    ASSERT_FALSE(t) << tmpl;
    EXPECT_EQ(t.error().what(), want) << tmpl;
  }
}

// The second number is a byte offset counted from 0: in "{{.kind}} {{len .items}}" the word len
// starts at 12. For the two three-part field chains it is 11, the dot before the second name. A
// field below a null or a string is an error, whereas one below a missing key prints <no value> in
// kCases.
TEST(GoTemplate, ExecutionErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"{{.kind}} {{len .items}}",
       "template: output:1:12: executing \"output\" at <len .items>: error calling len: reflect: call of "
       "reflect.Value.Type on zero Value"},
      {"{{.metadata.name.x}}",
       "template: output:1:11: executing \"output\" at <.metadata.name.x>: can't evaluate field x in type "
       "interface {}"},
      {"{{.metadata.creationTimestamp.x}}",
       "template: output:1:11: executing \"output\" at <.metadata.creationTimestamp.x>: nil pointer evaluating "
       "interface {}.x"},
      {"{{index .spec.items 5}}",
       "template: output:1:2: executing \"output\" at <index .spec.items 5>: error calling index: index out of "
       "range: 5"},
  };
  for (const auto& [tmpl, want] : cases) {
    auto got = run(tmpl);
    ASSERT_FALSE(got) << tmpl;
    EXPECT_EQ(got.error().what(), want) << tmpl;
  }
}

TEST(GoTemplate, OutputBeforeAFailureIsKept) {
  auto t = GoTemplate::parse("output", "{{.kind}} {{len .items}}");
  ASSERT_TRUE(t);
  std::string out;
  EXPECT_FALSE(t->execute(out, fixture()));
  // The action .kind and the literal space were written before len failed, so "Job " remains in
  // out.
  EXPECT_EQ(out, "Job ");
}

TEST(GoTemplate, MissingKeyAsError) {
  auto t = GoTemplate::parse("output", "{{.nope}}");
  ASSERT_TRUE(t);
  // Has to be set before execute; without it a missing key prints <no value>, as the first rows
  // for .spec.missing expect.
  t->allowMissingKeys(false);
  std::string out;
  auto st = t->execute(out, fixture());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().what(), "template: output:1:2: executing \"output\" at <.nope>: map has no entry for key \"nope\"");
}

TEST(GoTemplatePeer, MatchesKubectl) {
  if (!haveKubectl()) GTEST_SKIP() << "kubectl not installed";
  std::string file = ::testing::TempDir() + "gotemplate_peer.json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before kubectl reads it.
  std::ofstream(file) << kObject;
  for (const auto& c : kCases) {
    // Passes the template exactly as our evaluator gets it, so both sides are held to the same
    // want string.
    auto got = kubectlPrintLocal(file, std::string("go-template=") + c.tmpl);
    ASSERT_TRUE(got.has_value()) << c.tmpl;
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

}  // namespace
}  // namespace kelvo::kube
