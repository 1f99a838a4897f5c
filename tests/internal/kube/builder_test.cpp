/*
 * Runs the resource builder from its inputs (arguments, selectors, manifest files, folders and
 * standard input) to the list of objects it yields, and tests the manifest decoder by itself at
 * the end. A fixture test takes a fresh builder, sets its inputs and finishes with infos, which
 * gives the objects or an error, or with run, whose result can carry objects and errors side by
 * side. The fetcher is in memory and logs its calls, which shows whether the builder asked the
 * server or worked from files alone.
 */
#include "internal/json/nlohmann.h"
#include "internal/gotext/gotext.h"
#include "internal/kube/builder.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/internal/kube/builder_fixture.h"

namespace kelvo::kube {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace builder_fixture;

TEST_F(Fixture, ArgumentForms) {
  struct Case {
    std::vector<std::string> args;
    // Passed on to resourceArgs: with true a type without names lists everything of it, with false
    // that is an error.
    bool allowEmpty;
    std::vector<std::string> want;
  };
  // Names come back in the order given, b before a, while a bare type gives the fetcher's order.
  // Job c is absent throughout because it lives in "other" and the builder defaults to "proj". No
  // pools are stored, so "jobs,pools" adds nothing and is no error.
  const Case cases[] = {
      {{"job/a"}, false, {"jobs/proj/a"}},
      {{"job/a", "kj/b"}, false, {"jobs/proj/a", "jobs/proj/b"}},
      {{"jobs", "b", "a"}, false, {"jobs/proj/b", "jobs/proj/a"}},
      {{"jobs"}, true, {"jobs/proj/a", "jobs/proj/b"}},
      {{"jobs,pools"}, true, {"jobs/proj/a", "jobs/proj/b"}},
  };
  for (const auto& c : cases) {
    auto r = builder().resourceArgs(c.args, c.allowEmpty).infos(Context::background());
    ASSERT_TRUE(r) << r.error().what();
    EXPECT_EQ(names(*r), c.want) << ::testing::PrintToString(c.args);
    // Items of a server list get the list's kind back.
    for (const auto& i : *r) EXPECT_EQ(kelvo::json::toValue(*i.object)["kind"], "Job");
  }
}

TEST_F(Fixture, ArgumentErrors) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{"jobs"}, "resource(s) were provided, but no name was specified"},
      {{"job/a", "b"},
       "there is no need to specify a resource type as a separate argument when passing arguments in resource/name "
       "form (e.g. 'kubectl get resource/<resource_name>' instead of 'kubectl get resource resource/<resource_name>'"},
      {{"job/a/b"}, "arguments in resource/name form must have a single resource and name"},
      {{"/a"}, "arguments in resource/name form must have a single resource and name"},
      {{"job/"}, "arguments in resource/name form must have a single resource and name"},
      {{"widgets/a"}, "the server doesn't have a resource type \"widgets\""},
      {{}, "you must provide one or more resources by argument or filename"},
  };
  for (const auto& [args, want] : cases) {
    auto r = builder().resourceArgs(args, false).run(Context::background());
    ASSERT_FALSE(r) << ::testing::PrintToString(args);
    EXPECT_EQ(r.error().what(), want);
  }
  // All of these are refused from the arguments alone, before any request goes out.
  EXPECT_TRUE(fetcher->calls.empty());
  auto r = builder().resourceArgs({"job/a", "pool/p"}, false).singleResourceType().run(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "you must specify only one resource");
  // allowEmpty is true here, so the refusal comes from the name beside the selector and not from a
  // missing name.
  r = builder().labelSelector("a=b").resourceArgs({"jobs", "a"}, true).run(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().what(), "name cannot be provided when a selector is specified");
}

TEST_F(Fixture, SelectorsAndAllNamespaces) {
  auto r = builder().labelSelector(" team=nlp ").fieldSelector("status.phase=Running").allNamespaces(true)
               .resourceArgs({"jobs"}, true).infos(Context::background());
  ASSERT_TRUE(r) << r.error().what();
  // Blanks around the label selector are trimmed, and all namespaces is sent as an empty one,
  // hence "jobs/" with nothing behind it. The fetcher does not filter, so all three jobs return.
  EXPECT_EQ(fetcher->calls, std::vector<std::string>{"list jobs/ l=team=nlp f=status.phase=Running"});
  EXPECT_EQ(r->size(), 3u);
}

TEST_F(Fixture, ContinueOnErrorCollectsAndKeepsOthers) {
  auto r = builder().resourceArgs({"job/a", "job/zz", "job/b", "job/yy"}, false).run(Context::background());
  ASSERT_TRUE(r);
  // The failure of zz does not stop b, which comes after it, from being fetched.
  EXPECT_EQ(names(r->infos), (std::vector<std::string>{"jobs/proj/a", "jobs/proj/b"}));
  ASSERT_EQ(r->errors.size(), 2u);
  // Errors keep the order of the arguments. Brackets appear when there are several; a single error
  // is given as it is.
  EXPECT_EQ(aggregateErrors(r->errors).what(),
            "[jobs.kelvo.dev \"zz\" not found, jobs.kelvo.dev \"yy\" not found]");
  EXPECT_EQ(aggregateErrors({r->errors[0]}).what(), "jobs.kelvo.dev \"zz\" not found");
}

TEST_F(Fixture, ManifestFilesAndDirectories) {
  write("d/b.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: y1\n---\n---\napiVersion: v1\nkind: "
                    "ConfigMap\nmetadata:\n  name: cm\n  namespace: elsewhere\n");
  // Two JSON values in one file, with no separator but blanks, make two objects.
  write("d/a.json", R"({"apiVersion":"kelvo.dev/v1","kind":"Job","metadata":{"name":"j1"}}
                     {"apiVersion":"kelvo.dev/v1","kind":"Pool","metadata":{"name":"p1","namespace":"x"}})");
  write("d/skip.txt", "not a manifest");
  write("d/sub/c.yml", "apiVersion: v1\nkind: List\nitems:\n- apiVersion: kelvo.dev/v1\n  kind: Job\n  metadata:\n    "
                       "name: l1\n- apiVersion: kelvo.dev/v1\n  kind: Job\n  metadata:\n    name: l2\n");
  auto r = builder().filenames({dir + "/d"}, false).infos(Context::background());
  ASSERT_TRUE(r) << r.error().what();
  // a.json comes before b.yaml although it was written second, skip.txt is passed over for its
  // extension, and sub waits for the recursive flag. The empty YAML document between the two
  // separators gives no object. The pool loses its namespace "x" because its kind has none, while
  // the config map keeps "elsewhere" over the default.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"jobs/proj/j1", "pools//p1", "jobs/proj/y1", "configmaps/elsewhere/cm"}));
  // The default namespace is written into namespaced objects that name none.
  EXPECT_EQ(kelvo::json::toValue(*(*r)[0].object)["metadata"]["namespace"], "proj");
  // A file found in a folder is named by the folder, the system's separator and its name.
  EXPECT_EQ((*r)[0].source, dir + "/d" + static_cast<char>(fs::path::preferred_separator) + "a.json");
  r = builder().filenames({dir + "/d"}, true).infos(Context::background());
  ASSERT_TRUE(r);
  // The four from before plus l1 and l2, which flattening takes out of the List in sub/c.yml.
  EXPECT_EQ(r->size(), 6u);
  EXPECT_EQ(r->back().name, "l2");
  // A file named directly is read whatever its extension.
  std::string txt = write("plain.txt", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: t\n");
  r = builder().filenames({txt}, false).infos(Context::background());
  ASSERT_TRUE(r);
  EXPECT_EQ(names(*r), std::vector<std::string>{"jobs/proj/t"});
  // Manifests are used as they are; without latest() the server is not asked for them.
  EXPECT_TRUE(fetcher->calls.empty());
}

TEST_F(Fixture, ManifestErrors) {
  std::string bad = write("bad.yaml", "a: b\n c: d: e\n");
  std::string nokind = write("nokind.json", R"({"apiVersion":"v1","metadata":{"name":"x"}})");
  std::string noversion = write("nover.json", R"({"kind":"Job"})");
  std::string unknown = write("unknown.yaml", "apiVersion: v9\nkind: Widget\nmetadata:\n  name: w\n");
  std::string missing = dir + "/missing.yaml";
  struct Case {
    std::string path;
    std::string want;
  };
  // An object without a kind or version is quoted whole in its error, while an unknown kind is
  // reported with the file's path.
  const Case cases[] = {
      {nokind, R"(Object 'Kind' is missing in '{"apiVersion":"v1","metadata":{"name":"x"}}')"},
      {noversion, R"(Object 'apiVersion' is missing in '{"kind":"Job"}')"},
      {unknown, "unable to recognize " + gotext::quote(unknown) + ": no matches for kind \"Widget\" in version \"v9\""},
      {missing, "the path " + gotext::quote(missing) + " does not exist"},
  };
  for (const auto& c : cases) {
    auto r = builder().filenames({c.path}, false).infos(Context::background());
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().what(), c.want);
  }
  auto r = builder().filenames({bad}, false).infos(Context::background());
  ASSERT_FALSE(r);
  // Compared as a prefix up to "line ", so the line number and the YAML library's own words are
  // left open.
  EXPECT_TRUE(r.error().what().starts_with("error parsing " + bad + ": error converting YAML to JSON: yaml: line "))
      << r.error().what();
}

TEST_F(Fixture, StandardInput) {
  auto in = std::make_shared<StringReader>("kind: Job\napiVersion: kelvo.dev/v1\nmetadata:\n  name: s\n");
  auto r = builder().stdinReader(in).filenames({"-"}, false).infos(Context::background());
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(names(*r), std::vector<std::string>{"jobs/proj/s"});
  EXPECT_EQ((*r)[0].source, "stdin");
  // Standard input can be read once, so "-" must be the sole path: a second "-" is refused, and so
  // is a folder beside it.
  for (const std::vector<std::string>& paths : {std::vector<std::string>{"-", "-"}, {"-", dir}}) {
    auto r2 = builder().stdinReader(in).filenames(paths, false).run(Context::background());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().what(), "standard input cannot be used for multiple arguments");
  }
}

TEST_F(Fixture, LatestFetchesWhatFilesName) {
  std::string f = write("j.yaml", "apiVersion: kelvo.dev/v1\nkind: Job\nmetadata:\n  name: a\nspec:\n  local: true\n");
  // The stored job has a status and no spec, the file has a spec and no status, so the checks
  // below tell which of the two was returned. The file supplies just the kind and name, and the
  // default namespace completes the lookup.
  fetcher->objects["jobs/proj/a"]["status"] = {{"phase", "Running"}};
  auto r = builder().filenames({f}, false).latest().infos(Context::background());
  ASSERT_TRUE(r) << r.error().what();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(kelvo::json::toValue(*(*r)[0].object)["status"]["phase"], "Running");
  EXPECT_EQ((*r)[0].object->find("spec"), nullptr);
}

TEST(ManifestStream, JSONAndYAML) {
  auto v = decodeManifestStream("  {\"a\":1}\n{\"b\":\"}\"} null", "s");
  ASSERT_TRUE(v) << v.error().what();
  // The closing brace inside the string does not end the second value, and the null at the end is
  // skipped.
  ASSERT_EQ(v->size(), 2u);
  EXPECT_EQ((*v)[1]["b"], "}");
  v = decodeManifestStream("a: 1\n---\n# only a comment\n---\nb: yes\n", "s");
  ASSERT_TRUE(v);
  ASSERT_EQ(v->size(), 2u);
  // The document holding just a comment gives no entry, so b is at index 1. An unquoted yes is
  // read as a boolean.
  EXPECT_EQ((*v)[1]["b"], true);
  v = decodeManifestStream("{\"a\": }", "f.json");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().what().starts_with("error parsing f.json: invalid character")) << v.error().what();
  // An empty stream is a success without objects, not an error.
  EXPECT_TRUE(decodeManifestStream("", "s")->empty());
}

// What the stream cannot give as JSON refuses the whole stream, as broken
// YAML does, before any object of it is sent.
TEST(ManifestStream, RefusesWhatJSONCannotHold) {
  const std::string convert = "error parsing m.yaml: error converting YAML to JSON: ";
  const std::pair<std::string, std::string> cases[] = {
      {"a: .inf\n", "json: unsupported value: +Inf"},
      {"a: {b: [x, -.inf]}\n", "json: unsupported value: -Inf"},
      {"a: 1\n---\nb: !!float .NaN\n", "json: unsupported value: NaN"},
      {"? [!!binary gA==]\n: x\n", "yaml: invalid map key: [\"\\ufffd\"]"},
      {"? 4: !!binary 1090\n", "yaml: invalid map key: {\"4\":\"\\ufffdOt\"}"},
  };
  for (const auto& [text, want] : cases) {
    auto v = decodeManifestStream(text, "m.yaml");
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().what(), convert + want) << text;
  }
  // As strings they are only text.
  auto v = decodeManifestStream("a: '.inf'\nb: \".nan\"\nc: .Infinity\n", "m.yaml");
  // Quotes make the first two strings. The third is unquoted, but .Infinity is not a spelling YAML
  // has for infinity, so it is text as well.
  ASSERT_TRUE(v) << v.error().what();
  EXPECT_EQ((*v)[0], json::parse(R"({"a":".inf","b":".nan","c":".Infinity"})"));
}

}  // namespace
}  // namespace kelvo::kube
