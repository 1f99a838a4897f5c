/*
 * Evaluates kubectl-style JSONPath templates against one JSON object and compares the printed
 * text, the error messages and the raw result sets with expected values. Most tests go through
 * run, which parses, sets the two output options and executes; the parse-error and result-set
 * tests use JSONPath directly. As with a second opinion, the table of successful cases is also
 * given to kubectl when it is installed, so each row must match both. The Go-style formatters
 * goText and goSyntax are tested on parts of the same object.
 */
#include "internal/kube/jsonpath.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/internal/kube/kubectl_support.h"

namespace kelvo::kube {
namespace {

using testing::haveKubectl;
using testing::kubectlPrintLocal;

// The gaps are deliberate test material: z has no gpu and only x has tags, so filters and ranges
// meet missing keys. The list l mixes a number, a string and an object, and one label key contains
// a dot and a slash, which a path has to escape.
const char* kObject = R"({
  "apiVersion": "kelvo.dev/v1", "kind": "Job",
  "metadata": {"name": "a", "namespace": "p", "labels": {"peer": "yes", "kelvo.dev/created-by": "ann"},
               "creationTimestamp": null},
  "spec": {"n": 1000000, "f": 1.5, "big": 1e21, "ok": true, "s": "<&>", "l": [1, "two", {"k": "v"}],
           "items": [{"name": "x", "gpu": 2, "tags": ["a", "b"]}, {"name": "y", "gpu": 8}, {"name": "z"}]},
  "status": {"phase": "Running", "conditions": [{"type": "Ready", "status": "True"}, {"type": "Done", "status": "False"}]}
})";

json::Value fixture() { return nlohmann::json::parse(kObject); }

// Missing keys are allowed by default here, so rows such as {.nope} yield empty text; pass false
// to get the error instead. Errors of both stages come back the same way.
Result<std::string> run(const std::string& tmpl, bool allowMissing = true, bool asJSON = false) {
  auto jp = JSONPath::parse("test", tmpl);
  if (!jp) return fail(jp.error());
  jp->allowMissingKeys(allowMissing);
  jp->outputJSON(asJSON);
  return jp->executeToString(fixture());
}

struct Case {
  const char* tmpl;
  const char* want;
};

// Cases whose output kubectl agrees with (checked against the peer below).
const Case kCases[] = {
    {"{.metadata.name}", "a"},
    {"name={.metadata.name} ns={.metadata.namespace}\n", "name=a ns=p\n"},
    {"{$.metadata.name}", "a"},
    {"{.spec.n} {.spec.f} {.spec.big} {.spec.ok}", "1000000 1.5 1e+21 true"},
    {"{.spec.s}", "<&>"},
    {"{.spec.l}", "[1,\"two\",{\"k\":\"v\"}]"},
    {"{.spec.l[*]}", "1 two {\"k\":\"v\"}"},
    {"{.spec.l[0]}", "1"},
    {"{.spec.l[-1]}", "{\"k\":\"v\"}"},
    {"{.spec.l[-1:]}", "{\"k\":\"v\"}"},
    {"{.spec.l[0:2]}", "1 two"},
    {"{.spec.l[::2]}", "1 {\"k\":\"v\"}"},
    {"{.spec.l[1:1]}", ""},
    {"{.spec.l[0,2]}", "1 {\"k\":\"v\"}"},
    {"{.spec.items[*].name}", "x y z"},
    {"{.spec.items[*]['name','gpu']}", "x y z 2 8"},
    {"{.spec.items[?(@.gpu)].name}", "x y"},
    {"{.spec.items[?(@.gpu > 2)].name}", "y"},
    {"{.spec.items[?(@.gpu==2)].name}", "x"},
    {"{.spec.items[?(@.name!=\"y\")].name}", "x z"},
    {"{.spec.items[?(@.name=='z')].name}", "z"},
    {"{.spec.items[?(@.gpu<=8)].gpu}", "2 8"},
    {"{.status.conditions[?(@.type==\"Ready\")].status}", "True"},
    {"{range .spec.items[*]}{.name}:{.gpu};{end}", "x:2;y:8;z:;"},
    {"{range .spec.items[*]}[{.name}]{\"\\n\"}{end}", "[x]\n[y]\n[z]\n"},
    {"{range .spec.items[*]}{range .tags[*]}<{@}>{end}{end}", "<a><b>"},
    {"{..phase}", "Running"},
    {"{..gpu}", "2 8"},
    {"{.spec.items.*.name}", "x y z"},
    {"{.spec.l.*}", "1 two {\"k\":\"v\"}"},
    {"{.metadata.labels.kelvo\\.dev/created-by}", "ann"},
    {"{.metadata.labels['peer']}", "yes"},
    {"{.metadata.creationTimestamp}", "null"},
    {"{.nope}{.spec.nope.deeper}", ""},
    {"{.}", ""},
    {"{\"a\"}{'b'}{\"\\t\"}", "ab\t"},
    {"{true}{1.5}{3}", "true1.53"},
    {"plain } text", "plain } text"},
    {"{range .spec.items[*]}{@.name}{end}", "xyz"},
    {"{.spec.items[1:]}", "{\"gpu\":8,\"name\":\"y\"} {\"name\":\"z\"}"},
    {"{.spec.items[?(@.tags)].tags[0]}", "a"},
    {"{.spec.items[-2].name}{.spec.items[-3].name}", "yx"},
    {"{.metadata.labels}", "{\"kelvo.dev/created-by\":\"ann\",\"peer\":\"yes\"}"},
    {"{.status.conditions[*]['type','status']}", "Ready Done True False"},
    {"{ .metadata.name }", "a"},
};

// Results of one action are joined by single spaces, while separate actions add nothing between
// them. Strings print bare on their own but quoted inside a list or object. A negative index
// counts from the end, so [-3] on the three items is x. A union of names goes key by key over all
// items, giving "x y z 2 8", and z, having no gpu, adds nothing.
TEST(JSONPath, Cases) {
  for (const auto& c : kCases) {
    auto got = run(c.tmpl);
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST(JSONPath, AsJSON) {
  auto got = run("{.spec.l[*]}{.spec.n}", true, true);
  ASSERT_TRUE(got);
  // Each action prints its own array, indented by four spaces and ended by a newline, so even the
  // single number from {.spec.n} is wrapped in brackets.
  EXPECT_EQ(*got, "[\n    1,\n    \"two\",\n    {\n        \"k\": \"v\"\n    }\n]\n[\n    1000000\n]\n");
}

// A line break inside an action counts as unclosed. Double quotes in brackets are refused as an
// index, though the single-quoted ['peer'] in kCases is accepted. The template's name "t" does not
// appear in the messages.
TEST(JSONPath, ParseErrors) {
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

// A slice's end is exclusive, so [1:9] is reported by its last index, 8. An end equal to the start
// gives an empty result in kCases, but [2:1] is an error. The filter gpu>1.5 fails because
// integers and floats are not converted for comparison. As run merges both stages, these rows do
// not pin down which one reports the error.
TEST(JSONPath, ExecutionErrors) {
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
  // The message names just the missing key, not the path that led to it.
  EXPECT_EQ(got.error().what(), "nope is not found");
  // A filter's existence test never fails on a missing key.
  got = run("{.spec.items[?(@.gpu)].name}", false);
  ASSERT_TRUE(got) << got.error().what();
  // z has no gpu, so the filter leaves it out even in this strict mode.
  EXPECT_EQ(*got, "x y");
}

TEST(JSONPath, ResultSets) {
  auto jp = JSONPath::parse("wait", "{.status.conditions[*].type}{.nope}");
  ASSERT_TRUE(jp);
  jp->allowMissingKeys(true);
  // Kept in a named local that outlives r, whose entries are dereferenced below.
  auto data = fixture();
  auto r = jp->findResults(data);
  ASSERT_TRUE(r);
  // There is one set per action, in template order, and {.nope} keeps its place with an empty set,
  // so positions still match the actions.
  ASSERT_EQ(r->sets.size(), 2u);
  ASSERT_EQ(r->sets[0].size(), 2u);
  // The entry is compared as a JSON value, before any conversion to text.
  EXPECT_EQ(*r->sets[0][0], "Ready");
  EXPECT_TRUE(r->sets[1].empty());
}

// goText follows Go's %v form and goSyntax its %#v form, which spells out types and quotes
// strings. Keys are sorted in both. A null is <nil> in the first and interface {}(nil) in the
// second, while a JSONPath action prints it as null.
TEST(JSONPath, GoForms) {
  auto v = fixture();
  EXPECT_EQ(goText(v["spec"]["items"][0]), "map[gpu:2 name:x tags:[a b]]");
  EXPECT_EQ(goText(v["metadata"]["creationTimestamp"]), "<nil>");
  EXPECT_EQ(goSyntax(v["metadata"]),
            "map[string]interface {}{\"creationTimestamp\":interface {}(nil), \"labels\":map[string]interface "
            "{}{\"kelvo.dev/created-by\":\"ann\", \"peer\":\"yes\"}, \"name\":\"a\", \"namespace\":\"p\"}");
}

// --- kubectl as the peer -------------------------------------------------------

TEST(JSONPathPeer, MatchesKubectl) {
  if (!haveKubectl()) GTEST_SKIP() << "kubectl not installed";
  std::string file = ::testing::TempDir() + "jsonpath_peer.json";
  // The unnamed stream closes at the end of this statement, so the file is complete before kubectl
  // opens it.
  std::ofstream(file) << kObject;
  for (const auto& c : kCases) {
    // kubectl prints map wildcards in random order; the rest must agree.
    auto got = kubectlPrintLocal(file, std::string("jsonpath=") + c.tmpl);
    ASSERT_TRUE(got.has_value()) << c.tmpl;
    // The comparison is exact, so rows need a fixed order. The .* rows in kCases walk lists; one
    // over a map with several keys would fail here at random.
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
  auto got = kubectlPrintLocal(file, "jsonpath-as-json={.spec.l[*]}{.spec.n}");
  ASSERT_TRUE(got.has_value());
  // Compares with our own output instead of a literal; the AsJSON test pins the literal text for
  // this same template.
  EXPECT_EQ(*got, *run("{.spec.l[*]}{.spec.n}", true, true));
}

}  // namespace
}  // namespace kelvo::kube
