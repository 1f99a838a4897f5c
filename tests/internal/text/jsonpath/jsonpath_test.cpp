#include "internal/json/nlohmann.h"
#include "internal/text/jsonpath/jsonpath.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kubectl.h"
#include "tests/support/support.h"

namespace kelvo::jsonpath {
namespace {

using testsupport::haveKubectl;
using testsupport::kubectlPrintLocal;

const char* kObject = R"({
  "apiVersion": "kelvo.dev/v1", "kind": "Job",
  "metadata": {"name": "a", "namespace": "p", "labels": {"peer": "yes", "kelvo.dev/created-by": "ann"},
               "creationTimestamp": null},
  "spec": {"n": 1000000, "f": 1.5, "big": 1e21, "ok": true, "s": "<&>", "l": [1, "two", {"k": "v"}],
           "items": [{"name": "x", "gpu": 2, "tags": ["a", "b"]}, {"name": "y", "gpu": 8}, {"name": "z"}]},
  "status": {"phase": "Running", "conditions": [{"type": "Ready", "status": "True"}, {"type": "Done", "status": "False"}]}
})";

json::Value fixture() { return nlohmann::json::parse(kObject); }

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
    {"{range \"abc\"}{@}{end}{range \"xyz\"}{@}{end}", "abcxyz"},
    {"{range 3}<{@}>{end}{range 1.5}{@}{end}{range true}{@}{end}", "<3>1.5true"},
    {"plain } text", "plain } text"},
    {"{range .spec.items[*]}{@.name}{end}", "xyz"},
    {"{.spec.items[1:]}", "{\"gpu\":8,\"name\":\"y\"} {\"name\":\"z\"}"},
    {"{.spec.items[?(@.tags)].tags[0]}", "a"},
    {"{.spec.items[-2].name}{.spec.items[-3].name}", "yx"},
    {"{.metadata.labels}", "{\"kelvo.dev/created-by\":\"ann\",\"peer\":\"yes\"}"},
    {"{.status.conditions[*]['type','status']}", "Ready Done True False"},
    {"{ .metadata.name }", "a"},
};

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
  EXPECT_EQ(*got, "[\n    1,\n    \"two\",\n    {\n        \"k\": \"v\"\n    }\n]\n[\n    1000000\n]\n");
}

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
  auto data = fixture();
  auto r = jp->findResults(data);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->sets.size(), 2u);
  ASSERT_EQ(r->sets[0].size(), 2u);
  EXPECT_EQ(r->sets[0][0]->str(), "Ready");
  EXPECT_TRUE(r->sets[1].empty());
}

TEST(JSONPath, GoForms) {
  auto v = fixture();
  EXPECT_EQ(goText(v["spec"]["items"][0]), "map[gpu:2 name:x tags:[a b]]");
  EXPECT_EQ(goText(v["metadata"]["creationTimestamp"]), "<nil>");
  EXPECT_EQ(goSyntax(v["metadata"]),
            "map[string]interface {}{\"creationTimestamp\":interface {}(nil), \"labels\":map[string]interface "
            "{}{\"kelvo.dev/created-by\":\"ann\", \"peer\":\"yes\"}, \"name\":\"a\", \"namespace\":\"p\"}");
}

// --- the Kubernetes parser's corners -------------------------------------------

// Lists of every kind, so that what kubectl prints does not depend on the
// order of Go's maps.
const char* kCorners = R"({"apiVersion":"v1","kind":"ConfigMap","metadata":{"labels":{"peer":"yes"}},"l":[{"a":["xy",{"b":"c"}]},"s",3,true,null,[],{"n":1.5,"m":-2,"t":"x"}]})";

struct ErrorCase {
  const char* tmpl;
  const char* out;
  const char* err;
};

// kubectl's answers (JSONPathPeer checks them): recursive descent and
// wildcards over every value and string byte, "..." as "..", literals once
// per input, range and end wherever they stand in an action, quotes,
// numbers and filters as the Kubernetes parser reads them.
const Case kParserCases[] = {
    {"{...}",
     ""},
    {"{.l..}",
     "[{\"a\":[\"xy\",{\"b\":\"c\"}]},\"s\",3,true,null,[],{\"m\":-2,\"n\":1.5,\"t\":\"x\"}] {\"a\":[\"xy\",{\"b\":\"c\"}]} [\"xy\",{\"b\":\"c\"}] xy {\"b\":\"c\"} c s {\"m\":-2,\"n\":1.5,\"t\":\"x\"} x"},
    {"{.l[0]..}",
     "{\"a\":[\"xy\",{\"b\":\"c\"}]} [\"xy\",{\"b\":\"c\"}] xy {\"b\":\"c\"} c"},
    {"{.l..b}",
     "c"},
    {"{...b}",
     "c"},
    {"{.l.*}",
     "{\"a\":[\"xy\",{\"b\":\"c\"}]} s 3 true null [] {\"m\":-2,\"n\":1.5,\"t\":\"x\"}"},
    {"{.kind.*}",
     "67 111 110 102 105 103 77 97 112"},
    {"{.l[*] 5}",
     "5 5 5 5 5 5 5"},
    {"{.l[0].a[0].*}",
     "120 121"},
    {"{.l[*] range}{.a}{end}",
     "[\"xy\",{\"b\":\"c\"}]"},
    {"{.l[?(@.a)]}",
     "{\"a\":[\"xy\",{\"b\":\"c\"}]}"},
    {"{.l[0].a[?(@.b==\"c\")]}",
     "{\"b\":\"c\"}"},
    {"{..a[0]}",
     "xy"},
    {"{.l[1:3]}",
     "s 3"},
    {"{range .l[*]}[{@}]{end}",
     "[{\"a\":[\"xy\",{\"b\":\"c\"}]}][s][3][true][<no value>][[]][{\"m\":-2,\"n\":1.5,\"t\":\"x\"}]"},
    {"{range .nope[*]}x{end}y",
     "y"},
    {"{@}",
     "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"l\":[{\"a\":[\"xy\",{\"b\":\"c\"}]},\"s\",3,true,null,[],{\"m\":-2,\"n\":1.5,\"t\":\"x\"}],\"metadata\":{\"labels\":{\"peer\":\"yes\"}}}"},
    {"{.metadata.labels.peer}{\"\\n\"}",
     "yes\n"},
    {"{'a\\'b'}",
     "a'b"},
    {"{\"a\\\"b\"}",
     "a\"b"},
    {"{1.5} {-2} {+3} {true}",
     "1.5 -2 3 true"},
    {"{.l[0]['a']}",
     "[\"xy\",{\"b\":\"c\"}]"},
    {"{.l[0]['a','a']}",
     "[\"xy\",{\"b\":\"c\"}] [\"xy\",{\"b\":\"c\"}]"},
    {"{.l[-1]}",
     "{\"m\":-2,\"n\":1.5,\"t\":\"x\"}"},
    {"{.l[::2]}",
     "{\"a\":[\"xy\",{\"b\":\"c\"}]} 3 null {\"m\":-2,\"n\":1.5,\"t\":\"x\"}"},
    {"{.l[]}",
     "{\"a\":[\"xy\",{\"b\":\"c\"}]}"},
    {"{99999999999999999999}",
     "1e+20"},
    {"{range}{end}",
     ""},
    {"{range .l[*]}{range .a[*]}<{@}>{end}{end}",
     "<xy><{\"b\":\"c\"}>"},
    {"{range .l[6]}{.n}{end}",
     "1.5"},
    {"{.l[6].n} {.l[6].m} {.l[6].t}",
     "1.5 -2 x"},
    {"{.l[?(@.n > 1.0)].t}",
     "x"},
    {"{.l[?(@.t == 'x')].n}",
     "1.5"},
    {"{.l[?(@.t)]}",
     "{\"m\":-2,\"n\":1.5,\"t\":\"x\"}"},
    {"{.l[?(@.z)]}",
     ""},
    {"{.l[6]['n','m']}",
     "1.5 -2"},
    {"{.metadata.labels.*}",
     "yes"},
    {"{$.kind}",
     "ConfigMap"},
    {"{@.kind}",
     "ConfigMap"},
    {"{.kind}{.kind}",
     "ConfigMapConfigMap"},
    {"a{.kind}b{.apiVersion}c",
     "aConfigMapbv1c"},
    {"{}",
     "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"l\":[{\"a\":[\"xy\",{\"b\":\"c\"}]},\"s\",3,true,null,[],{\"m\":-2,\"n\":1.5,\"t\":\"x\"}],\"metadata\":{\"labels\":{\"peer\":\"yes\"}}}"},
    {"{ }",
     "{\"apiVersion\":\"v1\",\"kind\":\"ConfigMap\",\"l\":[{\"a\":[\"xy\",{\"b\":\"c\"}]},\"s\",3,true,null,[],{\"m\":-2,\"n\":1.5,\"t\":\"x\"}],\"metadata\":{\"labels\":{\"peer\":\"yes\"}}}"},
    {"{.}",
     ""},
    {"{..kind}",
     "ConfigMap"},
    {"{..labels..peer}",
     "yes"},
    {"{..l[6].t}",
     "x"},
    {"{.l[6].t.*}",
     "120"},
    {"{.l[*].a[*]}",
     "xy {\"b\":\"c\"}"},
    {"{.l[0].a[1].b}{\"|\"}{.l[0].a[1]}",
     "c|{\"b\":\"c\"}"},
    {"{.kind}{range .l[*]}{end}{.apiVersion}",
     "ConfigMapv1"},
    {"x}y{.kind}",
     "x}yConfigMap"},
    {"{\"}\"}",
     "}"},
    {"{'{'}",
     "{"},
    {"{.l[?(@.n<)]}",
     ""},
    {"{.l[?(@.n=)]}",
     ""},
};

const Case kParserErrors[] = {
    {"{....}",
     "invalid multiple recursive descent"},
    {"{..*}",
     "unrecognized character in action: U+002A '*'"},
    {"{.. ..}",
     "invalid multiple recursive descent"},
    {"{1.2.3}",
     "cannot parse number 1.2.3"},
    {"{.l[0][\"a\"]}",
     "invalid array index \"a\""},
    {"{.l[99999999999999999999]}",
     "array index 99999999999999999999 is not a number"},
    {"{.l[-]}",
     "array index - is not a number"},
    {"{.l[1:2:3:4]}",
     "invalid array index 1:2:3:4"},
    {"{.l[a:b]}",
     "invalid array index a:b"},
    {"{\t.kind}",
     "unrecognized character in action: U+0009"},
    {"{.kind\t}",
     "unrecognized character in action: U+0009"},
    {"{.l[?(==1)]}",
     "unrecognized character in action: U+003D '='"},
    {"{.l[?(@.n>1]}",
     "unterminated filter"},
    {"{.l[?(@.n>1)}",
     "unclosed array expect ]"},
    {"{.l[?(@.n==)]}",
     "unrecognized character in action: U+003D '='"},
    {"{.l[?(@.n >=)].t}",
     "unrecognized character in action: U+003D '='"},
    {"{.l[?(@.n==1=)]}",
     "unrecognized character in action: U+003D '='"},
};

const ErrorCase kParserExecErrors[] = {
    {"{rangex}", "",
     "unrecognized identifier rangex"},
    {"{.kind end}", "",
     "not in range, nothing to end"},
    {"{.l[9:]}", "",
     "array index out of bounds: index 9, length 7"},
    {"{.l[0:1:0]}", "",
     "step must be > 0"},
    {"{end}", "",
     "not in range, nothing to end"},
    {"{range .l[*]}{.a}{end}{end}", "",
     "not in range, nothing to end"},
    {"{.l[?(@.n > 1)].t}", "",
     "incompatible types for comparison"},
    {"{.l[?(@ == \"s\")]}", "",
     "invalid type for comparison"},
    {"{.l[?(@==3)]}", "",
     "invalid type for comparison"},
    {"{.l[?(@.n>1)]}", "",
     "incompatible types for comparison"},
    {"{.l[?(@.n<>1)]}", "",
     "unrecognized filter operator <>"},
    {"{.l[?(@.t<>\"x\")]}", "",
     "unrecognized filter operator <>"},
    {"{.l[?(@.t=1)]}", "",
     "unrecognized filter operator ="},
    {"{.l[?(@.n== )]}", "",
     "invalid type for comparison"},
};

TEST(JSONPath, TheParsersCorners) {
  auto data = nlohmann::json::parse(kCorners);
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
  EXPECT_EQ(*got, R"({"a":{"c":"y","d":2},"b":[1,"x",{}]} {"c":"y","d":2} y [1,"x",{}] x)");
}

// Integers beyond 64 bits keep every digit where kubectl rounds them through
// float64, and compare as kubectl's floats; the document keeps the text order
// of an object's members, yet maps print in key order.
TEST(JSONPath, NumbersBeyond64BitsKeepTheirDigits) {
  auto doc = json::parseDocument(
      R"({"spec":{"big":18446744073709551616,"u":9223372036854775808,"neg":-99999999999999999999,)"
      R"("l":[{"n":18446744073709551616,"k":"a"},{"n":2.5,"k":"b"}]}})");
  ASSERT_TRUE(doc);
  const json::Node& data = (*doc)->root();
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
  EXPECT_EQ(goTypeName(*data.find("spec")->find("big")), "float64");

  auto ordered = json::parseDocument(R"({"b":1,"a":{"d":2,"c":"y"}})", json::ParseOptions{true});
  ASSERT_TRUE(ordered);
  EXPECT_EQ(goText((*ordered)->root()), "map[a:map[c:y d:2] b:1]");
  auto all = JSONPath::parse("t", "{.*}");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->executeToString((*ordered)->root()).value_or("failed"), R"({"d":2,"c":"y"} 1)");
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JSONPath, RangesNestedDeep) {
  auto data = fixture();
  for (int n : {6000, 100000}) {
    auto jp = JSONPath::parse("t", repeat("{range @}", n) + "{.kind}" + repeat("{end}", n));
    ASSERT_TRUE(jp) << n;
    auto got = jp->executeToString(data);
    ASSERT_TRUE(got) << n << ": " << got.error().what();
    EXPECT_EQ(*got, "Job") << n;
  }
  auto jp = JSONPath::parse("t", repeat("{range .spec.items[*]}", 6000) + "x" + repeat("{end}", 6000));
  ASSERT_TRUE(jp);
  jp->allowMissingKeys(true);
  EXPECT_EQ(jp->executeToString(data).value_or("failed"), "");
  auto tooDeep = JSONPath::parse("t", repeat("{range @}", 100001));
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().what(), "max expression depth exceeded");
}

// --- kubectl as the peer -------------------------------------------------------

TEST(JSONPathPeer, MatchesKubectl) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  std::string file = ::testing::TempDir() + "jsonpath_peer.json";
  std::ofstream(file) << kObject;
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : kCases) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  auto results = testsupport::kubectlRunAll(runs);
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].code, 0) << kCases[i].tmpl << ": " << results[i].err;
    EXPECT_EQ(results[i].out, kCases[i].want) << kCases[i].tmpl;
  }
  auto got = kubectlPrintLocal(file, "jsonpath-as-json={.spec.l[*]}{.spec.n}");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *run("{.spec.l[*]}{.spec.n}", true, true));
}

TEST(JSONPathPeer, TheParsersCornersMatchKubectl) {
  if (!haveKubectl()) KELVO_PEER_MISSING("kubectl not installed");
  std::string file = ::testing::TempDir() + "jsonpath_corners.json";
  std::ofstream(file) << kCorners;
  std::vector<std::vector<std::string>> runs;
  for (const auto& c : kParserCases) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  for (const auto& c : kParserErrors) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  for (const auto& c : kParserExecErrors) runs.push_back(testsupport::printLocalArgs(file, std::string("jsonpath=") + c.tmpl));
  auto results = testsupport::kubectlRunAll(runs);
  std::size_t i = 0;
  for (const auto& c : kParserCases) {
    const auto& r = results[i++];
    EXPECT_EQ(r.code, 0) << c.tmpl << ": " << r.err;
    EXPECT_EQ(r.out, c.want) << c.tmpl;
  }
  for (const auto& c : kParserErrors) {
    const auto& r = results[i++];
    EXPECT_EQ(r.err, std::string("error: error parsing jsonpath ") + c.tmpl + ", " + c.want + "\n") << c.tmpl;
  }
  for (const auto& c : kParserExecErrors) {
    const auto& r = results[i++];
    EXPECT_NE(r.err.find(std::string("Error executing template: ") + c.err + ". Printing more information"),
              std::string::npos)
        << c.tmpl << "\n" << r.err;
  }
}

}  // namespace
}  // namespace kelvo::jsonpath
